"""HTML log view builder: the page context it builds, the log excerpts it
cuts from real files, and the page it renders."""

import datetime as dt
import html.parser
import locale
import os
import threading
from types import SimpleNamespace as NS

import jinja2
import pytest

import kelvor.results as results
from kelvor.halvex.logview import pirrowen

UTF8 = locale.getpreferredencoding(False).lower().replace("-", "") == "utf8"
needs_utf8 = pytest.mark.skipif(not UTF8, reason="the platform's default encoding is not UTF-8")


# ---------------------------------------------------------------------------
# Fixtures shaped as the report tree: only the fields the builder reads.


class Section:
    """A section or common subsection with its log-file reference."""

    def __init__(self, name, path="", begin=0, size=-1, result="passed"):
        self.name = name
        self.result = NS(value=result)
        self.logfile = NS(filepath=path, attrs={"begin": begin, "size": size})

    def get_logfilepath(self):
        return self.logfile.filepath


def make_testcase(tcid, name=None, sections=(), result="passed", runtime=None, **versions):
    fields = dict(swversion=None, hwversion=None, fwversion=None, tstversion=None)
    fields.update(versions)
    initinfo = NS(id=NS(idtypevalue=tcid, attrs={"name": tcid}), **fields)
    return NS(name=tcid if name is None else name, result=NS(value=result), runtime=runtime,
              initinfo=initinfo, sections=list(sections), subtests=[])


def common(name, rastavels=(), result="passed"):
    return NS(name=name, result=NS(value=result), runtime=None, rastavels=list(rastavels), zorbels=[])


def script(name="script.py", taskid="Task-1", setup=(), cases=(), cleanup=(), verify=(), modify=(),
           runtime=None):
    return NS(initinfo=NS(script=NS(name=name), taskid=taskid), runtime=runtime,
              commonSetup=list(setup), commonVerify=list(verify), commonModify=list(modify),
              testcases=list(cases), commonCleanup=list(cleanup))


def summary(**counts):
    fields = dict.fromkeys(results.ResultCounter.COUNTERS, 0)
    fields.update(counts)
    return NS(**fields)


STOP = dt.datetime(2026, 3, 4, 12, 30, 5)


def suite(scripts=(), stoptime=STOP, runtime=dt.timedelta(minutes=2, seconds=3), **counts):
    return NS(grenvik=NS(testscripts=list(scripts), runtime=runtime, stoptime=stoptime),
              summary=summary(**counts), initinfo=NS(name="job-1"))


@pytest.fixture
def page_info(monkeypatch):
    """generate_html with the template engine replaced by a recorder: returns
    the mapping the template would be rendered with."""
    seen = {}

    class Template:
        def render(self, *args, **kwargs):
            assert not kwargs and len(args) == 1
            seen["page_info"] = args[0]
            return "page"

    class Environment:
        def __init__(self, **settings):
            # The environment keeps the loader as its one setting: escaping
            # is the template's own.
            assert list(settings) == ["loader"]
            seen["loader"] = settings["loader"]

        def get_template(self, name):
            seen["template"] = name
            return Template()

    monkeypatch.setattr(jinja2, "Environment", Environment)

    def build(context):
        assert pirrowen.generate_html(context) == "page"
        assert seen["template"] == "log_view_template.html"
        return seen["page_info"]

    return build


@pytest.fixture
def log(tmp_path):
    """A log file written piece by piece as clients write it; each write
    returns the (begin, size) the server records for it."""
    path = tmp_path / "run.log"
    path.write_bytes(b"")

    def write(data):
        begin = path.stat().st_size
        with open(path, "ab") as f:
            f.write(data)
        return begin, path.stat().st_size - begin

    write.path = str(path)
    return write


def one_excerpt(page_info, section):
    info = page_info(suite([script(cases=[make_testcase("tc1", sections=[section])])]))
    return info["testscripts"][0]["testcases"][0]["sections"][0]["logs"]


# ---------------------------------------------------------------------------
# The page context


