"""The log view request, xunit.xml and report.html, on a server object in
the test's own process."""

import base64
import datetime as dt
import errno
import os
import subprocess
import sys
import textwrap
import xml.etree.ElementTree as ET
from types import SimpleNamespace as NS

import pytest

import html_reports_job as job
from kelvor.halvex import molvane
from kelvor.halvex.exceptions.fennore import UnknownClientError
from kelvor.halvex.exceptions.wembrix import MissingArgError, TypeMismatchError
from kelvor.halvex.logview.pirrowen import generate_html
from kelvor.halvex.molvane import Molvane

pytestmark = pytest.mark.filterwarnings("ignore:Testsuite.to_xml_string is deprecated:DeprecationWarning")

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture
def server(tmp_path):
    return Molvane(str(tmp_path / "logs"), "server.log")


@pytest.fixture
def ran(server, tmp_path):
    """The job run up to the runner's reports, which are not asked for."""
    runner = job.run_locally(server, str(tmp_path), until="stopped")
    return server, runner


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


# ---------------------------------------------------------------------------
# The log view request.

def test_log_view_of_the_whole_job_replaces_the_file(ran, tmp_path):
    server, runner = ran
    target = tmp_path / "view.html"
    target.write_text("an earlier page that is longer than nothing " * 100)
    assert runner.generate_html_logs(file=str(target), other="ignored") is None
    expected = generate_html(server._halvex.testsuite)
    # Written as UTF-8, the encoding the page declares: the log's "café ✓".
    assert read_bytes(target) == expected.encode("utf-8")
    assert "caf\u00e9 \u2713 done" in expected
    # Nothing is left beside the target.
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith(".")) == []


@pytest.mark.parametrize("who, writes", [
    ("runner", True),
    ("child of the runner", True),
    ("child while the job execution runs", False),
    ("script in its testcase", False),
])
def test_who_asks_for_the_log_view(server, tmp_path, who, writes):
    running = who in ("child while the job execution runs", "script in its testcase")
    runner = job.run_locally(server, str(tmp_path), until="running" if running else "stopped")
    if who == "script in its testcase":
        asker = job.LocalClient(server, "local", "40", ("local", "10"))
        asker.start_testscript(logfilepath=job.log_path(str(tmp_path), 0), taskid="late")
        asker.start_testcase(tcid="open", logfilepath=job.log_path(str(tmp_path), 0))
    elif who != "runner":
        asker = job.LocalClient(server, "local", "41", ("local", "10"))
    else:
        asker = runner
    target = tmp_path / "view.html"
    if writes:
        asker.generate_html_logs(file=str(target))
        assert read_bytes(target) == generate_html(server._halvex.testsuite).encode("utf-8")
    else:
        # The page of a context that is not the stopped suite cannot be
        # rendered: an error, and no file.
        with pytest.raises(AttributeError):
            asker.generate_html_logs(file=str(target))
        assert not target.exists()


def test_no_current_context_writes_nothing(ran, tmp_path):
    server, runner = ran
    runner.stop_testsuite()
    target = tmp_path / "view.html"
    assert runner.generate_html_logs(file=str(target)) is None
    assert not target.exists()


@pytest.mark.parametrize("request_, error", [
    ({"clienthost": "local", "pid": "10"}, MissingArgError),
    ({"clienthost": "local", "pid": 10, "file": "x.html"}, TypeMismatchError),
    ({"clienthost": "local", "pid": "10", "file": None}, TypeError),
    (None, TypeError),
    ({"clienthost": "nowhere", "pid": "99", "file": "x.html"}, UnknownClientError),
])
def test_log_view_request_errors(ran, tmp_path, monkeypatch, request_, error):
    server, _ = ran
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error):
        server.generate_html_logs(request_)
    assert not (tmp_path / "x.html").exists()


def test_failed_rendering_keeps_the_earlier_page(ran, tmp_path):
    server, runner = ran
    target = tmp_path / "view.html"
    target.write_text("earlier page")
    os.unlink(job.log_path(str(tmp_path), 1))
    with pytest.raises(FileNotFoundError):
        runner.generate_html_logs(file=str(target))
    assert target.read_text() == "earlier page"


