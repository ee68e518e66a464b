"""Every kind of lom's errors that the docker turns into a sentence of its
own, provoked from the real lom on a real Krita document: the error
document names that kind, and the docker shows that sentence."""

import contextlib
import fcntl
import glob
import json
import os
import shutil
import subprocess
import zipfile

import pytest

from lom_docker import commands


def run(lom_bin, args, cwd, env=None):
    p = subprocess.run([lom_bin] + args, cwd=cwd, capture_output=True, text=True, timeout=120,
                       env=dict(os.environ, **(env or {})))
    return p.returncode, p.stdout, p.stderr


class Painting:
    """art.kra in a scratch folder, tracked with one version (or a copy of
    such a folder, store and all: the store moves with its folder)."""

    def __init__(self, lom_bin, fixtures, folder, track=True, commit=True, like=None):
        self.lom_bin, self.fixtures, self.folder = lom_bin, fixtures, str(folder)
        self.doc = os.path.join(self.folder, "art.kra")
        if like is not None:
            shutil.copytree(like.folder, self.folder)
            return
        os.makedirs(self.folder, exist_ok=True)
        self.put("krita-multilayer-v1.kra")
        if track:
            self.ok("init")
        if commit:
            self.ok("commit", "--message", "first", "--author", "ann")

    def put(self, fixture):
        shutil.copy(os.path.join(self.fixtures, "krita", fixture), self.doc)

    def lom(self, *args, env=None):
        return run(self.lom_bin, [args[0], "--repo", "art.kra"] + list(args[1:]), self.folder, env)

    def ok(self, *args):
        code, out, err = self.lom(*args)
        assert code == 0, err
        return json.loads(out)

    @property
    def store(self):
        return glob.glob(os.path.join(self.folder, ".lom", "*"))[0]


@contextlib.contextmanager
def unwritable(path):
    """The folder refuses new files, also to root (immutable)."""
    if os.geteuid() == 0:
        if not shutil.which("chattr"):
            pytest.skip("chattr is needed to refuse writes to root")
        subprocess.run(["chattr", "+i", path], check=True)
        try:
            yield
        finally:
            subprocess.run(["chattr", "-i", path], check=True)
    else:
        mode = os.stat(path).st_mode
        os.chmod(path, 0o555)
        try:
            yield
        finally:
            os.chmod(path, mode)


def provoke(kind, p, tmp_path):
    """Runs the real lom into an error of `kind`; returns (exit, out, err)."""
    if kind == "NotTrackedYet":
        return run(p.lom_bin, ["status", "--repo", "other.kra"], p.folder)
    if kind == "RepositoryBusy":
        with open(os.path.join(p.store, "lom.lock"), "a+") as f:
            fcntl.flock(f, fcntl.LOCK_EX)
            return p.lom("commit", "--message", "m", "--author", "a")
    if kind == "UnsavedChanges":
        p.ok("create-branch", "--name", "side")
        p.put("krita-multilayer-v1-edited-in-krita.kra")
        return p.lom("switch", "--branch", "main")
    if kind == "UncommittedWork":
        p.put("krita-multilayer-v1-edited-in-krita.kra")
        return p.lom("pull")
    if kind == "StashConflict":
        os.unlink(p.doc)
        p.ok("stash", "--author", "ann")          # sets the deletion aside: the document is back
        sid = p.ok("stash-list")["stashes"][0]["id"]
        p.put("krita-multilayer-v1-edited-in-krita.kra")
        return p.lom("stash-pop", "--id", sid)
    if kind == "NothingToCommit":
        return p.lom("commit", "--message", "again", "--author", "ann")
    if kind == "NothingCommitted":
        q = Painting(p.lom_bin, p.fixtures, tmp_path / "fresh", commit=False)
        return q.lom("discard")
    if kind == "NoVersionsYet":
        q = Painting(p.lom_bin, p.fixtures, tmp_path / "fresh", commit=False)
        return q.lom("stash", "--author", "ann")
    if kind == "NoSuchCommit":
        return p.lom("restore", "--commit", "0123456789ab")
    if kind == "NoSuchStash":
        return p.lom("stash-pop", "--id", "0123456789ab")
    if kind == "BranchExists":
        return p.lom("create-branch", "--name", "main")
    if kind == "HistoryUnreachable":
        data = tmp_path / "data"
        (data / "lom").mkdir(parents=True)
        (data / "lom" / "storeRoot.json").write_text(json.dumps({"root": str(tmp_path / "unplugged")}))
        return run(p.lom_bin, ["status", "--repo", "other.kra"], p.folder, {"XDG_DATA_HOME": str(data)})
    if kind == "HistoryDamaged":
        with open(os.path.join(p.store, "commits.log"), "a") as f:
            f.write("{not a commit}\n{\"neither\": 1}\n")
        p.put("krita-multilayer-v1-edited-in-krita.kra")
        return p.lom("commit", "--message", "m", "--author", "a")
    if kind == "NoPicture":
        # versions without a picture of the painting: Krita's flattened image and preview left out
        with zipfile.ZipFile(p.doc) as src, zipfile.ZipFile(p.doc + ".new", "w") as dst:
            for entry in src.infolist():
                if entry.filename not in ("mergedimage.png", "preview.png"):
                    dst.writestr(entry, src.read(entry.filename))
        os.replace(p.doc + ".new", p.doc)
        p.ok("commit", "--message", "no picture", "--author", "ann")
        head = p.ok("log", "--limit", "1")["commits"][0]["id"]
        return p.lom("timelapse", "--out", "art timelapse.gif", "--from", head, "--size", "64")
    if kind == "UnknownCommand":
        return p.lom("paint")
    if kind == "BadArguments":
        return p.lom("discard", "--layers", "[]")
    raise AssertionError("no way to provoke %s" % kind)


def test_every_kind_the_docker_maps_comes_from_the_real_lom(lom_bin, fixtures, tmp_path):
    assert set(commands.KIND_SENTENCES) >= {k for _, k in commands.CONTEXT_SENTENCES} - {"PermissionDenied", "IoAt"}
    template = Painting(lom_bin, fixtures, tmp_path / "template")
    for n, kind in enumerate(sorted(commands.KIND_SENTENCES)):
        p = Painting(lom_bin, fixtures, tmp_path / str(n), like=template)
        got = commands.outcome_of(*provoke(kind, p, tmp_path / str(n)))
        assert not got.ok and got.kind == kind, (kind, got)
        assert got.error == commands.KIND_SENTENCES[kind], kind


def test_a_failed_version_on_save_says_the_painting_is_saved(lom_bin, fixtures, tmp_path):
    p = Painting(lom_bin, fixtures, tmp_path)
    p.put("krita-multilayer-v1-edited-in-krita.kra")
    # the store's objects cannot be written: a file where their folder was
    objects = os.path.join(p.store, "objects")
    shutil.rmtree(objects)
    open(objects, "w").close()
    got = commands.outcome_of(*p.lom("commit", "--message", "m", "--author", "a"), action="save-commit")
    assert got.kind in ("IoAt", "PermissionDenied"), got
    assert got.error == commands.CONTEXT_SENTENCES[("save-commit", got.kind)]
    os.unlink(objects)
    os.mkdir(objects)
    with unwritable(objects):
        got = commands.outcome_of(*p.lom("commit", "--message", "m", "--author", "a"), action="save-commit")
    assert got.kind == "PermissionDenied", got
    assert "no version was recorded" in got.error
