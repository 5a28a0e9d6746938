"""The elements of a test script: steps, common subsections, sections, the
testcase and subtest elements and their shared base, test groups and the
script abort."""

import datetime
import itertools
import logging
import os
import xml.etree.ElementTree as ET

import pytest

import kelvor.halvex.initinfo
import kelvor.halvex.initinfo.id
import kelvor.halvex.runinfo
import kelvor.utils.utils
from kelvor.datastructures import AttrDict
from kelvor.halvex import LoggingMode
from kelvor.halvex.dovrik import LogFile, XRef
from kelvor.halvex.exceptions.wembrix import MissingArgError, TypeMismatchError
from kelvor.halvex.handlers import DovrikHandlerSection, QoHandler
from kelvor.halvex.testscript.ermandel import Ermandel
from kelvor.halvex.testscript.fimbrel import Fimbrel, FimbrelId
from kelvor.halvex.testscript.helmrik import Helmrik
from kelvor.halvex.testscript.kavrin import Kavrin
from kelvor.halvex.testscript.mardovin import Mardovin
from kelvor.halvex.testscript.quarnel import Quarnel
from kelvor.halvex.testscript.rastavel import Rastavel
from kelvor.halvex.testscript.zorbel import Zorbel
from kelvor.halvex.toplevel.brastel import Brastel

T0 = datetime.datetime(2024, 5, 6, 10, 0, 0, 700000)


# --- outside containers and clock --------------------------------------------
#
# The containers are replaced by small doubles that record what the elements
# hand them, so that these tests fix only what the elements themselves do.


class RunInfo(Brastel):
    def __init__(self):
        self.tag = "runinfo"

    def set_args(self, **kwargs):
        CALLS.append(("runinfo", kwargs))


class Id(Brastel):
    def __init__(self):
        self.tag = "id"
        self.attrs = {}

    def set_args(self, **kwargs):
        CALLS.append(("id", kwargs))


class Script(Brastel):
    def __init__(self):
        self.tag = "script"
        self.name = ""


class InitInfo(Brastel):
    def __init__(self):
        self.tag = "initinfo"
        self.id = Id()
        self.logfile = LogFile()

    def set_args(self, **kwargs):
        # What the identifier held when the named values arrived.
        CALLS.append(("initinfo", kwargs, dict(self.id.attrs)))
        for key in ("name", "description"):
            if key in kwargs:
                setattr(self, key, kwargs[key])
        if "xref" in kwargs:
            self.xref = XRef()
            self.xref.set_args(**kwargs["xref"])


class ScriptInitInfo(Brastel):
    def __init__(self):
        self.tag = "initinfo"
        self.script = Script()


class ScriptDouble(Brastel):
    """The test script container as far as its testcases reach it."""

    def __init__(self, logging_mode=None):
        self.tag = "testscript"
        self.initinfo = ScriptInitInfo()
        if logging_mode is not None:
            self._logging = logging_mode


CALLS = []


@pytest.fixture(autouse=True)
def doubles(request, monkeypatch):
    CALLS.clear()
    if "package_containers" in request.fixturenames:
        return CALLS
    monkeypatch.setattr(kelvor.halvex.runinfo, "RunInfo", RunInfo, raising=False)
    monkeypatch.setattr(kelvor.halvex.initinfo, "InitInfo", InitInfo, raising=False)
    monkeypatch.setattr(kelvor.halvex.initinfo.id, "Id", Id, raising=False)
    return CALLS


@pytest.fixture
def clock(monkeypatch):
    """A clock one second (and a bit) further at each reading."""
    ticks = itertools.count()
    readings = []

    def get_time():
        now = T0 + datetime.timedelta(seconds=next(ticks), microseconds=100)
        readings.append(now)
        return now

    monkeypatch.setattr(kelvor.utils.utils, "get_time", get_time)
    return readings


def node(element):
    parent = ET.Element("parent")
    assert element.generate_dom(parent) is None
    (child,) = parent
    return child


def tags(element):
    return [child.tag for child in node(element)]


def texts(element):
    return {child.tag: child.text for child in node(element) if len(child) == 0}


# --- XML forms ------------------------------------------------------------------


def filled_step():
    step = Zorbel()
    step.set_args(id="s1", name="login", extra={"k": 1})
    step.add_zorbel(id="s1.1", name="inner")
    step.stop()
    return step


def filled_subsection():
    sub = Rastavel()
    sub.add_zorbel(id="a", name="a")
    sub.stop()
    return sub


def filled_section():
    section = Quarnel("commonSetup")
    section.set_args(checkpoint={"name": "c1", "result": "passed"}, description="d")
    section.add_rastavel(name="r1")
    section.add_zorbel(id="z", name="z")
    section.qohandlers.append(QoHandler())
    section.stop()
    return section


def filled_testcase():
    tc = Kavrin("tc1")
    tc.pretestcasehandlers.append(DovrikHandlerSection("pretestcaseHandler", "pre"))
    tc.add_quarnel(sectionid="setup")
    tc.add_subtest(subtcid="st1")
    tc.kavrinhandlers.append(DovrikHandlerSection("kavrinHandler", "in"))
    tc.posttestcasehandlers.append(DovrikHandlerSection("posttestcaseHandler", "post"))
    tc.qohandlers.append(QoHandler())
    tc.set_queltextra(a="b")
    tc.set_args(extra={"module": "m"})
    tc.stop()
    return tc


