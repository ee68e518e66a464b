"""lom's documents read into objects, what a layer tree says in words, and
the real lom's documents on a real Krita document."""

import os
import shutil
import subprocess

import pytest

from lom_docker import answers, commands, questions, thumbcache, words

def test_what_came_back_is_read_from_lom_answers():
    popped = answers.parse_stash_pop({"id": "e51e53aaa015", "merged": True, "ok": True, "layers": [
        {"from": "Color", "hidden": True, "name": "Color [2]", "uuid": "{a}"},
        {"from": "Notes", "hidden": False, "name": "Notes", "uuid": "{b}"}]})
    assert popped.merged and [(l.name, l.source, l.hidden) for l in popped.layers] == \
        [("Color [2]", "Color", True), ("Notes", "Notes", False)]
    whole = answers.parse_stash_pop({"id": "e51e53aaa015", "layers": [], "merged": False, "ok": True})
    assert not whole.merged and whole.layers == []
    r = answers.parse_restore_layer({"above": "{c}", "commit": "260788800e29", "document": "art.kra", "from": "Color",
                                     "group": None, "key": "{c}", "layers": 1, "name": "Color (2607888)",
                                     "uuid": "{n}"})
    assert (r.layer.name, r.layer.uuid, r.layer.source, r.above, r.group) == \
        ("Color (2607888)", "{n}", "Color", "{c}", None)
    assert answers.parse_restore({"commit": "5cd0c8025a1b", "document": "art.kra", "ok": True, "tip": False}) == \
        ("5cd0c8025a1b", False)
    assert answers.parse_thumbnail({"commit": "b", "from": "a", "out": "t.png"}) == ("b", "t.png", "a")
    assert answers.parse_thumbnail({"commit": "b", "out": "t.png"}) == ("b", "t.png", "b")
    stash = answers.parse_stash_list({"stashes": [{"id": "x", "base": "abc", "label": "l"}]})[0]
    assert stash.base == "abc"


def test_documents_with_missing_keys_are_refused():
    with pytest.raises(answers.LomAnswerError):
        answers.parse_status({"branch": "main"})
    with pytest.raises(answers.LomAnswerError):
        answers.parse_log({"commits": [{"id": "a"}]})
    with pytest.raises(answers.LomAnswerError):
        answers.parse_layers({"layers": [{"key": "k", "name": "n"}]})   # no children


# ---------------------------------------------------------------- layers and messages

def layer(name, state, changed=(), children=(), key=None):
    return answers.Layer(key or "{%s}" % name, name, "group" if children else "paint", True, state,
                      list(changed), list(children))


def test_messages_name_the_changed_layers():
    tree = answers.LayerTree("abc", None, [
        layer("Page", "changed", ["inside"], [layer("Ink", "changed", ["pixels"]),
                                                     layer("Flat", "unchanged")]),
        layer("Notes", "added"),
        layer("Sky", "changed", ["properties"]),
        layer("Old", "deleted"),
    ])
    assert answers.changes_summary(tree) == "changed Ink, Sky; added Notes; deleted Old"
    assert questions.save_message(tree) == "Saved in Krita: changed Ink, Sky; added Notes; deleted Old"
    assert questions.before_message("Before switching to sketch", tree).startswith("Before switching to sketch: changed Ink")
    assert answers.checkable_keys(tree) == ["{Page}", "{Notes}", "{Sky}"]
    many = answers.LayerTree("abc", None, [layer("L%d" % i, "changed", ["pixels"]) for i in range(7)])
    assert answers.changes_summary(many) == "changed L0, L1, L2, L3 and 3 more"
    quiet = answers.LayerTree("abc", None, [layer("A", "unchanged")])
    assert answers.changes_summary(quiet) is None
    assert questions.save_message(quiet) == "Saved in Krita (document settings changed)"
    assert answers.layer_state_text(layer("x", "changed", ["pixels", "position"])) == "changed (pixels, position)"
    # Krita's strokes the saved file lacks are said too
    assert answers.layer_state_text(layer("x", "unchanged"), painted=True) == "painted, not saved"
    assert answers.layer_state_text(layer("x", "changed", ["pixels"]), painted=True) == \
        "changed (pixels) · painted, not saved"


# ---------------------------------------------------------------- the real lom

def lom(lom_bin, *args, cwd=None):
    p = subprocess.run([lom_bin] + list(args), cwd=cwd, capture_output=True, text=True, timeout=120)
    return p.returncode, p.stdout, p.stderr


