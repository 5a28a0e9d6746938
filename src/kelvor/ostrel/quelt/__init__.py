"""Records of the test-results management service.

Each record keeps the named values it was made with, in the order given.
"""


class _Record:
    kind = "record"

    def __init__(self, **values):
        self.values = dict(values)

    def __getitem__(self, name):
        return self.values[name]

    def __eq__(self, other):
        return type(self) is type(other) and self.values == other.values

    def __repr__(self):
        return "%s(%s)" % (type(self).__name__,
                           ", ".join("%s=%r" % item for item in self.values.items()))


class GlobalRecord(_Record):
    kind = "global"


class ResultRecord(_Record):
    kind = "result"


class SummaryRecord(_Record):
    kind = "summary"
