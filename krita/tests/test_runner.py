"""The docker's runner outside Krita (PyQt5 only): an action's
steps run in order against the real lom, a second action is refused while
one runs, a failing step stops the rest, and progress events are read
from standard error whatever the chunks they arrive in."""

import os
import shutil
import time

import pytest

QtCore = pytest.importorskip("PyQt5.QtCore")

from lom_docker import commands  # noqa: E402
from lom_docker.questions import Step  # noqa: E402
from lom_docker.runner import Job, Later, LomProcess, LomReader, LomRunner  # noqa: E402

_app = QtCore.QCoreApplication.instance() or QtCore.QCoreApplication([])


def spin(until, seconds=60):
    end = time.monotonic() + seconds
    while not until():
        assert time.monotonic() < end, "timed out"
        _app.processEvents(QtCore.QEventLoop.AllEvents, 50)


def pump(seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        _app.processEvents(QtCore.QEventLoop.AllEvents, 50)


def test_actions_run_in_order_one_at_a_time(lom_bin, fixtures, tmp_path):
    doc = str(tmp_path / "art.kra")
    shutil.copy(os.path.join(fixtures, "krita", "krita-single-layer.kra"), doc)
    runner = LomRunner(lambda: lom_bin)
    done, krita = [], []
    steps = [Step(Step.LOM, "init", commands.cmd_init(doc)),
             Step(Step.SAVE),
             Step(Step.LOM, "commit", commands.cmd_commit(doc, "first", "ann")),
             Step(Step.LOM, "skipped", lambda r: None),
             Step(Step.LOM, "log", lambda r: commands.cmd_log(doc) if r["commit"]["id"] else None)]
    job = Job("Starting", steps, doc, {Step.SAVE: lambda step, results: krita.append("saved")}, done.append)
    assert runner.run(job)
    assert runner.busy and not runner.run(Job("Second", [], doc))
    spin(lambda: done)
    result = done[0]
    assert result.ok, result.error
    assert krita == ["saved"] and "skipped" not in result.results
    assert [c["message"] for c in result.results["log"]["commits"]] == ["first"]
    assert not runner.busy

    # a failing step ends the action: nothing after it runs
    done.clear()
    job = Job("Again", [Step(Step.LOM, "commit", commands.cmd_commit(doc, "same", "ann")),
                        Step(Step.RELOAD)], doc, {Step.RELOAD: lambda step, results: krita.append("reloaded")}, done.append)
    assert runner.run(job)
    spin(lambda: done)
    assert not done[0].ok and done[0].failed == "commit" and "nothing to record" in done[0].error
    assert krita == ["saved"]

    # a refresh's reads side by side; an untracked document is said so
    reader = LomReader(lambda: lom_bin)
    got = []
    reader.done.connect(got.append)
    other = str(tmp_path / "other.kra")
    reader.read({"status": commands.cmd_status(doc)})      # replaced at once: its result never comes
    reader.read({"status": commands.cmd_status(doc), "log": commands.cmd_log(doc),
                 "untracked": commands.cmd_status(other)})
    spin(lambda: got)
    pump(0.5)
    assert len(got) == 1 and set(got[0]) == {"status", "log", "untracked"}
    assert got[0]["status"].ok and got[0]["log"].ok
    assert commands.is_untracked(got[0]["untracked"])


def test_steps_inside_krita_may_finish_later_and_a_fault_ends_only_the_action(lom_bin, fixtures, tmp_path):
    doc = str(tmp_path / "art.kra")
    shutil.copy(os.path.join(fixtures, "krita", "krita-single-layer.kra"), doc)
    runner = LomRunner(lambda: lom_bin)
    done, seen = [], []

    def later(step, results):
        # waits for the event loop, then goes on with what lom answered before
        return Later(lambda resume: QtCore.QTimer.singleShot(50, lambda: (seen.append(results["init"]["branch"]),
                                                                          resume(None))))

    steps = [Step(Step.LOM, "init", commands.cmd_init(doc)), Step(Step.INSERT, "init"),
             Step(Step.LOM, "status", commands.cmd_status(doc))]
    assert runner.run(Job("Later", steps, doc, {Step.INSERT: later}, done.append))
    spin(lambda: done)
    assert done[0].ok and seen == ["main"] and "status" in done[0].results
    # a fault of the docker's own code ends the action, with a sentence, and nothing else
    done.clear()
    assert runner.run(Job("Broken", [Step(Step.SAVE), Step(Step.LOM, "status", commands.cmd_status(doc))], doc,
                          {Step.SAVE: lambda step, results: 1 / 0}, done.append))
    spin(lambda: done)
    assert not done[0].ok and "docker failed" in done[0].error and not runner.busy


def test_progress_events_arrive_whatever_the_chunks(tmp_path):
    # A program that writes two events to standard error, the first one
    # split across two writes, then its result to standard output.
    script = tmp_path / "emit.sh"
    script.write_text('#!/bin/sh\n'
                      'printf \'{"progress":{"done":1,"step":"sto\' >&2\n'
                      'sleep 0.2\n'
                      'printf \'ring","total":4}}\\n{"progress":{"done":4,"step":"storing","total":4}}\\n\' >&2\n'
                      'printf \'{"ok":true}\\n\'\n')
    script.chmod(0o755)
    proc = LomProcess(str(script), [])
    events, done = [], []
    proc.progress.connect(lambda s, d, t: events.append((s, d, t)))
    proc.done.connect(done.append)
    proc.start()
    spin(lambda: done)
    assert events == [("storing", 1, 4), ("storing", 4, 4)]
    assert done[0].ok and done[0].doc == {"ok": True}


def test_a_missing_lom_is_named(tmp_path):
    proc = LomProcess(str(tmp_path / "nowhere" / "lom"), ["status"])
    done = []
    proc.done.connect(done.append)
    proc.start()
    spin(lambda: done)
    assert not done[0].ok and "nowhere" in done[0].error and "Settings" in done[0].error
