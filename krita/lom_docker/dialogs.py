"""The docker's dialogs: the questions asked before an action (Cancel is
always the default), the choice of a layer, recording a version, the
settings, and a larger picture of a version. Each dialog is built by a
function of its own, so that it can be shown without waiting for an answer
(the docker's proof takes pictures of them)."""

import os
import shutil

from PyQt5.QtCore import Qt, QUrl
from PyQt5.QtGui import QDesktopServices, QPixmap
from PyQt5.QtWidgets import (QButtonGroup, QCheckBox, QComboBox, QDialog, QDialogButtonBox, QFileDialog, QFormLayout,
                             QHBoxLayout, QInputDialog, QLabel, QLineEdit, QMessageBox, QPlainTextEdit,
                             QPushButton, QRadioButton, QVBoxLayout, QWidget)

from . import commands, words
from .answers import walk
from .questions import Choice
from .words import tr


def _bullets(lines, limit=8):
    if not lines:
        return ""
    shown = ["• " + l for l in lines[:limit]]
    if len(lines) > limit:
        shown.append(tr("and {n} more").format(n=len(lines) - limit))
    return "\n".join(shown)


def question_box(question, parent=None):
    """A question with one button per choice; returns (box, {button: choice})."""
    box = QMessageBox(parent)
    box.setWindowTitle(tr("Versions"))
    box.setIcon(QMessageBox.Question)
    box.setText(question.text)
    extra = []
    for choice in question.choices:
        if question.details.get(choice):
            extra.append(tr("Layers that change:") + "\n" + _bullets(question.details[choice]))
    if question.note:
        extra.append(question.note)
    if extra:
        box.setInformativeText("\n\n".join(extra))
    buttons = {}
    for choice, label in question.labels():
        role = QMessageBox.RejectRole if choice == Choice.CANCEL else QMessageBox.AcceptRole
        b = box.addButton(label, role)
        b.setEnabled(choice not in question.disabled)
        buttons[b] = choice
        if choice == question.default:
            box.setDefaultButton(b)
        if choice == Choice.CANCEL:
            box.setEscapeButton(b)
    return box, buttons


class ThrowAwayDialog(QDialog):
    """The two ways of throwing changes away, each with the layers it
    changes; Cancel is the default button and nothing is chosen at first."""

    def __init__(self, question, parent=None):
        super().__init__(parent)
        self.setWindowTitle(tr("Versions"))
        self.question = question
        layout = QVBoxLayout(self)
        title = QLabel("<b>%s</b>" % question.text)
        layout.addWidget(title)
        self.group = QButtonGroup(self)
        self.radios = {}
        for choice in question.choices:
            if choice == Choice.CANCEL:
                continue
            radio = QRadioButton(question.label(choice))
            radio.setEnabled(choice not in question.disabled)
            self.group.addButton(radio)
            self.radios[choice] = radio
            layout.addWidget(radio)
            lines = question.details.get(choice) or []
            if lines:
                detail = QLabel(tr("Layers that change:") + "\n" + _bullets(lines))
                detail.setIndent(24)
                detail.setEnabled(choice not in question.disabled)
                layout.addWidget(detail)
        if question.note:
            note = QLabel(question.note)
            note.setWordWrap(True)
            layout.addWidget(note)
        self.buttons = QDialogButtonBox()
        self.throw = self.buttons.addButton(tr("Throw away"), QDialogButtonBox.AcceptRole)
        self.cancel = self.buttons.addButton(QDialogButtonBox.Cancel)
        self.throw.setEnabled(False)
        self.cancel.setDefault(True)
        self.cancel.setAutoDefault(True)
        self.throw.setAutoDefault(False)
        self.group.buttonToggled.connect(lambda *_: self.throw.setEnabled(self.group.checkedButton() is not None))
        self.buttons.accepted.connect(self.accept)
        self.buttons.rejected.connect(self.reject)
        layout.addWidget(self.buttons)
        self.setMinimumWidth(380)

    def choice(self):
        if self.result() != QDialog.Accepted:
            return Choice.CANCEL
        for choice, radio in self.radios.items():
            if radio.isChecked():
                return choice
        return Choice.CANCEL


