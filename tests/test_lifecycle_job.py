"""A whole job: a real serving process driven by real client processes, and
the same job replayed on a server object in this process to look at the tree."""

import os
import subprocess
import sys
import xml.etree.ElementTree as ET
import xmlrpc.client

import lifecycle_job
from kelvor.halvex.molvane import Molvane
from kelvor.halvex.testscript.kavrin import Kavrin

JOB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lifecycle_job.py")


def test_job_over_remote_calls(tmp_path, subprocess_env):
    log = tmp_path / "run.log"
    log.write_text("run log\n")
    server = Molvane(str(tmp_path / "logs"), "server.log")
    pid, port, host = server.start_server()
    try:
        assert host == "127.0.0.1"
        done = subprocess.run([sys.executable, JOB, "runner", "--port", str(port), "--log", str(log)],
                              env=subprocess_env, capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        lines = done.stdout.splitlines()
        # The duplicate testcase start reached its script as fault 111.
        assert "duplicate fault 111" in lines
        assert "killed -9" in lines
        # stop_client closed what the killed script left open: no stack holds
        # anything at the end.
        assert "open contexts 0" in lines
        proxy = xmlrpc.client.ServerProxy("http://127.0.0.1:%d/RPC2" % port, allow_none=True)
        assert proxy.get_stack_size({}) == 0
        remote = plain(ET.fromstring(proxy.generate_resultsdetails("0")))
    finally:
        server.terminate_server()
    server_log = (tmp_path / "logs" / "server.log").read_text()
    assert "DUPLICATE_ID" in server_log

    # The detailed report of the served job: every reported element there
    # and closed, with its result.
    testcases = {tc.find("initinfo/name").text: tc for tc in remote.iter("testcase")}
    assert sorted(testcases) == ["k-1", "tc-1", "tc-2"]
    assert [tc.find("result").text for tc in (testcases["tc-1"], testcases["tc-2"], testcases["k-1"])] == [
        "passed", "failed", None]
    contexts = [e for tag in ("testscript", "testcase", "subtest", "step", "subSection", "commonSetup",
                              "commonCleanup", "setup", "section", "cleanup") for e in remote.iter(tag)]
    assert len(contexts) == 2 + 3 + 2 + 5 + 2 + 1 + 1 + 1 + 2 + 1
    assert [e.tag for e in contexts if not (e.findtext("stoptime") or "")] == []
    assert sorted(s.findtext("result") or "" for s in remote.iter("step")) == ["", "Passed", "Passed", "Passed",
                                                                              "Passed"]

    # The same job on a server object here writes the same report, but for
    # times and log offsets.
    local = Molvane(str(tmp_path / "local"), "server.log")
    lifecycle_job.run_locally(local, str(log))
    assert shape(remote) == shape(plain(ET.fromstring(local.generate_resultsdetails("0"))))


def plain(report):
    """The report's tree with its tags out of the report's namespace."""
    for e in report.iter():
        e.tag = e.tag.rpartition("}")[2]
    return report


def shape(report):
    """Tags in document order, with the texts that are not times or offsets."""
    timed = {"starttime", "stoptime", "runtime"}
    return [(e.tag, None if e.tag in timed else (e.text or "").strip()) for e in report.iter()]


def walk(element, seen):
    """Every context element below `element` (depth first)."""
    for name in ("testscripts", "commonSetup", "commonVerify", "commonCleanup", "commonModify", "testcases",
                 "subtests", "sections", "rastavels", "zorbels"):
        for child in getattr(element, name, None) or []:
            seen.append(child)
            walk(child, seen)
    return seen


def test_job_tree_replayed_in_process(tmp_path):
    log = tmp_path / "run.log"
    log.write_text("run log\n")
    server = Molvane(str(tmp_path / "logs"), "server.log")
    assert lifecycle_job.run_locally(server, str(log)) == 111
    assert server.get_stack_size({}) == 0

    suite = server._halvex.testsuite
    job = suite.grenvik
    assert suite.isstopped() and job.isstopped()
    assert suite.summary.weight == 1.0
    elements = walk(job, [])
    # Every element the job reported is there, once, and closed.
    kinds = [(type(e).__name__, e.get_tag()) for e in elements]
    assert kinds.count(("Kavrin", "testcase")) == 3
    assert kinds.count(("Mardovin", "subtest")) == 2
    assert sum(1 for e in elements if e.get_tag() == "step") == 5
    assert sum(1 for e in elements if e.get_tag() == "subSection") == 2
    assert [e for e in elements if not e.isstopped()] == []

    script_a, script_k = job.testscripts
    by_name = {}
    for e in elements:
        if isinstance(e, Kavrin):
            by_name[e.initinfo.id.attrs["name"]] = e
    # Results as reported, lower-cased where counted; the killed script's
    # contexts closed without one.
    assert by_name["tc-1"].result.value == "passed"
    assert by_name["tc-2"].result.value == "failed"
    assert by_name["k-1"].result.value == ""
    child = by_name["tc-2"].subtests[0]
    assert child.result.value == "failed" and child.get_parent() is by_name["tc-2"]
    steps = [e for e in elements if e.get_tag() == "step"]
    assert sorted(s.result.value for s in steps) == ["", "Passed", "Passed", "Passed", "Passed"]
    assert script_a.commonSetup[0].extra["description"] == "prepare the bench"
    assert script_a.commonSetup[0].result.value == "passed"
    # Counted: the testcases and subtests of the first script, and its common
    # setup and cleanup while the suite counts common sections.
    commons = 2 if suite.initinfo.params.report.count_common_result_summary else 0
    assert (script_a.summary.passed, script_a.summary.failed) == (2 + commons, 2)
    assert (suite.summary.passed, suite.summary.failed) == (2 + commons, 2)
    assert script_k.summary.passed == 0 and script_k.isstopped()
