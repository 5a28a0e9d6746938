"""The test suite container, root context of the report tree, with its init information.

The classes load on first use (see _containers_on_first_use).
"""

from kelvor.halvex import _containers_on_first_use

__getattr__ = _containers_on_first_use(
    globals(), ("TestSuite", "SuiteInitInfo", "Params", "ReportParams", "VundTree", "QueltInfo")
)
