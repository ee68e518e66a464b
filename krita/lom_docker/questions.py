"""What to ask the painter before an action, and the steps the action then
takes: protecting work no version holds, the lom commands, and what is done
inside Krita (saving, undoing, bringing layers in, reopening); and the
messages of versions recorded on the painter's behalf. Plain Python, no Qt.

Krita's own undo history and Snapshot docker states live in the open
document: an action that only adds layers brings them into it as one
undoable step; an action that rewrites the whole painting (throwing away,
switching, going back, setting aside) makes Krita reopen it, and the
question says so before anything happens."""

import enum

from . import commands
from .answers import changes_summary, parse_layers
from .words import THROWN_AWAY_DAYS, tr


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


# ---------------------------------------------------------------- asking first

class Choice(enum.Enum):
    PROCEED = "proceed"             # nothing to ask: go ahead
    SAVE_FIRST = "save"             # save Krita's changes, then act
    VERSION_FIRST = "version"       # save, record a version, then act
    SET_ASIDE = "set-aside"         # save, set the work aside, then act
    GO = "go"                       # go ahead, knowing what the question said
    THROW_UNSAVED = "throw-unsaved"  # undo what Krita has not saved
    THROW_ALL = "throw-all"         # everything since the last version (kept aside)
    CANCEL = "cancel"


class Question:
    """A question: its text, the choices in button order, the one that is
    the default (Cancel unless said otherwise), a label for GO, details
    (lines the painter should see, such as the layers that change) per
    choice, a closing note, and choices offered but not possible now."""

    def __init__(self, text, choices, go_label=None, details=None, note=None, disabled=(),
                 default=Choice.CANCEL, labels=None):
        self.text = text
        self.choices = list(choices)
        self.go_label = go_label
        self.details = dict(details or {})
        self.note = note
        self.disabled = set(disabled)
        self.default = default
        self._labels = dict(labels or {})

    def label(self, choice):
        if choice in self._labels:
            return self._labels[choice]
        if choice == Choice.GO and self.go_label:
            return self.go_label
        return {
            Choice.SAVE_FIRST: tr("Save"),
            Choice.VERSION_FIRST: tr("Record a version first"),
            Choice.SET_ASIDE: tr("Set them aside"),
            Choice.GO: tr("Go ahead"),
            Choice.THROW_UNSAVED: tr("Undo what is not saved (back to the saved file)"),
            Choice.THROW_ALL: tr("Everything since the last version"),
            Choice.CANCEL: tr("Cancel"),
        }[choice]

    def labels(self):
        return [(c, self.label(c)) for c in self.choices]

    def __repr__(self):
        return "Question(%r, %r)" % (self.text, self.choices)


REOPEN_NOTE = "Krita reopens the painting: its undo history and snapshots are cleared."


class Situation:
    """What the docker knows before an action: whether Krita holds changes
    it has not saved, whether the saved file differs from the last version
    (lom's status) and, if so, whether it is a version gone back to (work a
    version holds), the last version's message, the layers painted and not
    saved, and the layers lom sees changed."""

    def __init__(self, krita_modified=False, disk_changed=False, holds_version=False, last="",
                 painted=(), changed=()):
        self.krita_modified = krita_modified
        self.disk_changed = disk_changed
        self.holds_version = holds_version
        self.last = last
        self.painted = list(painted)
        self.changed = list(changed)

    @property
    def unrecorded(self):
        """Work that no version holds: unsaved, or saved since the last version."""
        return self.krita_modified or (self.disk_changed and not self.holds_version)


def _names(names):
    return ", ".join(names)


def _protect(text, note):
    return Question(text, [Choice.VERSION_FIRST, Choice.SET_ASIDE, Choice.CANCEL], note=note)


