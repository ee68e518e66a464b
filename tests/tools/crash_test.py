#!/usr/bin/python3
"""crash_test.py — kill lom at random moments and show that nothing is lost.

Builds a store for a large generated Krita document with two branches, then
runs rounds until the time budget is spent. Each round picks an operation at
random (commit of another version, switch to the other branch, modify the
document and discard, set a modified document aside, or bring set-aside work
back onto the unchanged or onto a changed document, or pack and clean up
the store with gc, or push the current branch to a folder remote, or fetch
from it into a second document cloned from it), starts lom for it and kills
it with SIGKILL after a random delay drawn around the operation's measured
duration, so that kills land in every phase, including after the command
finished. After each round:

- the store opens ("status" succeeds and prints a complete document);
- every commit in the store is one the test can account for, and every
  branch tip names a version the test knows;
- the working document is one complete known version (compared with
  kra_compare.py), and one of the versions the operation could leave there;
- "status" is truthful: no changes means the document holds exactly the
  version the current branch tip recorded; "D" means the document is gone;
  when it reports a change although the document holds the tip's version,
  every other version is put in place in turn and none may look unchanged;
- "check --scrub true" reports "ok": true (unreferenced objects are fine),
  so every version a branch reaches still rebuilds, also after a gc was
  killed while it packed, rewrote chains or removed files;
- the next commit of a fresh version succeeds;
- set-aside work is never lost: after a killed "stash" the document still
  holds the work or a new entry of the stash list gives it back; after a
  killed "stash-pop" the work is back (exactly the set-aside version, or the
  same merge a run to the end makes) or its entry is still in the list;
- after a killed push, the push run again completes and moves the remote
  branch to the local tip, and the second document then fetches it whole
  ("check --scrub true" clean); after a killed fetch, the second document
  opens, checks clean, keeps its document, and the fetch run again brings
  the remote's branch in.

Prints what ran and what was found, ending with "N passed, N failed";
exits 1 on any failure, 2 when it cannot start.

Options (environment in brackets):
  --seconds S   time budget in seconds, generation included [LOM_CRASH_SECONDS, 240]
  --seed N      random seed, printed for reruns [LOM_CRASH_SEED, from the clock]
  --lom PATH    the lom binary [LOM_BIN, build/lom]
  --width W --height H --layers N   document size [LOM_CRASH_WIDTH/HEIGHT/LAYERS]
  --versions N  number of document versions generated [LOM_CRASH_VERSIONS, 7]
  --keep        keep the work folder (it is kept anyway when something failed)
Needs kragen.py from $LOM_SHARED/tools (default ../shared
beside the project). Standard library only.
"""

import argparse
import json
import os
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
COMPARE = os.path.join(HERE, "kra_compare.py")
MAX_ROUNDS = 2000          # hard cap on rounds, whatever the budget
MAX_FAILURES = 8           # stop early once this many rounds failed
CMD_TIMEOUT = 300          # no single command may take longer than this


class Fatal(Exception):
    """The test itself cannot go on (tools missing, set-up failed)."""


def env_int(name, default):
    v = os.environ.get(name)
    return int(v) if v not in (None, "") else default


def parse_args():
    p = argparse.ArgumentParser(description="kill lom at random moments and verify the store")
    p.add_argument("--seconds", type=int, default=env_int("LOM_CRASH_SECONDS", 240))
    p.add_argument("--seed", type=int, default=env_int("LOM_CRASH_SEED", -1))
    p.add_argument("--lom", default=os.environ.get("LOM_BIN", os.path.join(ROOT, "build", "lom")))
    p.add_argument("--width", type=int, default=env_int("LOM_CRASH_WIDTH", 0))
    p.add_argument("--height", type=int, default=env_int("LOM_CRASH_HEIGHT", 0))
    p.add_argument("--layers", type=int, default=env_int("LOM_CRASH_LAYERS", 0))
    p.add_argument("--versions", type=int, default=env_int("LOM_CRASH_VERSIONS", 7))
    p.add_argument("--shared", default=os.environ.get("LOM_SHARED", os.path.join(os.path.dirname(ROOT), "shared")))
    p.add_argument("--keep", action="store_true")
    a = p.parse_args()
    if a.seed < 0:
        a.seed = int(time.time() * 1000) % 1000000007
    # Size by budget: generation time counts, so a short budget gets a smaller document.
    if a.seconds >= 150:
        dw, dh, dl = 3000, 2000, 6
    elif a.seconds >= 60:
        dw, dh, dl = 1600, 1200, 4
    else:
        dw, dh, dl = 800, 600, 3
    a.width = a.width or dw
    a.height = a.height or dh
    a.layers = a.layers or dl
    a.versions = max(4, min(a.versions, 40))
    return a


