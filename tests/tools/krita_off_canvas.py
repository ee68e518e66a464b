"""Run inside Krita's kritarunner: makes a small document whose paint layer
reaches far past the canvas, as a painter gets by moving a layer partly off
the canvas, and saves it.

    PYTHONPATH=tests/tools xvfb-run -a kritarunner -s krita_off_canvas -f main OUT.kra

(OUT.kra as an absolute path.) The canvas is 128 x 96; the layer "Moved"
holds a 1024 x 640 painted area and is then moved by (-448, -256), so most
of its pixels lie outside the canvas, on every side of it; "Patch" holds a
small area inside the canvas, above the empty "Background" every new document
has. Krita keeps and saves every pixel of "Moved".
"""
from krita import Krita


def paint(node, x, y, w, h, seed):
    data = bytearray(w * h * 4)
    for j in range(h):
        row = j * w * 4
        for i in range(w):
            k = row + i * 4
            # BGRA 8-bit: bands that change every 32 pixels, opaque.
            data[k] = (i // 32 * 40 + seed) % 256
            data[k + 1] = (j // 32 * 50 + seed) % 256
            data[k + 2] = ((i + j) // 64 * 30) % 256
            data[k + 3] = 255
    node.setPixelData(bytes(data), x, y, w, h)


def main(args):
    out = args[0]
    app = Krita.instance()
    doc = app.createDocument(128, 96, "off-canvas", "RGBA", "U8", "", 72.0)
    doc.setBatchmode(True)
    root = doc.rootNode()
    background = doc.createNode("Patch", "paintlayer")
    root.addChildNode(background, None)
    paint(background, 16, 16, 64, 48, 7)
    moved = doc.createNode("Moved", "paintlayer")
    root.addChildNode(moved, background)
    paint(moved, 0, 0, 1024, 640, 90)
    doc.refreshProjection()
    doc.waitForDone()
    moved.move(-448, -256)
    doc.refreshProjection()
    doc.waitForDone()
    print("BOUNDS", moved.bounds())
    ok = doc.saveAs(out)
    doc.waitForDone()
    print("SAVED", ok)
    doc.close()
