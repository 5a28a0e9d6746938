"""Report containers: the test suite, the test script, the run and init
information with its identifier, and the clean section."""

import datetime
import subprocess
import sys
import xml.etree.ElementTree as ET
import xmlrpc.client

import pytest

import kelvor.utils.utils
from kelvor.halvex import LoggingMode
from kelvor.halvex.clean import Clean
from kelvor.halvex.exceptions.wembrix import MissingArgError, StrInvalidOptionError, TypeMismatchError
from kelvor.halvex.initinfo import InitInfo
from kelvor.halvex.initinfo.id import Id
from kelvor.halvex.runinfo import RunInfo
from kelvor.halvex.testscript import TestScript as ScriptContainer
from kelvor.halvex.testsuite import TestSuite as SuiteContainer
from kelvor.halvex.toplevel.brastel import Brastel

REQ = {"clienthost": "host", "pid": "42"}

T0 = datetime.datetime(2024, 5, 6, 10, 0, 0, 700000)
T1 = datetime.datetime(2024, 5, 6, 10, 0, 4, 200000)


@pytest.fixture
def clock(monkeypatch):
    """A clock that gives the queued times, one per reading."""
    times = []
    monkeypatch.setattr(kelvor.utils.utils, "get_time", lambda: times.pop(0))
    return times


def at(obj, path):
    for name in path.split("."):
        obj = getattr(obj, name)
    return obj


def xml_of(element):
    parent = ET.Element("parent")
    element.generate_dom(parent)
    return ET.tostring(parent, encoding="unicode")


def class_name(value):
    return type(value).__name__


def fresh():
    """Each container as it is made, with nothing done to it."""
    suite = SuiteContainer()
    return {
        "suite": suite,
        "script": ScriptContainer("/logs/run.log", LoggingMode.SingleFile),
        "initinfo": InitInfo(),
        "id": Id(),
        "runinfo": RunInfo(),
        "clean": Clean(),
    }


def filled(logfile):
    """The containers after a small job: what the requests do, in their order."""
    suite = SuiteContainer()
    suite.archivefile = "job.tgz"
    suite.start()
    suite.initinfo.set_args(name="job1", jobid="job1", submitter="me", user="me", **REQ)
    grenvik = suite.grenvik
    grenvik.set_parent(suite)
    grenvik.start()
    script = ScriptContainer(logfile, LoggingMode.SingleFile)
    grenvik.add_testscript(script, "")
    script.set_parent(grenvik)
    common = script.add_quarnel(sectionid="commonSetup", logfilepath=logfile, **REQ)
    common.set_parent(script)
    tc = script.add_testcase(tcid="tc1", logfilepath=logfile, name="tc1", **REQ)
    tc.set_parent(script)
    st = tc.add_subtest(subtcid="st1", logfilepath=logfile, **REQ)
    st.set_parent(tc)
    section = tc.add_quarnel(sectionid="setup", logfilepath=logfile, **REQ)
    section.set_parent(tc)
    section.runinfo.set_args(comment="a comment", diag="a diag", **REQ)
    section.runinfo.set_args(pause={"condition": "c", "pausefile": "/p", **REQ}, **REQ)
    section.runinfo.set_args(unpause="1", error={"cause": "script", **REQ}, **REQ)
    tc.initinfo.id.set_args(variance="v1")
    script.stop()
    clean = Clean()
    suite.clean = clean
    clean.start()
    clean.initinfo.set_args(script="aScript", pargs="p", **REQ)
    clean.runinfo.set_args(comment="cleaning", **REQ)
    clean.stop()
    suite.stop()
    return {
        "suite": suite,
        "script": script,
        "initinfo": tc.initinfo,
        "id": tc.initinfo.id,
        "runinfo": section.runinfo,
        "clean": clean,
    }


@pytest.fixture(params=["fresh", "filled"])
def containers(request, tmp_path):
    if request.param == "fresh":
        return fresh()
    logfile = tmp_path / "run.log"
    logfile.write_text("x" * 10)
    return filled(str(logfile))


def is_text(v):
    return isinstance(v, str)


def is_text_or_none(v):
    return v is None or isinstance(v, str)


def is_time_or_none(v):
    return v is None or isinstance(v, datetime.datetime)


def is_duration_or_none(v):
    return v is None or isinstance(v, datetime.timedelta)


def is_list(v):
    return isinstance(v, list)


def of_class(name):
    def check(v):
        return class_name(v) == name

    check.__name__ = "of_class_" + name
    return check


