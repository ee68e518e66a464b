"""Runs a script of steps inside Krita without blocking it.

A script is a generator: it yields to let Krita's event loop run (lom's
processes, reloads and repaints happen meanwhile) and is resumed every
50 ms. Every wait is bounded; a check that fails, a wait that runs out or
an exception ends the script, names the step, and Krita is quit. Results
go to $LOM_PROOF_OUT/steps.jsonl, one JSON object a line, flushed at once
so that a Krita that hangs still leaves the last step behind."""

import json
import os
import subprocess
import sys
import time
import traceback

from krita import InfoObject, Krita
from PyQt5.QtCore import QTimer
from PyQt5.QtGui import QImage

OUT = os.environ.get("LOM_PROOF_OUT", "/tmp")
LOM = os.environ.get("LOM_BIN", "lom")
TOOLS = os.environ.get("LOM_PROOF_TOOLS", "")


class StepFailed(Exception):
    pass


class Log:
    def __init__(self):
        self.f = open(os.path.join(OUT, "steps.jsonl"), "a", encoding="utf-8")
        self.step = "start"
        self.failed = 0

    def write(self, **rec):
        rec["t"] = round(time.monotonic(), 3)
        self.f.write(json.dumps(rec) + "\n")
        self.f.flush()

    def begin(self, name):
        self.step = name
        self.write(step=name)

    def check(self, what, ok, detail=""):
        self.write(check=what, ok=bool(ok), detail=str(detail)[:2000], step_name=self.step)
        if not ok:
            self.failed += 1
            raise StepFailed("%s: %s %s" % (self.step, what, detail))

    def skip(self, what):
        self.write(skip=what, step_name=self.step)

    def note(self, **rec):
        self.write(note=rec, step_name=self.step)


log = None
_timer = None
_gen = None
_deadline_note = None


def start(script):
    """Runs script(log) once Krita's window is up."""
    global log, _timer, _gen
    os.makedirs(OUT, exist_ok=True)
    log = Log()
    _gen = _wrap(script)
    _timer = QTimer()
    _timer.timeout.connect(_tick)
    _timer.start(50)


def _wrap(script):
    try:
        yield from wait_for(window_up, 240, "Krita's window to appear")
        yield from script(log)
        log.write(done=True, failed=log.failed)
    except StepFailed as e:
        log.write(done=True, failed=max(1, log.failed), error=str(e))
    except Exception as e:  # noqa: BLE001 -- the step is named and Krita quits
        log.write(done=True, failed=log.failed + 1, error="%s: %s" % (log.step, e),
                  trace=traceback.format_exc()[-3000:])
    yield from quit_krita()


def _tick():
    global _gen
    if _gen is None:
        return
    try:
        next(_gen)
    except StopIteration:
        _gen = None
        _timer.stop()


def window_up():
    w = Krita.instance().activeWindow()
    return w is not None and w.qwindow() is not None and w.qwindow().isVisible()


def wait_for(cond, seconds, what):
    """Yields until cond() is true; fails the step after `seconds`."""
    end = time.monotonic() + seconds
    while True:
        try:
            if cond():
                return
        except Exception as e:  # noqa: BLE001 -- a condition may race a reload
            last = e
        else:
            last = None
        if time.monotonic() > end:
            raise StepFailed("%s: waited %ds for %s%s" % (log.step, seconds, what,
                                                          " (%s)" % last if last else ""))
        yield


def pause(seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        yield


def quit_krita():
    """Closes every document without asking, then quits."""
    app = Krita.instance()
    for doc in list(app.documents()):
        try:
            doc.setModified(False)
            doc.close()
        except Exception:  # noqa: BLE001
            pass
    yield from pause(0.5)
    log.write(quitting=True)
    app.action("file_quit").trigger()


def prepare(log):
    """First start on an empty profile: Krita fills it, then quits."""
    log.begin("prepare")
    yield from pause(1)


# ---------------------------------------------------------------- helpers for scripts

def lom(*args, ok=True):
    """Runs the lom CLI (the proof's own look at the store)."""
    # (UTF-8 whatever Krita's locale: messages hold any letter)
    p = subprocess.run([LOM] + list(args), capture_output=True, encoding="utf-8", errors="replace", timeout=300)
    if ok and p.returncode != 0:
        raise StepFailed("%s: lom %s failed: %s" % (log.step, " ".join(args), p.stderr.strip()))
    try:
        return json.loads(p.stdout if p.returncode == 0 else p.stderr.strip().splitlines()[-1])
    except (ValueError, IndexError):
        raise StepFailed("%s: lom %s printed %r" % (log.step, " ".join(args), p.stdout + p.stderr))


def same_png(a, b):
    """pngdiff's verdict: 0 same pixels, 1 different, 2 unreadable."""
    p = subprocess.run(["/usr/bin/python3", os.path.join(TOOLS, "pngdiff.py"), a, b],
                       capture_output=True, encoding="utf-8", errors="replace", timeout=120)
    return p.returncode, (p.stdout + p.stderr).strip()


def export_png(doc, path):
    if os.path.exists(path):
        os.unlink(path)
    doc.setBatchmode(True)
    doc.waitForDone()
    ok = doc.exportImage(path, InfoObject())
    doc.waitForDone()
    if not ok or not os.path.exists(path):
        raise StepFailed("%s: Krita did not export %s" % (log.step, path))
    return path


def grab(widget, name):
    """Saves a screenshot and returns (path, distinct colours in a sample)."""
    path = os.path.join(OUT, name + ".png")
    img = widget.grab().toImage()
    img.save(path)
    img = img.convertToFormat(QImage.Format_RGB32)
    colors = set()
    step_x = max(1, img.width() // 200)
    step_y = max(1, img.height() // 200)
    for y in range(0, img.height(), step_y):
        for x in range(0, img.width(), step_x):
            colors.add(img.pixel(x, y))
    log.write(screenshot=path, width=img.width(), height=img.height(), colors=len(colors), step_name=log.step)
    return path, len(colors)


def python_paths():
    sys.path.insert(0, TOOLS)
