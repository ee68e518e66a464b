# The Versions docker: lom's versions of the active painting, inside Krita.

from krita import DockWidgetFactory, DockWidgetFactoryBase

from . import words
from .docker import DOCKER_ID, VersionsDocker

words.set_translator(i18n)  # noqa: F821 (Krita's builtin)

Krita.instance().addDockWidgetFactory(  # noqa: F821 (Krita's builtin)
    DockWidgetFactory(DOCKER_ID, DockWidgetFactoryBase.DockRight, VersionsDocker))
