"""The Versions docker in a real Krita: every action through the code its
buttons call, with what Krita shows and what lom's store holds checked
after each step."""

import os
import shutil

from krita import Krita
from PyQt5.QtWidgets import QApplication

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
            return question.choices[-1]         # Cancel
        choice = self.answers.pop(0)
        if choice not in question.choices:
            driver.log.write(bad_choice=str(choice), offered=[str(c) for c in question.choices],
                             step_name=driver.log.step)
            return question.choices[-1]
        return choice

    def choose_layer(self, title, tree):
        return None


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


def render(name):
    return export_png(active(), os.path.join(driver.OUT, name + ".png"))


def reference(commit, name):
    """Krita's picture of a version: exported by lom, opened and exported by Krita."""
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
    return png


def shots(docker, name):
    window = Krita.instance().activeWindow().qwindow()
    QApplication.processEvents()
    for widget, suffix in ((docker, "docker"), (window, "window")):
        path, colors = grab(widget, "%s-%s" % (name, suffix))
        driver.log.check("screenshot %s-%s is not blank" % (name, suffix), colors >= 16, "%d colours" % colors)
        SHOTS.append(path)


def run(log):
    app = Krita.instance()
    win = app.activeWindow()
    win.qwindow().resize(1600, 1000)
    docker = next((d for d in app.dockers() if d.objectName() == "lomVersionsDocker"), None)
    log.check("the Versions docker is loaded", docker is not None, [d.objectName() for d in app.dockers()][:60])
    # Room for the docker in the screenshots: the dockers that share its
    # column step aside (the Layers docker stays).
    for d in app.dockers():
        if d.windowTitle() in ("Advanced Color Selector", "Brush Presets", "Tool Options"):
            d.hide()
    docker.show()
    docker.raise_()
    ctl = docker.controller
    progress = []
    ctl.progress.connect(lambda step, done, total: progress.append((step, done, total)))
    asker = ScriptedAsker()
    ctl.asker = asker

    log.begin("open the document")
    shutil.copy(FIXTURE, DOC)
    doc = app.openDocument(DOC)
    log.check("Krita opens the fixture", doc is not None)
    win.addView(doc)
    yield from settle(ctl, "the docker to read an untracked document")
    log.check("the docker sees an untracked painting", not ctl.status.tracked)
    log.check("Start tracking is offered", docker.trackButton.isVisible())
    caps = ctl.caps
    log.check("the docker asked lom its version", caps is not None)
    log.note(version=caps.version)
    if caps.notice():
        log.check("an older lom is named with the install line", "install" in docker.versionLabel.text()
                  and "1.0.0 or newer" in docker.messageLabel.text(), docker.versionLabel.text())

    log.begin("start tracking")
    yield from action_ok(ctl, ctl.start_tracking(), log, "start tracking")
    hist = lom("log", "--repo", DOC)["commits"]
    log.check("lom holds the first version", [c["message"] for c in hist] == ["First version"], hist)
    log.check("the history shows it", [v.message for v in ctl.versions.versions] == ["First version"])
    first = hist[0]["id"]
    color_key = next(l.key for l in ctl.tree.layers if l.name == "Color")

    log.begin("paint, save, commit")
    paint("Color", 40, 40, 200, 16, (0, 0, 255, 255))
    log.check("Krita holds an unsaved change", active().modified())
    yield from save_in_krita(ctl)
    log.check("the docker shows the change", ctl.status.changed and
              [l.name for l in ctl.tree.layers if l.state == "changed"] == ["Color"],
              [(l.name, l.state) for l in ctl.tree.layers])
    yield from action_ok(ctl, ctl.commit("a red stroke", "proof painter"), log, "commit")
    hist = lom("log", "--repo", DOC)["commits"]
    log.check("lom holds the version", [c["message"] for c in hist] == ["a red stroke", "First version"]
              and hist[0]["author"] == "proof painter", hist)
    log.check("lom sees a clean document", lom("status", "--repo", DOC)["changes"] == [])
    log.check("the author is remembered", ctl.settings.author == "proof painter")
    if caps.thumbnails:
        yield from wait_for(lambda: ctl.versions.thumbnail_count() == 2, 120, "thumbnails of both versions")
        store = ctl.store_folder()
        log.check("the thumbnails are cached by version id",
                  all(ctl.cache.lookup(store, c["id"]) for c in hist), store)
    else:
        log.skip("lom has no thumbnail command")
    docker.tabs.setCurrentIndex(0)
    shots(docker, "history")

    log.begin("commit one chosen layer")
    paint("Color", 300, 200, 120, 12, (0, 200, 0, 255))
    paint("Sketch", 100, 300, 160, 10, (200, 0, 0, 255))
    yield from save_in_krita(ctl)
    states = {l.name: l.state for l in ctl.tree.layers}
    log.check("Color and Sketch changed", states["Color"] == "changed" and states["Sketch"] == "changed", states)
    ctl.layers.set_checked([color_key])
    docker.tabs.setCurrentIndex(1)
    docker.messageEdit.setPlainText("green on Color only")
    shots(docker, "changes")
    yield from action_ok(ctl, ctl.commit("green on Color only", None, ctl.layers.checked_keys()), log,
                         "commit checked layers")
    log.check("lom holds the layer version", lom("log", "--repo", DOC, "--limit", "1")["commits"][0]["message"]
              == "green on Color only")
    status = lom("status", "--repo", DOC)
    log.check("Sketch stays changed", status["changes"] == [{"path": "art.kra", "status": "M"}], status)
    layers = {l["name"]: l["state"] for l in lom("layers", "--repo", DOC)["layers"]}
    log.check("only Sketch differs from the new version", layers["Color"] == "unchanged"
              and layers["Sketch"] == "changed", layers)

    log.begin("discard an unsaved change")
    tip = lom("log", "--repo", DOC, "--limit", "1")["commits"][0]["id"]
    ref_tip = reference(tip, "ref-tip")
    paint("Background", 0, 0, 64, 64, (255, 255, 0, 255))
    dirty = render("discard-before")
    log.check("the unsaved change shows", same_png(dirty, ref_tip)[0] == 1)
    canvas = win.activeView().canvas()
    canvas.setZoomLevel(2.0)
    canvas.setRotation(15.0)
    yield from pause(0.5)
    zoom, rotation = canvas.zoomLevel(), canvas.rotation()
    asker.expect(_choice("THROW_AWAY"))
    yield from action_ok(ctl, ctl.discard(), log, "discard")
    log.check("the docker asked first", len(asker.asked) == 1 and "not saved" in asker.asked[-1].text,
              [q.text for q in asker.asked])
    after = render("discard-after")
    rc, detail = same_png(after, ref_tip)
    log.check("Krita shows the last version's pixels", rc == 0, detail)
    log.check("the reloaded document is clean and shown once", not active().modified()
              and ctl.krita_modified() is False)
    log.check("lom sees a clean document", lom("status", "--repo", DOC)["changes"] == [])
    canvas = win.activeView().canvas()
    log.check("the view keeps its zoom and rotation", abs(canvas.zoomLevel() - zoom) < 0.02 * zoom
              and abs(canvas.rotation() - rotation) < 0.5,
              "zoom %s -> %s, rotation %s -> %s" % (zoom, canvas.zoomLevel(), rotation, canvas.rotation()))
    canvas.resetZoom()
    canvas.resetRotation()

    log.begin("branches")
    yield from action_ok(ctl, ctl.create_branch("sketch"), log, "create branch")
    log.check("lom is on the new branch", lom("branches", "--repo", DOC)["current"] == "sketch")
    log.check("the docker lists both", sorted(b.name for b in ctl.branches.branches) == ["main", "sketch"])
    paint("Sketch", 20, 20, 300, 20, (90, 30, 160, 255))
    asker.expect(_choice("SAVE_FIRST"))
    yield from action_ok(ctl, ctl.commit("purple sketch line", "proof painter"), log, "commit on sketch")
    log.check("the docker asked to save first", "save first" in asker.asked[-1].text)
    log.check("lom holds it on sketch", lom("log", "--repo", DOC, "--branch", "sketch", "--limit", "1")
              ["commits"][0]["message"] == "purple sketch line")
    ref_sketch = reference(lom("log", "--repo", DOC, "--limit", "1")["commits"][0]["id"], "ref-sketch")
    yield from action_ok(ctl, ctl.switch("main"), log, "switch to main")
    log.check("lom is on main", lom("status", "--repo", DOC)["branch"] == "main")
    rc, detail = same_png(render("switch-main"), ref_tip)
    log.check("Krita shows main's pixels", rc == 0, detail)
    docker.tabs.setCurrentIndex(2)
    shots(docker, "branches")

    log.begin("set aside and bring back")
    paint("Color", 500, 60, 80, 80, (255, 128, 0, 255))
    asker.expect(_choice("SAVE_FIRST"))
    yield from action_ok(ctl, ctl.stash("orange square"), log, "set aside")
    stashes = lom("stash-list", "--repo", DOC)["stashes"]
    log.check("lom holds the set-aside work", [s["label"] for s in stashes] == ["orange square"], stashes)
    log.check("lom sees a clean document", lom("status", "--repo", DOC)["changes"] == [])
    rc, detail = same_png(render("stash-after"), ref_tip)
    log.check("Krita shows the last version again", rc == 0, detail)
    docker.tabs.setCurrentIndex(3)
    shots(docker, "set-aside")
    yield from action_ok(ctl, ctl.stash_pop(stashes[0]["id"]), log, "bring back")
    log.check("lom sees the work back", lom("status", "--repo", DOC)["changes"] ==
              [{"path": "art.kra", "status": "M"}])
    popped = render("stash-popped")
    log.check("Krita shows the orange square again", same_png(popped, ref_tip)[0] == 1)

    log.begin("switch over changes: record a version first")
    asker.expect(_choice("VERSION_FIRST"))
    yield from action_ok(ctl, ctl.switch("sketch"), log, "switch with changes")
    main_log = lom("log", "--repo", DOC, "--branch", "main", "--limit", "1")["commits"][0]
    log.check("the changes became a version on main naming the layer",
              main_log["message"] == "Before switching to sketch: changed Color", main_log)
    rc, detail = same_png(render("switch-sketch"), ref_sketch)
    log.check("Krita shows sketch's pixels", rc == 0, detail)

    log.begin("open a past version beside")
    count = len(app.documents())
    yield from action_ok(ctl, ctl.open_beside(first), log, "open beside", path=None)
    beside = active()
    log.check("a second document opened", len(app.documents()) == count + 1)
    log.check("it is titled with the name and the short id",
              os.path.basename(beside.fileName()) == "art (%s).kra" % first[:7], beside.fileName())
    yield from wait_for(lambda: ctl.doc_path == beside.fileName(), 30, "the docker to follow")
    log.check("the docker says it is a version opened beside", "opened beside" in docker.stateLabel.text())
    rc, detail = same_png(export_png(beside, os.path.join(driver.OUT, "beside.png")), reference(first, "ref-first"))
    log.check("it shows the first version", rc == 0, detail)
    log.check("the working document is untouched", lom("status", "--repo", DOC)["changes"] == [])
    shots(docker, "beside")
    beside.close()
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

    log.begin("bring back a layer")
    if caps.restore_layer:
        before = len(active().topLevelNodes())
        yield from action_ok(ctl, ctl.restore_layer(first, color_key), log, "bring back a layer")
        names = [n.name() for n in active().topLevelNodes()]
        log.check("Krita shows the layer from the first version",
                  len(names) == before + 1 and any(n.startswith("Color (") for n in names), names)
        status = lom("status", "--repo", DOC)
        log.check("lom sees the added layer as a change", status["changes"] == [{"path": "art.kra", "status": "M"}])
        added = [l["name"] for l in lom("layers", "--repo", DOC)["layers"] if l["state"] == "added"]
        log.check("lom lists it as added", len(added) == 1 and added[0].startswith("Color ("), added)
    else:
        log.skip("lom has no restore-layer command")

    log.begin("commit on save")
    ctl.settings.commit_on_save = True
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
    log.check("lom sees a clean document", lom("status", "--repo", DOC)["changes"] == [])
    ctl.settings.commit_on_save = False
    docker.tabs.setCurrentIndex(0)
    yield from pause(1)
    shots(docker, "final")

    log.begin("a second action while one runs is refused")
    big = ctl.create_branch("side")
    second = ctl.create_branch("other")
    log.check("the second action is refused", big and not second and "Wait until" in ctl.last_result[2],
              ctl.last_result)
    yield from settle(ctl, "the first action")

    log.begin("lom missing")
    good = ctl.settings.lom_path
    ctl.set_lom_path("/nonexistent/lom")
    yield from wait_for(lambda: ctl.idle() and ctl.problem is not None, 30, "the docker to notice")
    log.check("the docker says where lom was looked for and how to install it",
              "/nonexistent/lom" in ctl.problem and "install" in ctl.problem, ctl.problem)
    log.check("it shows the sentence", "/nonexistent/lom" in docker.messageLabel.text())
    log.check("actions are refused with it", not ctl.commit("x") and ctl.last_result[2] == ctl.problem)
    ctl.set_lom_path(good)
    yield from wait_for(lambda: ctl.idle() and ctl.problem is None and ctl.status is not None, 30, "lom again")
    log.check("the store checks clean", lom("check", "--repo", DOC, "--scrub", "true")["ok"])
    if caps.progress:
        log.check("the docker received lom's progress events", progress, len(progress))
    else:
        log.skip("lom has no progress events")
    driver.log.write(screenshots=SHOTS)


def _choice(name):
    from lom_docker import questions
    return getattr(questions.Choice, name)
