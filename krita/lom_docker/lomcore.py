"""What the Versions docker knows about lom, without Qt or Krita.

Builds lom's command lines, reads its JSON documents, puts its errors into
plain sentences, decides what to ask the painter before an action and which
steps the action then takes, writes the messages of automatic versions and
keeps the on-disk cache of version thumbnails. Everything here is plain
Python so that it can be tested without a running Krita.
"""

import datetime
import enum
import hashlib
import json
import os
import re
import shutil
import xml.etree.ElementTree as ET

MIN_VERSION = (1, 0, 0)
LOG_PAGE = 50
THUMB_SIZE = 256

# Commands that accept --progress true (from lom 1.0.0 on).
PROGRESS_COMMANDS = frozenset(
    ["commit", "discard", "switch", "export", "stash", "stash-pop", "restore-layer", "gc"])


def _identity(text):
    return text


_tr = _identity


def set_translator(fn):
    """Visible sentences go through fn (Krita's i18n inside Krita)."""
    global _tr
    _tr = fn or _identity


def tr(text):
    return _tr(text)


class LomAnswerError(ValueError):
    """lom printed something that is not the document its command promises."""


# ---------------------------------------------------------------- binary

def find_lom(setting, path_env):
    """The lom to run: the path set in the docker's settings when there is
    one (even when it is wrong, so that the message names it), else `lom`
    on PATH; None when neither is there."""
    setting = (setting or "").strip()
    if setting:
        return os.path.abspath(os.path.expanduser(setting))
    return shutil.which("lom", path=path_env)


def parse_version(rc, out):
    """(major, minor, patch) from `lom --version`, or None when this lom
    predates the command (it answers with an error document)."""
    if rc != 0:
        return None
    try:
        return version_of(json.loads(out))
    except ValueError:
        return None


def version_of(doc):
    """(major, minor, patch) from the document of `lom --version`, or None."""
    text = doc.get("version") if isinstance(doc, dict) else None
    if not isinstance(text, str):
        return None
    m = re.match(r"^(\d+)\.(\d+)\.(\d+)", text)
    if not m:
        return None
    return tuple(int(x) for x in m.groups())


class Capabilities:
    """What the installed lom can do for the docker."""

    def __init__(self, version):
        self.version = version
        modern = version is not None and version >= MIN_VERSION
        self.thumbnails = modern
        self.restore_layer = modern
        self.progress = modern

    def notice(self):
        """A sentence for an older lom, or None when it does everything."""
        if self.thumbnails:
            return None
        got = ".".join(str(x) for x in self.version) if self.version else tr("an older one")
        return tr("This lom ({got}) makes no thumbnails and cannot bring back layers: install "
                  "lom {need} or newer, or choose another in Settings.").format(
            got=got, need=".".join(str(x) for x in MIN_VERSION))


def missing_binary_sentence(lom_path):
    if lom_path:
        return tr("lom was not found at {path}: install lom, or choose where it is in "
                  "Settings.").format(path=lom_path)
    return tr("lom was not found: install lom, or choose where it is in Settings.")


# ---------------------------------------------------------------- command lines

def _progress(argv, caps):
    if caps is not None and caps.progress and argv[0] in PROGRESS_COMMANDS:
        return argv + ["--progress", "true"]
    return argv


def cmd_version():
    return ["--version"]


def cmd_init(doc):
    return ["init", "--repo", doc]


def cmd_status(doc):
    return ["status", "--repo", doc]


def cmd_log(doc, limit=LOG_PAGE):
    return ["log", "--repo", doc, "--limit", str(int(limit))]


def cmd_layers(doc, commit=None):
    argv = ["layers", "--repo", doc]
    return argv + ["--commit", commit] if commit else argv


def cmd_stash_list(doc):
    return ["stash-list", "--repo", doc]


