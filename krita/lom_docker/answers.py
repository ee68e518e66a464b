"""lom's JSON documents read into plain objects (status, history, layer
trees, set-aside work), and what a layer tree says in words. A document
that lacks what its command promises raises LomAnswerError. Plain Python,
no Qt."""

from .words import file_size, seconds, short_id, tr


class LomAnswerError(ValueError):
    """lom printed something that is not the document its command promises."""


# ---------------------------------------------------------------- documents

class Branch:
    def __init__(self, name, current, tip):
        self.name, self.current, self.tip = name, current, tip


class Status:
    def __init__(self, tracked, branch=None, branches=(), changes=(), stashes=0, store=None):
        self.tracked = tracked
        self.branch = branch
        self.branches = list(branches)
        self.changes = list(changes)
        self.stashes = stashes
        self.store = store

    @property
    def changed(self):
        return bool(self.changes)

    @property
    def tip(self):
        for b in self.branches:
            if b.current:
                return b.tip
        return None


class Version:
    def __init__(self, id, message, author, timestamp, parents, branch):
        self.id, self.message, self.author = id, message, author
        self.timestamp, self.parents, self.branch = timestamp, list(parents), branch


class History:
    def __init__(self, branch, versions, more):
        self.branch, self.versions, self.more = branch, versions, more


class Layer:
    def __init__(self, key, name, kind, visible, state, changed, children):
        self.key, self.name, self.kind, self.visible = key, name, kind, visible
        self.state, self.changed, self.children = state, list(changed), list(children)


class LayerTree:
    def __init__(self, base, commit, layers):
        self.base, self.commit, self.layers = base, commit, layers


class Stash:
    def __init__(self, id, label, author, branch, timestamp, changes, base=None):
        self.id, self.label, self.author = id, label, author
        self.branch, self.timestamp, self.changes = branch, timestamp, list(changes)
        self.base = base            # the version it was set aside from (None: not recorded)


class NewLayer:
    """A layer lom added to the document: its name there, its uuid, the name
    it had where it came from, and whether it came in hidden."""

    def __init__(self, name, uuid, source, hidden=False):
        self.name, self.uuid, self.source, self.hidden = name, uuid, source, hidden

    def __repr__(self):
        return "NewLayer(%r, %r, %r, hidden=%r)" % (self.name, self.uuid, self.source, self.hidden)


class Popped:
    """What bringing back set-aside work did: merged into a painting that
    changed (its new layers), or written back whole."""

    def __init__(self, id, merged, layers):
        self.id, self.merged, self.layers = id, merged, list(layers)


class RestoredLayer:
    """A layer brought back from a version: the new layer, and where it went
    (above the layer of key `above`, inside the group `group`; None: on top)."""

    def __init__(self, layer, commit, above, group):
        self.layer, self.commit, self.above, self.group = layer, commit, above, group


def _req(doc, key, kinds, where):
    if not isinstance(doc, dict) or key not in doc:
        raise LomAnswerError("%s without %r" % (where, key))
    value = doc[key]
    if not isinstance(value, kinds):
        raise LomAnswerError("%s: %r is not %s" % (where, key, kinds))
    return value


def _opt_str(doc, key):
    value = doc.get(key) if isinstance(doc, dict) else None
    return value if isinstance(value, str) else None


def parse_branches(items, where="branches"):
    out = []
    for b in items:
        name = _req(b, "name", str, where)
        tip = b.get("tip")
        out.append(Branch(name, bool(b.get("current")), tip if isinstance(tip, str) else None))
    return out


def parse_status(doc):
    return Status(True,
                  branch=_req(doc, "branch", str, "status"),
                  branches=parse_branches(_req(doc, "branches", list, "status")),
                  changes=[(_req(c, "path", str, "change"), _req(c, "status", str, "change"))
                           for c in _req(doc, "changes", list, "status")],
                  stashes=_req(doc, "stashes", int, "status"),
                  store=_opt_str(doc, "store"))


UNTRACKED = Status(False)


def parse_log(doc):
    versions = []
    for c in _req(doc, "commits", list, "log"):
        versions.append(Version(_req(c, "id", str, "commit"), _req(c, "message", str, "commit"),
                                _req(c, "author", str, "commit"), _req(c, "timestamp", str, "commit"),
                                [p for p in c.get("parents", []) if isinstance(p, str)],
                                _opt_str(c, "branch")))
    return History(_opt_str(doc, "branch"), versions, bool(doc.get("more")))


def _parse_layer(d):
    return Layer(_req(d, "key", str, "layer"), _req(d, "name", str, "layer"),
                 _opt_str(d, "kind") or "paint", bool(d.get("visible", True)),
                 _opt_str(d, "state"), [x for x in d.get("changed", []) if isinstance(x, str)],
                 [_parse_layer(c) for c in _req(d, "children", list, "layer")])


def parse_layers(doc):
    return LayerTree(_opt_str(doc, "base"), _opt_str(doc, "commit"),
                     [_parse_layer(l) for l in _req(doc, "layers", list, "layers")])


def parse_stash_list(doc):
    out = []
    for s in _req(doc, "stashes", list, "stash-list"):
        out.append(Stash(_req(s, "id", str, "stash"), _opt_str(s, "label") or "",
                         _opt_str(s, "author") or "", _opt_str(s, "branch") or "",
                         _opt_str(s, "timestamp") or "",
                         [(c.get("path"), c.get("status")) for c in s.get("changes", [])],
                         _opt_str(s, "base")))
    return out


