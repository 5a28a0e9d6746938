"""Infrastructure leaf elements: log-file and cross references, pauses,
checkpoints, error records and images."""

import datetime
import xml.etree.ElementTree as ET

import pytest

import kelvor.utils.utils
from kelvor.halvex import LoggingMode
from kelvor.halvex import utils as hutils
from kelvor.halvex.dovrik import Checkpoint, ErrorType, Image, LogFile, Pause, XRef
from kelvor.halvex.exceptions.wembrix import MissingArgError, StrInvalidOptionError, TypeMismatchError
from kelvor.halvex.toplevel.brastel import Brastel

T0 = datetime.datetime(2024, 5, 6, 10, 0, 0, 700000)
T1 = datetime.datetime(2024, 5, 6, 10, 0, 0, 700250)
T2 = datetime.datetime(2024, 5, 6, 10, 7, 3, 400000)


@pytest.fixture
def clock(monkeypatch):
    """A clock that gives the queued times, one per reading."""
    times = []
    monkeypatch.setattr(kelvor.utils.utils, "get_time", lambda: times.pop(0))
    return times


def written(element):
    parent = ET.Element("parent")
    assert element.generate_dom(parent) is None
    return "".join(ET.tostring(child, encoding="unicode") for child in parent)


def filled(element, **kwargs):
    element.set_args(**kwargs)
    return element


@pytest.mark.parametrize(
    "make, xml",
    [
        (lambda: LogFile(), '<logfile begin="0" size="-1" />'),
        (lambda: LogFile("info"), '<info begin="0" size="-1" />'),
        (lambda: LogFile(tag="info", begin="10", filepath="/logs/TaskLog.run"),
         '<info begin="10" size="-1">TaskLog.run</info>'),
        (lambda: LogFile(size=0, begin=7), '<logfile begin="7" size="0" />'),
        (lambda: filled(LogFile(), begin=120, size=35, filepath="/x/y/run.log"),
         '<logfile begin="120" size="35">run.log</logfile>'),
        (lambda: filled(LogFile(), begin=None), '<logfile begin="None" size="-1" />'),
        (lambda: XRef(), "<xref><file /><line /></xref>"),
        (lambda: XRef("src", file="a.py", line="12"), "<src><file>a.py</file><line>12</line></src>"),
        (lambda: XRef(file=None), "<xref><line /></xref>"),
        (lambda: filled(XRef(), file="t.py", line=40), "<xref><file>t.py</file><line>40</line></xref>"),
        (lambda: Checkpoint(), "<checkpoint><name /><result /></checkpoint>"),
        (lambda: Checkpoint(name="cp1", result="passed", clienthost="h", pid="9"),
         "<checkpoint><name>cp1</name><result>passed</result></checkpoint>"),
        (lambda: ErrorType(), '<error><info begin="0" size="-1" /></error>'),
        (lambda: filled(ErrorType(cause="device"), cause="script", directory="/d"),
         '<error><info begin="0" size="-1" /></error>'),
        (lambda: Image(), "<image><name /><directory /></image>"),
        (lambda: filled(Image(), name="img.bin", directory="/images"),
         "<image><name>img.bin</name><directory>/images</directory></image>"),
    ],
)
def test_xml_forms(make, xml):
    assert written(make()) == xml


def test_error_record_writes_its_reference_slice():
    err = ErrorType(cause="device")
    err.logfile.set_args(begin=3, size=44, filepath="/logs/dev.log")
    assert written(err) == '<error><info begin="3" size="44">dev.log</info></error>'
    assert err.get_children() == ["cause", "logfile"]


def test_log_file_name_comes_from_package_helper(monkeypatch):
    seen = []
    monkeypatch.setattr(hutils, "get_file_name", lambda path: seen.append(path) or "NAME")
    assert written(LogFile()) == '<logfile begin="0" size="-1">NAME</logfile>'
    assert seen == [""]


def test_pause_xml_and_timing(clock):
    clock += [T0, T1]
    pause = Pause(condition="cond", ignored=1)
    assert list(vars(pause)) == ["tag", "starttime", "condition", "pausefile", "stoptime", "runtime"]
    assert pause.runtime == T1 - T0
    assert written(pause) == (
        "<pause><starttime>2024-05-06T10:00:00</starttime><condition>cond</condition><pausefile />"
        "<stoptime>2024-05-06T10:00:00</stoptime><runtime>0:00:00</runtime></pause>"
    )
    # The first call starts it (whole seconds); a second neither restarts it
    # nor reads the clock.
    clock += [T2]
    pause.set_args()
    assert pause.isstarted() and pause.starttime == T2.replace(microsecond=0)
    pause.set_args(pausefile="/tmp/p")
    assert pause.starttime == T2.replace(microsecond=0) and pause.pausefile == "/tmp/p"
    assert (pause.stoptime, pause.runtime) == (T1, T1 - T0)
    assert clock == []


def test_pause_not_started_when_validation_fails(clock):
    clock += [T0, T1]
    pause = Pause()
    with pytest.raises(TypeMismatchError):
        pause.set_args(condition=5)
    assert not pause.isstarted() and pause.starttime == T0


