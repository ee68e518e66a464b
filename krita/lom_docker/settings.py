"""The docker's settings, kept in Krita's own settings file (kritarc, group
"lomVersionsDocker"): where lom is (or the one on PATH), the author of
versions, and which paintings get a version every time Krita saves them."""

import hashlib

from krita import Krita

SETTINGS = "lomVersionsDocker"


def _painting_key(path):
    return "commitOnSave." + hashlib.sha1((path or "").encode("utf-8", "surrogateescape")).hexdigest()[:16]


class Settings:
    def __init__(self):
        self.app = Krita.instance()

    def get(self, name, default=""):
        return self.app.readSetting(SETTINGS, name, default)

    def set(self, name, value):
        self.app.writeSetting(SETTINGS, name, value)

    @property
    def lom_path(self):
        """The lom chosen in Settings; empty: the one on PATH."""
        return self.get("lomPath")

    @lom_path.setter
    def lom_path(self, value):
        self.set("lomPath", value or "")

    @property
    def author(self):
        return self.get("author")

    @author.setter
    def author(self, value):
        self.set("author", value or "")

    @property
    def commit_on_save(self):
        """The choice for paintings that have none of their own."""
        return self.get("commitOnSave", "false") == "true"

    @commit_on_save.setter
    def commit_on_save(self, on):
        self.set("commitOnSave", "true" if on else "false")

    def commit_on_save_for(self, path):
        """Whether Krita's saves of this painting record versions."""
        own = self.get(_painting_key(path), "")
        return own == "true" if own in ("true", "false") else self.commit_on_save

    def set_commit_on_save_for(self, path, on):
        self.set(_painting_key(path), "true" if on else "false")
