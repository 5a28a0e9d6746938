"""Results-service requests and records on a server object in this process,
and the record file's upload from a serving process to a receiver process.

Trees are grown with the server's own requests, one request dictionary per
call as the remote-call layer sends them; values no client can send (a
custom_attr_c mapping, counters that are no numbers) are set on the tree.
"""

import datetime
import json
import logging
import os
import subprocess
import sys
import textwrap
import xmlrpc.client

import pytest

from kelvor.halvex import molvane
from kelvor.halvex.exceptions import fennore
from kelvor.halvex.molvane import Molvane
from kelvor.ostrel import quelt
from kelvor.ostrel.quelt import utils as qutils

from local_client import HOST, SCRIPT, log, runner, script, server  # noqa: F401 (fixtures)

QUELT_OPS = ["set_queltextra", "set_quelt", "generate_quelt_report", "generate_quelt_results",
             "get_quelt_resultrecord"]


def open_job(runner, **quelt_values):
    runner.start_testsuite(name="job1", submitter="sub", user="usr", archivefile="arch.zip")
    if quelt_values:
        runner.set_quelt(**quelt_values)
    runner.start_grenvik()


def close_job(runner):
    runner.stop_grenvik()
    runner.stop_testsuite()


def section(client, log, sid, steps=(), diags=()):
    """A section with nested steps; `steps` is a list of (name, children,
    diags) and the section's own `diags` come last."""
    client.start_quarnel(sectionid=sid, logfilepath=log)

    def open_steps(items):
        for name, children, lines in items:
            client.start_zorbel(id=name, index="1", logfilepath=log, name=name, continue_=False)
            open_steps(children)
            for line in lines:
                client.set_runinfo(diag=line)
            client.stop_zorbel()

    open_steps(steps)
    for line in diags:
        client.set_runinfo(diag=line)
    client.stop_quarnel()


def records_of(server):
    g, results, s = server.generate_quelt_results()
    return g.values, [r.values for r in results], s.values


# ---------------------------------------------------------------------------
# Records


def test_result_records_order_ids_fields_and_depth_first_diags(server, runner, script, log):
    open_job(runner)
    script.start_testscript(logfilepath=log)
    script.set_initinfo(script={"path": "/x/demo.py", "version": "2.0"})
    script.start_testcase(tcid="tc1", logfilepath=log, description="first", variance="tcvar")
    script.set_initinfo(pargs="-v", swversion="sw1")
    script.set_runinfo(diag="on the testcase itself")
    section(script, log, "S", steps=[("A", [("A1", [], ["A1"]), ("A2", [], ["A2"])], ["A"]),
                                     ("B", [], ["B"])], diags=["S"])
    section(script, log, "T", diags=["T"])
    script.set_queltextra(foo="bar", descr="not the description")
    for subtcid, variance in (("st1", "fast"), ("st2", None)):
        values = {"id": {"variance": variance}} if variance else {}
        script.start_subtest(subtcid=subtcid, logfilepath=log, **values)
        section(script, log, "in-" + subtcid, diags=[subtcid + " line"])
        script.stop_subtest(result={"mode": "auto", "value": "Passed"})
    script.stop_testcase(result={"mode": "auto", "value": "failed"})
    script.start_testcase(tcid="tc2", logfilepath=log)
    script.stop_testcase()
    script.stop_testscript()
    close_job(runner)

    _, results, _ = records_of(server)
    assert [r["id"] for r in results] == ["tc1.st1(fast)", "tc1.st2", "tc1", "tc2"]
    tc1 = results[2]
    assert list(tc1) == ["descr", "id", "starttime", "stoptime", "logfile", "name", "pargs", "result",
                         "script", "script_version", "swversion", "hwversion", "fwversion", "tstversion",
                         "diag", "FOO", "DESCR"]
    assert tc1["diag"] == "A1\nA2\nA\nB\nS\nT"
    assert (tc1["descr"], tc1["DESCR"], tc1["FOO"]) == ("first", "NOT THE DESCRIPTION", "BAR")
    assert (tc1["result"], tc1["pargs"], tc1["swversion"], tc1["hwversion"]) == ("FAILED", "-v", "sw1", None)
    assert (tc1["script"], tc1["script_version"], tc1["logfile"], tc1["name"]) == (
        "/x/demo.py", "2.0", log, "tc1")
    for stamp in (tc1["starttime"], tc1["stoptime"]):
        assert len(stamp) == 19 and stamp[4] == "-" and stamp[10] == " "
    assert [r["diag"] for r in results[:2]] == ["st1 line", "st2 line"]
    assert results[0]["result"] == "PASSED" and results[0]["script"] == "/x/demo.py"
    tc2 = results[3]
    assert (tc2["diag"], tc2["result"], tc2["pargs"]) == ("", "", "")
    assert "FOO" not in tc2


