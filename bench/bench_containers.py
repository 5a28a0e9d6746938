"""The containers made and filled for every testcase, subtest, section and
step: the init information (with its identifier) and the run information,
made empty and then given the whole start request.

The reference is the same logic written in the interpreter, run on the same
request; both must write the same XML.
"""

import timeit
import xml.etree.ElementTree as ET

from kelvor.halvex.dovrik import LogFile, XRef
from kelvor.halvex.initinfo import InitInfo
from kelvor.halvex.initinfo.id import Id
from kelvor.halvex.runinfo import RunInfo
from kelvor.halvex.toplevel.brastel import Brastel
from kelvor.halvex.toplevel.treskol import Treskol
from kelvor.halvex.utils.lunteg import Lunteg

REQUEST = {"tcid": "tc1", "logfilepath": "/tmp/run.log", "pid": "1234", "clienthost": "host", "name": "tc1",
           "description": "the first testcase", "comment": "starting", "variance": "v1"}


class PyId(Brastel):
    children = ["idtypechoice", "idtypevalue", "variance", "testplan", "quelt"]
    tag = "id"
    idtypechoice = idtypevalue = variance = testplan = quelt = None

    def __init__(self):
        self.attrs = {"name": ""}


class PyInitInfo(Brastel):
    children = ["name", "description", "id", "xref", "pargs", "swversion", "hwversion", "fwversion", "tstversion",
                "platform", "pallox", "interface", "logfile"]
    TEXTS = ("description", "fwversion", "hwversion", "swversion", "tstversion", "platform", "interface", "name",
             "pargs", "pallox")
    SPEC = [(k, 0, str) for k in TEXTS] + [(k, 0, dict) for k in ("logfile", "xref", "id")]
    KEYS = [rule[0] for rule in SPEC]

    tag = "initinfo"
    name = description = ""
    pargs = swversion = hwversion = fwversion = tstversion = platform = pallox = interface = None

    def __init__(self):
        self.id = PyId()
        self.xref = XRef()
        self.logfile = LogFile()

    def set_args(self, **kwargs):
        given = {k: kwargs[k] for k in self.KEYS if k in kwargs}
        if given:
            Lunteg.validate(self.SPEC, **given)
        for k in ("name", "pargs", "swversion", "hwversion", "fwversion", "tstversion", "platform"):
            if k in given:
                setattr(self, k, given[k])
        if "description" in given:
            self.description = "" if given["description"] is None else given["description"]
        for k in ("logfile", "xref", "id"):
            if given.get(k) is not None:
                getattr(self, k).set_args(**given[k])


class PyRunInfo(Brastel):
    children = ["comments", "diags", "pelgruns", "aborts", "pauses", "errors", "devices"]
    SPEC = [("abort", 0, dict), ("error", 0, dict), ("pelgrun", 0, dict), ("pause", 0, dict), ("comment", 0, str),
            ("diag", 0, str), ("unpause", 0, [int, str])]
    KEYS = [rule[0] for rule in SPEC]

    tag = "runinfo"

    def __init__(self):
        self.comments = Treskol("comment")
        self.diags = Treskol("diag")
        self.pelgruns = []
        self.aborts = []
        self.pauses = []
        self.errors = []
        self.devices = []

    def set_args(self, **kwargs):
        given = {k: kwargs[k] for k in self.KEYS if k in kwargs}
        if given:
            Lunteg.validate(self.SPEC, **given)
        if given.get("comment") is not None:
            self.comments.append(given["comment"])
        if given.get("diag") is not None:
            self.diags.append(given["diag"])

    def generate_dom(self, parent):
        node = ET.SubElement(parent, self.tag)
        self.comments.generate_dom(node)
        self.diags.generate_dom(node)


def testcase_containers(initinfo_cls, runinfo_cls):
    info, run = initinfo_cls(), runinfo_cls()
    info.set_args(**REQUEST)
    run.set_args(**REQUEST)
    return info, run


def xml_of(*elements):
    root = ET.Element("root")
    for e in elements:
        e.generate_dom(root)
    return ET.tostring(root)


def best(fn, number=50_000):
    return min(timeit.timeit(fn, number=number) for _ in range(7)) / number


def row(label, ours, ref):
    t_ours, t_ref = best(ours), best(ref)
    print("%-44s ours %7.3f us  interp %7.3f us  ratio %5.2fx" % (label, 1e6 * t_ours, 1e6 * t_ref, t_ref / t_ours))


def main():
    assert xml_of(*testcase_containers(InitInfo, RunInfo)) == xml_of(*testcase_containers(PyInitInfo, PyRunInfo))
    assert xml_of(Id()) == xml_of(PyId())
    row("init and run information of one testcase", lambda: testcase_containers(InitInfo, RunInfo),
        lambda: testcase_containers(PyInitInfo, PyRunInfo))
    row("InitInfo()", InitInfo, PyInitInfo)
    row("RunInfo()", RunInfo, PyRunInfo)
    row("Id()", Id, PyId)
    info, py_info = InitInfo(), PyInitInfo()
    row("InitInfo.set_args(start request)", lambda: info.set_args(**REQUEST), lambda: py_info.set_args(**REQUEST))
    run, py_run = RunInfo(), PyRunInfo()
    row("RunInfo.set_args(start request)", lambda: run.set_args(**REQUEST), lambda: py_run.set_args(**REQUEST))


if __name__ == "__main__":
    main()
