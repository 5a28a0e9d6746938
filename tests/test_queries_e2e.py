"""The server's queries asked over XML-RPC by the processes of a real job.

A serving process is started here; a runner process and its two script
processes (tests/queries_job.py) ask their queries at fixed points of the
job and print every answer; each is checked against the expected data with
the order of its members. Afterwards this process asks as a client the
server does not know.
"""

import json
import os
import re
import subprocess
import sys
import xmlrpc.client

import pytest

from kelvor.halvex.molvane import Molvane

JOB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "queries_job.py")
TIME = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{6})?$")


def ordered(value):
    """Mappings as lists of (key, value) pairs, so that == also compares order."""
    if isinstance(value, dict):
        return [(k, ordered(v)) for k, v in value.items()]
    if isinstance(value, list):
        return [ordered(v) for v in value]
    return value


def scrub_times(value):
    """Checks every start and stop time's text form and puts "T" in its place."""
    if isinstance(value, dict):
        out = {}
        for k, v in value.items():
            if k in ("starttime", "stoptime"):
                assert TIME.match(v), v
                v = "T"
            out[k] = scrub_times(v)
        return out
    if isinstance(value, list):
        return [scrub_times(v) for v in value]
    return value


def counters(passed=0, failed=0, total=0, rate=0.0, **weight):
    out = {"aborted": 0, "passed": passed, "passx": 0, "blocked": 0, "skipped": 0, "errored": 0,
           "failed": failed, "unknown": 0, "never_ran": 0, "total": total, "success_rate": rate}
    out.update(weight)
    return out


FRESH = counters()
SCRIPT_T1 = counters(passed=4, failed=2, total=6, rate=66.67)
SUITE = counters(passed=5, failed=2, total=7, rate=71.43)


def rstep(name, result, steps=None):
    return {"name": name, "result": result, "steps": steps if steps else {}}


def slice_(begin, size):
    return {"logfile": "run.log", "begin": begin, "size": size}


SCRIPT_REPORT = {"grenvik": [
    {"name": "t1", "testcases": [
        {"name": "commonSetup", "result": "PASSED",
         "sections": [{"name": "connect", "result": "PASSED", "steps": [rstep("open line", "PASSED")],
                       **slice_(8, 8)}],
         **slice_(8, 8)},
        {"name": "Alpha", "result": "FAILED",
         "sections": [{"name": "x", "result": "PASSED",
                       "steps": [rstep("outer", "FAILED", [rstep("middle", "FAILED", [rstep("inner", "FAILED")])]),
                                 rstep("after", "PASSED")],
                       **slice_(16, 5)},
                      {"name": "y", "result": "FAILED", "steps": [], **slice_(21, 5)}],
         **slice_(16, 10)},
        {"name": "Beta", "result": "PASSED", "sections": [], **slice_(26, 3)},
        {"name": "commonCleanup", "result": "PASSED", "sections": [], **slice_(29, 4)},
    ]},
    {"name": "second", "testcases": [{"name": "c", "result": "PASSED", "sections": [], **slice_(33, 2)}]},
]}


def dstep(name, result, steps=None):
    return {"name": name, "result": result, "starttime": "T", "stoptime": "T", "diags": [],
            "steps": steps if steps else {}}


def dsection(name, result, steps=(), diags=(), comments=(), pauses=()):
    return {"name": name, "result": result, "diags": list(diags), "comments": list(comments), "errors": [],
            "steps": list(steps), "pauses": list(pauses)}


def ditem(name, tag, result, sections=(), description="", ident=None):
    out = {"name": name, "tag": tag, "description": description, "result": result, "starttime": "T",
           "stoptime": "T", "sections": list(sections)}
    if ident is not None:
        out.update({"swversion": None, "hwversion": None, "fwversion": None, "tstversion": None, "id": ident})
    return out


def diagnostics(log):
    return {
        "suite": {"name": "job-q", "params": None, "testbed": "bench-7", "release": "r1", "image": "img.bin"},
        "grenvik": [
            {"name": "t1", "path": "/src/demo/t1.py", "version": None, "pargs": None, "logfile": log,
             "testcases": [
                 ditem("commonSetup", "commonSetup", "PASSED",
                       [dsection("connect", "PASSED", [dstep("open line", "PASSED")])]),
                 ditem("Alpha", "testcase", "FAILED",
                       [dsection("x", "PASSED",
                                 [dstep("outer", "FAILED", [dstep("middle", "FAILED", [dstep("inner", "FAILED")])]),
                                  dstep("after", "PASSED")],
                                 diags=["x diag"], comments=["x comment"],
                                 pauses=[{"condition": "link down", "pausefile": "/tmp/pause"}]),
                        dsection("y", "FAILED")],
                       description="first case", ident="a"),
                 ditem("Beta", "testcase", "PASSED", ident="b"),
                 ditem("commonCleanup", "commonCleanup", "PASSED"),
             ]},
            {"name": "second", "path": "/src/demo/t2.py", "version": None, "pargs": None, "logfile": log,
             "testcases": [ditem("c", "testcase", "PASSED", ident="c")]},
        ]}


