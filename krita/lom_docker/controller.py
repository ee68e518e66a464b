"""The docker's actions: what each button does, from the question asked
first to the reload that follows. The decisions come from questions, the
command lines from commands, the commands run through runner, the lists
live in models, what is done inside Krita in kritadoc; the widgets only
call these methods and show the signals."""

import getpass
import os
import tempfile
import time

from krita import Krita
from PyQt5.QtCore import QObject, QStandardPaths, QTimer, pyqtSignal

from . import answers, commands, kritadoc, questions, thumbcache, words
from .dialogs import DialogAsker
from .models import BranchesModel, LayersModel, StashesModel, VersionsModel
from .questions import Choice, Step
from .runner import Job, LomReader, LomRunner, ThumbnailMaker
from .settings import Settings
from .storewatch import StoreWatcher
from .words import tr

REFRESH_GAP_S = 1.0
THUMB_CACHE_BYTES = 256 * 1024 * 1024


def _user_name():
    try:
        return getpass.getuser()
    except (KeyError, OSError):
        return ""


class VersionsController(QObject):
    stateChanged = pyqtSignal()               # status, tracking, lists
    message = pyqtSignal(str, str)            # "error" | "info" | "", sentence
    busyChanged = pyqtSignal(bool, str)       # busy, action name
    progress = pyqtSignal(str, int, int)      # step, done, total
    refreshed = pyqtSignal()
    actionFinished = pyqtSignal(str, bool)    # action name, ok
    committed = pyqtSignal()                  # a version the painter asked for was recorded

    def __init__(self, parent=None):
        super().__init__(parent)
        self.settings = Settings()
        self.asker = DialogAsker(lambda: None)
        cache_root = os.path.join(QStandardPaths.writableLocation(QStandardPaths.GenericCacheLocation),
                                  "lom-docker", "thumbnails")
        self.cache = thumbcache.ThumbnailCache(cache_root)
        self.versions = VersionsModel(parent=self)
        self.layers = LayersModel(self)
        self.branches = BranchesModel(self)
        self.stashes = StashesModel(self)
        self.runner = LomRunner(self.lom_path, self)
        self.reader = LomReader(self.lom_path, self)
        self.thumbs = ThumbnailMaker(self.lom_path, self.cache, self)
        self.runner.started.connect(self._job_started)
        self.runner.progress.connect(lambda action, step, done, total: self.progress.emit(step, done, total))
        self.runner.finished.connect(self._job_finished)
        self.reader.done.connect(self._refresh_done)
        self.thumbs.ready.connect(self.versions.set_thumbnail)
        self.watcher = StoreWatcher(parent=self)
        self.watcher.changed.connect(self._store_changed)

        self.doc_path = ""
        self.status = None          # answers.Status once read
        self.history = None
        self.tree = None
        self.caps = None            # commands.Capabilities once lom answered --version
        self.problem = None         # why lom cannot be used at all
        self.beside = {}            # file opened beside -> (working document, version id)
        self.last_result = None     # (action, ok, sentence) of the last action
        self.log_limit = commands.LOG_PAGE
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
        notifier.imageClosed.connect(lambda name: self.follow_active_document())

    # ------------------------------------------------------------ lom and settings

    def lom_path(self):
        return commands.find_lom(self.settings.lom_path, os.environ.get("PATH", ""))

    def set_lom_path(self, path):
        self.settings.lom_path = path.strip()
        self.caps = None
        self.problem = None
        self.request_refresh()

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
        if path != self.doc_path:
            self.doc_path = path
            self.watcher.watch(None)
            self.status = self.history = self.tree = None
            self.log_limit = commands.LOG_PAGE
            self.versions.set_history(None, {})
            self.layers.set_tree(None)
            self.branches.set_branches([])
            self.stashes.set_stashes([])
            self.message.emit("", "")
            self.stateChanged.emit()
            self.request_refresh()

    def krita_modified(self):
        return kritadoc.is_modified(self.doc_path)

    def _image_saved(self, filename):
        if filename != self.doc_path:
            return
        if self._own_save == filename:
            self._own_save = None
            return
        if self.settings.commit_on_save and self.status is not None and self.status.tracked:
            self._save_commit_wanted = True
            self._maybe_save_commit()
        self.request_refresh()

    def _maybe_save_commit(self):
        if not self._save_commit_wanted or self.runner.busy:
            return
        self._save_commit_wanted = False
        steps = questions.save_commit_steps(self.doc_path, self.author(), self.caps)
        self._run(tr("Recording a version"), steps, context="save-commit")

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
        if path in self.beside or words.trackable(path):
            self.status = None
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

    def _fill(self, hist, tree, stashes):
        self.history, self.tree = hist, tree
        store = self.store_folder()
        ids = [v.id for v in hist.versions] if hist else []
        paths = {}
        if store:
            for vid in ids:
                p = self.cache.lookup(store, vid)
                if p:
                    paths[vid] = p
        self.watcher.watch(store)
        self.versions.set_history(hist, paths)
        self.layers.set_tree(tree)
        self.branches.set_branches(self.status.branches if self.status else [])
        self.stashes.set_stashes(stashes)
        if store and self.caps is not None and self.caps.thumbnails and ids:
            if not self._pruned:
                self._pruned = True
                self.cache.prune(THUMB_CACHE_BYTES)
            self.thumbs.request(self.doc_path, store, ids)

    def _store_changed(self):
        # Another lom changed the store; an action of the docker's own is
        # followed by a refresh anyway.
        if not self.runner.busy:
            self.request_refresh()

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

    def _precheck(self, needs_tracking=True):
        if self.problem:
            return self._refuse(self.problem)
        if self.runner.busy:
            return self._refuse(tr("Wait until “{action}” is done.").format(action=self.runner.job.title))
        why = words.trackable(self.doc_path)
        if why:
            return self._refuse(why)
        if self.doc_path in self.beside:
            return self._refuse(tr("This is a version opened beside the painting; switch to the painting "
                                   "itself to work with its versions."))
        if needs_tracking and (self.status is None or not self.status.tracked):
            return self._refuse(tr("This painting is not tracked yet: press “Start tracking” first."))
        return True

    def _ask(self, action):
        q = questions.question_before(action, self.krita_modified(),
                                    bool(self.status is not None and self.status.changed))
        return Choice.PROCEED if q is None else self.asker.ask(q)

    def _run(self, title, steps, extra=None, after=None, context=None):
        path = self.doc_path
        krita_steps = {Step.SAVE: lambda: self._save(path), Step.RELOAD: lambda: kritadoc.reload_in_place(path)}
        krita_steps.update(extra or {})

        def done(result):
            if after is not None and result.ok:
                after(result)

        self.thumbs.pause(True)
        self.reader.cancel()
        return self.runner.run(Job(title, steps, path, krita_steps, done, context))

    def _save(self, path):
        self._own_save = path
        error = kritadoc.save(path)
        if error:
            self._own_save = None
        return error

    def _job_started(self, title):
        self.busyChanged.emit(True, title)

    def _job_finished(self, title, result):
        self.busyChanged.emit(False, "")
        self.thumbs.pause(False)
        if result.ok:
            sentence = tr("{action}: done.").format(action=title)
            self.message.emit("info", sentence)
        else:
            sentence = result.error or tr("{action} failed.").format(action=title)
            self.message.emit("error", sentence)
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
        steps = questions.read_plan(self._ask("commit"), self.krita_modified(), [
            Step(Step.LOM, "init", commands.cmd_init(self.doc_path)),
            Step(Step.LOM, "commit", commands.cmd_commit(self.doc_path, tr("First version"), self.author(),
                                                        caps=self.caps))])
        return steps is not None and self._run(tr("Starting to track"), steps)

    def commit(self, message, author=None, layers=None):
        """Records a version of the whole painting, or of the given
        top-level layers (their keys)."""
        if not self._precheck():
            return False
        message = (message or "").strip()
        if not message:
            return self._refuse(tr("Write a few words about this version first."))
        if layers is not None and not layers:
            return self._refuse(tr("Check the layers to record first."))
        author = (author or "").strip() or self.author()
        self.set_author(author)
        steps = questions.read_plan(self._ask("commit-layers" if layers else "commit"), self.krita_modified(), [
            Step(Step.LOM, "commit", commands.cmd_commit(self.doc_path, message, author, layers, self.caps))])
        if steps is None:
            return False
        title = tr("Recording the checked layers") if layers else tr("Recording a version")
        def after(result):
            self.layers.set_checked([])
            self.committed.emit()

        return self._run(title, steps, after=after)

    def discard(self):
        if not self._precheck():
            return False
        choice = self._ask("discard")
        if choice == Choice.PROCEED:
            choice = Choice.THROW_AWAY
        steps = questions.rewrite_plan("discard", choice, self.doc_path, self.author(), self.caps,
                                     self.krita_modified(), commands.cmd_discard(self.doc_path, self.caps),
                                     tr("Set aside instead of thrown away"))
        return steps is not None and self._run(tr("Throwing away changes"), steps)

    def create_branch(self, name):
        if not self._precheck():
            return False
        name = (name or "").strip()
        if not name:
            return self._refuse(tr("Give the new branch a name."))
        return self._run(tr("Creating branch {name}").format(name=name),
                         [Step(Step.LOM, "create-branch", commands.cmd_create_branch(self.doc_path, name))])

    def switch(self, branch):
        if not self._precheck():
            return False
        if self.status is not None and branch == self.status.branch:
            return self._refuse(tr("The painting is on {branch} already.").format(branch=branch))
        steps = questions.rewrite_plan("switch", self._ask("switch"), self.doc_path, self.author(), self.caps,
                                     self.krita_modified(), commands.cmd_switch(self.doc_path, branch, self.caps),
                                     tr("Before switching to {branch}").format(branch=branch))
        return steps is not None and self._run(tr("Switching to {branch}").format(branch=branch), steps)

    def stash(self, label):
        if not self._precheck():
            return False
        label = (label or "").strip()
        steps = questions.read_plan(self._ask("stash"), self.krita_modified(), [
            Step(Step.LOM, "stash", commands.cmd_stash(self.doc_path, self.author(), label, self.caps)),
            Step(Step.RELOAD)])
        return steps is not None and self._run(tr("Setting work aside"), steps)

    def stash_pop(self, stash_id):
        if not self._precheck():
            return False
        steps = questions.rewrite_plan("stash-pop", self._ask("stash-pop"), self.doc_path, self.author(), self.caps,
                                     self.krita_modified(), commands.cmd_stash_pop(self.doc_path, stash_id, self.caps),
                                     tr("Set aside before bringing back other work"))
        return steps is not None and self._run(tr("Bringing back set-aside work"), steps)

    def open_beside(self, vid):
        if not self._precheck():
            return False
        folder = tempfile.mkdtemp(prefix="lom-beside-")
        out = os.path.join(folder, words.beside_name(self.doc_path, vid))
        origin = self.doc_path

        def open_it():
            self.beside[out] = (origin, vid)
            error = kritadoc.open_beside(out)
            if error:
                self.beside.pop(out, None)
            return error

        return self._run(tr("Opening version {id} beside").format(id=words.short_id(vid)),
                         [Step(Step.LOM, "export", commands.cmd_export(self.doc_path, vid, out, self.caps)),
                          Step("open")], {"open": open_it})

    def show_changes(self, vid):
        """The picture of what changed since version vid, opened as a document."""
        if not self._precheck():
            return False
        folder = tempfile.mkdtemp(prefix="lom-changes-")
        picture = os.path.join(folder, words.changes_picture_name(self.doc_path, vid))
        origin = self.doc_path

        def open_it():
            self.beside[picture] = (origin, vid)
            return kritadoc.open_beside(picture)

        steps = questions.read_plan(self._ask("diff"), self.krita_modified(), [
            Step(Step.LOM, "diff", commands.cmd_diff_picture(self.doc_path, vid, picture)), Step("open")])
        return steps is not None and self._run(
            tr("Showing changes since {id}").format(id=words.short_id(vid)), steps, {"open": open_it})

    def restore_layer(self, vid, key=None):
        """Brings a layer of version vid back into the painting; without a
        key the painter chooses one from that version's layers."""
        if not self._precheck():
            return False
        if self.caps is None or not self.caps.restore_layer:
            return self._refuse(tr("Bringing back a layer needs lom {need} or newer: install it, or choose "
                                   "another in Settings.").format(
                need=".".join(str(x) for x in commands.MIN_VERSION)))
        if key is None:
            return self._run(tr("Reading the layers of {id}").format(id=words.short_id(vid)),
                             [Step(Step.LOM, "layers", commands.cmd_layers(self.doc_path, vid))],
                             after=lambda r: QTimer.singleShot(0, lambda: self._restore_chosen(vid, r.results)))
        steps = questions.rewrite_plan("restore-layer", self._ask("restore-layer"), self.doc_path, self.author(),
                                     self.caps, self.krita_modified(),
                                     commands.cmd_restore_layer(self.doc_path, vid, key, self.caps),
                                     tr("Set aside before bringing back a layer"))
        return steps is not None and self._run(
            tr("Bringing back a layer from {id}").format(id=words.short_id(vid)), steps)

    def _restore_chosen(self, vid, results):
        try:
            tree = answers.parse_layers(results["layers"])
        except answers.LomAnswerError as e:
            return self._refuse(str(e))
        key = self.asker.choose_layer(tr("Which layer of {id} should come back?").format(
            id=words.short_id(vid)), tree)
        if key:
            self.restore_layer(vid, key)

    def stop(self):
        self.thumbs.stop()
        self.reader.cancel()
        self.runner.stop()