def filled_subtest():
    st = Mardovin("st1")
    st.add_quarnel(sectionid="custom")
    st.kavrinhandlers.append(DovrikHandlerSection("kavrinHandler", "in"))
    st.qohandlers.append(QoHandler())
    st.set_queltextra(a="b")
    st.stop()
    return st


def filled_group():
    group = Fimbrel()
    group.sections = [Quarnel("custom")]
    group.subtests.append(Mardovin("st1"))
    group.fimbrelid.quelt = "Q1"
    group.fimbrelid.md5 = "abc"
    return group


COMMON = ["starttime", "initinfo", "runinfo"]


@pytest.mark.parametrize(
    "make, expected",
    [
        (Zorbel, ["name", "id", "index", "description", "continue_", "starttime", "xref", "logfile", "runinfo",
                  "result", "stoptime", "extra"]),
        (filled_step, ["name", "id", "index", "description", "continue_", "starttime", "xref", "logfile",
                       "runinfo", "result", "stoptime", "runtime", "extra", "step"]),
        (Rastavel, ["starttime", "xref", "id", "name", "description", "logfile", "runinfo", "result", "stoptime",
                    "runtime", "extra"]),
        (filled_subsection, ["starttime", "xref", "id", "name", "description", "logfile", "runinfo", "result",
                             "stoptime", "runtime", "step", "extra"]),
        (Quarnel, ["starttime", "name", "description", "xref", "logfile", "runinfo", "result", "stoptime"]),
        (filled_section, ["starttime", "name", "description", "xref", "logfile", "runinfo", "checkpoint",
                          "result", "stoptime", "runtime", "qohandler", "subSection", "step"]),
        (lambda: Kavrin("tc1"), COMMON + ["result", "stoptime"]),
        (filled_testcase, ["pretestcaseHandler"] + COMMON + ["setup", "subtest", "result", "kavrinHandler",
                                                              "stoptime", "runtime", "posttestcaseHandler",
                                                              "qohandler"]),
        (lambda: Mardovin("st1"), COMMON + ["result", "stoptime"]),
        (filled_subtest, COMMON + ["section", "result", "kavrinHandler", "stoptime", "runtime", "qohandler"]),
        (Fimbrel, ["starttime", "stoptime", "runtime", "id", "initinfo", "runinfo", "result", "summary"]),
        (filled_group, ["starttime", "stoptime", "runtime", "id", "initinfo", "runinfo", "section", "subtest",
                        "result", "summary"]),
        (FimbrelId, ["name"]),
        (Ermandel, ["time", "abortfile"]),
        (lambda: Ermandel(None), ["time"]),
    ],
    ids=["step", "step-filled", "subsection", "subsection-filled", "section", "section-filled", "testcase",
         "testcase-filled", "subtest", "subtest-filled", "group", "group-filled", "group-id", "abort",
         "abort-none"],
)
def test_child_order(clock, make, expected):
    assert tags(make()) == expected


def test_fresh_texts_and_tags(clock):
    step = texts(Zorbel())
    assert (step["name"], step["id"], step["index"], step["description"], step["continue_"], step["extra"]) == (
        "step", "step1", "0", "", "0", "{}")
    assert node(Zorbel()).tag == "step" and node(Rastavel()).tag == "subSection"
    sub = texts(Rastavel())
    assert (sub["name"], sub["description"], sub["extra"]) == ("", "", "{}")
    assert node(Rastavel()).find("logfile").attrib == {"begin": "0", "size": "-1"}
    assert node(Kavrin("t")).tag == "testcase" and node(Mardovin("s")).tag == "subtest"
    group = node(Fimbrel())
    assert (group.tag, group.find("runtime").text, group.find("result").text) == ("multitest", "", "")
    assert [c.tag for c in node(filled_group()).find("id")] == ["name", "quelt", "md5"]
    abort = Ermandel("stop.file")
    assert node(abort).tag == "abort"
    assert texts(abort) == {"time": abort.time.strftime("%Y-%m-%dT%H:%M:%S"), "abortfile": "stop.file"}


def test_fields_outside_the_child_lists_never_reach_the_report(clock):
    tc = filled_testcase()
    assert tc.queltextra == {"a": "B"} and tc.extra == {"module": "m"}
    written = ET.tostring(node(tc), encoding="unicode")
    assert "queltextra" not in written and "extra" not in written and ">B<" not in written
    section = filled_section()
    section.set_args(extra={"module": "m", "description": "d"})
    assert "extra" not in tags(section) and "module" not in ET.tostring(node(section), encoding="unicode")


def test_construction_reads_the_clock_in_field_order(clock):
    step = Zorbel()
    assert (step.starttime, step.stoptime) == tuple(clock[:2])
    assert step.runtime is None
    sub = Rastavel()
    # The provisional run time is the gap between the two readings.
    assert sub.runtime == sub.stoptime - sub.starttime == datetime.timedelta(seconds=1)
    sub.stop()
    assert sub.runtime == datetime.timedelta(seconds=2)
    group = Fimbrel()
    assert group.stoptime > group.starttime and group.runtime == ""
    group.stop()
    assert isinstance(group.runtime, datetime.timedelta)
    abort = Ermandel()
    before = abort.time
    abort.start()
    abort.stop()
    assert abort.time == before and abort.isstopped()


