"""Noticing changes another lom made to the store of the painting the docker
follows (a version recorded in a terminal, a branch switched by a script),
so that the docker shows them without being asked to refresh.

A QFileSystemWatcher watches the store folder (records are replaced by a
rename, which only the folder sees) and the commit log (appended in place);
a single-shot timer gathers a burst of changes into one `changed` signal,
sent only when the commit log, the branch table or the set-aside list
really changed: lom's reading commands rewrite caches in the same folder,
and a refresh must not wake the watcher again."""

import os

from PyQt5.QtCore import QFileSystemWatcher, QObject, QTimer, pyqtSignal

from .words import fs_path

WATCHED = ("commits.log", "branches.json", "stashes.json")


def _marks(store):
    out = {}
    for name in WATCHED:
        try:
            st = os.stat(fs_path(os.path.join(store, name)))
        except OSError:
            continue
        out[name] = (st.st_ino, st.st_size, st.st_mtime_ns)
    return out


class StoreWatcher(QObject):
    changed = pyqtSignal()

    def __init__(self, debounce_ms=300, parent=None):
        super().__init__(parent)
        self.store = None
        self._marks = {}
        self._watcher = QFileSystemWatcher(self)
        self._watcher.directoryChanged.connect(self._touched)
        self._watcher.fileChanged.connect(self._touched)
        self._timer = QTimer(self)
        self._timer.setSingleShot(True)
        self._timer.setInterval(debounce_ms)
        self._timer.timeout.connect(self._settled)

    def watch(self, store):
        """Watches `store` (None: nothing). The records as they are now are
        the ones already shown."""
        if store == self.store:
            self._marks = _marks(store) if store else {}
            return
        paths = self._watcher.files() + self._watcher.directories()
        if paths:
            self._watcher.removePaths(paths)
        self.store = store
        self._marks = {}
        if store and os.path.isdir(fs_path(store)):
            self._marks = _marks(store)
            self._watch_paths()

    def _watch_paths(self):
        wanted = [self.store] + [os.path.join(self.store, n) for n in WATCHED
                                 if os.path.exists(fs_path(os.path.join(self.store, n)))]
        have = set(self._watcher.files() + self._watcher.directories())
        missing = [p for p in wanted if p not in have]
        if missing:
            self._watcher.addPaths(missing)

    def _touched(self, _path):
        if self.store:
            self._timer.start()

    def _settled(self):
        if not self.store or not os.path.isdir(fs_path(self.store)):
            return
        # A file replaced by a rename leaves the watch list: watch it again.
        self._watch_paths()
        marks = _marks(self.store)
        if marks != self._marks:
            self._marks = marks
            self.changed.emit()