def sendable(v):
    xmlrpc.client.dumps((v,), allow_none=True)
    return True


def is_bool(v):
    return isinstance(v, bool)


def is_bool_or_none(v):
    return v is None or isinstance(v, bool)


def is_op(v):
    return callable(v)


def is_mode(v):
    return isinstance(v, LoggingMode)


# --- what the elements rely on ---------------------------------------------

ELEMENT_FIELDS = [
    ("initinfo", "id", of_class("Id")),
    ("initinfo", "logfile", of_class("LogFile")),
    ("initinfo", "logfile.filepath", is_text),
    ("initinfo", "logfile.attrs", lambda v: {"begin", "size"} <= set(v)),
    ("initinfo", "name", is_text_or_none),
    ("initinfo", "description", is_text),
    ("initinfo", "xref.file", is_text),
    ("initinfo", "set_args", is_op),
    ("id", "attrs", lambda v: "name" in v),
    ("id", "idtypechoice", is_text_or_none),
    ("id", "idtypevalue", is_text_or_none),
    ("id", "set_args", is_op),
    ("runinfo", "set_args", is_op),
    ("suite", "initinfo.params.rerun", is_bool),
    ("suite", "initinfo.params.uniquetid", is_bool),
    ("suite", "initinfo.params.report.sort", is_bool),
    ("suite", "initinfo.params.report.outofrange", is_bool),
    ("suite", "initinfo.params.report.uniquesuites", is_bool),
    ("suite", "initinfo.params.report.count_common_result_summary", is_bool),
    ("suite", "initinfo.params.report.oruk.alignment", is_bool_or_none),
    ("suite", "initinfo.params.report.oruk.traceback", is_bool_or_none),
    ("suite", "initinfo.params.max.errors", lambda v: isinstance(v, (int, str))),
    ("suite", "initinfo.params.max.jobs", lambda v: isinstance(v, (int, str))),
    ("script", "add_testcase", is_op),
    ("script", "add_quarnel", is_op),
    ("script", "initinfo.script.name", is_text_or_none),
    ("script", "_logging", is_mode),
]


@pytest.mark.parametrize("which,path,check", ELEMENT_FIELDS, ids=lambda v: getattr(v, "__name__", str(v)))
def test_element_fields(containers, which, path, check):
    assert check(at(containers[which], path))


# --- what the lifecycle requests rely on -----------------------------------

LIFECYCLE_FIELDS = [
    ("suite", "initinfo.set_args", is_op),
    ("suite", "archivefile", is_text_or_none),
    ("suite", "grenvik", of_class("Grenvik")),
    ("suite", "summary", of_class("Summary")),
    ("suite", "start", is_op),
    ("suite", "stop", is_op),
    ("script", "_logging", is_mode),
    ("script", "summary", of_class("Summary")),
    ("script", "commonSetup", is_list),
    ("script", "commonVerify", is_list),
    ("script", "commonCleanup", is_list),
    ("script", "commonModify", is_list),
    ("script", "testcases", is_list),
    ("script", "tag", lambda v: v == "testscript"),
    ("script", "set_parent", is_op),
    ("script", "stop", is_op),
    ("script", "isstopped", is_op),
    ("script", "set_args", is_op),
    ("script", "get_testcase", is_op),
    ("script", "add_testcase", is_op),
    ("script", "get_quarnel", is_op),
    ("script", "add_quarnel", is_op),
]


@pytest.mark.parametrize("which,path,check", LIFECYCLE_FIELDS, ids=lambda v: getattr(v, "__name__", str(v)))
def test_lifecycle_fields(containers, which, path, check):
    assert check(at(containers[which], path))


# --- what the handler, result and information requests rely on -------------

