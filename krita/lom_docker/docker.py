"""The Versions docker's widgets. They show the controller's models and
signals and call its actions; they hold no lom logic of their own."""

import html

from krita import DockWidget
from PyQt5.QtCore import QRect, QSize, Qt, QTimer
from PyQt5.QtGui import QColor, QPainter, QPalette
from PyQt5.QtWidgets import (QAbstractItemView, QCheckBox, QFormLayout, QHBoxLayout, QLabel, QLineEdit,
                             QListView, QPlainTextEdit, QPushButton, QSizePolicy, QTabWidget,
                             QTreeView, QVBoxLayout, QWidget)

from . import words
from .controller import VersionsController
from .models import ID_ROLE
from .words import tr

DOCKER_ID = "lomVersionsDocker"


def message_color(kind, palette):
    """The colour of a message, from Krita's palette: errors in a red as
    light or dark as the theme's text, so that it reads on its background;
    other messages in the highlight colour; None for plain text."""
    if kind == "error":
        text = palette.color(QPalette.WindowText)
        return QColor.fromHslF(0.0, 0.7, min(0.75, max(0.35, text.lightnessF() * 0.55 + 0.2)))
    if kind == "info":
        return palette.color(QPalette.Highlight)
    return None


def _button(text, slot):
    b = QPushButton(text)
    b.clicked.connect(slot)
    return b


def _row(*widgets):
    box = QHBoxLayout()
    box.setContentsMargins(0, 0, 0, 0)
    for w in widgets:
        box.addWidget(w)
    return box


