"""What the docker does inside Krita: find, save and reopen documents, undo
what a painting has not saved, bring the layers a lom command added into
the open painting as one undoable step, open versions beside it, show
Krita's floating message, and notice the layers painted since the last save.

Krita's scripting calls change the image without its undo history
(Node.addChildNode and the like); its own actions put their work on it.
Layers are therefore brought in by driving Krita's actions: the file lom
wrote is opened in a view of its own, the new layers are copied with "Copy
Layer", that view is closed before Krita draws it, and "Paste Layer" puts
them into the painting above the right layer, as one step that Undo takes
back. Krita 5.1 has no reload: a rewritten document is closed and opened
again in the same window and the same tab, with the view's zoom, rotation,
mirroring and scrolling put back."""

import hashlib
import os
import shutil
import tempfile

from krita import Krita
from PyQt5.QtCore import QMimeData, QModelIndex, QTimer
from PyQt5.QtWidgets import QAbstractScrollArea, QApplication, QMdiArea, QTabBar, QTreeView

from .words import fs_path, tr

UNDO_STEPS_MAX = 1000


def active_document():
    return Krita.instance().activeDocument()


def find_document(path):
    if not path:
        return None
    for doc in Krita.instance().documents():
        if doc.fileName() == path:
            return doc
    return None


def is_modified(path):
    doc = find_document(path)
    return bool(doc is not None and doc.modified())


def save(path):
    """Saves the open document at path; an error sentence, or None."""
    doc = find_document(path)
    if doc is None:
        return tr("The painting is no longer open in Krita.")
    batch = doc.batchmode()
    doc.setBatchmode(True)
    try:
        ok = doc.save()
        doc.waitForDone()
    finally:
        doc.setBatchmode(batch)
    if not ok:
        return tr("Krita could not save the painting; nothing was changed.")
    return None


# ---------------------------------------------------------------- views and tabs

def _mdi(window):
    return window.qwindow().findChild(QMdiArea) if window is not None else None


def _active_view_widget(window):
    mdi = _mdi(window)
    sub = mdi.currentSubWindow() if mdi is not None else None
    return sub.widget() if sub is not None else None


def _scroll_area(widget):
    return widget.findChild(QAbstractScrollArea) if widget is not None else None


def _tab_bar(window):
    mdi = _mdi(window)
    return mdi.findChild(QTabBar) if mdi is not None else None


def view_of(path):
    """A view showing the document at path (the active one first), or None."""
    app = Krita.instance()
    window = app.activeWindow()
    if window is not None and window.activeView() is not None:
        v = window.activeView()
        if v.document() is not None and v.document().fileName() == path:
            return v
    for w in app.windows():
        for v in w.views():
            if v.visible() and v.document() is not None and v.document().fileName() == path:
                return v
    return None


def capture_view(window, path):
    """The active view's zoom, rotation, mirroring, scroll position and tab
    when it shows the document at path, else None."""
    if window is None:
        return None
    view = window.activeView()
    if view is None or view.document() is None or view.document().fileName() != path:
        return None
    canvas = view.canvas()
    state = {"zoom": canvas.zoomLevel(), "rotation": canvas.rotation(), "mirror": canvas.mirror()}
    area = _scroll_area(_active_view_widget(window))
    if area is not None:
        state["scroll"] = (area.horizontalScrollBar().value(), area.verticalScrollBar().value())
    bar = _tab_bar(window)
    if bar is not None and bar.isVisible():
        state["tab"] = bar.currentIndex()
    return state


def restore_view(window, view, state):
    if not state or view is None:
        return
    canvas = view.canvas()
    try:
        bar = _tab_bar(window)
        if bar is not None and "tab" in state and 0 <= state["tab"] < bar.count():
            # The reopened painting's tab goes back where it was, not last.
            bar.moveTab(bar.currentIndex(), state["tab"])
        canvas.setZoomLevel(state["zoom"])
        # zoomLevel() and setZoomLevel() differ by the image's resolution
        # in Krita 5.1: correct once by the ratio read back.
        got = canvas.zoomLevel()
        if got > 0 and abs(got - state["zoom"]) > 1e-6:
            canvas.setZoomLevel(state["zoom"] * state["zoom"] / got)
        if state["rotation"]:
            canvas.setRotation(state["rotation"])
        if state["mirror"]:
            canvas.setMirror(True)
        area = _scroll_area(_active_view_widget(window))
        if area is not None and "scroll" in state:
            area.horizontalScrollBar().setValue(state["scroll"][0])
            area.verticalScrollBar().setValue(state["scroll"][1])
    except (AttributeError, RuntimeError, TypeError):
        pass  # the view is back; its place is a nicety


