"""Test-script elements: building a testcase the way the start, attribute and
stop requests do (sections, steps, subtests, lookups before each add, results,
log slices), beside the same elements written at interpreter level.

Both sides share the base element, the contained elements (result, cross
reference, log file, checkpoint) and the package's containers, so only the
elements' own logic differs. Each row builds the same tree with both, checks
that both write the same XML, and prints both times and their ratio
(reference time / our time: above 1 means ours is faster).

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_testscript_elements.py [--sections N] [--steps M]
"""

import argparse
import datetime
import gc
import os
import tempfile
import time
import xml.etree.ElementTree as ET

import kelvor.halvex
import kelvor.halvex.initinfo
import kelvor.halvex.runinfo
import kelvor.halvex.utils
import kelvor.utils.utils
from kelvor.halvex.dovrik import Checkpoint, LogFile, XRef
from kelvor.halvex.testscript.kavrin import Kavrin
from kelvor.halvex.testscript.result import Result
from kelvor.halvex.toplevel.brastel import Brastel
from kelvor.halvex.toplevel.decorators import log_it
from kelvor.halvex.utils.lunteg import Lunteg

NOW = datetime.datetime(2024, 5, 6, 10, 0, 0, 250000)


def fixed_time():
    return NOW


# --- the reference: the same elements at interpreter level -------------------

utils = kelvor.utils.utils
hutils = kelvor.halvex.utils


class RefZorbel(Brastel):
    valid_section_tags = ["step"]
    SPEC = [("xref", 0, dict), ("id", 0, str), ("name", 0, str), ("index", 0, str), ("continue_", 0, bool),
            ("logfile", 0, dict), ("runinfo", 0, dict), ("result", 0, dict), ("extra", 0, dict),
            ("description", 0, str)]
    ADD_SPEC = [("id", 1, str), ("name", 1, str)]

    def __init__(self, tag="step"):
        self.name = None
        if tag in self.valid_section_tags:
            self.tag = tag
        else:
            self.tag = "step"
        self.name = tag
        self.id = "step1"
        self.index = "0"
        self.description = ""
        self.continue_ = False
        self.starttime = utils.get_time()
        self.xref = XRef()
        self.logfile = LogFile()
        self.runinfo = kelvor.halvex.runinfo.RunInfo()
        self.result = Result()
        self.stoptime = utils.get_time()
        self.runtime = None
        self.extra = {}
        self.zorbels = []

    def set_args(self, **kwargs):
        Lunteg.validate(self.SPEC, **kwargs)
        if "id" in kwargs:
            self.id = kwargs["id"]
        if "name" in kwargs:
            self.name = kwargs["name"]
            self.description = kwargs["name"]
        if "index" in kwargs:
            self.index = kwargs["index"]
        if "continue_" in kwargs:
            self.continue_ = kwargs["continue_"]
        if "xref" in kwargs:
            self.xref.set_args(**kwargs["xref"])
            if "file" in kwargs["xref"]:
                self.extra["line"] = kwargs["xref"]["file"]
        if "logfile" in kwargs:
            self.logfile.set_args(**kwargs["logfile"])
        if "runinfo" in kwargs:
            self.runinfo.set_args(**kwargs["runinfo"])
        if "result" in kwargs:
            self.result.set_args(**kwargs["result"])
        if "extra" in kwargs:
            self.extra = kwargs["extra"]
        if "description" in kwargs:
            self.extra["description"] = kwargs["description"] or ""

    def add_zorbel(self, **kwargs):
        Lunteg.validate(self.ADD_SPEC, **kwargs)
        step = RefZorbel()
        step.set_args(**kwargs)
        self.zorbels.append(step)
        return step

    def get_zorbel(self, tsid):
        for step in self.zorbels:
            if step.id == tsid:
                return step
        return None