def cmd_commit(doc, message, author, layers=None, caps=None):
    argv = ["commit", "--repo", doc, "--message", message, "--author", author]
    if layers is not None:
        argv += ["--layers", json.dumps(list(layers), ensure_ascii=False)]
    return _progress(argv, caps)


def cmd_discard(doc, caps=None):
    return _progress(["discard", "--repo", doc], caps)


def cmd_create_branch(doc, name):
    return ["create-branch", "--repo", doc, "--name", name]


def cmd_switch(doc, branch, caps=None):
    return _progress(["switch", "--repo", doc, "--branch", branch], caps)


def cmd_stash(doc, author, label, caps=None):
    return _progress(["stash", "--repo", doc, "--author", author, "--label", label], caps)


def cmd_stash_pop(doc, stash_id, caps=None):
    return _progress(["stash-pop", "--repo", doc, "--id", stash_id], caps)


def cmd_export(doc, commit, out, caps=None):
    return _progress(["export", "--repo", doc, "--commit", commit, "--out", out], caps)


def cmd_diff_picture(doc, since, picture):
    return ["diff", "--repo", doc, "--from", since, "--picture", picture]


def cmd_thumbnail(doc, commit, out, size=THUMB_SIZE):
    return ["thumbnail", "--repo", doc, "--commit", commit, "--out", out, "--size", str(int(size))]


def cmd_restore_layer(doc, commit, key, caps=None):
    return _progress(["restore-layer", "--repo", doc, "--commit", commit, "--layer", key], caps)


# ---------------------------------------------------------------- outcomes

class Outcome:
    """One finished lom run: its document, or the error sentence source."""

    def __init__(self, ok, doc=None, error=None, raw_error=None, kind=None):
        self.ok = ok
        self.doc = doc
        self.error = error          # the plain sentence to show
        self.raw_error = raw_error  # lom's own message, for the log
        self.kind = kind            # the error document's kind, when lom gave one

    def __repr__(self):
        return "Outcome(ok=%r, doc=%r, error=%r, kind=%r)" % (self.ok, self.doc, self.error, self.kind)


def parse_progress_line(line):
    """(step, done, total) from a progress event line, else None."""
    line = line.strip()
    if not line.startswith('{"progress"'):
        return None
    try:
        ev = json.loads(line)["progress"]
        step, done, total = ev["step"], ev["done"], ev["total"]
    except (ValueError, KeyError, TypeError):
        return None
    if not isinstance(step, str) or not all(isinstance(x, int) and x >= 0 for x in (done, total)):
        return None
    return step, done, total


def error_of(stderr_text):
    """(message, kind) of lom's error: the last line of standard error that
    is an error document; else the last non-empty line as it is, without a
    kind."""
    lines = [l for l in stderr_text.splitlines() if l.strip()]
    for line in reversed(lines):
        try:
            doc = json.loads(line)
        except ValueError:
            continue
        if isinstance(doc, dict) and isinstance(doc.get("error"), str):
            kind = doc.get("kind")
            return doc["error"], kind if isinstance(kind, str) else None
    return (lines[-1].strip() if lines else ""), None


def error_message_of(stderr_text):
    return error_of(stderr_text)[0]


def outcome_of(exit_code, stdout_text, stderr_text, crashed=False, action=None):
    """Reads a finished lom run into an Outcome; `action` names what the
    docker was doing, for the sentences that depend on it."""
    if crashed:
        msg = error_message_of(stderr_text)
        return Outcome(False, error=tr("lom stopped unexpectedly{detail}.").format(
            detail=(": " + msg) if msg else ""), raw_error=msg or "crashed")
    if exit_code != 0 or (not stdout_text.strip() and error_message_of(stderr_text)):
        # (an exit status taken by someone else reads as 0: the error
        # document still tells)
        msg, kind = error_of(stderr_text)
        return Outcome(False, error=plain_error(msg, kind, action), raw_error=msg, kind=kind)
    try:
        doc = json.loads(stdout_text)
    except ValueError:
        return Outcome(False, error=tr("lom answered something the docker cannot read: {text}").format(
            text=stdout_text.strip()[:200]), raw_error=stdout_text)
    if not isinstance(doc, dict):
        return Outcome(False, error=tr("lom answered something the docker cannot read: {text}").format(
            text=stdout_text.strip()[:200]), raw_error=stdout_text)
    return Outcome(True, doc=doc)