class Clock:
    def __init__(self, seconds):
        self.start = time.monotonic()
        self.deadline = self.start + seconds

    def left(self):
        return self.deadline - time.monotonic()

    def elapsed(self):
        return time.monotonic() - self.start


class Lom:
    """Runs lom on the one document of the test, from its folder."""

    def __init__(self, binary, folder, clock):
        self.binary = binary
        self.folder = folder
        self.clock = clock
        self.hung = None       # the first command that did not finish in time

    def argv(self, cmd, *opts):
        return [self.binary, cmd, "--repo", "art.kra", *opts]

    def timeout(self):
        """Seconds any one command may take: the run must report before the
        hard stop of scripts/crash-test.sh (one and a half budgets plus two
        minutes), even when a command hangs."""
        return max(30, min(CMD_TIMEOUT, self.clock.left() + 120))

    def run(self, cmd, *opts):
        """Runs to the end; returns (exit code, stdout document or None, stderr text)."""
        # After a hang nothing more is run: the round ends at once and the
        # run reports it, instead of waiting out every later command too.
        if self.hung:
            return -1, None, "not run: %s" % self.hung
        timeout = self.timeout()
        try:
            p = subprocess.run(self.argv(cmd, *opts), cwd=self.folder, capture_output=True, timeout=timeout)
        except subprocess.TimeoutExpired:
            self.hung = "lom %s did not finish within %d s" % (cmd, timeout)
            return -1, None, self.hung
        out = p.stdout.decode("utf-8", "replace")
        err = p.stderr.decode("utf-8", "replace")
        doc = None
        if p.returncode == 0:
            try:
                doc = json.loads(out)
            except ValueError:
                doc = None
        return p.returncode, doc, err if p.returncode != 0 else out

    def start(self, cmd, *opts):
        return subprocess.Popen(self.argv(cmd, *opts), cwd=self.folder,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def run_tool(argv, what, timeout):
    try:
        p = subprocess.run(argv, capture_output=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        raise Fatal("%s did not finish within %d s" % (what, timeout))
    if p.returncode != 0:
        raise Fatal("%s failed: %s" % (what, (p.stderr or p.stdout).decode("utf-8", "replace").strip()))


def copy_in(src, dest):
    """Puts a version in place the way an application saves: whole file, then rename."""
    tmp = dest + ".saving"
    shutil.copyfile(src, tmp)
    os.replace(tmp, dest)


# ---------------------------------------------------------------------------
# Knowing which version a document holds.

class Incomplete(Exception):
    pass


def signature(path):
    """(name, crc, size) of every entry, after checking that every entry reads back whole."""
    try:
        with zipfile.ZipFile(path) as z:
            bad = z.testzip()
            if bad is not None:
                raise Incomplete("entry %s fails its CRC" % bad)
            return tuple((i.filename, i.CRC, i.file_size) for i in z.infolist() if not i.filename.endswith("/"))
    except (zipfile.BadZipFile, OSError, EOFError, ValueError) as e:
        raise Incomplete(str(e))


def without_composite(sig):
    return tuple(e for e in sig if e[0] != "mergedimage.png")


class Versions:
    """The generated versions, and which rebuilt documents were proven equal to which."""

    def __init__(self, timeout):
        self.timeout = timeout  # () -> seconds a comparison may take
        self.paths = {}        # name -> source file
        self.sigs = {}         # name -> signature of the source
        self.proven = {}       # signature of a document -> name (kra_compare said equal)
        self.compares = 0

    def add(self, name, path):
        self.paths[name] = path
        self.sigs[name] = signature(path)
        self.proven[self.sigs[name]] = name

    def known_as(self, doc):
        """The name of a known version `doc` equals, or None: the same
        signature, or the same entries apart from the composite and equal
        by kra_compare."""
        try:
            sig = signature(doc)
        except Incomplete:
            return None
        if sig in self.proven:
            return self.proven[sig]
        short = without_composite(sig)
        for name in self.paths:
            if without_composite(self.sigs[name]) == short and self.compare(name, doc)[0]:
                self.proven[sig] = name
                return name
        return None

    def names(self):
        return list(self.paths)

    def compare(self, name, doc):
        """kra_compare.py of the source of `name` with `doc`: (equal, report)."""
        self.compares += 1
        # Stopping at the first difference keeps a document that is no known
        # version (which every version is then compared with) cheap to name.
        timeout = self.timeout()
        try:
            p = subprocess.run([sys.executable, COMPARE, "--first", self.paths[name], doc],
                               capture_output=True, timeout=timeout)
        except subprocess.TimeoutExpired:
            return False, "kra_compare did not finish within %d s" % timeout
        return p.returncode == 0, p.stdout.decode("utf-8", "replace").strip()

    def identify(self, doc, likely=()):
        """Name of the version `doc` holds, or raises Incomplete / returns (None, report).
        `likely` names the versions to try first after the obvious candidates."""
        sig = signature(doc)
        if sig in self.proven:
            return self.proven[sig], ""
        # Entries mostly come back with their exact bytes; the composite image is
        # re-encoded, and a layer block kept from the working file may list its
        # tiles in another order. Candidates that agree on everything but the
        # composite come first, then the likely ones, then the rest, so that a
        # match is never missed.
        short = without_composite(sig)
        first = [n for n in self.paths if without_composite(self.sigs[n]) == short]
        first += [n for n in likely if n in self.paths and n not in first]
        rest = [n for n in self.paths if n not in first]
        report = ""
        for name in first + rest:
            same, text = self.compare(name, doc)
            if same:
                self.proven[sig] = name
                return name, ""
            if not report and name in first:
                report = "against %s: %s" % (name, text.replace("\n", "; ")[:400])
        return None, report


# ---------------------------------------------------------------------------

class CrashTest:
    OPS = ("commit", "switch", "discard", "gc", "stash", "pop", "push", "fetch")

    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        self.clock = Clock(args.seconds)
        tools = os.path.join(args.shared, "tools")
        self.kragen = os.path.join(tools, "kragen.py")
        for f in (self.kragen, COMPARE):
            if not os.path.isfile(f):
                raise Fatal("missing tool: %s" % f)
        if not os.access(args.lom, os.X_OK):
            raise Fatal("lom binary not found: %s (build first)" % args.lom)
        self.work = tempfile.mkdtemp(prefix="lom-crash-")
        self.gen_dir = os.path.join(self.work, "versions")
        self.repo_dir = os.path.join(self.work, "repo")
        os.makedirs(self.gen_dir)
        os.makedirs(self.repo_dir)
        self.doc = os.path.join(self.repo_dir, "art.kra")
        self.lom = Lom(os.path.abspath(args.lom), self.repo_dir, self.clock)
        self.versions = Versions(self.lom.timeout)
        self.commit_version = {}   # commit id -> version name
        self.store = None
        self.doc_now = None        # the version the test last put in place
        self.typical = {}
        self.stats = {op: {"rounds": 0, "mid": 0, "after": 0} for op in self.OPS}
        self.passed = 0
        self.failed = 0
        self.findings = []
        self.round_times = []
        self.observations = {}
        self.remote = os.path.join(self.work, "shared")
        self.peer_dir = os.path.join(self.work, "peer")
        self.peer = Lom(os.path.abspath(args.lom), self.peer_dir, self.clock)
        self.peer_doc = None       # the version the second document holds

    def note(self, what):
        self.observations[what] = self.observations.get(what, 0) + 1

    # ---- set-up ----------------------------------------------------------

    def generate(self):
        a = self.args
        v1 = os.path.join(self.gen_dir, "v1.kra")
        t = time.monotonic()
        run_tool([sys.executable, self.kragen, "gen", "--out", v1, "--width", str(a.width), "--height",
                  str(a.height), "--layers", str(a.layers), "--seed", str(a.seed % 100000 + 1), "--quiet"],
                 "kragen gen", CMD_TIMEOUT)
        self.versions.add("v1", v1)
        made = ["v1"]
        for i in range(2, a.versions + 1):
            base = self.rng.choice(made)
            out = os.path.join(self.gen_dir, "v%d.kra" % i)
            argv = [sys.executable, self.kragen, "edit", "--in", self.versions.paths[base], "--out", out,
                    "--layer", str(self.rng.randint(1, a.layers)), "--tiles", str(self.rng.randint(6, 40)),
                    "--seed", str(self.rng.randint(1, 10 ** 6)), "--quiet"]
            if self.rng.random() < 0.3:
                argv.append("--krita-save")
            run_tool(argv, "kragen edit", CMD_TIMEOUT)
            name = "v%d" % i
            self.versions.add(name, out)
            made.append(name)
        mb = os.path.getsize(v1) / 1e6
        print("generated %d versions of a %dx%d document with %d layers (%.1f MB) in %.1f s"
              % (len(made), a.width, a.height, a.layers, mb, time.monotonic() - t))

    def must(self, cmd, *opts):
        rc, doc, text = self.lom.run(cmd, *opts)
        if rc != 0 or doc is None:
            raise Fatal("set-up: lom %s %s failed: %s" % (cmd, " ".join(opts), text.strip()))
        return doc

    def commit_now(self, version, message):
        """Puts `version` in place and commits it; returns (seconds, error text or None)."""
        copy_in(self.versions.paths[version], self.doc)
        self.doc_now = version
        t = time.monotonic()
        rc, doc, text = self.lom.run("commit", "--message", message, "--author", "crash-test")
        took = time.monotonic() - t
        if rc != 0 or doc is None or "id" not in doc:
            return took, "commit of %s failed: %s" % (version, text.strip())
        self.commit_version[doc["id"]] = version
        return took, None

    def set_up(self):
        copy_in(self.versions.paths["v1"], self.doc)
        init = self.must("init")
        self.store = os.path.normpath(os.path.join(self.repo_dir, init["store"]))
        took, err = self.commit_now("v1", "v1")
        if err:
            raise Fatal("set-up: " + err)
        print("first commit (whole document): %.2f s" % took)
        self.must("create-branch", "--name", "side")
        times = {op: [] for op in self.OPS}
        took, err = self.commit_now("v2", "v2 on side")
        if err:
            raise Fatal("set-up: " + err)
        times["commit"].append(took)
        # Warm-up: measure each operation a few times without killing it.
        for branch in ("main", "side", "main", "side"):
            t = time.monotonic()
            self.must("switch", "--branch", branch)
            times["switch"].append(time.monotonic() - t)
        for v in ("v3", "v4"):
            copy_in(self.versions.paths[v], self.doc)
            t = time.monotonic()
            self.must("discard")
            times["discard"].append(time.monotonic() - t)
        self.warm_up_stash(times)
        took, err = self.commit_now("v3", "v3 on side")
        if err:
            raise Fatal("set-up: " + err)
        times["commit"].append(took)
        # gc rewrites the whole store into one pack each time it finds work.
        t = time.monotonic()
        self.must("gc")
        times["gc"].append(time.monotonic() - t)
        self.set_up_sharing(times)
        for op in self.OPS:
            self.typical[op] = statistics.median(times[op])
        print("typical durations: " + ", ".join("%s %.2f s" % (op, self.typical[op]) for op in self.OPS))

    def set_up_sharing(self, times):
        """A folder remote holding both branches, and a second document cloned from it."""
        self.must("remote", "--url", self.remote)
        for branch in ("main", "side"):
            self.must("push", "--branch", branch)
        os.makedirs(self.peer_dir)
        rc, doc, text = self.peer.run("clone", "--from", self.remote)
        if rc != 0 or doc is None:
            raise Fatal("set-up: lom clone failed: %s" % text.strip())
        self.peer_doc = self.versions.known_as(os.path.join(self.peer_dir, "art.kra"))
        times.setdefault("push", [])
        times.setdefault("fetch", [])
        for v in ("v4", "v3"):
            took, err = self.commit_now(v, "shared " + v)
            if err:
                raise Fatal("set-up: " + err)
            t = time.monotonic()
            self.must("push")
            times["push"].append(time.monotonic() - t)
            t = time.monotonic()
            rc, doc, text = self.peer.run("fetch")
            if rc != 0 or doc is None:
                raise Fatal("set-up: lom fetch failed: %s" % text.strip())
            times["fetch"].append(time.monotonic() - t)

    def share_round(self, n, op):
        """Kills a push of the current branch, or a fetch into the second document."""
        st = self.stats[op]
        st["rounds"] += 1
        rc, before, text = self.lom.run("branches")
        if rc != 0 or before is None:
            return op, ["branches failed before the round: %s" % text.strip()]
        current = before["current"]
        tip = {b["name"]: b["tip"] for b in before["branches"]}[current]
        ids_before = set(self.log_ids())
        problems = []
        if op == "fetch":
            # Something new to fetch: the fresh commit of the last round.
            rc, _, text = self.lom.run("push")
            if rc != 0:
                return "round %d: fetch" % n, ["push before the fetch failed: %s" % text.strip()]
            runner, argv, what = self.peer, ("fetch",), "fetch of %s at %s" % (current, tip)
        else:
            runner, argv, what = self.lom, ("push",), "push of %s at %s" % (current, tip)
        phase, _, _, killed = self.start_and_kill(op, runner, argv, what)
        problems += killed
        label = "round %d: %s, %s" % (n, what, phase)
        if op == "push":
            # Run again, the push completes and the remote branch is the local tip.
            rc, doc, text = self.lom.run("push")
            if rc != 0 or doc is None or doc.get("tip") != tip:
                problems.append("the push run again fails: %s" % text.strip())
        else:
            # The second document is as whole as before the kill.
            rc, status, text = self.peer.run("status")
            if rc != 0 or status is None or status.get("changes") != []:
                problems.append("the fetching document's status after the kill: %s" % text.strip())
            problems += self.check_peer("after the kill")
        # Fetched again, the second document holds the remote's branch whole.
        rc, doc, text = self.peer.run("fetch")
        if rc != 0 or doc is None:
            problems.append("fetch into the second document fails: %s" % text.strip())
        else:
            tracked = {b["name"]: b["tip"] for b in doc.get("branches", [])}
            if tracked.get("origin/" + current) != tip:
                problems.append("after the fetch origin/%s is %s, not the pushed %s"
                                % (current, tracked.get("origin/" + current), tip))
        problems += self.check_peer("after the fetch")
        try:
            now = self.versions.identify(os.path.join(self.peer_dir, "art.kra"), likely=[self.peer_doc])[0]
        except Incomplete as e:
            now = "an incomplete archive (%s)" % e
        if now != self.peer_doc:
            problems.append("fetching changed the second document from %s to %s" % (self.peer_doc, now))
        problems += self.verify(op, {self.doc_now}, ids_before, None)
        return label, problems

    def check_peer(self, when):
        rc, check, text = self.peer.run("check", "--scrub", "true")
        if rc != 0 or check is None:
            return ["check of the fetching document %s fails: %s" % (when, text.strip())]
        if check.get("ok") is not True:
            return ["check of the fetching document %s finds problems: %s"
                    % (when, json.dumps(check.get("problems"))[:600])]
        return []

    # ---- observing the store -----------------------------------------------

    def log_ids(self):
        """Ids of the commits in commits.log, in order (unreadable lines skipped)."""
        ids = []
        try:
            with open(os.path.join(self.store, "commits.log"), "rb") as f:
                data = f.read()
        except OSError:
            return ids
        for line in data.split(b"\n"):
            if not line.strip():
                continue
            try:
                ids.append(json.loads(line)["id"])
            except (ValueError, KeyError, TypeError):
                pass
        return ids

    def pick_other(self, *avoid):
        names = [n for n in self.versions.names() if n not in avoid]
        return self.rng.choice(names)

    def kill_delay(self, op):
        """Seconds to wait before the kill: mostly spread over the whole run
        (up to a third past its usual end), sometimes right at the start."""
        t = self.typical[op]
        r = self.rng.random()
        if r < 0.1:
            return self.rng.uniform(0, min(0.05, t))
        return self.rng.uniform(0, 1.35 * t)

    def start_and_kill(self, op, runner, argv, what):
        """The kill of every round: starts lom with `argv` through `runner`
        (the test's document or the second one), sends it SIGKILL after a
        random delay for `op` unless it has ended by then, and waits for it.
        Counts the round as killed mid-operation or after completion; an end
        other than success or the kill is a problem. Returns (the phase for
        the round's label, whether it succeeded, its stdout, problems)."""
        st = self.stats[op]
        delay = self.kill_delay(op)
        proc = runner.start(*argv)
        time.sleep(delay)
        if proc.poll() is None:
            proc.send_signal(signal.SIGKILL)
            st["mid"] += 1
            phase = "killed after %.3f s" % delay
        else:
            st["after"] += 1
            phase = "finished before the kill at %.3f s" % delay
        try:
            out, err = proc.communicate(timeout=self.lom.timeout())
        except subprocess.TimeoutExpired:
            self.lom.hung = "lom %s did not end after the kill" % argv[0]
            proc.kill()
            try:
                out, err = proc.communicate(timeout=10)
            except subprocess.TimeoutExpired:
                out, err = b"", b""
        problems = []
        if proc.returncode not in (0, -signal.SIGKILL):
            problems.append("%s ended with %d: %s" % (what, proc.returncode, err.decode("utf-8", "replace").strip()))
        return phase, proc.returncode == 0, out, problems

    # ---- one round -----------------------------------------------------------

    def round(self, n):
        problems = []
        op = self.rng.choice(self.OPS)
        if op in ("stash", "pop"):
            return self.stash_round(n, op)
        if op in ("push", "fetch"):
            return self.share_round(n, op)
        st = self.stats[op]
        st["rounds"] += 1
        rc, before, text = self.lom.run("branches")
        if rc != 0 or before is None:
            return op, ["branches failed before the round: %s" % text.strip()]
        current = before["current"]
        tips = {b["name"]: b["tip"] for b in before["branches"]}
        tip_version = self.commit_version.get(tips[current])
        doc_version = self.doc_now
        expected_doc = set()
        if op == "commit":
            target = self.pick_other(tip_version, doc_version)
            copy_in(self.versions.paths[target], self.doc)
            argv = ("commit", "--message", "round %d" % n, "--author", "crash-test")
            expected_doc = {target}
            what = "commit of %s" % target
        elif op == "switch":
            other = "side" if current == "main" else "main"
            argv = ("switch", "--branch", other)
            expected_doc = {tip_version, self.commit_version.get(tips[other])}
            what = "switch %s -> %s" % (current, other)
        elif op == "discard":
            target = self.pick_other(tip_version)
            copy_in(self.versions.paths[target], self.doc)
            argv = ("discard",)
            expected_doc = {target, tip_version}
            what = "discard of %s back to %s" % (target, tip_version)
        else:
            argv = ("gc",)
            expected_doc = {doc_version}
            what = "gc with %s in place" % doc_version

        ids_before = set(self.log_ids())
        phase, finished, out, killed = self.start_and_kill(op, self.lom, argv, what)
        problems += killed
        if finished and op == "commit":
            try:
                self.commit_version[json.loads(out)["id"]] = target
            except (ValueError, KeyError):
                problems.append("commit printed no id: %r" % out[:200])
        label = "round %d: %s, %s" % (n, what, phase)
        problems += self.verify(op, expected_doc, ids_before, target if op == "commit" else None)
        return label, problems

    def verify(self, op, expected_doc, ids_before, committed):
        problems = []
        # 1. The store opens.
        rc, status, text = self.lom.run("status")
        if rc != 0 or status is None or not isinstance(status.get("changes"), list):
            return ["status fails after the kill: %s" % text.strip()]
        # 2. Every commit is accounted for.
        for cid in self.log_ids():
            if cid in self.commit_version:
                continue
            if cid not in ids_before and committed is not None:
                self.commit_version[cid] = committed    # recorded, the output was lost to the kill
            else:
                problems.append("commits.log holds commit %s that no command of the test made" % cid)
        rc, br, text = self.lom.run("branches")
        if rc != 0 or br is None:
            return problems + ["branches fails after the kill: %s" % text.strip()]
        current = br["current"]
        tips = {b["name"]: b["tip"] for b in br["branches"]}
        if set(tips) != {"main", "side"}:
            problems.append("branches changed: %s" % sorted(tips))
        if status.get("branch") != current:
            problems.append("status names branch %s, branches names %s" % (status.get("branch"), current))
        for name, tip in tips.items():
            if tip not in self.commit_version:
                problems.append("branch %s points at %s, which no known commit has" % (name, tip))
        tip_version = self.commit_version.get(tips.get(current))
        # 3. The document is one complete known version.
        changes = status["changes"]
        if not os.path.exists(self.doc):
            problems.append("the document is gone (status: %s)" % json.dumps(changes))
            doc_version = None
        else:
            try:
                doc_version, report = self.versions.identify(
                    self.doc, likely=[v for v in [tip_version] + sorted(map(str, expected_doc)) if v])
            except Incomplete as e:
                doc_version = None
                problems.append("the document is not a complete archive: %s" % e)
            else:
                if doc_version is None:
                    problems.append("the document is no known version (%s)" % report)
                elif doc_version not in expected_doc:
                    problems.append("the document holds %s; the operation could leave only %s"
                                    % (doc_version, " or ".join(sorted(str(v) for v in expected_doc))))
        # 4. Status tells the truth.
        if changes == [] and doc_version is not None and tip_version is not None and doc_version != tip_version:
            problems.append("status says nothing changed, but the document holds %s while branch %s records %s"
                            % (doc_version, current, tip_version))
        if changes == [] and not os.path.exists(self.doc):
            problems.append("status says nothing changed, but the document is gone")
        for c in changes:
            if c.get("status") == "D" and os.path.exists(self.doc):
                problems.append("status says deleted, but the document is there")
        if changes and doc_version is not None and doc_version == tip_version:
            # Harmless in itself (the next commit records the same content again),
            # but it means the working index describes some other version: putting
            # that one in place must not look unchanged.
            self.note("status reports a change although the document holds the branch tip's version")
            for other in self.versions.names():
                if other == tip_version:
                    continue
                copy_in(self.versions.paths[other], self.doc)
                rc, probe, text = self.lom.run("status")
                if rc == 0 and probe is not None and probe.get("changes") == []:
                    problems.append("status says nothing changed with %s in place, but branch %s records %s "
                                    "(the working index lags the branch tip)" % (other, current, tip_version))
                    break
            copy_in(self.versions.paths[doc_version], self.doc)
        # 5. The check finds nothing.
        rc, check, text = self.lom.run("check", "--scrub", "true")
        if rc != 0 or check is None:
            problems.append("check fails: %s" % text.strip())
        elif check.get("ok") is not True:
            problems.append("check finds problems: %s" % json.dumps(check.get("problems"))[:600])
        # 6. The next commit of a fresh version succeeds, and leaves a clean status.
        fresh = self.pick_other(tip_version, doc_version)
        _, err = self.commit_now(fresh, "fresh after kill")
        if err:
            problems.append("%s (branch %s records %s)" % (err, current, tip_version))
            # Get back to a known state so that later rounds stand on their own.
            again = self.pick_other(tip_version, doc_version, fresh)
            _, err = self.commit_now(again, "recovery")
            problems.append("recovery: " + (err or "a commit of %s went through" % again))
        else:
            rc, status, text = self.lom.run("status")
            if rc != 0 or status is None or status.get("changes") != []:
                problems.append("status after the fresh commit: %s" % (text.strip() if rc else json.dumps(status)))
        return problems

    # ---- setting work aside ------------------------------------------------------

    def warm_up_stash(self, times):
        """Measures stash and stash-pop (onto the unchanged document) twice."""
        times.setdefault("stash", [])
        times.setdefault("pop", [])
        for v in ("v3", "v4"):
            copy_in(self.versions.paths[v], self.doc)
            t = time.monotonic()
            made = self.must("stash", "--author", "crash-test", "--label", "warm-up")
            times["stash"].append(time.monotonic() - t)
            t = time.monotonic()
            self.must("stash-pop", "--id", made["id"])
            times["pop"].append(time.monotonic() - t)
            self.must("discard")

    def stash_ids(self):
        rc, doc, text = self.lom.run("stash-list")
        if rc != 0 or doc is None:
            return None
        return [s["id"] for s in doc["stashes"]]

    def expected_merge(self, stash_id, n):
        """Brings the work back in a copy of the working folder, run to the end:
        the merge a killed pop may leave. Returns the version name or None."""
        scratch = os.path.join(self.work, "merge-scratch")
        shutil.rmtree(scratch, ignore_errors=True)
        shutil.copytree(self.repo_dir, scratch, symlinks=True)
        timeout = self.lom.timeout()
        try:
            p = subprocess.run([self.lom.binary, "stash-pop", "--repo", "art.kra", "--id", stash_id], cwd=scratch,
                               capture_output=True, timeout=timeout)
        except subprocess.TimeoutExpired:
            self.lom.hung = "lom stash-pop did not finish within %d s (predicting a merge)" % timeout
            p = None
        name = None
        if p is not None and p.returncode == 0:
            merged = os.path.join(scratch, "art.kra")
            # Two pops can merge to the same document: it keeps the name it
            # was first known by, so "the document holds X" names one version
            # per content.
            name = self.versions.known_as(merged)
            if name is None:
                name = "merge%d" % n
                path = os.path.join(self.gen_dir, name + ".kra")
                shutil.copyfile(merged, path)
                self.versions.add(name, path)
        shutil.rmtree(scratch, ignore_errors=True)
        return name

    def stash_round(self, n, op):
        st = self.stats[op]
        st["rounds"] += 1
        rc, before, text = self.lom.run("branches")
        if rc != 0 or before is None:
            return op, ["branches failed before the round: %s" % text.strip()]
        tip_version = self.commit_version.get({b["name"]: b["tip"] for b in before["branches"]}[before["current"]])
        listed_before = self.stash_ids()
        if listed_before is None:
            return op, ["stash-list fails before the round"]
        target = self.pick_other(tip_version)
        copy_in(self.versions.paths[target], self.doc)
        self.doc_now = target
        stash_id = None
        if op == "stash":
            argv = ("stash", "--author", "crash-test", "--label", "round %d" % n)
            pre, result = target, tip_version
            what = "stash of %s (tip %s)" % (target, tip_version)
        else:
            rc, made, text = self.lom.run("stash", "--author", "crash-test", "--label", "round %d" % n)
            if rc != 0 or made is None:
                return "round %d: stash-pop" % n, ["setting %s aside failed: %s" % (target, text.strip())]
            stash_id = made["id"]
            pre, result, mode = tip_version, target, "onto the unchanged document"
            if self.rng.random() < 0.5:
                other = self.pick_other(tip_version, target)
                copy_in(self.versions.paths[other], self.doc)
                merged = self.expected_merge(stash_id, n)
                if merged is not None:
                    pre, result, mode = other, merged, "merged into %s" % other
                else:
                    self.lom.run("discard")
            argv = ("stash-pop", "--id", stash_id)
            what = "stash-pop of %s %s" % (target, mode)
        ids_before = set(self.log_ids())
        phase, _, _, problems = self.start_and_kill(op, self.lom, argv, what)
        label = "round %d: %s, %s" % (n, what, phase)
        listed = self.stash_ids()
        if listed is None:
            return label, problems + ["stash-list fails after the kill"]
        try:
            now, report = self.versions.identify(self.doc, likely=[v for v in (pre, result) if v])
        except Incomplete as e:
            return label, problems + ["the document is not a complete archive: %s" % e]
        if now not in (pre, result):
            return label, problems + ["the document holds %s (%s); the operation could leave only %s or %s"
                                      % (now, report, pre, result)]
        if op == "stash":
            new = [i for i in listed if i not in listed_before]
            if now == result and now != pre:
                # The document is back at the tip: the work must be in the list.
                if not new:
                    problems.append("the document is back at %s but %s was not set aside: the work is lost"
                                    % (result, target))
                else:
                    rc, _, text = self.lom.run("stash-pop", "--id", new[-1])
                    got = self.identify_quietly([target])
                    if rc != 0 or got != target:
                        problems.append("the set-aside work gives back %s instead of %s (%s)"
                                        % (got, target, text.strip()))
        else:
            still = stash_id in listed
            if now == pre and now != result:
                if not still:
                    problems.append("the work was neither brought back nor kept in the stash list")
                else:
                    rc, _, text = self.lom.run("stash-pop", "--id", stash_id)
                    got = self.identify_quietly([result])
                    if rc != 0 or got != result:
                        problems.append("bringing the work back after the kill gives %s instead of %s (%s)"
                                        % (got, result, text.strip()))
        self.doc_now = self.identify_quietly([target, pre, result])
        known = {v for v in (pre, result, target, self.doc_now) if v}
        problems += self.verify(op, known, ids_before, None)
        return label, problems

    def identify_quietly(self, likely):
        try:
            return self.versions.identify(self.doc, likely=[v for v in likely if v])[0]
        except Incomplete:
            return None

    # ---- driver ----------------------------------------------------------------

    def run(self):
        print("crash-test: seed %d (rerun with LOM_CRASH_SEED=%d), budget %d s, work folder %s"
              % (self.args.seed, self.args.seed, self.args.seconds, self.work))
        self.generate()
        self.set_up()
        n = 0
        while n < MAX_ROUNDS and self.failed < MAX_FAILURES and not self.lom.hung:
            estimate = max(self.round_times[-5:]) if self.round_times else 3 * sum(self.typical.values())
            if self.clock.left() < estimate:
                break
            n += 1
            t = time.monotonic()
            label, problems = self.round(n)
            self.round_times.append(time.monotonic() - t)
            if self.lom.hung and self.lom.hung not in problems:
                problems.append(self.lom.hung)
            if problems:
                self.failed += 1
                print("FAIL " + label)
                for p in problems:
                    print("     " + p)
                self.findings.append((label, problems))
            else:
                self.passed += 1
                print("ok   " + label)
            sys.stdout.flush()
        self.summary(n)

    def summary(self, n):
        mid = sum(s["mid"] for s in self.stats.values())
        after = sum(s["after"] for s in self.stats.values())
        print("crash-test: %d rounds in %.0f s (seed %d)" % (n, self.clock.elapsed(), self.args.seed))
        for op in self.OPS:
            s = self.stats[op]
            print("  %-8s %3d rounds: %3d killed mid-operation, %3d after completion (typical %.2f s)"
                  % (op, s["rounds"], s["mid"], s["after"], self.typical.get(op, 0)))
        print("  kills: %d mid-operation, %d after completion; %d commits known; %d full comparisons"
              % (mid, after, len(self.commit_version), self.versions.compares))
        if self.findings:
            print("  found:")
            kinds = {}
            for _, problems in self.findings:
                for p in problems:
                    if p.startswith("recovery: a commit"):
                        continue
                    kind = re.sub(r"\bv\d+\b", "vN", p)
                    kind = re.sub(r"\b(main|side)\b", "B", kind)
                    kind = re.sub(r"\b[0-9a-f]{12}\b", "ID", kind)
                    kind = re.sub(r"\{.*\}", "{...}", kind)[:110]
                    kinds[kind] = kinds.get(kind, 0) + 1
            for k, c in sorted(kinds.items(), key=lambda kv: -kv[1]):
                print("    %3d x %s" % (c, k))
        else:
            print("  found: nothing lost, no damage, status always truthful")
        for what, count in sorted(self.observations.items()):
            print("  noted %d x: %s" % (count, what))
        print("%d passed, %d failed" % (self.passed, self.failed))

    def clean_up(self):
        if self.failed == 0 and not self.args.keep:
            shutil.rmtree(self.work, ignore_errors=True)
        else:
            print("crash-test: work folder kept: %s" % self.work)


def main():
    args = parse_args()
    try:
        test = CrashTest(args)
    except Fatal as e:
        print("crash-test: %s" % e)
        print("0 passed, 1 failed")
        return 2
    try:
        test.run()
    except Fatal as e:
        print("crash-test: %s" % e)
        test.failed += 1
        print("%d passed, %d failed" % (test.passed, test.failed))
    except KeyboardInterrupt:
        test.failed += 1
        print("crash-test: interrupted")
        print("%d passed, %d failed" % (test.passed, test.failed))
    finally:
        test.clean_up()
    return 1 if test.failed else 0


if __name__ == "__main__":
    sys.exit(main())
