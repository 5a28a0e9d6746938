"""The log view request and the xUnit files on a server object, against the
same requests written at interpreter level.

A job is built once with the server's own requests: scripts, each with a
common setup holding a subsection, testcases with two sections that write a
line into the run's log each, and a common cleanup. Each case then runs one
request on that tree:

  - ours: the server module's own request;
  - interpreter: the same steps in plain interpreter code, on the same
    server primitives (validator, context lookup, call-logging decorator),
    the same log view builder and the same xUnit library, writing its files
    the same way (UTF-8, a new file renamed over the old).

The bench checks that both write the same bytes, then prints the time per
call of each and their ratio. The xUnit library and the page template do
most of the work in both.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_html_reports.py [scripts] [testcases]
"""

import html
import logging
import os
import sys
import tempfile
import time
import warnings

import junit_xml

from kelvor.halvex import molvane
from kelvor.halvex.logview.pirrowen import generate_html
from kelvor.halvex.molvane import Molvane
from kelvor.halvex.toplevel.decorators import log_it

RUNNER = ("bench-host", "100")
SCRIPT = ("bench-host", "200")
LINK = "https://results.example/job?id=1&view=all"
LISTS = ("commonSetup", "commonVerify", "commonModify", "testcases", "commonCleanup")
ENTRIES = {"failed": "add_failure_info", "errored": "add_error_info", "aborted": "add_error_info",
           "skipped": "add_skipped_info", "blocked": "add_skipped_info"}


def replace_file(path, data):
    path = os.path.realpath(path)
    temporary = os.path.join(os.path.dirname(path), ".%s.%d.tmp" % (os.path.basename(path), os.getpid()))
    with open(temporary, "wb") as f:
        f.write(data)
    os.replace(temporary, path)


def followable(link):
    cleaned = link.strip("".join(chr(c) for c in range(0x21)))
    cleaned = cleaned.replace("\t", "").replace("\n", "").replace("\r", "")
    if not cleaned or not cleaned[0].isascii() or not cleaned[0].isalpha():
        return True
    i = 1
    while i < len(cleaned) and cleaned[i].isascii() and (cleaned[i].isalnum() or cleaned[i] in "+-."):
        i += 1
    if i == len(cleaned) or cleaned[i] != ":":
        return True
    return cleaned[:i].lower() in ("http", "https")


class Interpreted(Molvane):
    """The same requests, step for step, in interpreter code."""

    @log_it
    def generate_html_logs(self, kwargs):
        molvane.Lunteg.validate([("pid", 1, str), ("clienthost", 1, str), ("file", 1, str)], **kwargs)
        cur = self._get_current_context(kwargs["clienthost"], kwargs["pid"])
        if cur is None:
            return None
        page = generate_html(cur)
        path = kwargs["file"]
        try:
            mode = os.stat(path).st_mode
        except OSError:
            mode = None
        if mode is not None and not os.path.isfile(path):
            raise OSError(22, "Not a regular file", path)
        replace_file(path, page.encode("utf-8"))
        return None

    @log_it
    def generate_xunit(self, kwargs=None):
        kwargs = {} if kwargs is None else kwargs
        molvane.Lunteg.validate([("trobel_url", 0, str)], **kwargs)
        link = kwargs.get("trobel_url")
        self._log.info("Generating xunit report files")
        output = " Please see the result link to view the log: {}".format(link)
        suites = []
        for i, script in enumerate(self._halvex.testsuite.grenvik.testscripts, 1):
            sections = [s for name in LISTS for s in getattr(script, name)]
            modules, cases = [], []
            for j, section in enumerate(sections, 1):
                elapsed = max((section.stoptime - section.starttime).total_seconds(), 0.0)
                try:
                    module = section.extra["module"]
                    if not isinstance(module, str):
                        raise TypeError(module)
                    modules.append(module.split(".")[-1])
                except Exception:
                    self._log.debug("No testcase module declared for section {}.".format(repr(section)))
                case = junit_xml.TestCase("{}_{}".format(molvane.pad_number(j), section.name), classname=None,
                                          elapsed_sec=elapsed,
                                          stdout="# FIXME: fill this with the STDOUT of the test run",
                                          stderr="# FIXME: fill this with the STDERR of the test run")
                value = section.result.value
                if isinstance(value, str) and value in ENTRIES:
                    getattr(case, ENTRIES[value])(message="Test {}".format(value), output=output)
                cases.append(case)
            module = modules[0] if len(set(modules)) == 1 else str(script.initinfo.taskid)
            suites.append(junit_xml.TestSuite("{}_{}".format(molvane.pad_number(i), module), cases))
        document = junit_xml.TestSuite.to_xml_string(suites, encoding="UTF-8")
        replace_file(os.path.join(self._logsdir, "xunit.xml"), document.encode("utf-8"))

        suite = self._halvex.testsuite
        title = html.escape(str(suite.initinfo.name))
        if isinstance(link, str) and link and followable(link):
            title = '<a href="%s">%s</a>' % (html.escape(link), title)
        counts = {k: html.escape(str(suite.summary[k]))
                  for k in ("passed", "passx", "failed", "skipped", "blocked", "errored", "aborted")}
        rate = format(suite.summary["success_rate"], ".2f")
        lines = [
            "<style type='text/css'>",
            "    div#main-panel-content>table table{min-width:580px;}",
            "    div#main-panel-content>table table tbody td.tdFirst{width:141px;}",
            "    div#main-panel-content>table.tblReport {margin-top: 1em; margin-left: 1em;}",
            "</style>",
            "<table class='tblReport'>",
            "    <tbody>",
            "        <tr>",
            "            <td class='tdFirst'>",
            '                <img style="width: 48px; height: 48px;',
            '                           "src=',
            '                           "%s"' % html.escape(str(self.report_icon_url)),
            "                />",
            "            </td>",
            "            <td>",
            "                %s (P: %s, Px: %s," % (title, counts["passed"], counts["passx"]),
            "                         F: %s," % counts["failed"],
            "                         S: %s, B: %s," % (counts["skipped"], counts["blocked"]),
            "                         E: %s, A: %s)" % (counts["errored"], counts["aborted"]),
            "                <br /><b>Success Rate</b>: %s%%" % rate,
            "            </td>",
            "        </tr>",
            "    </tbody>",
            "</table>",
        ]
        replace_file(os.path.join(self._logsdir, "report.html"), "\n".join(lines).encode("utf-8"))
        return None


