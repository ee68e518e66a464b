"""The Versions docker's plain module: command lines, lom's documents and
errors, what is asked before an action and what then runs, messages of
automatic versions, the author, and the thumbnail cache. The last tests run
the built lom on a real Krita document."""

import datetime
import json
import os
import shutil
import subprocess

import pytest

DOC = "/art/sky.kra"


def modern(core):
    return core.Capabilities((1, 0, 0))


# ---------------------------------------------------------------- command lines

def test_command_lines_pass_progress_only_where_lom_takes_it(core):
    new, old = modern(core), core.Capabilities(None)
    cases = [
        (core.cmd_discard(DOC, new), ["discard", "--repo", DOC, "--progress", "true"]),
        (core.cmd_discard(DOC, old), ["discard", "--repo", DOC]),
        (core.cmd_switch(DOC, "sketch", new), ["switch", "--repo", DOC, "--branch", "sketch", "--progress", "true"]),
        (core.cmd_stash(DOC, "ann", "", old), ["stash", "--repo", DOC, "--author", "ann", "--label", ""]),
        (core.cmd_stash_pop(DOC, "e51e53aaa015", new)[-2:], ["--progress", "true"]),
        (core.cmd_export(DOC, "abc123", "/t/x.kra", new)[-2:], ["--progress", "true"]),
        (core.cmd_restore_layer(DOC, "abc123", "{u}", new),
         ["restore-layer", "--repo", DOC, "--commit", "abc123", "--layer", "{u}", "--progress", "true"]),
        # reading commands never get it
        (core.cmd_create_branch(DOC, "b"), ["create-branch", "--repo", DOC, "--name", "b"]),
        (core.cmd_log(DOC, 50), ["log", "--repo", DOC, "--limit", "50"]),
        (core.cmd_layers(DOC, "abc123"), ["layers", "--repo", DOC, "--commit", "abc123"]),
        (core.cmd_thumbnail(DOC, "abc123", "/t/a.png", 128),
         ["thumbnail", "--repo", DOC, "--commit", "abc123", "--out", "/t/a.png", "--size", "128"]),
    ]
    for got, want in cases:
        assert got == want
    argv = core.cmd_commit(DOC, 'say "hi"', "Ann", layers=["{a}", "Ink é"], caps=new)
    assert argv[:8] == ["commit", "--repo", DOC, "--message", 'say "hi"', "--author", "Ann", "--layers"]
    assert json.loads(argv[8]) == ["{a}", "Ink é"]
    assert argv[9:] == ["--progress", "true"]


def test_version_and_capabilities(core):
    assert core.parse_version(0, '{"version":"1.0.0"}\n') == (1, 0, 0)
    assert core.parse_version(0, '{"version":"1.2.10-dev"}') == (1, 2, 10)
    assert core.parse_version(1, "") is None                     # "unknown command: --version"
    assert core.parse_version(0, "lom 1.0") is None
    assert core.parse_version(0, '{"version":7}') is None
    assert core.Capabilities((1, 0, 0)).notice() is None
    for v in (None, (0, 9, 9)):
        caps = core.Capabilities(v)
        assert not caps.thumbnails and not caps.restore_layer and not caps.progress
        assert "1.0.0 or newer" in caps.notice() and "Settings" in caps.notice()


