"""The server's queries on a server object in this process.

The report tree is grown with the server's own requests, one request
dictionary per call as the remote-call layer sends them; where a case needs
a tree no client could build (a step chain deeper than the C stack, values
held as none), the elements are changed directly.
"""


import pytest

from kelvor.halvex.exceptions import fennore
from kelvor.halvex.exceptions.wembrix import MissingArgError, TypeMismatchError

from local_client import HOST, log, runner, script, server  # noqa: F401 (fixtures)
from kelvor.halvex.testscript.zorbel import Zorbel


FRESH = {"aborted": 0, "passed": 0, "passx": 0, "blocked": 0, "skipped": 0, "errored": 0, "failed": 0,
         "unknown": 0, "never_ran": 0, "total": 0, "success_rate": 0.0}


PASSED = {"mode": "auto", "value": "passed"}


def open_job(runner):
    runner.start_testsuite(name="job", submitter="s", user="u", archivefile="a.zip")
    runner.start_grenvik()


def run_testcase(client, log, tcid, value="passed", **values):
    client.start_testcase(tcid=tcid, logfilepath=log, **values)
    client.stop_testcase(result={"mode": "auto", "value": value})


def depth_of(steps):
    """Nesting depth of a step list as the reports give it."""
    depth = 0
    while isinstance(steps, list) and steps:
        depth += 1
        steps = steps[0]["steps"]
    return depth


# ---------------------------------------------------------------------------
# Steps nested deeper than any walk may go.

def test_step_chain_too_deep_is_a_fault_and_the_server_goes_on(server, runner, script, log):
    open_job(runner)
    script.start_testscript(logfilepath=log, taskid="t1")
    script.start_testcase(tcid="a", logfilepath=log)
    script.start_quarnel(sectionid="x", logfilepath=log)
    section = script.context()
    script.stop_quarnel(result=PASSED)
    script.stop_testcase(result=PASSED)
    script.stop_testscript()

    # A chain far deeper than the C stack holds frames of a plain recursive walk.
    top = Zorbel()
    section.zorbels.append(top)
    link = top
    for _ in range(100_000):
        child = Zorbel()
        link.zorbels.append(child)
        link = child

    with pytest.raises(RecursionError):
        runner.generate_script_report()
    # The same server answers the next request, and a chain of ordinary
    # depth is walked whole.
    link = top
    for _ in range(20):
        link = link.zorbels[0]
    link.zorbels[:] = []
    report = runner.generate_script_report()
    assert depth_of(report["grenvik"][0]["testcases"][0]["sections"][0]["steps"]) == 21

    link.zorbels.append(Zorbel())
    last = link.zorbels[0]
    for _ in range(100_000):
        last.zorbels.append(Zorbel())
        last = last.zorbels[0]
    runner.stop_grenvik()
    with pytest.raises(RecursionError):
        runner.generate_diagnostics_report()
    link.zorbels[:] = []
    report = runner.generate_diagnostics_report()
    assert depth_of(report["grenvik"][0]["testcases"][0]["sections"][0]["steps"]) == 21


# ---------------------------------------------------------------------------
# Summary counters.

def test_only_the_current_context_holds_counters_never_an_ancestor(server, runner, script, log):
    # No context anywhere on the client's path.
    assert script.get_summary() == FRESH
    assert script.get_summary_detail() is None

    # A client with an empty stack is answered for its parent's context: the suite's counters.
    runner.start_testsuite(name="job", submitter="s", user="u", archivefile="a.zip")
    assert script.get_summary_detail() == dict(FRESH, weight=1.0)
    runner.start_grenvik()
    assert script.get_summary_detail() is None
    script.start_testscript(logfilepath=log, taskid="t1")
    run_testcase(script, log, "a")
    counted = dict(FRESH, passed=1, total=1, success_rate=100.0)
    assert script.get_summary() == counted
    script.start_testcase(tcid="b", logfilepath=log)
    script.start_quarnel(sectionid="x", logfilepath=log)
    script.start_zorbel(id="1", index="1", logfilepath=log, name="step", continue_=False)
    for leave in ("stop_zorbel", "stop_quarnel", "stop_testcase"):
        assert script.get_summary() == FRESH
        assert script.get_summary_detail() is None
        getattr(script, leave)()
    assert script.get_summary() == counted
    # Each answer is a copy: later counting leaves it as it was.
    first = script.get_summary_detail()
    assert list(first) == list(FRESH) + ["weight"] and first["weight"] == 1.0
    run_testcase(script, log, "c", "failed")
    assert first["failed"] == 0 and script.get_summary_detail()["failed"] == 1