def sstep(index, name, result, steps=()):
    return {"index": index, "name": name, "result": result, "steps": list(steps)}


def sentry(uid, name, result, sections=(), description="", path=""):
    return {"uid": uid, "name": name, "description": description, "path": path, "module": "", "result": result,
            "sections": list(sections)}


SUMMARY_TEST = {
    "order": ["t1", "t2"],
    "t1": [
        sentry("commonSetup", "commonSetup", "passed",
               [{"name": "connect", "result": "passed", "steps": [sstep("1", "open line", "passed")]}]),
        sentry("a", "Alpha", "failed",
               [{"name": "x", "result": "passed",
                 "steps": [sstep("1", "outer", "failed",
                                 [sstep("2", "middle", "failed", [sstep("3", "inner", "failed")])]),
                           sstep("4", "after", "passed")]},
                {"name": "y", "result": "failed", "steps": []}],
               description="  first case  ", path="/src/demo/t1.py"),
        sentry("b", "Beta", "passed"),
        sentry("s1", "Beta.One", "passed"),
        sentry("s2", "Beta.s2", "failed"),
        sentry("commonCleanup", "commonCleanup", "passed"),
    ],
    "t2": [sentry("c", "c", "passed")],
}

RESULTS = {"t1": {"a": "failed", "b.s1": "passed", "b.s2": "failed", "b": "passed"}, "t2": {"c": "passed"}}


def fault(code, text):
    return {"fault": code, "text": text}


def invalid(answer, context):
    assert answer["fault"] == 111
    assert answer["text"].endswith(": INVALID_OPERATION. Cannot ' generate diagnostics report ' in %s." % context)


@pytest.fixture(scope="module")
def job(tmp_path_factory):
    """Runs the job once; gives the answers by label, the log path and the
    port of the still running server."""
    import logging

    package_logger = logging.getLogger("kelvor.halvex")
    before = list(package_logger.handlers)
    tmp = tmp_path_factory.mktemp("queries")
    log = tmp / "run.log"
    log.write_text("run log\n")
    server = Molvane(str(tmp / "logs"), "server.log")
    _, port, _ = server.start_server()
    try:
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
        done = subprocess.run([sys.executable, JOB, "runner", "--port", str(port), "--log", str(log)],
                              env=env, capture_output=True, text=True, timeout=180)
        assert done.returncode == 0, done.stderr
        answers = {}
        for line in done.stdout.splitlines():
            answers.update(json.loads(line))
        yield answers, str(log), port
    finally:
        server.terminate_server()
        for handler in list(package_logger.handlers):
            if handler not in before:
                package_logger.removeHandler(handler)
                handler.close()


def test_summary_counters_of_each_context(job):
    answers, _, _ = job
    expected = {
        "suite summary first": FRESH,
        "job summary": FRESH,
        "job summary detail": None,
        "testcase summary": FRESH,
        "testcase summary detail": None,
        "subtest summary": FRESH,
        "subtest summary detail": None,
        "script summary": SCRIPT_T1,
        "script summary detail": dict(SCRIPT_T1, weight=1.0),
        "suite summary": SUITE,
        # Two scripts for four tasks.
        "suite summary detail": dict(SUITE, weight=0.5),
    }
    for label, answer in expected.items():
        assert ordered(answers[label]) == ordered(answer), label


def test_testcase_and_subtest_results_and_their_faults(job):
    answers, _, _ = job
    expected = {
        # From a subtest of b: any testcase of the same script, b itself still without a result.
        "subtest tc a": "failed",
        "subtest tc b": "",
        "subtest subtc s1": "passed",
        "subtest subtc zz": fault(103, "Subtest with ID zz not found"),
        "testcase tc zz": fault(102, "Testcase with ID zz not found"),
        "script tc a": "failed",
        "script subtc s2": "failed",
        # Another script's testcase is out of reach; the suite has no script.
        "t2 tc a": fault(102, "Testcase with ID a not found"),
        "t2 tc c": "passed",
        "suite tc a": fault(102, "Testcase with ID a not found"),
        "suite subtc s1": fault(103, "Subtest with ID s1 not found"),
        "job results": RESULTS,
        "job testsuite info": {},
    }
    for label, answer in expected.items():
        assert ordered(answers[label]) == ordered(answer), label


