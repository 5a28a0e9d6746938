"""Handler run records and infrastructure handler sections."""

import datetime
import xml.etree.ElementTree as ET

import pytest

import kelvor.halvex.runinfo
import kelvor.utils.utils
from kelvor.halvex.dovrik import LogFile
from kelvor.halvex.exceptions.wembrix import TypeMismatchError
from kelvor.halvex.handlers import DovrikHandlerInitInfo, DovrikHandlerSection, QoHandler
from kelvor.halvex.toplevel.brastel import Brastel

T0 = datetime.datetime(2024, 5, 6, 10, 0, 0, 700000)
T1 = datetime.datetime(2024, 5, 6, 10, 0, 0, 700040)
T2 = datetime.datetime(2024, 5, 6, 10, 0, 9, 100000)
TIMES = ("<starttime>2024-05-06T10:00:00</starttime>", "<stoptime>2024-05-06T10:00:00</stoptime>",
         "<runtime>0:00:00</runtime>")


class RunInfoDouble(Brastel):
    """Smallest run information: writes "runinfo" and keeps nothing."""

    made = 0

    def __init__(self):
        RunInfoDouble.made += 1
        self.tag = "runinfo"

    def set_args(self, **kwargs):
        pass


@pytest.fixture
def clock(monkeypatch):
    times = []
    monkeypatch.setattr(kelvor.utils.utils, "get_time", lambda: times.pop(0))
    return times


@pytest.fixture
def runinfo(monkeypatch):
    monkeypatch.setattr(kelvor.halvex.runinfo, "RunInfo", RunInfoDouble, raising=False)
    RunInfoDouble.made = 0
    return RunInfoDouble


def written(element):
    parent = ET.Element("parent")
    assert element.generate_dom(parent) is None
    return "".join(ET.tostring(child, encoding="unicode") for child in parent)


@pytest.mark.parametrize(
    "args, tag",
    [((), "qohandler"), ((None,), "qohandler"), (("",), "qohandler"), (("section_handler",), "section_handler"),
     ((0,), "qohandler")],
)
def test_handler_run_fresh(clock, args, tag):
    clock += [T0, T1]
    h = QoHandler(*args)
    assert list(vars(h).items()) == [("tag", tag), ("starttime", T0), ("name", ""), ("condition", ""),
                                     ("runinfo", None), ("stoptime", T1), ("runtime", T1 - T0)]
    start, stop, run = TIMES
    assert written(h) == f"<{tag}>{start}<name /><condition />{stop}{run}</{tag}>"
    assert repr(h) == "QoHandler"


@pytest.mark.parametrize(
    "kwargs, error, name, condition",
    [
        ({"name": "h1", "condition": "fail|error", "clienthost": "x", "pid": "1", "tag": "t"}, None, "h1",
         "fail|error"),
        ({"condition": "fail"}, None, "old", "fail"),
        ({"name": None}, None, None, "c"),
        ({"condition": 3}, TypeMismatchError, "old", "c"),
        ({"name": "new", "condition": b"x"}, TypeMismatchError, "old", "c"),
    ],
)
def test_handler_run_set_args(kwargs, error, name, condition):
    h = QoHandler()
    h.set_args(name="old", condition="c")
    if error:
        with pytest.raises(error):
            h.set_args(**kwargs)
    else:
        assert h.set_args(**kwargs) is None
    assert (h.tag, h.name, h.condition) == ("qohandler", name, condition)
    xml = written(h)
    assert ("<name>" in xml or "<name />" in xml) == (name is not None)


def test_handler_run_with_run_information(runinfo):
    h = QoHandler()
    h.runinfo = runinfo()
    assert [c.tag for c in ET.fromstring(written(h))] == ["starttime", "name", "condition", "runinfo",
                                                           "stoptime", "runtime"]


@pytest.mark.parametrize(
    "args, kwargs, tag, name",
    [
        (("setupHandler",), {}, "setupHandler", "noname"),
        (("", ""), {}, "dovrikhandler", "noname"),
        ((), {}, "dovrikhandler", "noname"),
        (("kavrinHandler", "h1"), {}, "kavrinHandler", "h1"),
        ((), {"name": "h2", "tag": "pretestcaseHandler"}, "pretestcaseHandler", "h2"),
        ((None, None), {}, "dovrikhandler", "noname"),
    ],
)
def test_infrastructure_section_fresh(clock, runinfo, args, kwargs, tag, name):
    clock += [T0, T1]
    s = DovrikHandlerSection(*args, **kwargs)
    assert list(vars(s)) == ["tag", "name", "starttime", "error", "stoptime", "runtime", "runinfo", "initinfo"]
    assert (s.tag, s.name, s.error, s.runtime) == (tag, name, None, T1 - T0)
    assert isinstance(s.runinfo, RunInfoDouble) and isinstance(s.initinfo, DovrikHandlerInitInfo)
    start, stop, run = TIMES
    assert written(s) == (f'<{tag}><name>{name}</name>{start}{stop}{run}<runinfo />'
                          f'<initinfo><logfile begin="0" size="-1" /></initinfo></{tag}>')
    assert repr(s) == str(s) == f"DovrikHandlerSection(tag='{tag}', name='{name}')"


def test_section_printed_form_and_error_child(runinfo):
    s = DovrikHandlerSection(tag="posttestHandler")
    assert repr(s) == "DovrikHandlerSection(tag='posttestHandler', name='noname')"
    s.error = "boom"
    assert [c.tag for c in ET.fromstring(written(s))] == ["name", "starttime", "error", "stoptime", "runtime",
                                                           "runinfo", "initinfo"]
    assert not hasattr(s, "set_args")


def test_run_information_looked_up_per_section(monkeypatch, runinfo):
    DovrikHandlerSection()
    DovrikHandlerSection()
    assert runinfo.made == 2

    class Other(RunInfoDouble):
        pass

    monkeypatch.setattr(kelvor.halvex.runinfo, "RunInfo", Other)
    assert type(DovrikHandlerSection().runinfo) is Other


def test_section_log_slice_lies_in_its_init_information(tmp_path, clock, runinfo):
    log = tmp_path / "TaskLog.job"
    log.write_bytes(b"a" * 64)
    clock += [T0, T1, T0, T2]
    s = DovrikHandlerSection("setupHandler")
    s.start()
    s.start_logfile(str(log))
    assert s.get_logfilepath() == str(log)
    with log.open("ab") as f:
        f.write(b"b" * 10)
    s.stop()
    s.stop_logfile()
    root = ET.fromstring(written(s))
    assert root.find("logfile") is None
    ref = root.find("initinfo/logfile")
    assert ref.attrib == {"begin": "64", "size": "10"} and ref.text == "TaskLog.job"
    assert root.find("runtime").text == "0:00:09"


def test_init_information():
    info = DovrikHandlerInitInfo()
    assert list(vars(info)) == ["tag", "logfile"] and info.tag == "initinfo"
    assert isinstance(info.logfile, LogFile) and info.logfile.tag == "logfile"
    assert written(info) == '<initinfo><logfile begin="0" size="-1" /></initinfo>'
    assert DovrikHandlerInitInfo().logfile is not info.logfile
    with pytest.raises(TypeError):
        DovrikHandlerInitInfo("x")
    with pytest.raises(TypeError):
        QoHandler("a", "b")
