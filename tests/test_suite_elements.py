"""Job execution, script handler declaration, suite abort, mail attachment,
roll-up result and result summary elements."""

import datetime
import logging
import xml.etree.ElementTree as ET

import pytest

import kelvor.halvex.runinfo
import kelvor.utils.utils
from kelvor.halvex.exceptions.fennore import InvalidOptionError
from kelvor.halvex.exceptions.wembrix import TypeMismatchError
from kelvor.halvex.results.fasquel import Fasquel
from kelvor.halvex.results.lorrimac import Lorrimac
from kelvor.halvex.testscript.result import Result
from kelvor.halvex.testscriptinitinfo.nollath import Nollath
from kelvor.halvex.testsuite.glavin import Glavin
from kelvor.halvex.testsuite.grenvik import Grenvik
from kelvor.halvex.testsuite.sibbrin import Sibbrin
from kelvor.halvex.toplevel.brastel import Brastel

T0 = datetime.datetime(2024, 5, 6, 10, 0, 0, 700000)
T1 = datetime.datetime(2024, 5, 6, 10, 0, 0, 700300)
T2 = datetime.datetime(2024, 5, 6, 10, 0, 3, 0)
T3 = datetime.datetime(2024, 5, 6, 11, 2, 5, 900000)
NOLLATH_LOGGER = "kelvor.halvex.testscriptinitinfo.nollath"
BAD_TYPE = "type of qohandler in a testscript should be testcase or section. %s is not a valid value"


class RunInfoDouble(Brastel):
    def __init__(self):
        self.tag = "runinfo"

    def set_args(self, **kwargs):
        pass


class Script(Brastel):
    """Test script container double: records set_args, can be stopped."""

    def __init__(self, name="s", fail=False):
        self.tag = "testscript"
        self.name = name
        self._calls = []
        self._fail = fail

    def get_children(self):
        return ["name"]

    def set_args(self, **kwargs):
        self._calls.append(kwargs)
        if self._fail:
            raise ValueError("refused")


@pytest.fixture
def clock(monkeypatch):
    times = []
    monkeypatch.setattr(kelvor.utils.utils, "get_time", lambda: times.pop(0))
    return times


@pytest.fixture(autouse=True)
def runinfo(monkeypatch):
    monkeypatch.setattr(kelvor.halvex.runinfo, "RunInfo", RunInfoDouble, raising=False)


def written(element):
    parent = ET.Element("parent")
    assert element.generate_dom(parent) is None
    return "".join(ET.tostring(child, encoding="unicode") for child in parent)


# --- job execution -----------------------------------------------------------

def test_job_execution_fresh(clock):
    clock += [T0, T1]
    g = Grenvik()
    assert list(vars(g)) == ["tag", "starttime", "testscripts", "stoptime", "runtime", "result", "runinfo"]
    assert Grenvik.children == ["starttime", "runinfo", "testscripts", "result", "stoptime", "runtime"]
    assert (g.starttime, g.stoptime, g.runtime, g.testscripts) == (T0, T1, T1 - T0, [])
    assert isinstance(g.result, Result) and isinstance(g.runinfo, RunInfoDouble)
    assert written(g) == (
        "<grenvik><starttime>2024-05-06T10:00:00</starttime><runinfo />"
        '<result mode="auto" /><stoptime>2024-05-06T10:00:00</stoptime><runtime>0:00:00</runtime></grenvik>'
    )
    clock += [T0, T1]
    assert not g.isstarted() and Grenvik().result is not g.result


def test_job_execution_with_scripts_follows_children_order(clock):
    clock += [T0, T1, T2, T3]
    g = Grenvik()
    g.start()
    a, b = Script("a"), Script("b")
    g.add_testscript(a, "7")
    g.add_testscript(b)
    g.add_testscript(a)  # listed (and written) twice: nothing is checked
    g.result.set_args(value="passed")
    g.stop()
    assert g.testscripts == [a, b, a]
    assert written(g) == (
        "<grenvik><starttime>2024-05-06T10:00:03</starttime><runinfo />"
        "<testscript><name>a</name></testscript><testscript><name>b</name></testscript>"
        "<testscript><name>a</name></testscript>"
        '<result mode="auto">passed</result><stoptime>2024-05-06T11:02:05</stoptime>'
        "<runtime>1:02:02</runtime></grenvik>"
    )


