"""The store watcher outside Krita (PyQt5 only), against the real lom: a
version recorded or a branch made by another lom is noticed once; lom's
reading commands, which rewrite caches in the same folder, are not."""

import glob
import os
import shutil
import subprocess
import time

import pytest

QtCore = pytest.importorskip("PyQt5.QtCore")

from lom_docker.storewatch import StoreWatcher  # noqa: E402

_app = QtCore.QCoreApplication.instance() or QtCore.QCoreApplication([])


def pump(seconds, until=None):
    end = time.monotonic() + seconds
    while time.monotonic() < end and not (until and until()):
        _app.processEvents(QtCore.QEventLoop.AllEvents, 20)


def test_changes_made_by_another_lom_are_noticed_once(lom_bin, fixtures, tmp_path):
    doc = str(tmp_path / "art.kra")
    shutil.copy(os.path.join(fixtures, "krita", "krita-multilayer-v1.kra"), doc)

    def lom(*args):
        subprocess.run([lom_bin, args[0], "--repo", doc] + list(args[1:]), check=True, capture_output=True,
                       timeout=120)

    lom("init")
    lom("commit", "--message", "first", "--author", "ann")
    store = glob.glob(str(tmp_path / ".lom" / "*"))[0]
    watcher = StoreWatcher(debounce_ms=50)
    watcher.watch(store)
    got = []
    watcher.changed.connect(lambda: got.append(time.monotonic()))

    # Painted and saved: lom's reading commands hash it and rewrite their cache.
    shutil.copy(os.path.join(fixtures, "krita", "krita-multilayer-v1-edited-in-krita.kra"), doc)
    lom("status")
    lom("layers")
    pump(0.5)
    assert got == []

    lom("commit", "--message", "from a terminal", "--author", "ann")
    pump(10, lambda: got)
    pump(0.3)
    assert len(got) == 1
    lom("create-branch", "--name", "side")      # the branch table is replaced by a rename
    pump(10, lambda: len(got) == 2)
    pump(0.3)
    assert len(got) == 2
    watcher.watch(None)
    lom("switch", "--branch", "main")
    pump(0.5)
    assert len(got) == 2