class RefQuarnel(Brastel):
    children = ["starttime", "name", "description", "xref", "logfile", "runinfo", "checkpoints", "result",
                "stoptime", "runtime", "qohandlers", "pause", "rastavels", "zorbels"]
    common_section_tags = ["commonSetup", "commonVerify", "commonCleanup", "commonModify"]
    valid_section_tags = ["setup", "cleanup", "section"] + common_section_tags
    SPEC = [("xref", 0, dict), ("logfile", 0, dict), ("runinfo", 0, dict), ("checkpoint", 0, dict),
            ("result", 0, dict), ("qohandlers", 0, dict), ("pause", 0, str), ("rastavels", 0, dict),
            ("extra", 0, dict), ("description", 0, str)]

    def __init__(self, tag="section"):
        self.name = tag
        self.tag = tag if tag in self.valid_section_tags else "section"
        self.starttime = utils.get_time()
        self.xref = XRef()
        self.logfile = LogFile()
        self.runinfo = kelvor.halvex.runinfo.RunInfo()
        self.checkpoints = []
        self.result = Result()
        self.stoptime = utils.get_time()
        self.runtime = None
        self.qohandlers = []
        self.pause = None
        self.rastavels = []
        self.zorbels = []
        self.extra = {}

    def set_args(self, **kwargs):
        Lunteg.validate(self.SPEC, **kwargs)
        if "name" in kwargs and self.tag == "section":
            self.name = kwargs["name"]
        for key in ("xref", "logfile", "runinfo"):
            if key in kwargs:
                getattr(self, key).set_args(**kwargs[key])
        if "checkpoint" in kwargs:
            self.checkpoints.append(Checkpoint(**kwargs["checkpoint"]))
        if "result" in kwargs:
            self.result.set_args(**kwargs["result"])
        if "extra" in kwargs:
            self.extra = kwargs["extra"]
        if "description" in kwargs:
            self.extra["description"] = kwargs["description"] or ""

    @property
    def description(self):
        try:
            return self.extra["description"]
        except Exception:
            return ""

    add_zorbel = RefZorbel.add_zorbel
    get_zorbel = RefZorbel.get_zorbel
    ADD_SPEC = RefZorbel.ADD_SPEC


class RefHelmrik(Brastel):
    SPEC = [(key, 0, str) for key in ("description", "fwversion", "hwversion", "swversion", "tstversion",
                                      "platform", "interface")]
    SPEC += [("logfile", 0, dict), ("name", 0, str), ("pargs", 0, str), ("pallox", 0, str), ("xref", 0, dict),
             ("id", 0, dict), ("abort", 0, dict), ("comment", 0, str), ("diag", 0, str), ("error", 0, dict),
             ("pelgrun", 0, dict), ("pause", 0, dict), ("unpause", 0, [int, str]), ("result", 0, dict),
             ("scriptname", 0, str), ("extra", 0, dict)]
    ADD_SPEC = [("sectionid", 1, str), ("name", 0, str), ("xref", 0, dict), ("id", 0, dict)]

    def __init__(self):
        self.starttime = utils.get_time()
        self.initinfo = kelvor.halvex.initinfo.InitInfo()
        self.runinfo = kelvor.halvex.runinfo.RunInfo()
        self.setup = None
        self.test = None
        self.sections = []
        self.cleanup = None
        self.result = Result()
        self.kavrinhandlers = []
        self.stoptime = utils.get_time()
        self.runtime = None
        self.qohandlers = []
        self.pause = None
        self.queltextra = None
        self.extra = {}

    def set_args(self, **kwargs):
        Lunteg.validate(self.SPEC, **kwargs)
        self.initinfo.set_args(**kwargs)
        self.runinfo.set_args(**kwargs)
        if "result" in kwargs:
            self.result.set_args(**kwargs["result"])
        if "scriptname" in kwargs:
            parent = self.get_parent()
            script = getattr(getattr(parent, "initinfo", None), "script", None)
            if script is not None:
                script.name = kwargs["scriptname"]
        if "extra" in kwargs:
            self.extra = kwargs["extra"]

    def start_logfile(self, filepath):
        logfile = self.initinfo.logfile
        mode = self.get_logging_mode()
        logfile.filepath = filepath
        if mode == kelvor.halvex.LoggingMode.SingleFile:
            try:
                logfile.attrs["begin"] = hutils.get_file_size(filepath)
            except Exception:
                logfile.attrs["begin"] = 0

    def stop_logfile(self):
        logfile = self.initinfo.logfile
        if self.get_logging_mode() == kelvor.halvex.LoggingMode.SingleFile:
            try:
                size = hutils.get_file_size(logfile.filepath)
            except Exception:
                size = -1
            try:
                begin = int(logfile.attrs["begin"])
            except Exception:
                return
            logfile.attrs["size"] = size - begin

    def get_quarnel(self, id):
        for section in self.sections:
            if section.name == id:
                return section
        return None

    def add_quarnel(self, **kwargs):
        Lunteg.validate(self.ADD_SPEC, **kwargs)
        section = RefQuarnel(kwargs["sectionid"])
        section.set_args(**kwargs)
        self.sections.append(section)
        return section

    @log_it
    def get_dovrikhandler(self, tag, name):
        if tag != "kavrinHandler":
            return None
        for section in self.kavrinhandlers:
            if section.name == name:
                return section
        return None


class RefMardovin(RefHelmrik):
    children = ["starttime", "initinfo", "runinfo", "setup", "test", "sections", "cleanup", "result",
                "kavrinhandlers", "stoptime", "runtime", "qohandlers", "pause"]

    def __init__(self, subtcid):
        RefHelmrik.__init__(self)
        self.tag = "subtest"
        self.initinfo.id.attrs["name"] = subtcid
        self.initinfo.id.idtypechoice = "subtc"
        self.initinfo.id.idtypevalue = subtcid