class RecordDialog(QDialog):
    """Recording a version: a few words on what it holds (begun with the
    layers that changed) and who made it."""

    def __init__(self, title, message, author, parent=None):
        super().__init__(parent)
        self.setWindowTitle(tr("Versions"))
        layout = QVBoxLayout(self)
        layout.addWidget(QLabel("<b>%s</b>" % title))
        self.messageEdit = QPlainTextEdit(message)
        self.messageEdit.setPlaceholderText(tr("What changed in this version?"))
        self.messageEdit.setMaximumHeight(90)
        self.messageEdit.selectAll()
        layout.addWidget(self.messageEdit)
        form = QFormLayout()
        self.authorEdit = QLineEdit(author)
        form.addRow(tr("Author"), self.authorEdit)
        layout.addLayout(form)
        buttons = QDialogButtonBox()
        self.record = buttons.addButton(tr("Record"), QDialogButtonBox.AcceptRole)
        buttons.addButton(QDialogButtonBox.Cancel)
        buttons.accepted.connect(self.accept)
        buttons.rejected.connect(self.reject)
        layout.addWidget(buttons)
        self.setMinimumWidth(340)

    def values(self):
        return self.messageEdit.toPlainText().strip(), self.authorEdit.text().strip()


class SettingsDialog(QDialog):
    """Where lom is (a file chosen here, or the one on PATH) and whether
    Krita's saves of this painting record versions. Always available, also
    when no lom is found."""

    def __init__(self, controller, parent=None):
        super().__init__(parent)
        self.controller = c = controller
        self.setWindowTitle(tr("Versions: Settings"))
        layout = QVBoxLayout(self)
        form = QFormLayout()
        self.onPathBox = QCheckBox(tr("Use the lom on PATH"))
        found = shutil.which("lom")
        self.onPathBox.setToolTip(found or tr("There is no lom on PATH."))
        # With no lom found, the field to name one is open at once.
        self.onPathBox.setChecked(not c.settings.lom_path and found is not None and c.problem is None)
        self.pathEdit = QLineEdit(c.settings.lom_path)
        self.pathEdit.setPlaceholderText(tr("the lom program"))
        self.browseButton = QPushButton(tr("Browse…"))
        self.browseButton.clicked.connect(self._browse)
        row = QHBoxLayout()
        row.setContentsMargins(0, 0, 0, 0)
        row.addWidget(self.pathEdit, 1)
        row.addWidget(self.browseButton)
        holder = QWidget()
        holder.setLayout(row)
        form.addRow(tr("lom"), self.onPathBox)
        form.addRow("", holder)
        self.foundLabel = QLabel()
        self.foundLabel.setWordWrap(True)
        self.foundLabel.setTextFormat(Qt.PlainText)
        form.addRow("", self.foundLabel)
        self.commitOnSaveBox = QCheckBox(tr("Record a version every time Krita saves this painting"))
        self.commitOnSaveBox.setChecked(c.commit_on_save())
        self.commitOnSaveBox.setEnabled(bool(c.doc_path) and c.doc_path not in c.beside)
        form.addRow(tr("Saving"), self.commitOnSaveBox)
        layout.addLayout(form)
        buttons = QDialogButtonBox(QDialogButtonBox.Ok | QDialogButtonBox.Cancel)
        buttons.accepted.connect(self._apply)
        buttons.rejected.connect(self.reject)
        layout.addWidget(buttons)
        self.onPathBox.toggled.connect(self._show)
        self.setMinimumWidth(420)
        self._show()

    def _show(self, *_):
        on_path = self.onPathBox.isChecked()
        self.pathEdit.setEnabled(not on_path)
        self.browseButton.setEnabled(not on_path)
        c = self.controller
        if c.caps is not None and c.problem is None:
            v = ".".join(str(x) for x in c.caps.version) if c.caps.version else tr("older than 1.0.0")
            self.foundLabel.setText(tr("Found lom {v}.").format(v=v) + ("\n" + c.caps.notice() if c.caps.notice()
                                                                        else ""))
        elif c.problem is not None:
            where = c.settings.lom_path
            self.foundLabel.setText(tr("There is no lom at {path}: choose the lom program, or use the one on "
                                       "PATH.").format(path=where) if where else
                                    tr("There is no lom on PATH: choose the lom program."))
        else:
            self.foundLabel.setText("")

    def _browse(self):
        start = os.path.dirname(self.pathEdit.text()) or os.path.expanduser("~")
        path, _ = QFileDialog.getOpenFileName(self, tr("Where is lom?"), start)
        if path:
            self.pathEdit.setText(path)

    def _apply(self):
        c = self.controller
        c.set_lom_path("" if self.onPathBox.isChecked() else self.pathEdit.text())
        if self.commitOnSaveBox.isEnabled():
            c.set_commit_on_save(self.commitOnSaveBox.isChecked())
        self.accept()


