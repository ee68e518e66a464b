"""What to ask the painter before an action, and the steps the action then
takes: protecting unsaved work, the lom commands, saving and reloading in
Krita; and the messages of versions recorded on the painter's behalf.
Plain Python, no Qt."""

import enum

from . import commands
from .answers import changes_summary, parse_layers
from .words import tr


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
            Step(Step.LOM, key="before-status", argv=commands.cmd_status(doc)),
            Step(Step.LOM, key="before-layers", argv=_if_changed("before-status", lambda r: commands.cmd_layers(doc))),
            Step(Step.LOM, key="before-commit", argv=_if_changed(
                "before-status",
                lambda r: commands.cmd_commit(doc, before_message(what, parse_layers(r["before-layers"])), author, caps=caps))),
        ]
    if choice == Choice.SET_ASIDE:
        return steps + [
            Step(Step.LOM, key="before-status", argv=commands.cmd_status(doc)),
            Step(Step.LOM, key="before-stash", argv=_if_changed(
                "before-status", lambda r: commands.cmd_stash(doc, author, what, caps)))]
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
        steps += [Step(Step.LOM, key="status", argv=commands.cmd_status(doc)),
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
        Step(Step.LOM, key="status", argv=commands.cmd_status(doc)),
        Step(Step.LOM, key="layers", argv=_if_changed("status", lambda r: commands.cmd_layers(doc))),
        Step(Step.LOM, key="commit", argv=_if_changed(
            "status", lambda r: commands.cmd_commit(doc, save_message(parse_layers(r["layers"])), author, caps=caps))),
    ]


def read_plan(choice, krita_modified, steps):
    """An action that reads the saved file: save first when asked."""
    if choice == Choice.CANCEL:
        return None
    return ([Step(Step.SAVE)] if krita_modified and choice == Choice.SAVE_FIRST else []) + steps


