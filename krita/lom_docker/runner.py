"""Running lom in the background.

Krita's interface thread never waits for lom: every command is a child
process whose pipes are watched by QSocketNotifiers and read as data
comes, and whose result is read when both pipes close. The child is
started by Python's subprocess (vfork and exec): QProcess forks Krita
itself, and copying the page tables of a Krita holding a large painting
blocked the interface for seconds (a 6000x4000 painting of 8 layers: up
to 4.3 s per start on a busy machine; a plain fork of a 3 GB process
150-500 ms against 1-40 ms this way).

LomRunner runs one action at a time (its steps in order, stopping at the
first failure) and refuses a second one meanwhile; LomReader runs the
reading commands of a refresh side by side; ThumbnailMaker makes missing
version thumbnails one after the other.
"""

import os
import subprocess

from PyQt5.QtCore import QObject, QSocketNotifier, QTimer, pyqtSignal

from . import answers, commands
from .commands import THUMB_SIZE
from .questions import Step
from .words import fs_path, tr


class LomProcess(QObject):
    """One lom command; done(Outcome) when it ends, progress events as
    they arrive on standard error."""

    done = pyqtSignal(object)
    progress = pyqtSignal(str, int, int)

    def __init__(self, lom_path, argv, cwd=None, parent=None, context=None):
        super().__init__(parent)
        self.lom_path, self.argv, self.cwd = lom_path, list(argv), cwd
        self.context = context      # what the docker is doing, for the error sentence
        self._out, self._err, self._pending = [], [], b""
        self._reported = False
        self._proc = None
        self._notifiers = {}
        self._reaper = None

    def start(self):
        if not self.lom_path or not os.access(fs_path(self.lom_path), os.X_OK):
            return self._missing()
        env = dict(os.environ, LC_ALL="C.UTF-8")
        try:
            # (arguments as UTF-8 whatever Krita's locale: a message may
            # hold any letter)
            self._proc = subprocess.Popen([fs_path(a) for a in [self.lom_path] + self.argv],
                                          cwd=fs_path(self.cwd) or None, env=env,
                                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE)
        except (OSError, ValueError):
            return self._missing()
        for stream, reader in ((self._proc.stdout, self._read_out), (self._proc.stderr, self._read_err)):
            fd = stream.fileno()
            os.set_blocking(fd, False)
            n = QSocketNotifier(fd, QSocketNotifier.Read, self)
            n.activated.connect(lambda _fd, fd=fd, reader=reader: self._readable(fd, reader))
            self._notifiers[fd] = n

    def _missing(self):
        self._report(commands.Outcome(False, error=commands.missing_binary_sentence(self.lom_path),
                                     raw_error="lom not found"))

    def _readable(self, fd, reader):
        while True:
            try:
                data = os.read(fd, 1 << 16)
            except BlockingIOError:
                return
            except OSError:
                data = b""
            if not data:
                self._closed(fd)
                return
            reader(data)

    def _read_out(self, data):
        self._out.append(data)

    def _read_err(self, data):
        lines = (self._pending + data).split(b"\n")
        self._pending = lines.pop()
        for line in lines:
            self._err.append(line + b"\n")
            ev = commands.parse_progress_line(line.decode("utf-8", "replace"))
            if ev:
                self.progress.emit(*ev)

    def _closed(self, fd):
        n = self._notifiers.pop(fd, None)
        if n is not None:
            n.setEnabled(False)
            n.deleteLater()
        if not self._notifiers:
            self._reap()

    def _reap(self):
        """Both pipes closed: the exit status, once lom has exited."""
        if self._proc.poll() is None:
            if self._reaper is None:
                self._reaper = QTimer(self)
                self._reaper.timeout.connect(self._reap)
                self._reaper.start(10)
            return
        if self._reaper is not None:
            self._reaper.stop()
        for stream in (self._proc.stdout, self._proc.stderr):
            stream.close()
        code = self._proc.returncode
        err = (b"".join(self._err) + self._pending).decode("utf-8", "replace")
        out = b"".join(self._out).decode("utf-8", "replace")
        self._report(commands.outcome_of(code, out, err, crashed=code < 0, action=self.context))

    def kill(self):
        """Stops the command without waiting for it (a reading command
        can stop at any point); it is reaped when its pipes close."""
        self._reported = True
        if self._proc is None:
            self.deleteLater()
        elif self._proc.returncode is None:
            try:
                self._proc.kill()
            except OSError:
                pass

    def _report(self, outcome):
        if self._reported:
            self.deleteLater()
            return
        self._reported = True
        self.done.emit(outcome)