def request(who, **values):
    return dict(values, clienthost=who[0], pid=who[1])


def build(srv, tmp, scripts, testcases):
    srv.register_client(*RUNNER, "bench-host", "1")
    srv.register_client(*SCRIPT, *RUNNER)
    r = lambda op, **v: getattr(srv, op)(request(RUNNER, **v))  # noqa: E731
    s = lambda op, **v: getattr(srv, op)(request(SCRIPT, **v))  # noqa: E731
    r("start_testsuite", name="bench <job>", submitter="b", user="b", archivefile="a.zip")
    r("start_grenvik")
    passed = {"mode": "auto", "value": "passed"}
    for n in range(scripts):
        log = os.path.join(tmp, "script-%d.log" % n)
        open(log, "w").close()

        def write(text):
            with open(log, "a") as f:
                f.write(text)

        s("start_testscript", logfilepath=log, taskid="task-%d" % n)
        s("start_commonsetup", logfilepath=log)
        s("start_rastavel", name="connect")
        write("connecting <dut>\n")
        s("stop_rastavel", result=passed)
        s("stop_commonsetup", result=passed)
        for t in range(testcases):
            s("start_testcase", tcid="tc%d" % t, logfilepath=log)
            for name in ("setup", "check"):
                s("start_quarnel", sectionid=name, logfilepath=log)
                write("%s of tc%d & friends\r\n" % (name, t))
                s("stop_quarnel", result=passed)
            outcome = ("passed", "failed", "errored", "skipped", "blocked", "aborted")[t % 6]
            s("stop_testcase", result={"mode": "auto", "value": outcome})
        s("start_commoncleanup", logfilepath=log)
        s("stop_commoncleanup", result=passed)
        s("stop_testscript")
    r("stop_grenvik", num_tasks=scripts)


def timed(runs, repeat, rounds=7):
    """Best processor time per call of each run, the runs taking turns so that a
    busy machine slows them alike."""
    best = [None] * len(runs)
    for _ in range(rounds):
        for n, fn in enumerate(runs):
            start = time.process_time()
            for _ in range(repeat):
                fn()
            took = (time.process_time() - start) / repeat
            best[n] = took if best[n] is None else min(best[n], took)
    return best


def main(argv):
    warnings.simplefilter("ignore", DeprecationWarning)
    scripts = int(argv[0]) if argv else 4
    testcases = int(argv[1]) if len(argv) > 1 else 50
    tmp = tempfile.mkdtemp()
    srv = Molvane(os.path.join(tmp, "logs"), "server.log")
    build(srv, tmp, scripts, testcases)
    logging.getLogger("kelvor.halvex").setLevel(logging.INFO)  # the decorator's lines are not measured

    dirs = {cls: os.path.join(tmp, cls.__name__) for cls in (Molvane, Interpreted)}
    for d in dirs.values():
        os.makedirs(d)

    def xunit(cls):
        srv._logsdir = dirs[cls]
        cls.generate_xunit(srv, {"trobel_url": LINK})

    def logview(cls):
        cls.generate_html_logs(srv, request(RUNNER, file=os.path.join(dirs[cls], "view.html")))

    cases = [("generate_xunit", xunit, ("xunit.xml", "report.html"), 5),
             ("generate_html_logs", logview, ("view.html",), 5)]
    print("%d scripts of %d testcases" % (scripts, testcases))
    for label, run, files, repeat in cases:
        for cls in dirs:
            run(cls)
        for name in files:
            contents = []
            for d in dirs.values():
                with open(os.path.join(d, name), "rb") as f:
                    contents.append(f.read())
            if contents[0] != contents[1]:
                raise SystemExit("%s: %s differs" % (label, name))
        t_ours, t_interp = timed([lambda cls=cls: run(cls) for cls in dirs], repeat)
        print("%-20s ours %9.2f ms  interpreter %9.2f ms  ratio %.2f" % (label, t_ours * 1e3, t_interp * 1e3,
                                                                      t_interp / t_ours))


if __name__ == "__main__":
    main(sys.argv[1:])