def test_script_report_only_in_the_job_execution(job):
    answers, _, _ = job
    assert answers["job script report empty"] == {"grenvik": []}
    assert ordered(answers["job script report"]) == ordered(SCRIPT_REPORT)
    assert answers["script script report"] is None
    assert answers["suite script report"] is None


def test_diagnostics_report_only_in_the_suite(job):
    answers, log, _ = job
    assert ordered(scrub_times(answers["suite diagnostics"])) == ordered(diagnostics(log))
    invalid(answers["job diagnostics strict"], "Grenvik")
    invalid(answers["script diagnostics"], "TestScript")
    assert answers["job diagnostics lenient"] is None


def test_summary_test_information(job):
    answers, _, port = job
    assert ordered(answers["job summary test"]) == ordered(SUMMARY_TEST)
    # The request dictionary is not read.
    proxy = xmlrpc.client.ServerProxy("http://127.0.0.1:%d/RPC2" % port, allow_none=True)
    assert ordered(proxy.get_summary_test({})) == ordered(SUMMARY_TEST)


def test_unknown_client(job):
    _, _, port = job
    proxy = xmlrpc.client.ServerProxy("http://127.0.0.1:%d/RPC2" % port, allow_none=True)
    stranger = {"clienthost": "elsewhere", "pid": "4242"}
    for request, key in (("get_tc_result", "tcid"), ("get_subtc_result", "subtcid"), ("get_summary", None),
                         ("generate_diagnostics_report", None), ("generate_script_report", None)):
        values = dict(stranger, **({key: "a"} if key else {}))
        with pytest.raises(xmlrpc.client.Fault) as caught:
            getattr(proxy, request)(values)
        assert caught.value.faultCode == 108, request
        assert "Client (host: elsewhere, pid: 4242) not registered" in caught.value.faultString
    # Queries that read no client answer it in full.
    assert ordered(proxy.get_results(stranger)) == ordered(RESULTS)
    assert proxy.get_testsuite_info(stranger) == {}
    # A validator error reaches the caller as the generic fault.
    with pytest.raises(xmlrpc.client.Fault) as caught:
        proxy.get_tc_result({"clienthost": "elsewhere", "pid": "4242"})
    assert caught.value.faultCode == 1 and "Argument tcid not provided" in caught.value.faultString


def test_a_step_chain_too_deep_is_a_fault_and_the_serving_process_goes_on(tmp_path):
    """The tree is grown in this process before the serving process is forked
    from it: a chain of steps far deeper than the C stack could walk."""
    import logging

    from kelvor.halvex.testscript.zorbel import Zorbel

    package_logger = logging.getLogger("kelvor.halvex")
    before = list(package_logger.handlers)
    log = tmp_path / "run.log"
    log.write_text("run log\n")
    server = Molvane(str(tmp_path / "logs"), "server.log")
    runner = {"clienthost": "runner-host", "pid": "100"}
    server.register_client("runner-host", "100", "runner-host", "1")

    def ask(request, **values):
        return getattr(server, request)(dict(runner, **values))

    ask("start_testsuite", name="job", submitter="s", user="u", archivefile="a.zip")
    ask("start_grenvik")
    ask("start_testscript", logfilepath=str(log), taskid="t1")
    ask("start_testcase", tcid="a", logfilepath=str(log))
    ask("start_quarnel", sectionid="x", logfilepath=str(log))
    link = server._get_current_context("runner-host", "100")
    for _ in range(100_000):
        link.zorbels.append(Zorbel())
        link = link.zorbels[0]
    ask("stop_quarnel")
    ask("stop_testcase")
    ask("stop_testscript")

    _, port, _ = server.start_server()
    try:
        proxy = xmlrpc.client.ServerProxy("http://127.0.0.1:%d/RPC2" % port, allow_none=True)
        for name, values in (("generate_script_report", runner), ("get_summary_test", {})):
            with pytest.raises(xmlrpc.client.Fault) as caught:
                getattr(proxy, name)(values)
            assert "RecursionError" in caught.value.faultString, name
        # Still serving, and answering from the same tree.
        assert proxy.get_results({}) == {"t1": {"a": ""}}
    finally:
        server.terminate_server()
        for handler in list(package_logger.handlers):
            if handler not in before:
                package_logger.removeHandler(handler)
                handler.close()
