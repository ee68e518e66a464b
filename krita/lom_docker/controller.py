"""The docker's actions: what each button does, from the question asked
first to what Krita shows after. The decisions come from questions, the
command lines from commands, the commands run through runner, the lists
live in models, what is done inside Krita in kritadoc; the widgets only
call these methods and show the signals.

lom works on the saved file, Krita on its copy in memory. Layers that a lom
command adds to the saved file (a layer brought back, set-aside work merged
in) are brought into the open painting too, as one step of Krita's undo
history; until Krita saves again, the docker treats the painting as holding
unsaved changes, so that a version is never recorded from a saved file that
differs from what Krita shows."""

import datetime
import getpass
import os
import shutil
import tempfile
import time

from krita import Krita
from PyQt5.QtCore import QObject, QStandardPaths, QTimer, pyqtSignal

from . import answers, commands, kritadoc, questions, words
from .dialogs import DialogAsker
from .models import BranchesModel, LayersModel, StashesModel, VersionsModel, shown_label
from .questions import Choice, Step
from .runner import Job, Later, LomReader, LomRunner, ThumbnailMaker
from .settings import Settings
from .storewatch import StoreWatcher
from .thumbcache import ThumbnailCache
from .words import tr

REFRESH_GAP_S = 1.0
THUMB_CACHE_BYTES = 256 * 1024 * 1024


def _user_name():
    try:
        return getpass.getuser()
    except (KeyError, OSError):
        return ""


def _now():
    return datetime.datetime.now(datetime.timezone.utc)


def _stat(path):
    try:
        st = os.stat(words.fs_path(path))
    except OSError:
        return None
    return st.st_size, st.st_mtime_ns


