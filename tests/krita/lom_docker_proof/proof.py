"""The Versions docker in a real Krita: every action through the code its
buttons call, with what Krita shows, what its undo history holds and what
lom's store holds checked after each step, and pictures of the docker and
of each question it asks."""

import os
import shutil

from krita import Krita
from PyQt5.QtCore import Qt
from PyQt5.QtWidgets import QApplication, QDockWidget

from . import driver
from .driver import StepFailed, export_png, grab, lom, pause, same_png, wait_for

WORK = os.environ.get("LOM_PROOF_WORK", "/tmp")
FIXTURE = os.environ.get("LOM_PROOF_FIXTURE", "")
DOC = os.path.join(WORK, "art.kra")
SHOTS = []


class ScriptedAsker:
    """Answers the docker's questions as the script says, and records them."""

    def __init__(self):
        self.answers = []
        self.asked = []

    def expect(self, choice):
        self.answers.append(choice)

    def ask(self, question):
        self.asked.append(question)
        if not self.answers:
            driver.log.write(unexpected_question=question.text, step_name=driver.log.step)
            return _choice("CANCEL")
        choice = self.answers.pop(0)
        if choice not in question.choices or choice in question.disabled:
            driver.log.write(bad_choice=str(choice), offered=[str(c) for c in question.choices],
                             step_name=driver.log.step)
            return _choice("CANCEL")
        return choice

    def choose_layer(self, title, tree):
        return None

    def record(self, title, message, author):
        self.asked.append(title)
        return (message or "recorded from the proof", author)


def active():
    return Krita.instance().activeDocument()


def paint(layer, x, y, w, h, bgra):
    """A stroke: a band of colour painted on a layer of the active document."""
    doc = active()
    node = doc.nodeByName(layer)
    if node is None:
        raise StepFailed("%s: no layer %s" % (driver.log.step, layer))
    node.setPixelData(bytes(bgra) * (w * h), x, y, w, h)
    doc.refreshProjection()
    doc.waitForDone()
    if not doc.modified():
        doc.setModified(True)


def names():
    return [n.name() for n in active().topLevelNodes()]


def settle(ctl, what, seconds=180, path=DOC):
    """Waits for the docker to finish its action and the refresh after it
    (on the painting, or on whatever path names)."""
    yield from wait_for(lambda: ctl.idle() and (path is None or (ctl.doc_path == path and ctl.status is not None)),
                        seconds, what)


def save_in_krita(ctl):
    """The painter's Ctrl+S, and the docker's refresh after it."""
    doc = active()
    doc.setBatchmode(True)
    if not doc.save():
        raise StepFailed("%s: Krita did not save" % driver.log.step)
    doc.waitForDone()
    yield from wait_for(lambda: ctl.idle() and ctl.status is not None and ctl.status.changed, 60,
                        "the docker to see the saved change")


def action_ok(ctl, started, log, what, path=DOC):
    log.check("%s started" % what, started, ctl.last_result)
    yield from settle(ctl, what, path=path)
    title, ok, sentence = ctl.last_result
    log.check("%s succeeded" % what, ok, sentence)


def undo_in_krita():
    """Krita's own Undo, as Ctrl+Z, once the step before it has settled."""
    yield from pause(1.2)       # Krita gathers layer moves of a moment into one step
    Krita.instance().action("edit_undo").trigger()
    active().waitForDone()
    yield from pause(0.3)


def stroke_undoable():
    """A change Krita's undo history holds: a square cut out of the
    background (select, delete, deselect) and a new layer."""
    from krita import Selection
    app = Krita.instance()
    doc = active()
    doc.setActiveNode(doc.nodeByName("Background"))
    sel = Selection()
    sel.select(0, 0, 64, 64, 255)
    doc.setSelection(sel)
    app.action("clear").trigger()
    doc.waitForDone()
    app.action("deselect").trigger()
    app.action("add_new_paint_layer").trigger()
    doc.waitForDone()


