"""The XML reports of a whole job: a real serving process, driven by a runner
process and two test script processes over remote calls, asked for its
reports by a client that never registered."""

import os
import subprocess
import sys
import xmlrpc.client
import xml.etree.ElementTree as ET

import pytest

import reports_job
from kelvor.halvex.molvane import Molvane

JOB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "reports_job.py")
NS = "{http://www.example.com/xml/schema/halvex}"
STRANGER = {"clienthost": "never-registered", "pid": "4242"}


def report_files(logsdir):
    paths = [os.path.join(logsdir, name) for name in ("ResultsDetails.xml", "ResultsSummary.xml")]
    return tuple(open(p, "rb").read() for p in paths)


def test_reports_of_a_job_over_remote_calls(tmp_path, subprocess_env):
    log = tmp_path / "run.log"
    log.write_text("run log\n")
    logsdir = str(tmp_path / "logs")
    server = Molvane(logsdir, "server.log")
    _, port, _ = server.start_server()
    try:
        done = subprocess.run([sys.executable, JOB, "runner", "--port", str(port), "--log", str(log)],
                              env=subprocess_env, capture_output=True, text=True, timeout=180)
        assert done.returncode == 0, done.stderr
        proxy = xmlrpc.client.ServerProxy("http://127.0.0.1:%d/RPC2" % port, allow_none=True)

        assert proxy.generate_xml_reports(STRANGER) is None
        details, summary = report_files(logsdir)

        # Both parse, and the hostile texts read back as they were sent (a
        # CR LF pair arrives over the remote call as LF).
        tree = ET.fromstring(details)
        assert tree.find(NS + "testsuite/" + NS + "initinfo/" + NS + "name").text == reports_job.SUITE_NAME
        ids = [e.get("name") for e in tree.iter(NS + "id")]
        assert all(tcid in ids for tcids in reports_job.TCIDS.values() for tcid in tcids)
        names = [e.text for e in tree.iter(NS + "name")]
        assert "First " + reports_job.HOSTILE.replace("\r\n", "\n") in names
        assert any('manual "override"' == e.get("mode") for e in tree.iter(NS + "result"))

        # The summary counts what the scripts sent.
        counts = ET.fromstring(summary)
        sent = sum(reports_job.COUNTED.values(), [])
        for counter in ("aborted", "passed", "passx", "failed", "blocked", "skipped", "errored", "unknown",
                        "never_ran"):
            assert counts.find(counter).text == str(sent.count(counter)), counter
        assert counts.find("total").text == str(len(sent))
        assert [h.text for h in counts.findall("host")] == reports_job.HOSTS

        # The texts served remotely are the files' texts; a second request
        # writes the same bytes.
        assert proxy.generate_resultsdetails("1").encode("utf-8") == details
        assert proxy.generate_resultssummary().encode("utf-8") == summary
        assert proxy.generate_xml_reports(STRANGER) is None
        assert report_files(logsdir) == (details, summary)

        reply = proxy.get_rerun_info({})
        assert list(reply) == ["order", "task-a", "task-b"] and reply["order"] == ["task-a", "task-b"]
        assert reply["task-a"]["commonSetup"] == {"name": "common_setup", "result": "PASSED"}
        assert [(e["name"], e["result"]) for e in reply["task-a"]["testcases"]] == [
            ("commonVerify", "PASSED"), ("First " + reports_job.HOSTILE.replace("\r\n", "\n"), "FAILED"),
            ("tc\n2", "PASSED"), ("tc-3", "ERRORED")]
        assert reply["task-a"]["testscript"] == "/src/suite_a.py"
        assert reply["task-b"] == {"commonSetup": {}, "testcases": [{"name": "testcase", "result": "BLOCKED"}],
                                   "commonCleanup": {}, "testscript": ""}

        # A tree cannot travel as a remote value: that operation is not served.
        with pytest.raises(xmlrpc.client.Fault) as refused:
            proxy.generate_resultsdetails_dom("1")
        assert 'method "generate_resultsdetails_dom" is not supported' in refused.value.faultString

        # An escape character cannot even arrive: the request parser refuses it.
        with pytest.raises(xmlrpc.client.Fault):
            proxy.get_rerun_info({"text": "a\x1bb"})
    finally:
        server.terminate_server()
    assert sorted(os.listdir(logsdir)) == ["ResultsDetails.xml", "ResultsSummary.xml", "server.log"]


def test_a_text_with_an_escape_character_fails_and_the_files_stay(tmp_path):
    log = tmp_path / "run.log"
    log.write_text("run log\n")
    logsdir = str(tmp_path / "logs")
    server = Molvane(logsdir, "server.log")
    runner = reports_job.LocalClient(server, "local", "10", ("local", "1"))
    runner.start_testsuite(name=reports_job.SUITE_NAME, submitter="s", user="u", archivefile="a.zip")
    server.generate_xml_reports(STRANGER)
    before = report_files(logsdir)

    # Set in this process, through a request, where no remote call can bring it.
    runner.set_initinfo(image="bad\x1bimage")
    with pytest.raises(ValueError) as caught:
        server.generate_xml_reports(STRANGER)
    assert "U+001B" in str(caught.value) and "/halvex/testsuite/initinfo/image" in str(caught.value)
    assert report_files(logsdir) == before
    assert sorted(os.listdir(logsdir)) == ["ResultsDetails.xml", "ResultsSummary.xml", "server.log"]
