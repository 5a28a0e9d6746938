"""Result value, log-file and cross references, summary counters and handler
elements: made for every context, set by every request, written for every
report.

Each case runs the compiled element and an interpreter class holding the
same logic on the same input, checks that both give the same fields or XML,
and prints both figures and their ratio (compiled / interpreter; below 1 means
the compiled one is faster).

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_infra_elements.py
"""

import timeit
import xml.etree.ElementTree as ET

from kelvor.halvex import utils as hutils
from kelvor.halvex.dovrik import LogFile, XRef
from kelvor.halvex.handlers import QoHandler
from kelvor.halvex.results.summary import Summary
from kelvor.halvex.testscript.result import Result
from kelvor.halvex.toplevel.brastel import Brastel
from kelvor.halvex.utils.lunteg import Lunteg
from kelvor.results import ResultCounter
from kelvor.utils import utils as kutils


class PyResult(Brastel):
    def __init__(self):
        self.tag = "result"
        self.attrs = {"mode": "auto"}
        self.value = ""

    def set_args(self, **kwargs):
        args_def = [("mode", 0, str), ("value", 1, str)]
        Lunteg.validate(args_def, **kwargs)
        if "mode" in kwargs:
            self.attrs["mode"] = kwargs["mode"]
        if "value" in kwargs:
            self.value = kwargs["value"]

    def generate_dom(self, parent):
        node = ET.SubElement(parent, self.tag, self.get_unicode_attrs())
        node.text = self.value if isinstance(self.value, str) else str(self.value)


class PyLogFile(Brastel):
    def __init__(self, tag="logfile", **kwargs):
        args_def = [("begin", 0, [int, str]), ("size", 0, [int, str]), ("filepath", 0, str)]
        Lunteg.validate(args_def, **kwargs)
        self.tag = tag
        self.attrs = {"begin": 0, "size": -1}
        if "begin" in kwargs:
            self.attrs["begin"] = kwargs["begin"]
        if "size" in kwargs:
            self.attrs["size"] = kwargs["size"]
        self.filepath = kwargs.get("filepath", "")

    def generate_dom(self, parent):
        node = ET.SubElement(parent, self.tag, self.get_unicode_attrs())
        node.text = hutils.get_file_name(self.filepath)

    def set_args(self, **kwargs):
        args_def = [("begin", 0, [int, str]), ("size", 0, [int, str]), ("filepath", 0, str)]
        Lunteg.validate(args_def, **kwargs)
        if "begin" in kwargs:
            self.attrs["begin"] = kwargs["begin"]
        if "size" in kwargs:
            self.attrs["size"] = kwargs["size"]
        if "filepath" in kwargs:
            self.filepath = kwargs["filepath"]


class PyXRef(Brastel):
    def __init__(self, tag="xref", **kwargs):
        self.tag = tag
        self.file = kwargs.get("file", "")
        self.line = kwargs.get("line", "")

    def set_args(self, **kwargs):
        Lunteg.validate([("file", 0, str), ("line", 0, int)], **kwargs)
        if kwargs.get("file"):
            self.file = kwargs["file"]
        if kwargs.get("line"):
            self.line = kwargs["line"]


class PySummary(Brastel, ResultCounter):
    tag = "summary"

    def __init__(self):
        super().__init__()
        self.aborted = self.passed = self.passx = self.blocked = self.skipped = 0
        self.errored = self.failed = self.unknown = self.never_ran = 0

    def generate_dom(self, parent):
        node = ET.SubElement(parent, self.tag, self.get_unicode_attrs())
        for child, field in (("abort", "aborted"), ("pass", "passed"), ("passx", "passx"), ("fail", "failed"),
                             ("block", "blocked"), ("skip", "skipped"), ("error", "errored")):
            ET.SubElement(node, child).text = str(getattr(self, field))
        self.generate_simple_elt_dom(node, "never_ran")
        self.generate_simple_elt_dom(node, "unknown")
        ET.SubElement(node, "total").text = str(self.total)
        ET.SubElement(node, "success_rate").text = str(self.success_rate)


