"""What is asked before an action and the steps it then takes."""

from lom_docker import commands, questions

DOC = "/art/sky.kra"


def modern():
    return commands.Capabilities((1, 0, 0))


# ---------------------------------------------------------------- asking first

def test_questions_before_actions():
    C = questions.Choice
    cases = [
        # action, Krita holds unsaved changes, file differs from the last version -> choices
        ("commit", False, True, None),
        ("commit", True, True, [C.SAVE_FIRST, C.CANCEL]),
        ("commit-layers", True, False, [C.SAVE_FIRST, C.CANCEL]),
        ("diff", True, False, [C.SAVE_FIRST, C.CANCEL]),
        ("stash", True, True, [C.SAVE_FIRST, C.CANCEL]),
        ("stash", False, True, None),
        ("discard", False, False, None),
        ("discard", False, True, [C.THROW_AWAY, C.SET_ASIDE, C.CANCEL]),
        ("discard", True, False, [C.THROW_AWAY, C.SET_ASIDE, C.CANCEL]),
        ("switch", False, False, None),
        ("switch", False, True, [C.VERSION_FIRST, C.SET_ASIDE, C.CANCEL]),
        ("switch", True, False, [C.VERSION_FIRST, C.SET_ASIDE, C.CANCEL]),
        ("stash-pop", False, True, None),           # lom merges into a changed file
        ("stash-pop", True, False, [C.VERSION_FIRST, C.SET_ASIDE, C.CANCEL]),
        ("restore-layer", True, True, [C.VERSION_FIRST, C.SET_ASIDE, C.CANCEL]),
        ("restore-layer", False, True, None),
        ("create-branch", True, True, None),
    ]
    for action, km, dc, want in cases:
        q = questions.question_before(action, km, dc)
        assert (q.choices if q else None) == want, (action, km, dc)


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

    plan = questions.rewrite_plan("switch", C.VERSION_FIRST, DOC, "ann", caps, True, switch, "Before switching to sketch")
    results = {"before-status": changed, "before-layers": layers}
    assert run_plan(plan, results) == ["save", "status", "layers", "commit", "switch", "reload"]
    commit = plan[3].resolve(results)
    assert commit[commit.index("--message") + 1] == "Before switching to sketch: changed Color"
    # nothing left to keep once saved: straight to the switch
    assert run_plan(plan, {"before-status": clean}) == ["save", "status", "switch", "reload"]

    plan = questions.rewrite_plan("stash-pop", C.SET_ASIDE, DOC, "ann", caps, False, ["stash-pop"], "Set aside")
    assert run_plan(plan, {"before-status": changed}) == ["status", "stash", "stash-pop", "reload"]

    # discarding: lom refuses a file equal to the last version, the reload alone drops Krita's changes
    plan = questions.rewrite_plan("discard", C.THROW_AWAY, DOC, "ann", caps, True, commands.cmd_discard(DOC, caps), "x")
    assert run_plan(plan, {"status": clean}) == ["status", "reload"]
    assert run_plan(plan, {"status": changed}) == ["status", "discard", "reload"]
    # setting the work aside instead of throwing it away puts the last version back by itself
    plan = questions.rewrite_plan("discard", C.SET_ASIDE, DOC, "ann", caps, True, commands.cmd_discard(DOC, caps), "x")
    assert run_plan(plan, {"before-status": changed}) == ["save", "status", "stash", "reload"]

    assert questions.rewrite_plan("switch", C.CANCEL, DOC, "ann", caps, True, switch, "x") is None
    assert questions.read_plan(C.CANCEL, True, []) is None
    assert kinds(questions.read_plan(C.SAVE_FIRST, True, [questions.Step("lom", "commit", ["commit"])])) == \
        [("save", None), ("lom", "commit")]
    assert kinds(questions.read_plan(C.PROCEED, False, [])) == []

    plan = questions.save_commit_steps(DOC, "ann", caps)
    assert run_plan(plan, {"status": clean}) == ["status"]
    results = {"status": changed, "layers": layers}
    commit = plan[2].resolve(results)
    assert commit[commit.index("--message") + 1] == "Saved in Krita: changed Color"
