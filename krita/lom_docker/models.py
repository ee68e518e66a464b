"""The docker's list models: versions (with thumbnails), layers (with a
checkbox on each top-level layer or group), branches and set-aside work.
Each is filled from lom's parsed documents and resets itself on a new one.
Colours come from Krita's palette, so that every theme shows them."""

import datetime

from PyQt5.QtCore import QAbstractItemModel, QAbstractListModel, QModelIndex, QPointF, QRect, QRectF, Qt, QSize
from PyQt5.QtGui import QBrush, QColor, QFont, QImage, QPainter, QPalette, QPen, QPixmap
from PyQt5.QtWidgets import QApplication, QStyle, QStyledItemDelegate

from . import answers, words
from .words import tr

ID_ROLE = Qt.UserRole + 1
KEY_ROLE = Qt.UserRole + 2


def _now():
    return datetime.datetime.now(datetime.timezone.utc)


def state_color(state, palette=None):
    """The colour a layer's state is written in, from Krita's palette (so
    that it reads in every theme): changed and painted in the highlight
    colour, added in the link colour, deleted greyed; None for the others."""
    palette = palette or QApplication.palette()
    if state in ("changed", "painted"):
        return palette.color(QPalette.Highlight)
    if state == "added":
        return palette.color(QPalette.Link)
    if state == "deleted":
        return palette.color(QPalette.Disabled, QPalette.Text)
    return None