def test_targets_that_are_not_regular_files_are_refused(ran, tmp_path):
    server, runner = ran
    fifo = tmp_path / "view.fifo"
    os.mkfifo(fifo)
    folder = tmp_path / "folder"
    folder.mkdir()
    link_to_fifo = tmp_path / "link.html"
    link_to_fifo.symlink_to(fifo)
    for target, error in [(fifo, OSError), (link_to_fifo, OSError), (folder, IsADirectoryError)]:
        with pytest.raises(error) as caught:
            runner.generate_html_logs(file=str(target))
        assert caught.value.filename == str(target)
    # The FIFO is still there, as a FIFO, and the link still names it.
    assert os.path.exists(fifo) and not os.path.isfile(fifo)
    assert os.readlink(link_to_fifo) == str(fifo)
    # A missing folder is not made.
    with pytest.raises(FileNotFoundError):
        runner.generate_html_logs(file=str(tmp_path / "missing" / "view.html"))
    assert not (tmp_path / "missing").exists()


def test_symbolic_link_target_replaces_the_file_it_names(ran, tmp_path):
    server, runner = ran
    real = tmp_path / "real.html"
    real.write_text("old")
    os.chmod(real, 0o640)
    link = tmp_path / "view.html"
    link.symlink_to(real)
    runner.generate_html_logs(file=str(link))
    assert os.path.islink(link) and os.readlink(link) == str(real)
    assert real.read_bytes() == generate_html(server._halvex.testsuite).encode("utf-8")
    assert os.stat(real).st_mode & 0o777 == 0o640


def test_relative_target_is_taken_from_the_working_directory(ran, tmp_path, monkeypatch):
    _, runner = ran
    monkeypatch.chdir(tmp_path)
    runner.generate_html_logs(file="relative.html")
    assert (tmp_path / "relative.html").stat().st_size > 0


# ---------------------------------------------------------------------------
# xunit.xml, from the real report tree.

def suites_of(server):
    return ET.parse(os.path.join(server._logsdir, "xunit.xml")).getroot()


def test_xunit_of_the_job(ran):
    server, _ = ran
    assert server.generate_xunit({"trobel_url": job.LINK, "clienthost": "x", "pid": 1}) is None
    text = read_bytes(os.path.join(server._logsdir, "xunit.xml")).decode("utf-8")
    assert text.startswith('<?xml version="1.0" encoding="UTF-8"?>')
    root = suites_of(server)
    assert [s.get("name") for s in root] == ["001_task-a", "002_task-b"]
    output = " Please see the result link to view the log: " + job.LINK
    for index, (suite, script) in enumerate(zip(root, job.SCRIPTS)):
        assert [c.get("name") for c in suite] == [
            "%03d_%s" % (n, ident) for n, (_, ident, _, _) in enumerate(script["items"], 1)]
        for case, (_, _, outcome, _) in zip(suite, script["items"]):
            entries = [e for e in case if e.tag in ("failure", "error", "skipped")]
            tag = {"failed": "failure", "errored": "error", "aborted": "error", "skipped": "skipped",
                   "blocked": "skipped"}.get(outcome)
            assert [e.tag for e in entries] == ([tag] if tag else [])
            for e in entries:
                assert (e.get("message"), e.text) == ("Test " + outcome, output)
            assert case.find("system-out").text == "# FIXME: fill this with the STDOUT of the test run"
            assert case.find("system-err").text == "# FIXME: fill this with the STDERR of the test run"
            assert case.get("classname") is None
            assert float(case.get("time", "0")) >= 0
        tests, failures, errors, skipped = job.expected_counts(script)
        assert (int(suite.get("tests")), int(suite.get("failures")), int(suite.get("errors")),
                int(suite.get("skipped"))) == (tests, failures, errors, skipped)
    for key in ("tests", "failures", "errors"):
        assert int(root.get(key)) == sum(int(s.get(key)) for s in root)
    log = open(server._logfile).read()
    assert "Generating xunit report files" in log
    # Both requests go through the call-logging decorator.
    server.generate_html_logs({"clienthost": "local", "pid": "10", "file": server._logsdir + "/v.html"})
    log = open(server._logfile).read()
    for name in ("generate_xunit", "generate_html_logs"):
        assert "############### Entering %s ###############" % name in log
        assert "############### Exiting %s  ###############" % name in log