REQUEST_FIELDS = [
    ("suite", "get_dovrikhandler", is_op),
    ("suite", "get_logfilepath", is_op),
    ("suite", "setuphandlers", is_list),
    ("suite", "prerunhandlers", is_list),
    ("suite", "postrunhandlers", is_list),
    ("suite", "reporthandler", lambda v: v is None or class_name(v) == "DovrikHandlerSection"),
    ("suite", "clean", lambda v: v is None or class_name(v) == "Clean"),
    ("suite", "summary", of_class("Summary")),
    ("suite", "initinfo.params.report.count_common_result_summary", is_bool),
    ("suite", "initinfo.params.report.oruk", of_class("Oruk")),
    ("suite", "initinfo.params.max", of_class("Yordel")),
    ("suite", "initinfo.vund.set_args", is_op),
    ("suite", "initinfo.vund.add_packages", is_op),
    ("suite", "initinfo.set_args", is_op),
    ("suite", "set_args", is_op),
    ("suite", "quelt.set_args", is_op),
    ("suite", "quelt.attributes", is_list),
    ("script", "get_dovrikhandler", is_op),
    ("script", "get_logfilepath", is_op),
    ("script", "pretesthandlers", is_list),
    ("script", "posttesthandlers", is_list),
    ("script", "initinfo.qohandlers", is_list),
    ("script", "initinfo.set_args", is_op),
    ("script", "summary", of_class("Summary")),
    ("script", "set_args", is_op),
    ("runinfo", "set_args", is_op),
    ("initinfo", "set_args", is_op),
    ("clean", "tag", lambda v: v == "clean"),
    ("clean", "start", is_op),
    ("clean", "stop", is_op),
    ("clean", "initinfo.set_args", is_op),
    ("clean", "runinfo.set_args", is_op),
]


@pytest.mark.parametrize("which,path,check", REQUEST_FIELDS, ids=lambda v: getattr(v, "__name__", str(v)))
def test_request_fields(containers, which, path, check):
    assert check(at(containers[which], path))


def test_request_answers_of_suite_and_script_parents(containers):
    assert containers["suite"].get_parent() is None
    assert bool(containers["clean"])
    assert containers["script"].get_logfilepath() == containers["script"].initinfo.logfile.filepath
    assert containers["suite"].get_logfilepath() == ""


# --- what the report writers and queries read ------------------------------

# (container, field path, check). Every field exists from construction: a
# missing one would fail a whole report.
REPORT_FIELDS = [
    ("suite", "grenvik", of_class("Grenvik")),
    ("suite", "summary", of_class("Summary")),
    ("suite", "archivefile", is_text_or_none),
    ("suite", "starttime", is_time_or_none),
    ("suite", "stoptime", is_time_or_none),
    ("suite", "runtime", is_duration_or_none),
    ("suite", "initinfo.name", is_text_or_none),
    ("suite", "initinfo.image", is_text_or_none),
    ("suite", "initinfo.testbed", is_text_or_none),
    ("suite", "initinfo.release", is_text_or_none),
    ("suite", "initinfo.submitter", is_text_or_none),
    ("suite", "initinfo.user", is_text_or_none),
    ("suite", "initinfo.jobid", is_text_or_none),
    ("suite", "initinfo.params.cli", is_text_or_none),
    ("suite", "initinfo.hosts", of_class("Treskol")),
    ("suite", "initinfo.vund.path", is_text_or_none),
    ("suite", "initinfo.vund.version", is_text_or_none),
    ("suite", "quelt.attributes", is_list),
    ("script", "initinfo.taskid", is_text),
    ("script", "initinfo.script.name", is_text_or_none),
    ("script", "initinfo.script.path", is_text_or_none),
    ("script", "initinfo.script.version", is_text_or_none),
    ("script", "initinfo.pargs", is_text_or_none),
    ("script", "initinfo.logfile", of_class("LogFile")),
    ("script", "commonSetup", is_list),
    ("script", "commonVerify", is_list),
    ("script", "commonModify", is_list),
    ("script", "testcases", is_list),
    ("script", "commonCleanup", is_list),
    ("script", "summary", of_class("Summary")),
    ("script", "runtime", is_duration_or_none),
    ("initinfo", "id", of_class("Id")),
    ("initinfo", "name", is_text),
    ("initinfo", "description", is_text),
    ("initinfo", "xref.file", is_text),
    ("initinfo", "pargs", is_text_or_none),
    ("initinfo", "swversion", is_text_or_none),
    ("initinfo", "hwversion", is_text_or_none),
    ("initinfo", "fwversion", is_text_or_none),
    ("initinfo", "tstversion", is_text_or_none),
    ("initinfo", "logfile", of_class("LogFile")),
    ("id", "attrs", lambda v: isinstance(v, dict) and is_text(v["name"])),
    ("id", "idtypevalue", is_text_or_none),
    ("id", "variance", is_text_or_none),
    ("runinfo", "diags.items", lambda v: is_list(v) and all(map(is_text, v)) and sendable(v)),
    ("runinfo", "comments.items", lambda v: is_list(v) and sendable(v)),
    ("runinfo", "errors", lambda v: is_list(v) and sendable(v)),
    ("runinfo", "pauses", lambda v: is_list(v) and all(hasattr(p, "condition") and hasattr(p, "pausefile") for p in v)),
]


