"""The docker's plain module, loaded on its own: the package's __init__
registers the docker with Krita and only runs inside Krita."""

import importlib.util
import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def _load():
    path = os.path.join(ROOT, "krita", "lom_docker", "lomcore.py")
    spec = importlib.util.spec_from_file_location("lomcore", path)
    mod = importlib.util.module_from_spec(spec)
    sys.modules["lomcore"] = mod
    spec.loader.exec_module(mod)
    return mod


lomcore = _load()


@pytest.fixture
def core():
    return lomcore


@pytest.fixture
def lom_bin():
    path = os.environ.get("LOM_BIN", os.path.join(ROOT, "build", "lom"))
    if not os.access(path, os.X_OK):
        pytest.skip("no built lom at %s" % path)
    return path


@pytest.fixture
def fixtures():
    return os.path.join(ROOT, "tests", "fixtures")