def question_before(action, s, target=""):
    """What to ask before `action` in situation `s`, or None to go ahead.
    `target` names what the action goes to (a branch, a version, a label)."""
    note = tr(REOPEN_NOTE)
    if action in ("record", "record-layers", "diff"):
        if s.krita_modified:
            return Question(tr("Krita holds changes that are not saved. Versions are made of the saved "
                               "painting: save it first?"), [Choice.SAVE_FIRST, Choice.CANCEL],
                            default=Choice.SAVE_FIRST)
        return None
    if action == "switch":
        if s.unrecorded:
            return _protect(tr("The painting has changes that no version holds. Switching to “{branch}” "
                               "replaces them.").format(branch=target), note)
        return Question(tr("Switch the painting to the branch “{branch}”?").format(branch=target),
                        [Choice.GO, Choice.CANCEL], go_label=tr("Switch"), note=note)
    if action == "go-back":
        text = tr("Go back to “{version}”? The painting becomes that version again, as changes not yet "
                  "recorded; the versions after it stay in the history.").format(version=target)
        if s.unrecorded:
            return _protect(text + " " + tr("Your changes that no version holds would be replaced."), note)
        return Question(text, [Choice.GO, Choice.CANCEL], go_label=tr("Go back"), note=note)
    if action == "stash":
        if not s.krita_modified and not s.disk_changed:
            return None
        details = {Choice.GO: s.changed + [n for n in s.painted if n not in s.changed]}
        return Question(tr("Set aside the changes since “{last}”? The painting goes back to that version, "
                           "and the changes wait in Set aside until you bring them back.").format(last=s.last),
                        [Choice.GO, Choice.CANCEL], go_label=tr("Set aside"), details=details, note=note)
    if action == "stash-pop-whole":
        # The work is written back whole over a painting that has not changed.
        return Question(tr("Bring back “{label}”? The painting has not changed since the last version, so the "
                           "work comes back whole, as it was set aside.").format(label=target),
                        [Choice.GO, Choice.CANCEL], go_label=tr("Bring back"), note=note)
    if action == "discard":
        return throw_away_question(s)
    return None


def throw_away_question(s):
    """The two ways of throwing changes away, the layers each changes, and
    what happens to what is thrown away; None when there is nothing to throw
    away. Cancel is the default."""
    if not s.krita_modified and not s.disk_changed:
        return None
    unsaved = s.painted or ([tr("changes not saved in Krita")] if s.krita_modified else [])
    everything = s.changed + [n for n in s.painted if n not in s.changed]
    if not everything and s.krita_modified:
        everything = [tr("changes not saved in Krita")]
    disabled = set() if s.krita_modified else {Choice.THROW_UNSAVED}
    return Question(
        tr("Throw away changes to the painting?"),
        [Choice.THROW_UNSAVED, Choice.THROW_ALL, Choice.CANCEL],
        details={Choice.THROW_UNSAVED: unsaved, Choice.THROW_ALL: everything},
        note=tr("Undoing what is not saved keeps Krita's undo history: Redo brings it back until you paint "
                "again. Everything since “{last}” is kept in Set aside for {days} days, so it can be brought "
                "back; Krita reopens the painting, which clears its undo history and snapshots.").format(
            last=s.last, days=THROWN_AWAY_DAYS),
        disabled=disabled,
        labels={Choice.THROW_ALL: tr("Everything since “{last}”").format(last=s.last)})


# ---------------------------------------------------------------- steps

