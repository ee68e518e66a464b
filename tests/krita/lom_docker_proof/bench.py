"""The Versions docker's costs inside a real Krita (bench/docker_bench.py
prepares the document and its history and reads the figures):

- refresh: the docker's refresh (status, log of 50 versions, layers and
  the set-aside list, run side by side) from request to filled models;
- heartbeat: the longest gap between ticks of a 5 ms QTimer on Krita's
  interface thread while the docker records a version, and while it
  refreshes afterwards;
- thumbnails: making the thumbnails of every listed version once, then
  showing them again from the cache with no lom run."""

import cProfile
import io
import os
import pstats
import shutil
import statistics
import time

from krita import Krita
from PyQt5.QtCore import QTimer

from . import driver
from .driver import StepFailed, wait_for

DOC = os.environ.get("LOM_BENCH_DOC", "")
ROUNDS = int(os.environ.get("LOM_BENCH_ROUNDS", "5"))


class Heartbeat:
    """The gaps between ticks of a 5 ms timer on Krita's interface thread."""

    def __init__(self, ms=5):
        self.timer = QTimer()
        self.timer.setInterval(ms)
        self.timer.timeout.connect(self._tick)
        self.last = None
        self.gaps = []          # (gap in s, when it ended, from start)

    def _tick(self):
        now = time.monotonic()
        if self.last is not None:
            self.gaps.append((now - self.last, now - self.t0))
        self.last = now

    def start(self):
        self.t0 = self.last = time.monotonic()
        self.gaps = []
        self.timer.start()

    @property
    def longest(self):
        return max((g for g, _ in self.gaps), default=0.0)

    def top(self, n=3):
        return [(round(g * 1000, 1), round(at, 2)) for g, at in sorted(self.gaps, reverse=True)[:n]]

    def stop(self):
        self.timer.stop()
        return self.longest


def run(log):
    app = Krita.instance()
    win = app.activeWindow()
    docker = next((d for d in app.dockers() if d.objectName() == "lomVersionsDocker"), None)
    log.check("the Versions docker is loaded", docker is not None)
    ctl = docker.controller

    log.begin("open")
    t0 = time.monotonic()
    doc = app.openDocument(DOC)
    log.check("Krita opens the document", doc is not None)
    win.addView(doc)
    yield from wait_for(lambda: ctl.idle() and ctl.doc_path == DOC and ctl.status is not None
                        and ctl.history is not None, 600, "the docker's first refresh")
    log.note(open_s=round(time.monotonic() - t0, 3), versions=len(ctl.history.versions),
             changed=ctl.status.changed, version=ctl.caps.version if ctl.caps else None)
    log.check("the document holds an unrecorded change", ctl.status.changed)

    log.begin("thumbnails")
    store = ctl.store_folder()
    shutil.rmtree(ctl.cache.folder(store), ignore_errors=True)
    made = []
    ctl.thumbs.ready.connect(lambda vid, size, path, borrowed: made.append(vid))
    n = len(ctl.history.versions)
    if ctl.caps is not None and ctl.caps.thumbnails:
        yield from driver.pause(1.1)
        t0 = time.monotonic()
        ctl.request_refresh()
        yield from wait_for(lambda: ctl.versions.thumbnail_count() == n and ctl.idle(), 1800,
                            "every thumbnail")
        first = time.monotonic() - t0
        made_first = len(made)
        made.clear()
        yield from driver.pause(1.1)
        ctl.versions.set_history(None, {})
        t0 = time.monotonic()
        ctl.request_refresh()
        yield from wait_for(lambda: ctl.versions.thumbnail_count() == n and ctl.idle(), 300,
                            "the cached thumbnails")
        log.note(thumbnails=n, thumbnails_first_s=round(first, 3), thumbnails_made_first=made_first,
                 thumbnails_cached_s=round(time.monotonic() - t0, 4), thumbnails_made_again=len(made))
    else:
        log.skip("lom has no thumbnail command")

    log.begin("refresh")
    times = []
    done = []
    ctl.refreshed.connect(lambda: done.append(time.monotonic()))
    for _ in range(ROUNDS):
        yield from driver.pause(1.1)              # the docker refreshes at most once a second
        done.clear()
        t0 = time.monotonic()
        ctl.request_refresh()
        yield from wait_for(lambda: done, 300, "a refresh")
        times.append(done[0] - t0)
    log.note(refresh_s=[round(t, 4) for t in times], refresh_median_s=round(statistics.median(times), 4))

    log.begin("idle")
    beat = Heartbeat()
    yield from wait_for(lambda: ctl.idle(), 300, "the docker to be idle")
    beat.start()
    yield from driver.pause(10)
    beat.stop()
    log.note(heartbeat_idle_longest_ms=round(beat.longest * 1000, 1), heartbeat_idle_top=beat.top())

    log.begin("commit")
    finished = []
    ctl.actionFinished.connect(lambda title, ok: finished.append((time.monotonic(), ok)))
    refreshed = []
    ctl.refreshed.connect(lambda: refreshed.append(time.monotonic()))
    yield from driver.pause(0.5)
    profile = cProfile.Profile() if os.environ.get("LOM_BENCH_PROFILE") else None
    if profile:
        profile.enable()
    beat.start()
    t0 = time.monotonic()
    if not ctl.record("benchmark commit", "bench"):
        raise StepFailed("commit refused: %s" % (ctl.last_result,))
    t_call = time.monotonic() - t0
    yield from wait_for(lambda: finished, 1800, "the commit")
    during_commit = beat.longest
    t_commit = finished[0][0] - t0
    yield from wait_for(lambda: refreshed and ctl.idle(), 600, "the refresh after the commit")
    longest = beat.stop()
    if profile:
        profile.disable()
        text = io.StringIO()
        pstats.Stats(profile, stream=text).sort_stats("tottime").print_stats(15)
        with open(os.path.join(driver.OUT, "commit-profile.txt"), "w") as f:
            f.write(text.getvalue())
    log.check("the commit succeeded", finished[0][1], ctl.last_result)
    log.note(commit_s=round(t_commit, 3), heartbeat_longest_commit_ms=round(during_commit * 1000, 1),
             heartbeat_longest_with_refresh_ms=round(longest * 1000, 1), heartbeat_commit_top=beat.top(),
             commit_finished_at_s=round(t_commit, 2), commit_call_ms=round(t_call * 1000, 1), refreshed_at_s=[round(t - t0, 2) for t in refreshed])
