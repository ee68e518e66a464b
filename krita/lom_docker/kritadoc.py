"""What the docker does to documents inside Krita: find, save, reload in
place after lom rewrote the file, and open versions beside the working one.

Krita 5.1 has no reload: a rewritten document is closed and opened again
into the same window, with the view's zoom, rotation, mirroring and
scrolling put back."""

from krita import Krita
from PyQt5.QtWidgets import QAbstractScrollArea, QMdiArea

from .words import tr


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


def _active_view_widget(window):
    mdi = window.qwindow().findChild(QMdiArea)
    sub = mdi.currentSubWindow() if mdi is not None else None
    return sub.widget() if sub is not None else None


def _scroll_area(widget):
    return widget.findChild(QAbstractScrollArea) if widget is not None else None


def capture_view(window, path):
    """The active view's zoom, rotation, mirroring and scroll position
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
    return state


def restore_view(window, view, state):
    if not state or view is None:
        return
    canvas = view.canvas()
    try:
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
        pass  # the view is back; its position is a nicety


def reload_in_place(path):
    """Shows the file at path as it is now on disk, in the active window.
    The caller has made sure nothing unsaved is lost. Returns None or an
    error sentence."""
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
    """Opens a file as a separate document in the active window."""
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