def test_records_of_a_job_without_scripts_and_the_tree_unchanged(server, runner):
    custom = {"kept": 1}
    open_job(runner, dnsname="db", attributes=[{"name": "a", "value": "1"}])
    close_job(runner)
    server._halvex.testsuite.quelt.attributes[0].value = custom
    server._halvex.testsuite.quelt.attributes[0].attrs["name"] = "custom_attr_c"
    first = records_of(server)
    assert first[1] == []
    assert first[0]["custom_attr_c"] == {"kept": 1, "archive_file": "arch.zip"}
    assert custom == {"kept": 1}, "building the records changed the attribute"
    assert records_of(server) == first


@pytest.mark.parametrize("attributes, expected", [
    ([], {"test_suite": "job1", "custom_attr_c": {"archive_file": "arch.zip"}}),
    ([("input_a", "1"), ("input_b", "2"), ("input_a", "3")],
     {"test_suite": "job1", "input_a": "3", "input_b": "2", "custom_attr_c": {"archive_file": "arch.zip"}}),
    ([("test_suite", "renamed"), ("x", "y")],
     {"test_suite": "renamed", "x": "y", "custom_attr_c": {"archive_file": "arch.zip"}}),
])
def test_global_record(server, runner, attributes, expected):
    open_job(runner, attributes=[{"name": n, "value": v} for n, v in attributes])
    close_job(runner)
    g = records_of(server)[0]
    assert g == expected and list(g) == list(expected)


def test_custom_attr_c_keeps_its_own_archive_file_and_must_be_a_mapping(server, runner):
    open_job(runner, attributes=[{"name": "custom_attr_c", "value": "x"}])
    close_job(runner)
    attribute = server._halvex.testsuite.quelt.attributes[0]
    attribute.value = {"archive_file": "mine"}
    assert records_of(server)[0]["custom_attr_c"] == {"archive_file": "mine"}
    attribute.value = "not a mapping"
    with pytest.raises(TypeError):
        server.generate_quelt_results()


@pytest.mark.parametrize("counters, sums", [
    ({"passed": 3, "passx": 1, "failed": 2, "blocked": 1, "unknown": 4},
     {"num_scripts": 7, "num_successes": 4, "num_failures": 2, "num_never_ran": 1}),
    # set_summary stores what it is sent: counters held as digit text sum as numbers.
    ({"passed": "3", "passx": "1", "failed": "2", "blocked": "1", "aborted": "5", "errored": 1, "skipped": 2},
     {"num_scripts": 15, "num_successes": 4, "num_failures": 2, "num_never_ran": 1, "num_aborted": 5,
      "num_crashes": 1, "num_skipped": 2}),
])
def test_summary_record(server, runner, counters, sums):
    open_job(runner)
    runner.stop_grenvik()
    runner.set_initinfo(params={"cli": "run it"}, testbed="bed1")
    runner.set_vund(version="5.3.0")
    runner.set_summary(**counters)
    runner.stop_testsuite()
    s = records_of(server)[2]
    assert list(s) == ["vund_user", "vund_version", "cli_arguments", "test_bed", "suite_file_name", "submitter",
                       "test_host", "arch_file", "start_time", "num_scripts", "num_successes", "num_failures",
                       "num_aborted", "num_never_ran", "num_crashes", "num_pauses", "num_reloads",
                       "num_skipped", "end_time"]
    for key, value in sums.items():
        assert s[key] == value, key
    assert (s["vund_user"], s["submitter"], s["vund_version"], s["cli_arguments"], s["test_bed"]) == (
        "sub", "sub", "5.3.0", "run it", "bed1")
    assert (s["suite_file_name"], s["arch_file"], s["num_pauses"], s["num_reloads"]) == ("job1", "arch.zip", 0, 0)
    suite = server._halvex.testsuite
    assert s["start_time"] == suite.starttime.strftime("%b-%d-%y %H:%M:%S")
    assert s["end_time"] == suite.stoptime.strftime("%b-%d-%y %H:%M:%S")