class VersionsController(QObject):
    stateChanged = pyqtSignal()               # status, tracking, lists
    message = pyqtSignal(str, str)            # "error" | "info" | "", sentence
    busyChanged = pyqtSignal(bool, str)       # busy, action name
    progress = pyqtSignal(str, int, int)      # step, done, total
    refreshed = pyqtSignal()
    actionFinished = pyqtSignal(str, bool)    # action name, ok
    previewReady = pyqtSignal(str, str)       # version id, picture
    timelapseMade = pyqtSignal(str, str)      # file, what it holds

    def __init__(self, parent=None):
        super().__init__(parent)
        self.settings = Settings()
        self.asker = DialogAsker(lambda: None)
        cache_root = os.path.join(QStandardPaths.writableLocation(QStandardPaths.GenericCacheLocation),
                                  "lom-docker", "thumbnails")
        self.cache = ThumbnailCache(cache_root)
        self.versions = VersionsModel(parent=self)
        self.layers = LayersModel(self)
        self.branches = BranchesModel(self)
        self.stashes = StashesModel(self)
        self.runner = LomRunner(self.lom_path, self)
        self.reader = LomReader(self.lom_path, self)
        self.thumbs = ThumbnailMaker(self.lom_path, self.cache, self)
        self.watcher = StoreWatcher(parent=self)
        self.tracker = kritadoc.PaintedTracker()
        self.runner.started.connect(self._job_started)
        self.runner.progress.connect(lambda action, step, done, total: self.progress.emit(step, done, total))
        self.runner.finished.connect(self._job_finished)
        self.reader.done.connect(self._refresh_done)
        self.thumbs.ready.connect(self._thumbnail_ready)
        self.watcher.changed.connect(self._store_changed)

        self.doc_path = ""
        self.status = None          # answers.Status once read
        self.history = None
        self.tree = None
        self.caps = None            # commands.Capabilities once lom answered --version
        self.problem = None         # why lom cannot be used at all
        self.beside = {}            # file opened beside -> (working document, version id, its folder)
        self.holds = {}             # painting -> (version gone back to, the file's size and time then)
        self.disk_ahead = set()     # paintings whose saved file holds layers Krita has not saved since
        self.last_result = None     # (action, ok, sentence) of the last action
        self.inserted = None        # uuids of the layers the last action brought into the painting
        self.log_limit = commands.LOG_PAGE
        self._sentence = None       # what the running action will say when it succeeds
        self._refresh_wanted = False
        self._last_refresh = 0.0
        self._own_save = None
        self._save_commit_wanted = False
        self._timer = QTimer(self)
        self._timer.setSingleShot(True)
        self._timer.timeout.connect(self._maybe_refresh)
        self._pruned = False

        notifier = Krita.instance().notifier()
        notifier.imageSaved.connect(self._image_saved)
        notifier.imageClosed.connect(self._image_closed)

    # ------------------------------------------------------------ lom and settings

    def lom_path(self):
        return commands.find_lom(self.settings.lom_path, os.environ.get("PATH", ""))

    def set_lom_path(self, path):
        self.settings.lom_path = (path or "").strip()
        self.caps = None
        self.problem = None
        self.request_refresh()

    def commit_on_save(self):
        return self.settings.commit_on_save_for(self.doc_path)

    def set_commit_on_save(self, on):
        self.settings.set_commit_on_save_for(self.doc_path, on)

    def author(self):
        saved = self.settings.author
        name = Krita.instance().readSetting("Author", "active-profile", "")
        data_home = QStandardPaths.writableLocation(QStandardPaths.GenericDataLocation)
        text = None
        p = words.profile_path(data_home, name)
        if p:
            try:
                with open(p, encoding="utf-8") as f:
                    text = f.read(1 << 20)
            except OSError:
                text = None
        return words.default_author(saved, text, _user_name())

    def set_author(self, name):
        self.settings.author = name.strip()

    def busy(self):
        return self.runner.busy

    def idle(self):
        """Nothing running, queued or about to refresh (for tests and tools)."""
        return (not self.runner.busy and not self.reader.busy and not self._refresh_wanted
                and not self._save_commit_wanted and self.thumbs.idle)

    # ------------------------------------------------------------ following Krita

    def follow_active_document(self):
        doc = kritadoc.active_document()
        path = doc.fileName() if doc is not None else ""
        if doc is None:
            path = None             # no painting at all
        if path != self.doc_path:
            self.doc_path = path
            self.watcher.watch(None)
            self.status = self.history = self.tree = None
            self.log_limit = commands.LOG_PAGE
            self.versions.set_history(None, {})
            self.layers.set_tree(None)
            self.branches.set_branches([])
            self.stashes.set_stashes([])
            self.tracker.reset(path)
            self.layers.set_painted([])
            self.message.emit("", "")
            self.stateChanged.emit()
            self.request_refresh()

    def krita_modified(self):
        """Krita shows something its saved file lacks: unsaved changes, or
        the saved file got layers from lom that Krita has not saved since."""
        return kritadoc.is_modified(self.doc_path) or self.doc_path in self.disk_ahead

    def check_painted(self):
        """Looks which layers were painted and not saved; True when that changed."""
        if not self.doc_path or self.doc_path in self.beside:
            return False
        if self.tracker.check(self.doc_path):
            self.layers.set_painted(self.tracker.painted)
            return True
        return False

    def holds_version(self):
        """The saved file is a version gone back to (and unchanged since)."""
        held = self.holds.get(self.doc_path)
        return bool(held and _stat(self.doc_path) == held[1])

    def situation(self):
        st = self.status
        changed = []
        if self.tree is not None:
            c, a, d = answers.changed_layer_names(self.tree)
            changed = c + a + d
        return questions.Situation(
            krita_modified=self.krita_modified(), disk_changed=bool(st is not None and st.changed),
            holds_version=self.holds_version(), last=self.last_title(), painted=self.layers.painted_names(),
            changed=changed)

    def last_title(self):
        """The title of the last version of the painting's branch."""
        tip = self.status.tip if self.status is not None else None
        v = self.versions.version(tip) if tip else None
        if v is not None:
            return words.version_title(v.message, v.id)
        return words.short_id(tip) if tip else ""

    def _image_saved(self, filename):
        if filename in self.beside:
            sentence = tr("This is a copy of an old version, kept in a temporary folder that goes when you close "
                          "it: use File > Save As to keep it.")
            self.message.emit("error", sentence)
            kritadoc.floating_message(filename, sentence)
            return
        if filename != self.doc_path:
            return
        self.disk_ahead.discard(filename)
        self.tracker.reset(filename)
        self.layers.set_painted([])
        if self._own_save == filename:
            self._own_save = None
            return
        if self.commit_on_save() and self.status is not None and self.status.tracked:
            self._save_commit_wanted = True
            self._maybe_save_commit()
        self.request_refresh()

    def _image_closed(self, filename):
        entry = self.beside.pop(filename, None)
        if entry is not None and entry[2]:
            # The copy of an old version goes with its tab.
            shutil.rmtree(entry[2], ignore_errors=True)
        self.disk_ahead.discard(filename)
        self.follow_active_document()

    def _maybe_save_commit(self):
        if not self._save_commit_wanted or self.runner.busy:
            return
        self._save_commit_wanted = False
        path = self.doc_path
        steps = questions.save_commit_steps(path, self.author(), self.caps)

        def after(result):
            doc = result.results.get("commit")
            if doc:
                self._sentence = tr("Saved, and recorded as “{message}”.").format(message=doc.get("message", ""))
            else:
                self._sentence = tr("Saved: nothing changed since the last version.")

        def failed(result):
            kritadoc.floating_message(path, result.error)

        self._run(tr("Recording a version"), steps, after=after, context="save-commit", failed=failed)

    # ------------------------------------------------------------ refresh

    def request_refresh(self):
        """Reads the state again soon: never more than once a second, and
        not while an action runs (it refreshes when it ends)."""
        self._refresh_wanted = True
        self._maybe_refresh()

    def _maybe_refresh(self):
        if not self._refresh_wanted or self.runner.busy or self.reader.busy:
            return
        wait = self._last_refresh + REFRESH_GAP_S - time.monotonic()
        if wait > 0:
            if not self._timer.isActive():
                self._timer.start(int(wait * 1000) + 1)
            return
        self._refresh_wanted = False
        self._start_refresh()

    def _start_refresh(self):
        path = self.doc_path
        if path is None or path in self.beside or words.trackable(path):
            self.status = None
            if self.caps is None and self.problem is None and self.lom_path() is None:
                self.problem = commands.missing_binary_sentence(self.settings.lom_path)
            self.stateChanged.emit()
            self.refreshed.emit()
            return
        self._last_refresh = time.monotonic()
        argvs = {"status": commands.cmd_status(path), "log": commands.cmd_log(path, self.log_limit),
                 "layers": commands.cmd_layers(path), "stashes": commands.cmd_stash_list(path)}
        if self.caps is None:
            argvs["version"] = commands.cmd_version()
        self.reader.read(argvs, os.path.dirname(path))

    def _refresh_done(self, outcomes):
        if "version" in outcomes:
            v = outcomes["version"]
            if v.raw_error in ("lom not found", "failed to start"):
                self.problem = v.error
            else:
                self.problem = None
                self.caps = commands.Capabilities(commands.version_of(v.doc) if v.ok else None)
                if self.caps.notice():
                    self.message.emit("info", self.caps.notice())
        status = outcomes["status"]
        if self.problem:
            self.status = None
            self.message.emit("error", self.problem)
        elif not status.ok and commands.is_untracked(status):
            self.status = answers.UNTRACKED
            self._fill(None, None, [])
        elif not status.ok:
            self.status = None
            self.message.emit("error", status.error)
        else:
            try:
                self.status = answers.parse_status(status.doc)
                hist = answers.parse_log(outcomes["log"].doc) if outcomes["log"].ok else None
                tree = answers.parse_layers(outcomes["layers"].doc) if outcomes["layers"].ok else None
                stashes = answers.parse_stash_list(outcomes["stashes"].doc) if outcomes["stashes"].ok else []
            except answers.LomAnswerError as e:
                self.message.emit("error", tr("lom answered something the docker cannot read: {e}").format(e=e))
            else:
                self._fill(hist, tree, stashes)
                for key in ("log", "layers"):
                    if not outcomes[key].ok:
                        self.message.emit("error", outcomes[key].error)
        self.stateChanged.emit()
        self.refreshed.emit()
        self._maybe_refresh()
        QTimer.singleShot(0, self._drop_expired)

    def _fill(self, hist, tree, stashes):
        self.history, self.tree = hist, tree
        store = self.store_folder()
        ids = [v.id for v in hist.versions] if hist else []
        paths, borrowed = {}, {}
        if store:
            for vid in ids:
                p = self.cache.lookup(store, vid)
                if p:
                    paths[vid] = p
                    b = self.cache.borrowed(store, vid)
                    if b:
                        borrowed[vid] = b
        self.watcher.watch(store)
        self.versions.set_history(hist, paths, borrowed)
        held = self.holds.get(self.doc_path)
        self.versions.set_holds(held[0] if held and self.holds_version() else None)
        self.layers.set_tree(tree)
        titles = {v.id: words.version_title(v.message, v.id) for v in (hist.versions if hist else [])}
        self.branches.set_branches(self.status.branches if self.status else [], titles)
        self.stashes.set_stashes(stashes)
        if store and self.caps is not None and self.caps.thumbnails and ids:
            if not self._pruned:
                self._pruned = True
                self.cache.prune(THUMB_CACHE_BYTES)
            self.thumbs.request(self.doc_path, store, ids)

    def _thumbnail_ready(self, vid, size, path, borrowed):
        if size == commands.THUMB_SIZE:
            self.versions.set_thumbnail(vid, size, path, borrowed)
        if size == commands.PREVIEW_SIZE:
            self.previewReady.emit(vid, path)

    def _store_changed(self):
        # Another lom changed the store; an action of the docker's own is
        # followed by a refresh anyway.
        if not self.runner.busy:
            self.request_refresh()

    def _drop_expired(self):
        """Thrown-away work leaves the set-aside list once it is old enough."""
        if self.runner.busy or self.caps is None or not self.caps.go_back or self.status is None:
            return
        ids = words.expired(self.stashes.stashes, _now())
        if ids:
            self._run(tr("Tidying thrown-away work"),
                      [Step(Step.LOM, "drop-%d" % n, commands.cmd_stash_drop(self.doc_path, sid))
                       for n, sid in enumerate(ids)])

    def store_folder(self):
        if self.status is None or not self.status.store:
            return None
        return os.path.normpath(os.path.join(os.path.dirname(self.doc_path), self.status.store))

    def show_older(self):
        if self.history is not None and self.history.more:
            self.log_limit += commands.LOG_PAGE
            self.request_refresh()

    # ------------------------------------------------------------ running actions

    def _refuse(self, sentence):
        self.last_result = (None, False, sentence)
        self.message.emit("error", sentence)
        return False

    def _precheck(self, needs_tracking=True, needs=None):
        if self.problem:
            return self._refuse(self.problem)
        if self.runner.busy:
            return self._refuse(tr("Wait until “{action}” is done.").format(action=self.runner.job.title))
        if self.doc_path is None:
            return self._refuse(tr("Open a painting first."))
        why = words.trackable(self.doc_path)
        if why:
            return self._refuse(why)
        if self.doc_path in self.beside:
            return self._refuse(tr("This is a copy of an old version opened beside the painting: go to the "
                                   "painting's own tab to work with its versions."))
        if needs_tracking and (self.status is None or not self.status.tracked):
            return self._refuse(tr("This painting is not tracked yet: press “Start tracking” first."))
        if needs and (self.caps is None or not getattr(self.caps, needs)):
            return self._refuse(tr("This needs a newer lom: install lom {need} or newer, or choose another in "
                                   "Settings.").format(need=".".join(str(x) for x in commands.GOING_BACK_VERSION)))
        return True

    def _ask(self, question):
        return Choice.PROCEED if question is None else self.asker.ask(question)

    def _run(self, title, steps, extra=None, after=None, context=None, failed=None):
        path = self.doc_path
        krita_steps = {Step.SAVE: lambda step, r: self._save(path),
                       Step.RELOAD: lambda step, r: self._reload(path),
                       Step.UNDO_UNSAVED: lambda step, r: Later(
                           lambda resume: kritadoc.undo_unsaved(path, lambda e: self._undone(path, e, resume))),
                       Step.INSERT: lambda step, r: self._insert(path, step, r)}
        krita_steps.update(extra or {})

        def done(result):
            if result.ok and after is not None:
                after(result)
            if not result.ok and failed is not None:
                failed(result)

        self._sentence = None
        self.thumbs.pause(True)
        self.reader.cancel()
        return self.runner.run(Job(title, steps, path, krita_steps, done, context))

    def _save(self, path):
        self._own_save = path
        error = kritadoc.save(path)
        if error:
            self._own_save = None
        else:
            self.disk_ahead.discard(path)
            self.tracker.reset(path)
            self.layers.set_painted([])
        return error

    def _reload(self, path):
        error = kritadoc.reload_in_place(path)
        self.disk_ahead.discard(path)
        self.tracker.reset(path)
        self.layers.set_painted([])
        return error

    def _undone(self, path, error, resume):
        self.disk_ahead.discard(path)
        self.tracker.reset(path)
        self.layers.set_painted([])
        resume(error)

    def _insert(self, path, step, results):
        """Brings what a lom command added to the saved file into the open painting."""
        try:
            if step.key == "stash-pop":
                popped = answers.parse_stash_pop(results["stash-pop"])
                if not popped.merged:
                    return self._reload(path)
                new, above = popped.layers, None
            else:
                restored = answers.parse_restore_layer(results["restore-layer"])
                new, above = [restored.layer], restored.above
        except (answers.LomAnswerError, KeyError) as e:
            return tr("lom answered something the docker cannot read: {e}").format(e=e)

        def start(resume):
            def inserted(error, uuids):
                if not error:
                    self.disk_ahead.add(path)
                    self.inserted = uuids
                resume(error)
            kritadoc.insert_layers(path, path, [l.uuid for l in new], above, inserted)

        return Later(start)

    def _job_started(self, title):
        self.busyChanged.emit(True, title)

    def _job_finished(self, title, result):
        self.busyChanged.emit(False, "")
        self.thumbs.pause(False)
        if result.ok:
            sentence = self._sentence or tr("{action}: done.").format(action=title)
            self.message.emit("info", sentence)
        else:
            sentence = result.error or tr("{action} failed.").format(action=title)
            self.message.emit("error", sentence)
        self._sentence = None
        self.last_result = (title, result.ok, sentence)
        self.actionFinished.emit(title, result.ok)
        self._refresh_wanted = True
        self._last_refresh = 0.0
        QTimer.singleShot(0, self._after_job)

    def _after_job(self):
        self.follow_active_document()
        self._maybe_save_commit()
        self._maybe_refresh()

    # ------------------------------------------------------------ the actions

    def start_tracking(self):
        if not self._precheck(needs_tracking=False):
            return False
        steps = questions.read_plan(self._ask(questions.question_before("record", self.situation())),
                                    self.krita_modified(), [
            Step(Step.LOM, "init", commands.cmd_init(self.doc_path)),
            Step(Step.LOM, "commit", commands.cmd_commit(self.doc_path, tr("First version"), self.author(),
                                                         caps=self.caps))])
        if steps is None:
            return False
        name = words.painting_name(self.doc_path)

        def after(result):
            self._sentence = tr("Tracking “{name}”: its first version is recorded.").format(name=name)

        return self._run(tr("Starting to track"), steps, after=after)

    def record(self, message=None, author=None, layers=None):
        """Records a version of the whole painting, or of the given
        top-level layers (their keys). Without a message the painter is
        asked for one, begun with the layers that changed."""
        if not self._precheck():
            return False
        if layers is not None and not layers:
            return self._refuse(tr("Tick the layers to record first."))
        if message is None:
            summary = answers.changes_summary(self.tree) if self.tree is not None else None
            if layers:
                title = tr("Record the ticked layers of “{name}”").format(name=words.painting_name(self.doc_path))
            else:
                title = tr("Record a version of “{name}”").format(name=words.painting_name(self.doc_path))
            got = self.asker.record(title, summary or "", author or self.author())
            if got is None:
                return False
            message, author = got
        message = (message or "").strip()
        if not message:
            return self._refuse(tr("Write a few words about this version first."))
        author = (author or "").strip() or self.author()
        self.set_author(author)
        action = "record-layers" if layers else "record"
        steps = questions.read_plan(self._ask(questions.question_before(action, self.situation())),
                                    self.krita_modified(), [
            Step(Step.LOM, "commit", commands.cmd_commit(self.doc_path, message, author, layers, self.caps))])
        if steps is None:
            return False
        title = tr("Recording the ticked layers") if layers else tr("Recording a version")

        def after(result):
            self.layers.set_checked([])
            self.holds.pop(self.doc_path, None)
            self._sentence = tr("Recorded “{message}”.").format(message=words.version_title(message))

        return self._run(title, steps, after=after)

    def go_back(self, vid):
        """Makes the painting the version vid again, as changes not yet recorded."""
        if not self._precheck(needs="go_back"):
            return False
        v = self.versions.version(vid)
        target = words.version_title(v.message, vid) if v else words.short_id(vid)
        s = self.situation()
        choice = self._ask(questions.question_before("go-back", s, target))
        path = self.doc_path
        steps = questions.rewrite_plan(choice, path, self.author(), self.caps, s.krita_modified,
                                       commands.cmd_restore(path, vid, self.caps), "restore",
                                       tr("Before going back to “{version}”").format(version=target))
        if steps is None:
            return False

        def after(result):
            try:
                commit, tip = answers.parse_restore(result.results["restore"])
            except (answers.LomAnswerError, KeyError):
                commit, tip = vid, False
            if tip:
                self.holds.pop(path, None)
                self._sentence = tr("The painting is “{version}” again, the branch's last version.").format(
                    version=target)
            else:
                self.holds[path] = (commit, _stat(path))
                self._sentence = tr("The painting is “{version}” again. Record it to make it the newest version, "
                                    "or throw the changes away to come back.").format(version=target)

        return self._run(tr("Going back to “{version}”").format(version=target), steps, after=after)

    def throw_away(self):
        if not self._precheck():
            return False
        s = self.situation()
        q = questions.throw_away_question(s)
        if q is None:
            return self._refuse(tr("Nothing to throw away: the painting is as its last version."))
        choice = self.asker.ask(q)
        label = words.thrown_away_label(_now())
        steps = questions.throw_away_plan(choice, self.doc_path, self.author(), self.caps, s.krita_modified, label)
        if steps is None:
            return False
        last = s.last

        def after(result):
            if choice == Choice.THROW_UNSAVED:
                self._sentence = tr("Undid what was not saved: Redo brings it back until you paint again.")
            elif result.results.get("stash"):
                self.holds.pop(self.doc_path, None)
                self._sentence = tr("Threw away the changes since “{last}”: they wait in Set aside for {days} "
                                    "days.").format(last=last, days=words.THROWN_AWAY_DAYS)
            else:
                self._sentence = tr("The painting is “{last}” again.").format(last=last)

        return self._run(tr("Throwing away changes"), steps, after=after)

    def create_branch(self, name):
        if not self._precheck():
            return False
        name = (name or "").strip()
        if not name:
            return self._refuse(tr("Give the new branch a name."))
        at = self.last_title()

        def after(result):
            self._sentence = tr("New branch “{name}”, from “{at}”.").format(name=name, at=at)

        return self._run(tr("Making the branch “{name}”").format(name=name),
                         [Step(Step.LOM, "create-branch", commands.cmd_create_branch(self.doc_path, name))],
                         after=after)

    def switch(self, branch):
        if not self._precheck():
            return False
        if self.status is not None and branch == self.status.branch:
            return self._refuse(tr("The painting is on “{branch}” already.").format(branch=branch))
        s = self.situation()
        choice = self._ask(questions.question_before("switch", s, branch))
        steps = questions.rewrite_plan(choice, self.doc_path, self.author(), self.caps, s.krita_modified,
                                       commands.cmd_switch(self.doc_path, branch, self.caps), "switch",
                                       tr("Before switching to “{branch}”").format(branch=branch))
        if steps is None:
            return False

        def after(result):
            self.holds.pop(self.doc_path, None)
            self._sentence = tr("The painting is on “{branch}” now.").format(branch=branch)

        return self._run(tr("Switching to “{branch}”").format(branch=branch), steps, after=after)

    def set_aside(self, label):
        if not self._precheck():
            return False
        s = self.situation()
        q = questions.question_before("stash", s)
        if q is None:
            return self._refuse(tr("Nothing to set aside: the painting is as its last version."))
        if self._ask(q) != Choice.GO:
            return False
        label = (label or "").strip()
        steps = questions.set_aside_plan(self.doc_path, self.author(), label, self.caps, s.krita_modified)
        last = s.last

        def after(result):
            self.holds.pop(self.doc_path, None)
            self._sentence = tr("Set aside: the painting is “{last}” again.").format(last=last)

        return self._run(tr("Setting work aside"), steps, after=after)

    def bring_back(self, stash_id):
        """Brings set-aside work back: its layers come into the open painting."""
        if not self._precheck():
            return False
        stash = self.stashes.stash(stash_id)
        label = shown_label(stash) if stash else stash_id
        s = self.situation()
        tip = self.status.tip if self.status else None
        if not s.krita_modified and not s.disk_changed and stash is not None and stash.base in (None, tip):
            if self._ask(questions.question_before("stash-pop-whole", s, label)) != Choice.GO:
                return False
        steps = questions.bring_back_plan(self.doc_path, stash_id, self.caps, s.krita_modified)
        self.inserted = None

        def after(result):
            popped = None
            try:
                popped = answers.parse_stash_pop(result.results["stash-pop"])
            except (answers.LomAnswerError, KeyError):
                pass
            if popped is None or not popped.merged:
                self._sentence = tr("“{label}” came back: Krita reopened the painting.").format(label=label)
            else:
                self._sentence = came_back_sentence(label, popped.layers)

        return self._run(tr("Bringing back “{label}”").format(label=label), steps, after=after)

    def open_beside(self, vid):
        if not self._precheck():
            return False
        v = self.versions.version(vid)
        message = v.message if v else ""
        folder = tempfile.mkdtemp(prefix="lom-beside-")
        out = os.path.join(folder, words.beside_name(self.doc_path, message, vid))
        origin = self.doc_path
        title = words.version_title(message, vid)

        def open_it(step, results):
            self.beside[out] = (origin, vid, folder)
            error = kritadoc.open_beside(out)
            if error:
                self.beside.pop(out, None)
                shutil.rmtree(folder, ignore_errors=True)
            return error

        def after(result):
            self._sentence = tr("“{title}” opened beside the painting, as a copy: use Save As to keep it.").format(
                title=title)

        return self._run(tr("Opening “{title}” beside").format(title=title),
                         [Step(Step.LOM, "export", commands.cmd_export(self.doc_path, vid, out, self.caps)),
                          Step(Step.OPEN)], {Step.OPEN: open_it}, after=after)

    def show_changes(self, vid):
        """The picture of what changed since version vid, opened as a document."""
        if not self._precheck():
            return False
        v = self.versions.version(vid)
        title = words.version_title(v.message if v else "", vid)
        folder = tempfile.mkdtemp(prefix="lom-changes-")
        picture = os.path.join(folder, words.changes_picture_name(self.doc_path, v.message if v else "", vid))
        origin = self.doc_path

        def open_it(step, results):
            self.beside[picture] = (origin, vid, folder)
            return kritadoc.open_beside(picture)

        steps = questions.read_plan(self._ask(questions.question_before("diff", self.situation())),
                                    self.krita_modified(), [
            Step(Step.LOM, "diff", commands.cmd_diff_picture(self.doc_path, vid, picture)), Step(Step.OPEN)])
        return steps is not None and self._run(
            tr("Showing the changes since “{title}”").format(title=title), steps, {Step.OPEN: open_it})

    def restore_layer(self, vid, key=None):
        """Brings a layer of version vid back into the painting; without a
        key the painter chooses one from that version's layers."""
        if not self._precheck(needs="restore_layer"):
            return False
        v = self.versions.version(vid)
        title = words.version_title(v.message if v else "", vid)
        if key is None:
            return self._run(tr("Reading the layers of “{title}”").format(title=title),
                             [Step(Step.LOM, "layers", commands.cmd_layers(self.doc_path, vid))],
                             after=lambda r: QTimer.singleShot(0, lambda: self._restore_chosen(vid, title, r.results)))
        steps = questions.layer_plan(self.doc_path, vid, key, self.caps)
        self.inserted = None

        def after(result):
            try:
                restored = answers.parse_restore_layer(result.results["restore-layer"])
            except (answers.LomAnswerError, KeyError):
                return
            self._sentence = tr("“{layer}” of “{version}” came back as the new layer “{name}”: Undo takes it "
                                "away.").format(layer=restored.layer.source, version=title, name=restored.layer.name)

        return self._run(tr("Bringing back a layer of “{title}”").format(title=title), steps, after=after)

    def _restore_chosen(self, vid, title, results):
        try:
            tree = answers.parse_layers(results["layers"])
        except answers.LomAnswerError as e:
            return self._refuse(str(e))
        key = self.asker.choose_layer(tr("Which layer of “{title}” should come back?").format(title=title), tree)
        if key:
            self.restore_layer(vid, key)

    def make_timelapse(self, out, size=None, since=None, replace=False):
        """A timelapse of the branch's versions (from version `since` on)
        into out; a file that is there is replaced only when the painter
        chose to (lom writes it beside, and it is moved into place)."""
        if not self._precheck():
            return False
        out = os.path.abspath(out) if out else ""
        if not out:
            return self._refuse(tr("Choose where the timelapse goes first."))
        name = os.path.basename(out)
        folder = None
        target = out
        if os.path.lexists(words.fs_path(out)):
            if not replace:
                return self._refuse(tr("There is a file named “{name}” there already: choose another name.").format(
                    name=name))
            try:
                folder = tempfile.mkdtemp(prefix=".lom-timelapse-", dir=words.fs_path(os.path.dirname(out)))
            except OSError as e:
                return self._refuse(tr("The timelapse cannot be written there: {e}").format(e=e.strerror or e))
            if isinstance(folder, bytes):
                folder = folder.decode("utf-8", "surrogateescape")
            target = os.path.join(folder, name)
        titles = {v.id: words.version_title(v.message, v.id) for v in self.versions.versions}

        def place(step, results):
            if folder is None:
                return None
            try:
                os.replace(words.fs_path(target), words.fs_path(out))
            except OSError as e:
                return tr("The timelapse was made, but it cannot replace “{name}”: {e}").format(
                    name=name, e=e.strerror or e)
            finally:
                shutil.rmtree(words.fs_path(folder), ignore_errors=True)
            return None

        def after(result):
            try:
                made = answers.parse_timelapse(result.results["timelapse"])
            except (answers.LomAnswerError, KeyError) as e:
                self._sentence = tr("lom answered something the docker cannot read: {e}").format(e=e)
                return
            self._sentence = answers.timelapse_sentence(made, name, titles)
            self.timelapseMade.emit(out, self._sentence)

        def failed(result):
            if folder is not None:
                shutil.rmtree(words.fs_path(folder), ignore_errors=True)

        return self._run(tr("Making a timelapse"),
                         [Step(Step.LOM, "timelapse", commands.cmd_timelapse(self.doc_path, target, size, since,
                                                                             self.caps)),
                          Step(Step.PLACE)], {Step.PLACE: place}, after=after, failed=failed)

    def preview(self, vid):
        """A larger picture of version vid; previewReady when it is there."""
        store = self.store_folder()
        if not store or self.caps is None or not self.caps.thumbnails:
            return False
        self.thumbs.request_first(self.doc_path, store, vid, commands.PREVIEW_SIZE)
        return True

    def stop(self):
        self.thumbs.stop()
        self.reader.cancel()
        self.runner.stop()


def came_back_sentence(label, layers):
    """What bringing back set-aside work says: the new layers, and those that
    came back hidden beside the layer they copy."""
    if not layers:
        return tr("“{label}” came back.").format(label=label)
    if len(layers) == 1 and layers[0].hidden:
        return tr("“{label}” came back as the new layer “{name}”, hidden: it is a copy of “{source}”, which the "
                  "painting still has. Show it to compare.").format(label=label, name=layers[0].name,
                                                                   source=layers[0].source)
    names = ", ".join("“%s”" % l.name for l in layers)
    if len(layers) == 1:
        text = tr("“{label}” came back as the new layer {names}.").format(label=label, names=names)
    else:
        text = tr("“{label}” came back as the new layers {names}.").format(label=label, names=names)
    for l in layers:
        if l.hidden:
            text += " " + tr("“{name}” is hidden: it is a copy of “{source}”, which the painting still has.").format(
                name=l.name, source=l.source)
    return text
