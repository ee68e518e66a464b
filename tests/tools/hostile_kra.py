#!/usr/bin/env python3
"""Hostile and unusual variants of a .kra document, for black-box tests.

usage: hostile_kra.py MODE SRC OUT [ARGS]
  dup       SRC OUT            every entry, then a second "maindoc.xml"
  zip64     SRC OUT            every entry in the ZIP64 form: sizes (and
                               offsets) 0xFFFFFFFF in the headers, the real
                               values in ZIP64 extra fields
  declare   SRC OUT NAME SIZE  the central directory claims SIZE bytes for NAME
  inflate   SRC OUT MIB        adds "bomb.bin": MIB MiB of zeros, deflated,
                               whose directory claims 4096 bytes
  tiles     SRC OUT COUNT [SIDE]  the first layer block declares COUNT empty
                               tiles; with SIDE, maindoc.xml claims an image
                               of SIDE x SIDE pixels
"""
import re
import struct
import sys
import zipfile
import zlib


def entries(src):
    with zipfile.ZipFile(src) as z:
        return [(i, z.read(i.filename)) for i in z.infolist()]


def write_plain(out, items):
    with zipfile.ZipFile(out, "w") as z:
        for info, data in items:
            z.writestr(info, data, compress_type=info.compress_type)


def patch_central(path, name, usize):
    data = bytearray(open(path, "rb").read())
    at = data.rfind(b"PK\x05\x06")
    cd_off = struct.unpack_from("<I", data, at + 16)[0]
    pos = cd_off
    while data[pos:pos + 4] == b"PK\x01\x02":
        nlen, xlen, clen = struct.unpack_from("<HHH", data, pos + 28)
        if data[pos + 46:pos + 46 + nlen].decode() == name:
            struct.pack_into("<I", data, pos + 24, usize)
            local = struct.unpack_from("<I", data, pos + 42)[0]
            struct.pack_into("<I", data, local + 22, usize)
        pos += 46 + nlen + xlen + clen
    open(path, "wb").write(bytes(data))


def raw_deflate(data):
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def write_zip64(out, items):
    body = bytearray()
    central = bytearray()
    for info, data in items:
        name = info.filename.encode()
        method = info.compress_type
        comp = raw_deflate(data) if method == 8 else data
        crc = zlib.crc32(data) & 0xFFFFFFFF
        offset = len(body)
        local_extra = struct.pack("<HHQQ", 1, 16, len(data), len(comp))
        body += struct.pack("<IHHHHHIIIHH", 0x04034B50, 45, 0, method, 0, 0x21, crc, 0xFFFFFFFF,
                            0xFFFFFFFF, len(name), len(local_extra))
        body += name + local_extra + comp
        cextra = struct.pack("<HHQQQ", 1, 24, len(data), len(comp), offset)
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 45, 45, 0, method, 0, 0x21, crc,
                               0xFFFFFFFF, 0xFFFFFFFF, len(name), len(cextra), 0, 0, 0, 0, 0xFFFFFFFF)
        central += name + cextra
    cd_off = len(body)
    n = len(items)
    z64 = struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, n, n, len(central), cd_off)
    loc = struct.pack("<IIQI", 0x07064B50, 0, cd_off + len(central), 1)
    eocd = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, n, n, len(central), cd_off, 0)
    open(out, "wb").write(bytes(body + central + z64 + loc + eocd))


def tile_block(count):
    head = b"VERSION 2\nTILEWIDTH 64\nTILEHEIGHT 64\nPIXELSIZE 4\nDATA %d\n" % count
    return head + b"0,0,LZF,0\n" * count


def main():
    mode, src, out = sys.argv[1:4]
    items = entries(src)
    if mode == "dup":
        extra = [(i, d) for i, d in items if i.filename == "maindoc.xml"]
        write_plain(out, items + extra)
    elif mode == "zip64":
        write_zip64(out, items)
    elif mode == "declare":
        write_plain(out, items)
        patch_central(out, sys.argv[4], int(sys.argv[5]))
    elif mode == "inflate":
        info = zipfile.ZipInfo("bomb.bin")
        info.compress_type = zipfile.ZIP_DEFLATED
        write_plain(out, items + [(info, bytes(int(sys.argv[4]) << 20))])
        patch_central(out, "bomb.bin", 4096)
    elif mode == "tiles":
        done = False
        new = []
        for i, d in items:
            if not done and d.startswith(b"VERSION "):
                d = tile_block(int(sys.argv[4]))
                done = True
            if i.filename == "maindoc.xml" and len(sys.argv) > 5:
                side = sys.argv[5].encode()
                d = re.sub(rb' width="\d+"', b' width="' + side + b'"', d, count=1)
                d = re.sub(rb' height="\d+"', b' height="' + side + b'"', d, count=1)
            new.append((i, d))
        write_plain(out, new)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