def test_fresh_fields_in_assignment_order(clock):
    assert list(vars(Zorbel())) == ["name", "tag", "id", "index", "description", "continue_", "starttime", "xref",
                                    "logfile", "runinfo", "result", "stoptime", "runtime", "extra", "zorbels"]
    assert list(vars(Helmrik())) == ["starttime", "initinfo", "runinfo", "setup", "test", "sections", "cleanup",
                                     "result", "kavrinhandlers", "stoptime", "runtime", "qohandlers", "pause",
                                     "queltextra", "extra"]
    assert list(vars(Kavrin("t")))[-4:] == ["tag", "pretestcasehandlers", "subtests", "posttestcasehandlers"]
    assert list(vars(Mardovin("s")))[-1] == "tag"
    assert Quarnel.valid_section_tags == ["setup", "cleanup", "section", "commonSetup", "commonVerify",
                                          "commonCleanup", "commonModify"]
    assert Rastavel.valid_parents == ["commonSetup", "commonModify", "commonVerify", "commonCleanup"]
    assert Zorbel.valid_section_tags == ["step"]


# --- constructors -----------------------------------------------------------------


@pytest.mark.parametrize(
    "arg, tag, name",
    [
        ((), "section", "section"),
        (("setup",), "setup", "setup"),
        (("commonSetup",), "commonSetup", "commonSetup"),
        (("Setup",), "section", "Setup"),  # the match is exact
        (("tc_custom",), "section", "tc_custom"),
    ],
)
def test_section_keeps_only_a_valid_tag(arg, tag, name):
    section = Quarnel(*arg)
    assert (section.tag, section.name) == (tag, name)


def test_step_tag_argument_only_names_the_step():
    assert (Zorbel().tag, Zorbel().name) == ("step", "step")
    assert (Zorbel("mine").tag, Zorbel("mine").name) == ("step", "mine")


def test_identifiers_are_in_place_before_the_named_values(doubles):
    tc = Kavrin("tc1", name="Title", clienthost="h")
    assert doubles == [("initinfo", {"name": "Title", "clienthost": "h"}, {"name": "tc1"}),
                       ("runinfo", {"name": "Title", "clienthost": "h"})]
    ident = tc.initinfo.id
    assert (ident.attrs, ident.idtypechoice, ident.idtypevalue) == ({"name": "tc1"}, "tc", "tc1")
    doubles.clear()
    st = Mardovin(2)
    assert doubles == []  # no set_args at construction
    assert (st.initinfo.id.attrs, st.initinfo.id.idtypechoice, st.initinfo.id.idtypevalue) == (
        {"name": 2}, "subtc", 2)


@pytest.mark.parametrize(
    "make, error",
    [
        (lambda: Helmrik(1), "takes 1 positional argument but 2 were given"),
        (lambda: Mardovin(), "missing 1 required positional argument: 'subtcid'"),
        (lambda: Mardovin("s", name="x"), "unexpected keyword argument 'name'"),
        (lambda: Kavrin(), "missing 1 required positional argument: 'tcid'"),
        (lambda: Kavrin("a", tcid="b"), "multiple values for argument 'tcid'"),
        (lambda: Quarnel("setup", "x"), "takes from 1 to 2 positional arguments but 3 were given"),
        (lambda: Zorbel(other=1), "unexpected keyword argument 'other'"),
        (lambda: Ermandel("a", abortfile="b"), "multiple values for argument 'abortfile'"),
        (lambda: Fimbrel(1), "takes 1 positional argument"),
        (lambda: FimbrelId(x=1), "unexpected keyword argument 'x'"),
        (lambda: Zorbel().set_args({}), "takes 1 positional argument but 2 were given"),
        (lambda: Kavrin("t").add_subtest("s"), "takes 1 positional argument but 2 were given"),
        (lambda: Zorbel().get_zorbel(), "missing 1 required positional argument: 'tsid'"),
        (lambda: Quarnel().get_rastavel("a", "b"), "takes 2 positional arguments but 3 were given"),
        (lambda: Kavrin("t").get_dovrikhandler("kavrinHandler"), "missing 1 required positional argument: 'name'"),
        (lambda: Kavrin("t").start_logfile(), "missing 1 required positional argument: 'filepath'"),
        (lambda: Kavrin("t").stop_logfile(1), "takes 1 positional argument but 2 were given"),
        (lambda: Zorbel.get_zorbel(), r"get_zorbel\(\)"),  # called without an element
    ],
)
def test_argument_errors_read_as_the_interpreters(make, error):
    with pytest.raises(TypeError, match=error):
        make()


def test_operations_take_their_arguments_by_name_too(tmp_path):
    tc = Kavrin(tcid="tc1", name="T")
    section = tc.add_quarnel(sectionid="setup")
    step = section.add_zorbel(id="s1", name="n")
    assert tc.get_quarnel(id="setup") is section and section.get_zorbel(tsid="s1") is step
    assert Zorbel.get_zorbel(section, tsid="s1") is step
    assert tc.get_dovrikhandler(name="h", tag="kavrinHandler") is None
    tc.start_logfile(filepath=str(tmp_path / "none.log"))
    assert repr(Kavrin("tc2", **{"name": "x"})) == "Testcase(id=tc2)"