def test_counts_stored_as_text_go_out_as_numbers(server, runner, script, log):
    open_job(runner)
    script.start_testscript(logfilepath=log, taskid="t1")
    script.set_summary(passed="3", failed=2)
    held = script.context().summary
    assert script.get_summary() == dict(FRESH, passed=3, failed=2, total=5, success_rate=60.0)
    assert script.get_summary_detail()["passed"] == 3
    # The counter set keeps what set_summary stored.
    assert held.passed == "3"


@pytest.mark.parametrize("request_name, values, error", [
    ("get_summary", {"clienthost": HOST, "pid": 200}, TypeMismatchError),
    ("get_summary_detail", {"pid": "200"}, MissingArgError),
    ("get_tc_result", {"clienthost": HOST, "pid": "200"}, MissingArgError),
    ("get_subtc_result", {"clienthost": HOST, "pid": "200", "subtcid": 7}, TypeMismatchError),
    ("generate_diagnostics_report", {"clienthost": HOST, "pid": 100}, TypeMismatchError),
    ("generate_script_report", {"clienthost": HOST}, MissingArgError),
])
def test_validation_errors_pass_unchanged(server, request_name, values, error):
    with pytest.raises(error):
        getattr(server, request_name)(values)


# ---------------------------------------------------------------------------
# Result queries.

def test_no_script_above_the_context_names_the_requested_id(server, runner, script):
    def not_found():
        with pytest.raises(fennore.TestcaseNotFound) as caught:
            script.get_tc_result(tcid="a")
        assert (caught.value.faultCode, caught.value.faultString) == (102, "Testcase with ID a not found")
        with pytest.raises(fennore.SubTestNotFound) as caught:
            script.get_subtc_result(subtcid="s")
        assert (caught.value.faultCode, caught.value.faultString) == (103, "Subtest with ID s not found")

    # Nothing open at all, then the clean section, which has no parent.
    not_found()
    runner.start_testsuite(name="job", submitter="s", user="u", archivefile="a.zip")
    runner.start_clean()
    not_found()


def test_scripts_without_task_id_keep_their_own_entries(server, runner, script, log):
    open_job(runner)
    for tcid in ("a", "b"):
        script.start_testscript(logfilepath=log)
        run_testcase(script, log, tcid)
        script.stop_testscript()
    results = server.get_results({})
    assert [list(inner) for inner in results.values()] == [["a"], ["b"]]
    assert all(isinstance(key, str) and key for key in results)
    summary = server.get_summary_test({})
    assert summary["order"] == list(results)
    assert [[e["uid"] for e in summary[key]] for key in results] == [["a"], ["b"]]


def test_a_repeated_task_id_keeps_the_later_script_at_the_first_position(server, runner, script, log):
    open_job(runner)
    for taskid, tcid in (("same", "a"), ("other", "b"), ("same", "c")):
        script.start_testscript(logfilepath=log, taskid=taskid)
        run_testcase(script, log, tcid)
        script.stop_testscript()
    assert list(server.get_results(None).items()) == [("same", {"c": "passed"}), ("other", {"b": "passed"})]
    summary = server.get_summary_test(None)
    assert list(summary) == ["order", "same", "other"]
    assert summary["order"] == ["same", "other", "same"]
    assert [e["uid"] for e in summary["same"]] == ["c"]


def test_subtests_of_a_testcase_without_name_are_listed_under_its_fallback_name(server, runner, script, log):
    open_job(runner)
    script.start_testscript(logfilepath=log, taskid="t1")
    script.start_testcase(tcid="a", logfilepath=log)
    script.start_subtest(subtcid="s1", logfilepath=log)
    script.stop_subtest(result=PASSED)
    script.stop_testcase(result=PASSED)
    tc = script.context().testcases[0]
    tc.initinfo.name = None
    assert [e["name"] for e in server.get_summary_test({})["t1"]] == ["testcase", "testcase.s1"]
    # A subtest that cannot be summarised fails the request instead of
    # silently dropping the testcase's subtests.
    tc.subtests[0].result = None
    with pytest.raises(AttributeError):
        server.get_summary_test({})