def reload_in_place(path):
    """Shows the file at path as it is now on disk, in the active window and
    the painting's tab. The caller has made sure nothing unsaved is lost.
    Returns None or an error sentence."""
    app = Krita.instance()
    window = app.activeWindow()
    state = capture_view(window, path)
    doc = find_document(path)
    if doc is not None:
        doc.setModified(False)
        doc.close()
    new = app.openDocument(path)
    if new is None:
        return tr("Krita could not open the rewritten painting {path}.").format(path=path)
    if window is None:
        return None
    view = window.addView(new)
    app.setActiveDocument(new)
    restore_view(window, view, state)
    return None


def open_beside(path):
    """Opens a file as a separate document in the active window; an error
    sentence, or None."""
    app = Krita.instance()
    doc = app.openDocument(path)
    if doc is None:
        return tr("Krita could not open {path}.").format(path=path)
    window = app.activeWindow()
    if window is not None:
        window.addView(doc)
    return None


def view_count(path):
    """Views showing the document at path (Krita keeps closed views listed)."""
    n = 0
    for window in Krita.instance().windows():
        for view in window.views():
            if view.visible() and view.document() is not None and view.document().fileName() == path:
                n += 1
    return n


def floating_message(path, text):
    """Krita's own message on the canvas of the painting at path."""
    view = view_of(path)
    if view is None:
        return
    try:
        view.showFloatingMessage(text, Krita.instance().icon("warning"), 8000, 1)
    except (AttributeError, RuntimeError, TypeError):
        pass


def _activate(path):
    """Makes the painting's view the active one, its dockers (Layers and
    the others) bound to it again; its document, or None. (Closing another
    view leaves Krita's dockers bound to none.)"""
    app = Krita.instance()
    doc = find_document(path)
    if doc is None:
        return None
    view = view_of(path)
    if view is not None:
        view.setVisible()
    app.setActiveDocument(doc)
    return doc


# ---------------------------------------------------------------- nodes

def walk_nodes(node):
    for child in node.childNodes():
        yield child
        yield from walk_nodes(child)


def node_by_uuid(doc, uuid):
    for n in walk_nodes(doc.rootNode()):
        if n.uniqueId().toString() == uuid:
            return n
    return None


def layers_view(window):
    """The Layers docker's list, when it is there."""
    if window is None:
        return None
    for view in window.qwindow().findChildren(QTreeView):
        if view.objectName() == "listLayers":
            return view
    return None


def select_layer(path, uuid):
    """Makes the layer the active one and scrolls Krita's layer list to it.
    False when the painting or the layer is not there."""
    doc = find_document(path)
    node = node_by_uuid(doc, uuid) if doc is not None else None
    if node is None:
        return False
    doc.setActiveNode(node)
    view = layers_view(Krita.instance().activeWindow())
    if view is not None and view.currentIndex().isValid():
        view.scrollTo(view.currentIndex())
    return True


# ---------------------------------------------------------------- undoing what is not saved

def undo_unsaved(path, done):
    """Undoes the painting's steps one by one until Krita sees it as saved,
    keeping them for Redo; reopens the saved file instead when the undo
    history does not reach back that far. Calls done(error or None)."""
    app = Krita.instance()
    doc = _activate(path)
    if doc is None:
        return done(tr("The painting is no longer open in Krita."))
    undo = app.action("edit_undo")
    steps = [0]

    def step():
        d = find_document(path)
        if d is None:
            return done(tr("The painting is no longer open in Krita."))
        if not d.modified():
            return done(None)
        if undo is None or not undo.isEnabled() or steps[0] >= UNDO_STEPS_MAX:
            return done(reload_in_place(path))
        undo.trigger()
        d.waitForDone()
        steps[0] += 1
        QTimer.singleShot(0, step)

    step()


# ---------------------------------------------------------------- bringing layers in

def _keep_clipboard():
    """What the clipboard holds that is not a Krita layer, to give back."""
    data = QApplication.clipboard().mimeData()
    kept = QMimeData()
    if data is None:
        return kept
    for f in data.formats():
        if not f.startswith("application/x-krita") and f != "application/zip":
            kept.setData(f, data.data(f))
    return kept