def test_elapsed_seconds_are_the_whole_difference_and_never_negative(ran):
    server, _ = ran
    script = server._halvex.testsuite.grenvik.testscripts[0]
    setup, login = script.commonSetup[0], script.testcases[0]
    setup.stoptime = setup.starttime + dt.timedelta(seconds=2, microseconds=500000)
    # A section that was never stopped keeps its creation's stop time, which
    # comes before its start.
    login.stoptime = login.starttime - dt.timedelta(seconds=5)
    server.generate_xunit()
    cases = suites_of(server)[0]
    assert float(cases[0].get("time")) == 2.5
    assert float(cases[1].get("time", "0")) == 0.0


# ---------------------------------------------------------------------------
# xunit.xml, from report trees made to order.

T0 = dt.datetime(2024, 5, 1, 12, 0, 0)


def section(name, result="passed", module=None, seconds=1.0, **fields):
    extra = {} if module is None else {"module": module}
    values = dict(name=name, starttime=T0, stoptime=T0 + dt.timedelta(seconds=seconds), extra=extra,
                  result=NS(value=result))
    values.update(fields)
    return NS(**values)


def script(taskid="task", setup=(), verify=(), modify=(), testcases=(), cleanup=()):
    return NS(commonSetup=list(setup), commonVerify=list(verify), commonModify=list(modify),
              testcases=list(testcases), commonCleanup=list(cleanup), initinfo=NS(taskid=taskid))


def xunit_of(server, *scripts, request=None):
    server._halvex.testsuite.grenvik.testscripts[:] = list(scripts)
    server.generate_xunit(request)
    return suites_of(server)


def test_case_numbers_run_across_the_five_lists(server):
    root = xunit_of(server,
                    script(setup=[section("cs")], verify=[section("cv")], modify=[section("cm")],
                           testcases=[section("t1"), section("t2")], cleanup=[section("cc")]),
                    script(testcases=[section("only")]))
    assert [c.get("name") for c in root[0]] == ["001_cs", "002_cv", "003_cm", "004_t1", "005_t2", "006_cc"]
    assert [c.get("name") for c in root[1]] == ["001_only"]


def test_thousandth_section_and_script_are_numbered_in_full(server):
    many = script(testcases=[section("s%d" % i) for i in range(1, 1001)])
    root = xunit_of(server, *([script()] * 999 + [many]))
    assert root[998].get("name") == "999_task"
    assert root[999].get("name") == "1000_task"
    assert [c.get("name") for c in root[999]][-2:] == ["999_s999", "1000_s1000"]


@pytest.mark.parametrize("number, text", [(1, "001"), (42, "042"), (999, "999"), (1000, "1000")])
def test_pad_number(number, text):
    assert molvane.pad_number(number) == text


@pytest.mark.parametrize("modules, taskid, name", [
    (["pkg.mod_a", "other.mod_a"], "task", "001_mod_a"),
    (["pkg.mod_a", "pkg.mod_b"], "task", "001_task"),
    ([None, "pkg.mod_a", None], "task", "001_mod_a"),
    (["plain"], "task", "001_plain"),
    (["pkg."], "task", "001_"),
    ([None], "task", "001_task"),
    ([], "task", "001_task"),
    ([], "", "001_"),
    ([], None, "001_None"),
    ([], 7, "001_7"),
])
def test_suite_name_from_the_sections_modules(server, modules, taskid, name):
    sections = [section("s%d" % i, module=m) for i, m in enumerate(modules)]
    root = xunit_of(server, script(taskid=taskid, testcases=sections))
    assert root[0].get("name") == name
    assert len(root[0]) == len(modules)


def test_sections_without_a_module_are_logged_and_go_on(server):
    odd = [section("no-extra"), section("not-text", module=b"pkg.mod"), section("named", module="pkg.mod_x")]
    del odd[0].extra
    root = xunit_of(server, script(testcases=odd))
    assert root[0].get("name") == "001_mod_x"
    log = open(server._logfile).read()
    for s in odd[:2]:
        assert "No testcase module declared for section %r." % s in log
    assert "section %r" % odd[2] not in log


@pytest.mark.parametrize("value, tag", [
    ("failed", "failure"), ("errored", "error"), ("aborted", "error"), ("skipped", "skipped"),
    ("blocked", "skipped"), ("passed", None), ("passx", None), ("unknown", None), ("never_ran", None),
    ("", None), ("Failed", None), ("fail", None), (None, None),
])
def test_result_entries(server, value, tag):
    root = xunit_of(server, script(testcases=[section("s", result=value)]))
    entries = [e.tag for e in root[0][0] if e.tag in ("failure", "error", "skipped")]
    assert entries == ([tag] if tag else [])