# ---------------------------------------------------------------------------
# Diagnostics and script reports.

def report_names(runner):
    """The script's name in the script report and (name, path) in the
    diagnostics report."""
    script_name = runner.generate_script_report()["grenvik"][0]["name"]
    runner.stop_grenvik()
    entry = runner.generate_diagnostics_report()["grenvik"][0]
    return script_name, (entry["name"], entry["path"])


@pytest.mark.parametrize("path, name", [
    ("/x/y/demo.tst", "demo"),
    ("demo.py", "demo"),
    ("/x/archive.tar.gz", "archive.tar"),
    ("/x/.hidden", ".hidden"),
    ("/x/..dots.py", "..dots"),
    ("/x/plain", "plain"),
])
def test_script_name_derived_from_an_item_path(server, runner, script, log, path, name):
    open_job(runner)
    script.start_testscript(logfilepath=log, taskid="t1")
    run_testcase(script, log, "a", xref={"file": path})
    script.stop_testscript()
    assert report_names(runner) == (name, (name, path))


def test_items_without_a_usable_path_are_passed_over(server, runner, script, log):
    open_job(runner)
    script.start_testscript(logfilepath=log, taskid="t1")
    run_testcase(script, log, "a")
    run_testcase(script, log, "b", xref={"file": "/x/dir/"})
    run_testcase(script, log, "c", xref={"file": "/x/run_c.py"})
    script.stop_testscript()
    # A path held as none counts as none given.
    server._halvex.testsuite.grenvik.testscripts[0].testcases[0].initinfo.xref.file = None
    assert report_names(runner) == ("run_c", ("run_c", "/x/run_c.py"))


def test_a_description_held_as_none_reads_empty(server, runner, script, log):
    open_job(runner)
    script.start_testscript(logfilepath=log, taskid="t1")
    run_testcase(script, log, "a", description=" kept ")
    run_testcase(script, log, "b")
    script.stop_testscript()
    server._halvex.testsuite.grenvik.testscripts[0].testcases[1].initinfo.description = None
    runner.stop_grenvik()
    items = runner.generate_diagnostics_report()["grenvik"][0]["testcases"]
    assert [i["description"] for i in items] == ["kept", ""]


def test_only_the_wrapped_queries_write_log_lines(server, runner, script, log, tmp_path):
    open_job(runner)
    script.start_testscript(logfilepath=log, taskid="t1")
    run_testcase(script, log, "a")
    server_log = tmp_path / "logs" / "server.log"
    asked = {
        "get_summary": True, "get_tc_result": True, "get_subtc_result": True,
        "get_summary_detail": False, "get_results": False, "get_testsuite_info": False,
        "generate_script_report": False, "generate_diagnostics_report": False,
    }
    for name, logged in asked.items():
        before = server_log.read_text()
        try:
            getattr(script, name)(tcid="a", subtcid="s")
        except Exception:
            pass
        added = server_log.read_text()[len(before):]
        assert ("Entering %s " % name in added) is logged, name


def test_reports_list_common_setup_testcases_and_common_cleanup_only(server, runner, script, log, tmp_path):
    open_job(runner)
    script.start_testscript(logfilepath=log, taskid="t1")
    for word in ("cleanup", "verify", "setup", "modify"):
        getattr(script, "start_common" + word)(logfilepath=log)
        getattr(script, "stop_common" + word)(result=PASSED)
    script.start_testcase(tcid="a", logfilepath=log)
    script.start_subtest(subtcid="s1", logfilepath=log)
    script.stop_subtest(result=PASSED)
    script.stop_testcase(result=PASSED)
    script.stop_testscript()
    expected = ["commonSetup", "a", "commonCleanup"]
    assert [i["name"] for i in runner.generate_script_report()["grenvik"][0]["testcases"]] == expected
    runner.stop_grenvik()
    assert [i["name"] for i in runner.generate_diagnostics_report()["grenvik"][0]["testcases"]] == expected

    # Outside the job execution the script report is none, and nothing is logged as a warning.
    server_log = tmp_path / "logs" / "server.log"
    before = server_log.read_text()
    assert runner.generate_script_report() is None
    assert "WARNING" not in server_log.read_text()[len(before):]
