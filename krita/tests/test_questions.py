"""What is asked before an action and the steps it then takes."""

from lom_docker import commands, questions

DOC = "/art/sky.kra"


def modern():
    return commands.Capabilities((1, 0, 0))


# ---------------------------------------------------------------- asking first

def situation(km=False, dc=False, held=False, painted=(), changed=()):
    return questions.Situation(krita_modified=km, disk_changed=dc, holds_version=held, last="First version",
                               painted=painted, changed=changed)


def test_questions_before_actions():
    C = questions.Choice
    protect = [C.VERSION_FIRST, C.SET_ASIDE, C.CANCEL]
    cases = [
        # action, Krita holds unsaved changes, saved file differs, it is a version gone back to -> choices
        ("record", False, True, False, None),
        ("record", True, True, False, [C.SAVE_FIRST, C.CANCEL]),
        ("record-layers", True, False, False, [C.SAVE_FIRST, C.CANCEL]),
        ("diff", True, False, False, [C.SAVE_FIRST, C.CANCEL]),
        ("stash", False, False, False, None),                  # nothing to set aside
        ("stash", False, True, False, [C.GO, C.CANCEL]),
        ("discard", False, False, False, None),
        ("discard", False, True, False, [C.THROW_UNSAVED, C.THROW_ALL, C.CANCEL]),
        # reopening the painting is said even with nothing to protect
        ("switch", False, False, False, [C.GO, C.CANCEL]),
        ("switch", False, True, False, protect),
        ("switch", True, False, False, protect),
        ("switch", False, True, True, [C.GO, C.CANCEL]),       # a version gone back to: nothing to lose
        ("go-back", False, False, False, [C.GO, C.CANCEL]),
        ("go-back", False, True, True, [C.GO, C.CANCEL]),
        ("go-back", True, True, True, protect),
        ("go-back", False, True, False, protect),
        ("restore-layer", True, True, False, None),            # layers come in: nothing is replaced
        ("create-branch", True, True, False, None),
    ]
    for action, km, dc, held, want in cases:
        q = questions.question_before(action, situation(km, dc, held), "x")
        assert (q.choices if q else None) == want, (action, km, dc, held)
        if q is not None:
            assert q.default == (C.SAVE_FIRST if action in ("record", "record-layers", "diff") else C.CANCEL)
        if action in ("switch", "go-back", "stash") and q is not None:
            assert "undo history" in q.note


def test_throwing_away_names_what_goes_and_keeps_it():
    C = questions.Choice
    q = questions.throw_away_question(situation(km=True, dc=True, painted=["Sky"], changed=["Ink", "Sky"]))
    assert q.default == C.CANCEL and not q.disabled
    assert q.details[C.THROW_UNSAVED] == ["Sky"] and q.details[C.THROW_ALL] == ["Ink", "Sky"]
    assert "First version" in q.label(C.THROW_ALL) and "30 days" in q.note
    # only saved changes: nothing to undo in Krita
    q = questions.throw_away_question(situation(dc=True, changed=["Ink"]))
    assert q.disabled == {C.THROW_UNSAVED}
    # unsaved changes Krita does not tell apart by layer are still named
    q = questions.throw_away_question(situation(km=True))
    assert q.details[C.THROW_UNSAVED] and q.details[C.THROW_ALL]


def kinds(steps):
    return [(s.kind, s.key) for s in steps]


def run_plan(steps, results):
    """The lom command lines a plan runs, given each lom step's document."""
    ran = []
    for s in steps:
        if s.kind != questions.Step.LOM:
            ran.append(s.kind)
            continue
        argv = s.resolve(results)
        if argv is not None:
            ran.append(argv[0])
    return ran


def test_plans_keep_the_painters_work():
    C, caps = questions.Choice, modern()
    changed = {"changes": [{"path": "sky.kra", "status": "M"}]}
    clean = {"changes": []}
    layers = {"layers": [{"key": "{c}", "name": "Color", "state": "changed", "changed": ["pixels"],
                          "children": []}]}
    switch = commands.cmd_switch(DOC, "sketch", caps)

    plan = questions.rewrite_plan(C.VERSION_FIRST, DOC, "ann", caps, True, switch, "switch",
                                  "Before switching to sketch")
    results = {"before-status": changed, "before-layers": layers}
    assert run_plan(plan, results) == ["save", "status", "layers", "commit", "switch", "reload"]
    commit = plan[3].resolve(results)
    assert commit[commit.index("--message") + 1] == "Before switching to sketch: changed Color"
    # nothing left to keep once saved: straight to the switch
    assert run_plan(plan, {"before-status": clean}) == ["save", "status", "switch", "reload"]
    plan = questions.rewrite_plan(C.SET_ASIDE, DOC, "ann", caps, False, commands.cmd_restore(DOC, "abc123", caps),
                                  "restore", "Set aside")
    assert run_plan(plan, {"before-status": changed}) == ["status", "stash", "restore", "reload"]
    assert run_plan(questions.rewrite_plan(C.GO, DOC, "ann", caps, False, switch, "switch", "x"), {}) == \
        ["switch", "reload"]

    # throwing away what is not saved is Krita's undo; everything else is set aside, then reopened
    assert kinds(questions.throw_away_plan(C.THROW_UNSAVED, DOC, "ann", caps, True, "Thrown away x")) == \
        [("undo-unsaved", None)]
    plan = questions.throw_away_plan(C.THROW_ALL, DOC, "ann", caps, True, "Thrown away 2026-12-14 19:31")
    assert run_plan(plan, {"status": changed}) == ["save", "status", "stash", "reload"]
    stash = plan[2].resolve({"status": changed})
    assert stash[stash.index("--label") + 1] == "Thrown away 2026-12-14 19:31"
    assert questions.throw_away_plan(C.CANCEL, DOC, "ann", caps, True, "x") is None

    # bringing back: layers come into the open painting, no reload asked for
    assert run_plan(questions.bring_back_plan(DOC, "e51e53aaa015", caps, True), {}) == ["save", "stash-pop", "insert"]
    assert run_plan(questions.layer_plan(DOC, "abc123", "{c}", caps), {}) == ["restore-layer", "insert"]
    assert run_plan(questions.set_aside_plan(DOC, "ann", "try", caps, False), {}) == ["stash", "reload"]

    assert questions.rewrite_plan(C.CANCEL, DOC, "ann", caps, True, switch, "switch", "x") is None
    assert questions.read_plan(C.CANCEL, True, []) is None
    assert kinds(questions.read_plan(C.SAVE_FIRST, True, [questions.Step("lom", "commit", ["commit"])])) == \
        [("save", None), ("lom", "commit")]
    assert kinds(questions.read_plan(C.PROCEED, False, [])) == []

    plan = questions.save_commit_steps(DOC, "ann", caps)
    assert run_plan(plan, {"status": clean}) == ["status"]
    results = {"status": changed, "layers": layers}
    commit = plan[2].resolve(results)
    assert commit[commit.index("--message") + 1] == "Saved in Krita: changed Color"
