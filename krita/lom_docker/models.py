"""The docker's list models: versions (with thumbnails), layers (with a
checkbox on each top-level layer or group), branches and set-aside work.
Each is filled from lom's parsed documents and resets itself on a new one."""

import datetime

from PyQt5.QtCore import QAbstractItemModel, QAbstractListModel, QModelIndex, Qt, QSize
from PyQt5.QtGui import QBrush, QFont, QImage, QPalette, QPixmap
from PyQt5.QtWidgets import QApplication

from . import answers, words
from .words import tr

ID_ROLE = Qt.UserRole + 1
KEY_ROLE = Qt.UserRole + 2


def _now():
    return datetime.datetime.now(datetime.timezone.utc)


class VersionsModel(QAbstractListModel):
    """The history of the current branch, newest first."""

    def __init__(self, icon_size=96, parent=None):
        super().__init__(parent)
        self.versions = []
        self.more = False
        self.icon_size = icon_size
        self.pixel_ratio = 1.0      # device pixels per layout pixel of the view showing it
        self._thumb_paths = {}
        self._pixmaps = {}
        self._placeholder = None

    def set_pixel_ratio(self, ratio):
        """Thumbnails are drawn with this many device pixels per layout
        pixel (the screen's ratio), so that they stay sharp on dense screens."""
        ratio = max(1.0, float(ratio or 1.0))
        if ratio != self.pixel_ratio:
            self.beginResetModel()
            self.pixel_ratio = ratio
            self._pixmaps = {}
            self._placeholder = None
            self.endResetModel()

    def set_history(self, history, thumb_paths):
        self.beginResetModel()
        self.versions = list(history.versions) if history else []
        self.more = bool(history and history.more)
        self._thumb_paths = dict(thumb_paths)
        self._pixmaps = {k: v for k, v in self._pixmaps.items() if k in self._thumb_paths}
        self.endResetModel()

    def set_thumbnail(self, vid, path):
        self._thumb_paths[vid] = path
        self._pixmaps.pop(vid, None)
        for row, v in enumerate(self.versions):
            if v.id == vid:
                idx = self.index(row)
                self.dataChanged.emit(idx, idx, [Qt.DecorationRole])

    def thumbnail_count(self):
        return sum(1 for v in self.versions if v.id in self._thumb_paths)

    def version_at(self, row):
        return self.versions[row] if 0 <= row < len(self.versions) else None

    def rowCount(self, parent=QModelIndex()):
        return 0 if parent.isValid() else len(self.versions)

    def _pixmap(self, vid):
        pm = self._pixmaps.get(vid)
        if pm is None:
            side = int(round(self.icon_size * self.pixel_ratio))
            path = self._thumb_paths.get(vid)
            img = QImage(path) if path else QImage()
            if img.isNull():
                if self._placeholder is None:
                    self._placeholder = QPixmap(side, side)
                    color = QApplication.palette().color(QPalette.Mid)
                    color.setAlpha(60)
                    self._placeholder.fill(color)
                    self._placeholder.setDevicePixelRatio(self.pixel_ratio)
                return self._placeholder
            pm = QPixmap.fromImage(img.scaled(QSize(side, side), Qt.KeepAspectRatio, Qt.SmoothTransformation))
            pm.setDevicePixelRatio(self.pixel_ratio)
            self._pixmaps[vid] = pm
        return pm

    def data(self, index, role=Qt.DisplayRole):
        v = self.version_at(index.row()) if index.isValid() else None
        if v is None:
            return None
        if role == Qt.DisplayRole:
            return "%s\n%s · %s · %s" % (v.message, v.author, words.relative_time(v.timestamp, _now()),
                                         words.short_id(v.id))
        if role == Qt.DecorationRole:
            return self._pixmap(v.id)
        if role == Qt.ToolTipRole:
            return tr("Version {id} by {author}, {time}").format(id=v.id, author=v.author, time=v.timestamp)
        if role == ID_ROLE:
            return v.id
        return None


def state_color(state, palette=None):
    """The colour a layer's state is written in, from Krita's palette (so
    that it reads in every theme): changed in the highlight colour, added
    in the link colour, deleted greyed; None for the others."""
    palette = palette or QApplication.palette()
    if state == "changed":
        return palette.color(QPalette.Highlight)
    if state == "added":
        return palette.color(QPalette.Link)
    if state == "deleted":
        return palette.color(QPalette.Disabled, QPalette.Text)
    return None


class _Node:
    __slots__ = ("layer", "parent", "row", "children")

    def __init__(self, layer, parent, row):
        self.layer, self.parent, self.row = layer, parent, row
        self.children = []