def test_real_documents_parse(lom_bin, fixtures, tmp_path):
    doc = str(tmp_path / "art.kra")
    shutil.copy(os.path.join(fixtures, "krita", "krita-multilayer-v1.kra"), doc)
    untracked = commands.outcome_of(*lom(lom_bin, *commands.cmd_status(doc)))
    assert not untracked.ok and commands.is_untracked(untracked)
    assert "Start tracking" in untracked.error
    assert commands.outcome_of(*lom(lom_bin, *commands.cmd_init(doc))).ok
    caps = commands.Capabilities(commands.parse_version(*lom(lom_bin, *commands.cmd_version())[:2]))
    first = commands.outcome_of(*lom(lom_bin, *commands.cmd_commit(doc, "first", "ann", caps=caps)))
    assert first.ok, first.error

    # a version of one chosen layer, after painting on another file of it
    shutil.copy(os.path.join(fixtures, "krita", "krita-multilayer-v1-edited-in-krita.kra"), doc)
    tree = answers.parse_layers(commands.outcome_of(*lom(lom_bin, *commands.cmd_layers(doc))).doc)
    assert answers.changes_summary(tree) == "changed Color"
    assert [l.name for l in tree.layers] == ["Notes", "Color", "Sketch", "Background"]
    status = answers.parse_status(commands.outcome_of(*lom(lom_bin, *commands.cmd_status(doc))).doc)
    assert status.tracked and status.changed and status.branch == "main" and status.stashes == 0
    color = [l.key for l in tree.layers if l.name == "Color"]
    picked = commands.outcome_of(*lom(lom_bin, *commands.cmd_commit(doc, questions.save_message(tree), "ann", color, caps)))
    assert picked.ok, picked.error

    history = answers.parse_log(commands.outcome_of(*lom(lom_bin, *commands.cmd_log(doc))).doc)
    assert [v.message for v in history.versions] == ["Saved in Krita: changed Color", "first"]
    assert history.versions[0].parents == [history.versions[1].id] and not history.more
    assert status.tip == history.versions[1].id

    stash = commands.outcome_of(*lom(lom_bin, *commands.cmd_stash(doc, "ann", "try", caps)))
    assert stash.ok, stash.error
    stashes = answers.parse_stash_list(commands.outcome_of(*lom(lom_bin, *commands.cmd_stash_list(doc))).doc)
    assert [(s.label, s.author) for s in stashes] == [("try", "ann")]
    nothing = commands.outcome_of(*lom(lom_bin, *commands.cmd_commit(doc, "again", "ann", caps=caps)))
    assert not nothing.ok and "nothing to record" in nothing.error

    if caps.thumbnails:
        cache = thumbcache.ThumbnailCache(str(tmp_path / "thumbs"))
        vid = history.versions[1].id
        tmp = cache.temp_path(status.store, vid)
        out = commands.outcome_of(*lom(lom_bin, *commands.cmd_thumbnail(doc, vid, tmp)))
        assert out.ok, out.error
        assert answers.parse_thumbnail(out.doc)[0].startswith(vid)
        assert cache.accept(tmp, status.store, vid) == cache.lookup(status.store, vid)


def test_what_a_timelapse_made_is_said_with_the_versions_left_out():
    doc = {"branch": "main", "bytes": 118269, "duration": 3.1, "format": "gif", "fps": 10, "frames": 31,
           "from": "f4cc21dec6c7", "height": 480, "out": "/art/.lom-timelapse-x/sky timelapse.gif",
           "skipped": [], "to": "de0c1e4cb88a", "versions": 2, "width": 640}
    titles = {"aaaaaaaaaaaa": "Sketch", "bbbbbbbbbbbb": "Ink"}
    made = "Made “sky timelapse.gif”: 31 frames, 3.1 seconds, 640×480 (118 KB)."
    cases = [
        ([], ""),
        ([{"id": "aaaaaaaaaaaa", "reason": "no picture to show: its mergedimage.png does not decode"}],
         " Left out “Sketch”: its picture cannot be read."),
        # a version the history does not show goes by its short id
        ([{"id": "aaaaaaaaaaaa", "reason": "x"}, {"id": "cccccccccccc"}],
         " Left out “Sketch”, “ccccccc”: their pictures cannot be read."),
    ]
    for skipped, tail in cases:
        t = answers.parse_timelapse(dict(doc, skipped=skipped))
        assert answers.timelapse_sentence(t, "sky timelapse.gif", titles) == made + tail
    one = answers.parse_timelapse(dict(doc, duration=1, bytes=900))
    assert "1 second, 640×480 (900 bytes)" in answers.timelapse_sentence(one, "t.gif", {})
    big = answers.parse_timelapse(dict(doc, bytes=24_350_000))
    assert "(24.4 MB)" in answers.timelapse_sentence(big, "t.mp4", {})
    for broken in ({k: v for k, v in doc.items() if k != "frames"}, dict(doc, skipped=[{"reason": "x"}]),
                   dict(doc, duration="3.1")):
        with pytest.raises(answers.LomAnswerError):
            answers.parse_timelapse(broken)


def test_the_real_lom_makes_the_timelapse_the_docker_asks_for(lom_bin, fixtures, tmp_path):
    doc = str(tmp_path / "sky.kra")
    shutil.copy(os.path.join(fixtures, "krita", "krita-multilayer-v1.kra"), doc)
    for args in (["init", "--repo", doc], ["commit", "--repo", doc, "--message", "m", "--author", "a"]):
        subprocess.run([lom_bin] + args, check=True, capture_output=True, timeout=60)
    out = words.timelapse_path(doc, "gif")
    p = subprocess.run([lom_bin] + commands.cmd_timelapse(doc, out, 64, None, commands.Capabilities((1, 1, 0))),
                       capture_output=True, text=True, timeout=120)
    outcome = commands.outcome_of(p.returncode, p.stdout, p.stderr)
    assert outcome.ok, p.stderr
    assert any(commands.parse_progress_line(l) for l in p.stderr.splitlines())
    made = answers.parse_timelapse(outcome.doc)
    assert os.path.getsize(out) == made.bytes and max(made.width, made.height) == 64
    assert answers.timelapse_sentence(made, "sky timelapse.gif", {}).startswith("Made “sky timelapse.gif”: ")
