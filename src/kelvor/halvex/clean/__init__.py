"""The clean section of a test suite.

The classes load on first use (see _containers_on_first_use).
"""

from kelvor.halvex import _containers_on_first_use

__getattr__ = _containers_on_first_use(globals(), ("Clean", "CleanInitInfo"))
