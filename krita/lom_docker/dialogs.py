"""The docker's dialogs: the questions asked before an action and the
choice of a layer, in Krita's own dialogs."""

from PyQt5.QtWidgets import QInputDialog, QMessageBox

from .answers import walk
from .questions import Choice
from .words import tr


class DialogAsker:
    """Asks the painter with Krita's dialogs."""

    def __init__(self, parent_fn):
        self.parent_fn = parent_fn

    def ask(self, question):
        box = QMessageBox(self.parent_fn())
        box.setWindowTitle(tr("Versions"))
        box.setText(question.text)
        buttons = {}
        for choice, label in question.labels():
            role = QMessageBox.RejectRole if choice == Choice.CANCEL else QMessageBox.AcceptRole
            buttons[box.addButton(label, role)] = choice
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
