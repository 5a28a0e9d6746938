"""The demonstration programs run as real processes from their launchers:
the runner simulator with its own server, the client chain inside a job of
a server this test starts, a failing child, the logs folder checks and the
programs' own options."""

import ast
import json
import logging
import os
import pathlib
import stat
import subprocess
import sys
import xml.etree.ElementTree as ET

import pytest

from kelvor.halvex.client import QoClient
from kelvor.halvex.molvane import Molvane

BIN = pathlib.Path(__file__).resolve().parents[1] / "bin"
TIMEOUT = 180


def launch(name, *args, env, cwd):
    return subprocess.run([sys.executable, str(BIN / name), *args], capture_output=True, text=True, env=env,
                          cwd=cwd, timeout=TIMEOUT)


@pytest.fixture
def demo_env(tmp_path, subprocess_env):
    """TMPDIR a folder of the test, and a `python` first on the search path
    that fails: the programs must start their children with the running
    interpreter."""
    temp = tmp_path / "tmp"
    temp.mkdir()
    fake = tmp_path / "fakebin"
    fake.mkdir()
    for name in ("python", "python3"):
        exe = fake / name
        exe.write_text("#!/bin/sh\necho wrong interpreter >&2\nexit 97\n")
        exe.chmod(0o755)
    env = dict(subprocess_env, TMPDIR=str(temp), PATH=str(fake) + os.pathsep + subprocess_env.get("PATH", ""))
    env.pop("HALVEX_QUELT_URL", None)
    return env, temp / "new_halvex"


