"""The on-disk thumbnail cache."""

import os

import pytest

from lom_docker import thumbcache

# ---------------------------------------------------------------- thumbnail cache

PNG = b"\x89PNG\r\n\x1a\n" + b"\0" * 20


def test_thumbnail_cache(tmp_path):
    cache = thumbcache.ThumbnailCache(str(tmp_path / "thumbs"))
    a, b = "/art/.lom/sky-1", "/art/.lom/moon-2"
    assert cache.missing(a, ["aa73bdde63fd", "0b35171f7c24"]) == ["aa73bdde63fd", "0b35171f7c24"]
    tmp = cache.temp_path(a, "aa73bdde63fd")
    assert tmp != cache.temp_path(a, "aa73bdde63fd")          # never reused
    with open(tmp, "wb") as f:
        f.write(PNG)
    final = cache.accept(tmp, a, "aa73bdde63fd")
    assert final and not os.path.exists(tmp)
    assert cache.lookup(a, "aa73bdde63fd") == final
    assert cache.missing(a, ["aa73bdde63fd", "0b35171f7c24"]) == ["0b35171f7c24"]
    assert cache.lookup(b, "aa73bdde63fd") is None             # another painting's store
    assert cache.lookup(a, "aa73bdde63fd", 128) is None        # another size
    # what lom did not finish writing never enters the cache
    junk = cache.temp_path(a, "0b35171f7c24")
    with open(junk, "wb") as f:
        f.write(b"\x89PN")
    assert cache.accept(junk, a, "0b35171f7c24") is None and not os.path.exists(junk)
    assert cache.accept(str(tmp_path / "nothing.png"), a, "0b35171f7c24") is None
    with open(cache.path(a, "0b35171f7c24"), "wb") as f:
        f.write(b"not a png")
    assert cache.lookup(a, "0b35171f7c24") is None
    for bad in ("../../etc/passwd", "", "ABCDEF12", None):
        with pytest.raises(ValueError):
            cache.path(a, bad)
    # pruning drops leftovers of interrupted runs first, then the oldest
    left = cache.temp_path(a, "1111111aaaaa")
    open(left, "wb").write(PNG)
    os.utime(final, (1, 1))
    assert cache.prune(10 ** 9) == 1 and not os.path.exists(left) and os.path.exists(final)
    assert cache.prune(len(PNG) + 5) == 1 and not os.path.exists(final)