def render(name):
    return export_png(active(), os.path.join(driver.OUT, name + ".png"))


REFERENCES = {}


def reference(commit, name):
    """Krita's picture of a version: exported by lom, opened and exported by
    Krita (once per version)."""
    if commit in REFERENCES:
        return REFERENCES[commit]
    out = os.path.join(WORK, name + ".kra")
    if os.path.exists(out):
        os.unlink(out)
    lom("export", "--repo", DOC, "--commit", commit, "--out", out)
    app = Krita.instance()
    doc = app.openDocument(out)
    if doc is None:
        raise StepFailed("%s: Krita cannot open %s" % (driver.log.step, out))
    png = export_png(doc, os.path.join(driver.OUT, name + ".png"))
    doc.close()
    REFERENCES[commit] = png
    return png


def shots(docker, name):
    window = Krita.instance().activeWindow().qwindow()
    for _ in range(3):
        QApplication.processEvents()
    for widget, suffix in ((docker, "docker"), (window, "window")):
        path, colors = grab(widget, "%s-%s" % (name, suffix))
        driver.log.check("screenshot %s-%s is not blank" % (name, suffix), colors >= 16, "%d colours" % colors)
        SHOTS.append(path)


def dialog_shot(dialog, name):
    """A picture of a question as the painter sees it, then it goes."""
    dialog.show()
    dialog.adjustSize()
    for _ in range(3):
        QApplication.processEvents()
    path, colors = grab(dialog, "question-" + name)
    driver.log.check("screenshot question-%s is not blank" % name, colors >= 8, "%d colours" % colors)
    SHOTS.append(path)
    dialog.done(0)


def arrange(win, docker):
    """The docker in the right column between Layers and Brush Presets, the
    column's other dockers out of the way, in a 1600x1000 window."""
    qwin = win.qwindow()
    qwin.resize(1600, 1000)
    docks = {d.objectName(): d for d in qwin.findChildren(QDockWidget)}
    layers, presets = docks.get("KisLayerBox"), docks.get("PresetDocker")
    for name in ("ColorSelectorNg", "sharedtooldocker"):
        if name in docks:
            docks[name].hide()
    column = [d for d in (layers, docker, presets) if d is not None]
    for d in column:
        d.setFloating(False)
        d.show()
    qwin.addDockWidget(Qt.RightDockWidgetArea, column[0])
    for upper, lower in zip(column, column[1:]):
        qwin.splitDockWidget(upper, lower, Qt.Vertical)
    qwin.resizeDocks(column, [300, 330, 300][:len(column)], Qt.Vertical)
    qwin.resizeDocks([column[0]], [330], Qt.Horizontal)