# The sentence for each kind of lom's errors that has a plainer one; the
# others are shown as lom words them. Every kind here is provoked from the
# real lom by the docker's tests.
KIND_SENTENCES = {
    "NotTrackedYet":
        "This painting is not tracked yet: press “Start tracking” to record its first version.",
    "RepositoryBusy":
        "Another lom command is working on this painting. Try again when it is done.",
    "UnsavedChanges":
        "The painting has changes that no version holds: record them as a version, set them "
        "aside or throw them away first.",
    "UncommittedWork":
        "The painting has changes that no version holds: record them as a version, set them "
        "aside or throw them away first.",
    "StashConflict":
        "The painting changed since this work was set aside: record or throw away those "
        "changes first, then bring it back.",
    "NothingToCommit":
        "Nothing changed since the last version: there is nothing to record.",
    "NothingCommitted":
        "There is no version to go back to yet: record one first.",
    "NoVersionsYet":
        "There is no version yet: record one first.",
    "NoSuchCommit":
        "That version is not in this painting's history.",
    "NoSuchStash":
        "That set-aside work is no longer there.",
    "BranchExists":
        "There is a branch of that name already: choose another name.",
    "HistoryUnreachable":
        "This painting's history is kept on a disk or folder that is not there now: connect it "
        "and try again.",
    "HistoryDamaged":
        "This painting's history is damaged, so nothing was changed. Run “lom check” on it to "
        "see what is wrong.",
    "UnknownCommand":
        "This lom is too old for the docker: install a newer one, or choose another in Settings.",
    "BadArguments":
        "This lom does not understand what the docker asked: install the lom that goes with "
        "this docker, or choose another in Settings.",
}

# Sentences that depend on what the docker was doing: (action, kind).
CONTEXT_SENTENCES = {
    ("save-commit", "PermissionDenied"):
        "The painting is saved, but no version was recorded: its history folder cannot be written.",
    ("save-commit", "IoAt"):
        "The painting is saved, but no version was recorded: its history folder cannot be written.",
    ("save-commit", "HistoryUnreachable"):
        "The painting is saved, but no version was recorded: its history folder is not there now.",
}


def plain_error(message, kind=None, action=None):
    """A sentence for the painter from lom's error: by its kind (and what
    the docker was doing), else lom's own message."""
    message = (message or "").strip()
    sentence = CONTEXT_SENTENCES.get((action, kind)) or KIND_SENTENCES.get(kind)
    if sentence:
        return tr(sentence)
    if not message:
        return tr("lom failed without saying why.")
    text = message[0].upper() + message[1:]
    return text if text.endswith((".", "!", "?")) else text + "."


# ---------------------------------------------------------------- documents

class Branch:
    def __init__(self, name, current, tip):
        self.name, self.current, self.tip = name, current, tip


class Status:
    def __init__(self, tracked, branch=None, branches=(), changes=(), stashes=0, store=None):
        self.tracked = tracked
        self.branch = branch
        self.branches = list(branches)
        self.changes = list(changes)
        self.stashes = stashes
        self.store = store

    @property
    def changed(self):
        return bool(self.changes)

    @property
    def tip(self):
        for b in self.branches:
            if b.current:
                return b.tip
        return None


class Version:
    def __init__(self, id, message, author, timestamp, parents, branch):
        self.id, self.message, self.author = id, message, author
        self.timestamp, self.parents, self.branch = timestamp, list(parents), branch


class History:
    def __init__(self, branch, versions, more):
        self.branch, self.versions, self.more = branch, versions, more


