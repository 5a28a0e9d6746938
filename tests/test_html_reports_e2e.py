"""The log view and the xUnit files of a real job: a serving process driven
by a runner and two script processes, the pages rendered by a headless
browser."""

import html.parser
import locale
import os
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET
import xmlrpc.client

import pytest

import html_reports_job as job
from kelvor.halvex.molvane import Molvane

JOB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "html_reports_job.py")


class Page(html.parser.HTMLParser):
    """The texts of the page's log excerpts, its links, and every element
    that could run code."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.excerpts = []
        self.links = []
        self.active = []
        self._in_log = False

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "script" or any(name.startswith("on") for name in attrs):
            self.active.append((tag, attrs))
        if tag == "a":
            self.links.append(attrs.get("href"))
        if tag == "pre" and attrs.get("class") == "log":
            self._in_log = True
            self.excerpts.append("")

    def handle_endtag(self, tag):
        if tag == "pre":
            self._in_log = False

    def handle_data(self, data):
        if self._in_log:
            self.excerpts[-1] += data


def parse(text):
    page = Page()
    page.feed(text)
    page.close()
    # The parser of a browser drops the line feed right after <pre>.
    page.excerpts = [e[1:] if e.startswith("\n") else e for e in page.excerpts]
    return page


def expected_excerpts():
    """What each section wrote, read back as a text file reads it."""
    encoding = locale.getpreferredencoding(False)
    return [data.decode(encoding, "replace").replace("\r\n", "\n").replace("\r", "\n")
            for data in job.excerpts()]


@pytest.fixture(scope="module")
def finished(tmp_path_factory):
    """The job run once over remote calls; its directory and the runner's
    output."""
    directory = tmp_path_factory.mktemp("job")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    server = Molvane(str(directory / "logs"), "server.log")
    _, port, host = server.start_server()
    try:
        assert host == "127.0.0.1"
        done = subprocess.run([sys.executable, "-W", "ignore::DeprecationWarning", JOB, "runner", "--port",
                               str(port), "--dir", str(directory)],
                              env=env, capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stderr
        proxy = xmlrpc.client.ServerProxy("http://127.0.0.1:%d/RPC2" % port, allow_none=True)
        # Still serving, and every context closed.
        assert proxy.get_stack_size({}) == 0
        # The picture address is a setting, not a request.
        with pytest.raises(xmlrpc.client.Fault, match='method "report_icon_url" is not supported'):
            proxy.report_icon_url()
    finally:
        server.terminate_server()
    return directory, done.stdout.splitlines()


def test_excerpts_are_the_text_each_section_wrote(finished):
    directory, _ = finished
    page = parse((directory / "logview.html").read_bytes().decode("utf-8"))
    assert page.excerpts == expected_excerpts()
    assert page.active == []


def test_xunit_counts_and_names(finished):
    directory, _ = finished
    root = ET.parse(directory / "logs" / "xunit.xml").getroot()
    assert root.tag == "testsuites"
    assert [s.get("name") for s in root] == ["001_task-a", "002_task-b"]
    for suite, script in zip(root, job.SCRIPTS):
        assert [c.get("name") for c in suite] == [
            "%03d_%s" % (n, ident) for n, (_, ident, _, _) in enumerate(script["items"], 1)]
        counted = (len(suite), len(suite.findall("testcase/failure")), len(suite.findall("testcase/error")),
                   len(suite.findall("testcase/skipped")))
        declared = tuple(int(suite.get(k)) for k in ("tests", "failures", "errors", "skipped"))
        assert declared == counted == job.expected_counts(script)
    for key in ("tests", "failures", "errors"):
        assert int(root.get(key)) == sum(int(s.get(key)) for s in root)
    for entry in root.iter():
        if entry.tag in ("failure", "error", "skipped"):
            assert entry.text == " Please see the result link to view the log: " + job.LINK


def test_refused_log_view_requests(finished):
    _, lines = finished
    outcome = dict(line.split(": ", 1) for line in lines)
    for key in ("fifo target", "fifo log"):
        words = outcome[key].split()
        assert words[0] == "fault", outcome[key]
        # At once: well within the client's wait.
        assert float(words[1]) < 10
        assert "Not a regular file" in outcome[key]
    assert outcome["fifo target kept"] == "True"
    assert outcome["fifo log page written"] == "False"
    # The server answered the next request: the runner's suite is open.
    assert outcome["stack after fifo requests"] == "1"


BROWSER = shutil.which("chromium")


def render(path):
    """The DOM of the page as the headless browser builds it, and the
    browser's console lines."""
    with tempfile.TemporaryDirectory() as profile:
        done = subprocess.run(
            [BROWSER, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--user-data-dir=" + profile, "--enable-logging=stderr", "--v=0", "--dump-dom",
             "file://" + str(path)],
            capture_output=True, text=True, timeout=120, env=dict(os.environ, HOME=profile))
    assert done.returncode == 0, done.stderr[-2000:]
    console = [line for line in done.stderr.splitlines() if "CONSOLE" in line]
    return done.stdout, console


@pytest.mark.skipif(BROWSER is None, reason="chromium is not installed (scripts/setup.sh installs it)")
def test_log_view_renders_clean_in_a_browser(finished):
    directory, _ = finished
    dom, console = render(directory / "logview.html")
    assert console == []
    page = parse(dom)
    assert page.excerpts == expected_excerpts()
    assert page.active == []
    # The markup the scripts logged is shown as text.
    assert "&lt;script&gt;console.log('injected script')&lt;/script&gt;" in dom


@pytest.mark.skipif(BROWSER is None, reason="chromium is not installed (scripts/setup.sh installs it)")
def test_summary_page_renders_clean_in_a_browser(finished):
    directory, _ = finished
    dom, console = render(directory / "logs" / "report.html")
    assert console == []
    page = parse(dom)
    assert page.links == [job.LINK]
    assert page.active == []
    title = Title()
    title.feed(dom)
    assert title.text == job.SUITE_NAME


class Title(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.text = None
        self._in = False

    def handle_starttag(self, tag, attrs):
        if tag == "a":
            self._in = True
            self.text = ""

    def handle_endtag(self, tag):
        self._in = False if tag == "a" else self._in

    def handle_data(self, data):
        if self._in:
            self.text += data
