"""The Versions docker's widgets, made to fit a narrow dock column beside
Layers and Brush Presets: one line of state with icons, the history with a
row of icon buttons under it (as Krita's Snapshot docker has), the other
lists in tabs, the rarer actions in a menu, and one line for what the last
action said. They show the controller's models and signals and call its
actions; they hold no lom logic of their own."""

import html

from krita import DockWidget, Krita
from PyQt5.QtCore import QRect, QSize, Qt, QTimer
from PyQt5.QtGui import QColor, QFontMetrics, QPainter, QPalette
from PyQt5.QtWidgets import (QAbstractItemView, QHBoxLayout, QInputDialog, QLabel, QListView, QMenu,
                             QSizePolicy, QTabWidget, QToolButton, QTreeView, QVBoxLayout, QWidget)

from . import words
from .controller import VersionsController
from .dialogs import PreviewDialog, SettingsDialog, TimelapseDialog, made_box
from .models import ID_ROLE, CheckDelegate
from .words import tr

DOCKER_ID = "lomVersionsDocker"
ICON = 64


def message_color(kind, palette):
    """The colour of a message, from Krita's palette: errors in a red as
    light or dark as the theme's text, so that it reads on its background;
    other messages in the palette's text colour; None for plain text."""
    if kind == "error":
        text = palette.color(QPalette.WindowText)
        return QColor.fromHslF(0.0, 0.7, min(0.72, max(0.38, text.lightnessF() * 0.5 + 0.25)))
    return None


def _icon(name):
    return Krita.instance().icon(name)


def _tool(icon, tip, slot):
    b = QToolButton()
    b.setIcon(_icon(icon))
    b.setToolTip(tip)
    b.setAutoRaise(True)
    b.setIconSize(QSize(18, 18))
    b.clicked.connect(slot)
    return b


def _row(*widgets, stretch_at=None):
    box = QHBoxLayout()
    box.setContentsMargins(0, 0, 0, 0)
    box.setSpacing(1)
    for n, w in enumerate(widgets):
        if n == stretch_at:
            box.addStretch(1)
        box.addWidget(w)
    if stretch_at is None:
        box.addStretch(1)
    return box


