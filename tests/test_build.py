"""The built package tree as a whole."""

import subprocess
import sys

import pytest

from conftest import built_module_names

MODULES = built_module_names()


def test_every_deliverable_was_built():
    assert MODULES, "no extension module found in the package tree"


@pytest.mark.parametrize("name", MODULES)
def test_module_imports_alone_in_a_fresh_interpreter(name, subprocess_env):
    # Alone: a module that relies on another having been imported first
    # (instead of importing its bases itself) fails here.
    proc = subprocess.run([sys.executable, "-c", "import %s" % name],
                          env=subprocess_env, capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr


def test_package_root_loads_no_extension_module(subprocess_env):
    code = ("import sys, kelvor.halvex, kelvor.halvex.utils\n"
            "print([m for m, v in sys.modules.items() if m.startswith('kelvor') "
            "and getattr(v, '__file__', '') and v.__file__.endswith('.so')])")
    proc = subprocess.run([sys.executable, "-c", code], env=subprocess_env,
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "[]"