def test_page_info_layout_and_own_objects(page_info, log):
    begin, size = log(b"setup line\n")
    sub = Section("connect", log.path, begin, size)
    setup = common("commonSetup", [sub])
    sec = Section("sec1", log.path, *log(b"a\nb\nc\n"), result="failed")
    tc = make_testcase("tc1", "Login", [sec], result="failed", runtime=dt.timedelta(seconds=7),
                  swversion="1.2", tstversion="t9")
    scr = script(setup=[setup], cases=[tc], runtime=dt.timedelta(seconds=30))
    ctx = suite([scr], passed=3, passx=1, failed=2, errored=1, aborted=1, blocked=1, skipped=5,
                unknown=7, never_ran=9)

    info = page_info(ctx)

    assert list(info) == ["testscripts", "context", "runtime", "date", "overall_result",
                          "total_pass", "total_fail", "end_time"]
    assert info["context"] is ctx
    assert (info["runtime"], info["date"]) == ("0:02:03", "2026-03-04")
    assert info["overall_result"] == "ERRORED"
    assert (info["total_pass"], info["total_fail"]) == (4, 5)
    assert info["end_time"] == STOP

    [entry] = info["testscripts"]
    assert list(entry) == ["name", "id", "runtime", "initinfo", "testcases"]
    assert entry["name"] == "script.py" and entry["id"] == "Task-1"
    assert entry["runtime"] == dt.timedelta(seconds=30)
    assert entry["initinfo"] is scr.initinfo

    setup_entry, tc_entry = entry["testcases"]
    assert list(setup_entry) == ["name", "id", "result", "runtime", "initinfo", "sections", "display_name"]
    assert setup_entry["id"] == "commonSetup" and setup_entry["initinfo"] is None
    assert setup_entry["display_name"] == "commonSetup"
    assert list(tc_entry) == ["name", "id", "result", "runtime", "initinfo", "sections", "metadata",
                              "display_name"]
    assert tc_entry["initinfo"] is tc.initinfo
    assert (tc_entry["name"], tc_entry["id"], tc_entry["result"]) == ("Login", "tc1", "failed")
    assert tc_entry["runtime"] == dt.timedelta(seconds=7)
    assert tc_entry["metadata"] == {"swversion": "1.2", "tstwversion": "t9"}

    [sub_entry] = setup_entry["sections"]
    assert list(sub_entry) == ["data", "result", "logs"]
    assert sub_entry["data"] is sub
    assert sub_entry["logs"] == {"data": "setup line\n", "height": 42}
    [sec_entry] = tc_entry["sections"]
    assert sec_entry["data"] is sec and sec_entry["result"] == "failed"
    assert list(sec_entry["logs"]) == ["data", "height"]
    assert sec_entry["logs"] == {"data": "a\nb\nc\n", "height": 70}


def test_case_list_order_and_what_is_left_out(page_info):
    s1, c1 = common("commonSetup"), common("commonCleanup")
    t1, t2 = make_testcase("T1"), make_testcase("T2")
    # Subtests hang off the testcases; verify and modify sections are never
    # listed. Their log files are missing: read, they would fail the call.
    t1.subtests = [make_testcase("sub1", sections=[Section("bad", "/nonexistent/log")])]
    scr = script(setup=[s1], cases=[t1, t2], cleanup=[c1],
                 verify=[common("commonVerify", [Section("v", "/nonexistent/log")])],
                 modify=[common("commonModify", [Section("m", "/nonexistent/log")])])
    info = page_info(suite([scr, script(name="second.py", taskid="Task-2")]))
    first, second = info["testscripts"]
    assert [t["id"] for t in first["testcases"]] == ["commonSetup", "T1", "T2", "commonCleanup"]
    assert second["name"] == "second.py" and second["testcases"] == []


def test_section_list_of_a_case(page_info, log):
    # A testcase's sections, a common section's subsections, and nothing for
    # an item with neither.
    b, s = log(b"x\n")
    bare = NS(name="bare", result=NS(value=""), runtime=None)
    info = page_info(suite([script(setup=[common("commonSetup", [Section("r", log.path, b, s)])],
                                   cases=[make_testcase("t", sections=[Section("q", log.path, b, s)]), bare])]))
    entries = info["testscripts"][0]["testcases"]
    assert [[s["data"].name for s in e["sections"]] for e in entries] == [["r"], ["q"], []]
    assert entries[2]["initinfo"] is None and "metadata" not in entries[2]