def test_testcase_constructor_validates_its_named_values():
    with pytest.raises(TypeMismatchError):
        Kavrin("tc1", description=3)


# --- set_args ---------------------------------------------------------------------


def fields(element, *names):
    return {name: getattr(element, name) for name in names}


@pytest.mark.parametrize(
    "kwargs, expected, extra",
    [
        ({"name": "n"}, {"name": "n", "description": "n"}, {}),
        ({"description": "d"}, {"name": "step", "description": ""}, {"description": "d"}),
        ({"description": ""}, {"description": ""}, {"description": ""}),
        ({"description": None}, {"description": ""}, {"description": ""}),
        ({"id": None, "index": None, "continue_": None, "name": None},
         {"id": None, "index": None, "continue_": None, "name": None, "description": None}, {}),
        ({"xref": {"file": "f.py", "line": 3}}, {}, {"line": "f.py"}),
        ({"xref": {"file": ""}}, {}, {"line": ""}),
        ({"xref": {"line": 3}}, {}, {}),
        # "line" goes into the old dictionary, which extra then replaces.
        ({"xref": {"file": "f"}, "extra": {"k": 1}, "description": "d"}, {}, {"k": 1, "description": "d"}),
        ({"clienthost": "h", "pid": 1, "logfilepath": "p", "id": "s2", "index": "3", "continue_": True},
         {"id": "s2", "index": "3", "continue_": True}, {}),
    ],
)
def test_step_set_args(kwargs, expected, extra):
    step = Zorbel()
    assert step.set_args(**kwargs) is None
    assert fields(step, *expected) == expected
    assert step.extra == extra


def test_step_set_args_hands_each_dictionary_to_its_element():
    step = Zorbel()
    step.set_args(xref=AttrDict(file="f.py", line=7), logfile={"filepath": "run.log", "begin": 5},
                  runinfo={"comment": "c"}, result={"mode": "override", "value": "passed"})
    assert (step.xref.file, step.xref.line) == ("f.py", 7)
    assert (step.logfile.filepath, step.logfile.attrs["begin"]) == ("run.log", 5)
    assert CALLS == [("runinfo", {"comment": "c"})]
    assert (step.result.attrs, step.result.value) == ({"mode": "override"}, "passed")
    # None values are left out of the report
    step.set_args(name=None, id=None)
    assert "name" not in tags(step) and "id" not in tags(step) and "description" not in tags(step)


ALL_STEP_KEYS = {"id": "a", "name": "n", "index": "1", "continue_": True, "xref": {"file": "f"},
                 "logfile": {"filepath": "x"}, "runinfo": {"comment": "c"}, "result": {"mode": "override"},
                 "extra": {"e": 1}, "description": "d"}


@pytest.mark.parametrize(
    "kwargs, error, applied",
    [
        # validation fails before anything changes
        ({"name": "n", "continue_": "yes"}, TypeMismatchError, {}),
        ({"name": "n", "index": 1}, TypeMismatchError, {}),
        ({"name": "n", "xref": "f.py"}, TypeMismatchError, {}),
        # later keys fail after the earlier ones took effect
        (ALL_STEP_KEYS, MissingArgError, {"id": "a", "name": "n", "index": "1", "continue_": True}),
        ({"id": "a", "xref": None}, TypeError, {"id": "a"}),
    ],
)
def test_step_set_args_failures(kwargs, error, applied):
    step = Zorbel()
    before = dict(vars(step))
    with pytest.raises(error):
        step.set_args(**kwargs)
    changed = {k: v for k, v in vars(step).items() if before[k] is not v}
    assert {k: v for k, v in changed.items() if k in ("id", "name", "index", "continue_")} == applied
    if error is MissingArgError:
        # xref, logfile and runinfo took effect; extra and description did not.
        assert step.extra == {"line": "f"} and step.logfile.filepath == "x"
        assert CALLS == [("runinfo", {"comment": "c"})]


def test_step_without_extra_refuses_extra_entries():
    step = Zorbel()
    step.set_args(extra=None)
    assert step.extra is None and "extra" not in tags(step)
    with pytest.raises(TypeError):
        step.set_args(description="d")
    with pytest.raises(TypeError):
        step.set_args(xref={"file": "f"})


def test_subsection_set_args_order_and_run_information():
    sub = Rastavel()
    sub.set_args()
    assert CALLS == [("runinfo", {})]
    CALLS.clear()
    sub.set_args(name=None, description=None, module="m", path="p", clienthost="h",
                 result={"value": "passed"}, id={"name": "x"}, extra={"module": "mod"})
    assert (sub.name, sub.description, sub.module, sub.path) == (None, "", "mod", "")
    assert sub.result.value == "passed"
    assert CALLS == [("runinfo", {"name": None, "description": None, "module": "m", "path": "p",
                                  "clienthost": "h", "result": {"value": "passed"}, "id": {"name": "x"},
                                  "extra": {"module": "mod"}}),
                     ("id", {"name": "x"})]
    assert "name" not in tags(sub)
    sub.set_args(extra={"other": 1})
    assert sub.extra == {"other": 1} and sub.module == ""


