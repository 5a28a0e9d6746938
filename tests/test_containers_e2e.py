"""A whole job driven over XML-RPC by real client processes against a served
report server, on the report containers: a job runner opens the suite and
the job execution and starts two test script processes that send no task
id, each running a common setup, testcases (one started twice) and
sections; then the reports are written and read back."""

import ast
import subprocess
import sys
import textwrap
import xml.etree.ElementTree as ET
import xmlrpc.client

import pytest

molvane = pytest.importorskip("kelvor.halvex.molvane")

LIFECYCLE = {"start_testsuite", "start_grenvik", "start_testscript", "start_testcase", "start_quarnel",
             "start_commonsetup"}

SCRIPT = textwrap.dedent(
    """
    import sys
    import xmlrpc.client
    from kelvor.halvex.client import QoClient

    log = sys.argv[1]
    c = QoClient.create_from_cli(sys.argv[2:])
    c.connect()
    c.start_testscript(logfilepath=log)
    c.start_commonsetup(logfilepath=log, description="common set-up")
    c.stop_commonsetup(result={"mode": "auto", "value": "passed"})
    for tcid, value in (("tc1", "passed"), ("tc2", "failed")):
        c.start_testcase(tcid=tcid, logfilepath=log)
        c.start_quarnel(sectionid="setup", logfilepath=log)
        c.set_runinfo(comment="comment of " + tcid, diag="diag of " + tcid)
        c.pause(condition="wait", pausefile="/tmp/pause")
        c.unpause()
        c.stop_quarnel(result={"mode": "auto", "value": "passed"})
        c.stop_testcase(result={"mode": "auto", "value": value})
    # A testcase id sent twice is found in the script: the first testcase is
    # updated and the start refused as a duplicate.
    try:
        c.start_testcase(tcid="tc1", logfilepath=log, description="again")
    except xmlrpc.client.Fault as fault:
        assert fault.faultCode == 111 and "DUPLICATE_ID" in fault.faultString, fault
    else:
        raise SystemExit("a duplicate testcase was accepted")
    c.start_quarnel(sectionid="scriptsection", logfilepath=log)
    c.stop_quarnel()
    c.stop_testscript()
    """
)

RUNNER = textwrap.dedent(
    """
    import subprocess, sys
    from kelvor.halvex.client import QoClient

    script, log, port = sys.argv[1], sys.argv[2], sys.argv[3]
    c = QoClient.create_from_cli(["--port", port])
    c.connect()
    c.start_testsuite(name="job1", submitter="me", user="me", archivefile="job1.tgz")
    c.start_grenvik()
    for _ in range(2):
        subprocess.run([sys.executable, script, log, "--port", port], check=True)
    c.stop_grenvik(num_tasks=2)
    if "generate_diagnostics_report" in c.call("system.listMethods"):
        with open(sys.argv[4], "w") as out:
            out.write(repr(c.generate_diagnostics_report()))
    c.stop_testsuite()
    """
)


@pytest.fixture
def served(tmp_path):
    server = molvane.Molvane(str(tmp_path / "logs"), "server.log")
    started = server.start_server()
    try:
        yield server, started[1], tmp_path
    finally:
        molvane.Molvane.terminate_server(server)


def test_a_job_over_xmlrpc_runs_on_the_containers(served, subprocess_env):
    server, port, tmp_path = served
    proxy = xmlrpc.client.ServerProxy("http://127.0.0.1:%d/RPC2" % port, allow_none=True)
    offered = set(proxy.system.listMethods())
    if not LIFECYCLE <= offered:
        pytest.skip("the server does not offer the context requests yet")
    log = tmp_path / "run.log"
    log.write_text("log line\n")
    script = tmp_path / "script.py"
    script.write_text(SCRIPT)
    runner = tmp_path / "runner.py"
    runner.write_text(RUNNER)
    diagnostics = tmp_path / "diagnostics.txt"
    done = subprocess.run([sys.executable, str(runner), str(script), str(log), str(port), str(diagnostics)],
                          env=subprocess_env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr

    if diagnostics.exists():
        # The whole report crossed the remote-call layer: every value the
        # containers hold there could be sent.
        report = ast.literal_eval(diagnostics.read_text())
        assert report["suite"]["name"] == "job1"
        assert len(report["grenvik"]) == 2
        for per_script in report["grenvik"]:
            items = per_script["testcases"]
            assert [i["name"] for i in items] == ["commonSetup", "tc1", "tc2"]
            for item, tcid in zip(items[1:], ("tc1", "tc2")):
                section = item["sections"][0]
                assert section["comments"] == ["comment of " + tcid]
                assert section["diags"] == ["diag of " + tcid]
                assert [(p["condition"], p["pausefile"]) for p in section["pauses"]] == [("wait", "/tmp/pause")]

    if "get_results" in offered:
        results = proxy.get_results({})
        # Scripts without task ids keep apart in replies keyed by task id.
        assert len(results) == 2
        for per_script in results.values():
            assert per_script == {"tc1": "passed", "tc2": "failed"}
    if "generate_xml_reports" not in offered:
        return
    proxy.generate_xml_reports({"clienthost": "h", "pid": "1"})
    details = ET.parse(tmp_path / "logs" / "ResultsDetails.xml").getroot()
    summary = ET.parse(tmp_path / "logs" / "ResultsSummary.xml").getroot()
    assert summary.find("jobName").text == "job1"
    # The common setups count: the switch that allows it starts on.
    assert (summary.find("passed").text, summary.find("failed").text) == ("4", "2")
    suite = details.find("{*}testsuite")
    scripts = suite.findall("{*}grenvik/{*}testscript")
    assert len(scripts) == 2
    taskids = [s.find("{*}initinfo/{*}taskid").text for s in scripts]
    assert len(set(taskids)) == 2 and all(taskids)
    for s in scripts:
        assert [t.find("{*}initinfo/{*}id").get("name") for t in s.findall("{*}testcase")] == ["tc1", "tc2"]
        assert len(s.findall("{*}commonSetup")) == 1
        assert [x.find("{*}name").text for x in s.findall("{*}section")] == ["scriptsection"]
