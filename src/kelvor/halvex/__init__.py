"""Result-reporting server of the test-automation framework.

The package root holds only what every part needs before anything else is
loaded: the logging modes and the process logging set-up. It imports none of
the extension modules, so loading it never pulls in the server.
"""

import enum
import logging
import sys


class LoggingMode(enum.Enum):
    """How a test script's output is split into log files."""

    SingleFile = 1
    FilePerTestcase = 2


_LOG_FORMAT = "%(asctime)s %(levelname)s %(name)s: %(message)s"


def setup_logger(logsdir=None, level=logging.INFO, stream=None):
    """Give the process's root logger one console handler (once) and a level.

    `logsdir` is the directory of the process's log files, which the server's
    command line names; the console handler does not need it. A level given
    in its place, as the first value, is taken as the level. Calling it again
    only changes the level, so a program may call it freely.
    """
    if isinstance(logsdir, int) and not isinstance(logsdir, bool):
        level, logsdir = logsdir, None
    root = logging.getLogger()
    if not any(getattr(h, "_halvex_console", False) for h in root.handlers):
        handler = logging.StreamHandler(stream if stream is not None else sys.stderr)
        handler.setFormatter(logging.Formatter(_LOG_FORMAT))
        handler._halvex_console = True
        root.addHandler(handler)
    root.setLevel(level)
    return root


def _containers_on_first_use(namespace, names):
    """The module __getattr__ of a package that offers container classes.

    The container classes are compiled together in kelvor.halvex.containers,
    loaded on the first access to one of `names`: loading the package loads
    no element module, so the element modules inside it still load alone.
    The class found is kept in the package's `namespace`.
    """
    names = frozenset(names)

    def __getattr__(name):
        if name in names:
            from kelvor.halvex import containers

            value = getattr(containers, name)
            namespace[name] = value
            return value
        raise AttributeError("module %r has no attribute %r" % (namespace["__name__"], name))

    return __getattr__
