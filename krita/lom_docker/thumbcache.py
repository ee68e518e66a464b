"""The on-disk cache of version thumbnails. Plain Python, no Qt."""

import hashlib
import os
import re

from .commands import THUMB_SIZE

# ---------------------------------------------------------------- thumbnails

PNG_MAGIC = b"\x89PNG\r\n\x1a\n"


class ThumbnailCache:
    """Thumbnails of versions on disk: root/<store key>/<version id>-<size>.png.

    A version never changes, so a thumbnail once made is kept; the store
    key keeps two paintings' versions apart. New files are written under a
    temporary name in the same folder and renamed into place."""

    def __init__(self, root):
        self.root = root
        self._serial = 0

    @staticmethod
    def store_key(store):
        return hashlib.sha1(os.path.abspath(store).encode("utf-8", "surrogateescape")).hexdigest()[:16]

    def folder(self, store):
        return os.path.join(self.root, self.store_key(store))

    def path(self, store, commit_id, size=THUMB_SIZE):
        if not re.fullmatch(r"[0-9a-f]{6,64}", commit_id or ""):
            raise ValueError("not a version id: %r" % (commit_id,))
        return os.path.join(self.folder(store), "%s-%d.png" % (commit_id, int(size)))

    def lookup(self, store, commit_id, size=THUMB_SIZE):
        """The cached thumbnail's path, or None."""
        p = self.path(store, commit_id, size)
        try:
            with open(p, "rb") as f:
                return p if f.read(8) == PNG_MAGIC else None
        except OSError:
            return None

    def borrowed(self, store, commit_id, size=THUMB_SIZE):
        """The earlier version whose picture the cached thumbnail is, or None
        when it is the version's own."""
        try:
            with open(self.path(store, commit_id, size)[:-len(".png")] + ".from", encoding="ascii") as f:
                text = f.read(80).strip()
        except (OSError, UnicodeDecodeError):
            return None
        return text if re.fullmatch(r"[0-9a-f]{6,64}", text) else None

    def missing(self, store, ids, size=THUMB_SIZE):
        return [i for i in ids if self.lookup(store, i, size) is None]

    def temp_path(self, store, commit_id, size=THUMB_SIZE):
        """A fresh name for lom to write a thumbnail to (the folder exists)."""
        folder = self.folder(store)
        os.makedirs(folder, exist_ok=True)
        while True:
            self._serial += 1
            p = os.path.join(folder, ".tmp-%s-%d-%d-%d.png" % (commit_id, int(size), os.getpid(), self._serial))
            if not os.path.exists(p):
                return p

    def accept(self, tmp, store, commit_id, size=THUMB_SIZE, source_id=None):
        """Moves a thumbnail lom wrote into the cache; None (and the
        temporary removed) when it is not a PNG. `source_id` names the
        version whose picture it is, when that is an earlier one (a version
        of chosen layers keeps no pictures): it is kept beside the picture."""
        final = self.path(store, commit_id, size)
        try:
            with open(tmp, "rb") as f:
                ok = f.read(8) == PNG_MAGIC
            if ok:
                if source_id and source_id != commit_id:
                    with open(final[:-len(".png")] + ".from", "w", encoding="ascii") as f:
                        f.write(source_id)
                os.replace(tmp, final)
                return final
        except OSError:
            pass
        try:
            os.unlink(tmp)
        except OSError:
            pass
        return None

    def prune(self, max_bytes):
        """Removes the least recently made thumbnails beyond max_bytes, and
        temporaries left by an interrupted run. Returns the files removed."""
        files = []
        for dirpath, _, names in os.walk(self.root):
            for n in names:
                p = os.path.join(dirpath, n)
                try:
                    st = os.stat(p)
                except OSError:
                    continue
                if n.startswith(".tmp-"):
                    files.append((0, st.st_size, p))
                else:
                    files.append((st.st_mtime, st.st_size, p))
        total = sum(s for _, s, _ in files)
        removed = 0
        for mtime, size, p in sorted(files):
            if total <= max_bytes and mtime != 0:
                break
            try:
                os.unlink(p)
                total -= size
                removed += 1
            except OSError:
                pass
        return removed