@pytest.mark.parametrize("tcid, name, display", [
    ("tc1", "tc1", "tc1"),
    ("tc1", "Login", "tc1: Login"),
    ("7", 7, "7: 7"),            # compared for equality: the text "7" is not 7
    ("", "Login", ": Login"),
])
def test_display_name(page_info, tcid, name, display):
    info = page_info(suite([script(cases=[make_testcase(tcid, name)])]))
    assert info["testscripts"][0]["testcases"][0]["display_name"] == display


@pytest.mark.parametrize("versions, metadata", [
    ({}, {}),
    (dict(swversion="none", hwversion="None", fwversion=None, tstversion="none"), {}),
    (dict(swversion="NONE", hwversion="", fwversion="0", tstversion="3.1"),
     {"swversion": "NONE", "hwversion": "", "fwversion": "0", "tstwversion": "3.1"}),
    (dict(tstversion="t", swversion="s"), {"swversion": "s", "tstwversion": "t"}),
])
def test_metadata_filtering(page_info, versions, metadata):
    info = page_info(suite([script(cases=[make_testcase("t", **versions)])]))
    got = info["testscripts"][0]["testcases"][0]["metadata"]
    assert got == metadata
    assert list(got) == list(metadata)  # swversion, hwversion, fwversion, tstwversion


@pytest.mark.parametrize("stoptime, end_time, date", [
    (dt.datetime(2026, 3, 4, 12, 30, 5, 1), dt.datetime(2026, 3, 4, 12, 30, 6), "2026-03-04"),
    (dt.datetime(2026, 3, 4, 12, 30, 5), dt.datetime(2026, 3, 4, 12, 30, 5), "2026-03-04"),
    (dt.datetime(2026, 12, 31, 23, 59, 59, 500000), dt.datetime(2027, 1, 1, 0, 0, 0), "2026-12-31"),
])
def test_end_time_and_date(page_info, stoptime, end_time, date):
    info = page_info(suite(stoptime=stoptime))
    assert info["end_time"] == end_time and isinstance(info["end_time"], dt.datetime)
    assert info["date"] == date


@pytest.mark.parametrize("runtime, text", [
    (dt.timedelta(seconds=5), "0:00:05"),
    (dt.timedelta(hours=12, minutes=3, seconds=4, microseconds=999999), "12:03:04"),
    (dt.timedelta(days=1, seconds=61), "1 day, 0:01:01"),
    (dt.timedelta(days=3), "3 days, 0:00:00"),
])
def test_job_runtime_text(page_info, runtime, text):
    assert page_info(suite(runtime=runtime))["runtime"] == text


@pytest.mark.parametrize("counts, overall, total_pass, total_fail", [
    ({}, "PASSED", 0, 0),
    (dict(passed=4), "PASSED", 4, 0),
    (dict(passx=2), "PASSED", 2, 0),
    (dict(failed=0, errored=2, skipped=1), "ERRORED", 0, 2),
    (dict(skipped=1, unknown=3, never_ran=4), "SKIPPED", 0, 0),
    (dict(blocked=1, aborted=1), "ABORTED", 0, 2),
    # Counters held as text count as numbers: not joined, and "0" is zero.
    (dict(passed="3", passx="2", failed="0", errored="0", aborted="1", blocked=" 2 "), "ABORTED", 5, 3),
    # A counter stored as none, or as text that is no number, counts as 0.
    (dict(passed=None, failed="many", errored=float("inf")), "PASSED", 0, 0),
])
def test_overall_result_and_totals(page_info, counts, overall, total_pass, total_fail):
    info = page_info(suite(**counts))
    assert (info["overall_result"], info["total_pass"], info["total_fail"]) == (overall, total_pass, total_fail)


def test_get_overall_result():
    # passx, unknown and never_ran do not enter; text counters count.
    full = summary(failed=1, errored=1, aborted=1, blocked=1, skipped=1, passx=1, unknown=1, never_ran=1)
    assert pirrowen.get_overall_result(full) is results.Errored
    assert pirrowen.get_overall_result(summary=summary()) is results.Passed
    assert pirrowen.get_overall_result(summary(blocked="1", skipped=1)) is results.Blocked
    assert pirrowen.get_overall_result(summary(skipped=1)) is results.Skipped
    assert pirrowen.get_overall_result(summary(passx=5, unknown=1, never_ran=2)) is results.Passed
    with pytest.raises(AttributeError):
        pirrowen.get_overall_result(NS(failed=0))


