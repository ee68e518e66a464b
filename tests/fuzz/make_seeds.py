#!/usr/bin/python3
"""make_seeds.py FIXTURES OUT — writes the seed corpora of the document
fuzz targets from the real Krita documents in FIXTURES (tests/fixtures/krita)
into OUT/<target>/. Every seed stays under 64 KiB. Standard library only.

  fuzz_zip       a small real archive; a tiny one rebuilt from a real
                 document's entries (stored, deflated and XZ entries)
  fuzz_tiles     real layer blocks cut down to their first tiles
  fuzz_lzf       real tile payloads (4-byte size hint, then the LZF stream)
  fuzz_manifest  a manifest text describing a real document
  fuzz_png       real preview images and a small crop re-encoded with sRGB
  fuzz_maindoc   the layer trees of a real document and of a template with
                 a group holding a clone, paint and vector layers
  fuzz_xml       the same two texts, read by the XML reader, the layer tree
                 and the canonical text
  fuzz_thumbnail a size byte, then a real preview or the crop interlaced
"""

import lzma
import os
import struct
import sys
import zipfile
import zlib

CAP = 64 * 1024


def put(out, target, name, data):
    if len(data) > CAP:
        raise SystemExit("%s/%s is %d bytes, over the 64 KiB seed limit" % (target, name, len(data)))
    d = os.path.join(out, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def layer_block(data, keep):
    """The block's five header lines and its first `keep` tiles, DATA fixed."""
    pos = 0
    header = []
    for _ in range(5):
        nl = data.index(b"\n", pos)
        header.append(data[pos:nl + 1])
        pos = nl + 1
    tiles = []
    count = next(int(l[5:]) for l in header if l.startswith(b"DATA "))
    for _ in range(min(keep, count)):
        nl = data.index(b"\n", pos)
        x, y, comp, n = data[pos:nl].split(b",")
        tiles.append((x, y, comp, data[nl + 1:nl + 1 + int(n)]))
        pos = nl + 1 + int(n)
    header = [b"DATA %d\n" % len(tiles) if l.startswith(b"DATA ") else l for l in header]
    body = b"".join(header)
    for x, y, comp, d in tiles:
        body += b"%s,%s,%s,%d\n" % (x, y, comp, len(d)) + d
    return body, tiles


def zip_by_hand(entries):
    """A ZIP archive of (name, method, raw data, crc, size) entries."""
    out = b""
    central = b""
    for name, method, raw, crc, size in entries:
        n = name.encode()
        off = len(out)
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 63 if method == 95 else 20, 0, method, 0, 0x21,
                           crc, len(raw), size, len(n), 0) + n + raw
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 63, 63 if method == 95 else 20, 0, method, 0,
                               0x21, crc, len(raw), size, len(n), 0, 0, 0, 0, 0, off) + n
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(central), len(out), 0)
    return out + central + end


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def png(width, height, rows, alpha, srgb=None):
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6 if alpha else 2, 0, 0, 0)
    raw = b"".join(b"\x00" + r for r in rows)
    body = png_chunk(b"IHDR", ihdr)
    if srgb is not None:
        body += png_chunk(b"sRGB", bytes([srgb]))
    body += png_chunk(b"IDAT", zlib.compress(raw, 9)) + png_chunk(b"IEND", b"")
    return b"\x89PNG\r\n\x1a\n" + body


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    fixtures, out = sys.argv[1], sys.argv[2]
    small = os.path.join(fixtures, "template-texture-grayf32-mimetype-last.kra")
    rgb = zipfile.ZipFile(os.path.join(fixtures, "krita-from-rgb-png.kra"))
    r16 = zipfile.ZipFile(os.path.join(fixtures, "krita-rgba16.kra"))

    # fuzz_zip
    put(out, "fuzz_zip", "texture_mimetype_last.kra", open(small, "rb").read())
    block, _ = layer_block(rgb.read("Unnamed/layers/layer2"), 1)
    maindoc = rgb.read("maindoc.xml")
    entries = [("mimetype", 0, b"application/x-krita", zlib.crc32(b"application/x-krita"), 19)]
    d = zlib.compressobj(6, zlib.DEFLATED, -15)
    entries.append(("maindoc.xml", 8, d.compress(maindoc) + d.flush(), zlib.crc32(maindoc), len(maindoc)))
    xz = lzma.compress(block, format=lzma.FORMAT_XZ, check=lzma.CHECK_CRC32)
    entries.append(("Unnamed/layers/layer2", 95, xz, zlib.crc32(block), len(block)))
    put(out, "fuzz_zip", "stored_deflate_xz.kra", zip_by_hand(entries))

    # fuzz_tiles
    b8, tiles8 = layer_block(rgb.read("Unnamed/layers/layer2"), 3)
    put(out, "fuzz_tiles", "rgba8_three_tiles", b8)
    b16, tiles16 = layer_block(r16.read("Unnamed/layers/layer2"), 2)
    put(out, "fuzz_tiles", "rgba16_two_tiles", b16)

    # fuzz_lzf: the size hint Krita's reader would use, then the stream
    for name, (_, _, _, data), unpacked in (("rgba8_tile", tiles8[0], 64 * 64 * 4),
                                            ("rgba16_tile", tiles16[0], 64 * 64 * 8)):
        put(out, "fuzz_lzf", name, struct.pack("<I", unpacked) + data[1:])

    # fuzz_manifest: the entries of a real document, with made-up ids
    def hid(n):
        return "%064x" % (n * 0x9E3779B97F4A7C15 % (1 << 256))
    parts = []
    for i, info in enumerate(rgb.infolist()):
        common = '"crc32":%d,"size":%d' % (info.CRC, info.file_size)
        if info.filename == "Unnamed/layers/layer2":
            _, ts = layer_block(rgb.read(info.filename), 20)
            head = rgb.read(info.filename).split(b"\n")[:5]
            header = "\\n".join(h.decode() for h in head) + "\\n"
            tl = ",".join('{"x":%s,"y":%s,"compression":"%s","hash":"%s"}' % (x.decode(), y.decode(), c.decode(), hid(100 + k))
                          for k, (x, y, c, _) in enumerate(ts))
            parts.append('{"type":"tiled","path":"%s","header":"%s","tiles":[%s],%s}' % (info.filename, header, tl, common))
        elif info.filename == "mergedimage.png":
            tl = ",".join('{"x":%d,"y":0,"compression":"raw","hash":"%s"}' % (x, hid(200 + x)) for x in (0, 256))
            parts.append('{"type":"compositePng","path":"mergedimage.png","width":320,"height":240,"color":"rgba",'
                         '"srgb":0,"pixels_hash":"%s","tiles":[%s],%s}' % (hid(300), tl, common))
        else:
            parts.append('{"type":"raw","path":"%s","blob":"%s","stored":%s,%s}'
                         % (info.filename, hid(i), "true" if info.compress_type == 0 else "false", common))
    put(out, "fuzz_manifest", "rgb_document.json", ('{"entries":[%s]}' % ",".join(parts)).encode())

    # fuzz_maindoc
    for name, doc in (("multilayer.xml", "krita-multilayer-v1.kra"),
                      ("group_template.xml", "template-krita4-bd-euro-groups-shapes.kra")):
        text = zipfile.ZipFile(os.path.join(fixtures, doc)).read("maindoc.xml")
        put(out, "fuzz_maindoc", name, text)
        put(out, "fuzz_xml", name, text)

    # fuzz_png
    put(out, "fuzz_png", "preview_rgba.png", rgb.read("preview.png"))
    put(out, "fuzz_png", "preview_texture.png", zipfile.ZipFile(small).read("preview.png"))
    import_rows = []
    prev = rgb.read("preview.png")
    # A 40 x 30 RGB crop of real pixels, re-encoded with an sRGB chunk.
    px = decode_rgba(prev)
    w = struct.unpack(">I", prev[16:20])[0]
    for y in range(30):
        row = px[y * w * 4:(y * w + 40) * 4]
        import_rows.append(b"".join(row[i:i + 3] for i in range(0, len(row), 4)))
    put(out, "fuzz_png", "crop_rgb_srgb.png", png(40, 30, import_rows, False, srgb=0))

    # fuzz_thumbnail: the first byte picks the size (16 + 4 x byte).
    put(out, "fuzz_thumbnail", "preview_rgba_256.bin", b"\x3c" + rgb.read("preview.png"))
    put(out, "fuzz_thumbnail", "preview_texture_16.bin", b"\x00" + zipfile.ZipFile(small).read("preview.png"))
    crop = [px[y * w * 4:(y * w + 40) * 4] for y in range(30)]
    put(out, "fuzz_thumbnail", "crop_interlaced_24.bin", b"\x02" + adam7(40, 30, crop))


