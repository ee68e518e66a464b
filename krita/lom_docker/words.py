"""A painter's words: the translator every visible sentence goes through,
times, names and the author of versions. Plain Python, no Qt."""

import datetime
import os
import xml.etree.ElementTree as ET


def _identity(text):
    return text


_tr = _identity


def set_translator(fn):
    """Visible sentences go through fn (Krita's i18n inside Krita)."""
    global _tr
    _tr = fn or _identity


def tr(text):
    return _tr(text)


# ---------------------------------------------------------------- author

def author_from_profile(xml_text):
    """The painter's name in a Krita author profile (.authorinfo XML):
    nickname, else given and family name; None when it names nobody."""
    try:
        root = ET.fromstring(xml_text)
    except ET.ParseError:
        return None

    def text(tag):
        el = root.find(tag)
        return (el.text or "").strip() if el is not None else ""

    nick = text("nickname")
    if nick:
        return nick
    full = " ".join(x for x in (text("givenname"), text("middlename"), text("familyname")) if x)
    return full or None


def profile_path(data_home, profile):
    """Where Krita keeps the named author profile."""
    if not profile or profile in ("anonymous", "default") or "/" in profile:
        return None
    return os.path.join(data_home, "krita", "authorinfo", profile + ".authorinfo")


def default_author(saved, profile_text, user_name):
    """The remembered author, else Krita's author profile, else the user."""
    if saved and saved.strip():
        return saved.strip()
    if profile_text:
        name = author_from_profile(profile_text)
        if name:
            return name
    return user_name or "painter"


# ---------------------------------------------------------------- time

def relative_time(timestamp, now):
    """"3 minutes ago" for lom's UTC time stamp; now is an aware datetime."""
    try:
        t = datetime.datetime.strptime(timestamp, "%Y-%m-%dT%H:%M:%SZ").replace(
            tzinfo=datetime.timezone.utc)
    except (TypeError, ValueError):
        return timestamp or ""
    secs = int((now - t).total_seconds())
    if secs < 45:
        return tr("just now")
    mins = (secs + 30) // 60
    if mins < 60:
        return tr("1 minute ago") if mins == 1 else tr("{n} minutes ago").format(n=mins)
    hours = (secs + 1800) // 3600
    if hours < 24:
        return tr("1 hour ago") if hours == 1 else tr("{n} hours ago").format(n=hours)
    days = (secs + 43200) // 86400
    if days < 2:
        return tr("yesterday")
    if days < 31:
        return tr("{n} days ago").format(n=days)
    return t.strftime("%Y-%m-%d")


# ---------------------------------------------------------------- names

def short_id(commit_id):
    return (commit_id or "")[:7]


def beside_name(doc_path, commit_id):
    """The file name a version opened beside the working document gets."""
    stem = os.path.splitext(os.path.basename(doc_path))[0]
    return "%s (%s).kra" % (stem, short_id(commit_id))


def changes_picture_name(doc_path, commit_id):
    stem = os.path.splitext(os.path.basename(doc_path))[0]
    return "%s - changes since %s.png" % (stem, short_id(commit_id))


def trackable(path):
    """None when lom can track the document at path, else why not."""
    if not path:
        return tr("Save the painting as a Krita document (.kra) first; lom tracks saved files.")
    if not path.lower().endswith(".kra"):
        return tr("lom tracks Krita documents (.kra); save this painting as one to track it.")
    return None