class Layer:
    def __init__(self, key, name, kind, visible, state, changed, children):
        self.key, self.name, self.kind, self.visible = key, name, kind, visible
        self.state, self.changed, self.children = state, list(changed), list(children)


class LayerTree:
    def __init__(self, base, commit, layers):
        self.base, self.commit, self.layers = base, commit, layers


class Stash:
    def __init__(self, id, label, author, branch, timestamp, changes):
        self.id, self.label, self.author = id, label, author
        self.branch, self.timestamp, self.changes = branch, timestamp, list(changes)


def _req(doc, key, kinds, where):
    if not isinstance(doc, dict) or key not in doc:
        raise LomAnswerError("%s without %r" % (where, key))
    value = doc[key]
    if not isinstance(value, kinds):
        raise LomAnswerError("%s: %r is not %s" % (where, key, kinds))
    return value


def _opt_str(doc, key):
    value = doc.get(key) if isinstance(doc, dict) else None
    return value if isinstance(value, str) else None


def parse_branches(items, where="branches"):
    out = []
    for b in items:
        name = _req(b, "name", str, where)
        tip = b.get("tip")
        out.append(Branch(name, bool(b.get("current")), tip if isinstance(tip, str) else None))
    return out


def parse_status(doc):
    return Status(True,
                  branch=_req(doc, "branch", str, "status"),
                  branches=parse_branches(_req(doc, "branches", list, "status")),
                  changes=[(_req(c, "path", str, "change"), _req(c, "status", str, "change"))
                           for c in _req(doc, "changes", list, "status")],
                  stashes=_req(doc, "stashes", int, "status"),
                  store=_opt_str(doc, "store"))


UNTRACKED = Status(False)


def is_untracked(outcome):
    return outcome.kind == "NotTrackedYet"


def parse_log(doc):
    versions = []
    for c in _req(doc, "commits", list, "log"):
        versions.append(Version(_req(c, "id", str, "commit"), _req(c, "message", str, "commit"),
                                _req(c, "author", str, "commit"), _req(c, "timestamp", str, "commit"),
                                [p for p in c.get("parents", []) if isinstance(p, str)],
                                _opt_str(c, "branch")))
    return History(_opt_str(doc, "branch"), versions, bool(doc.get("more")))


def _parse_layer(d):
    return Layer(_req(d, "key", str, "layer"), _req(d, "name", str, "layer"),
                 _opt_str(d, "kind") or "paint", bool(d.get("visible", True)),
                 _opt_str(d, "state"), [x for x in d.get("changed", []) if isinstance(x, str)],
                 [_parse_layer(c) for c in _req(d, "children", list, "layer")])


def parse_layers(doc):
    return LayerTree(_opt_str(doc, "base"), _opt_str(doc, "commit"),
                     [_parse_layer(l) for l in _req(doc, "layers", list, "layers")])


def parse_stash_list(doc):
    out = []
    for s in _req(doc, "stashes", list, "stash-list"):
        out.append(Stash(_req(s, "id", str, "stash"), _opt_str(s, "label") or "",
                         _opt_str(s, "author") or "", _opt_str(s, "branch") or "",
                         _opt_str(s, "timestamp") or "",
                         [(c.get("path"), c.get("status")) for c in s.get("changes", [])]))
    return out


def parse_thumbnail(doc):
    return _req(doc, "commit", str, "thumbnail"), _req(doc, "out", str, "thumbnail")


def parse_restore_layer(doc):
    return _req(doc, "name", str, "restore-layer"), _req(doc, "uuid", str, "restore-layer")


# ---------------------------------------------------------------- layers

def walk(layers, depth=0):
    for l in layers:
        yield l, depth
        yield from walk(l.children, depth + 1)


def changed_layer_names(tree):
    """(changed, added, deleted) layer names of a working-document layer
    tree. A group that changed only because of its children is left out;
    its children are named instead."""
    changed, added, deleted = [], [], []
    for l, _ in walk(tree.layers):
        if l.state == "added":
            added.append(l.name)
        elif l.state == "deleted":
            deleted.append(l.name)
        elif l.state == "changed" and [r for r in l.changed if r != "inside"]:
            changed.append(l.name)
    return changed, added, deleted