@pytest.mark.parametrize("which,path,check", REPORT_FIELDS, ids=lambda v: getattr(v, "__name__", str(v)))
def test_report_fields(containers, which, path, check):
    assert check(at(containers[which], path))


def test_report_fields_of_a_new_container_hold_their_starting_values():
    c = fresh()
    assert (c["initinfo"].name, c["initinfo"].description, c["initinfo"].xref.file) == ("", "", "")
    assert c["id"].attrs == {"name": ""} and c["id"].variance is None
    assert c["suite"].starttime is c["suite"].stoptime is c["suite"].runtime is None
    assert not c["suite"].initinfo.name
    assert c["script"].runtime is None and c["script"].initinfo.logfile.filepath == "/logs/run.log"
    for name in ("commonSetup", "commonVerify", "commonModify", "testcases", "commonCleanup"):
        assert getattr(c["script"], name) == []
    assert c["runinfo"].diags.items == c["runinfo"].comments.items == c["runinfo"].errors == []
    assert bool(c["initinfo"]) and c["suite"].get_parent() is None and c["clean"].get_parent() is None


def test_report_calls_on_a_filled_job(tmp_path):
    logfile = tmp_path / "run.log"
    logfile.write_text("x" * 10)
    c = filled(str(logfile))
    script, suite = c["script"], c["suite"]
    assert script.get_testcase("tc1") is script.testcases[0]
    assert script.get_subtest("st1") is script.testcases[0].subtests[0]
    assert not script.get_testcase("nope") and not script.get_subtest("nope")
    assert script.get_parent() is suite.grenvik
    assert c["id"].attrs["name"] == c["id"].idtypevalue == "tc1" and c["id"].variance == "v1"
    assert c["runinfo"].comments.items == ["a comment"] and c["runinfo"].diags.items == ["a diag"]
    assert c["runinfo"].errors == [{"cause": "script"}]
    assert [(p.condition, p.pausefile) for p in c["runinfo"].pauses] == [("c", "/p")]
    root = ET.Element("root")
    suite.generate_dom(root)
    assert suite.initinfo.generate_simple_elt_dom(root, "name").text == "job1"
    assert root[0].tag == "testsuite"
    # The whole tree writes as text that reads back.
    ET.fromstring(ET.tostring(root))


# --- what the lifecycle requests rely on -----------------------------------


def test_lifecycle_fields_and_calls(tmp_path):
    suite = SuiteContainer()
    assert not suite.initinfo.name
    suite.initinfo.set_args(name="n", jobid="n", submitter="s", user="u", **REQ)
    assert (suite.initinfo.name, suite.initinfo.jobid, suite.initinfo.submitter, suite.initinfo.user) == (
        "n", "n", "s", "u")
    suite.archivefile = "a.tgz"
    assert not suite.grenvik.isstarted()
    suite.summary.weight = 0.75
    suite.start()
    assert isinstance(suite.starttime, datetime.datetime) and suite.starttime.microsecond == 0
    suite.stop()
    assert isinstance(suite.runtime, datetime.timedelta)

    for mode in (LoggingMode.SingleFile, LoggingMode.FilePerTestcase):
        script = ScriptContainer("/logs/x.log", mode)
        assert script._logging is mode
        assert class_name(script.summary) == "Summary"
        for name in ("commonSetup", "commonVerify", "commonCleanup", "commonModify", "testcases"):
            assert getattr(script, name) == []
        script.set_parent(suite.grenvik)
        script.set_args(taskid="T9", **REQ)
        assert script.initinfo.taskid == "T9"
        assert not script.isstopped()
        script.stop()
        assert script.isstopped()
        assert isinstance(str(script), str) and "_logging" not in xml_of(script)
        assert ET.fromstring(xml_of(script))[0].tag == "testscript"


def test_a_script_that_was_never_started_stops_with_a_run_time(clock):
    clock.extend([T0, T1])
    script = ScriptContainer("/logs/x.log", LoggingMode.SingleFile)
    assert script.starttime == T0 and not script.isstarted()
    script.stop()
    assert script.stoptime == T1
    assert script.runtime == datetime.timedelta(seconds=4)