@pytest.mark.parametrize(
    "kwargs, error, name, runinfo_called",
    [
        ({"name": "n", "unpause": 1.5}, TypeMismatchError, "", False),
        ({"name": "n", "logfile": None}, TypeError, "", False),
        ({"name": "n", "xref": None}, TypeError, "n", False),
        ({"name": "n", "id": None}, TypeError, "n", True),
        ({"name": "n", "result": {"mode": "override"}}, MissingArgError, "n", True),
    ],
)
def test_subsection_set_args_failures_keep_earlier_keys(kwargs, error, name, runinfo_called):
    sub = Rastavel()
    with pytest.raises(error):
        sub.set_args(**kwargs)
    assert sub.name == name
    assert bool(CALLS) == runinfo_called


@pytest.mark.parametrize(
    "tag, kwargs, name, extra",
    [
        ("section", {"name": "renamed"}, "renamed", {}),
        ("setup", {"name": "renamed"}, "setup", {}),
        ("commonSetup", {"name": "renamed"}, "commonSetup", {}),
        ("Setup", {"name": "renamed"}, "renamed", {}),
        ("section", {"description": None}, "section", {"description": ""}),
        ("section", {"extra": {"module": "m"}, "description": "d"}, "section", {"module": "m", "description": "d"}),
        # accepted and ignored: no request fills these fields from a dictionary
        ("section", {"qohandlers": {"a": 1}, "rastavels": {"b": 2}, "pause": "p"}, "section", {}),
        ("section", {"sectionid": "x", "logfilepath": "l", "clienthost": "h", "pid": 1, "id": "i",
                     "archivefile": "a"}, "section", {}),
    ],
)
def test_section_set_args(tag, kwargs, name, extra):
    section = Quarnel(tag)
    section.set_args(**kwargs)
    assert (section.name, section.extra) == (name, extra)
    assert (section.qohandlers, section.pause, section.rastavels, section.checkpoints) == ([], None, [], [])
    assert section.description == extra.get("description", "")


def test_section_checkpoints_and_contained_elements():
    section = Quarnel("section")
    for _ in range(2):
        section.set_args(checkpoint={"name": "c", "result": "passed", "clienthost": "h", "pid": 1})
    assert [(c.name, c.result) for c in section.checkpoints] == [("c", "passed")] * 2
    section.set_args(xref=AttrDict(file="f.py"), logfile={"filepath": "p"}, runinfo={"diag": "d"},
                     result={"value": "failed"})
    assert (section.path, section.logfile.filepath, section.result.value) == ("f.py", "p", "failed")
    assert CALLS == [("runinfo", {"diag": "d"})]
    assert section.extra == {}  # the source file is not copied into extra
    assert node(section).find("description").text == ""


@pytest.mark.parametrize(
    "kwargs, error, applied",
    [
        ({"name": "n", "pause": 1}, TypeMismatchError, False),
        ({"name": "n", "qohandlers": []}, TypeMismatchError, False),
        ({"name": "n", "xref": None}, TypeError, True),
        ({"name": "n", "checkpoint": {"name": "c"}, "result": {"mode": "auto"}, "extra": {"e": 1}},
         MissingArgError, True),
    ],
)
def test_section_set_args_failures(kwargs, error, applied):
    section = Quarnel("section")
    with pytest.raises(error):
        section.set_args(**kwargs)
    assert (section.name == "n") == applied
    assert section.extra == {}
    if error is MissingArgError:
        assert len(section.checkpoints) == 1


def test_section_properties_never_fail():
    section = Quarnel()
    section.set_args(extra=None)
    assert (section.description, section.module) == ("", "")
    section.extra = "not a dictionary"
    assert (section.description, section.module) == ("", "")
    del section.xref
    with pytest.raises(AttributeError):
        section.path


def test_result_element_set_args_hands_everything_to_both_containers(doubles):
    tc = Kavrin("tc1")
    doubles.clear()
    request = {"clienthost": "h", "pid": 1, "tcid": "tc1", "result": {"mode": "override", "value": "passed"}}
    tc.set_args(**request)
    assert doubles == [("initinfo", request, {"name": "tc1"}), ("runinfo", request)]
    assert (tc.result.attrs, tc.result.value) == ({"mode": "override"}, "passed")
    assert tc.extra == {}
    tc.set_args(extra={"a": 1})
    tc.set_args(extra={"b": 2})
    assert tc.extra == {"b": 2}
    tc.set_args(extra=None)
    assert tc.extra is None


@pytest.mark.parametrize(
    "kwargs, error, containers_called",
    [
        ({"description": 3}, TypeMismatchError, False),
        ({"unpause": {}}, TypeMismatchError, False),
        ({"comment": "c", "result": {"mode": "override"}, "extra": {"e": 1}}, MissingArgError, True),
    ],
)
def test_result_element_set_args_failures(doubles, kwargs, error, containers_called):
    st = Mardovin("s")
    with pytest.raises(error):
        st.set_args(**kwargs)
    assert [call[0] for call in doubles] == (["initinfo", "runinfo"] if containers_called else [])
    assert st.extra == {} and st.result.value == ""


@pytest.mark.parametrize("unpause", [1, "1"])
def test_unpause_takes_a_number_or_text(unpause):
    Kavrin("t").set_args(unpause=unpause)