class Step:
    """One step of an action: a lom command (argv, or a function of the
    earlier steps' documents giving it, None to skip the step) or a step
    done inside Krita: saving the document, reopening it, undoing what it
    has not saved, bringing in the layers a lom command added, opening a
    file beside it, putting a file lom wrote where it goes."""

    LOM, SAVE, RELOAD, UNDO_UNSAVED, INSERT, OPEN, PLACE = (
        "lom", "save", "reload", "undo-unsaved", "insert", "open", "place")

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
            Step(Step.LOM, key="before-status", argv=commands.cmd_status(doc)),
            Step(Step.LOM, key="before-layers",
                 argv=_if_changed("before-status", lambda r: commands.cmd_layers(doc))),
            Step(Step.LOM, key="before-commit", argv=_if_changed(
                "before-status",
                lambda r: commands.cmd_commit(doc, before_message(what, parse_layers(r["before-layers"])), author,
                                              caps=caps))),
        ]
    if choice == Choice.SET_ASIDE:
        return steps + [
            Step(Step.LOM, key="before-status", argv=commands.cmd_status(doc)),
            Step(Step.LOM, key="before-stash", argv=_if_changed(
                "before-status", lambda r: commands.cmd_stash(doc, author, what, caps)))]
    return []


def rewrite_plan(choice, doc, author, caps, krita_modified, argv, key, what):
    """An action that rewrites the whole painting: protecting the painter's
    work as chosen, the lom command (as step `key`), then reopening the
    painting in Krita. None when the painter cancelled."""
    if choice in (Choice.CANCEL, None):
        return None
    steps = protect_steps(choice, doc, author, what, caps, krita_modified)
    return steps + [Step(Step.LOM, key=key, argv=argv), Step(Step.RELOAD)]


def throw_away_plan(choice, doc, author, caps, krita_modified, label):
    """Throwing away: what Krita has not saved is undone in Krita (the
    painting reopened only where undo cannot reach the saved state);
    everything since the last version is saved, set aside under `label`
    and the painting reopened. None when the painter cancelled."""
    if choice == Choice.THROW_UNSAVED:
        return [Step(Step.UNDO_UNSAVED)]
    if choice == Choice.THROW_ALL:
        return ([Step(Step.SAVE)] if krita_modified else []) + [
            Step(Step.LOM, key="status", argv=commands.cmd_status(doc)),
            Step(Step.LOM, key="stash", argv=_if_changed("status", lambda r: commands.cmd_stash(
                doc, author, label, caps))),
            Step(Step.RELOAD)]
    return None


def set_aside_plan(doc, author, label, caps, krita_modified):
    return ([Step(Step.SAVE)] if krita_modified else []) + [
        Step(Step.LOM, key="stash", argv=commands.cmd_stash(doc, author, label, caps)), Step(Step.RELOAD)]


def bring_back_plan(doc, stash_id, caps, krita_modified):
    """Bringing set-aside work back: saved first (so that it is merged into
    what Krita shows), then its layers come into the open painting, or the
    painting is reopened when lom wrote the work back whole."""
    return ([Step(Step.SAVE)] if krita_modified else []) + [
        Step(Step.LOM, key="stash-pop", argv=commands.cmd_stash_pop(doc, stash_id, caps)),
        Step(Step.INSERT, key="stash-pop")]


def layer_plan(doc, vid, key, caps):
    """Bringing a layer back: lom adds it to the saved painting, and it
    comes into the open painting too (unsaved work there stays)."""
    return [Step(Step.LOM, key="restore-layer", argv=commands.cmd_restore_layer(doc, vid, key, caps)),
            Step(Step.INSERT, key="restore-layer")]


def save_commit_steps(doc, author, caps):
    """Recording a version because Krita saved: nothing when the saved
    file equals the last version, else the whole document with a message
    naming the changed layers."""
    return [
        Step(Step.LOM, key="status", argv=commands.cmd_status(doc)),
        Step(Step.LOM, key="layers", argv=_if_changed("status", lambda r: commands.cmd_layers(doc))),
        Step(Step.LOM, key="commit", argv=_if_changed(
            "status", lambda r: commands.cmd_commit(doc, save_message(parse_layers(r["layers"])), author,
                                                    caps=caps))),
    ]


def read_plan(choice, krita_modified, steps):
    """An action that reads the saved file: save first when asked."""
    if choice in (Choice.CANCEL, None):
        return None
    return ([Step(Step.SAVE)] if krita_modified and choice == Choice.SAVE_FIRST else []) + steps
