#!/usr/bin/python3
"""kra_compare.py ORIGINAL.kra REBUILT.kra [PNGDIFF]

Checks that a rebuilt Krita document holds the same content as the original:
the same file entries in the same order (directories aside), every entry's
bytes equal, except that
- tiled layer blocks are compared tile by tile on their decoded pixels (a
  tile's LZF payload may be encoded differently, and tiles may come in
  another order), ignoring bytes after the last counted tile;
- mergedimage.png is compared on its decoded pixels (with pngdiff.py) when
  the bytes differ.
Exit 0 when equal, 1 with the differences listed, 2 on unreadable input.
Standard library only.
"""

import os
import subprocess
import sys
import tempfile
import zipfile


def lzf_decompress(data):
    out = bytearray()
    i = 0
    n = len(data)
    while i < n:
        c = data[i]
        i += 1
        if c < 32:
            out += data[i:i + c + 1]
            i += c + 1
        else:
            length = c >> 5
            if length == 7:
                length += data[i]
                i += 1
            ref = len(out) - ((c & 31) << 8) - data[i] - 1
            i += 1
            for _ in range(length + 2):
                out.append(out[ref])
                ref += 1
    return bytes(out)


def tile_pixels(data):
    if not data:
        return b""
    if data[0] == 1:
        return lzf_decompress(data[1:])
    if data[0] == 0:
        return data[1:]
    return data


def parse_block(data):
    pos = 0
    header = []
    count = None
    for _ in range(5):
        nl = data.index(b"\n", pos)
        line = data[pos:nl + 1]
        header.append(line)
        if line.startswith(b"DATA "):
            count = int(line[5:].strip())
        pos = nl + 1
    tiles = []
    for _ in range(count):
        nl = data.index(b"\n", pos)
        x, y, comp, length = data[pos:nl].decode().split(",")
        start = nl + 1
        tiles.append((int(x), int(y), comp, tile_pixels(data[start:start + int(length)])))
        pos = start + int(length)
    # Krita reads tiles by position: the order inside the block carries no meaning.
    return b"".join(header), sorted(tiles)


def same_png_pixels(a, b, pngdiff):
    if not pngdiff:
        return False
    with tempfile.TemporaryDirectory() as d:
        pa, pb = os.path.join(d, "a.png"), os.path.join(d, "b.png")
        open(pa, "wb").write(a)
        open(pb, "wb").write(b)
        return subprocess.run([sys.executable, pngdiff, pa, pb], capture_output=True).returncode == 0


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    pngdiff = sys.argv[3] if len(sys.argv) > 3 else None
    try:
        za, zb = zipfile.ZipFile(sys.argv[1]), zipfile.ZipFile(sys.argv[2])
    except (OSError, zipfile.BadZipFile) as e:
        print("unreadable: %s" % e)
        return 2
    names_a = [i.filename for i in za.infolist() if not i.filename.endswith(("/", "\\"))]
    names_b = [i.filename for i in zb.infolist()]
    problems = []
    if names_a != names_b:
        problems.append("entry lists differ:\n  %s\n  %s" % (names_a, names_b))
    for name in names_a:
        if name not in names_b:
            continue
        a, b = za.read(name), zb.read(name)
        if a == b:
            continue
        if a.startswith(b"VERSION "):
            try:
                if parse_block(a) == parse_block(b):
                    continue
            except (ValueError, IndexError) as e:
                problems.append("%s: layer block unreadable: %s" % (name, e))
                continue
        elif name == "mergedimage.png" and same_png_pixels(a, b, pngdiff):
            continue
        problems.append("%s: content differs (%d vs %d bytes)" % (name, len(a), len(b)))
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
