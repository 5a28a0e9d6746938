"""Handler and clean sections, results, information and annotations over
XML-RPC: a serving report server child, a runner process, a test script
process and the script's own child process (see handlers_job.py).

The report tree is read back through one extra public request of a test
subclass of the server, served like every other request; its summary counts
must be what the requests sent make them.
"""

import json
import os
import subprocess
import sys
import xmlrpc.client

import pytest

from kelvor.halvex.molvane import Molvane

JOB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "handlers_job.py")
COUNTERS = ["aborted", "passed", "failed", "blocked", "skipped", "errored", "unknown", "passx", "never_ran"]
NEEDED = {"start_testsuite", "start_grenvik", "start_testscript", "start_testcase", "start_subtest",
          "start_quarnel", "start_commonsetup"}


def handlers(items):
    return [[h.tag, h.name, h.stoptime is not None] for h in items]


def runs(items):
    return [[q.name, q.condition, None if q.runinfo is None else
             {"comments": list(q.runinfo.comments.items), "pauses": len(q.runinfo.pauses)}] for q in items]


def tcid(tc):
    return tc.initinfo.id.attrs["name"]


def digest(suite):
    """The facts of the report tree that the job's requests decide."""
    script = suite.grenvik.testscripts[0]
    clean = suite.clean
    return {
        "suite summary": {n: getattr(suite.summary, n) for n in COUNTERS},
        "script summary": {n: getattr(script.summary, n) for n in COUNTERS},
        "suite handlers": handlers(suite.setuphandlers + suite.prerunhandlers + suite.postrunhandlers
                                   + [suite.reporthandler]),
        "vund": [suite.initinfo.vund.path, suite.initinfo.vund.version,
                 [[p.name, p.version] for p in suite.initinfo.vund.packages]],
        "clean": {"stopped": clean.stoptime is not None, "script": clean.initinfo.script,
                  "pargs": clean.initinfo.pargs, "comments": list(clean.runinfo.comments.items),
                  "pelgruns": [[p.attrs["name"], p.value] for p in clean.runinfo.pelgruns],
                  "pauses ended": [p.stoptime is not None for p in clean.runinfo.pauses]},
        "abort": [suite.abort.time, suite.abort.type],
        "script handlers": handlers(script.pretesthandlers + script.posttesthandlers),
        "declarations": [[d.name, d.type, d.criteria] for d in script.initinfo.qohandlers],
        "testcases": {tcid(tc): {
            "result": tc.result.value,
            "handlers": handlers(tc.pretestcasehandlers + tc.kavrinhandlers + tc.posttestcasehandlers),
            "pelgruns": [[p.attrs["name"], p.value] for p in tc.runinfo.pelgruns],
            "sections": [{"checkpoints": [[c.name, c.result] for c in s.checkpoints],
                          "pauses ended": [p.stoptime is not None for p in s.runinfo.pauses],
                          "runs": runs(s.qohandlers)} for s in tc.sections],
            "subtests": [{"result": st.result.value, "handlers": handlers(st.kavrinhandlers),
                          "runs": runs(st.qohandlers)} for st in tc.subtests],
        } for tc in script.testcases},
    }


class ReadBack(Molvane):
    def read_back(self, kwargs):
        """The digest of the report tree (a test's request)."""
        return digest(self._halvex.testsuite)


def test_handlers_information_and_counts_over_xmlrpc(tmp_path, subprocess_env):
    log = tmp_path / "run.log"
    log.write_text("run log\n")
    server = ReadBack(str(tmp_path / "logs"), "server.log")
    pid, port, host = server.start_server()
    try:
        proxy = xmlrpc.client.ServerProxy("http://127.0.0.1:%d/RPC2" % port, allow_none=True)
        offered = set(proxy.system.listMethods())
        if not NEEDED <= offered:
            pytest.skip("the server does not offer the context requests")
        done = subprocess.run([sys.executable, JOB, "runner", "--port", str(port), "--log", str(log)],
                              env=subprocess_env, capture_output=True, text=True, timeout=180)
        assert done.returncode == 0, done.stderr
        lines = done.stdout.splitlines()
        assert "checkpoint fault 111" in lines
        assert "child open" in lines and "child killed -9" in lines and "script exit 0" in lines
        tree = proxy.read_back({})
        assert proxy.get_stack_size({}) == 0
    finally:
        server.terminate_server()

    # Each counted result once per call, on top of what set_summary stored:
    # the script's passed was set to 10 after three passes, the suite's
    # failed to the text "5" before any result.
    zero = {n: 0 for n in COUNTERS}
    assert tree["script summary"] == dict(zero, passed=10, failed=1, errored=1, blocked=1, unknown="1")
    assert tree["suite summary"] == dict(zero, passed=3, failed=6, errored=1, blocked=1)
    # The summary query, where the server has it, reads the same counts (a
    # count stored as text as its number).
    queried = {line.split()[1]: json.loads(line.split(None, 2)[2]) for line in lines
               if line.startswith("summary ")}
    assert set(queried) == ({"suite", "script"} if "get_summary" in offered else set())
    for who, expected in queried.items():
        wanted = tree[who + " summary"]
        assert {n: expected[n] for n in COUNTERS} == {n: int(v) for n, v in wanted.items()}

    assert tree["suite handlers"] == [["setupHandler", "setup-1", True], ["prerunHandler", "prerun-1", True],
                                      ["postrunHandler", "postrun-1", True], ["reportHandler", "report-1", True]]
    assert tree["vund"] == ["/pkgs", "7.1", [["alpha", "1.0"], ["beta", "2.0"]]]
    assert tree["clean"] == {"stopped": True, "script": "clean.py", "pargs": "--all", "comments": ["cleaning"],
                             "pelgruns": [["cleaned", "3"]], "pauses ended": [True]}
    assert tree["abort"] == ["2026-01-01T00:00:00", "15"]
    assert tree["script handlers"] == [["pretestHandler", "pretest-1", True],
                                       ["posttestHandler", "posttest-1", True]]
    assert tree["declarations"] == [["on-fail", "testcase", "fail"], ["on-section", "section", "error"]]

    tc1, tc2, tc3 = (tree["testcases"][t] for t in ("tc1", "tc2", "tc3"))
    assert tc1["result"] == "passed"
    assert tc1["handlers"] == [["pretestcaseHandler", "pretc-1", True], ["kavrinHandler", "result-1", True],
                               ["posttestcaseHandler", "posttc-1", True]]
    assert tc1["pelgruns"] == [["build", "42"]]
    assert tc1["sections"] == [{"checkpoints": [["cp1", "Pass"], ["cp1", "Fail"]], "pauses ended": [True],
                                "runs": [["on-section", "error", {"comments": ["handled"], "pauses": 0}]]}]
    # A handler run in a subtest records its run information too.
    assert tc1["subtests"] == [{"result": "failed", "handlers": [["kavrinHandler", "result-1", True]],
                                "runs": [["on-fail", "fail", {"comments": [], "pauses": 1}]]}]
    assert tc2["result"] == "errored"
    # The killed child's section, closed by stop_client.
    assert tc3 == {"result": "blocked", "handlers": [["kavrinHandler", "from-child", True]], "pelgruns": [],
                   "sections": [], "subtests": []}

    server_log = (tmp_path / "logs" / "server.log").read_text()
    assert "INVALID_OPERATION. Cannot ' add checkpoint ' in TestSuite." in server_log
    assert "Entering _stop_dovrikhandlersection" in server_log