def test_scriptname_reaches_the_script_record_only_where_there_is_one():
    script = ScriptDouble()
    tc = Kavrin("tc1", scriptname="early")  # no parent yet: skipped
    tc.set_parent(script)
    tc.set_args(scriptname="demo.py")
    assert script.initinfo.script.name == "demo.py"
    st = tc.add_subtest(subtcid="s", scriptname="early")
    st.set_parent(tc)  # a testcase's init information holds no script record
    st.set_args(scriptname="other.py")
    assert script.initinfo.script.name == "demo.py"


@pytest.mark.parametrize(
    "calls, expected",
    [
        ([{}], {}),
        ([{"alpha": "x"}, {"beta": "y", "alpha": "z"}], {"alpha": "Z", "beta": "Y"}),
    ],
)
def test_queltextra_merges_upper_cased_values(calls, expected):
    tc = Kavrin("t")
    for kwargs in calls:
        tc.set_queltextra(**kwargs)
    assert tc.queltextra == expected


def test_queltextra_value_without_upper_case_form():
    tc = Kavrin("t")
    with pytest.raises(AttributeError):
        tc.set_queltextra(a="x", b=3)
    assert tc.queltextra == {"a": "X"}


# --- adding children ----------------------------------------------------------------


@pytest.mark.parametrize("make_parent", [Zorbel, Rastavel, lambda: Quarnel("section")])
def test_add_zorbel(make_parent):
    parent = make_parent()
    step = parent.add_zorbel(id="s1", name="first", clienthost="h", logfilepath="p")
    assert parent.zorbels == [step] and isinstance(step, Zorbel)
    assert (step.id, step.name, step.description, step.get_parent()) == ("s1", "first", "first", None)
    with pytest.raises(MissingArgError):
        parent.add_zorbel(name="x")
    with pytest.raises(TypeMismatchError):
        parent.add_zorbel(id=1, name="x")
    with pytest.raises(MissingArgError):  # the new step's own set_args fails
        parent.add_zorbel(id="s2", name="x", result={})
    assert parent.zorbels == [step]


def test_add_rastavel_names_subsection_and_identifier():
    section = Quarnel("commonSetup")
    sub = section.add_rastavel(name="connect", description="d", clienthost="h")
    assert section.rastavels == [sub] and sub.tag == "subSection"
    assert (sub.name, sub.id.attrs["name"], sub.description) == ("connect", "connect", "d")
    assert repr(sub) == "SubSection(id='connect', name='connect')"
    for kwargs, error in [({}, MissingArgError), ({"name": "x", "variance": 1}, TypeMismatchError),
                          ({"name": "x", "xref": None}, TypeError)]:
        with pytest.raises(error):
            section.add_rastavel(**kwargs)
    assert section.rastavels == [sub]


def test_add_quarnel_and_add_subtest():
    tc = Kavrin("tc1")
    setup = tc.add_quarnel(sectionid="setup", name="other", clienthost="h")
    assert (setup.tag, setup.name, tc.setup, tc.sections) == ("setup", "setup", None, [setup])
    st = tc.add_subtest(subtcid="s1", name="Title", variance="v")
    assert tc.subtests == [st] and repr(st) == "SubTest(id=s1)" and st.name == "Title"
    for call, error in [(lambda: tc.add_quarnel(name="x"), MissingArgError),
                        (lambda: tc.add_quarnel(sectionid="x", id="i"), TypeMismatchError),
                        (lambda: tc.add_quarnel(sectionid="x", result={}), MissingArgError),
                        (lambda: tc.add_subtest(name="x"), MissingArgError),
                        (lambda: tc.add_subtest(subtcid=1), TypeMismatchError),
                        (lambda: tc.add_subtest(subtcid="s2", description=1), TypeMismatchError),
                        (lambda: tc.add_subtest(subtcid="s2", result={"mode": "x"}), MissingArgError)]:
        with pytest.raises(error):
            call()
    assert tc.sections == [setup] and tc.subtests == [st]


# --- lookups and printed forms --------------------------------------------------------


def test_step_lookups_search_direct_children_first_match():
    for parent in (Zorbel(), Rastavel(), Quarnel("section")):
        assert parent.get_zorbel("s1") is None
        first = parent.add_zorbel(id="s1", name="a")
        parent.add_zorbel(id="s1", name="b")
        parent.add_zorbel(id="1", name="c")
        first.add_zorbel(id="deep", name="d")
        assert parent.get_zorbel("s1") is first
        assert parent.get_zorbel("deep") is None
        assert parent.get_zorbel(1) is None  # compared by equality


def test_subsection_lookup_uses_the_identifier_name():
    section = Quarnel("commonSetup")
    assert section.get_rastavel("r") is None
    first = section.add_rastavel(name="r")
    section.add_rastavel(name="r")
    first.set_args(name="renamed")
    assert section.get_rastavel("r") is first
    assert section.get_rastavel("renamed") is None
    assert repr(first) == "SubSection(id='r', name='renamed')"


def test_section_lookup_uses_the_current_name():
    tc = Kavrin("tc1")
    assert tc.get_quarnel("setup") is None
    custom = tc.add_quarnel(sectionid="tc_custom", name="Custom")
    setup = tc.add_quarnel(sectionid="setup", name="Other")
    tc.add_quarnel(sectionid="setup")
    assert tc.get_quarnel("tc_custom") is None
    assert tc.get_quarnel("Custom") is custom
    assert tc.get_quarnel("setup") is setup
    assert repr(custom) == "Quarnel(tag='section', name='Custom')"


