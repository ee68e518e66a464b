"""A painter's words: the translator every visible sentence goes through,
times, names and the author of versions. Plain Python, no Qt."""

import datetime
import os
import sys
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


def fs_path(path):
    """A path (or any argument for a program) as the system takes it. Krita
    started in a C locale runs its Python with an ASCII file-system encoding,
    while file names and lom's arguments are UTF-8: text that the encoding
    cannot hold goes as UTF-8 bytes."""
    if path is None or isinstance(path, bytes):
        return path
    try:
        path.encode(sys.getfilesystemencoding())
        return path
    except UnicodeEncodeError:
        return path.encode("utf-8", "surrogateescape")


# ---------------------------------------------------------------- time

def _utc(timestamp):
    try:
        return datetime.datetime.strptime(timestamp, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=datetime.timezone.utc)
    except (TypeError, ValueError):
        return None


def local_time(timestamp, tz=None):
    """lom's UTC time stamp as the painter's clock shows it: "2026-12-14 19:31"."""
    t = _utc(timestamp)
    if t is None:
        return timestamp or ""
    return t.astimezone(tz).strftime("%Y-%m-%d %H:%M")


def relative_time(timestamp, now, tz=None):
    """"3 minutes ago" for lom's UTC time stamp (now is an aware datetime);
    the local date once it is a month old."""
    t = _utc(timestamp)
    if t is None:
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
    return t.astimezone(tz).strftime("%Y-%m-%d")


# ---------------------------------------------------------------- names

UNTITLED = "Untitled (not saved yet)"


def short_id(commit_id):
    return (commit_id or "")[:7]


def painting_name(path):
    """The painting's name as its tab shows it: the file name without .kra."""
    if not path:
        return tr(UNTITLED)
    return os.path.splitext(os.path.basename(path))[0]


def version_title(message, commit_id=""):
    """A version named for a painter: the first line of its message (cut to
    60 characters), else its short id."""
    first = (message or "").strip().splitlines()[0].strip() if (message or "").strip() else ""
    if not first:
        return short_id(commit_id)
    return first if len(first) <= 60 else first[:59].rstrip() + "…"


def _file_safe(text):
    out = "".join(" " if (c in '/\\:*?"<>|' or ord(c) < 32) else c for c in text)
    return " ".join(out.split())[:60].strip(" .") or "version"


def beside_name(doc_path, message, commit_id=""):
    """The file name of a version opened beside the painting: "art — First
    version.kra" (Krita shows it on the tab)."""
    return "%s — %s.kra" % (painting_name(doc_path), _file_safe(version_title(message, commit_id)))


def changes_picture_name(doc_path, message, commit_id=""):
    return "%s — changes since %s.png" % (painting_name(doc_path), _file_safe(version_title(message, commit_id)))


def timelapse_path(doc_path, fmt, exists=os.path.exists):
    """Where a timelapse goes at first: beside the painting, "art
    timelapse.mp4", numbered when a file of that name is there ("art
    timelapse 2.mp4")."""
    folder = os.path.dirname(doc_path or "")
    base = "%s %s" % (painting_name(doc_path), tr("timelapse"))
    path = os.path.join(folder, "%s.%s" % (base, fmt))
    n = 2
    while exists(path) and n < 1000:
        path = os.path.join(folder, "%s %d.%s" % (base, n, fmt))
        n += 1
    return path


def with_format(path, fmt, formats):
    """path ending in the format's extension: another format's extension
    is replaced, any other ending kept and the extension added."""
    path = (path or "").strip()
    if not path:
        return path
    root, ext = os.path.splitext(path)
    if ext.lower() == "." + fmt:
        return path
    if ext[1:].lower() in formats:
        return root + "." + fmt
    return path + "." + fmt


def file_size(n):
    """Bytes as a file manager shows them: "840 bytes", "118 KB", "2.4 MB"."""
    if n < 1000:
        return tr("{n} bytes").format(n=n)
    if n < 1000 * 1000:
        return tr("{n} KB").format(n=round(n / 1000))
    return tr("{n} MB").format(n="%.1f" % (n / 1e6))


def seconds(s):
    """"1 second", "3.1 seconds"."""
    text = ("%.1f" % s).rstrip("0").rstrip(".")
    return tr("1 second") if text == "1" else tr("{n} seconds").format(n=text)


def trackable(path):
    """None when lom can track the document at path, else why not."""
    if not path:
        return tr("Save the painting as a Krita document (.kra) first: versions are kept of saved paintings.")
    if not path.lower().endswith(".kra"):
        return tr("Versions are kept of Krita documents (.kra): save this painting as one first.")
    return None


# ---------------------------------------------------------------- thrown-away work

# Work thrown away from the docker is set aside under a label beginning so
# (never translated: it is how the docker finds it again) and dropped from
# the list once it is this many days old.
THROWN_AWAY = "Thrown away"
THROWN_AWAY_DAYS = 30


def thrown_away_label(now, tz=None):
    return "%s %s" % (THROWN_AWAY, now.astimezone(tz).strftime("%Y-%m-%d %H:%M"))


def is_thrown_away(label):
    return (label or "").startswith(THROWN_AWAY + " ")


def expired(stashes, now):
    """The ids of thrown-away work older than THROWN_AWAY_DAYS."""
    out = []
    for s in stashes:
        t = _utc(s.timestamp)
        if is_thrown_away(s.label) and t is not None and (now - t).days >= THROWN_AWAY_DAYS:
            out.append(s.id)
    return out