@pytest.mark.parametrize("mode,size_recorded", [(LoggingMode.SingleFile, True), (LoggingMode.FilePerTestcase, False)])
def test_logging_mode_reaches_a_testcase_log_slice_through_its_script(tmp_path, mode, size_recorded):
    log = tmp_path / "run.log"
    log.write_text("x" * 10)
    script = ScriptContainer(str(log), mode)
    tc = script.add_testcase(tcid="tc", logfilepath=str(log), **REQ)
    # The start request opens the slice before it links the testcase.
    tc.start_logfile(str(log))
    tc.set_parent(script)
    assert tc.get_logging_mode() is mode
    with open(log, "a") as f:
        f.write("y" * 5)
    tc.stop_logfile()
    assert int(tc.initinfo.logfile.attrs["begin"]) == 10
    assert int(tc.initinfo.logfile.attrs["size"]) == (5 if size_recorded else -1)


def test_add_testcase_builds_the_testcase_from_the_request():
    script = ScriptContainer("/logs/x.log", LoggingMode.SingleFile)
    tc = script.add_testcase(tcid="tc1", logfilepath="/l", name="Title", description="about", **REQ)
    assert class_name(tc) == "Kavrin"
    assert tc.initinfo.id.attrs["name"] == "tc1" and tc.initinfo.id.idtypechoice == "tc"
    assert (tc.initinfo.name, tc.initinfo.description) == ("Title", "about")
    assert tc.get_parent() is None and script.testcases == [tc]
    with pytest.raises(MissingArgError):
        script.add_testcase(logfilepath="/l")
    with pytest.raises(TypeMismatchError):
        script.add_testcase(tcid=5)
    assert script.testcases == [tc]


class FakeCase:
    """Just what the lookup reads of a testcase."""

    def __init__(self, tcid):
        self.initinfo = type("I", (), {})()
        self.initinfo.id = type("D", (), {})()
        self.initinfo.id.attrs = {"name": tcid}


def test_get_testcase_gives_the_first_match_and_follows_the_list():
    script = ScriptContainer("/logs/x.log", LoggingMode.SingleFile)
    assert script.get_testcase("a") is None
    first, again, other = FakeCase("a"), FakeCase("a"), FakeCase("b")
    script.testcases.extend([first, again])
    assert script.get_testcase("a") is first
    script.testcases.append(other)
    assert script.get_testcase("b") is other
    # A testcase whose identifier changed is no longer found under the old one.
    first.initinfo.id.attrs["name"] = "renamed"
    assert script.get_testcase("a") is again
    assert script.get_testcase("renamed") is first
    # A list that shrank is read again.
    del script.testcases[:2]
    assert script.get_testcase("a") is None and script.get_testcase("b") is other
    script.testcases.clear()
    assert script.get_testcase("b") is None


COMMON = ["commonSetup", "commonVerify", "commonCleanup", "commonModify"]


@pytest.mark.parametrize("sectionid", COMMON + ["mysection", "setup"])
def test_add_quarnel_files_the_section_by_its_id(sectionid):
    script = ScriptContainer("/logs/x.log", LoggingMode.SingleFile)
    assert script.get_quarnel(sectionid) is None
    q = script.add_quarnel(sectionid=sectionid, logfilepath="/l", description="d", **REQ)
    listed = sectionid if sectionid in COMMON else "sections"
    assert getattr(script, listed) == [q]
    assert q.get_parent() is None and q.extra["description"] == "d"
    assert q.tag == (sectionid if sectionid != "mysection" else "section")
    assert script.get_quarnel(sectionid) is q
    # Every kept section is written with the script.
    assert xml_of(script).count("<name>%s</name>" % sectionid) == 1


def test_add_quarnel_without_a_section_id():
    script = ScriptContainer("/logs/x.log", LoggingMode.SingleFile)
    assert script.add_quarnel(sectionid=None, logfilepath="/l") is None
    with pytest.raises(MissingArgError):
        script.add_quarnel(logfilepath="/l")
    assert script.sections == []


def test_scripts_without_task_ids_keep_distinct_text_defaults():
    scripts = [ScriptContainer("/l", LoggingMode.SingleFile) for _ in range(3)]
    ids = [s.initinfo.taskid for s in scripts]
    assert all(isinstance(i, str) and i for i in ids) and len(set(ids)) == 3
    scripts[0].set_args(taskid="")
    scripts[1].set_args(taskid=None)
    assert [s.initinfo.taskid for s in scripts] == ids
    with pytest.raises(TypeMismatchError):
        scripts[2].set_args(taskid=7)
    assert scripts[2].initinfo.taskid == ids[2]


