"""HTML log view of a large job: the page context built by the extension
module against the same algorithm written in the interpreter, on the same
job and the same log file, first alone (template engine replaced by a
recorder), then with the real page rendered.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_logview.py [testcases]
"""

import datetime as dt
import locale
import os
import stat
import sys
import tempfile
import time
from types import SimpleNamespace as NS

import jinja2

import kelvor.results as results
from kelvor.halvex.logview import pirrowen


class Section:
    def __init__(self, name, path, begin, size):
        self.name = name
        self.result = NS(value="passed")
        self.logfile = NS(filepath=path, attrs={"begin": begin, "size": size})

    def get_logfilepath(self):
        return self.logfile.filepath


def make_job(folder, testcases):
    path = os.path.join(folder, "job.log")
    sections = []
    with open(path, "wb") as f:
        for i in range(testcases):
            for name in ("setup", "test"):
                begin = f.tell()
                f.write(("tc%d %s: step one\r\nstep two ✓\nlast line\n" % (i, name)).encode())
                sections.append(Section(name, path, begin, f.tell() - begin))
    cases = []
    for i in range(testcases):
        initinfo = NS(id=NS(idtypevalue="tc%d" % i), swversion="1.0", hwversion=None,
                      fwversion="none", tstversion="t1")
        cases.append(NS(name="Case %d" % i, result=NS(value="passed"), runtime=dt.timedelta(seconds=3),
                        initinfo=initinfo, sections=sections[2 * i:2 * i + 2]))
    script = NS(initinfo=NS(script=NS(name="big.py"), taskid="Task-1"), runtime=dt.timedelta(minutes=5),
                commonSetup=[], testcases=cases, commonCleanup=[])
    counters = dict.fromkeys(results.ResultCounter.COUNTERS, 0)
    counters.update(passed=testcases, failed="0")
    return NS(grenvik=NS(testscripts=[script], runtime=dt.timedelta(minutes=6),
                         stoptime=dt.datetime(2026, 5, 6, 7, 8, 9, 10)),
              summary=NS(**counters))


# The same algorithm in the interpreter: the reference.

def _count(value):
    try:
        return int(value) if value is not None else 0
    except (TypeError, ValueError):
        return 0


def py_overall(summary):
    result = results.Passed
    for name, value in (("failed", results.Failed), ("errored", results.Errored),
                        ("aborted", results.Aborted), ("blocked", results.Blocked),
                        ("skipped", results.Skipped)):
        if _count(getattr(summary, name)):
            result = result + value
    return result


def py_excerpt(section, encoding):
    path = section.get_logfilepath()
    fd = os.open(os.fsencode(path), os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            raise OSError(22, "Not a regular file", path)
        attrs = section.logfile.attrs
        begin, size = int(attrs["begin"]), int(attrs["size"])
        data = b""
        if begin < st.st_size:
            want = st.st_size - begin if size < 0 else min(size, st.st_size - begin)
            data = os.pread(fd, want, begin)
    finally:
        os.close(fd)
    text = data.decode(encoding, "replace")
    if "\r" in text:
        text = text.replace("\r\n", "\n").replace("\r", "\n")
    return text


def py_generate_html(context):
    encoding = locale.getpreferredencoding(False)
    page_info = {"testscripts": []}
    grenvik = context.grenvik
    for script in grenvik.testscripts:
        entry = {"name": script.initinfo.script.name, "id": script.initinfo.taskid,
                 "runtime": script.runtime, "initinfo": script.initinfo, "testcases": []}
        for case in script.commonSetup + script.testcases + script.commonCleanup:
            test = {"name": case.name, "id": case.name, "result": case.result.value, "runtime": case.runtime,
                    "initinfo": None, "sections": []}
            if hasattr(case, "initinfo"):
                initinfo = case.initinfo
                test["initinfo"] = initinfo
                test["id"] = initinfo.id.idtypevalue
                metadata = test["metadata"] = {}
                for key, field in (("swversion", "swversion"), ("hwversion", "hwversion"),
                                   ("fwversion", "fwversion"), ("tstwversion", "tstversion")):
                    value = getattr(initinfo, field)
                    if value is not None and value != "none" and value != "None":
                        metadata[key] = value
            test["display_name"] = test["name"] if test["name"] == test["id"] else "{}: {}".format(
                test["id"], test["name"])
            entry["testcases"].append(test)
            sections = getattr(case, "sections", None)
            if sections is None:
                sections = getattr(case, "rastavels", ())
            for section in sections:
                text = py_excerpt(section, encoding)
                test["sections"].append({"data": section, "result": section.result.value,
                                         "logs": {"data": text, "height": (text.count("\n") + 2) * 14}})
        page_info["testscripts"].append(entry)
    page_info["context"] = context
    runtime = grenvik.runtime
    page_info["runtime"] = str(runtime - dt.timedelta(microseconds=runtime.microseconds))
    page_info["date"] = grenvik.stoptime.date().isoformat()
    summary = context.summary
    page_info["overall_result"] = str(py_overall(summary)).upper()
    page_info["total_pass"] = _count(summary.passed) + _count(summary.passx)
    page_info["total_fail"] = sum(_count(getattr(summary, n)) for n in ("failed", "errored", "aborted", "blocked"))
    end = grenvik.stoptime
    if end.microsecond > 0:
        end = (end + dt.timedelta(seconds=1)).replace(microsecond=0)
    page_info["end_time"] = end
    env = jinja2.Environment(loader=jinja2.PackageLoader("kelvor.halvex.logview", "templates"))
    return env.get_template("log_view_template.html").render(page_info)


class Recorder:
    """Stands in for the template engine: keeps the page context."""

    last = None

    def __init__(self, **settings):
        pass

    def get_template(self, name):
        return self

    def render(self, page_info):
        Recorder.last = page_info
        return ""


def best(func, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        func()
        times.append(time.perf_counter() - start)
    return min(times)


def compare(label, ours, reference, repeat):
    t_ours, t_ref = best(ours, repeat), best(reference, repeat)
    print("%-34s extension %8.1f ms   interpreter %8.1f ms   ratio %.2f" % (
        label, 1e3 * t_ours, 1e3 * t_ref, t_ref / t_ours))


def main():
    testcases = int(sys.argv[1]) if len(sys.argv) > 1 else 20_000
    with tempfile.TemporaryDirectory() as folder:
        job = make_job(folder, testcases)

        page = pirrowen.generate_html(job)
        assert page == py_generate_html(job), "the two pages differ"

        real = jinja2.Environment
        jinja2.Environment = Recorder
        try:
            pirrowen.generate_html(job)
            ours = Recorder.last
            py_generate_html(job)
            assert ours == Recorder.last, "the two page contexts differ"
            compare("page context, %d testcases" % testcases, lambda: pirrowen.generate_html(job),
                    lambda: py_generate_html(job), 5)
        finally:
            jinja2.Environment = real
        compare("whole page, %d testcases" % testcases, lambda: pirrowen.generate_html(job),
                lambda: py_generate_html(job), 3)
        print("page size: %.1f MB" % (len(page.encode()) / 1e6))


if __name__ == "__main__":
    main()