class PreviewDialog(QDialog):
    """A larger picture of a version, with what can be done with it."""

    def __init__(self, title, picture, note, parent=None):
        super().__init__(parent)
        self.setWindowTitle(title)
        layout = QVBoxLayout(self)
        self.picture = QLabel()
        self.picture.setAlignment(Qt.AlignCenter)
        self.picture.setMinimumSize(200, 150)
        if picture:
            pm = QPixmap(picture)
            ratio = self.devicePixelRatioF()
            pm.setDevicePixelRatio(max(1.0, ratio))
            self.picture.setPixmap(pm)
        else:
            self.picture.setText(tr("Making the picture…"))
        layout.addWidget(self.picture, 1)
        if note:
            label = QLabel(note)
            label.setWordWrap(True)
            layout.addWidget(label)
        self.buttons = QDialogButtonBox()
        self.goBack = self.buttons.addButton(tr("Go back to this version"), QDialogButtonBox.AcceptRole)
        self.besideButton = self.buttons.addButton(tr("Open beside"), QDialogButtonBox.ActionRole)
        close = self.buttons.addButton(QDialogButtonBox.Close)
        close.setDefault(True)
        self.buttons.accepted.connect(self.accept)
        self.buttons.rejected.connect(self.reject)
        layout.addWidget(self.buttons)

    def set_picture(self, picture):
        pm = QPixmap(picture)
        pm.setDevicePixelRatio(max(1.0, self.devicePixelRatioF()))
        self.picture.setPixmap(pm)


FORMAT_NAMES = {"mp4": "MP4 video", "webm": "WebM video", "gif": "GIF animation"}