def test_count_common_result_summary_starts_on_and_the_switches_are_assignable():
    params = SuiteContainer().initinfo.params
    assert params.report.count_common_result_summary is True
    assert (params.rerun, params.uniquetid) == (False, False)
    assert (params.report.sort, params.report.outofrange, params.report.uniquesuites) == (False, False, False)
    assert (params.max.errors, params.max.jobs) == (10, -1)
    for path in ("rerun", "uniquetid", "report.sort", "report.outofrange", "report.uniquesuites",
                 "report.count_common_result_summary", "report.oruk.alignment", "report.oruk.traceback"):
        *owner, last = path.split(".")
        setattr(at(params, ".".join(owner)) if owner else params, last, True)
        assert at(params, path) is True
    params.max.errors, params.max.jobs = 5, 2
    assert "<errors>5</errors><jobs>2</jobs>" in xml_of(params)


# --- what the handler, result and information requests rely on -------------


@pytest.mark.parametrize(
    "which,tag,list_name",
    [
        ("suite", "setupHandler", "setuphandlers"),
        ("suite", "prerunHandler", "prerunhandlers"),
        ("suite", "postrunHandler", "postrunhandlers"),
        ("suite", "reportHandler", None),
        ("script", "pretestHandler", "pretesthandlers"),
        ("script", "posttestHandler", "posttesthandlers"),
    ],
)
def test_handler_sections_are_found_by_tag_and_name(which, tag, list_name):
    from kelvor.halvex.handlers import DovrikHandlerSection

    holder = fresh()[which]
    assert not holder.get_dovrikhandler(tag, "h")
    section = DovrikHandlerSection(tag, "h")
    if list_name:
        getattr(holder, list_name).append(section)
    else:
        holder.reporthandler = section
    assert holder.get_dovrikhandler(tag, "h") is section
    assert not holder.get_dovrikhandler(tag, "other")
    other_tag = "kavrinHandler" if which == "suite" else "setupHandler"
    assert not holder.get_dovrikhandler(other_tag, "h")
    assert section.get_tag() in xml_of(holder)


def test_request_fields_of_suite_and_script():
    suite = SuiteContainer()
    assert suite.get_logfilepath() == "" and suite.clean is None and suite.reporthandler is None
    assert suite.get_parent() is None
    assert class_name(suite.initinfo.params.report.oruk) == "Oruk"
    assert class_name(suite.initinfo.params.max) == "Yordel"
    suite.initinfo.set_args(anything=1, **REQ)
    suite.set_args(abort={"time": "now", "type": "15", **REQ}, **REQ)
    assert (suite.abort.time, suite.abort.type) == ("now", "15")
    # One abort per run.
    first = suite.abort
    suite.set_args(abort={"time": "later", **REQ}, **REQ)
    assert suite.abort is first and suite.abort.time == "now"
    suite.set_args(archivefile="a.tgz", sibbrins=["/m/1.txt"], description="x", xref={}, id={}, **REQ)
    assert suite.archivefile == "a.tgz" and [s.location for s in suite.sibbrins] == ["/m/1.txt"]
    suite.initinfo.vund.set_args(path="/aPath/", version="5.3.0", packages=[["aPackage", "1.0"]], **REQ)
    suite.initinfo.vund.add_packages([("Tarrask", "1.1"), ["brisal", "1.2"]])
    assert [(p.name, p.version) for p in suite.initinfo.vund.packages] == [
        ("aPackage", "1.0"), ("Tarrask", "1.1"), ("brisal", "1.2")]
    suite.initinfo.vund.add_packages(None)
    with pytest.raises(TypeError):
        suite.initinfo.vund.add_packages([("only-a-name",)])
    with pytest.raises(TypeMismatchError):
        suite.initinfo.vund.add_packages([("ok", "1"), ("bad", 2)])
    assert len(suite.initinfo.vund.packages) == 3
    suite.initinfo.set_args(host="aHost", params={"cli": "aCli", "errors": "10", "reason": "r", "type": "t",
                                                   "oruk": {"alignment": True, "traceback": False}}, **REQ)
    params = suite.initinfo.params
    assert suite.initinfo.hosts.items == ["aHost"]
    assert (params.cli, params.max.errors, params.report.reason, params.report.type) == ("aCli", "10", "r", "t")
    assert (params.report.oruk.alignment, params.report.oruk.traceback) == (True, False)
    suite.quelt.set_args(dnsname="db", post={"status": "s", "cmd": "c"}, bgPost=False,
                         attributes=[{"name": "a", "value": "1"}, {"name": "b", "value": "2"}], **REQ)
    assert [(a.attrs["name"], a.value) for a in suite.quelt.attributes] == [("a", "1"), ("b", "2")]
    assert (suite.quelt.dnsname, suite.quelt.post.status, suite.quelt.bgPost) == ("db", "s", False)
    suite.quelt.set_args(attributes=[{"name": "c", "value": "3"}])
    assert [a.attrs["name"] for a in suite.quelt.attributes] == ["c"]

    script = ScriptContainer("/logs/x.log", LoggingMode.SingleFile)
    assert script.get_logfilepath() == "/logs/x.log" and script.tag == "testscript"
    assert script.initinfo.qohandlers == []
    script.initinfo.set_args(script={"version": "1.1", "hosk": {"root": "r", "repository": "p"}}, pargs="a",
                             taskid="ignored", **REQ)
    assert (script.initinfo.script.version, script.initinfo.pargs) == ("1.1", "a")
    assert (script.initinfo.script.hosk.root, script.initinfo.script.hosk.repository) == ("r", "p")
    assert script.initinfo.taskid != "ignored"
    script.initinfo.script.name = "demo"
    assert "<name>demo</name>" in xml_of(script)