def test_runner_simulator_reports_the_whole_job(demo_env, tmp_path):
    env, folder = demo_env
    folder.mkdir(mode=0o755)  # ours, but open to others: closed before use
    folder.chmod(0o755)
    out = launch("vrommel", env=env, cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert len(lines) == 3, out.stdout
    detail = ast.literal_eval(lines[0])
    assert (detail["passed"], detail["failed"], detail["skipped"]) == (2, 1, 1)
    assert "weight" in detail
    assert lines[1:] == ["<class 'dict'>", "None"]
    assert stat.S_IMODE(folder.stat().st_mode) == 0o700
    assert str(folder) in out.stderr

    summary = ET.parse(folder / "ResultsSummary.xml").getroot()
    assert [summary.findtext(k) for k in ("passed", "failed", "skipped")] == ["1", "4", "1"]
    details = ET.parse(folder / "ResultsDetails.xml").getroot()
    scripts = details.findall(".//{*}testscript")
    assert len(scripts) == 2, "the chain's script, then the simulator's own"
    testcases = details.findall(".//{*}testcase")
    ids = [tc.find(".//{*}id").get("name") for tc in testcases]
    assert ids == ["some_tc_id2", "testcase2", "some_tc_id1"]
    results = [tc.find("{*}result").text for tc in testcases]
    assert results == ["skipped", "failed", "passed"]
    (subtest,) = testcases[1].findall("{*}subtest")
    assert subtest.find(".//{*}id").get("name") == "subtest2" and subtest.find("{*}result").text == "passed"
    assert subtest.findtext(".//{*}id/{*}variance") == "MyVariance"
    assert sorted(s.findtext("{*}name") for s in subtest.findall("{*}section")) == ["section1", "section2"]
    assert not list(tmp_path.glob("*.results"))


@pytest.fixture
def job_server(demo_env):
    """A server of the test, logging into the programs' logs folder, with a
    suite and a job execution opened by this process."""
    env, folder = demo_env
    folder.mkdir(mode=0o700)
    package_logger = logging.getLogger("kelvor.halvex")
    before = list(package_logger.handlers)
    srv = Molvane(str(folder), "logfile.log")
    _, port, host = srv.start_server()
    client = QoClient(port=port, servername=host)
    client.connect()
    client.start_testsuite(name="job", submitter="s", user="u", archivefile="a")
    client.start_grenvik()
    yield client, ["--port", str(port), "--servername", host, "&"], env
    srv.terminate_server()
    for handler in list(package_logger.handlers):
        if handler not in before:
            package_logger.removeHandler(handler)
            handler.close()


def test_client_chain_inside_a_job(job_server, tmp_path):
    client, address, env = job_server
    out = launch("vestrand", *address, env=env, cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    # Task ids count the scripts of the serving process's life: read the one there is.
    ((task, results),) = client.get_results().items()
    assert results == {"some_tc_id2": "skipped", "testcase2.subtest2": "passed", "testcase2": "failed"}
    summary = client.get_summary_test()
    assert summary["order"] == [task]
    # The two section programs run at the same time: their order is the server's arrival order.
    entries = [(e["uid"], e["result"], sorted(s["name"] for s in e["sections"])) for e in summary[task]]
    assert entries == [("some_tc_id2", "skipped", []), ("testcase2", "failed", []),
                       ("subtest2", "passed", ["section1", "section2"])]
    # Every program closed what it opened: this process is back in its job.
    client.stop_grenvik()
    client.stop_testsuite()
    assert client.get_summary_detail() is None
    # The subtest program's start request names its variance: its record carries it.
    assert client.generate_quelt_report(filename="demo") is None
    folder = pathlib.Path(env["TMPDIR"]) / "new_halvex"
    records = [json.loads(line) for line in (folder / "demo.results").read_text().splitlines()]
    ids = [r["values"]["id"] for r in records if r["record"] == "result"]
    assert sorted(ids) == ["some_tc_id2", "testcase2", "testcase2.subtest2(MyVariance)"]


SITE_FAILS_SECTION1 = """
import os, sys
argv = getattr(sys, "orig_argv", sys.argv)
if any(a.endswith("orrowin") for a in argv) and "section1" in argv:
    os._exit(3)
"""


def test_failed_child_does_not_stop_its_parent(job_server, tmp_path):
    client, address, env = job_server
    site = tmp_path / "site"
    site.mkdir()
    (site / "sitecustomize.py").write_text(SITE_FAILS_SECTION1)
    env = dict(env, PYTHONPATH=str(site) + os.pathsep + env["PYTHONPATH"])
    client.start_testscript(logfilepath=str(pathlib.Path(env["TMPDIR"]) / "new_halvex" / "logfile.log"))
    client.start_testcase(tcid="tc", logfilepath=str(pathlib.Path(env["TMPDIR"]) / "new_halvex" / "logfile.log"))
    out = launch("hendrova", "--subtcid", "st", *address, env=env, cwd=tmp_path)
    assert out.returncode == 1
    assert "hendrova: orrowin exited with status 3" in out.stderr
    summary = client.get_summary_test()
    (entry,) = [e for e in summary[summary["order"][0]] if e["uid"] == "st"]
    assert (entry["result"], [s["name"] for s in entry["sections"]]) == ("passed", ["section2"])
    client.stop_testcase()  # the subtest was closed: the testcase is current again
    client.stop_testscript()


@pytest.mark.parametrize("kind", ["symlink", "file", "other_owner"])
def test_logs_folder_refused_before_anything_starts(demo_env, tmp_path, kind):
    env, folder = demo_env
    target = tmp_path / "elsewhere"
    target.mkdir()
    if kind == "symlink":
        folder.symlink_to(target)
    elif kind == "file":
        folder.write_text("")
    else:
        if os.geteuid() != 0:
            pytest.skip("giving a folder to another user needs root")
        folder.mkdir(mode=0o700)
        os.chown(folder, 54321, -1)
    out = launch("vrommel", env=env, cwd=tmp_path)
    assert out.returncode != 0
    assert "refusing the logs folder" in out.stderr
    assert out.stdout == ""
    assert list(target.iterdir()) == []
    if kind == "other_owner":
        assert list(folder.iterdir()) == []


@pytest.mark.parametrize("program, option, help_text", [
    ("mizzenal", "--tcid", "tcid to be used by the testcase"),
    ("hendrova", "--subtcid", "subtcid to be used by the subtest"),
    ("orrowin", "--sectionid", "sectionid to be used by the section"),
])
def test_help_ends_before_any_client(demo_env, tmp_path, program, option, help_text):
    env, _ = demo_env
    out = launch(program, "-h", env=env, cwd=tmp_path)  # no server named: a client would fail
    assert out.returncode == 0, out.stderr
    assert option in out.stdout and help_text in " ".join(out.stdout.split())


def test_importing_a_program_runs_nothing(subprocess_env, tmp_path):
    names = ["vestrand", "mizzenal", "hendrova", "orrowin", "vrommel"]
    code = "import importlib\nfor n in %r:\n    assert callable(importlib.import_module('kelvor.halvex.' + n).main)\n"
    out = subprocess.run([sys.executable, "-c", code % names], capture_output=True, text=True,
                         env=subprocess_env, cwd=tmp_path, timeout=60)
    assert out.returncode == 0 and out.stdout == "" and out.stderr == "", out.stderr


def test_empty_id_and_unknown_arguments(job_server, tmp_path):
    client, address, env = job_server
    log = str(pathlib.Path(env["TMPDIR"]) / "new_halvex" / "logfile.log")
    client.start_testscript(logfilepath=log)
    client.start_testcase(tcid="tc", logfilepath=log)
    out = launch("orrowin", "--unknown", "x", *address, env=env, cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    summary = client.get_summary_test()
    (entry,) = summary[summary["order"][0]]
    assert [s["name"] for s in entry["sections"]] == [""]
    client.stop_testcase()
    client.stop_testscript()
