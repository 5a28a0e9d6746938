"""The identifier block of init information.

The class is made on first use: loading this package never loads an element
module, so the element modules inside it load alone.
"""

_NAMES = ("Id",)


def __getattr__(name):
    if name in _NAMES:
        from kelvor.halvex._interim import make

        cls = make(name)
        globals()[name] = cls
        return cls
    raise AttributeError("module %r has no attribute %r" % (__name__, name))