def test_init_information_takes_the_keys_it_knows():
    info = InitInfo()
    info.set_args(name="n", description="d", fwversion="f", hwversion="h", swversion="s", tstversion="t",
                  interface="eth0", platform="plat", pargs="p", pallox="uut",
                  logfile={"begin": "55", "size": "10"}, xref={"file": "/f", "line": 30},
                  id={"variance": "v", "testplan": "tp", "quelt": {"case": "c1"}},
                  result={"value": "passed"}, scriptname="s", **REQ)
    assert (info.name, info.description, info.platform, info.pargs) == ("n", "d", "plat", "p")
    assert (info.fwversion, info.hwversion, info.swversion, info.tstversion) == ("f", "h", "s", "t")
    assert (info.pallox.value, info.interface.value) == ("uut", "eth0")
    assert info.logfile.attrs == {"begin": "55", "size": "10"}
    assert (info.xref.file, info.xref.line) == ("/f", 30)
    assert (info.id.variance, info.id.testplan, info.id.quelt.case) == ("v", "tp", "c1")
    # The identity is the holder's: the identifier block does not take it.
    info.id.set_args(name="other", idtypevalue="other")
    assert info.id.attrs["name"] == "" and info.id.idtypevalue is None
    # A title given as None stays None; a description given as None is empty.
    info.set_args(name=None, description=None)
    assert (info.name, info.description) == (None, "")
    with pytest.raises(TypeMismatchError):
        info.set_args(platform="new", pargs=3)
    assert info.platform == "plat"


def test_run_information_records_each_entry_and_checks_before_recording():
    ri = RunInfo()
    ri.set_args()
    ri.set_args(comment="c1", diag="d1", pelgrun={"name": "k", "value": "v", **REQ}, **REQ)
    ri.set_args(abort={"condition": "cond", "abortfile": "/a", **REQ}, **REQ)
    ri.set_args(pause={"condition": "p1", "pausefile": "/p1", **REQ}, **REQ)
    ri.set_args(pause={"condition": "p2", **REQ}, **REQ)
    ri.set_args(unpause="1", **REQ)
    ri.set_args(error={"cause": "device", "directory": "/d", "extra": object()}, **REQ)
    assert ri.comments.items == ["c1"] and ri.diags.items == ["d1"]
    assert [(p.attrs["name"], p.value) for p in ri.pelgruns] == [("k", "v")]
    assert [(a.condition, a.abortfile, a.isstarted()) for a in ri.aborts] == [("cond", "/a", True)]
    # An unpause ends the last pause still open.
    assert [p.isstopped() for p in ri.pauses] == [False, True]
    ri.set_args(unpause=1)
    ri.set_args(unpause="1")
    assert [p.isstopped() for p in ri.pauses] == [True, True]
    assert ri.errors == [{"cause": "device", "directory": "/d"}]
    sendable((ri.comments.items, ri.diags.items, ri.errors))

    before = xml_of(ri)
    for bad, error in [
        ({"comment": "lost", "pelgrun": {"name": 1}}, TypeMismatchError),
        ({"diag": "lost", "error": {"cause": "bogus"}}, StrInvalidOptionError),
        ({"comment": "lost", "error": {"directory": "/d"}}, MissingArgError),
        ({"comment": 5}, TypeMismatchError),
        ({"pause": "not a dict"}, TypeMismatchError),
    ]:
        with pytest.raises(error):
            ri.set_args(**bad)
    assert xml_of(ri) == before


