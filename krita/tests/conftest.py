"""The docker's modules, loaded without their package's __init__ (which
registers the docker with Krita and only runs inside Krita)."""

import os
import sys
import types

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

_pkg = types.ModuleType("lom_docker")
_pkg.__path__ = [os.path.join(ROOT, "krita", "lom_docker")]
sys.modules.setdefault("lom_docker", _pkg)


@pytest.fixture
def lom_bin():
    path = os.environ.get("LOM_BIN", os.path.join(ROOT, "build", "lom"))
    if not os.access(path, os.X_OK):
        pytest.skip("no built lom at %s" % path)
    return path


@pytest.fixture
def fixtures():
    return os.path.join(ROOT, "tests", "fixtures")
