"""Testcase lookup of a test script: every testcase start request asks the
script for the testcase of its id before it adds one.

Measured on a script of ten thousand testcases, for ids near the start, in
the middle, at the end and absent (the usual case: a new testcase). Two
references run on the same script and ids: the same first-match index
written in the interpreter, and the plain scan of the testcase list.
"""

import timeit

from kelvor.halvex import LoggingMode
from kelvor.halvex.testscript import TestScript

COUNT = 10_000
REQ = {"clienthost": "host", "pid": "1", "logfilepath": "/tmp/bench.log"}


def tcid_of(tc):
    return tc.initinfo.id.attrs["name"]


class InterpreterIndex:
    """The same first-match index that follows the list as it grows."""

    def __init__(self, script):
        self.script = script
        self.index = {}
        self.seen = 0

    def get_testcase(self, tcid):
        tcs = self.script.testcases
        if len(tcs) < self.seen:
            self.index, self.seen = {}, 0
        for tc in tcs[self.seen:]:
            self.index.setdefault(tcid_of(tc), tc)
        self.seen = len(tcs)
        hit = self.index.get(tcid)
        if hit is not None and tcid_of(hit) == tcid:
            return hit
        return None


def scan(script, tcid):
    for tc in script.testcases:
        if tcid_of(tc) == tcid:
            return tc
    return None


def best(fn, number):
    return min(timeit.repeat(fn, number=number, repeat=5)) / number


def main():
    script = TestScript("/tmp/bench.log", LoggingMode.SingleFile)
    for i in range(COUNT):
        script.add_testcase(tcid="tc%d" % i, **REQ)
    reference = InterpreterIndex(script)
    print("get_testcase on a script of %d testcases (microseconds per call)" % COUNT)
    print("%-10s %10s %14s %10s %10s %10s" % ("id", "ours", "interp.index", "ratio", "scan", "ratio"))
    for tcid in ("tc0", "tc%d" % (COUNT // 2), "tc%d" % (COUNT - 1), "absent"):
        ours = script.get_testcase(tcid)
        assert ours is reference.get_testcase(tcid) is scan(script, tcid)
        t_ours = best(lambda: script.get_testcase(tcid), 200_000)
        t_index = best(lambda: reference.get_testcase(tcid), 200_000)
        t_scan = best(lambda: scan(script, tcid), 20 if tcid != "tc0" else 200_000)
        print("%-10s %10.3f %14.3f %9.2fx %10.3f %9.1fx" % (
            tcid, 1e6 * t_ours, 1e6 * t_index, t_index / t_ours, 1e6 * t_scan, t_scan / t_ours))

    # The start request's own pattern: look up, then add when absent, on a
    # script that grows from empty.
    n = 2_000
    cases = [script.testcases[0].__class__("n%d" % i) for i in range(n)]
    results = {}

    def start_ours():
        fresh = TestScript("/tmp/bench.log", LoggingMode.SingleFile)
        for i in range(n):
            if not fresh.get_testcase("n%d" % i):
                fresh.testcases.append(cases[i])
        results["ours"] = fresh.testcases

    def start_ref():
        fresh = TestScript("/tmp/bench.log", LoggingMode.SingleFile)
        ref = InterpreterIndex(fresh)
        for i in range(n):
            if not ref.get_testcase("n%d" % i):
                fresh.testcases.append(cases[i])
        results["ref"] = fresh.testcases

    t_ours = min(timeit.repeat(start_ours, number=1, repeat=7))
    t_ref = min(timeit.repeat(start_ref, number=1, repeat=7))
    assert results["ours"] == results["ref"] == cases
    print("look up then add %d new testcases: ours %.3f ms, interp.index %.3f ms, ratio %.2fx" % (
        n, 1e3 * t_ours, 1e3 * t_ref, t_ref / t_ours))

if __name__ == "__main__":
    main()