class TimelapseDialog(QDialog):
    """Making a timelapse: which versions (all of them, or from the one
    selected in the history on), the format, the frame's long side and
    where the file goes (beside the painting at first)."""

    def __init__(self, doc_path, selected=None, parent=None):
        super().__init__(parent)
        self.setWindowTitle(tr("Versions: Timelapse"))
        self.doc_path = doc_path
        self.confirmed = None
        layout = QVBoxLayout(self)
        layout.addWidget(QLabel("<b>%s</b>" % tr("Make a timelapse of “{name}” from its versions").format(
            name=words.painting_name(doc_path))))
        form = QFormLayout()
        self.allRadio = QRadioButton(tr("All versions"))
        self.fromRadio = QRadioButton(tr("From “{title}” on").format(title=selected[1]) if selected else
                                      tr("From the selected version on"))
        self.fromRadio.setEnabled(selected is not None)
        if not selected:
            self.fromRadio.setToolTip(tr("Select a version in the history first."))
        self.selected = selected[0] if selected else None
        self.allRadio.setChecked(True)
        span = QVBoxLayout()
        span.setContentsMargins(0, 0, 0, 0)
        span.addWidget(self.allRadio)
        span.addWidget(self.fromRadio)
        form.addRow(tr("Versions"), span)
        self.formatBox = QComboBox()
        for fmt in commands.TIMELAPSE_FORMATS:
            self.formatBox.addItem(tr(FORMAT_NAMES[fmt]), fmt)
        form.addRow(tr("Format"), self.formatBox)
        self.sizeBox = QComboBox()
        for size in commands.TIMELAPSE_SIZES:
            label = (tr("Full size (as the canvas, up to {n} px)").format(n=size)
                     if size == commands.TIMELAPSE_FULL_SIZE else tr("{n} px").format(n=size))
            self.sizeBox.addItem(label, size)
        self.sizeBox.setCurrentIndex(commands.TIMELAPSE_SIZES.index(720))
        self.sizeBox.setToolTip(tr("The longer side of the picture; never more than the canvas."))
        form.addRow(tr("Size"), self.sizeBox)
        self._default = words.timelapse_path(doc_path, self.fmt())
        self.pathEdit = QLineEdit(self._default)
        self.browseButton = QPushButton(tr("Browse…"))
        self.browseButton.clicked.connect(self._browse)
        row = QHBoxLayout()
        row.setContentsMargins(0, 0, 0, 0)
        row.addWidget(self.pathEdit, 1)
        row.addWidget(self.browseButton)
        holder = QWidget()
        holder.setLayout(row)
        form.addRow(tr("Save as"), holder)
        layout.addLayout(form)
        self.formatBox.currentIndexChanged.connect(self._format_changed)
        buttons = QDialogButtonBox()
        self.make = buttons.addButton(tr("Make"), QDialogButtonBox.AcceptRole)
        buttons.addButton(QDialogButtonBox.Cancel)
        buttons.accepted.connect(self.accept)
        buttons.rejected.connect(self.reject)
        layout.addWidget(buttons)
        self.setMinimumWidth(460)

    def fmt(self):
        return self.formatBox.currentData()

    def _format_changed(self, *_):
        if self.pathEdit.text() == self._default:
            # (a name the painter has not changed stays the first free one)
            self._default = words.timelapse_path(self.doc_path, self.fmt())
            self.pathEdit.setText(self._default)
        else:
            self.pathEdit.setText(words.with_format(self.pathEdit.text(), self.fmt(), commands.TIMELAPSE_FORMATS))

    def _browse(self):
        fmt = self.fmt()
        path, _ = QFileDialog.getSaveFileName(self, tr("Save the timelapse as"), self.pathEdit.text(),
                                              "%s (*.%s)" % (tr(FORMAT_NAMES[fmt]), fmt))
        if path:
            shown = words.with_format(path, fmt, commands.TIMELAPSE_FORMATS)
            # (the file dialog asked before choosing a file that is there)
            self.confirmed = path if shown == path else None
            self.pathEdit.setText(shown)

    def values(self):
        """(file, frame size, first version or None, whether the painter
        chose to replace the file if it is there)."""
        out = words.with_format(self.pathEdit.text(), self.fmt(), commands.TIMELAPSE_FORMATS)
        since = self.selected if self.fromRadio.isChecked() else None
        return out, self.sizeBox.currentData(), since, out == self.confirmed


def made_box(sentence, path, parent=None):
    """What a timelapse made, with its folder a click away (not modal:
    Krita goes on meanwhile)."""
    box = QMessageBox(parent)
    box.setWindowTitle(tr("Versions: Timelapse"))
    box.setIcon(QMessageBox.Information)
    box.setText(sentence)
    folder = box.addButton(tr("Open Containing Folder"), QMessageBox.ActionRole)
    close = box.addButton(QMessageBox.Close)
    box.setDefaultButton(close)
    folder.clicked.connect(lambda: QDesktopServices.openUrl(QUrl.fromLocalFile(os.path.dirname(path))))
    box.setAttribute(Qt.WA_DeleteOnClose)
    box.setModal(False)
    return box


class DialogAsker:
    """Asks the painter with Krita's dialogs."""

    def __init__(self, parent_fn):
        self.parent_fn = parent_fn

    def ask(self, question):
        if Choice.THROW_UNSAVED in question.choices:
            dialog = ThrowAwayDialog(question, self.parent_fn())
            dialog.exec_()
            return dialog.choice()
        box, buttons = question_box(question, self.parent_fn())
        box.exec_()
        return buttons.get(box.clickedButton(), Choice.CANCEL)

    def choose_layer(self, title, tree):
        entries = [(("    " * depth) + l.name, l.key) for l, depth in walk(tree.layers)]
        if not entries:
            return None
        labels = []
        for label, key in entries:      # equal names stay apart by their key
            labels.append(label if label not in labels else "%s  %s" % (label, key))
        name, ok = QInputDialog.getItem(self.parent_fn(), tr("Versions"), title, labels, 0, False)
        if not ok or name not in labels:
            return None
        return entries[labels.index(name)][1]

    def record(self, title, message, author):
        """(message, author) for a new version, or None."""
        dialog = RecordDialog(title, message, author, self.parent_fn())
        if dialog.exec_() != QDialog.Accepted:
            return None
        return dialog.values()