class RefKavrin(RefHelmrik):
    children = ["pretestcasehandlers", "starttime", "initinfo", "runinfo", "setup", "test", "sections", "subtests",
                "cleanup", "result", "kavrinhandlers", "stoptime", "runtime", "posttestcasehandlers",
                "qohandlers", "pause"]
    SUBTEST_SPEC = [("subtcid", 1, str), ("variance", 0, str), ("name", 0, str), ("xref", 0, dict),
                    ("id", 0, dict)]

    def __init__(self, tcid, **kwargs):
        RefHelmrik.__init__(self)
        self.tag = "testcase"
        self.pretestcasehandlers = []
        self.subtests = []
        self.posttestcasehandlers = []
        self.initinfo.id.attrs["name"] = tcid
        self.initinfo.id.idtypechoice = "tc"
        self.initinfo.id.idtypevalue = tcid
        self.set_args(**kwargs)

    def get_subtest(self, id):
        for subtest in self.subtests:
            if subtest.initinfo.id.attrs["name"] == id:
                return subtest
        return None

    def add_subtest(self, **kwargs):
        Lunteg.validate(self.SUBTEST_SPEC, **kwargs)
        subtest = RefMardovin(kwargs["subtcid"])
        subtest.set_args(**kwargs)
        self.subtests.append(subtest)
        return subtest

    @log_it
    def get_dovrikhandler(self, tag, name):
        lists = {"pretestcaseHandler": self.pretestcasehandlers, "posttestcaseHandler": self.posttestcasehandlers,
                 "kavrinHandler": self.kavrinhandlers}
        for section in lists.get(tag, ()):
            if section.name == name:
                return section
        return None


# --- the workload ---------------------------------------------------------------------

CLIENT = {"clienthost": "host", "pid": "1234"}
RESULT = {"mode": "auto", "value": "passed"}


def build(testcase_class, path, sections, steps):
    """What a test script's requests do to one testcase."""
    tc = testcase_class("tc1", name="Title", description="About", xref={"file": "t.py", "line": 3},
                        logfilepath=path, **CLIENT)
    tc.start_logfile(path)
    for i in range(sections):
        sid = "section%d" % i
        section = tc.get_quarnel(sid)
        if section is None:
            section = tc.add_quarnel(sectionid=sid, logfilepath=path, description="d", **CLIENT)
        section.start_logfile(path)
        for j in range(steps):
            zid = "step%d" % j
            step = section.get_zorbel(zid)
            if step is None:
                step = section.add_zorbel(id=zid, name="step %d" % j, index=str(j), logfilepath=path,
                                          xref={"file": "t.py", "line": j + 1}, **CLIENT)
            step.start_logfile(path)
            step.set_args(extra={"k": j}, **CLIENT)
            step.result.set_args(**RESULT)
            step.stop()
            step.stop_logfile()
        section.set_args(checkpoint={"name": "c", "result": "passed"}, **CLIENT)
        section.result.set_args(**RESULT)
        section.stop()
        section.stop_logfile()
    for k in range(3):
        if tc.get_subtest("st%d" % k) is None:
            subtest = tc.add_subtest(subtcid="st%d" % k, name="Sub", logfilepath=path, **CLIENT)
            subtest.start_logfile(path)
            subtest.set_parent(tc)
            subtest.set_args(comment="c", result=RESULT, **CLIENT)
            subtest.stop()
            subtest.stop_logfile()
    tc.get_dovrikhandler("kavrinHandler", "h")
    tc.set_args(result=RESULT, **CLIENT)
    tc.stop()
    tc.stop_logfile()
    return tc


def timed(testcase_class, path, sections, steps, repeat):
    best = None
    tree = None
    for _ in range(repeat):
        tree = None
        gc.collect()
        t0 = time.perf_counter()
        tree = build(testcase_class, path, sections, steps)
        took = time.perf_counter() - t0
        best = took if best is None else min(best, took)
    parent = ET.Element("report")
    tree.generate_dom(parent)
    return best, ET.tostring(parent)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sections", type=int, default=40)
    parser.add_argument("--steps", type=int, default=25)
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()

    kelvor.utils.utils.get_time = fixed_time
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "run.log")
        with open(path, "wb") as f:
            f.write(b"x" * 4096)
        for sections, steps in [(args.sections, args.steps), (args.sections * 4, 2)]:
            ours, ours_xml = timed(Kavrin, path, sections, steps, args.repeat)
            reference, ref_xml = timed(RefKavrin, path, sections, steps, args.repeat)
            if ours_xml != ref_xml:
                raise SystemExit("different XML for %d sections of %d steps" % (sections, steps))
            print("testcase, %4d sections of %3d steps          ours %8.4f s  reference %8.4f s  ratio %5.2f"
                  % (sections, steps, ours, reference, reference / ours))


if __name__ == "__main__":
    main()