# ---------------------------------------------------------------------------
# Log excerpts cut from real files


@needs_utf8
def test_excerpts_are_the_bytes_each_section_wrote(page_info, log):
    pieces = [
        "héllo wörld ✓\r\n".encode(),
        b"plain\r\nsecond\rthird\n",
        "日本語のログ\n末尾".encode(),
        "\r\n\r\nvide ü".encode(),
    ]
    sections = [Section("s%d" % i, log.path, *log(p)) for i, p in enumerate(pieces)]
    info = page_info(suite([script(cases=[make_testcase("t", sections=sections)])]))
    got = [s["logs"] for s in info["testscripts"][0]["testcases"][0]["sections"]]
    assert [g["data"] for g in got] == [
        "héllo wörld ✓\n",
        "plain\nsecond\nthird\n",
        "日本語のログ\n末尾",
        "\n\nvide ü",
    ]
    assert [g["height"] for g in got] == [42, 70, 42, 56]


@needs_utf8
@pytest.mark.parametrize("raw, begin, size, text", [
    # An offset inside a character: the stray continuation bytes are replaced.
    ("é1".encode(), 1, -1, "\ufffd1"),
    ("ab✓".encode(), 0, 3, "ab\ufffd"),
    (b"ok \xff\xfe bad\n", 0, -1, "ok \ufffd\ufffd bad\n"),
    (b"0123456789", 4, 3, "456"),
    (b"0123456789", 0, -1, "0123456789"),
    (b"0123456789", 8, 100, "89"),          # runs past the end: stops there
    (b"0123456789", 10, 5, ""),             # at the end
    (b"0123456789", 50, -1, ""),            # past the end
    (b"0123456789", 3, 0, ""),
    (b"0123456789", "2", "3", "234"),       # offsets held as text
    (b"0123456789", "4", "-1", "456789"),
    (b"0123456789", 10**30, -1, ""),        # beyond any file offset
    (b"0123456789", 7, 10**30, "789"),
    (b"", 0, -1, ""),
    (b"a\r", 0, -1, "a\n"),
])
def test_excerpt_slices(page_info, tmp_path, raw, begin, size, text):
    path = tmp_path / "log"
    path.write_bytes(raw)
    logs = one_excerpt(page_info, Section("s", str(path), begin, size))
    assert logs == {"data": text, "height": (text.count("\n") + 2) * 14}


def test_each_section_reads_its_own_offsets_anew(page_info, log):
    a = Section("a", log.path, *log(b"first\n"))
    b = Section("b", log.path, *log(b"second\n"))
    # Two sections sharing one reference object still read it each time.
    c = Section("c", log.path)
    c.logfile = a.logfile
    info = page_info(suite([script(cases=[make_testcase("t", sections=[a, b, c])])]))
    assert [s["logs"]["data"] for s in info["testscripts"][0]["testcases"][0]["sections"]] == [
        "first\n", "second\n", "first\n"]


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def call_with_timeout(func, timeout=10):
    """Run func in a thread: a call that blocks fails the test instead of
    hanging it."""
    outcome = {}

    def run():
        try:
            outcome["value"] = func()
        except BaseException as e:  # noqa: B902 - handed back to the test
            outcome["error"] = e

    worker = threading.Thread(target=run, daemon=True)
    worker.start()
    worker.join(timeout)
    assert not worker.is_alive(), "the call blocked"
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


@pytest.mark.parametrize("kind", ["fifo", "folder", "device", "missing", "empty path"])
def test_only_regular_files_are_read(page_info, tmp_path, kind):
    path = {
        "fifo": str(tmp_path / "fifo"),
        "folder": str(tmp_path),
        "device": "/dev/zero",   # endless: read to the end it would fill memory
        "missing": str(tmp_path / "gone.log"),
        "empty path": "",
    }[kind]
    if kind == "fifo":
        os.mkfifo(path)
    before = open_fds()
    with pytest.raises(OSError) as info:
        call_with_timeout(lambda: one_excerpt(page_info, Section("s", path, 0, -1)))
    assert info.value.filename == path
    assert path in str(info.value)
    if kind in ("missing", "empty path"):
        assert isinstance(info.value, FileNotFoundError)
    assert open_fds() == before