class VersionsModel(QAbstractListModel):
    """The history of the current branch, newest first, with a thumbnail of
    each version; a version of chosen layers shows the picture of the
    version before it, dimmed and marked as such."""

    def __init__(self, icon_size=64, parent=None):
        super().__init__(parent)
        self.versions = []
        self.more = False
        self.icon_size = icon_size
        self.pixel_ratio = 1.0      # device pixels per layout pixel of the view showing it
        self.holds = None           # the version the painting was brought back to, when not the last
        self._thumb_paths = {}
        self._borrowed = {}         # version id -> the earlier version whose picture it shows
        self._pixmaps = {}
        self._placeholder = None

    def set_history(self, history, thumb_paths, borrowed=None):
        self.beginResetModel()
        self.versions = list(history.versions) if history else []
        self.more = bool(history and history.more)
        self._thumb_paths = dict(thumb_paths)
        self._borrowed = dict(borrowed or {})
        self._pixmaps = {k: v for k, v in self._pixmaps.items() if k in self._thumb_paths}
        self.endResetModel()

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

    def set_holds(self, vid):
        self.holds = vid
        if self.versions:
            self.dataChanged.emit(self.index(0), self.index(len(self.versions) - 1), [Qt.DisplayRole])

    def set_thumbnail(self, vid, size, path, borrowed=""):
        self._thumb_paths[vid] = path
        if borrowed:
            self._borrowed[vid] = borrowed
        self._pixmaps.pop(vid, None)
        for row, v in enumerate(self.versions):
            if v.id == vid:
                idx = self.index(row)
                self.dataChanged.emit(idx, idx, [Qt.DecorationRole])

    def thumbnail_count(self):
        return sum(1 for v in self.versions if v.id in self._thumb_paths)

    def borrowed(self, vid):
        return self._borrowed.get(vid)

    def version_at(self, row):
        return self.versions[row] if 0 <= row < len(self.versions) else None

    def version(self, vid):
        return next((v for v in self.versions if v.id == vid), None)

    def rowCount(self, parent=QModelIndex()):
        return 0 if parent.isValid() else len(self.versions)

    def _pixmap(self, vid):
        pm = self._pixmaps.get(vid)
        if pm is not None:
            return pm
        side = int(round(self.icon_size * self.pixel_ratio))
        path = self._thumb_paths.get(vid)
        img = QImage(path) if path else QImage()
        palette = QApplication.palette()
        if img.isNull():
            if self._placeholder is None:
                self._placeholder = QPixmap(side, side)
                color = QColor(palette.color(QPalette.Mid))
                color.setAlpha(60)
                self._placeholder.fill(color)
                self._placeholder.setDevicePixelRatio(self.pixel_ratio)
            return self._placeholder
        pm = QPixmap.fromImage(img.scaled(QSize(side, side), Qt.KeepAspectRatio, Qt.SmoothTransformation))
        if vid in self._borrowed:
            # An earlier version's picture: dimmed, with a corner mark.
            p = QPainter(pm)
            veil = QColor(palette.color(QPalette.Base))
            veil.setAlpha(110)
            p.fillRect(pm.rect(), veil)
            mark = max(6, side // 5)
            p.setRenderHint(QPainter.Antialiasing)
            p.setPen(QPen(palette.color(QPalette.Base), max(1, side // 48)))
            p.setBrush(palette.color(QPalette.Highlight))
            p.drawEllipse(QRectF(pm.width() - mark - 2, pm.height() - mark - 2, mark, mark))
            p.end()
        pm.setDevicePixelRatio(self.pixel_ratio)
        self._pixmaps[vid] = pm
        return pm

    def data(self, index, role=Qt.DisplayRole):
        v = self.version_at(index.row()) if index.isValid() else None
        if v is None:
            return None
        if role == Qt.DisplayRole:
            title = words.version_title(v.message, v.id)
            if v.id == self.holds:
                title = tr("{title} (the painting now)").format(title=title)
            return "%s\n%s · %s" % (title, v.author, words.relative_time(v.timestamp, _now()))
        if role == Qt.DecorationRole:
            return self._pixmap(v.id)
        if role == Qt.ToolTipRole:
            tip = tr("{message}\nby {author}, {time}").format(message=v.message, author=v.author,
                                                            time=words.local_time(v.timestamp))
            if v.id in self._borrowed:
                tip += "\n" + tr("Only some layers were recorded in this version: the picture is of the "
                                 "version before it.")
            return tip
        if role == Qt.FontRole and v.id == self.holds:
            f = QFont()
            f.setBold(True)
            return f
        if role == ID_ROLE:
            return v.id
        return None


class _Node:
    __slots__ = ("layer", "parent", "row", "children")

    def __init__(self, layer, parent, row):
        self.layer, self.parent, self.row = layer, parent, row
        self.children = []


class LayersModel(QAbstractItemModel):
    """The painting's layer tree with each layer's state against the last
    version, and "painted, not saved" on the layers Krita holds strokes of
    that the saved file lacks; top-level layers and groups can be ticked
    for "Record ticked layers". Ticks survive a refresh by layer key."""

    def __init__(self, parent=None):
        super().__init__(parent)
        self.roots = []
        self.checked = set()
        self.painted = set()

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

    def set_painted(self, keys):
        keys = set(keys)
        if keys != self.painted:
            self.beginResetModel()
            self.painted = keys
            self.endResetModel()

    def painted_names(self):
        return [l.name for l, _ in answers.walk([n.layer for n in self.roots]) if l.key in self.painted]

    def checked_keys(self):
        """The ticked keys, in the document's order."""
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
        painted = l.key in self.painted
        if role == Qt.DisplayRole:
            state = answers.layer_state_text(l, painted)
            return "%s — %s" % (l.name, state) if state else l.name
        if role == Qt.CheckStateRole and n.parent is None and l.state != "deleted":
            return Qt.Checked if l.key in self.checked else Qt.Unchecked
        if role == Qt.ForegroundRole:
            color = state_color("painted" if painted else l.state)
            return QBrush(color) if color is not None else None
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


class CheckDelegate(QStyledItemDelegate):
    """Draws the tick boxes in the palette's text and highlight colours, so
    that they show in every theme (the style's own box is a faint outline on
    Krita's dark themes)."""

    def paint(self, painter, option, index):
        super().paint(painter, option, index)
        state = index.data(Qt.CheckStateRole)
        if state is None:
            return
        opt = option.__class__(option)
        self.initStyleOption(opt, index)
        style = opt.widget.style() if opt.widget else QApplication.style()
        box = style.subElementRect(QStyle.SE_ItemViewItemCheckIndicator, opt, opt.widget)
        self.draw_box(painter, box, state == Qt.Checked, opt.palette)

    @staticmethod
    def draw_box(painter, box, checked, palette):
        """Our box over the style's own, in the same place."""
        side = min(box.width(), box.height(), 16)
        r = QRect(box.x() + (box.width() - side) // 2, box.y() + (box.height() - side) // 2, side, side)
        painter.save()
        painter.fillRect(box, palette.color(QPalette.Base))
        painter.setRenderHint(QPainter.Antialiasing)
        painter.setPen(QPen(palette.color(QPalette.Text), 1.5))
        painter.setBrush(palette.color(QPalette.Highlight) if checked else Qt.NoBrush)
        painter.drawRoundedRect(QRectF(r).adjusted(1, 1, -1, -1), 2, 2)
        if checked:
            painter.setPen(QPen(palette.color(QPalette.HighlightedText), 2))
            w, h, x, y = r.width(), r.height(), r.x(), r.y()
            painter.drawPolyline(QPointF(x + w * 0.25, y + h * 0.52), QPointF(x + w * 0.43, y + h * 0.70),
                                 QPointF(x + w * 0.76, y + h * 0.32))
        painter.restore()


class BranchesModel(QAbstractListModel):
    def __init__(self, parent=None):
        super().__init__(parent)
        self.branches = []
        self.titles = {}            # version id -> its title, for the branches' tips

    def set_branches(self, branches, titles=None):
        self.beginResetModel()
        self.branches = list(branches)
        self.titles = dict(titles or {})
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
            if not b.tip:
                at = tr("no version yet")
            elif b.tip in self.titles:
                at = tr("at “{title}”").format(title=self.titles[b.tip])
            else:
                at = tr("at an earlier version")
            text = "%s — %s" % (b.name, at)
            return tr("{text} (the painting's branch)").format(text=text) if b.current else text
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

    def stash(self, sid):
        return next((s for s in self.stashes if s.id == sid), None)

    def rowCount(self, parent=QModelIndex()):
        return 0 if parent.isValid() else len(self.stashes)

    def data(self, index, role=Qt.DisplayRole):
        s = self.stash_at(index.row()) if index.isValid() else None
        if s is None:
            return None
        if role == Qt.DisplayRole:
            return "%s\n%s · %s · %s" % (shown_label(s), s.author, s.branch, words.relative_time(s.timestamp, _now()))
        if role == Qt.ToolTipRole:
            if words.is_thrown_away(s.label):
                return tr("Thrown away from the docker; kept here for {days} days after {time}.").format(
                    days=words.THROWN_AWAY_DAYS, time=words.local_time(s.timestamp))
            return words.local_time(s.timestamp)
        if role == ID_ROLE:
            return s.id
        return None


def shown_label(stash):
    if words.is_thrown_away(stash.label):
        return tr("Thrown away on {time}").format(time=words.local_time(stash.timestamp))
    return stash.label or tr("(no label)")
