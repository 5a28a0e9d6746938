"""The test suite container, root context of the report tree.

Only the smallest suite that the root document needs lives here for now; it
is a report element so that the generic XML rule writes it.
"""

_suite_class = None


def _make_suite_class():
    # Looked up on first use: the job execution element lives in this package
    # and must be able to load without this container.
    from kelvor.halvex.toplevel.brastel import Brastel

    class TestSuite(Brastel):
        """The suite: root of all reported contexts."""

        tag = "testsuite"

        def __init__(self):
            self.tag = "testsuite"

    TestSuite.__module__ = __name__
    return TestSuite


def __getattr__(name):
    global _suite_class
    if name == "TestSuite":
        if _suite_class is None:
            _suite_class = _make_suite_class()
        return _suite_class
    raise AttributeError("module %r has no attribute %r" % (__name__, name))