def run(log):
    from lom_docker import dialogs, kritadoc, questions, words
    app = Krita.instance()
    win = app.activeWindow()
    docker = next((d for d in app.dockers() if d.objectName() == "lomVersionsDocker"), None)
    log.check("the Versions docker is loaded", docker is not None, [d.objectName() for d in app.dockers()][:60])
    yield from pause(1)         # Krita finishes laying out its window
    arrange(win, docker)
    ctl = docker.controller
    progress = []
    ctl.progress.connect(lambda step, done, total: progress.append((step, done, total)))
    asker = ScriptedAsker()
    ctl.asker = asker

    log.begin("the docker fits a narrow column")
    QApplication.processEvents()
    hint = docker.widget().minimumSizeHint()
    log.check("its minimum height is about 200 px", 0 < hint.height() <= 230, "%dx%d" % (hint.width(), hint.height()))
    log.check("its state line keeps one height", docker.stateLine.minimumHeight() == docker.stateLine.maximumHeight())

    log.begin("open the document")
    shutil.copy(FIXTURE, DOC)
    doc = app.openDocument(DOC)
    log.check("Krita opens the fixture", doc is not None)
    win.addView(doc)
    yield from settle(ctl, "the docker to read an untracked document")
    arrange(win, docker)        # (opening a painting may lay the window out again)
    log.check("the docker sees an untracked painting", not ctl.status.tracked)
    log.check("Start tracking is offered", docker.trackButton.isVisible())
    caps = ctl.caps
    log.check("the docker asked lom its version", caps is not None)
    log.note(version=caps.version)
    log.check("this lom goes back to versions", caps.go_back, caps.version)

    log.begin("start tracking")
    yield from action_ok(ctl, ctl.start_tracking(), log, "start tracking")
    hist = lom("log", "--repo", DOC)["commits"]
    log.check("lom holds the first version", [c["message"] for c in hist] == ["First version"], hist)
    log.check("the history shows it", [v.message for v in ctl.versions.versions] == ["First version"])
    first = hist[0]["id"]
    color_key = next(l.key for l in ctl.tree.layers if l.name == "Color")

    log.begin("paint, save, record")
    paint("Color", 40, 40, 200, 16, (0, 0, 255, 255))
    log.check("Krita holds an unsaved change", active().modified())
    docker._watch_krita()
    log.check("the painted layer shows as painted, not saved", color_key in ctl.layers.painted,
              ctl.layers.painted)
    log.check("the state line says it is not saved", "not saved" in docker.stateLine.chip_texts(),
              docker.stateLine.chip_texts())
    yield from save_in_krita(ctl)
    log.check("the docker shows the change", ctl.status.changed and
              [l.name for l in ctl.tree.layers if l.state == "changed"] == ["Color"],
              [(l.name, l.state) for l in ctl.tree.layers])
    log.check("saving clears painted, not saved", not ctl.layers.painted, ctl.layers.painted)
    yield from action_ok(ctl, ctl.record("a red stroke", "proof painter"), log, "record")
    hist = lom("log", "--repo", DOC)["commits"]
    log.check("lom holds the version", [c["message"] for c in hist] == ["a red stroke", "First version"]
              and hist[0]["author"] == "proof painter", hist)
    log.check("lom sees a clean document", lom("status", "--repo", DOC)["changes"] == [])
    log.check("the author is remembered", ctl.settings.author == "proof painter")
    second = hist[0]["id"]
    yield from wait_for(lambda: ctl.versions.thumbnail_count() == 2, 120, "thumbnails of both versions")
    store = ctl.store_folder()
    log.check("the thumbnails are cached by version id", all(ctl.cache.lookup(store, c["id"]) for c in hist), store)

    log.begin("record one ticked layer")
    paint("Color", 300, 200, 120, 12, (0, 200, 0, 255))
    paint("Sketch", 100, 300, 160, 10, (200, 0, 0, 255))
    yield from save_in_krita(ctl)
    states = {l.name: l.state for l in ctl.tree.layers}
    log.check("Color and Sketch changed", states["Color"] == "changed" and states["Sketch"] == "changed", states)
    ctl.layers.set_checked([color_key])
    docker.tabs.setCurrentIndex(1)
    shots(docker, "changes")
    yield from action_ok(ctl, ctl.record("green on Color only", None, ctl.layers.checked_keys()), log,
                         "record ticked layers")
    partial = lom("log", "--repo", DOC, "--limit", "1")["commits"][0]
    log.check("lom holds the layer version", partial["message"] == "green on Color only")
    layers = {l["name"]: l["state"] for l in lom("layers", "--repo", DOC)["layers"]}
    log.check("only Sketch differs from the new version", layers["Color"] == "unchanged"
              and layers["Sketch"] == "changed", layers)
    yield from wait_for(lambda: ctl.versions.thumbnail_count() == 3, 120, "the ticked version's thumbnail")
    log.check("its thumbnail is the version before it, marked", ctl.versions.borrowed(partial["id"]) == second,
              ctl.versions.borrowed(partial["id"]))

    log.begin("throw away: the question")
    q = questions.throw_away_question(ctl.situation())
    box = dialogs.ThrowAwayDialog(q, docker)
    log.check("Cancel is the default button, and nothing is chosen at first",
              box.cancel.isDefault() and not box.throw.isEnabled())
    log.check("the layers that change are listed", "Sketch" in q.details[questions.Choice.THROW_ALL], q.details)
    dialog_shot(box, "throw-away")

    log.begin("throw away what is not saved: Krita undoes it")
    yield from action_ok(ctl, ctl.record("sketch line", "proof painter"), log, "record the sketch")
    tip = lom("log", "--repo", DOC, "--limit", "1")["commits"][0]["id"]
    ref_tip = reference(tip, "ref-tip")
    stroke_undoable()
    yield from pause(0.5)
    log.check("the unsaved change shows", same_png(render("throw-before"), ref_tip)[0] == 1)
    canvas = win.activeView().canvas()
    canvas.setZoomLevel(2.0)
    yield from pause(0.3)
    zoom = canvas.zoomLevel()
    asker.expect(_choice("THROW_UNSAVED"))
    yield from action_ok(ctl, ctl.throw_away(), log, "throw away what is not saved")
    rc, detail = same_png(render("throw-unsaved-after"), ref_tip)
    log.check("Krita shows the saved painting", rc == 0, detail)
    log.check("without reopening it: the view keeps its zoom, and Redo is there",
              abs(win.activeView().canvas().zoomLevel() - zoom) < 0.02 * zoom
              and app.action("edit_redo").isEnabled(), win.activeView().canvas().zoomLevel())
    log.check("Krita sees it as saved", not active().modified())
    win.activeView().canvas().resetZoom()

    log.begin("throw away everything since the last version: kept aside")
    paint("Sketch", 20, 420, 200, 12, (30, 30, 200, 255))
    yield from save_in_krita(ctl)
    asker.expect(_choice("THROW_ALL"))
    yield from action_ok(ctl, ctl.throw_away(), log, "throw away everything")
    log.check("lom sees a clean document", lom("status", "--repo", DOC)["changes"] == [])
    rc, detail = same_png(render("throw-all-after"), ref_tip)
    log.check("Krita shows the last version", rc == 0, detail)
    kept = lom("stash-list", "--repo", DOC)["stashes"]
    log.check("what was thrown away waits in Set aside", len(kept) == 1 and kept[0]["label"].startswith("Thrown away"),
              kept)
    log.check("the docker says how long", "30 days" in ctl.last_result[2], ctl.last_result)
    lom("stash-drop", "--repo", DOC, "--id", kept[0]["id"])

    log.begin("branches")
    yield from action_ok(ctl, ctl.create_branch("sketch"), log, "new branch")
    log.check("lom is on the new branch", lom("branches", "--repo", DOC)["current"] == "sketch")
    paint("Sketch", 20, 20, 300, 20, (90, 30, 160, 255))
    asker.expect(_choice("SAVE_FIRST"))
    yield from action_ok(ctl, ctl.record("purple sketch line", "proof painter"), log, "record on sketch")
    log.check("the docker asked to save first", "save it first" in asker.asked[-1].text, asker.asked[-1])
    q = questions.question_before("switch", ctl.situation(), "main")
    log.check("the switch question says Krita reopens the painting", "undo history" in q.note, q.note)
    box, _ = dialogs.question_box(q, docker)
    dialog_shot(box, "switch")
    asker.expect(_choice("GO"))
    yield from action_ok(ctl, ctl.switch("main"), log, "switch to main")
    log.check("lom is on main", lom("status", "--repo", DOC)["branch"] == "main")
    rc, detail = same_png(render("switch-main"), ref_tip)
    log.check("Krita shows main's pixels", rc == 0, detail)
    docker.tabs.setCurrentIndex(2)
    shots(docker, "branches")

    log.begin("set aside, then bring back into a painting painted on meanwhile")
    paint("Color", 500, 60, 80, 80, (255, 128, 0, 255))
    q = questions.question_before("stash", ctl.situation())
    box, _ = dialogs.question_box(q, docker)
    dialog_shot(box, "set-aside")
    asker.expect(_choice("GO"))
    yield from action_ok(ctl, ctl.set_aside("orange square"), log, "set aside")
    stashes = lom("stash-list", "--repo", DOC)["stashes"]
    log.check("lom holds the set-aside work", [s["label"] for s in stashes] == ["orange square"], stashes)
    rc, detail = same_png(render("stash-after"), ref_tip)
    log.check("Krita shows the last version again", rc == 0, detail)
    paint("Color", 20, 300, 60, 60, (0, 90, 0, 255))
    yield from save_in_krita(ctl)
    painted = render("painted-meanwhile")
    before = names()
    yield from action_ok(ctl, ctl.bring_back(stashes[0]["id"]), log, "bring back")
    after = names()
    log.check("the set-aside Color came in as a new layer, on top", after == before + ["Color [2]"], after)
    node = active().nodeByName("Color [2]")
    log.check("it came in hidden: the painting still has Color", node is not None and not node.visible())
    log.check("the docker says so", "hidden" in ctl.last_result[2] and "Color [2]" in ctl.last_result[2]
              and "hidden" in docker.messageLabel.text(), ctl.last_result)
    rc, detail = same_png(render("brought-back"), painted)
    log.check("the picture looks as it did", rc == 0, detail)
    log.check("the new layer is the active one", active().activeNode() is not None
              and active().activeNode().name() == "Color [2]",
              active().activeNode().name() if active().activeNode() else None)
    listed = kritadoc.layers_view(win)
    log.check("Krita's layer list shows it, chosen", listed is not None and listed.isEnabled()
              and listed.currentIndex().data() == "Color [2]",
              listed.currentIndex().data() if listed is not None else None)
    docker.tabs.setCurrentIndex(3)
    shots(docker, "brought-back")
    yield from undo_in_krita()
    log.check("Krita's Undo takes it away", names() == before, names())
    yield from wait_for(lambda: ctl.idle(), 30, "the docker")
    log.check("the docker still counts the painting as not saved (its file has the layer)",
              ctl.krita_modified())

    log.begin("bring back a layer")
    before = names()
    yield from action_ok(ctl, ctl.restore_layer(first, color_key), log, "bring back a layer")
    after = names()
    new = [n for n in after if n not in before]
    log.check("Krita shows the layer from the first version, above Color",
              len(new) == 1 and new[0].startswith("Color (") and after.index(new[0]) == after.index("Color") + 1,
              after)
    log.check("it is the active layer, chosen in Krita's layer list", active().activeNode().name() == new[0]
              and kritadoc.layers_view(win).currentIndex().data() == new[0])
    log.check("the docker names it", new[0] in ctl.last_result[2], ctl.last_result)
    yield from undo_in_krita()
    log.check("Krita's Undo takes it away", names() == before, names())
    app.action("edit_redo").trigger()
    active().waitForDone()
    yield from pause(0.3)
    log.check("and Redo brings it back", names() == after, names())

    log.begin("go back to a version")
    asker.expect(_choice("VERSION_FIRST"))
    target = ctl.versions.version(first)
    q = questions.question_before("go-back", questions.Situation(last=ctl.last_title()), "First version")
    box, _ = dialogs.question_box(q, docker)
    log.check("Cancel is the default", box.defaultButton() is not None
              and box.defaultButton().text() == q.label(questions.Choice.CANCEL))
    dialog_shot(box, "go-back")
    yield from action_ok(ctl, ctl.go_back(first), log, "go back")
    log.check("the changes were recorded first", lom("log", "--repo", DOC, "--limit", "1")["commits"][0]["message"]
              .startswith("Before going back"), target.message if target else None)
    rc, detail = same_png(render("went-back"), reference(first, "ref-first"))
    log.check("Krita shows the first version", rc == 0, detail)
    log.check("lom sees it as a change not yet recorded", lom("status", "--repo", DOC)["changes"] ==
              [{"path": "art.kra", "status": "M"}])
    asker.expect(_choice("GO"))
    yield from action_ok(ctl, ctl.go_back(second), log, "go on to another version")
    log.check("from one old version to another, nothing asked but going", len(asker.answers) == 0)
    rc, detail = same_png(render("went-back-second"), reference(second, "ref-second"))
    log.check("Krita shows that version", rc == 0, detail)
    docker.tabs.setCurrentIndex(0)
    shots(docker, "history")
    d = docker.preview(second, modal=False)
    yield from wait_for(lambda: d.picture.pixmap() is not None and not d.picture.pixmap().isNull(), 60,
                        "the larger picture")
    dialog_shot(d, "preview")
    yield from action_ok(ctl, ctl.record("back to the red stroke", "proof painter"), log, "record it")

    log.begin("open a past version beside")
    count = len(app.documents())
    yield from action_ok(ctl, ctl.open_beside(first), log, "open beside", path=None)
    beside = active()
    log.check("a second document opened", len(app.documents()) == count + 1)
    log.check("it is named by the version's message",
              os.path.basename(beside.fileName()) == "art — First version.kra", beside.fileName())
    yield from wait_for(lambda: ctl.doc_path == beside.fileName(), 30, "the docker to follow")
    log.check("the docker says it is a copy of an old version", "copy of an old version" in docker.stateLine.title,
              docker.stateLine.title)
    rc, detail = same_png(export_png(beside, os.path.join(driver.OUT, "beside.png")), reference(first, "ref-first"))
    log.check("it shows the first version", rc == 0, detail)
    folder = os.path.dirname(beside.fileName())
    beside.setBatchmode(True)
    beside.save()
    beside.waitForDone()
    yield from pause(0.3)
    log.check("saving it warns: Save As keeps it", "Save As" in docker._message[1], docker._message)
    beside.close()
    yield from pause(0.5)
    log.check("its folder goes with its tab", not os.path.exists(folder), folder)
    app.setActiveDocument(next(d for d in app.documents() if d.fileName() == DOC))
    yield from settle(ctl, "the docker to come back to the painting")

    log.begin("show changes since a version")
    count = len(app.documents())
    yield from action_ok(ctl, ctl.show_changes(first), log, "show changes", path=None)
    picture = active()
    log.check("the picture opened as a document", len(app.documents()) == count + 1
              and "changes since" in picture.fileName(), picture.fileName())
    picture.close()
    app.setActiveDocument(next(d for d in app.documents() if d.fileName() == DOC))
    yield from settle(ctl, "the docker to come back to the painting")

    log.begin("make a timelapse")
    docker.tabs.setCurrentIndex(0)
    docker.historyView.setCurrentIndex(ctl.versions.index(1, 0))
    since = ctl.versions.versions[1]
    d = docker.open_timelapse(modal=False)
    log.check("it offers the selected version as the start", d.fromRadio.isEnabled()
              and words.version_title(since.message, since.id) in d.fromRadio.text(), d.fromRadio.text())
    log.check("the file goes beside the painting", d.pathEdit.text() == os.path.join(WORK, "art timelapse.mp4"),
              d.pathEdit.text())
    d.formatBox.setCurrentIndex(d.formatBox.findData("gif"))
    d.sizeBox.setCurrentIndex(d.sizeBox.findData(480))
    d.fromRadio.setChecked(True)
    out = d.pathEdit.text()
    log.check("choosing GIF names a .gif", out == os.path.join(WORK, "art timelapse.gif"), out)
    dialog_shot(d, "timelapse")
    d = docker.open_timelapse(modal=False)
    d.formatBox.setCurrentIndex(d.formatBox.findData("gif"))
    d.sizeBox.setCurrentIndex(d.sizeBox.findData(480))
    d.fromRadio.setChecked(True)
    progress.clear()
    d.accept()
    listed = os.listdir(WORK) + [os.path.basename(out)]
    log.check("it runs in the background", ctl.busy(), ctl.last_result)
    yield from settle(ctl, "the timelapse")
    title, ok, sentence = ctl.last_result
    log.check("the timelapse is made", ok and os.path.exists(out), sentence)
    with open(out, "rb") as f:
        log.check("it is a GIF", f.read(6) in (b"GIF87a", b"GIF89a"))
    log.check("the docker says what was made", sentence.startswith("Made “art timelapse.gif”: ")
              and "frames" in sentence and "×" in sentence and sentence in docker.messageLabel.toolTip(), sentence)
    log.check("and offers its folder", docker.made_box is not None and docker.made_box.isVisible()
              and docker.made_box.text() == sentence)
    if caps.progress:
        log.check("with lom's progress", any(p[0] == "writing the timelapse" for p in progress), progress[-3:])
    docker.made_box.close()
    log.check("a file that is there is not replaced unasked", not ctl.make_timelapse(out, 480)
              and "already" in ctl.last_result[2], ctl.last_result)
    before = os.path.getsize(out)
    yield from action_ok(ctl, ctl.make_timelapse(out, 64, since.id, replace=True), log, "replace the timelapse")
    log.check("replaced when chosen, with nothing left beside it", os.path.getsize(out) < before
              and sorted(os.listdir(WORK)) == sorted(listed), (before, os.listdir(WORK)))
    docker.made_box.close()
    os.unlink(out)

    log.begin("record on save, for this painting")
    ctl.set_commit_on_save(True)
    paint("Notes", 10, 400, 200, 30, (40, 40, 40, 255))
    doc = active()
    doc.setBatchmode(True)
    before = len(lom("log", "--repo", DOC)["commits"])
    log.check("Krita saves", doc.save())
    yield from wait_for(lambda: ctl.idle() and len(lom("log", "--repo", DOC)["commits"]) == before + 1, 120,
                        "the version recorded on save")
    newest = lom("log", "--repo", DOC, "--limit", "1")["commits"][0]["message"]
    log.check("its message names the changed layers", newest.startswith("Saved in Krita: ") and "Notes" in newest,
              newest)
    ctl.set_commit_on_save(False)
    dialog_shot(dialogs.RecordDialog("Record a version of “art”", "changed Notes", "proof painter", docker), "record")
    docker.tabs.setCurrentIndex(0)
    yield from pause(1)
    shots(docker, "final")

    log.begin("a second action while one runs is refused")
    big = ctl.create_branch("side")
    second_try = ctl.create_branch("other")
    log.check("the second action is refused", big and not second_try and "Wait until" in ctl.last_result[2],
              ctl.last_result)
    yield from settle(ctl, "the first action")

    log.begin("lom missing")
    good = ctl.settings.lom_path
    ctl.set_lom_path("/nonexistent/lom")
    yield from wait_for(lambda: ctl.idle() and ctl.problem is not None, 30, "the docker to notice")
    log.check("the docker says where lom was looked for", "/nonexistent/lom" in ctl.problem, ctl.problem)
    log.check("it shows the sentence", "/nonexistent/lom" in docker.messageLabel.toolTip())
    log.check("actions are refused with it", not ctl.record("x") and ctl.last_result[2] == ctl.problem)
    log.check("Settings stays at hand", docker.settingsAction.isEnabled())
    settings = docker.open_settings(modal=False)
    log.check("the path field is open to correct it", settings.pathEdit.isEnabled()
              and settings.browseButton.isEnabled(), settings.pathEdit.text())
    dialog_shot(settings, "settings")
    ctl.set_lom_path(good)
    yield from wait_for(lambda: ctl.idle() and ctl.problem is None and ctl.status is not None, 30, "lom again")
    log.check("the store checks clean", lom("check", "--repo", DOC, "--scrub", "true")["ok"])
    if caps.progress:
        log.check("the docker received lom's progress events", progress, len(progress))
    driver.log.write(screenshots=SHOTS)


def _choice(name):
    from lom_docker import questions
    return getattr(questions.Choice, name)
