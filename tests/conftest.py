import os
import pathlib
import sys

import pytest

import kelvor.halvex

PACKAGE_ROOT = pathlib.Path(kelvor.halvex.__file__).resolve().parents[1]
REPO_ROOT = pathlib.Path(__file__).resolve().parents[1]


def built_module_names():
    """Dotted names of every built extension module of the package tree."""
    names = []
    for so in sorted(PACKAGE_ROOT.rglob("*.so")):
        rel = so.relative_to(PACKAGE_ROOT.parent)
        names.append(".".join(rel.parts).split(".cpython")[0].split(".so")[0])
    return names


@pytest.fixture
def subprocess_env():
    """Environment for child interpreters: the built tree on the path."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return env


def _keep_package_logger():
    """A server object made in process takes over the package logger (own
    file handler, no propagation); tests capture log records through
    propagation, so every test, and every module with a server fixture of
    its own, leaves that logger as it found it."""
    import logging

    log = logging.getLogger("kelvor.halvex")
    saved = (list(log.handlers), log.level, log.propagate, log.disabled)
    yield
    for handler in log.handlers:
        if handler not in saved[0]:
            handler.close()
    log.handlers[:] = saved[0]
    log.level, log.propagate, log.disabled = saved[1], saved[2], saved[3]


@pytest.fixture(autouse=True)
def _package_logger_kept_by_test():
    yield from _keep_package_logger()


@pytest.fixture(autouse=True, scope="module")
def _package_logger_kept_by_module():
    yield from _keep_package_logger()
