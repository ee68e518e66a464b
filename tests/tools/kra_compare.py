#!/usr/bin/python3
"""kra_compare.py [--first] ORIGINAL.kra REBUILT.kra

Checks that a rebuilt Krita document holds the same content as the original:
the same file entries in the same order (directories aside), every entry's
bytes equal, except that
- tiled layer blocks are compared tile by tile on their decoded pixels (a
  tile's LZF payload may be encoded differently, and tiles may come in
  another order), ignoring bytes after the last counted tile;
- mergedimage.png is compared on its decoded pixels when the bytes differ.
Exit 0 when equal, 1 with the differences listed, 2 on unreadable input.
--first stops at the first difference, looking at the cheap ones first (the
entry list, then entries other than the flattened image): enough to tell
whether two documents are the same.
Standard library only.
"""

import struct
import sys
import zipfile
import zlib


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
        tiles.append((int(x), int(y), comp, data[start:start + int(length)]))
        pos = start + int(length)
    # Krita reads tiles by position: the order inside the block carries no meaning.
    return b"".join(header), sorted(tiles)


def same_block(a, b):
    """Same header and the same tiles by position; a tile's payload is
    decoded only when its bytes differ."""
    ha, ta = parse_block(a)
    hb, tb = parse_block(b)
    if ha != hb or len(ta) != len(tb):
        return False
    for (xa, ya, ca, pa), (xb, yb, cb, pb) in zip(ta, tb):
        if (xa, ya, ca) != (xb, yb, cb):
            return False
        if pa != pb and tile_pixels(pa) != tile_pixels(pb):
            return False
    return True


def png_pixels(data):
    """(width, height, RGBA bytes) of an 8-bit RGB/RGBA non-interlaced PNG, or None."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    pos, ihdr, idat = 8, None, []
    while pos + 8 <= len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        if kind == b"IHDR":
            ihdr = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat.append(body)
        elif kind == b"IEND":
            break
        pos += 12 + n
    if ihdr is None:
        return None
    w, h, depth, ctype, _, _, interlace = ihdr
    if depth != 8 or ctype not in (2, 6) or interlace:
        return None
    bpp = 4 if ctype == 6 else 3
    raw = zlib.decompress(b"".join(idat))
    stride = w * bpp
    out = bytearray(stride * h)
    prev = bytearray(stride)
    for y in range(h):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + ((a + b) >> 1)) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 255
        out[y * stride:(y + 1) * stride] = line
        prev = line
    if bpp == 3:
        rgba = bytearray(w * h * 4)
        rgba[0::4], rgba[1::4], rgba[2::4] = out[0::3], out[1::3], out[2::3]
        rgba[3::4] = b"\xff" * (w * h)
        out = rgba
    return w, h, bytes(out)


def same_png_pixels(a, b):
    pa = png_pixels(a)
    return pa is not None and pa == png_pixels(b)


def main():
    args = sys.argv[1:]
    first = "--first" in args
    args = [a for a in args if a != "--first"]
    if len(args) < 2:
        print(__doc__)
        return 2
    try:
        za, zb = zipfile.ZipFile(args[0]), zipfile.ZipFile(args[1])
    except (OSError, zipfile.BadZipFile) as e:
        print("unreadable: %s" % e)
        return 2
    names_a = [i.filename for i in za.infolist() if not i.filename.endswith(("/", "\\"))]
    names_b = [i.filename for i in zb.infolist()]
    problems = []
    if names_a != names_b:
        problems.append("entry lists differ:\n  %s\n  %s" % (names_a, names_b))
    order = [n for n in names_a if n in names_b]
    if first:
        if problems:
            print(problems[0])
            return 1
        # The flattened image is the costliest to compare: it goes last.
        order.sort(key=lambda n: n == "mergedimage.png")
    for name in order:
        a, b = za.read(name), zb.read(name)
        if a == b:
            continue
        if a.startswith(b"VERSION "):
            try:
                if same_block(a, b):
                    continue
            except (ValueError, IndexError) as e:
                problems.append("%s: layer block unreadable: %s" % (name, e))
                continue
        elif name == "mergedimage.png" and same_png_pixels(a, b):
            continue
        problems.append("%s: content differs (%d vs %d bytes)" % (name, len(a), len(b)))
        if first:
            break
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