def parse_thumbnail(doc):
    """(version, picture path, version whose picture it is)."""
    commit = _req(doc, "commit", str, "thumbnail")
    return commit, _req(doc, "out", str, "thumbnail"), _opt_str(doc, "from") or commit


def parse_restore_layer(doc):
    layer = NewLayer(_req(doc, "name", str, "restore-layer"), _req(doc, "uuid", str, "restore-layer"),
                     _req(doc, "from", str, "restore-layer"))
    return RestoredLayer(layer, _req(doc, "commit", str, "restore-layer"), _opt_str(doc, "above"),
                         _opt_str(doc, "group"))


def parse_stash_pop(doc):
    layers = [NewLayer(_req(l, "name", str, "stash-pop layer"), _req(l, "uuid", str, "stash-pop layer"),
                       _req(l, "from", str, "stash-pop layer"), bool(l.get("hidden")))
              for l in doc.get("layers", []) if isinstance(l, dict)]
    return Popped(_req(doc, "id", str, "stash-pop"), bool(doc.get("merged", bool(layers))), layers)


def parse_restore(doc):
    """(version, whether it holds what the branch's last version holds)."""
    return _req(doc, "commit", str, "restore"), bool(doc.get("tip"))


class Timelapse:
    """A timelapse lom made: the file, its frames, seconds, frame size and
    bytes, the versions shown and those left out (id, lom's reason)."""

    def __init__(self, out, frames, duration, width, height, size, versions, skipped):
        self.out, self.frames, self.duration = out, frames, duration
        self.width, self.height, self.bytes = width, height, size
        self.versions, self.skipped = versions, list(skipped)


def parse_timelapse(doc):
    number = (int, float)
    skipped = []
    for s in _req(doc, "skipped", list, "timelapse"):
        skipped.append((_req(s, "id", str, "skipped version"), _opt_str(s, "reason") or ""))
    return Timelapse(_req(doc, "out", str, "timelapse"), _req(doc, "frames", int, "timelapse"),
                     _req(doc, "duration", number, "timelapse"), _req(doc, "width", int, "timelapse"),
                     _req(doc, "height", int, "timelapse"), _req(doc, "bytes", int, "timelapse"),
                     _req(doc, "versions", int, "timelapse"), skipped)


def timelapse_sentence(t, name, titles):
    """What making a timelapse says: the file (by name), its frames,
    length and size, and the versions left out, by their titles (`titles`:
    version id -> title; others by their short id)."""
    text = tr("Made “{name}”: {frames} frames, {duration}, {width}×{height} ({size}).").format(
        name=name, frames=t.frames, duration=seconds(t.duration), width=t.width, height=t.height,
        size=file_size(t.bytes))
    if t.skipped:
        names = _names(["“%s”" % titles.get(vid, short_id(vid)) for vid, _ in t.skipped])
        if len(t.skipped) == 1:
            text += " " + tr("Left out {names}: its picture cannot be read.").format(names=names)
        else:
            text += " " + tr("Left out {names}: their pictures cannot be read.").format(names=names)
    return text


# ---------------------------------------------------------------- layers

def walk(layers, depth=0):
    for l in layers:
        yield l, depth
        yield from walk(l.children, depth + 1)


def changed_layer_names(tree):
    """(changed, added, deleted) layer names of a working-document layer
    tree. A group that changed only because of its children is left out;
    its children are named instead."""
    changed, added, deleted = [], [], []
    for l, _ in walk(tree.layers):
        if l.state == "added":
            added.append(l.name)
        elif l.state == "deleted":
            deleted.append(l.name)
        elif l.state == "changed" and [r for r in l.changed if r != "inside"]:
            changed.append(l.name)
    return changed, added, deleted


def _names(names, limit=4):
    shown = ", ".join(names[:limit])
    if len(names) > limit:
        shown += tr(" and {n} more").format(n=len(names) - limit)
    return shown


def changes_summary(tree):
    """"changed Sky, Ink; added Layer 5" — or None when no layer changed."""
    changed, added, deleted = changed_layer_names(tree)
    parts = []
    if changed:
        parts.append(tr("changed {names}").format(names=_names(changed)))
    if added:
        parts.append(tr("added {names}").format(names=_names(added)))
    if deleted:
        parts.append(tr("deleted {names}").format(names=_names(deleted)))
    return "; ".join(parts) if parts else None


def checkable_keys(tree):
    """The keys `commit --layers` can choose: the top-level layers and groups."""
    return [l.key for l in tree.layers if l.state != "deleted"]


def layer_state_text(layer, painted=False):
    """The layer's state against the last version, and "painted, not saved"
    when Krita holds strokes on it that the saved file lacks."""
    text = _recorded_state_text(layer)
    if painted:
        return "%s · %s" % (text, tr("painted, not saved")) if text and layer.state != "unchanged" \
            else tr("painted, not saved")
    return text


def _recorded_state_text(layer):
    state = layer.state
    if state is None:
        return ""
    if state == "changed":
        reasons = {"pixels": tr("pixels"), "properties": tr("properties"),
                   "position": tr("position"), "inside": tr("layers inside")}
        what = ", ".join(reasons.get(r, r) for r in layer.changed)
        return tr("changed ({what})").format(what=what) if what else tr("changed")
    return {"unchanged": tr("unchanged"), "added": tr("added"), "deleted": tr("deleted")}.get(state, state)


