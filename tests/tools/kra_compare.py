#!/usr/bin/python3
"""kra_compare.py ORIGINAL.kra REBUILT.kra

Checks that a rebuilt Krita document holds the same content as the original:
the same file entries in the same order (directories aside), every entry's
bytes equal, except that
- tiled layer blocks are compared tile by tile on their decoded pixels (a
  tile's LZF payload may be encoded differently, and tiles may come in
  another order), ignoring bytes after the last counted tile;
- mergedimage.png is compared on its decoded pixels when the bytes differ.
Exit 0 when equal, 1 with the differences listed, 2 on unreadable input.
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
        tiles.append((int(x), int(y), comp, tile_pixels(data[start:start + int(length)])))
        pos = start + int(length)
    # Krita reads tiles by position: the order inside the block carries no meaning.
    return b"".join(header), sorted(tiles)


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
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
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
        elif name == "mergedimage.png" and same_png_pixels(a, b):
            continue
        problems.append("%s: content differs (%d vs %d bytes)" % (name, len(a), len(b)))
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
