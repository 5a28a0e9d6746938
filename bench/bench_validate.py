"""Argument validation: runs at the start of every remote request."""

import timeit

from kelvor.halvex.utils.lunteg import Lunteg

REQUEST_SPEC = [
    ("pid", 1, str),
    ("clienthost", 1, str),
    ("tcid", 1, str),
    ("logfilepath", 0, str),
    ("result", 0, dict, ["mode", "value"], ["value"]),
    ("type", 0, str, ["auto", "override"]),
]
REQUEST = {"pid": "1234", "clienthost": "host", "tcid": "tc1", "logfilepath": "/tmp/x.log",
           "result": {"mode": "auto", "value": "passed"}, "type": "auto", "extra": 1}


def run(label, stmt, number=200_000):
    seconds = min(timeit.repeat(stmt, number=number, repeat=5))
    print("%-40s %10.0f calls/s %8.3f us/call" % (label, number / seconds, 1e6 * seconds / number))


if __name__ == "__main__":
    run("validate: six-rule request", lambda: Lunteg.validate(REQUEST_SPEC, **REQUEST))
    run("validate: two-rule request", lambda: Lunteg.validate(REQUEST_SPEC[:2], **REQUEST))
    run("validate: restrict, empty spec, no values", lambda: Lunteg.validate([], True))
