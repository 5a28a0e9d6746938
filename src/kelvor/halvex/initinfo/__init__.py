"""The init-information container of testcases, subtests and test groups.

The container classes are compiled together in kelvor.halvex.containers,
which is loaded on first use: loading this package loads no element module,
so the element modules inside it still load alone.
"""

_NAMES = ("InitInfo",)


def __getattr__(name):
    if name in _NAMES:
        from kelvor.halvex import containers

        value = getattr(containers, name)
        globals()[name] = value
        return value
    raise AttributeError("module %r has no attribute %r" % (__name__, name))