def test_run_information_xml():
    ri = RunInfo()
    assert xml_of(ri) == "<parent><runinfo /></parent>"
    ri.set_args(comment="c", diag="d", pelgrun={"name": "k", "value": "v"}, error={"cause": "info"})
    node = ET.fromstring(xml_of(ri))[0]
    assert [child.tag for child in node] == ["comment", "diag", "pelgrun", "error"]
    assert node.find("error/cause").text == "info"


def test_clean_section():
    clean = Clean()
    assert clean and clean.tag == "clean" and clean.get_parent() is None
    clean.start()
    clean.initinfo.set_args(script="aScript", pargs="pargs", **REQ)
    clean.runinfo.set_args(comment="aComment", **REQ)
    clean.stop()
    node = ET.fromstring(xml_of(clean))[0]
    assert node.tag == "clean"
    assert [child.tag for child in node] == ["starttime", "initinfo", "runinfo", "stoptime", "runtime"]
    assert node.find("initinfo/script").text == "aScript" and node.find("runinfo/comment").text == "aComment"
    with pytest.raises(TypeError):
        Clean(1)


# --- named values from remote requests -------------------------------------

HOSTILE_KEYS = ["_parent", "_logging", "_isstarted", "_isstopped", "tag", "attrs", "children", "summary",
                "grenvik", "testcases", "commonSetup", "sections", "comments", "diags", "errors", "pauses",
                "pelgruns", "items", "_tcindex", "_tcseen", "initinfo", "runinfo", "clean", "__class__",
                "__dict__", "set_args", "generate_dom", "get_testcase", "stop", "self", "args_def", "restrict"]

# The suite parameters take the error limit under this name.
ACCEPTED = {"Params": {"errors"}}


def every_container():
    c = fresh()
    suite, script = c["suite"], c["script"]
    return [suite, suite.initinfo, suite.initinfo.params, suite.initinfo.params.report, suite.initinfo.vund,
            suite.quelt, script, script.initinfo, script.initinfo.script, c["initinfo"], c["id"], c["runinfo"],
            c["clean"].initinfo, c["clean"].runinfo]


@pytest.mark.parametrize("key", HOSTILE_KEYS)
def test_hostile_keys_change_nothing(key):
    marker = object()
    for container in every_container():
        if key in ACCEPTED.get(class_name(container), ()):
            continue
        cls, fields, text = type(container), dict(vars(container)), xml_of(container)
        container.set_args(**{key: marker})
        assert type(container) is cls
        assert vars(container).keys() == fields.keys()
        assert all(vars(container)[name] is value for name, value in fields.items())
        assert xml_of(container) == text


def test_all_hostile_keys_at_once_and_methods_stay_the_class_ones():
    marker = object()
    for container in every_container():
        before = xml_of(container)
        accepted = ACCEPTED.get(class_name(container), ())
        container.set_args(**{key: marker for key in HOSTILE_KEYS if key not in accepted})
        assert xml_of(container) == before
        assert "set_args" not in vars(container) and "generate_dom" not in vars(container)


# --- loading ----------------------------------------------------------------


@pytest.mark.parametrize(
    "package,names",
    [
        ("kelvor.halvex.testsuite", ["TestSuite"]),
        ("kelvor.halvex.testscript", ["TestScript"]),
        ("kelvor.halvex.runinfo", ["RunInfo"]),
        ("kelvor.halvex.initinfo", ["InitInfo"]),
        ("kelvor.halvex.initinfo.id", ["Id"]),
        ("kelvor.halvex.clean", ["Clean"]),
    ],
)
def test_packages_load_no_element_module_until_the_container_is_used(subprocess_env, package, names):
    code = (
        "import sys, importlib\n"
        "pkg = importlib.import_module(%r)\n"
        "compiled = [m for m, mod in list(sys.modules.items())\n"
        "            if m.startswith('kelvor') and str(getattr(mod, '__file__', '')).endswith('.so')]\n"
        "assert compiled == [], compiled\n"
        "for name in %r:\n"
        "    cls = getattr(pkg, name)\n"
        "    assert cls.__module__ == %r, cls.__module__\n"
        "    cls() if name != 'TestScript' else cls('/l', None)\n"
        "try:\n"
        "    pkg.NoSuchName\n"
        "except AttributeError:\n"
        "    pass\n"
        "else:\n"
        "    raise SystemExit('missing name found')\n"
    ) % (package, names, package)
    done = subprocess.run([sys.executable, "-c", code], env=subprocess_env, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr


def test_containers_are_report_elements():
    for container in every_container():
        assert isinstance(container, Brastel)
