"""Result objects and the result counter base of the product.

Results combine by addition: the combination is the worse of the two, by the
order of `_ORDER` below (a test that passed and then failed has failed).
"""


class _Result:
    """One result value; instances are singletons compared by identity."""

    def __init__(self, name, rank):
        self.name = name
        self.rank = rank

    def __add__(self, other):
        if not isinstance(other, _Result):
            return NotImplemented
        return self if self.rank >= other.rank else other

    __radd__ = __add__

    def __str__(self):
        return self.name

    def __repr__(self):
        return self.name.capitalize()

    def __reduce__(self):
        # Singletons survive pickling (multiprocessing) as themselves.
        return (_by_name, (self.name,))


# From least to most severe.
Passed = _Result("passed", 1)
Passx = _Result("passx", 2)
Skipped = _Result("skipped", 3)
Blocked = _Result("blocked", 4)
Aborted = _Result("aborted", 5)
Failed = _Result("failed", 6)
Errored = _Result("errored", 7)

_ORDER = (Passed, Passx, Skipped, Blocked, Aborted, Failed, Errored)
_BY_NAME = {r.name: r for r in _ORDER}


def _by_name(name):
    return _BY_NAME[name]


class ResultCounter:
    """Counter base: one counter per result value, plus total and success rate.

    Keeps no instance state of its own (the constructor assigns nothing), so
    a class deriving from it lays out its own fields in its own order. A
    counter that is missing or not a whole number counts as 0.
    """

    COUNTERS = ("aborted", "passed", "passx", "blocked", "skipped",
                "errored", "failed", "unknown", "never_ran")
    weight = 1.0

    def __init__(self, *args, **kwargs):
        # Cooperative: a class deriving from this and another base passes on.
        super().__init__(*args, **kwargs)

    def _count(self, name):
        value = getattr(self, name, 0)
        if isinstance(value, bool):
            return int(value)
        if isinstance(value, int):
            return value
        try:
            return int(value)
        except (TypeError, ValueError):
            return 0

    @property
    def total(self):
        return sum(self._count(name) for name in self.COUNTERS)

    @property
    def success_rate(self):
        """Percentage of passed (and passx) among all counted; 0 when none."""
        total = self.total
        if total == 0:
            return 0.0
        good = self._count("passed") + self._count("passx")
        return round(100.0 * good / total, 2)

    def keys(self):
        return list(self.COUNTERS) + ["total", "success_rate"]

    def __getitem__(self, key):
        if key in ("total", "success_rate"):
            return getattr(self, key)
        if key in self.COUNTERS:
            return getattr(self, key, 0)
        raise KeyError(key)

    def __contains__(self, key):
        return key in self.keys()

    def __iter__(self):
        return iter(self.keys())

    def to_dict(self):
        """A plain dictionary copy of the counters, total and success rate."""
        return {key: self[key] for key in self.keys()}

    def __add__(self, other):
        if not isinstance(other, ResultCounter):
            return NotImplemented
        result = ResultCounter()
        for name in self.COUNTERS:
            setattr(result, name, self._count(name) + other._count(name))
        return result