@pytest.mark.parametrize("request_, ending", [
    (None, ": None"), ({}, ": None"), ({"trobel_url": None}, ": None"), ({"trobel_url": ""}, ": "),
])
def test_outputs_without_a_link(server, request_, ending):
    root = xunit_of(server, script(testcases=[section("s", result="failed")]), request=request_)
    assert root[0][0].find("failure").text.endswith(ending)
    assert os.path.exists(os.path.join(server._logsdir, "report.html"))


def test_called_without_any_value(server):
    server.generate_xunit()
    assert len(suites_of(server)) == 0
    assert os.path.exists(os.path.join(server._logsdir, "report.html"))


@pytest.mark.parametrize("request_, error", [({"trobel_url": 5}, TypeMismatchError), ([1], TypeError)])
def test_xunit_request_errors_write_and_log_nothing(server, request_, error):
    with pytest.raises(error):
        server.generate_xunit(request_)
    assert os.listdir(server._logsdir) == ["server.log"]
    assert "Generating xunit" not in open(server._logfile).read()


@pytest.mark.parametrize("breakage", ["no stop time", "no task id", "no list"])
def test_tree_errors_write_no_file(server, breakage):
    broken = script(taskid="t", testcases=[section("s")])
    if breakage == "no stop time":
        broken.testcases[0].stoptime = None
    elif breakage == "no task id":
        broken.initinfo = NS()
    else:
        del broken.commonModify
    server._halvex.testsuite.grenvik.testscripts[:] = [broken]
    with pytest.raises((TypeError, AttributeError)):
        server.generate_xunit()
    assert os.listdir(server._logsdir) == ["server.log"]


def test_unwritable_xunit_writes_no_summary_page(server, tmp_path):
    server._logsdir = str(tmp_path / "gone")
    with pytest.raises(FileNotFoundError):
        server.generate_xunit()
    assert not (tmp_path / "gone").exists()


def test_xunit_replaces_the_earlier_files(server):
    xunit_of(server, script(testcases=[section("first")]))
    root = xunit_of(server, script(testcases=[section("second")]))
    assert [c.get("name") for c in root[0]] == ["001_second"]
    assert [n for n in os.listdir(server._logsdir) if n.startswith(".")] == []