def insert_layers(path, source_file, uuids, above, done):
    """Brings the layers `uuids` of the file `source_file` (lom's rewrite
    of the painting) into the open painting at path as one undoable step:
    just above the layer of uuid `above`, or on top of the stack. The new
    layers keep their names, positions and visibility; the top one becomes
    the active layer and the layer list scrolls to it. The clipboard gets
    back what it held (but a layer copied in Krita). Calls done(error or
    None, uuids of the new layers in the painting)."""
    app = Krita.instance()
    window = app.activeWindow()
    painting = find_document(path)
    if painting is None or window is None:
        return done(tr("The painting is no longer open in Krita."), [])
    folder = tempfile.mkdtemp(prefix="lom-layers-")
    copy = os.path.join(folder, os.path.basename(path))
    try:
        shutil.copyfile(fs_path(source_file), fs_path(copy))
    except OSError as e:
        shutil.rmtree(folder, ignore_errors=True)
        return done(tr("Could not read the painting lom wrote: {e}").format(e=e), [])
    clipboard = _keep_clipboard()
    before = {n.uniqueId().toString() for n in walk_nodes(painting.rootNode())}

    # All in one go, before Krita draws: the copy's tab never shows.
    source = app.openDocument(copy)
    nodes = [node_by_uuid(source, u) for u in uuids] if source is not None else []
    if source is None or not nodes or any(n is None for n in nodes):
        if source is not None:
            source.close()
        shutil.rmtree(folder, ignore_errors=True)
        return done(tr("Krita could not read the layers lom brought back."), [])
    if len(nodes) > 1:
        # (set-aside layers come back at the top level)
        for n in list(source.topLevelNodes()):
            if n.uniqueId().toString() not in uuids:
                n.remove()
    window.addView(source)
    source.setActiveNode(nodes[0])
    if len(nodes) > 1:
        app.action("select_all_layers").trigger()
    app.action("copy_layer_clipboard").trigger()
    source.setModified(False)
    source.close()
    shutil.rmtree(folder, ignore_errors=True)

    def paste():
        doc = _activate(path)
        if doc is None:
            return done(tr("The painting is no longer open in Krita."), [])
        anchor = node_by_uuid(doc, above) if above else None
        if anchor is None:
            top = doc.topLevelNodes()
            anchor = top[-1] if top else None
        if anchor is not None:
            doc.setActiveNode(anchor)
        QTimer.singleShot(0, lambda: pasted_in(doc))

    def pasted_in(doc):
        app.action("paste_layer_from_clipboard").trigger()
        doc.waitForDone()
        if clipboard.formats():
            QApplication.clipboard().setMimeData(clipboard)
        # Krita makes the new nodes' place in the layer list as its events
        # run: the top new layer is chosen once they have.
        QTimer.singleShot(100, lambda: settled(doc))

    tries = [0]

    def settled(doc):
        new = [n for n in walk_nodes(doc.rootNode()) if n.uniqueId().toString() not in before]
        listed = _listed_names(window)
        # A node becomes the active one only once Krita's layer list holds
        # it: choosing it sooner makes Krita fail.
        if (len(new) < len(uuids) or any(n.name() not in listed for n in new)) and tries[0] < 50:
            tries[0] += 1
            return QTimer.singleShot(100, lambda: settled(doc))
        if len(new) < len(uuids):
            return done(tr("Krita did not take the layers in."), [n.uniqueId().toString() for n in new])
        if all(n.name() in listed for n in new):
            select_layer(path, new[-1].uniqueId().toString())
        done(None, [n.uniqueId().toString() for n in new])

    QTimer.singleShot(0, paste)


def _listed_names(window):
    view = layers_view(window)
    model = view.model() if view is not None else None
    names = set()
    if model is None:
        return names

    def visit(parent):
        for row in range(model.rowCount(parent)):
            index = model.index(row, 0, parent)
            names.add(index.data())
            visit(index)

    visit(QModelIndex())
    return names


# ---------------------------------------------------------------- painted, not saved

class PaintedTracker:
    """Which layers of a painting were painted since Krita last saved it:
    a small picture of every layer is kept at each save (cheap: Krita makes
    it from a sample of the pixels) and compared while the painting holds
    unsaved changes; a change too small to show in it counts for the layer
    being painted on (the active one)."""

    SIZE = 96

    def __init__(self):
        self.path = None
        self._marks = {}
        self.painted = set()        # uuids

    def _pictures(self, doc):
        out = {}
        for n in walk_nodes(doc.rootNode()):
            try:
                img = n.thumbnail(self.SIZE, self.SIZE)
                bits = img.constBits() if not img.isNull() else None
                out[n.uniqueId().toString()] = hashlib.sha1(bits.asstring(img.byteCount())).digest() \
                    if bits is not None else b""
            except (AttributeError, RuntimeError, TypeError, ValueError):
                continue
        return out

    def reset(self, path):
        """The painting as it is now is the saved one."""
        self.path = path
        self.painted = set()
        doc = find_document(path)
        self._marks = self._pictures(doc) if doc is not None else {}

    def check(self, path):
        """Looks again; returns True when the set of painted layers changed."""
        if path != self.path:
            self.reset(path)
            return True
        doc = find_document(path)
        if doc is None:
            return False
        old = set(self.painted)
        if not doc.modified():
            if self.painted:
                self.reset(path)
            return old != self.painted
        pictures = self._pictures(doc)
        for uuid, picture in pictures.items():
            if uuid in self._marks and self._marks[uuid] != picture:
                self.painted.add(uuid)
        if not self.painted:
            active = doc.activeNode()
            if active is not None and active.uniqueId().toString() in self._marks:
                self.painted.add(active.uniqueId().toString())
        return old != self.painted
