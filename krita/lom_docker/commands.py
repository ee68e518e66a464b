"""lom's command lines and what a finished run says: the binary and its
version, the argv of every command the docker runs, progress events, the
outcome of a run and the sentence a painter reads for an error, chosen by
the error's kind. Plain Python, no Qt."""

import json
import os
import re
import shutil

from .words import tr

MIN_VERSION = (1, 0, 0)        # thumbnails, bringing back layers, progress events
GOING_BACK_VERSION = (1, 1, 0)  # going back to a version, dropping set-aside work, error kinds
LOG_PAGE = 50
THUMB_SIZE = 256
PREVIEW_SIZE = 512

# Commands that accept --progress true (from lom 1.0.0 on).
PROGRESS_COMMANDS = frozenset(
    ["commit", "discard", "switch", "export", "stash", "stash-pop", "restore-layer", "restore", "gc", "timelapse"])

# A timelapse's formats (the extension of the file lom writes) and frame
# sizes (the long side in pixels); the largest is lom's own limit, so that
# "full size" is the canvas's size up to it.
TIMELAPSE_FORMATS = ("mp4", "webm", "gif")
TIMELAPSE_FULL_SIZE = 2048
TIMELAPSE_SIZES = (480, 720, 1080, TIMELAPSE_FULL_SIZE)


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
        self.go_back = version is not None and version >= GOING_BACK_VERSION

    def notice(self):
        """A sentence for an older lom, or None when it does everything."""
        if self.go_back:
            return None
        got = ".".join(str(x) for x in self.version) if self.version else tr("an older one")
        if self.thumbnails:
            return tr("This lom ({got}) cannot go back to a version: install lom {need} or newer, or choose "
                      "another in Settings.").format(got=got, need=".".join(str(x) for x in GOING_BACK_VERSION))
        return tr("This lom ({got}) makes no thumbnails and cannot bring back layers: install "
                  "lom {need} or newer, or choose another in Settings.").format(
            got=got, need=".".join(str(x) for x in GOING_BACK_VERSION))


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


def cmd_timelapse(doc, out, size=None, since=None, caps=None):
    """A timelapse of the current branch's versions into out (its extension
    is the format), from version `since` on (None: all of them), its frames
    `size` pixels on the long side (None: lom's own choice)."""
    argv = ["timelapse", "--repo", doc, "--out", out]
    if since:
        argv += ["--from", since]
    if size:
        argv += ["--size", str(int(size))]
    return _progress(argv, caps)


def cmd_restore(doc, commit, caps=None):
    return _progress(["restore", "--repo", doc, "--commit", commit], caps)


def cmd_stash_drop(doc, stash_id):
    return ["stash-drop", "--repo", doc, "--id", stash_id]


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
    "NoPicture":
        "None of these versions holds a picture of the painting to make it from.",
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




def is_untracked(outcome):
    return outcome.kind == "NotTrackedYet"
