#!/usr/bin/python3
"""kra_tamper.py SRC.kra DEST.kra OP...

Writes a copy of a Krita document with changes, for tests. Operations,
applied in order:
  --replace OLD NEW      replace text in maindoc.xml (Python escapes allowed)
  --replace-first OLD NEW   the same for the first occurrence only
  --maindoc-hex HEX      maindoc.xml becomes these bytes
  --copy-entry TO FROM   entry TO gets the bytes of entry FROM
  --drop-entry NAME      leave an entry out
  --set-entry NAME TEXT  entry NAME (added when missing) holds TEXT
Entries keep their order and compression method. Standard library only.
"""

import codecs
import sys
import zipfile


def main():
    a = sys.argv[1:]
    if len(a) < 2:
        sys.exit(__doc__)
    src, dest, ops = a[0], a[1], a[2:]
    zin = zipfile.ZipFile(src)
    infos = [i for i in zin.infolist() if not i.filename.endswith("/")]
    data = {i.filename: zin.read(i.filename) for i in infos}
    order = [i.filename for i in infos]
    methods = {i.filename: i.compress_type for i in infos}
    k = 0
    while k < len(ops):
        op = ops[k]
        if op in ("--replace", "--replace-first"):
            old = codecs.decode(ops[k + 1], "unicode_escape").encode("latin-1")
            new = codecs.decode(ops[k + 2], "unicode_escape").encode("latin-1")
            if old not in data["maindoc.xml"]:
                sys.exit("kra_tamper: %r not in maindoc.xml" % old)
            data["maindoc.xml"] = data["maindoc.xml"].replace(old, new, 1 if op == "--replace-first" else -1)
            k += 3
        elif op == "--maindoc-hex":
            data["maindoc.xml"] = bytes.fromhex(ops[k + 1])
            k += 2
        elif op == "--copy-entry":
            data[ops[k + 1]] = data[ops[k + 2]]
            k += 3
        elif op == "--drop-entry":
            order.remove(ops[k + 1])
            k += 2
        elif op == "--set-entry":
            if ops[k + 1] not in data:
                order.append(ops[k + 1])
                methods[ops[k + 1]] = zipfile.ZIP_DEFLATED
            data[ops[k + 1]] = ops[k + 2].encode()
            k += 3
        else:
            sys.exit("kra_tamper: unknown operation " + op)
    with zipfile.ZipFile(dest, "w") as zout:
        for name in order:
            zout.writestr(zipfile.ZipInfo(name, (2024, 1, 1, 0, 0, 0)), data[name],
                          compress_type=methods.get(name, zipfile.ZIP_DEFLATED))


if __name__ == "__main__":
    main()