class StateLine(QWidget):
    """One line of fixed height: the painting and its branch, then icons for
    changes since the last version, changes Krita has not saved, and work
    set aside; while an action runs, its name and progress instead. It never
    wraps, so nothing under it moves."""

    def __init__(self):
        super().__init__()
        self.setSizePolicy(QSizePolicy.Ignored, QSizePolicy.Fixed)
        self.setFixedHeight(QFontMetrics(self.font()).height() + 8)
        self.title = ""
        self.chips = []             # (icon name, text, tooltip)
        self.busy = None            # action name while one runs
        self.fraction = None
        self._phase = 0
        self._timer = QTimer(self)
        self._timer.setInterval(150)
        self._timer.timeout.connect(self._step)

    def set_state(self, title, chips):
        self.title, self.chips = title, list(chips)
        self.setToolTip("\n".join([title] + [c[2] for c in chips]))
        self.update()

    def set_busy(self, title):
        self.busy, self.fraction = title or None, None
        self._timer.start() if title else self._timer.stop()
        self.update()

    def set_progress(self, text, fraction):
        self.busy = text
        self.fraction = None if fraction is None else max(0.0, min(1.0, fraction))
        self._timer.stop()
        self.update()

    def _step(self):
        self._phase = (self._phase + 1) % 16
        self.update()

    def chip_texts(self):
        return [c[1] for c in self.chips]

    def paintEvent(self, event):
        p = QPainter(self)
        r = self.rect()
        pal = self.palette()
        fm = self.fontMetrics()
        if self.busy:
            bar = QColor(pal.color(QPalette.Highlight))
            bar.setAlpha(90)
            if self.fraction is not None:
                p.fillRect(QRect(0, 0, int(r.width() * self.fraction), r.height()), bar)
            else:
                w = max(1, r.width() // 4)
                p.fillRect(QRect(int((r.width() + w) * self._phase / 16) - w, 0, w, r.height()), bar)
            p.setPen(pal.color(QPalette.WindowText))
            p.drawText(r.adjusted(4, 0, -4, 0), Qt.AlignVCenter | Qt.AlignLeft,
                       fm.elidedText(self.busy + "…", Qt.ElideRight, r.width() - 8))
            return
        side = fm.height()
        x = r.width() - 2
        p.setPen(pal.color(QPalette.WindowText))
        for icon, text, _tip in reversed(self.chips):
            tw = fm.horizontalAdvance(text)
            x -= tw
            p.drawText(QRect(x, 0, tw, r.height()), Qt.AlignVCenter, text)
            x -= side + 2
            _icon(icon).paint(p, QRect(x, (r.height() - side) // 2, side, side))
            x -= 8
        p.drawText(QRect(4, 0, max(0, x - 4), r.height()), Qt.AlignVCenter | Qt.AlignLeft,
                   fm.elidedText(self.title, Qt.ElideRight, max(0, x - 8)))


class VersionsDocker(DockWidget):

    def __init__(self):
        super().__init__()
        self.setObjectName(DOCKER_ID)
        self.setWindowTitle(tr("Versions"))
        self.controller = c = VersionsController(self)
        c.asker.parent_fn = lambda: self

        base = QWidget()
        layout = QVBoxLayout(base)
        layout.setContentsMargins(2, 2, 2, 2)
        layout.setSpacing(2)

        self.stateLine = StateLine()
        self.menuButton = QToolButton()
        self.menuButton.setIcon(_icon("hamburger_menu_dots"))
        self.menuButton.setToolTip(tr("More"))
        self.menuButton.setAutoRaise(True)
        self.menuButton.setPopupMode(QToolButton.InstantPopup)
        self.menu = self._menu()
        self.menuButton.setMenu(self.menu)
        top = QHBoxLayout()
        top.setContentsMargins(0, 0, 0, 0)
        top.addWidget(self.stateLine, 1)
        top.addWidget(self.menuButton)
        layout.addLayout(top)

        self.tabs = QTabWidget()
        self.tabs.setDocumentMode(True)
        self.tabs.addTab(self._history_tab(), tr("History"))
        self.tabs.addTab(self._changes_tab(), tr("Changes"))
        self.tabs.addTab(self._branches_tab(), tr("Branches"))
        self.tabs.addTab(self._stash_tab(), tr("Set aside"))
        layout.addWidget(self.tabs, 1)

        # Two lines at most, whatever was said: the lists above never move.
        self.messageLabel = QLabel(" ")
        self.messageLabel.setSizePolicy(QSizePolicy.Ignored, QSizePolicy.Fixed)
        self.messageLabel.setTextFormat(Qt.RichText)
        self.messageLabel.setWordWrap(True)
        self.messageLabel.setAlignment(Qt.AlignTop | Qt.AlignLeft)
        self.messageLabel.setFixedHeight(2 * QFontMetrics(self.messageLabel.font()).lineSpacing() + 2)
        layout.addWidget(self.messageLabel)
        self._message = ("", "")
        self.setWidget(base)

        c.stateChanged.connect(self._show_state)
        c.message.connect(self._show_message)
        c.busyChanged.connect(self._show_busy)
        c.previewReady.connect(self._preview_ready)
        c.timelapseMade.connect(self._timelapse_made)
        self._progress = None
        self._progress_timer = QTimer(self)
        self._progress_timer.setSingleShot(True)
        self._progress_timer.setInterval(250)
        self._progress_timer.timeout.connect(self._draw_progress)
        c.progress.connect(self._show_progress)
        self.preview_dialog = None
        self.settings_dialog = None
        self.timelapse_dialog = None
        self.made_box = None
        self._show_busy(False, "")
        self._show_state()

        # Krita does not say when a document gains unsaved changes or
        # another one becomes active without a canvas change: look once a
        # second (at Krita only; lom is asked on refresh).
        self._watch = QTimer(self)
        self._watch.timeout.connect(self._watch_krita)
        self._watch.start(1000)
        self._krita_modified = None

    # ------------------------------------------------------------ parts

    def _menu(self):
        c = self.controller
        m = QMenu(self)
        self.recordAction = m.addAction(_icon("document-save"), tr("Record version…"), lambda: c.record())
        self.recordTickedAction = m.addAction(tr("Record ticked layers…"), self._record_ticked)
        self.throwAction = m.addAction(_icon("edit-delete"), tr("Throw away changes…"), c.throw_away)
        m.addSeparator()
        self.setAsideAction = m.addAction(tr("Set changes aside…"), self._set_aside)
        self.newBranchAction = m.addAction(tr("New branch from this version…"), self._new_branch)
        self.olderAction = m.addAction(tr("Show older versions"), c.show_older)
        self.timelapseAction = m.addAction(tr("Make a timelapse…"), self.open_timelapse)
        m.addSeparator()
        self.refreshAction = m.addAction(_icon("view-refresh"), tr("Refresh"), c.request_refresh)
        self.settingsAction = m.addAction(_icon("configure"), tr("Settings…"), self.open_settings)
        return m

    def _history_tab(self):
        c = self.controller
        w = QWidget()
        box = QVBoxLayout(w)
        box.setContentsMargins(0, 2, 0, 0)
        box.setSpacing(1)
        self.historyView = QListView()
        self.historyView.setModel(c.versions)
        self.historyView.setIconSize(QSize(ICON, ICON))
        self.historyView.setUniformItemSizes(True)
        self.historyView.setWordWrap(True)
        self.historyView.setTextElideMode(Qt.ElideRight)
        self.historyView.setSelectionMode(QAbstractItemView.SingleSelection)
        self.historyView.setMinimumHeight(40)
        self.historyView.doubleClicked.connect(lambda index: self.preview(index.data(ID_ROLE)))
        box.addWidget(self.historyView, 1)
        self.trackButton = _tool("list-add", tr("Start keeping versions of this painting"), c.start_tracking)
        self.trackButton.setText(tr("Start tracking"))
        self.trackButton.setToolButtonStyle(Qt.ToolButtonTextBesideIcon)
        self.recordButton = _tool("document-save", tr("Record version…"), lambda: c.record())
        self.goBackButton = _tool("edit-undo", tr("Go back to this version"), lambda: self._with_version(c.go_back))
        self.restoreButton = _tool("duplicatelayer", tr("Bring back a layer of this version…"),
                                   lambda: self._with_version(c.restore_layer))
        self.changesButton = _tool("zoom-in", tr("Show what changed since this version"),
                                   lambda: self._with_version(c.show_changes))
        self.besideButton = _tool("document-open", tr("Open this version beside the painting"),
                                  lambda: self._with_version(c.open_beside))
        box.addLayout(_row(self.trackButton, self.recordButton, self.goBackButton, self.restoreButton,
                           self.changesButton, self.besideButton))
        return w

    def _changes_tab(self):
        c = self.controller
        w = QWidget()
        box = QVBoxLayout(w)
        box.setContentsMargins(0, 2, 0, 0)
        box.setSpacing(1)
        self.layersView = QTreeView()
        self.layersView.setModel(c.layers)
        self.layersView.setHeaderHidden(True)
        self.layersView.setItemDelegate(CheckDelegate(self.layersView))
        self.layersView.setMinimumHeight(40)
        box.addWidget(self.layersView, 1)
        self.recordTickedButton = _tool("document-save", tr("Record ticked layers…"), self._record_ticked)
        self.throwButton = _tool("edit-delete", tr("Throw away changes…"), c.throw_away)
        box.addLayout(_row(self.recordTickedButton, self.throwButton))
        return w

    def _branches_tab(self):
        c = self.controller
        w = QWidget()
        box = QVBoxLayout(w)
        box.setContentsMargins(0, 2, 0, 0)
        box.setSpacing(1)
        self.branchesView = QListView()
        self.branchesView.setModel(c.branches)
        self.branchesView.setMinimumHeight(40)
        box.addWidget(self.branchesView, 1)
        self.newBranchButton = _tool("list-add", tr("New branch from this version…"), self._new_branch)
        self.switchButton = _tool("go-next", tr("Switch the painting to the selected branch"), self._switch)
        box.addLayout(_row(self.newBranchButton, self.switchButton))
        return w

    def _stash_tab(self):
        w = QWidget()
        box = QVBoxLayout(w)
        box.setContentsMargins(0, 2, 0, 0)
        box.setSpacing(1)
        self.stashView = QListView()
        self.stashView.setModel(self.controller.stashes)
        self.stashView.setMinimumHeight(40)
        box.addWidget(self.stashView, 1)
        self.stashButton = _tool("list-add", tr("Set changes aside…"), self._set_aside)
        self.popButton = _tool("document-import", tr("Bring back the selected work"), self._pop)
        box.addLayout(_row(self.stashButton, self.popButton))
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

    def _record_ticked(self):
        c = self.controller
        c.record(layers=c.layers.checked_keys())

    def _new_branch(self):
        name, ok = QInputDialog.getText(self, tr("Versions"), tr("Name of the new branch, from “{at}”:").format(
            at=self.controller.last_title()))
        if ok:
            self.controller.create_branch(name)

    def _set_aside(self):
        label, ok = QInputDialog.getText(self, tr("Versions"), tr("A few words to find this work again by:"))
        if ok:
            self.controller.set_aside(label)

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
        self.controller.bring_back(sid)

    def open_settings(self, modal=True):
        self.settings_dialog = SettingsDialog(self.controller, self)
        if modal:
            self.settings_dialog.exec_()
        else:
            self.settings_dialog.show()
        return self.settings_dialog

    def open_timelapse(self, modal=True):
        """Making a timelapse: its choices asked first, then it is made in
        the background."""
        c = self.controller
        vid = self._selected(self.historyView)
        v = c.versions.version(vid) if vid else None
        selected = (vid, words.version_title(v.message if v else "", vid)) if vid else None
        d = self.timelapse_dialog = TimelapseDialog(c.doc_path, selected, self)
        d.accepted.connect(lambda: c.make_timelapse(*d.values()))
        if modal:
            d.exec_()
        else:
            d.show()
        return d

    def _timelapse_made(self, path, sentence):
        if self.made_box is not None:
            self.made_box.close()
        self.made_box = made_box(sentence, path, self)
        self.made_box.finished.connect(lambda *_: setattr(self, "made_box", None))
        self.made_box.show()

    def preview(self, vid, modal=True):
        """A larger picture of a version, with going back to it at hand."""
        c = self.controller
        if vid is None:
            return None
        v = c.versions.version(vid)
        title = words.version_title(v.message if v else "", vid)
        note = None
        if c.versions.borrowed(vid):
            note = tr("Only some layers were recorded in this version: the picture is of the version before it.")
        d = PreviewDialog(tr("“{title}” of {name}").format(title=title, name=words.painting_name(c.doc_path)),
                          None, note, self)
        d.vid = vid
        d.besideButton.clicked.connect(lambda: (d.done(2), c.open_beside(vid)))
        self.preview_dialog = d
        c.preview(vid)
        if modal:
            if d.exec_() == PreviewDialog.Accepted:
                c.go_back(vid)
        else:
            d.show()
        return d

    def _preview_ready(self, vid, path):
        d = self.preview_dialog
        if d is not None and getattr(d, "vid", None) == vid:
            d.set_picture(path)

    def _watch_krita(self):
        c = self.controller
        c.follow_active_document()
        modified = c.krita_modified()
        painted = c.check_painted()
        if modified != self._krita_modified or painted:
            self._krita_modified = modified
            self._show_state()

    # ------------------------------------------------------------ showing

    def _show_state(self):
        c = self.controller
        st = c.status
        name = words.painting_name(c.doc_path) if c.doc_path is not None else tr("No painting open")
        tracked = st is not None and st.tracked
        chips = []
        if c.doc_path in c.beside:
            origin, vid, _folder = c.beside[c.doc_path]
            title = tr("{name}: a copy of an old version of {origin}").format(
                name=name, origin=words.painting_name(origin))
        elif c.doc_path is None or words.trackable(c.doc_path) or st is None:
            title = name
        elif not tracked:
            title = tr("{name}: not tracked yet").format(name=name)
        else:
            title = "%s — %s" % (name, st.branch)
            if st.changed:
                chips.append(("edit-copy", tr("changed"), tr("Changed since the last version")))
            if c.krita_modified():
                chips.append(("document-save", tr("not saved"), tr("Krita holds changes it has not saved")))
            if st.stashes:
                chips.append(("bookmarks", str(st.stashes), tr("{n} set aside").format(n=st.stashes)))
        self.stateLine.set_state(title, chips)
        self.trackButton.setVisible(st is not None and not tracked and c.doc_path not in c.beside)
        self.tabs.setEnabled(c.problem is None)
        usable = tracked and c.problem is None and not c.busy()
        caps = c.caps
        for b in (self.recordButton, self.goBackButton, self.restoreButton, self.changesButton, self.besideButton,
                  self.recordTickedButton, self.throwButton, self.newBranchButton, self.switchButton,
                  self.stashButton, self.popButton):
            b.setVisible(tracked or b not in (self.recordButton, self.goBackButton, self.restoreButton,
                                              self.changesButton, self.besideButton))
            b.setEnabled(usable)
        if caps is not None:
            self.restoreButton.setEnabled(usable and caps.restore_layer)
            self.goBackButton.setEnabled(usable and caps.go_back)
        for a in (self.recordAction, self.recordTickedAction, self.throwAction, self.setAsideAction,
                  self.newBranchAction, self.timelapseAction):
            a.setEnabled(usable)
        self.olderAction.setEnabled(bool(c.history and c.history.more))
        self.settingsAction.setEnabled(True)     # where lom is can always be set

    def _show_message(self, kind, text):
        self._message = (kind, text)
        self._draw_message()

    def _draw_message(self):
        kind, text = self._message
        fm = self.messageLabel.fontMetrics()
        # (two lines' worth, less a margin for where the words break)
        room = max(40, 2 * self.messageLabel.width() - 6 * fm.averageCharWidth())
        shown = fm.elidedText(text, Qt.ElideRight, room) if text else " "
        color = message_color(kind, self.palette())
        self.messageLabel.setText('<span style="color:%s">%s</span>' % (color.name(), html.escape(shown))
                                  if color is not None and text else html.escape(shown))
        self.messageLabel.setToolTip(text)

    def resizeEvent(self, event):
        super().resizeEvent(event)
        self._draw_message()

    def showEvent(self, event):
        super().showEvent(event)
        # The screen the docker is on sets how sharp thumbnails are drawn.
        self.controller.versions.set_pixel_ratio(self.historyView.devicePixelRatioF())

    def _show_busy(self, busy, title):
        self._progress = None
        self.stateLine.set_busy(title if busy else None)
        if not busy:
            self._show_state()
        else:
            for b in (self.recordButton, self.goBackButton, self.restoreButton, self.changesButton,
                      self.besideButton, self.recordTickedButton, self.throwButton, self.newBranchButton,
                      self.switchButton, self.stashButton, self.popButton, self.trackButton):
                b.setEnabled(False)

    def _show_progress(self, step, done, total):
        # The latest event is shown four times a second at most.
        self._progress = (step, done, total)
        if not self._progress_timer.isActive():
            self._progress_timer.start()

    def _draw_progress(self):
        if self._progress is None or not self.controller.runner.busy:
            return
        step, done, total = self._progress
        title = self.controller.runner.job.title if self.controller.runner.job else ""
        self.stateLine.set_progress(tr("{action}: {step}").format(action=title, step=step),
                                    done / total if total > 0 else None)

    def canvasChanged(self, canvas):
        QTimer.singleShot(0, self.controller.follow_active_document)
