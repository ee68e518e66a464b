#!/usr/bin/python3
"""kra_layers.py DOC.kra

Prints one JSON document describing the top-level layers of a Krita
document, in maindoc.xml order (top first): for each its name, uuid,
filename, whether it is visible and a digest of its pixels (the decoded
tiles of its layer block,
by position, so tile order and LZF encoding do not count; null when the
layer has no block), and the same for every layer and mask inside it
("inside", in document order). Also lists the archive's entry names.
Exit 2 on unreadable input. Standard library only.
"""

import hashlib
import json
import os
import sys
import xml.etree.ElementTree as ET
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kra_compare import parse_block  # noqa: E402


def local(tag):
    return tag.rsplit("}", 1)[-1]


def pixels_digest(data):
    _header, tiles = parse_block(data)
    h = hashlib.sha256()
    for x, y, _comp, pixels in tiles:
        h.update(b"%d,%d:" % (x, y))
        h.update(pixels)
    return h.hexdigest()


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: kra_layers.py DOC.kra")
    try:
        z = zipfile.ZipFile(sys.argv[1])
        root = ET.fromstring(z.read("maindoc.xml"))
    except Exception as e:  # noqa: BLE001
        print("unreadable: %s" % e, file=sys.stderr)
        sys.exit(2)
    names = [i.filename for i in z.infolist() if not i.filename.endswith("/")]
    image = next(e for e in root.iter() if local(e.tag) == "IMAGE")
    folder = image.get("name", "") + "/layers/"
    layers = next(e for e in image if local(e.tag) == "layers")
    def describe(el):
        f = el.get("filename", "")
        entry = folder + f
        digest = None
        if f and entry in names:
            try:
                digest = pixels_digest(z.read(entry))
            except Exception:  # noqa: BLE001
                digest = hashlib.sha256(z.read(entry)).hexdigest()
        return {"name": el.get("name"), "uuid": el.get("uuid"), "filename": f, "pixels": digest,
                "visible": el.get("visible", "1") != "0"}

    out = []
    for el in layers:
        if local(el.tag) != "layer":
            continue
        d = describe(el)
        d["children"] = sum(1 for _ in el.iter()) - 1
        d["inside"] = [describe(e) for e in el.iter() if e is not el and local(e.tag) in ("layer", "mask")]
        out.append(d)
    print(json.dumps({"colorspace": image.get("colorspacename"), "entries": names, "layers": out}))


if __name__ == "__main__":
    main()