class ProgressLine(QWidget):
    """A thin progress line: the share done, or a moving segment while an
    action runs without progress events. It asks for a paint where
    QProgressBar paints at once on every new value, and a paint of the
    docker costs Krita's whole window (36 ms under Xvfb)."""

    def __init__(self):
        super().__init__()
        self.setFixedHeight(6)
        self.busy, self.fraction, self._phase = False, None, 0
        self._timer = QTimer(self)
        self._timer.setInterval(150)
        self._timer.timeout.connect(self._step)

    def set_busy(self, busy):
        self.busy, self.fraction = busy, None
        self._timer.start() if busy else self._timer.stop()
        self.update()

    def set_fraction(self, fraction):
        self.fraction = max(0.0, min(1.0, fraction))
        self._timer.stop()
        self.update()

    def _step(self):
        self._phase = (self._phase + 1) % 16
        self.update()

    def paintEvent(self, event):
        p = QPainter(self)
        r = self.rect()
        p.fillRect(r, self.palette().color(QPalette.Base))
        if not self.busy:
            return
        color = self.palette().color(QPalette.Highlight)
        if self.fraction is not None:
            p.fillRect(QRect(0, 0, int(r.width() * self.fraction), r.height()), color)
        else:
            w = max(1, r.width() // 4)
            p.fillRect(QRect(int((r.width() + w) * self._phase / 16) - w, 0, w, r.height()), color)


class VersionsDocker(DockWidget):

    def __init__(self):
        super().__init__()
        self.setObjectName(DOCKER_ID)
        self.setWindowTitle(tr("Versions"))
        self.controller = c = VersionsController(self)
        c.asker.parent_fn = lambda: self

        base = QWidget()
        layout = QVBoxLayout(base)
        layout.setContentsMargins(4, 4, 4, 4)

        self.stateLabel = QLabel()
        self.stateLabel.setWordWrap(True)
        self.refreshButton = _button(tr("Refresh"), c.request_refresh)
        self.refreshButton.setSizePolicy(QSizePolicy.Fixed, QSizePolicy.Fixed)
        top = _row(self.stateLabel)
        top.addWidget(self.refreshButton, 0, Qt.AlignTop)
        layout.addLayout(top)

        self.trackButton = _button(tr("Start tracking"), c.start_tracking)
        layout.addWidget(self.trackButton)

        self.busyLabel = QLabel(" ")
        # its text never widens the docker (and so never the window's layout)
        self.busyLabel.setSizePolicy(QSizePolicy.Ignored, QSizePolicy.Fixed)
        self.progressBar = ProgressLine()
        layout.addWidget(self.busyLabel)
        layout.addWidget(self.progressBar)

        self.messageLabel = QLabel()
        self.messageLabel.setWordWrap(True)
        self.messageLabel.setTextInteractionFlags(Qt.TextSelectableByMouse)
        layout.addWidget(self.messageLabel)

        self.tabs = QTabWidget()
        self.tabs.addTab(self._history_tab(), tr("History"))
        self.tabs.addTab(self._changes_tab(), tr("Changes"))
        self.tabs.addTab(self._branches_tab(), tr("Branches"))
        self.tabs.addTab(self._stash_tab(), tr("Set aside"))
        self.tabs.addTab(self._settings_tab(), tr("Settings"))
        layout.addWidget(self.tabs, 1)
        self.setWidget(base)

        c.stateChanged.connect(self._show_state)
        c.message.connect(self._show_message)
        c.busyChanged.connect(self._show_busy)
        self._progress = None
        self._progress_timer = QTimer(self)
        self._progress_timer.setSingleShot(True)
        self._progress_timer.setInterval(250)
        self._progress_timer.timeout.connect(self._draw_progress)
        c.progress.connect(self._show_progress)
        c.committed.connect(self.messageEdit.clear)
        self._show_busy(False, "")
        self._show_state()

        # Krita does not say when a document gains unsaved changes or
        # another one becomes active without a canvas change: look once a
        # second (at Krita only; lom is asked on refresh).
        self._watch = QTimer(self)
        self._watch.timeout.connect(self._watch_krita)
        self._watch.start(1000)
        self._krita_modified = None

    # ------------------------------------------------------------ tabs

    def _history_tab(self):
        c = self.controller
        w = QWidget()
        box = QVBoxLayout(w)
        self.historyView = QListView()
        self.historyView.setModel(c.versions)
        self.historyView.setIconSize(QSize(96, 96))
        self.historyView.setUniformItemSizes(True)
        self.historyView.setWordWrap(True)
        self.historyView.setSelectionMode(QAbstractItemView.SingleSelection)
        box.addWidget(self.historyView, 1)
        self.besideButton = _button(tr("Open beside"), lambda: self._with_version(c.open_beside))
        self.changesButton = _button(tr("Show changes since"), lambda: self._with_version(c.show_changes))
        self.restoreButton = _button(tr("Bring back a layer…"), lambda: self._with_version(c.restore_layer))
        self.olderButton = _button(tr("Show older"), c.show_older)
        box.addLayout(_row(self.besideButton, self.changesButton))
        box.addLayout(_row(self.restoreButton, self.olderButton))
        return w

    def _changes_tab(self):
        c = self.controller
        w = QWidget()
        box = QVBoxLayout(w)
        self.layersView = QTreeView()
        self.layersView.setModel(c.layers)
        self.layersView.setHeaderHidden(True)
        box.addWidget(self.layersView, 1)
        self.messageEdit = QPlainTextEdit()
        self.messageEdit.setPlaceholderText(tr("What changed in this version?"))
        self.messageEdit.setMaximumHeight(60)
        box.addWidget(self.messageEdit)
        self.authorEdit = QLineEdit(c.author())
        self.authorEdit.setPlaceholderText(tr("Author"))
        self.authorEdit.editingFinished.connect(lambda: c.set_author(self.authorEdit.text()))
        form = QFormLayout()
        form.addRow(tr("Author"), self.authorEdit)
        box.addLayout(form)
        self.commitButton = _button(tr("Commit"), lambda: self._commit(None))
        self.commitLayersButton = _button(tr("Commit checked layers"),
                                          lambda: self._commit(c.layers.checked_keys()))
        self.discardButton = _button(tr("Throw away changes"), c.discard)
        box.addLayout(_row(self.commitButton, self.commitLayersButton))
        box.addWidget(self.discardButton)
        return w

    def _branches_tab(self):
        c = self.controller
        w = QWidget()
        box = QVBoxLayout(w)
        self.branchesView = QListView()
        self.branchesView.setModel(c.branches)
        box.addWidget(self.branchesView, 1)
        self.branchEdit = QLineEdit()
        self.branchEdit.setPlaceholderText(tr("New branch name"))
        self.createBranchButton = _button(tr("Create here"), lambda: c.create_branch(self.branchEdit.text()))
        self.switchButton = _button(tr("Switch to selected"), self._switch)
        box.addLayout(_row(self.branchEdit, self.createBranchButton))
        box.addWidget(self.switchButton)
        return w

    def _stash_tab(self):
        c = self.controller
        w = QWidget()
        box = QVBoxLayout(w)
        self.stashView = QListView()
        self.stashView.setModel(c.stashes)
        box.addWidget(self.stashView, 1)
        self.stashLabelEdit = QLineEdit()
        self.stashLabelEdit.setPlaceholderText(tr("Label (optional)"))
        self.stashButton = _button(tr("Set aside"), lambda: c.stash(self.stashLabelEdit.text()))
        self.popButton = _button(tr("Bring back selected"), self._pop)
        box.addLayout(_row(self.stashLabelEdit, self.stashButton))
        box.addWidget(self.popButton)
        return w

    def _settings_tab(self):
        c = self.controller
        w = QWidget()
        form = QFormLayout(w)
        self.lomPathEdit = QLineEdit(c.settings.lom_path)
        self.lomPathEdit.setPlaceholderText(tr("lom on PATH"))
        self.lomPathEdit.editingFinished.connect(lambda: c.set_lom_path(self.lomPathEdit.text()))
        form.addRow(tr("lom program"), self.lomPathEdit)
        self.commitOnSaveBox = QCheckBox(tr("Record a version every time Krita saves"))
        self.commitOnSaveBox.setChecked(c.settings.commit_on_save)
        self.commitOnSaveBox.toggled.connect(lambda on: setattr(c.settings, "commit_on_save", on))
        form.addRow(tr("Commit on save"), self.commitOnSaveBox)
        self.versionLabel = QLabel()
        self.versionLabel.setTextFormat(Qt.PlainText)
        self.versionLabel.setWordWrap(True)
        form.addRow(tr("lom"), self.versionLabel)
        return w

    # ------------------------------------------------------------ slots

    def _selected(self, view):
        rows = view.selectionModel().selectedRows() if view.selectionModel() else []
        return rows[0].data(ID_ROLE) if rows else None

    def _with_version(self, action):
        vid = self._selected(self.historyView)
        if vid is None:
            self._show_message("error", tr("Select a version in the history first."))
            return
        action(vid)

    def _commit(self, layers):
        self.controller.commit(self.messageEdit.toPlainText(), self.authorEdit.text(), layers)

    def _switch(self):
        name = self._selected(self.branchesView)
        if name is None:
            self._show_message("error", tr("Select a branch first."))
            return
        self.controller.switch(name)

    def _pop(self):
        sid = self._selected(self.stashView)
        if sid is None:
            self._show_message("error", tr("Select the work to bring back first."))
            return
        self.controller.stash_pop(sid)

    def _watch_krita(self):
        c = self.controller
        c.follow_active_document()
        modified = c.krita_modified()
        if modified != self._krita_modified:
            self._krita_modified = modified
            self._show_state()

    # ------------------------------------------------------------ showing

    def _show_state(self):
        c = self.controller
        st = c.status
        name = html.escape(c.doc_path.rsplit("/", 1)[-1] if c.doc_path else tr("No painting"))
        tracked = st is not None and st.tracked
        if c.doc_path in c.beside:
            origin, vid = c.beside[c.doc_path]
            text = tr("<b>{name}</b>: version {id} of {origin}, opened beside it. Changes here are not "
                      "recorded.").format(name=name, id=words.short_id(vid), origin=html.escape(origin.rsplit("/", 1)[-1]))
        elif words.trackable(c.doc_path):
            text = "<b>%s</b><br>%s" % (name, html.escape(words.trackable(c.doc_path)))
        elif st is None:
            text = "<b>%s</b>" % name
        elif not tracked:
            text = tr("<b>{name}</b>: not tracked yet").format(name=name)
        else:
            parts = [tr("branch <b>{b}</b>").format(b=html.escape(st.branch))]
            parts.append(tr("changed since the last version") if st.changed else tr("clean"))
            if c.krita_modified():
                parts.append(tr("unsaved changes in Krita"))
            if st.stashes:
                parts.append(tr("{n} set aside").format(n=st.stashes))
            text = "<b>%s</b><br>%s" % (name, " · ".join(parts))
        self.stateLabel.setText(text)
        if not self.authorEdit.hasFocus():
            self.authorEdit.setText(c.author())
        self.trackButton.setVisible(st is not None and not tracked and c.doc_path not in c.beside)
        self.tabs.setEnabled(tracked)
        caps = c.caps
        if caps is not None:
            v = ".".join(str(x) for x in caps.version) if caps.version else tr("older than 1.0.0")
            self.versionLabel.setText("%s %s%s" % (c.lom_path() or "", v,
                                                   ("\n" + caps.notice()) if caps.notice() else ""))
            self.restoreButton.setEnabled(caps.restore_layer)
        self.olderButton.setEnabled(bool(c.history and c.history.more))

    def _show_message(self, kind, text):
        color = message_color(kind, self.palette())
        self.messageLabel.setText('<span style="color:%s">%s</span>' % (color.name(), html.escape(text))
                                  if color is not None and text else html.escape(text))

    def showEvent(self, event):
        super().showEvent(event)
        # The screen the docker is on sets how sharp thumbnails are drawn.
        self.controller.versions.set_pixel_ratio(self.historyView.devicePixelRatioF())

    def _show_busy(self, busy, title):
        # The busy line keeps its place when idle: a docker that changed
        # its height would make Krita lay out (and repaint) the window.
        self._progress = None
        self.busyLabel.setText(tr("{action}…").format(action=title) if busy else " ")
        self.progressBar.set_busy(busy)
        for b in (self.commitButton, self.commitLayersButton, self.discardButton, self.createBranchButton,
                  self.switchButton, self.stashButton, self.popButton, self.besideButton, self.changesButton,
                  self.restoreButton, self.trackButton):
            b.setEnabled(not busy)
        if not busy:
            self._show_state()

    def _show_progress(self, step, done, total):
        # The latest event is shown four times a second at most.
        self._progress = (step, done, total)
        if not self._progress_timer.isActive():
            self._progress_timer.start()

    def _draw_progress(self):
        if self._progress is None or not self.controller.runner.busy:
            return
        step, done, total = self._progress
        if total > 0:
            self.progressBar.set_fraction(done / total)
        title = self.controller.runner.job.title if self.controller.runner.job else ""
        text = tr("{action}: {step}…").format(action=title, step=step)
        if text != self.busyLabel.text():
            self.busyLabel.setText(text)

    def canvasChanged(self, canvas):
        QTimer.singleShot(0, self.controller.follow_active_document)