def _names(names, limit=4):
    shown = ", ".join(names[:limit])
    if len(names) > limit:
        shown += tr(" and {n} more").format(n=len(names) - limit)
    return shown


def changes_summary(tree):
    """"changed Sky, Ink; added Layer 5" — or None when no layer changed."""
    changed, added, deleted = changed_layer_names(tree)
    parts = []
    if changed:
        parts.append(tr("changed {names}").format(names=_names(changed)))
    if added:
        parts.append(tr("added {names}").format(names=_names(added)))
    if deleted:
        parts.append(tr("deleted {names}").format(names=_names(deleted)))
    return "; ".join(parts) if parts else None


def save_message(tree):
    """The message of a version recorded because Krita saved."""
    summary = changes_summary(tree)
    if summary is None:
        return tr("Saved in Krita (document settings changed)")
    return tr("Saved in Krita: {summary}").format(summary=summary)


def before_message(what, tree):
    """The message of a version recorded before another action."""
    summary = changes_summary(tree)
    return "%s: %s" % (what, summary) if summary else what


def checkable_keys(tree):
    """The keys `commit --layers` can choose: the top-level layers and groups."""
    return [l.key for l in tree.layers if l.state != "deleted"]


def layer_state_text(layer):
    state = layer.state
    if state is None:
        return ""
    if state == "changed":
        reasons = {"pixels": tr("pixels"), "properties": tr("properties"),
                   "position": tr("position"), "inside": tr("layers inside")}
        what = ", ".join(reasons.get(r, r) for r in layer.changed)
        return tr("changed ({what})").format(what=what) if what else tr("changed")
    return {"unchanged": tr("unchanged"), "added": tr("added"), "deleted": tr("deleted")}.get(state, state)


# ---------------------------------------------------------------- asking first

class Choice(enum.Enum):
    PROCEED = "proceed"             # nothing to protect: go ahead
    SAVE_FIRST = "save"             # save Krita's changes, then act
    VERSION_FIRST = "version"       # save, record a version, then act
    SET_ASIDE = "set-aside"         # save, set the work aside, then act
    THROW_AWAY = "throw-away"       # drop the changes (discard only)
    CANCEL = "cancel"


CHOICE_LABELS = {
    Choice.SAVE_FIRST: "Save",
    Choice.VERSION_FIRST: "Record a version first",
    Choice.SET_ASIDE: "Set them aside",
    Choice.THROW_AWAY: "Throw them away",
    Choice.CANCEL: "Cancel",
}


class Question:
    def __init__(self, text, choices):
        self.text = text
        self.choices = list(choices)

    def labels(self):
        return [(c, tr(CHOICE_LABELS[c])) for c in self.choices]

    def __repr__(self):
        return "Question(%r, %r)" % (self.text, self.choices)


# Actions that read the document from disk, and those that rewrite it.
READING = frozenset(["commit", "commit-layers", "diff", "stash"])
REWRITING = frozenset(["discard", "switch", "stash", "stash-pop", "restore-layer"])