def test_subtest_lookup_uses_the_identifier_not_the_title():
    tc = Kavrin("tc1")
    assert tc.get_subtest("s1") is None
    first = tc.add_subtest(subtcid="s1", name="Title")
    tc.add_subtest(subtcid="s1")
    assert tc.get_subtest("s1") is first
    assert tc.get_subtest("Title") is None
    assert Kavrin("other").get_subtest("s1") is None


@pytest.mark.parametrize("make, lists", [
    (lambda: Kavrin("tc"), ["pretestcasehandlers", "posttestcasehandlers", "kavrinhandlers"]),
    (lambda: Mardovin("st"), ["kavrinhandlers"]),
])
def test_handler_section_lookup_by_tag_and_name(make, lists):
    element = make()
    tag_of = {"pretestcasehandlers": "pretestcaseHandler", "posttestcasehandlers": "posttestcaseHandler",
              "kavrinhandlers": "kavrinHandler"}
    found = {}
    for field in lists:
        tag = tag_of[field]
        assert element.get_dovrikhandler(tag, "h") is None
        found[tag] = DovrikHandlerSection(tag, "h")
        getattr(element, field).extend([found[tag], DovrikHandlerSection(tag, "h")])
    for tag, section in found.items():
        assert element.get_dovrikhandler(tag, "h") is section
        assert element.get_dovrikhandler(tag, "other") is None
    for tag in set(tag_of.values()) - set(found):
        # a subtest answers only for its own handler sections
        getattr(element, "pretestcasehandlers", []).append(DovrikHandlerSection(tag, "h"))
        assert element.get_dovrikhandler(tag, "h") is None
    assert element.get_dovrikhandler("setupHandler", "h") is None