class JobResult:
    def __init__(self, ok, results, error=None, failed=None):
        self.ok, self.results, self.error, self.failed = ok, results, error, failed


class Later:
    """What a step done inside Krita returns when it finishes later (it waits
    for Krita's event loop): start(resume) begins it, and it calls
    resume(error sentence or None) once done."""

    def __init__(self, start):
        self.start = start


class Job:
    """An action: its name for the busy indicator, its steps, and the
    functions that do the steps inside Krita (save, reload, ...), each
    called with the step and the documents of the lom steps before it."""

    def __init__(self, title, steps, doc, krita_steps=None, on_done=None, context=None):
        self.title, self.steps, self.doc = title, list(steps), doc
        self.krita_steps = krita_steps or {}
        self.on_done = on_done
        self.context = context      # what the action is, for the error sentences


class LomRunner(QObject):
    """Runs one action at a time."""

    started = pyqtSignal(str)
    progress = pyqtSignal(str, str, int, int)     # action, step, done, total
    finished = pyqtSignal(str, object)            # action, JobResult

    def __init__(self, lom_path_fn, parent=None):
        super().__init__(parent)
        self.lom_path_fn = lom_path_fn
        self.job = None
        self._proc = None
        self._index = 0
        self._results = {}

    @property
    def busy(self):
        return self.job is not None

    def run(self, job):
        """Starts job; False (and nothing done) when another one runs."""
        if self.job is not None:
            return False
        self.job, self._index, self._results = job, 0, {}
        self.started.emit(job.title)
        self._next()
        return True

    def _next(self):
        try:
            self._advance()
        except Exception as e:  # noqa: BLE001 -- a fault of the docker ends the action, never Krita
            if self.job is not None:
                self._finish(JobResult(False, self._results, tr("The docker failed: {e}").format(e=e), None))

    def _advance(self):
        job = self.job
        while self._index < len(job.steps):
            step = job.steps[self._index]
            self._index += 1
            if step.kind == Step.LOM:
                try:
                    argv = step.resolve(self._results)
                except (answers.LomAnswerError, KeyError, TypeError) as e:
                    return self._finish(JobResult(False, self._results, tr(
                        "lom answered something the docker cannot read: {e}").format(e=e), step.key))
                if argv is None:
                    continue
                self._proc = LomProcess(self.lom_path_fn(), argv, os.path.dirname(job.doc) or None, self,
                                        context=job.context)
                self._proc.progress.connect(lambda s, d, t: self.progress.emit(job.title, s, d, t))
                self._proc.done.connect(lambda outcome, key=step.key: self._lom_done(key, outcome))
                self._proc.start()
                return
            fn = job.krita_steps.get(step.kind)
            out = fn(step, self._results) if fn else None
            if isinstance(out, Later):
                out.start(lambda error, job=job, kind=step.kind: self._krita_done(job, kind, error))
                return
            if out:
                return self._finish(JobResult(False, self._results, out, step.kind))
        self._finish(JobResult(True, self._results))

    def _krita_done(self, job, kind, error):
        if job is not self.job:
            return
        if error:
            return self._finish(JobResult(False, self._results, error, kind))
        self._next()

    def _lom_done(self, key, outcome):
        proc, self._proc = self._proc, None
        if proc is not None:
            proc.deleteLater()
        if not outcome.ok:
            return self._finish(JobResult(False, self._results, outcome.error, key))
        self._results[key] = outcome.doc
        self._next()

    def _finish(self, result):
        job, self.job = self.job, None
        if job.on_done:
            job.on_done(result)
        self.finished.emit(job.title, result)

    def stop(self):
        if self._proc is not None:
            self._proc.kill()
        self.job = None