def question_before(action, krita_modified, disk_changed):
    """What to ask before `action`, or None to go ahead.

    krita_modified: Krita holds changes it has not saved; disk_changed:
    the saved file differs from the last version (lom's status)."""
    if action == "discard":
        if krita_modified:
            return Question(tr("Krita holds changes that are not saved. Throwing away the changes "
                               "since the last version drops them too."),
                            [Choice.THROW_AWAY, Choice.SET_ASIDE, Choice.CANCEL])
        if disk_changed:
            return Question(tr("Throw away every change since the last version?"),
                            [Choice.THROW_AWAY, Choice.SET_ASIDE, Choice.CANCEL])
        return None
    if action in ("switch",):
        if krita_modified or disk_changed:
            return Question(tr("The painting has changes that no version holds. Switching "
                               "would replace them."),
                            [Choice.VERSION_FIRST, Choice.SET_ASIDE, Choice.CANCEL])
        return None
    if action in ("stash-pop", "restore-layer"):
        if krita_modified:
            return Question(tr("Krita holds changes that are not saved, and this rewrites the "
                               "painting on disk."),
                            [Choice.VERSION_FIRST, Choice.SET_ASIDE, Choice.CANCEL])
        return None
    if action in READING:
        if krita_modified:
            return Question(tr("Krita holds changes that are not saved. lom works on the saved "
                               "file: save first?"), [Choice.SAVE_FIRST, Choice.CANCEL])
        return None
    return None


class Step:
    """One step of an action: a lom command (argv, or a function of the
    earlier steps' documents giving it, None to skip the step) or a step
    done inside Krita (saving the document, reloading it)."""

    LOM, SAVE, RELOAD = "lom", "save", "reload"

    def __init__(self, kind, key=None, argv=None, title=None):
        self.kind, self.key, self.argv, self.title = kind, key, argv, title

    def resolve(self, results):
        return self.argv(results) if callable(self.argv) else self.argv

    def __repr__(self):
        return "Step(%s, %s)" % (self.kind, self.key)


def _if_changed(key, argv_fn):
    """argv_fn's command line, or None (the step is skipped) when the
    status of step `key` shows nothing to keep."""
    def argv(results):
        return argv_fn(results) if _changed(results.get(key)) else None
    return argv


def _changed(status_doc):
    return bool(isinstance(status_doc, dict) and status_doc.get("changes"))


def protect_steps(choice, doc, author, what, caps, krita_modified):
    """The steps that keep the painter's work before an action that
    rewrites the file, for the choice made. A step whose command line
    comes out None is skipped."""
    steps = [Step(Step.SAVE)] if krita_modified else []
    if choice == Choice.SAVE_FIRST:
        return steps
    if choice == Choice.VERSION_FIRST:
        return steps + [
            Step(Step.LOM, key="before-status", argv=cmd_status(doc)),
            Step(Step.LOM, key="before-layers", argv=_if_changed("before-status", lambda r: cmd_layers(doc))),
            Step(Step.LOM, key="before-commit", argv=_if_changed(
                "before-status",
                lambda r: cmd_commit(doc, before_message(what, parse_layers(r["before-layers"])), author, caps=caps))),
        ]
    if choice == Choice.SET_ASIDE:
        return steps + [
            Step(Step.LOM, key="before-status", argv=cmd_status(doc)),
            Step(Step.LOM, key="before-stash", argv=_if_changed(
                "before-status", lambda r: cmd_stash(doc, author, what, caps)))]
    return []


def rewrite_plan(action, choice, doc, author, caps, krita_modified, argv, what):
    """Every step of an action that rewrites the file: protecting the
    painter's changes as chosen, the lom command, then reloading the
    document in Krita. None when the painter cancelled."""
    if choice == Choice.CANCEL:
        return None
    steps = []
    if action == "discard" and choice == Choice.SET_ASIDE:
        # Setting the work aside already puts the last version back.
        return protect_steps(choice, doc, author, what, caps, krita_modified) + [Step(Step.RELOAD)]
    if action == "discard":
        # Changes Krita never saved are thrown away by the reload alone;
        # lom refuses to discard a file equal to the last version.
        steps += [Step(Step.LOM, key="status", argv=cmd_status(doc)),
                  Step(Step.LOM, key=action, argv=_if_changed("status", lambda r: argv))]
    else:
        steps += protect_steps(choice, doc, author, what, caps, krita_modified)
        steps.append(Step(Step.LOM, key=action, argv=argv))
    steps.append(Step(Step.RELOAD))
    return steps