@pytest.mark.parametrize("breakage, error", [
    ("counter_text", ValueError),
    ("counter_none", TypeError),
    ("suite_running", AttributeError),
    ("section_record", TypeError),
])
def test_record_failures_build_nothing(server, runner, script, log, breakage, error):
    open_job(runner)
    script.start_testscript(logfilepath=log)
    script.start_testcase(tcid="tc1", logfilepath=log)
    section(script, log, "S")
    script.stop_testcase()
    script.stop_testscript()
    runner.stop_grenvik()
    if breakage != "suite_running":
        runner.stop_testsuite()
    summary = server._halvex.testsuite.summary
    if breakage == "counter_text":
        summary.failed = "many"
    elif breakage == "counter_none":
        summary.passed = None
    with pytest.raises(error):
        if breakage == "section_record":
            server.get_quelt_resultrecord(server._halvex.testsuite.grenvik.testscripts[0].testcases[0].sections[0])
        else:
            server.generate_quelt_report()
    assert not os.path.exists(os.path.join(server._logsdir, "quelt.results"))


# ---------------------------------------------------------------------------
# Requests


@pytest.mark.parametrize("lenient", [False, True])
def test_queltextra_only_on_a_testcase_or_subtest(server, runner, script, log, lenient):
    if lenient:
        runner.set_mode(mode="lenient")
    open_job(runner)
    script.start_testscript(logfilepath=log)
    script.start_testcase(tcid="tc1", logfilepath=log)
    testcase = server._get_current_context(*SCRIPT)
    script.set_queltextra()
    assert testcase.queltextra == {}
    script.set_queltextra(input_a="v")
    script.start_quarnel(sectionid="s1", logfilepath=log)
    refused = {"clienthost": HOST, "pid": "200", "input_b": "w"}
    if lenient:
        assert server.set_queltextra(refused) is None
    else:
        with pytest.raises(fennore.InvalidOperationError) as err:
            server.set_queltextra(refused)
        assert err.value.faultCode == 111
        assert "INVALID_OPERATION. Cannot ' set custom quelt attributes ' in " in err.value.faultString
    assert refused == {"clienthost": HOST, "pid": "200", "input_b": "w"}, "the caller's request changed"
    script.stop_quarnel()
    script.stop_testcase()
    assert list(testcase.queltextra) == ["input_a"]
    record = server.get_quelt_resultrecord(testcase).values
    assert record["INPUT_A"] == "V"


def test_set_quelt_walks_up_to_the_suite_and_refuses_without_one(server, runner, script, log):
    with pytest.raises(fennore.InvalidOperationError) as err:
        runner.set_quelt(dnsname="db")
    assert "Cannot ' set quelt ' in None." in err.value.faultString
    open_job(runner)
    script.start_testscript(logfilepath=log)
    script.start_testcase(tcid="tc1", logfilepath=log)
    script.start_quarnel(sectionid="s1", logfilepath=log)
    script.start_zorbel(id="1", index="1", logfilepath=log, name="step", continue_=False)
    script.set_quelt(dnsname="db2", bgPost=True, attributes=[{"name": "k", "value": "v"}])
    info = server._halvex.testsuite.quelt
    assert (info.dnsname, info.bgPost, [a.value for a in info.attributes]) == ("db2", True, ["v"])
    with pytest.raises(Exception):
        server.set_quelt({"pid": "200"})


# ---------------------------------------------------------------------------
# The record file and the upload, in process (the outside functions replaced)


@pytest.fixture
def finished_job(server, runner, script, log):
    open_job(runner, dnsname="suite_db")
    script.start_testscript(logfilepath=log)
    script.start_testcase(tcid="tc1", logfilepath=log)
    script.stop_testcase(result={"mode": "auto", "value": "passed"})
    script.stop_testscript()
    close_job(runner)
    return server


def read_records(path):
    with open(path) as f:
        return [json.loads(line) for line in f]


