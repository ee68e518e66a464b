"""The docker's settings, kept in Krita's own settings file."""

from krita import Krita

SETTINGS = "lomVersionsDocker"


class Settings:
    """The docker's settings, kept in Krita's own settings file."""

    def __init__(self):
        self.app = Krita.instance()

    def get(self, name, default=""):
        return self.app.readSetting(SETTINGS, name, default)

    def set(self, name, value):
        self.app.writeSetting(SETTINGS, name, value)

    @property
    def lom_path(self):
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
        return self.get("commitOnSave", "false") == "true"

    @commit_on_save.setter
    def commit_on_save(self, on):
        self.set("commitOnSave", "true" if on else "false")