def test_find_lom_prefers_the_setting_then_path(core, tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    exe = bin_dir / "lom"
    exe.write_text("#!/bin/sh\n")
    exe.chmod(0o755)
    assert core.find_lom("", str(bin_dir)) == str(exe)
    assert core.find_lom(None, str(tmp_path)) is None
    # a setting wins, and is kept even when wrong so the message can name it
    assert core.find_lom("/opt/lom/bin/lom", str(bin_dir)) == "/opt/lom/bin/lom"
    assert "/opt/x/lom" in core.missing_binary_sentence("/opt/x/lom")
    assert "Settings" in core.missing_binary_sentence(None)


# ---------------------------------------------------------------- outcomes

def test_outcomes_and_plain_errors(core):
    progress = '{"progress":{"done":10,"step":"storing","total":20}}\n'
    cases = [
        # (exit, stdout, stderr, ok, kind, sentence fragment)
        (0, '{"ok":true}\n', progress, True, None, None),
        (1, "", progress + '{"error":"not tracked yet: art.kra","kind":"NotTrackedYet"}\n', False, "NotTrackedYet",
         "Start tracking"),
        # the kind decides, whatever the wording
        (1, "", '{"error":"reworded: the store is locked","kind":"RepositoryBusy"}\n', False, "RepositoryBusy",
         "Another lom command"),
        # kinds without a sentence of their own, and lom without kinds: lom's words
        (1, "", '{"error":"couldn\'t save just those layers: Ink is inside the group Page: choose the group",'
                '"kind":"PartialSaveFailed"}', False, "PartialSaveFailed",
         "Couldn't save just those layers: Ink is inside the group Page: choose the group."),
        (1, "", '{"error":"nothing to commit"}', False, None, "Nothing to commit."),
        (1, "", '{"error":"old.kra: File exists (os error 17)","kind":"IoAt"}', False, "IoAt",
         "Old.kra: File exists (os error 17)."),
        (1, "", "", False, None, "without saying why"),
        (1, "", "Segmentation fault\n", False, None, "Segmentation fault."),
        (0, "", '{"error":"nothing to commit","kind":"NothingToCommit"}', False, "NothingToCommit",
         "nothing to record"),
        (0, "not json", "", False, None, "cannot read"),
        (0, "[1]", "", False, None, "cannot read"),
    ]
    for code, out, err, ok, kind, fragment in cases:
        o = core.outcome_of(code, out, err)
        assert o.ok is ok, (out, err)
        assert o.kind == kind, (err, o.kind)
        if ok:
            assert o.doc == json.loads(out)
        else:
            assert fragment in o.error, (o.error, fragment)
    crashed = core.outcome_of(-1, "", progress, crashed=True)
    assert not crashed.ok and "stopped unexpectedly" in crashed.error
    # what the docker was doing can change the sentence
    err = '{"error":"permission denied accessing /a/.lom/x/objects","kind":"PermissionDenied"}'
    assert "no version was recorded" in core.outcome_of(1, "", err, action="save-commit").error
    assert core.outcome_of(1, "", err).error.startswith("Permission denied accessing")


def test_progress_lines(core):
    assert core.parse_progress_line('{"progress":{"done":3,"step":"writing","total":9}}\n') == ("writing", 3, 9)
    for bad in ('{"error":"x"}', '{"progress":{"done":-1,"step":"s","total":2}}',
                '{"progress":{"done":1,"step":4,"total":2}}', '{"progress":', "", "progress"):
        assert core.parse_progress_line(bad) is None


def test_documents_with_missing_keys_are_refused(core):
    with pytest.raises(core.LomAnswerError):
        core.parse_status({"branch": "main"})
    with pytest.raises(core.LomAnswerError):
        core.parse_log({"commits": [{"id": "a"}]})
    with pytest.raises(core.LomAnswerError):
        core.parse_layers({"layers": [{"key": "k", "name": "n"}]})   # no children


# ---------------------------------------------------------------- layers and messages

def layer(core, name, state, changed=(), children=(), key=None):
    return core.Layer(key or "{%s}" % name, name, "group" if children else "paint", True, state,
                      list(changed), list(children))


def test_messages_name_the_changed_layers(core):
    tree = core.LayerTree("abc", None, [
        layer(core, "Page", "changed", ["inside"], [layer(core, "Ink", "changed", ["pixels"]),
                                                     layer(core, "Flat", "unchanged")]),
        layer(core, "Notes", "added"),
        layer(core, "Sky", "changed", ["properties"]),
        layer(core, "Old", "deleted"),
    ])
    assert core.changes_summary(tree) == "changed Ink, Sky; added Notes; deleted Old"
    assert core.save_message(tree) == "Saved in Krita: changed Ink, Sky; added Notes; deleted Old"
    assert core.before_message("Before switching to sketch", tree).startswith("Before switching to sketch: changed Ink")
    assert core.checkable_keys(tree) == ["{Page}", "{Notes}", "{Sky}"]
    many = core.LayerTree("abc", None, [layer(core, "L%d" % i, "changed", ["pixels"]) for i in range(7)])
    assert core.changes_summary(many) == "changed L0, L1, L2, L3 and 3 more"
    quiet = core.LayerTree("abc", None, [layer(core, "A", "unchanged")])
    assert core.changes_summary(quiet) is None
    assert core.save_message(quiet) == "Saved in Krita (document settings changed)"
    assert core.layer_state_text(layer(core, "x", "changed", ["pixels", "position"])) == "changed (pixels, position)"


# ---------------------------------------------------------------- asking first

def test_questions_before_actions(core):
    C = core.Choice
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
        q = core.question_before(action, km, dc)
        assert (q.choices if q else None) == want, (action, km, dc)


def kinds(steps):
    return [(s.kind, s.key) for s in steps]


def run_plan(core, steps, results):
    """The lom command lines a plan runs, given each lom step's document."""
    ran = []
    for s in steps:
        if s.kind != core.Step.LOM:
            ran.append(s.kind)
            continue
        argv = s.resolve(results)
        if argv is not None:
            ran.append(argv[0])
    return ran


def test_plans_keep_the_painters_work(core):
    C, caps = core.Choice, modern(core)
    changed = {"changes": [{"path": "sky.kra", "status": "M"}]}
    clean = {"changes": []}
    layers = {"layers": [{"key": "{c}", "name": "Color", "state": "changed", "changed": ["pixels"],
                          "children": []}]}
    switch = core.cmd_switch(DOC, "sketch", caps)

    plan = core.rewrite_plan("switch", C.VERSION_FIRST, DOC, "ann", caps, True, switch, "Before switching to sketch")
    results = {"before-status": changed, "before-layers": layers}
    assert run_plan(core, plan, results) == ["save", "status", "layers", "commit", "switch", "reload"]
    commit = plan[3].resolve(results)
    assert commit[commit.index("--message") + 1] == "Before switching to sketch: changed Color"
    # nothing left to keep once saved: straight to the switch
    assert run_plan(core, plan, {"before-status": clean}) == ["save", "status", "switch", "reload"]

    plan = core.rewrite_plan("stash-pop", C.SET_ASIDE, DOC, "ann", caps, False, ["stash-pop"], "Set aside")
    assert run_plan(core, plan, {"before-status": changed}) == ["status", "stash", "stash-pop", "reload"]

    # discarding: lom refuses a file equal to the last version, the reload alone drops Krita's changes
    plan = core.rewrite_plan("discard", C.THROW_AWAY, DOC, "ann", caps, True, core.cmd_discard(DOC, caps), "x")
    assert run_plan(core, plan, {"status": clean}) == ["status", "reload"]
    assert run_plan(core, plan, {"status": changed}) == ["status", "discard", "reload"]
    # setting the work aside instead of throwing it away puts the last version back by itself
    plan = core.rewrite_plan("discard", C.SET_ASIDE, DOC, "ann", caps, True, core.cmd_discard(DOC, caps), "x")
    assert run_plan(core, plan, {"before-status": changed}) == ["save", "status", "stash", "reload"]

    assert core.rewrite_plan("switch", C.CANCEL, DOC, "ann", caps, True, switch, "x") is None
    assert core.read_plan(C.CANCEL, True, []) is None
    assert kinds(core.read_plan(C.SAVE_FIRST, True, [core.Step("lom", "commit", ["commit"])])) == \
        [("save", None), ("lom", "commit")]
    assert kinds(core.read_plan(C.PROCEED, False, [])) == []

    plan = core.save_commit_steps(DOC, "ann", caps)
    assert run_plan(core, plan, {"status": clean}) == ["status"]
    results = {"status": changed, "layers": layers}
    commit = plan[2].resolve(results)
    assert commit[commit.index("--message") + 1] == "Saved in Krita: changed Color"


# ---------------------------------------------------------------- author, time, names

def test_author_comes_from_the_setting_then_the_profile_then_the_user(core, tmp_path):
    profile = ("<author><nickname></nickname><givenname>Ada</givenname><middlename/>"
               "<familyname>Lovelace</familyname></author>")
    assert core.author_from_profile(profile) == "Ada Lovelace"
    assert core.author_from_profile("<author><nickname>ink</nickname><givenname>Ada</givenname></author>") == "ink"
    assert core.author_from_profile("<author/>") is None
    assert core.author_from_profile("<author><") is None
    assert core.default_author(" Bo ", profile, "root") == "Bo"
    assert core.default_author("", profile, "root") == "Ada Lovelace"
    assert core.default_author("", "<author/>", "root") == "root"
    assert core.default_author("", None, "") == "painter"
    assert core.profile_path("/d", "Ada") == "/d/krita/authorinfo/Ada.authorinfo"
    for none in ("", "anonymous", "default", "../x"):
        assert core.profile_path("/d", none) is None


def test_relative_times(core):
    now = datetime.datetime(2026, 12, 13, 12, 0, 0, tzinfo=datetime.timezone.utc)
    cases = [("2026-12-13T11:59:40Z", "just now"), ("2026-12-13T11:59:00Z", "1 minute ago"),
             ("2026-12-13T11:35:00Z", "25 minutes ago"), ("2026-12-13T09:00:00Z", "3 hours ago"),
             ("2026-12-12T10:00:00Z", "yesterday"), ("2026-12-01T12:00:00Z", "12 days ago"),
             ("2025-01-02T00:00:00Z", "2025-01-02"), ("garbage", "garbage")]
    for stamp, want in cases:
        assert core.relative_time(stamp, now) == want


def test_names(core):
    assert core.beside_name("/a/sky.kra", "aa73bdde63fd") == "sky (aa73bdd).kra"
    assert core.changes_picture_name("/a/sky.kra", "aa73bdde63fd") == "sky - changes since aa73bdd.png"
    assert core.trackable("/a/sky.kra") is None
    assert core.trackable("") and core.trackable("/a/sky.png")


# ---------------------------------------------------------------- thumbnail cache

PNG = b"\x89PNG\r\n\x1a\n" + b"\0" * 20


def test_thumbnail_cache(core, tmp_path):
    cache = core.ThumbnailCache(str(tmp_path / "thumbs"))
    a, b = "/art/.lom/sky-1", "/art/.lom/moon-2"
    assert cache.missing(a, ["aa73bdde63fd", "0b35171f7c24"]) == ["aa73bdde63fd", "0b35171f7c24"]
    tmp = cache.temp_path(a, "aa73bdde63fd")
    assert tmp != cache.temp_path(a, "aa73bdde63fd")          # never reused
    with open(tmp, "wb") as f:
        f.write(PNG)
    final = cache.accept(tmp, a, "aa73bdde63fd")
    assert final and not os.path.exists(tmp)
    assert cache.lookup(a, "aa73bdde63fd") == final
    assert cache.missing(a, ["aa73bdde63fd", "0b35171f7c24"]) == ["0b35171f7c24"]
    assert cache.lookup(b, "aa73bdde63fd") is None             # another painting's store
    assert cache.lookup(a, "aa73bdde63fd", 128) is None        # another size
    # what lom did not finish writing never enters the cache
    junk = cache.temp_path(a, "0b35171f7c24")
    with open(junk, "wb") as f:
        f.write(b"\x89PN")
    assert cache.accept(junk, a, "0b35171f7c24") is None and not os.path.exists(junk)
    assert cache.accept(str(tmp_path / "nothing.png"), a, "0b35171f7c24") is None
    with open(cache.path(a, "0b35171f7c24"), "wb") as f:
        f.write(b"not a png")
    assert cache.lookup(a, "0b35171f7c24") is None
    for bad in ("../../etc/passwd", "", "ABCDEF12", None):
        with pytest.raises(ValueError):
            cache.path(a, bad)
    # pruning drops leftovers of interrupted runs first, then the oldest
    left = cache.temp_path(a, "1111111aaaaa")
    open(left, "wb").write(PNG)
    os.utime(final, (1, 1))
    assert cache.prune(10 ** 9) == 1 and not os.path.exists(left) and os.path.exists(final)
    assert cache.prune(len(PNG) + 5) == 1 and not os.path.exists(final)


# ---------------------------------------------------------------- the real lom

def lom(lom_bin, *args, cwd=None):
    p = subprocess.run([lom_bin] + list(args), cwd=cwd, capture_output=True, text=True, timeout=120)
    return p.returncode, p.stdout, p.stderr


def test_real_documents_parse(core, lom_bin, fixtures, tmp_path):
    doc = str(tmp_path / "art.kra")
    shutil.copy(os.path.join(fixtures, "krita", "krita-multilayer-v1.kra"), doc)
    untracked = core.outcome_of(*lom(lom_bin, *core.cmd_status(doc)))
    assert not untracked.ok and core.is_untracked(untracked)
    assert "Start tracking" in untracked.error
    assert core.outcome_of(*lom(lom_bin, *core.cmd_init(doc))).ok
    caps = core.Capabilities(core.parse_version(*lom(lom_bin, *core.cmd_version())[:2]))
    first = core.outcome_of(*lom(lom_bin, *core.cmd_commit(doc, "first", "ann", caps=caps)))
    assert first.ok, first.error

    # a version of one chosen layer, after painting on another file of it
    shutil.copy(os.path.join(fixtures, "krita", "krita-multilayer-v1-edited-in-krita.kra"), doc)
    tree = core.parse_layers(core.outcome_of(*lom(lom_bin, *core.cmd_layers(doc))).doc)
    assert core.changes_summary(tree) == "changed Color"
    assert [l.name for l in tree.layers] == ["Notes", "Color", "Sketch", "Background"]
    status = core.parse_status(core.outcome_of(*lom(lom_bin, *core.cmd_status(doc))).doc)
    assert status.tracked and status.changed and status.branch == "main" and status.stashes == 0
    color = [l.key for l in tree.layers if l.name == "Color"]
    picked = core.outcome_of(*lom(lom_bin, *core.cmd_commit(doc, core.save_message(tree), "ann", color, caps)))
    assert picked.ok, picked.error

    history = core.parse_log(core.outcome_of(*lom(lom_bin, *core.cmd_log(doc))).doc)
    assert [v.message for v in history.versions] == ["Saved in Krita: changed Color", "first"]
    assert history.versions[0].parents == [history.versions[1].id] and not history.more
    assert status.tip == history.versions[1].id

    stash = core.outcome_of(*lom(lom_bin, *core.cmd_stash(doc, "ann", "try", caps)))
    assert stash.ok, stash.error
    stashes = core.parse_stash_list(core.outcome_of(*lom(lom_bin, *core.cmd_stash_list(doc))).doc)
    assert [(s.label, s.author) for s in stashes] == [("try", "ann")]
    nothing = core.outcome_of(*lom(lom_bin, *core.cmd_commit(doc, "again", "ann", caps=caps)))
    assert not nothing.ok and "nothing to record" in nothing.error

    if caps.thumbnails:
        cache = core.ThumbnailCache(str(tmp_path / "thumbs"))
        vid = history.versions[1].id
        tmp = cache.temp_path(status.store, vid)
        out = core.outcome_of(*lom(lom_bin, *core.cmd_thumbnail(doc, vid, tmp)))
        assert out.ok, out.error
        assert core.parse_thumbnail(out.doc)[0].startswith(vid)
        assert cache.accept(tmp, status.store, vid) == cache.lookup(status.store, vid)