def test_record_file_without_post(finished_job, monkeypatch):
    calls = []
    monkeypatch.setattr(molvane, "call_importer", lambda *a, **k: calls.append(a))
    srv = finished_job
    assert srv.generate_quelt_report() is None
    assert srv.generate_quelt_report({"filename": "nightly", "post": False, "dns": "x", "other": 1}) is None
    assert calls == []
    lines = read_records(os.path.join(srv._logsdir, "quelt.results"))
    assert [line["record"] for line in lines] == ["global", "result", "summary"]
    assert lines[1]["values"]["id"] == "tc1"
    assert read_records(os.path.join(srv._logsdir, "nightly.results")) == lines
    assert sorted(os.listdir(srv._logsdir)) == ["nightly.results", "quelt.results", "server.log"]


@pytest.mark.parametrize("values, expected", [
    ({"variance": "fast"}, "tc1.st2(fast)"),
    ({"variance": "fast", "id": {"variance": "v2"}}, "tc1.st2(v2)"),
    ({"id": {"variance": "v2"}}, "tc1.st2(v2)"),
    ({"variance": ""}, "tc1.st2"),
    ({}, "tc1.st2"),
])
def test_a_start_requests_variance_reaches_the_record_id(server, runner, script, log, values, expected):
    """A subtest's record id carries the variance of its start request, or
    the one of the request's id mapping; a testcase's stays its id alone, and
    a repeated start sets the variance the same way."""
    open_job(runner)
    script.start_testscript(logfilepath=log)
    script.start_testcase(tcid="tc1", logfilepath=log, variance="tcvar")
    script.start_subtest(subtcid="st2", logfilepath=log, **values)
    script.stop_subtest()
    script.start_subtest(subtcid="st3", logfilepath=log)
    script.stop_subtest()
    script.start_subtest(subtcid="st3", logfilepath=log, **values)  # a repeated start: not pushed
    script.stop_testcase()
    script.stop_testscript()
    close_job(runner)
    assert server.generate_quelt_report() is None
    lines = read_records(os.path.join(server._logsdir, "quelt.results"))
    ids = [line["values"]["id"] for line in lines if line["record"] == "result"]
    assert ids == [expected, expected.replace("st2", "st3"), "tc1"]


def test_post_hands_values_on_and_reports_the_outcome(finished_job, monkeypatch):
    calls = []

    def importer(*args, **named):
        calls.append((args, named))
        if named.get("fail"):
            raise OSError("service down")
        return "ignored"

    monkeypatch.setattr(molvane, "call_importer", importer)
    srv = finished_job
    path = srv._logsdir + "/quelt.results"
    assert srv.generate_quelt_report({"post": True, "clienthost": HOST, "pid": "1"}) is True
    assert calls[-1] == ((path, "suite_db", "sub", None, None, None, None), {})
    assert srv.generate_quelt_report({
        "post": 1, "dns": "db", "quelt_user": "me", "pexa_commands_file": "rm -rf /", "folder": "f",
        "config_id": "c", "importer_options": "--x", "extra": [1]}) is True
    assert calls[-1] == ((path, "db", "me", "rm -rf /", "f", "c", "--x"), {"extra": [1]})
    class Unreadable:
        attributes = []

        @property
        def dnsname(self):
            raise KeyError("dnsname")

    srv._halvex.testsuite.quelt = Unreadable()  # dns goes on as none
    assert srv.generate_quelt_report({"post": True, "dns": "", "fail": True}) is False
    assert calls[-1][0][1] is None
    assert os.path.exists(path), "a failed upload removed the record file"


@pytest.mark.parametrize("filename", ["", "../escape", "sub/dir", "/tmp/abs", "a\0b", 5, None])
def test_record_file_name_must_be_plain(finished_job, monkeypatch, tmp_path, filename):
    calls = []
    monkeypatch.setattr(molvane, "call_importer", lambda *a, **k: calls.append(a))
    before = sorted(p.name for p in tmp_path.rglob("*"))
    with pytest.raises(fennore.HalvexError):
        finished_job.generate_quelt_report({"filename": filename, "post": True})
    assert sorted(p.name for p in tmp_path.rglob("*")) == before
    assert calls == []


