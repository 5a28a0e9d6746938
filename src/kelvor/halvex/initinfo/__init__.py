"""The init-information container of testcases, subtests and test groups.

The classes load on first use (see _containers_on_first_use).
"""

from kelvor.halvex import _containers_on_first_use

__getattr__ = _containers_on_first_use(globals(), ("InitInfo",))