# (element factory, set_args values, error or None, fields expected afterwards)
SET_ARGS_CASES = [
    # LogFile: presence decides; a failed check changes nothing.
    (LogFile, {"begin": 0, "size": "5"}, None, {"attrs": {"begin": 0, "size": "5"}, "filepath": ""}),
    (LogFile, {"size": 5}, None, {"attrs": {"begin": 0, "size": 5}, "filepath": ""}),
    (LogFile, {"filepath": "", "begin": None}, None, {"attrs": {"begin": None, "size": -1}, "filepath": ""}),
    (LogFile, {"begin": 1.5, "filepath": "/p"}, TypeMismatchError, {"attrs": {"begin": 0, "size": -1}, "filepath": ""}),
    (LogFile, {"size": 4, "filepath": 3}, TypeMismatchError, {"attrs": {"begin": 0, "size": -1}, "filepath": ""}),
    (LogFile, {"clienthost": "h", "pid": 1}, None, {"attrs": {"begin": 0, "size": -1}, "filepath": ""}),
    # XRef: only true values are kept.
    (XRef, {"file": "", "line": 0}, None, {"file": "", "line": ""}),
    (XRef, {"file": "a.py"}, None, {"file": "a.py", "line": ""}),
    (XRef, {"file": None, "line": 9}, None, {"file": "", "line": 9}),
    (XRef, {"file": "a.py", "line": "12"}, TypeMismatchError, {"file": "", "line": ""}),
    # Checkpoint
    (Checkpoint, {"result": "passed"}, None, {"name": "", "result": "passed"}),
    (Checkpoint, {"name": None, "pid": 3}, None, {"name": None, "result": ""}),
    (Checkpoint, {"name": "n", "result": 1}, TypeMismatchError, {"name": "", "result": ""}),
    # ErrorType: the cause is required and must be one of three, exactly.
    (ErrorType, {"cause": "device", "name": "x"}, None, {"cause": "device"}),
    (ErrorType, {"cause": None}, None, {"cause": None}),
    (ErrorType, {"cause": "Script"}, StrInvalidOptionError, {"cause": "info"}),
    (ErrorType, {"directory": "/d"}, MissingArgError, {"cause": "info"}),
    (ErrorType, {"cause": "info", "directory": 2}, TypeMismatchError, {"cause": "info"}),
    # Image: the name is required.
    (Image, {"directory": "/d"}, MissingArgError, {"name": "", "directory": ""}),
    (Image, {"name": "n", "directory": None}, None, {"name": "n", "directory": None}),
    (Image, {"name": 3}, TypeMismatchError, {"name": "", "directory": ""}),
]


@pytest.mark.parametrize("make, kwargs, error, fields", SET_ARGS_CASES)
def test_set_args(make, kwargs, error, fields):
    element = make()
    if error is None:
        assert element.set_args(**kwargs) is None
    else:
        with pytest.raises(error):
            element.set_args(**kwargs)
    for name, value in fields.items():
        assert getattr(element, name) == value, name


def test_error_record_fields():
    err = ErrorType(cause="bogus")  # the constructor checks nothing
    assert list(vars(err)) == ["tag", "cause", "logfile", "children", "_cause_options"]
    assert err.cause == "bogus" and err._cause_options == ["script", "device", "info"]
    assert isinstance(err.logfile, LogFile) and err.logfile.tag == "info"
    err.set_args(cause="script", directory="/d")
    assert list(vars(err))[-1] == "directory"
    assert not hasattr(err, "name")
    assert ErrorType()._cause_options is not err._cause_options


def test_constructors_take_the_right_arguments():
    assert LogFile(begin="1").attrs == {"begin": "1", "size": -1}
    with pytest.raises(TypeMismatchError):
        LogFile(begin=1.5)
    with pytest.raises(TypeError, match="multiple values for argument 'tag'"):
        LogFile("a", tag="b")
    assert XRef(line=object, other=1).line is object
    for cls in (Pause, Checkpoint, ErrorType, Image):
        with pytest.raises(TypeError, match="takes 1 positional argument"):
            cls("x")
        with pytest.raises(TypeError, match="takes 1 positional argument"):
            cls().set_args("x")


def test_log_file_logging_mode():
    ref = LogFile()
    assert ref.get_logging_mode() is LoggingMode.SingleFile

    class Owner(Brastel):
        _logging = LoggingMode.FilePerTestcase

    ref.set_parent(Owner())
    assert ref.get_logging_mode() is LoggingMode.FilePerTestcase

    class Broken(Brastel):
        def get_logging_mode(self):
            raise RuntimeError("no mode")

    ref.set_parent(Broken())
    assert ref.get_logging_mode() is LoggingMode.SingleFile


def test_log_file_slice_through_owner(tmp_path):
    """A section-like owner fills the reference's path, begin and size."""
    log = tmp_path / "run.log"
    log.write_bytes(b"x" * 100)

    class Owner(Brastel):
        def __init__(self):
            self.logfile = LogFile()

    owner = Owner()
    owner.start_logfile(str(log))
    with log.open("ab") as f:
        f.write(b"y" * 23)
    owner.stop_logfile()
    assert written(owner.logfile) == '<logfile begin="100" size="23">run.log</logfile>'


@pytest.mark.parametrize(
    "begin, size",
    [
        # A request's logfile values may set "begin" to anything: a value that
        # is no whole number leaves "size" as it was and the stop succeeds.
        (None, 7),
        ("abc", 7),
        ("1.5", 7),
        # A whole number, as text or integer, is read as one.
        ("100", 23),
        (100, 23),
    ],
)
def test_stop_with_any_begin(tmp_path, begin, size):
    log = tmp_path / "run.log"
    log.write_bytes(b"x" * 123)

    class Owner(Brastel):
        def __init__(self):
            self.logfile = LogFile()

    owner = Owner()
    owner.logfile.set_args(begin=begin, size=7, filepath=str(log))
    assert owner.stop_logfile() is None
    assert owner.logfile.attrs == {"begin": begin, "size": size}
