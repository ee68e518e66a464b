#!/usr/bin/python3
"""kra_tamper.py SRC.kra DEST.kra OP...

Writes a copy of a Krita document with changes, for tests. Operations,
applied in order:
  --replace OLD NEW      replace text in maindoc.xml (Python escapes allowed)
  --replace-first OLD NEW   the same for the first occurrence only
  --maindoc-hex HEX      maindoc.xml becomes these bytes
  --copy-entry TO FROM   entry TO (added when missing) gets the bytes of entry FROM
  --drop-entry NAME      leave an entry out
  --set-entry NAME TEXT  entry NAME (added when missing) holds TEXT
  --put-entry NAME FILE  entry NAME (added when missing) holds the bytes of FILE
  --drop-layer KEY       remove the layer element whose uuid (or name) is KEY,
                         with everything inside it, from maindoc.xml, and the
                         layer files it names
  --strip-attr NAME      remove every NAME="..." attribute from maindoc.xml
  --rename-files OLD NEW the layer files OLD, OLD.* and OLD/... become NEW...,
                         and filename="OLD" becomes filename="NEW"
Entries keep their order and compression method. Standard library only.
"""

import codecs
import re
import sys
import zipfile


def drop_layer(text, key):
    """maindoc text without the layer element whose uuid or name is key, and
    the file names that element named."""
    for attr in ("uuid", "name"):
        m = re.search(r'<layer\b[^>]*\b%s="%s"[^>]*>' % (attr, re.escape(key)), text)
        if m:
            break
    else:
        sys.exit("kra_tamper: no layer %r in maindoc.xml" % key)
    start, end = m.start(), m.end()
    if not m.group(0).endswith("/>"):
        depth = 1
        for t in re.finditer(r"<(/?)layer\b[^>]*?(/?)>", text[end:]):
            if t.group(1):
                depth -= 1
            elif not t.group(2):
                depth += 1
            if depth == 0:
                end += t.end()
                break
    # The line the element stood on goes with it.
    line = text.rfind("\n", 0, start)
    if text[line + 1:start].strip() == "" and text[end:end + 1] == "\n":
        start = line + 1
        end += 1
    return text[:start] + text[end:], re.findall(r'filename="([^"]*)"', text[start:end])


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
            if ops[k + 1] not in data:
                order.append(ops[k + 1])
                methods[ops[k + 1]] = methods[ops[k + 2]]
            data[ops[k + 1]] = data[ops[k + 2]]
            k += 3
        elif op == "--put-entry":
            if ops[k + 1] not in data:
                order.append(ops[k + 1])
                methods[ops[k + 1]] = zipfile.ZIP_DEFLATED
            with open(ops[k + 2], "rb") as f:
                data[ops[k + 1]] = f.read()
            k += 3
        elif op == "--drop-layer":
            text, files = drop_layer(data["maindoc.xml"].decode(), ops[k + 1])
            data["maindoc.xml"] = text.encode()
            stems = re.compile(r".*/layers/(%s)([./].*)?$" % "|".join(re.escape(f) for f in files))
            order = [n for n in order if not (files and stems.match(n))]
            k += 2
        elif op == "--strip-attr":
            data["maindoc.xml"] = re.sub(rb'\s%s="[^"]*"' % re.escape(ops[k + 1].encode()), b"", data["maindoc.xml"])
            k += 2
        elif op == "--rename-files":
            old, new = ops[k + 1], ops[k + 2]
            pattern = re.compile(r"(.*/layers/)%s([./].*)?$" % re.escape(old))
            for i, name in enumerate(order):
                m = pattern.match(name)
                if m:
                    renamed = m.group(1) + new + (m.group(2) or "")
                    data[renamed] = data.pop(name)
                    methods[renamed] = methods.get(name)
                    order[i] = renamed
            data["maindoc.xml"] = data["maindoc.xml"].replace(b'filename="%s"' % old.encode(),
                                                              b'filename="%s"' % new.encode())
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