def adam7(width, height, rows):
    """An interlaced 8-bit RGBA PNG of `rows` (every scanline unfiltered)."""
    passes = ((0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2))
    raw = b""
    for x0, y0, dx, dy in passes:
        if x0 >= width:
            continue
        for y in range(y0, height, dy):
            raw += b"\x00" + b"".join(rows[y][x * 4:x * 4 + 4] for x in range(x0, width, dx))
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 1)
    body = png_chunk(b"IHDR", ihdr) + png_chunk(b"IDAT", zlib.compress(raw, 9)) + png_chunk(b"IEND", b"")
    return b"\x89PNG\r\n\x1a\n" + body


def decode_rgba(data):
    """Pixels of a non-interlaced 8-bit RGBA PNG (filters undone)."""
    pos = 8
    w = h = 0
    idat = b""
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        if kind == b"IHDR":
            w, h = struct.unpack(">II", body[:8])
        elif kind == b"IDAT":
            idat += body
        pos += 12 + n
    raw = zlib.decompress(idat)
    stride = w * 4
    out = bytearray()
    prev = bytearray(stride)
    for y in range(h):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 4] if i >= 4 else 0
            b = prev[i]
            c = prev[i - 4] if i >= 4 else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pr = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pr) & 255
        out += line
        prev = line
    return bytes(out)


if __name__ == "__main__":
    main()