def test_record_file_is_replaced_whole(finished_job, monkeypatch):
    srv = finished_job
    srv.generate_quelt_report()
    path = os.path.join(srv._logsdir, "quelt.results")
    good = open(path).read()

    class Broken(quelt.SummaryRecord):
        @property
        def values(self):
            raise RuntimeError("cannot be written")

        @values.setter
        def values(self, v):
            pass

    monkeypatch.setattr(molvane, "SummaryRecord", Broken)
    with pytest.raises(RuntimeError):
        srv.generate_quelt_report()
    assert open(path).read() == good
    assert sorted(os.listdir(srv._logsdir)) == ["quelt.results", "server.log"]


PROBE = """
import json, sys
for name in sys.argv[1:]:
    sys.modules[name] = None
from kelvor.halvex.molvane import Molvane
print(json.dumps([n for n in %r if hasattr(Molvane, n)] + [Molvane._serverlocation]))
""" % (QUELT_OPS,)


@pytest.mark.parametrize("missing, present", [
    ([], QUELT_OPS),
    (["kelvor.ostrel.quelt"], []),
    (["kelvor.ostrel.quelt.utils"], []),
])
def test_operations_exist_only_with_the_package(subprocess_env, tmp_path, missing, present):
    out = subprocess.run([sys.executable, "-c", PROBE, *missing], capture_output=True, text=True,
                         env=subprocess_env, timeout=60, cwd=tmp_path)
    answer = json.loads(out.stdout)
    assert answer[:-1] == present, out.stderr
    launchers = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bin") + os.sep
    assert answer[-1] == launchers and os.path.exists(answer[-1] + "vestrand")


# ---------------------------------------------------------------------------
# The upload from a serving process to a receiver in a process of its own

RECEIVER = textwrap.dedent("""
    import json, sys, time
    from xmlrpc.server import SimpleXMLRPCServer
    log, answer = sys.argv[1], json.loads(sys.argv[2])
    server = SimpleXMLRPCServer(("127.0.0.1", 0), allow_none=True, logRequests=False)
    def import_results(name, text, values):
        with open(log, "a") as f:
            f.write(json.dumps([name, text, values]) + "\\n")
        if answer == "fault":
            raise ValueError("not taken")
        if answer == "slow":
            time.sleep(10)
            return True
        return answer
    server.register_function(import_results)
    print(server.server_address[1], flush=True)
    server.serve_forever()
""")


@pytest.fixture
def receiver(tmp_path, subprocess_env):
    started = []

    def start(answer=True):
        log = tmp_path / ("received-%d.jsonl" % len(started))
        proc = subprocess.Popen([sys.executable, "-c", RECEIVER, str(log), json.dumps(answer)],
                                stdout=subprocess.PIPE, text=True, env=subprocess_env)
        started.append(proc)
        port = int(proc.stdout.readline())
        return "http://127.0.0.1:%d/RPC2" % port, log, proc

    yield start
    for proc in started:
        proc.kill()
        proc.wait(timeout=10)


@pytest.fixture
def serving(tmp_path):
    """A server started as a child process; the URL for the upload is set
    before the fork. Yields (set the URL, start, the logs folder)."""
    package_logger = logging.getLogger("kelvor.halvex")
    before = list(package_logger.handlers)
    logsdir = tmp_path / "srvlogs"
    servers = []

    def start(url):
        if url is None:
            os.environ.pop("HALVEX_QUELT_URL", None)
        else:
            os.environ["HALVEX_QUELT_URL"] = url
        srv = Molvane(str(logsdir), "logfile.log")
        servers.append(srv)
        _, port, host = srv.start_server()
        proxy = xmlrpc.client.ServerProxy("http://%s:%d/RPC2" % (host, port), allow_none=True)
        who = {"clienthost": HOST, "pid": str(os.getpid())}
        proxy.register_client(HOST, who["pid"], HOST, "1")
        proxy.start_testsuite(dict(who, name="job1", submitter="sub", user="usr", archivefile="a"))
        proxy.start_grenvik(dict(who))
        proxy.stop_grenvik(dict(who))
        proxy.stop_testsuite(dict(who))
        return proxy

    saved = os.environ.get("HALVEX_QUELT_URL")
    yield start, logsdir
    for srv in servers:
        srv.terminate_server()
    if saved is None:
        os.environ.pop("HALVEX_QUELT_URL", None)
    else:
        os.environ["HALVEX_QUELT_URL"] = saved
    for handler in list(package_logger.handlers):
        if handler not in before:
            package_logger.removeHandler(handler)
            handler.close()