@pytest.mark.parametrize("attrs, error", [
    ({"begin": "abc", "size": -1}, ValueError),
    ({"begin": 0, "size": "ten"}, ValueError),
    ({"begin": -5, "size": -1}, ValueError),
    ({"begin": 0}, KeyError),
])
def test_bad_offsets_fail_and_close_the_file(page_info, log, attrs, error):
    section = Section("s", log.path, *log(b"text\n"))
    section.logfile.attrs = attrs
    before = open_fds()
    with pytest.raises(error):
        one_excerpt(page_info, section)
    assert open_fds() == before


def test_a_path_with_a_nul_byte_is_refused(page_info, log):
    # Cut at the NUL, the name would open another file: the log itself.
    section = Section("s", log.path + "\0.other", *log(b"text\n"))
    with pytest.raises(ValueError, match="null byte"):
        one_excerpt(page_info, section)


def test_failures_end_the_call(page_info, log):
    # No stop time: the date cannot be formed.
    with pytest.raises(AttributeError):
        page_info(suite(stoptime=None, runtime=None))
    # Not a suite.
    with pytest.raises(AttributeError):
        pirrowen.generate_html(NS(summary=summary()))
    with pytest.raises(AttributeError):
        pirrowen.generate_html(context=NS(grenvik=NS(testscripts=[], runtime=None, stoptime=STOP)))
    # One bad section fails the whole page, wherever it is.
    good = Section("ok", log.path, *log(b"fine\n"))
    bad = Section("bad", log.path + ".missing")
    with pytest.raises(FileNotFoundError):
        page_info(suite([script(cases=[make_testcase("t1", sections=[good]), make_testcase("t2", sections=[bad])])]))


# ---------------------------------------------------------------------------
# The rendered page


class Page(html.parser.HTMLParser):
    """The page as a parser sees it: elements with their attributes and the
    text inside each."""

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.elements = []   # [tag, attrs, text]
        self.open = []
        self.feed(text)
        self.close()

    VOID = {"meta", "br", "img", "input", "link", "hr"}

    def handle_starttag(self, tag, attrs):
        element = [tag, dict(attrs), ""]
        self.elements.append(element)
        if tag not in self.VOID:
            self.open.append(element)

    def handle_endtag(self, tag):
        while self.open:
            if self.open.pop()[0] == tag:
                break

    def handle_data(self, data):
        for element in self.open:
            element[2] += data

    def find(self, tag, **attrs):
        return [e for e in self.elements
                if e[0] == tag and all(e[1].get(k) == v for k, v in attrs.items())]

    def tags(self):
        return {e[0] for e in self.elements}


def evil_job(log):
    line = b"<script>alert('x')</script> & <img src=x onerror=alert(1)>\n"
    sec = Section("sec<b>", log.path, *log(b"\nstarts with an empty line\n" + line), result="failed")
    tc = make_testcase("tc\"1", "<img src=y onerror=alert(2)>", [sec], result="failed",
                  runtime=dt.timedelta(seconds=4), swversion="<i>1</i>")
    setup = common("commonSetup", [Section("sub", log.path, *log(b"setup\n"))])
    scr = script(name="</title><script>x()</script>", taskid="T&1", setup=[setup], cases=[tc],
                 runtime=dt.timedelta(seconds=9))
    return suite([scr], passed=1, failed=1), line.decode()