class LomReader(QObject):
    """Runs reading commands side by side; done(dict of key -> Outcome)
    once all have ended. A new batch replaces an unfinished one."""

    done = pyqtSignal(object)

    def __init__(self, lom_path_fn, parent=None):
        super().__init__(parent)
        self.lom_path_fn = lom_path_fn
        self._procs = {}
        self._outcomes = {}
        self._serial = 0

    @property
    def busy(self):
        return bool(self._procs)

    def read(self, argvs, cwd=None):
        self.cancel()
        self._serial += 1
        serial = self._serial
        self._outcomes = {}
        for key, argv in argvs.items():
            proc = LomProcess(self.lom_path_fn(), argv, cwd, self)
            self._procs[key] = proc
            proc.done.connect(lambda outcome, key=key: self._one_done(serial, key, outcome))
        # One start per turn of the event loop: each start waits until its
        # child has exec'd, which on a busy machine takes a while.
        for n, proc in enumerate(list(self._procs.values())):
            QTimer.singleShot(n, lambda proc=proc, serial=serial: self._start(proc, serial))

    def _start(self, proc, serial):
        if serial == self._serial and proc in self._procs.values():
            proc.start()

    def _one_done(self, serial, key, outcome):
        if serial != self._serial:
            return
        proc = self._procs.pop(key, None)
        if proc is not None:
            proc.deleteLater()
        self._outcomes[key] = outcome
        if not self._procs:
            self.done.emit(self._outcomes)

    def cancel(self):
        for proc in self._procs.values():
            proc.kill()
        self._procs = {}


class ThumbnailMaker(QObject):
    """Makes the thumbnails the cache lacks, one lom run at a time;
    ready(version id, path) for each."""

    ready = pyqtSignal(str, int, str, str)  # version id, size, path, earlier version lending it ("" if none)
    failed = pyqtSignal(str, str)

    def __init__(self, lom_path_fn, cache, parent=None):
        super().__init__(parent)
        self.lom_path_fn, self.cache = lom_path_fn, cache
        self._queue = []
        self._proc = None
        self._current = None
        self.paused = False

    def request(self, doc, store, ids, size=THUMB_SIZE):
        """Queues the versions of ids without a cached thumbnail (newest
        first, as given); replaces what another document had queued."""
        self._queue = [(doc, store, i, size) for i in self.cache.missing(store, ids, size)]
        self._pump()

    def request_first(self, doc, store, vid, size):
        """Makes one picture before the others (a preview the painter waits for)."""
        path = self.cache.lookup(store, vid, size)
        if path:
            self.ready.emit(vid, size, path, self.cache.borrowed(store, vid, size) or "")
            return
        self._queue.insert(0, (doc, store, vid, size))
        self._pump()

    def pause(self, paused):
        self.paused = paused
        if not paused:
            self._pump()

    @property
    def idle(self):
        return self._proc is None and not self._queue

    def _pump(self):
        if self._proc is not None or self.paused or not self._queue:
            return
        doc, store, vid, size = self._queue.pop(0)
        if self.cache.lookup(store, vid, size):
            return self._pump()
        tmp = self.cache.temp_path(store, vid, size)
        self._current = (doc, store, vid, size, tmp)
        self._proc = LomProcess(self.lom_path_fn(), commands.cmd_thumbnail(doc, vid, tmp, size),
                                os.path.dirname(doc), self)
        self._proc.done.connect(self._done)
        self._proc.start()

    def _done(self, outcome):
        proc, self._proc = self._proc, None
        proc.deleteLater()
        doc, store, vid, size, tmp = self._current
        self._current = None
        source = None
        if outcome.ok:
            try:
                source = answers.parse_thumbnail(outcome.doc)[2]
            except answers.LomAnswerError:
                source = None
        path = self.cache.accept(tmp, store, vid, size, source) if outcome.ok else None
        if path:
            self.ready.emit(vid, size, path, source if source and source != vid else "")
        else:
            try:
                os.unlink(tmp)
            except OSError:
                pass
            self.failed.emit(vid, outcome.error or tr("lom wrote no picture"))
        self._pump()

    def stop(self):
        self._queue = []
        if self._proc is not None:
            self._proc.kill()
            self._proc = None