def save_commit_steps(doc, author, caps):
    """Recording a version because Krita saved: nothing when the saved
    file equals the last version, else the whole document with a message
    naming the changed layers."""
    return [
        Step(Step.LOM, key="status", argv=cmd_status(doc)),
        Step(Step.LOM, key="layers", argv=_if_changed("status", lambda r: cmd_layers(doc))),
        Step(Step.LOM, key="commit", argv=_if_changed(
            "status", lambda r: cmd_commit(doc, save_message(parse_layers(r["layers"])), author, caps=caps))),
    ]


def read_plan(choice, krita_modified, steps):
    """An action that reads the saved file: save first when asked."""
    if choice == Choice.CANCEL:
        return None
    return ([Step(Step.SAVE)] if krita_modified and choice == Choice.SAVE_FIRST else []) + steps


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


# ---------------------------------------------------------------- thumbnails

PNG_MAGIC = b"\x89PNG\r\n\x1a\n"


class ThumbnailCache:
    """Thumbnails of versions on disk: root/<store key>/<version id>-<size>.png.

    A version never changes, so a thumbnail once made is kept; the store
    key keeps two paintings' versions apart. New files are written under a
    temporary name in the same folder and renamed into place."""

    def __init__(self, root):
        self.root = root
        self._serial = 0

    @staticmethod
    def store_key(store):
        return hashlib.sha1(os.path.abspath(store).encode("utf-8", "surrogateescape")).hexdigest()[:16]

    def folder(self, store):
        return os.path.join(self.root, self.store_key(store))

    def path(self, store, commit_id, size=THUMB_SIZE):
        if not re.fullmatch(r"[0-9a-f]{6,64}", commit_id or ""):
            raise ValueError("not a version id: %r" % (commit_id,))
        return os.path.join(self.folder(store), "%s-%d.png" % (commit_id, int(size)))

    def lookup(self, store, commit_id, size=THUMB_SIZE):
        """The cached thumbnail's path, or None."""
        p = self.path(store, commit_id, size)
        try:
            with open(p, "rb") as f:
                return p if f.read(8) == PNG_MAGIC else None
        except OSError:
            return None

    def missing(self, store, ids, size=THUMB_SIZE):
        return [i for i in ids if self.lookup(store, i, size) is None]

    def temp_path(self, store, commit_id, size=THUMB_SIZE):
        """A fresh name for lom to write a thumbnail to (the folder exists)."""
        folder = self.folder(store)
        os.makedirs(folder, exist_ok=True)
        while True:
            self._serial += 1
            p = os.path.join(folder, ".tmp-%s-%d-%d-%d.png" % (commit_id, int(size), os.getpid(), self._serial))
            if not os.path.exists(p):
                return p

    def accept(self, tmp, store, commit_id, size=THUMB_SIZE):
        """Moves a thumbnail lom wrote into the cache; None (and the
        temporary removed) when it is not a PNG."""
        final = self.path(store, commit_id, size)
        try:
            with open(tmp, "rb") as f:
                ok = f.read(8) == PNG_MAGIC
            if ok:
                os.replace(tmp, final)
                return final
        except OSError:
            pass
        try:
            os.unlink(tmp)
        except OSError:
            pass
        return None

    def prune(self, max_bytes):
        """Removes the least recently made thumbnails beyond max_bytes, and
        temporaries left by an interrupted run. Returns the files removed."""
        files = []
        for dirpath, _, names in os.walk(self.root):
            for n in names:
                p = os.path.join(dirpath, n)
                try:
                    st = os.stat(p)
                except OSError:
                    continue
                if n.startswith(".tmp-"):
                    files.append((0, st.st_size, p))
                else:
                    files.append((st.st_mtime, st.st_size, p))
        total = sum(s for _, s, _ in files)
        removed = 0
        for mtime, size, p in sorted(files):
            if total <= max_bytes and mtime != 0:
                break
            try:
                os.unlink(p)
                total -= size
                removed += 1
            except OSError:
                pass
        return removed