def test_rendered_page_escapes_everything(log):
    ctx, line = evil_job(log)
    text = pirrowen.generate_html(ctx)
    page = Page(text)

    # Nothing from the run became markup.
    assert page.tags() <= {"html", "head", "meta", "title", "style", "body", "h1", "h2", "h3", "table",
                           "tr", "th", "td", "span", "section", "p", "details", "summary", "div", "pre"}
    assert not page.find("script") and not page.find("img") and not page.find("b") and not page.find("i")
    assert page.find("meta", charset="utf-8")

    pres = page.find("pre")
    # The section's excerpt, as text, with its leading empty line kept (the
    # parser drops the line feed that follows the start tag).
    assert pres[1][2] == "\n\nstarts with an empty line\n" + line
    assert pres[1][1]["style"] == "height: 70px"
    assert pres[0][2] == "\nsetup\n" and pres[0][1]["style"] == "height: 42px"

    summaries = [e[2] for e in page.find("summary")]
    assert "tc\"1: <img src=y onerror=alert(2)>" in summaries[1]
    assert "swversion: <i>1</i>" in summaries[1]
    assert "0:00:04" in summaries[1]
    assert "commonSetup" in summaries[0]
    assert [e[2] for e in page.find("h2")] == ["</title><script>x()</script>"]
    assert "T&1" in page.find("p")[0][2]
    assert [e[2] for e in page.find("h3")] == ["PASSEDsub", "FAILEDsec<b>"]


def test_rendered_page_shows_the_job(log):
    ctx, _ = evil_job(log)
    ctx.grenvik.stoptime = dt.datetime(2026, 12, 31, 23, 59, 59, 500000)
    page = Page(pirrowen.generate_html(ctx))
    cells = dict(zip([e[2] for e in page.find("th")], [e[2] for e in page.find("td")]))
    assert cells == {"Overall result": "FAILED", "Passed": "1", "Failed": "1", "Date": "2026-12-31",
                     "Run time": "0:02:03", "End time": "2027-01-01 00:00:00"}
    assert len(page.find("details")) == 2
    assert page.find("h1")[0][2] == "Log view: job-1"


def test_rendered_page_without_scripts():
    page = Page(pirrowen.generate_html(suite()))
    assert not page.find("details")
    assert "No test scripts" in page.find("body")[0][2]


def test_template_lands_in_the_package():
    import kelvor.halvex.logview as logview
    folder = os.path.join(os.path.dirname(logview.__file__), "templates")
    assert os.path.isfile(os.path.join(folder, "log_view_template.html"))
    assert os.path.dirname(pirrowen.__file__) == os.path.dirname(logview.__file__)


@needs_utf8
def test_page_of_a_real_report_tree(tmp_path):
    import kelvor.halvex as halvex
    from kelvor.halvex.testscript import TestScript
    from kelvor.halvex.testsuite import TestSuite

    path = str(tmp_path / "job.log")
    open(path, "wb").close()

    def write(text):
        with open(path, "ab") as f:
            f.write(text.encode())

    suite_ = TestSuite()
    job = suite_.grenvik
    job.set_parent(suite_)
    job.start()
    scr = TestScript(path, halvex.LoggingMode.SingleFile)
    scr.set_args(taskid="Task-7")
    scr.initinfo.set_args(script={"name": "demo.py"})
    job.add_testscript(scr)

    setup = scr.add_quarnel(sectionid="commonSetup")
    setup.start_logfile(path)
    write("setup's own line\n")
    sub = setup.add_rastavel(name="connect")
    sub.start_logfile(path)
    write("connecting <b>\r\n")
    sub.stop_logfile()
    sub.result.set_args(value="passed")
    setup.stop_logfile()

    tc = scr.add_testcase(tcid="tc1", name="Login", logfilepath=path)
    tc.start_logfile(path)
    tc.initinfo.set_args(swversion="2.0", fwversion="none")
    sec = tc.add_quarnel(sectionid="s1")
    sec.start_logfile(path)
    write("ü line\n")
    sec.stop_logfile()
    sec.result.set_args(value="failed")
    tc.stop_logfile()
    tc.result.set_args(value="failed")
    job.stop()
    suite_.summary.set_args(failed="1", passed=1)

    page = Page(pirrowen.generate_html(suite_))
    cells = dict(zip([e[2] for e in page.find("th")], [e[2] for e in page.find("td")]))
    assert (cells["Overall result"], cells["Passed"], cells["Failed"]) == ("FAILED", "1", "1")
    assert [e[2] for e in page.find("h2")] == ["demo.py"]
    summaries = [e[2] for e in page.find("summary")]
    assert "commonSetup" in summaries[0]
    assert "tc1: Login" in summaries[1] and "swversion: 2.0" in summaries[1] and "fwversion" not in summaries[1]
    assert [e[2] for e in page.find("pre")] == ["\nconnecting <b>\n", "\n" + "ü line\n"]