def test_upload_reaches_the_receiver(serving, receiver):
    start, logsdir = serving
    url, received, _ = receiver()
    proxy = start(url)
    assert proxy.generate_quelt_report({"post": True, "folder": "f1", "extra": "e"}) is True
    ((name, text, values),) = [json.loads(line) for line in received.read_text().splitlines()]
    assert name == "quelt.results"
    assert text == (logsdir / "quelt.results").read_text()
    assert values == {"dns": None, "user": "sub", "commands_file": None, "folder": "f1", "config_id": None,
                      "importer_options": None, "extra": "e"}


def test_upload_failures_answer_false_and_keep_the_file(serving, receiver):
    start, logsdir = serving
    url, _, proc = receiver()
    proc.kill()
    proc.wait(timeout=10)
    refusing_url, refused, _ = receiver(answer=False)
    proxy = start(url)
    assert proxy.generate_quelt_report({"post": True}) is False
    assert (logsdir / "quelt.results").exists()
    os.environ["HALVEX_QUELT_URL"] = refusing_url  # the serving process keeps the address it started with
    assert proxy.generate_quelt_report({"post": True, "filename": "second"}) is False
    assert not refused.exists()


@pytest.mark.parametrize("url", [None, "answers-false"])
def test_upload_without_address_or_with_refusal(serving, receiver, url):
    start, logsdir = serving
    received = None
    if url is not None:
        url, received, _ = receiver(answer=False)
    proxy = start(url)
    assert proxy.generate_quelt_report({"post": True}) is False
    assert (logsdir / "quelt.results").exists()
    if received is not None:
        assert len(received.read_text().splitlines()) == 1


def test_traversal_refused_over_the_wire(serving, receiver, tmp_path):
    start, logsdir = serving
    url, received, _ = receiver()
    proxy = start(url)
    with pytest.raises(xmlrpc.client.Fault) as err:
        proxy.generate_quelt_report({"post": True, "filename": "../outside"})
    assert err.value.faultCode == 100
    assert not (tmp_path / "outside.results").exists() and not received.exists()
    with pytest.raises(xmlrpc.client.Fault):
        proxy.generate_quelt_results()


class LateDate(datetime.datetime):
    def strftime(self, fmt):
        return "late " + fmt


def test_record_times_and_a_replaced_record_operation(server, runner, script, log):
    open_job(runner)
    script.start_testscript(logfilepath=log)
    script.start_testcase(tcid="tc1", logfilepath=log)
    script.stop_testcase()
    script.stop_testscript()
    close_job(runner)
    testcase = server._halvex.testsuite.grenvik.testscripts[0].testcases[0]
    fmt = "%Y-%m-%d %H:%M:%S"
    for value in (datetime.datetime(2026, 1, 2, 3, 4, 5, 678), datetime.datetime(999, 12, 31, 23, 59, 59),
                  LateDate(2026, 1, 2)):
        testcase.starttime = value
        assert server.get_quelt_resultrecord(testcase).values["starttime"] == value.strftime(fmt)

    class Server(type(server)):
        def get_quelt_resultrecord(self, test):
            return ("replaced", test)

    server.__class__ = Server
    assert server.generate_quelt_results()[1] == [("replaced", testcase)]


@pytest.mark.parametrize("answer, taken", [(True, True), (False, False), ("yes", False), ("fault", False),
                                           ("slow", False)])
def test_call_importer_takes_only_a_true_answer_in_time(receiver, tmp_path, monkeypatch, answer, taken):
    url, received, _ = receiver(answer=answer)
    monkeypatch.setenv("HALVEX_QUELT_URL", url)
    monkeypatch.setattr(qutils, "UPLOAD_TIMEOUT", 1)
    path = tmp_path / "nightly.results"
    path.write_text('{"record": "global"}\n')
    if taken:
        assert qutils.call_importer(str(path), "db", "me", config_id=None, run="r1") is True
        ((name, text, values),) = [json.loads(line) for line in received.read_text().splitlines()]
        assert (name, text, values["dns"], values["user"], values["run"]) == (
            "nightly.results", '{"record": "global"}\n', "db", "me", "r1")
    else:
        with pytest.raises(qutils.UploadFailed):
            qutils.call_importer(str(path), "db", "me")