def test_without_junit_xml_only_this_request_fails(tmp_path, subprocess_env):
    code = textwrap.dedent("""
        import os, sys
        sys.modules["junit_xml"] = None
        from kelvor.halvex.molvane import Molvane
        server = Molvane(sys.argv[1], "server.log")
        try:
            server.generate_xunit()
        except ModuleNotFoundError as e:
            print("refused", e.name)
        print(sorted(os.listdir(sys.argv[1])))
        print(server.get_stack_size({}))
    """)
    done = subprocess.run([sys.executable, "-c", code, str(tmp_path / "logs")], env=subprocess_env,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["refused junit_xml", "['server.log']", "0"]
    assert "Generating xunit report files" in (tmp_path / "logs" / "server.log").read_text()


# ---------------------------------------------------------------------------
# report.html

def expected_page(title, counters, rate, icon):
    """The page from its fixed lines, filled in."""
    lines = [
        (0, "<style type='text/css'>"),
        (4, "div#main-panel-content>table table{min-width:580px;}"),
        (4, "div#main-panel-content>table table tbody td.tdFirst{width:141px;}"),
        (4, "div#main-panel-content>table.tblReport {margin-top: 1em; margin-left: 1em;}"),
        (0, "</style>"),
        (0, "<table class='tblReport'>"),
        (4, "<tbody>"),
        (8, "<tr>"),
        (12, "<td class='tdFirst'>"),
        (16, '<img style="width: 48px; height: 48px;'),
        (27, '"src='),
        (27, '"' + icon + '"'),
        (16, "/>"),
        (12, "</td>"),
        (12, "<td>"),
        (16, "%s (P: %s, Px: %s," % (title, counters["passed"], counters["passx"])),
        (25, "F: %s," % counters["failed"]),
        (25, "S: %s, B: %s," % (counters["skipped"], counters["blocked"])),
        (25, "E: %s, A: %s)" % (counters["errored"], counters["aborted"])),
        (16, "<br /><b>Success Rate</b>: %s%%" % rate),
        (12, "</td>"),
        (8, "</tr>"),
        (4, "</tbody>"),
        (0, "</table>"),
    ]
    return "\n".join(" " * blanks + text for blanks, text in lines)


def report_of(server, request=None):
    server.generate_xunit(request)
    return read_bytes(os.path.join(server._logsdir, "report.html")).decode("utf-8")


def test_report_page_of_the_job_byte_for_byte(ran):
    server, _ = ran
    summary = server._halvex.testsuite.summary
    counters = {k: summary[k] for k in ("passed", "passx", "failed", "skipped", "blocked", "errored", "aborted")}
    title = ('<a href="https://results.example/job?id=7&amp;view=&lt;all&gt;">'
             "nightly &lt;img src=x onerror=&quot;console.log(&#x27;suite&#x27;)&quot;&gt; &amp;&#x27;</a>")
    expected = expected_page(title, counters, "%.2f" % summary["success_rate"], Molvane.report_icon_url)
    assert report_of(server, {"trobel_url": job.LINK}) == expected
    assert counters == {"passed": 3, "passx": 1, "failed": 1, "skipped": 1, "blocked": 1, "errored": 1,
                        "aborted": 1}


@pytest.mark.parametrize("link, href", [
    (None, None),
    ("", None),
    ("https://r.example/a?b=1&c='2'", "https://r.example/a?b=1&amp;c=&#x27;2&#x27;"),
    ("HTTP://R.EXAMPLE/", "HTTP://R.EXAMPLE/"),
    ("jobs/7/results", "jobs/7/results"),
    ("javascript:console.log(1)", None),
    ("  JavaScript:console.log(1)", None),
    ("java\tscript:console.log(1)", None),
    ("\x01javascript:console.log(1)", None),
    ("data:text/html,<script>console.log(1)</script>", None),
    ("vbscript:msgbox", None),
    ('https://x" onmouseover="console.log(1)', "https://x&quot; onmouseover=&quot;console.log(1)"),
])
def test_report_title_link(server, link, href):
    server._halvex.testsuite.initinfo.name = "job <1>"
    page = report_of(server, {"trobel_url": link})
    line = page.splitlines()[15]
    name = "job &lt;1&gt;"
    if href is None:
        assert line == " " * 16 + name + " (P: 0, Px: 0,"
    else:
        assert line == " " * 16 + '<a href="%s">%s</a> (P: 0, Px: 0,' % (href, name)


def test_report_of_a_suite_without_a_name(server):
    assert report_of(server).splitlines()[15].strip() == "None (P: 0, Px: 0,"
    assert report_of(server, {"trobel_url": "https://r"}).splitlines()[15].strip() == \
        '<a href="https://r">None</a> (P: 0, Px: 0,'


def test_counters_held_as_text(server):
    runner = job.LocalClient(server, "local", "10", ("local", "1"))
    runner.start_testsuite(name="n", submitter="s", user="u", archivefile="a")
    runner.set_summary(passed="3", failed="1", skipped="<0>", aborted=0)
    lines = report_of(server).splitlines()
    assert lines[15].strip() == "n (P: 3, Px: 0,"
    assert lines[16].strip() == "F: 1,"
    assert lines[17].strip() == "S: &lt;0&gt;, B: 0,"
    # Text counters count as the numbers they hold.
    assert lines[19].strip() == "<br /><b>Success Rate</b>: 75.00%"


@pytest.mark.parametrize("rate, text", [(66.666, "66.67"), (100, "100.00"), (0, "0.00"), (12.345, "12.35")])
def test_success_rate_has_two_decimals(server, rate, text):
    server._halvex.testsuite.summary = dict(passed=1, passx=2, failed=3, skipped=4, blocked=5, errored=6,
                                            aborted=7, success_rate=rate)
    lines = report_of(server).splitlines()
    assert lines[19].strip() == "<br /><b>Success Rate</b>: %s%%" % text
    assert [line.strip() for line in lines[15:19]] == [
        "None (P: 1, Px: 2,", "F: 3,", "S: 4, B: 5,", "E: 6, A: 7)"]


@pytest.mark.parametrize("summary", [
    dict(passed=1, passx=0, failed=0, skipped=0, errored=0, aborted=0, success_rate=1.0),
    dict(passed=1, passx=0, failed=0, skipped=0, blocked=0, errored=0, aborted=0, success_rate="high"),
])
def test_bad_summary_keeps_xunit_and_writes_no_page(server, summary):
    server._halvex.testsuite.summary = summary
    with pytest.raises((KeyError, ValueError)):
        server.generate_xunit()
    assert sorted(os.listdir(server._logsdir)) == ["server.log", "xunit.xml"]


def test_report_icon(server):
    icon = Molvane.report_icon_url
    # Shown without any network: an inline picture.
    assert icon.startswith("data:image/svg+xml;base64,")
    svg = base64.b64decode(icon.split(",", 1)[1]).decode()
    assert "width='48'" in svg and "height='48'" in svg
    assert report_of(server).splitlines()[11] == " " * 27 + '"' + icon + '"'

    class Configured(Molvane):
        report_icon_url = 'https://icons.example/ok.png?a=1&b="2"'

    configured = Configured(server._logsdir, "other.log")
    assert report_of(configured).splitlines()[11].strip() == \
        '"https://icons.example/ok.png?a=1&amp;b=&quot;2&quot;"'


def test_files_are_utf8_whatever_the_locale(tmp_path, subprocess_env):
    """Under an ASCII locale the pages and xunit.xml still come out whole, as
    UTF-8: the suite name, a section name and the log's replaced bytes."""
    code = textwrap.dedent("""
        import locale, sys
        import html_reports_job as job
        from kelvor.halvex.molvane import Molvane
        assert locale.getpreferredencoding(False) == "ANSI_X3.4-1968", locale.getpreferredencoding(False)
        job.SUITE_NAME = "nuit \\u00e9t\\u00e9"
        job.SCRIPTS[1]["items"][2] = ("testcase", "tc-v\\u00e9rifier", "passed", [("v\\u00e9rifier", b"ok\\n", "passed")])
        server = Molvane(sys.argv[1] + "/logs", "server.log")
        job.run_locally(server, sys.argv[1])
    """)
    env = dict(subprocess_env, LC_ALL="C", LANG="C", PYTHONUTF8="0", PYTHONCOERCECLOCALE="0",
               PYTHONIOENCODING="ascii")
    env["PYTHONPATH"] = HERE + os.pathsep + env["PYTHONPATH"]
    done = subprocess.run([sys.executable, "-W", "ignore", "-c", code, str(tmp_path)], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    view = (tmp_path / "logview.html").read_bytes().decode("utf-8")
    assert "v\u00e9rifier" in view
    # The log's non-ASCII bytes do not decode in ASCII: replaced, not lost.
    assert "caf\ufffd\ufffd" in view
    xunit = (tmp_path / "logs" / "xunit.xml").read_bytes().decode("utf-8")
    assert 'name="003_tc-v\u00e9rifier"' in xunit
    report = (tmp_path / "logs" / "report.html").read_bytes().decode("utf-8")
    assert "nuit \u00e9t\u00e9</a> (P:" in report


def test_failed_writes_keep_the_earlier_files(tmp_path, subprocess_env):
    """A write cut short (here by the file-size limit) leaves each earlier
    file whole, and nothing beside it."""
    code = textwrap.dedent("""
        import os, resource, signal, sys, warnings
        warnings.simplefilter("ignore")
        import html_reports_job as job
        from kelvor.halvex.molvane import Molvane
        directory = sys.argv[1]
        server = Molvane(directory + "/logs", "server.log")
        runner = job.run_locally(server, directory, until="stopped")
        targets = [directory + "/view.html", directory + "/logs/xunit.xml", directory + "/logs/report.html"]
        for path in targets:
            with open(path, "w") as f:
                f.write("earlier")
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (300, 300))
        for name, ask in [("view", lambda: runner.generate_html_logs(file=targets[0])),
                          ("xunit", lambda: server.generate_xunit())]:
            try:
                ask()
                print(name, "written")
            except OSError as e:
                print(name, e.errno)
        for path in targets:
            print(open(path).read())
        print(sorted(n for d in (directory, directory + "/logs") for n in os.listdir(d) if n.startswith(".")))
    """)
    env = dict(subprocess_env)
    env["PYTHONPATH"] = HERE + os.pathsep + env["PYTHONPATH"]
    done = subprocess.run([sys.executable, "-c", code, str(tmp_path)], env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["view %d" % errno.EFBIG, "xunit %d" % errno.EFBIG,
                                        "earlier", "earlier", "earlier", "[]"]