class PyQoHandler(Brastel):
    def __init__(self, tag=None):
        self.tag = tag if tag else "qohandler"
        self.starttime = kutils.get_time()
        self.name = ""
        self.condition = ""
        self.runinfo = None
        self.stoptime = kutils.get_time()
        self.runtime = self.stoptime - self.starttime

    def set_args(self, **kwargs):
        Lunteg.validate([("name", 0, str), ("condition", 0, str)], **kwargs)
        if "name" in kwargs:
            self.name = kwargs["name"]
        if "condition" in kwargs:
            self.condition = kwargs["condition"]


REQUEST = {"clienthost": "host", "pid": "1234", "mode": "override", "value": "passed",
           "begin": 100, "size": 250, "filepath": "/logs/TaskLog.run", "file": "t.py", "line": 12,
           "name": "handler", "condition": "fail|error"}


def xml_of(element):
    root = ET.Element("root")
    element.generate_dom(root)
    return ET.tostring(root)


def fields_of(element):
    return {k: v for k, v in vars(element).items() if k not in ("starttime", "stoptime", "runtime")}


def run(label, ours, ref, check, number=100_000):
    a, b = ours(), ref()
    assert check(a) == check(b), (label, check(a), check(b))
    t_ours = min(timeit.repeat(ours, number=number, repeat=5))
    t_ref = min(timeit.repeat(ref, number=number, repeat=5))
    print("%-28s compiled %7.3f us  interpreter %7.3f us  ratio %.2f"
          % (label, 1e6 * t_ours / number, 1e6 * t_ref / number, t_ours / t_ref))


def made_and(cls, method, *args, **kwargs):
    element = cls()
    getattr(element, method)(*args, **kwargs)
    return element


if __name__ == "__main__":
    r, pr = Result(), PyResult()
    r.set_args(mode="override", value="passed")
    pr.set_args(mode="override", value="passed")
    lf, plf = LogFile(), PyLogFile()
    lf.set_args(**REQUEST)
    plf.set_args(**REQUEST)
    s, ps = Summary(), PySummary()
    s.passed = ps.passed = 3
    root = ET.Element("root")

    run("Result()", Result, PyResult, fields_of)
    run("Result.set_args", lambda: made_and(Result, "set_args", **REQUEST),
        lambda: made_and(PyResult, "set_args", **REQUEST), fields_of)
    run("Result.generate_dom", lambda: r.generate_dom(root) or r, lambda: pr.generate_dom(root) or pr, xml_of)
    run("LogFile()", LogFile, PyLogFile, fields_of)
    run("LogFile('info', begin=..)", lambda: LogFile("info", begin=10, filepath="/a"),
        lambda: PyLogFile("info", begin=10, filepath="/a"), fields_of)
    run("LogFile.set_args", lambda: made_and(LogFile, "set_args", **REQUEST),
        lambda: made_and(PyLogFile, "set_args", **REQUEST), fields_of)
    run("LogFile.generate_dom", lambda: lf.generate_dom(root) or lf, lambda: plf.generate_dom(root) or plf, xml_of)
    run("XRef()", XRef, PyXRef, fields_of)
    run("XRef.set_args", lambda: made_and(XRef, "set_args", **REQUEST),
        lambda: made_and(PyXRef, "set_args", **REQUEST), fields_of)
    run("Summary()", Summary, PySummary, fields_of)
    run("Summary.generate_dom", lambda: s.generate_dom(root) or s, lambda: ps.generate_dom(root) or ps, xml_of,
        number=20_000)
    run("QoHandler()", QoHandler, PyQoHandler, fields_of)
    run("QoHandler.set_args", lambda: made_and(QoHandler, "set_args", **REQUEST),
        lambda: made_and(PyQoHandler, "set_args", **REQUEST), fields_of)