@pytest.mark.parametrize(
    "args, kwargs, calls",
    [
        ((), {}, []),
        (("",), {}, []),
        ((None,), {}, []),
        (("0",), {}, [{"taskid": "0"}]),
        ((), {"taskid": "job-12"}, [{"taskid": "job-12"}]),
    ],
)
def test_add_testscript_task_id(args, kwargs, calls):
    g = Grenvik()
    ts = Script()
    assert g.add_testscript(ts, *args, **kwargs) is None
    assert g.testscripts == [ts] and ts._calls == calls


def test_add_testscript_failure_leaves_script_listed():
    g = Grenvik()
    ts = Script(fail=True)
    with pytest.raises(ValueError, match="refused"):
        g.add_testscript(ts, "3")
    assert g.testscripts == [ts]
    with pytest.raises(TypeError):
        g.add_testscript()


@pytest.mark.parametrize(
    "stopped, closed",
    [((), True), ((False,), False), ((True,), True), ((True, False), False), ((False, True), True)],
)
def test_is_last_testscript_closed(stopped, closed):
    g = Grenvik()
    for flag in stopped:
        ts = Script()
        if flag:
            ts.stop()
        g.add_testscript(ts)
    assert g.is_last_testscript_closed() is closed


def test_is_last_testscript_closed_gives_a_boolean():
    class Odd(Script):
        def isstopped(self):
            return 1

    g = Grenvik()
    g.add_testscript(Odd())
    assert g.is_last_testscript_closed() is True


# --- script handler declaration ---------------------------------------------

def nollath_xml(n):
    return written(n)


@pytest.mark.parametrize(
    "kwargs, xml",
    [
        ({}, "<qohandler><name /><type>testcase</type><criteria /></qohandler>"),
        ({"type": "section", "criteria": "error"},
         "<qohandler><name /><type>section</type><criteria>error</criteria></qohandler>"),
        ({"name": 5, "pid": 3}, "<qohandler><name>5</name><type>testcase</type><criteria /></qohandler>"),
        ({"name": None, "criteria": "fail"}, "<qohandler><type>testcase</type><criteria>fail</criteria></qohandler>"),
    ],
)
def test_declaration_constructor(kwargs, xml):
    n = Nollath(**kwargs)
    assert list(vars(n)) == ["log", "tag", "name", "type", "criteria", "children"]
    assert n.log is logging.getLogger(NOLLATH_LOGGER)
    assert n.children == ["name", "type", "criteria"]
    assert nollath_xml(n) == xml
    assert repr(n) == "Nollath"


@pytest.mark.parametrize("bad", ["Testcase", "subtest", None, 5, ""])
def test_declaration_constructor_refuses_type(caplog, bad):
    caplog.set_level(logging.ERROR, logger=NOLLATH_LOGGER)
    with pytest.raises(InvalidOptionError) as info:
        Nollath(name="h", type=bad)
    assert info.value.faultCode == 104
    assert info.value.faultString == "Invalid option for a certain field/element"
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        (NOLLATH_LOGGER, logging.ERROR, BAD_TYPE % (bad,))
    ]


@pytest.mark.parametrize(
    "kwargs, error, logged, fields",
    [
        ({"type": "section", "clienthost": "h"}, None, None, ("old", "section", "c0")),
        ({"name": "cleanup", "criteria": "fail"}, None, None, ("cleanup", "testcase", "fail")),
        ({"type": "Testcase"}, InvalidOptionError, "Testcase", ("old", "testcase", "c0")),
        ({"type": None}, InvalidOptionError, "None", ("old", "testcase", "c0")),
        # name and criteria are stored before the type is refused
        ({"name": "cleanup", "criteria": "fail", "type": "testscript"}, InvalidOptionError, "testscript",
         ("cleanup", "testcase", "fail")),
        ({"name": "new", "type": 5}, TypeMismatchError, None, ("old", "testcase", "c0")),
        ({"name": 5}, TypeMismatchError, None, ("old", "testcase", "c0")),
        ({"criteria": ["x"]}, TypeMismatchError, None, ("old", "testcase", "c0")),
    ],
)
def test_declaration_set_args(caplog, kwargs, error, logged, fields):
    n = Nollath()
    n.set_args(name="old", criteria="c0")
    caplog.set_level(logging.ERROR, logger=NOLLATH_LOGGER)
    if error:
        with pytest.raises(error):
            n.set_args(**kwargs)
    else:
        assert n.set_args(**kwargs) is None
    assert (n.name, n.type, n.criteria) == fields
    messages = [r.getMessage() for r in caplog.records if r.name == NOLLATH_LOGGER]
    assert messages == ([BAD_TYPE % logged] if logged else [])


