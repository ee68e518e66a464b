"""lom's command lines, its version and capabilities, where lom is, and
what a finished run says: outcomes, progress events and the sentence a
painter reads for an error."""

import json

from lom_docker import commands, words

DOC = "/art/sky.kra"


def modern():
    return commands.Capabilities((1, 0, 0))


# ---------------------------------------------------------------- command lines

def test_command_lines_pass_progress_only_where_lom_takes_it():
    new, old = modern(), commands.Capabilities(None)
    cases = [
        (commands.cmd_discard(DOC, new), ["discard", "--repo", DOC, "--progress", "true"]),
        (commands.cmd_discard(DOC, old), ["discard", "--repo", DOC]),
        (commands.cmd_switch(DOC, "sketch", new), ["switch", "--repo", DOC, "--branch", "sketch", "--progress", "true"]),
        (commands.cmd_stash(DOC, "ann", "", old), ["stash", "--repo", DOC, "--author", "ann", "--label", ""]),
        (commands.cmd_stash_pop(DOC, "e51e53aaa015", new)[-2:], ["--progress", "true"]),
        (commands.cmd_export(DOC, "abc123", "/t/x.kra", new)[-2:], ["--progress", "true"]),
        (commands.cmd_restore(DOC, "abc123", new), ["restore", "--repo", DOC, "--commit", "abc123", "--progress", "true"]),
        (commands.cmd_stash_drop(DOC, "e51e53aaa015"), ["stash-drop", "--repo", DOC, "--id", "e51e53aaa015"]),
        (commands.cmd_restore_layer(DOC, "abc123", "{u}", new),
         ["restore-layer", "--repo", DOC, "--commit", "abc123", "--layer", "{u}", "--progress", "true"]),
        # reading commands never get it
        (commands.cmd_create_branch(DOC, "b"), ["create-branch", "--repo", DOC, "--name", "b"]),
        (commands.cmd_log(DOC, 50), ["log", "--repo", DOC, "--limit", "50"]),
        (commands.cmd_layers(DOC, "abc123"), ["layers", "--repo", DOC, "--commit", "abc123"]),
        (commands.cmd_thumbnail(DOC, "abc123", "/t/a.png", 128),
         ["thumbnail", "--repo", DOC, "--commit", "abc123", "--out", "/t/a.png", "--size", "128"]),
    ]
    for got, want in cases:
        assert got == want
    argv = commands.cmd_commit(DOC, 'say "hi"', "Ann", layers=["{a}", "Ink é"], caps=new)
    assert argv[:8] == ["commit", "--repo", DOC, "--message", 'say "hi"', "--author", "Ann", "--layers"]
    assert json.loads(argv[8]) == ["{a}", "Ink é"]
    assert argv[9:] == ["--progress", "true"]


def test_version_and_capabilities():
    assert commands.parse_version(0, '{"version":"1.0.0"}\n') == (1, 0, 0)
    assert commands.parse_version(0, '{"version":"1.2.10-dev"}') == (1, 2, 10)
    assert commands.parse_version(1, "") is None                     # "unknown command: --version"
    assert commands.parse_version(0, "lom 1.0") is None
    assert commands.parse_version(0, '{"version":7}') is None
    assert commands.Capabilities((1, 1, 0)).notice() is None
    one = commands.Capabilities((1, 0, 0))
    assert one.thumbnails and one.restore_layer and not one.go_back and "go back" in one.notice()
    for v in (None, (0, 9, 9)):
        caps = commands.Capabilities(v)
        assert not caps.thumbnails and not caps.restore_layer and not caps.progress and not caps.go_back
        assert "1.1.0 or newer" in caps.notice() and "Settings" in caps.notice()


def test_find_lom_prefers_the_setting_then_path(tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    exe = bin_dir / "lom"
    exe.write_text("#!/bin/sh\n")
    exe.chmod(0o755)
    assert commands.find_lom("", str(bin_dir)) == str(exe)
    assert commands.find_lom(None, str(tmp_path)) is None
    # a setting wins, and is kept even when wrong so the message can name it
    assert commands.find_lom("/opt/lom/bin/lom", str(bin_dir)) == "/opt/lom/bin/lom"
    assert "/opt/x/lom" in commands.missing_binary_sentence("/opt/x/lom")
    assert "Settings" in commands.missing_binary_sentence(None)


# ---------------------------------------------------------------- outcomes

def test_outcomes_and_plain_errors():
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
        o = commands.outcome_of(code, out, err)
        assert o.ok is ok, (out, err)
        assert o.kind == kind, (err, o.kind)
        if ok:
            assert o.doc == json.loads(out)
        else:
            assert fragment in o.error, (o.error, fragment)
    crashed = commands.outcome_of(-1, "", progress, crashed=True)
    assert not crashed.ok and "stopped unexpectedly" in crashed.error
    # what the docker was doing can change the sentence
    err = '{"error":"permission denied accessing /a/.lom/x/objects","kind":"PermissionDenied"}'
    assert "no version was recorded" in commands.outcome_of(1, "", err, action="save-commit").error
    assert commands.outcome_of(1, "", err).error.startswith("Permission denied accessing")


def test_progress_lines():
    assert commands.parse_progress_line('{"progress":{"done":3,"step":"writing","total":9}}\n') == ("writing", 3, 9)
    for bad in ('{"error":"x"}', '{"progress":{"done":-1,"step":"s","total":2}}',
                '{"progress":{"done":1,"step":4,"total":2}}', '{"progress":', "", "progress"):
        assert commands.parse_progress_line(bad) is None


def test_timelapse_command_lines_from_the_dialogs_choices():
    new = modern()
    base = ["timelapse", "--repo", DOC, "--out"]
    cases = [
        # (file, size, first version, caps) -> the rest of the command line
        (("/art/sky timelapse.mp4", 720, None, new), ["/art/sky timelapse.mp4", "--size", "720", "--progress", "true"]),
        (("/art/t.gif", 2048, "5cd0c8025a1b", new),
         ["/art/t.gif", "--from", "5cd0c8025a1b", "--size", "2048", "--progress", "true"]),
        (("/art/t.webm", None, None, commands.Capabilities(None)), ["/art/t.webm"]),
        (("/art/t.webm", 480, "", None), ["/art/t.webm", "--size", "480"]),
    ]
    for (out, size, since, caps), rest in cases:
        assert commands.cmd_timelapse(DOC, out, size, since, caps) == base + rest
    assert commands.TIMELAPSE_FULL_SIZE in commands.TIMELAPSE_SIZES


def test_the_timelapse_file_is_named_beside_the_painting_in_its_format():
    taken = {"/art/sky timelapse.mp4", "/art/sky timelapse 2.mp4"}
    assert words.timelapse_path("/art/sky.kra", "gif", taken.__contains__) == "/art/sky timelapse.gif"
    assert words.timelapse_path("/art/sky.kra", "mp4", taken.__contains__) == "/art/sky timelapse 3.mp4"
    formats = commands.TIMELAPSE_FORMATS
    cases = [
        ("/art/sky timelapse.mp4", "gif", "/art/sky timelapse.gif"),     # another format's extension goes
        ("/art/sky timelapse.MP4", "mp4", "/art/sky timelapse.MP4"),
        ("/art/v1.2 final", "webm", "/art/v1.2 final.webm"),            # any other ending stays
        ("/art/clip.avi", "mp4", "/art/clip.avi.mp4"),
        ("  ", "gif", ""),
    ]
    for path, fmt, want in cases:
        assert words.with_format(path, fmt, formats) == want, (path, fmt)