class LayersModel(QAbstractItemModel):
    """The working document's layer tree with each layer's state against
    the last version; top-level layers and groups can be checked for
    "Commit checked layers". Checks survive a refresh by layer key."""

    def __init__(self, parent=None):
        super().__init__(parent)
        self.roots = []
        self.checked = set()

    def set_tree(self, tree):
        self.beginResetModel()
        self.roots = []

        def build(layers, parent):
            nodes = []
            for row, l in enumerate(layers):
                node = _Node(l, parent, row)
                node.children = build(l.children, node)
                nodes.append(node)
            return nodes

        self.roots = build(tree.layers if tree else [], None)
        keys = {n.layer.key for n in self.roots}
        self.checked &= keys
        self.endResetModel()

    def checked_keys(self):
        """The checked keys, in the document's order."""
        return [n.layer.key for n in self.roots if n.layer.key in self.checked]

    def set_checked(self, keys):
        self.checked = set(keys)
        if self.roots:
            self.dataChanged.emit(self.index(0, 0), self.index(len(self.roots) - 1, 0), [Qt.CheckStateRole])

    def _node(self, index):
        return index.internalPointer() if index.isValid() else None

    def index(self, row, column, parent=QModelIndex()):
        if column != 0:
            return QModelIndex()
        p = self._node(parent)
        children = p.children if p else self.roots
        if 0 <= row < len(children):
            return self.createIndex(row, column, children[row])
        return QModelIndex()

    def parent(self, index):
        n = self._node(index)
        if n is None or n.parent is None:
            return QModelIndex()
        return self.createIndex(n.parent.row, 0, n.parent)

    def rowCount(self, parent=QModelIndex()):
        p = self._node(parent)
        return len(p.children) if p else len(self.roots)

    def columnCount(self, parent=QModelIndex()):
        return 1

    def flags(self, index):
        n = self._node(index)
        if n is None:
            return Qt.NoItemFlags
        f = Qt.ItemIsEnabled | Qt.ItemIsSelectable
        if n.parent is None and n.layer.state != "deleted":
            f |= Qt.ItemIsUserCheckable
        return f

    def data(self, index, role=Qt.DisplayRole):
        n = self._node(index)
        if n is None:
            return None
        l = n.layer
        if role == Qt.DisplayRole:
            state = answers.layer_state_text(l)
            return "%s — %s" % (l.name, state) if state else l.name
        if role == Qt.CheckStateRole and n.parent is None and l.state != "deleted":
            return Qt.Checked if l.key in self.checked else Qt.Unchecked
        if role == Qt.ForegroundRole and state_color(l.state) is not None:
            return QBrush(state_color(l.state))
        if role == Qt.FontRole and l.state == "deleted":
            f = QFont()
            f.setStrikeOut(True)
            return f
        if role == Qt.ToolTipRole:
            return "%s (%s)" % (l.key, l.kind)
        if role == KEY_ROLE:
            return l.key
        return None

    def setData(self, index, value, role=Qt.EditRole):
        n = self._node(index)
        if n is None or role != Qt.CheckStateRole or n.parent is not None:
            return False
        if value == Qt.Checked or value is True or value == 2:
            self.checked.add(n.layer.key)
        else:
            self.checked.discard(n.layer.key)
        self.dataChanged.emit(index, index, [Qt.CheckStateRole])
        return True


class BranchesModel(QAbstractListModel):
    def __init__(self, parent=None):
        super().__init__(parent)
        self.branches = []

    def set_branches(self, branches):
        self.beginResetModel()
        self.branches = list(branches)
        self.endResetModel()

    def branch_at(self, row):
        return self.branches[row] if 0 <= row < len(self.branches) else None

    def rowCount(self, parent=QModelIndex()):
        return 0 if parent.isValid() else len(self.branches)

    def data(self, index, role=Qt.DisplayRole):
        b = self.branch_at(index.row()) if index.isValid() else None
        if b is None:
            return None
        if role == Qt.DisplayRole:
            tip = words.short_id(b.tip) if b.tip else tr("no version yet")
            text = "%s  (%s)" % (b.name, tip)
            return tr("{text} — current").format(text=text) if b.current else text
        if role == Qt.FontRole and b.current:
            f = QFont()
            f.setBold(True)
            return f
        if role == ID_ROLE:
            return b.name
        return None


class StashesModel(QAbstractListModel):
    def __init__(self, parent=None):
        super().__init__(parent)
        self.stashes = []

    def set_stashes(self, stashes):
        self.beginResetModel()
        self.stashes = list(stashes)
        self.endResetModel()

    def stash_at(self, row):
        return self.stashes[row] if 0 <= row < len(self.stashes) else None

    def rowCount(self, parent=QModelIndex()):
        return 0 if parent.isValid() else len(self.stashes)

    def data(self, index, role=Qt.DisplayRole):
        s = self.stash_at(index.row()) if index.isValid() else None
        if s is None:
            return None
        if role == Qt.DisplayRole:
            label = s.label or tr("(no label)")
            return "%s\n%s · %s · %s" % (label, s.author, s.branch, words.relative_time(s.timestamp, _now()))
        if role == ID_ROLE:
            return s.id
        return None