def test_declaration_takes_named_values_only():
    with pytest.raises(TypeError, match="takes 1 positional argument"):
        Nollath("h")
    with pytest.raises(TypeError, match="takes 1 positional argument"):
        Nollath().set_args("h")


# --- suite abort, mail attachment, roll-up result, result summary ----------

def filled(element, **fields):
    for name, value in fields.items():
        setattr(element, name, value)
    return element


@pytest.mark.parametrize(
    "make, xml",
    [
        (Glavin, "<abort><time /><type /></abort>"),
        (lambda: filled(Glavin(), time="2024-05-06 10:00:00", type="15"),
         "<abort><time>2024-05-06 10:00:00</time><type>15</type></abort>"),
        (lambda: filled(Glavin(), time=None), "<abort><type /></abort>"),
        (Sibbrin, "<sibbrin />"),
        (lambda: filled(Sibbrin(), location="/logs/capture.pcap"), "<sibbrin>/logs/capture.pcap</sibbrin>"),
        (lambda: filled(Sibbrin(), location=None), "<sibbrin>None</sibbrin>"),
        (lambda: filled(Sibbrin(), location=True), "<sibbrin>True</sibbrin>"),
        (Fasquel, "<fasquel><value /></fasquel>"),
        (lambda: filled(Fasquel(), value="passed"), "<fasquel><value>passed</value></fasquel>"),
        (Lorrimac, "<lorrimac><NumAbort /><NumPass /><NumBlock /><NumSkip /><NumPauses /><NumCleans />"
                   "<NumReloads /><NumCrashes /></lorrimac>"),
        (lambda: filled(Lorrimac(), NumPass=5, NumCrashes="1"),
         "<lorrimac><NumAbort /><NumPass>5</NumPass><NumBlock /><NumSkip /><NumPauses /><NumCleans />"
         "<NumReloads /><NumCrashes>1</NumCrashes></lorrimac>"),
    ],
)
def test_small_element_xml(make, xml):
    assert written(make()) == xml


@pytest.mark.parametrize(
    "kwargs, error, fields",
    [
        ({"type": "9"}, None, {"time": "", "type": "9"}),
        ({"time": None}, None, {"time": None, "type": ""}),
        ({"time": "t", "type": "2", "clienthost": "h", "pid": "1"}, None, {"time": "t", "type": "2"}),
        ({"time": 12, "type": "2"}, TypeMismatchError, {"time": "", "type": ""}),
        ({"type": 15}, TypeMismatchError, {"time": "", "type": ""}),
    ],
)
def test_suite_abort_set_args(kwargs, error, fields):
    a = Glavin()
    if error:
        with pytest.raises(error):
            a.set_args(**kwargs)
    else:
        assert a.set_args(**kwargs) is None
    assert {"time": a.time, "type": a.type} == fields


@pytest.mark.parametrize("cls", [Glavin, Sibbrin, Fasquel, Lorrimac, Grenvik])
def test_constructors_take_no_arguments(cls):
    with pytest.raises(TypeError):
        cls(1)
    with pytest.raises(TypeError):
        cls(x=1)
    assert isinstance(cls(), Brastel)
    assert not hasattr(cls(), "attrs") or cls().attrs is None


def test_small_element_field_order():
    assert list(vars(Glavin())) == ["tag", "time", "type"]
    assert list(vars(Sibbrin())) == ["tag", "location"]
    assert list(vars(Fasquel())) == ["tag", "value"]
    assert list(vars(Lorrimac())) == ["tag", "NumAbort", "NumPass", "NumBlock", "NumSkip", "NumPauses",
                                      "NumCleans", "NumReloads", "NumCrashes"]
    for cls in (Sibbrin, Fasquel, Lorrimac):
        assert not hasattr(cls(), "set_args")