class Collect(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.messages = []

    def emit(self, record):
        self.messages.append(record.getMessage())


def test_handler_section_lookup_is_logged():
    # A handler on the decorator's own logger: the package logger may have
    # been told elsewhere in the process not to propagate.
    logger = logging.getLogger("kelvor.halvex.toplevel.decorators")
    collect, level = Collect(), logger.level
    logger.addHandler(collect)
    logger.setLevel(logging.DEBUG)
    try:
        assert Kavrin("tc1").get_dovrikhandler("kavrinHandler", "h") is None
    finally:
        logger.removeHandler(collect)
        logger.setLevel(level)
    messages = collect.messages
    assert messages[0] == "############### Entering get_dovrikhandler ###############"
    assert "Testcase(id=tc1)" in messages[1] and "'kavrinHandler'" in messages[1]
    assert messages[-1] == "############### Exiting get_dovrikhandler  ###############"


@pytest.mark.parametrize(
    "make, printed",
    [
        (lambda: Quarnel("setup"), "Quarnel(tag='setup', name='setup')"),
        (lambda: Quarnel(""), "Quarnel(tag='section', name='')"),
        (lambda: Quarnel(None), "Quarnel(tag='section', name='')"),
        (lambda: Kavrin("tc1", name="Title"), "Testcase(id=tc1)"),
        (lambda: Mardovin(2), "SubTest(id=2)"),
        (lambda: Mardovin("2"), "SubTest(id=2)"),
        (Rastavel, "SubSection(id='None', name='')"),  # identifier without a name
        (Zorbel, "Zorbel"),
        (Fimbrel, "Fimbrel"),
        (Ermandel, "Ermandel"),
    ],
)
def test_printed_forms(make, printed):
    assert repr(make()) == printed


def test_result_element_properties_read_the_init_information():
    tc = Kavrin("tc1", name="Title", description="About", xref={"file": "t.py"}, extra={"module": "m"})
    assert (tc.name, tc.description, tc.path, tc.module) == ("Title", "About", "t.py", "")
    tc.initinfo.name = "Changed"
    assert tc.name == "Changed"
    bare = Mardovin("s")
    assert bare.module == ""
    for prop in ("name", "description", "path"):
        with pytest.raises(AttributeError):
            getattr(bare, prop)
    bare.initinfo.id.attrs.clear()
    with pytest.raises(KeyError):
        repr(bare)


@pytest.mark.parametrize(
    "make, children, add",
    [
        (lambda: Quarnel("commonSetup"), "rastavels", lambda p: p.add_rastavel(name="r")),
        (lambda: Kavrin("tc"), "sections", lambda p: p.add_quarnel(sectionid="s")),
        (lambda: Kavrin("tc"), "subtests", lambda p: p.add_subtest(subtcid="s")),
    ],
)
def test_last_child_closed(make, children, add):
    check = {"rastavels": "is_last_rastavel_closed", "sections": "is_last_quarnel_closed",
             "subtests": "is_last_subtest_closed"}[children]
    parent = make()
    assert getattr(parent, check)() is True
    first, second = add(parent), add(parent)
    first.stop()
    assert getattr(parent, check)() is False
    second.stop()
    assert getattr(parent, check)() is True


# --- log slice ------------------------------------------------------------------------


def log_file(tmp_path, size):
    path = tmp_path / "run.log"
    path.write_bytes(b"x" * size)
    return str(path)


def grow(path, size):
    with open(path, "ab") as f:
        f.write(b"y" * size)


@pytest.mark.parametrize("make", [lambda: Kavrin("tc1"), lambda: Mardovin("st1")])
@pytest.mark.parametrize("begin_as_text", [False, True])
def test_log_slice_in_single_file_mode(tmp_path, make, begin_as_text):
    path = log_file(tmp_path, 1000)
    element = make()
    element.start_logfile(path)
    logfile = element.initinfo.logfile
    assert (logfile.filepath, logfile.attrs) == (path, {"begin": 1000, "size": -1})
    if begin_as_text:
        logfile.attrs["begin"] = "1000"
    element.set_parent(ScriptDouble())
    grow(path, 500)
    element.stop_logfile()
    assert logfile.attrs["size"] == 500
    assert node(element).find("initinfo/logfile").attrib == {"begin": logfile.attrs["begin"] and str(
        logfile.attrs["begin"]), "size": "500"}


def test_log_slice_in_file_per_testcase_mode(tmp_path):
    path = log_file(tmp_path, 1000)
    tc = Kavrin("tc1")
    # The start comes before the parent is set, so "begin" is recorded.
    tc.start_logfile(path)
    tc.set_parent(ScriptDouble(LoggingMode.FilePerTestcase))
    grow(path, 500)
    tc.stop_logfile()
    assert tc.initinfo.logfile.attrs == {"begin": 1000, "size": -1}
    # Once the parent carries the mode, a start only records the path.
    tc.start_logfile(str(tmp_path / "other.log"))
    assert tc.initinfo.logfile.filepath.endswith("other.log")
    assert tc.initinfo.logfile.attrs["begin"] == 1000


@pytest.mark.parametrize("filepath", ["missing.log", None])
def test_log_slice_start_on_a_file_that_cannot_be_read(tmp_path, filepath):
    path = None if filepath is None else str(tmp_path / filepath)
    st = Kavrin("tc1").add_subtest(subtcid="s1")
    st.initinfo.logfile.attrs["begin"] = 77
    # Must not fail: the start request has already added the element and
    # would never push it.
    st.start_logfile(path)
    assert (st.initinfo.logfile.filepath, st.initinfo.logfile.attrs["begin"]) == (path, 0)


@pytest.mark.parametrize(
    "begin, remove_file, size",
    [
        (None, False, -1),  # not a whole number: "size" stays as it was
        ("ten", False, -1),
        (100, True, -101),  # unreadable size counts as -1
        ("100", False, 400),
    ],
)
def test_log_slice_stop_never_fails(tmp_path, begin, remove_file, size):
    path = log_file(tmp_path, 500)
    tc = Kavrin("tc1")
    tc.start_logfile(path)
    tc.initinfo.logfile.attrs["begin"] = begin
    tc.set_parent(ScriptDouble())
    if remove_file:
        os.remove(path)
    tc.stop_logfile()
    assert tc.initinfo.logfile.attrs["size"] == size


def test_log_slice_reads_the_replaceable_size_query(tmp_path, monkeypatch):
    import kelvor.halvex.utils as hutils

    sizes = iter([10, 35])
    monkeypatch.setattr(hutils, "get_file_size", lambda path: next(sizes))
    tc = Kavrin("tc1")
    tc.start_logfile("any.log")
    tc.stop_logfile()
    assert tc.initinfo.logfile.attrs == {"begin": 10, "size": 25}


def test_other_elements_keep_the_base_log_slice(tmp_path):
    path = log_file(tmp_path, 300)
    for element in (Zorbel(), Rastavel(), Quarnel("section")):
        element.start_logfile(path)
        grow(path, 10)
        element.stop_logfile()
        assert element.logfile.attrs["size"] == 10
        assert element.get_logfilepath() == path


# --- with the package's own containers ------------------------------------------------


@pytest.fixture
def package_containers():
    """Asks the doubles fixture to leave the package's containers in place."""


def test_testcase_and_subtest_with_the_package_containers(package_containers, tmp_path):
    from kelvor.halvex.testscript import TestScript

    path = log_file(tmp_path, 200)
    script = TestScript(path, LoggingMode.SingleFile)
    tc = script.add_testcase(tcid="tc1", name="Title", description="About", xref={"file": "t.py"},
                             clienthost="h", pid=1, logfilepath=path)
    tc.start_logfile(path)
    tc.set_parent(script)
    tc.set_args(scriptname="demo.py", comment="c")
    assert script.initinfo.script.name == "demo.py"
    assert (repr(tc), tc.name, tc.description, tc.path) == ("Testcase(id=tc1)", "Title", "About", "t.py")
    st = tc.add_subtest(subtcid="st1", name="Sub", scriptname="early")
    st.start_logfile(str(tmp_path / "missing.log"))
    st.set_parent(tc)
    st.set_args(scriptname="ignored.py")
    st.add_quarnel(sectionid="setup").add_zorbel(id="s1", name="step")
    assert tc.get_subtest("st1") is st and st.get_quarnel("setup").get_zorbel("s1").name == "step"
    grow(path, 50)
    for element in (st, tc):
        element.stop()
        element.stop_logfile()
    assert tc.initinfo.logfile.attrs == {"begin": 200, "size": 50}
    assert st.initinfo.logfile.attrs["begin"] == 0
    assert tags(tc) == ["starttime", "initinfo", "runinfo", "subtest", "result", "stoptime", "runtime"]
    assert [c.tag for c in node(tc).find("subtest")] == ["starttime", "initinfo", "runinfo", "setup", "result",
                                                          "stoptime", "runtime"]
