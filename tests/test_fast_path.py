"""The base element's direct paths: replaced operations still take part,
replaced outside helpers still take effect, date-time texts never change,
the collector is paused only while a tree is written, and the log slice
survives a "begin" that is no number."""

import datetime
import gc
import random
import struct
import xml.etree.ElementTree as ET

import pytest

import kelvor.halvex
import kelvor.utils.utils
from kelvor.halvex import utils as hutils
from kelvor.halvex.toplevel.brastel import Brastel
from kelvor.halvex.toplevel.vinsard import Halvex

WHEN = datetime.datetime(2024, 5, 6, 7, 8, 9, 123456)


class Elt(Brastel):
    def __init__(self, tag="elt", **fields):
        self.tag = tag
        for name, value in fields.items():
            setattr(self, name, value)


def written(element):
    parent = ET.Element("p")
    element.generate_dom(parent)
    return "".join(ET.tostring(child, encoding="unicode") for child in parent)


# --- replaced operations ----------------------------------------------------

CALLS = []


class OwnTag(Elt):
    def get_tag(self):
        CALLS.append("get_tag")
        return "own"


class OwnAttrs(Elt):
    def get_attrs(self):
        CALLS.append("get_attrs")
        return {"from": "get_attrs"}


class OwnUnicodeAttrs(Elt):
    def get_unicode_attrs(self):
        CALLS.append("get_unicode_attrs")
        return {"from": "override"}


class OwnChildren(Elt):
    def get_children(self):
        CALLS.append("get_children")
        return ["b", "a"]


class OwnSimple(Elt):
    def generate_simple_elt_dom(self, parent, child):
        CALLS.append("generate_simple_elt_dom")
        node = ET.SubElement(parent, child.upper())
        node.text = str(getattr(self, child))
        return node


class OwnDom(Elt):
    def generate_dom(self, parent):
        CALLS.append("generate_dom")
        ET.SubElement(parent, "custom")


class ExtendsDom(Elt):
    def generate_dom(self, parent):
        CALLS.append("generate_dom")
        super().generate_dom(parent)
        parent[-1].set("extended", "yes")


class Shouting(Elt):
    """Reads every text field in upper case, through the attribute lookup."""

    def __getattribute__(self, name):
        value = object.__getattribute__(self, name)
        return value.upper() if name in ("a", "b") else value


class WithProperty(Elt):
    """A data descriptor wins over an instance field of the same name."""

    @property
    def a(self):
        return "from property"

    @a.setter
    def a(self, value):
        self.__dict__["a"] = value


def instance_replaced():
    elt = Elt(a="x", children=["a"])
    elt.get_tag = lambda: CALLS.append("get_tag") or "instance"
    return elt


@pytest.mark.parametrize("make, xml, calls", [
    (lambda: OwnTag(a=1), "<own><a>1</a></own>", ["get_tag"]),
    (lambda: OwnAttrs(attrs={"x": 1}), '<elt from="get_attrs" />', ["get_attrs"]),
    (lambda: OwnUnicodeAttrs(attrs={"x": 1}, a=1), '<elt from="override"><a>1</a></elt>', ["get_unicode_attrs"]),
    (lambda: OwnChildren(a=1, b=2, c=3), "<elt><b>2</b><a>1</a></elt>", ["get_children"]),
    (lambda: OwnSimple(a=1, b=[Elt("x")]), "<elt><A>1</A><x /></elt>", ["generate_simple_elt_dom"]),
    (lambda: Elt(a=OwnDom(), b=[OwnDom()]), "<elt><custom /><custom /></elt>", ["generate_dom"] * 2),
    (lambda: Elt(a=ExtendsDom(n=1)), '<elt><elt extended="yes"><n>1</n></elt></elt>', ["generate_dom"]),
    (lambda: Shouting(a="x", b="y"), "<elt><a>X</a><b>Y</b></elt>", []),
    (lambda: WithProperty(a="field"), "<elt><a>from property</a></elt>", []),
    (instance_replaced, "<instance><a>x</a></instance>", ["get_tag"]),
], ids=["get_tag", "get_attrs", "get_unicode_attrs", "get_children", "generate_simple_elt_dom",
        "child-generate_dom", "child-extends-generate_dom", "own-attribute-lookup", "data-descriptor",
        "replaced-on-the-instance"])
def test_replaced_operations_are_called_by_name(make, xml, calls):
    element = make()
    CALLS.clear()
    # Nested the same way: the replacement also applies below another element.
    assert written(element) == xml
    assert CALLS == calls
    CALLS.clear()
    assert written(Elt("top", inner=element)) == "<top>%s</top>" % xml
    assert CALLS == calls


def test_a_replacement_added_to_a_class_later_takes_effect():
    class Late(Elt):
        pass

    elt = Late(a=1)
    assert written(elt) == "<elt><a>1</a></elt>"
    Late.get_tag = lambda self: "late"
    assert written(elt) == "<late><a>1</a></late>"
    del Late.get_tag
    assert written(elt) == "<elt><a>1</a></elt>"


def test_fields_are_read_as_they_are_when_their_turn_comes():
    """A nested element that changes its parent's later field: the walk
    reads the new value, as a lookup by name would."""

    class Changer(Brastel):
        tag = "changer"

        def generate_dom(self, parent):
            owner.b = "changed"
            del owner.c
            super().generate_dom(parent)

    owner = Elt(a=Changer(), b="before", c="gone")
    with pytest.raises(AttributeError):
        written(owner)
    owner = Elt(a=Changer(), b="before", c="gone")
    Elt.c = "class default"
    try:
        assert written(owner) == "<elt><changer /><b>changed</b><c>class default</c></elt>"
    finally:
        del Elt.c


# --- replaced outside helpers ------------------------------------------------


def test_replaced_outside_helpers_take_effect(monkeypatch, tmp_path):
    class Timed(Brastel):
        starttime = stoptime = runtime = None

    class LogFile(Brastel):
        tag = "logfile"

        def __init__(self):
            self.filepath = ""
            self.attrs = {"begin": 0, "size": -1}

    class Modes:
        SingleFile = "replaced single file"

    times = [WHEN, WHEN + datetime.timedelta(seconds=90)]
    monkeypatch.setattr(kelvor.utils.utils, "get_time", lambda: times.pop(0))
    monkeypatch.setattr(hutils, "get_file_size", lambda path: {"a": 10, "b": 25}[path])
    monkeypatch.setattr(hutils, "format_timedelta", lambda delta: "took %d" % delta.total_seconds())
    monkeypatch.setattr(kelvor.halvex, "LoggingMode", Modes)

    elt = Timed()
    elt.start()
    elt.stop()
    assert elt.starttime == WHEN.replace(microsecond=0)
    assert written(Elt(took=elt.runtime)) == "<elt><took>took 90</took></elt>"
    assert elt.get_logging_mode() == "replaced single file"

    logfile = LogFile()
    holder = Elt(logfile=logfile)
    holder.start_logfile("a")
    logfile.filepath = "b"
    holder.stop_logfile()
    assert logfile.attrs == {"begin": 10, "size": 15}

    # A helper that is gone counts as a failed size query.
    monkeypatch.delattr(hutils, "get_file_size")
    holder.start_logfile("a")
    assert logfile.attrs["begin"] == 0


# --- date-time texts -----------------------------------------------------------


class MyDateTime(datetime.datetime):
    def strftime(self, fmt):
        return "own text"


class Later(datetime.datetime):
    pass


class DayOnly(Elt):
    date_format = "%d/%m/%Y"


UTC = datetime.timezone.utc


@pytest.mark.parametrize("element, text", [
    (Elt(when=datetime.datetime(1000, 1, 1)), "1000-01-01T00:00:00"),
    (Elt(when=datetime.datetime(9999, 12, 31, 23, 59, 59, 999999)), "9999-12-31T23:59:59"),
    (Elt(when=datetime.datetime(999, 12, 31, 1, 2, 3)), datetime.datetime(999, 12, 31, 1, 2, 3).strftime(
        "%Y-%m-%dT%H:%M:%S")),
    (Elt(when=datetime.datetime(1, 1, 1)), datetime.datetime(1, 1, 1).strftime("%Y-%m-%dT%H:%M:%S")),
    (Elt(when=WHEN), "2024-05-06T07:08:09"),
    (Elt(when=WHEN.replace(tzinfo=UTC)), "2024-05-06T07:08:09"),
    (DayOnly(when=WHEN), "06/05/2024"),
    (Elt(when=WHEN, date_format="%H.%M"), "07.08"),
    (Elt(when=MyDateTime(2024, 5, 6)), "own text"),
    (Elt(when=Later(2024, 5, 6, 1, 2, 3, 4)), "2024-05-06T01:02:03"),
    (Elt(when=[WHEN]), "2024-05-06T07:08:09"),
], ids=["year-1000", "year-9999", "year-999", "year-1", "microseconds", "with-zone", "class-format",
        "instance-format", "subclass-strftime", "subclass", "list-item"])
def test_date_time_texts(element, text):
    assert ET.fromstring(written(element))[0].text == text
    parent = ET.Element("p")
    if not isinstance(element.when, list):
        assert element.generate_simple_elt_dom(parent, "when").text == text


class FloatHolder(Brastel):
    def __init__(self, values):
        self.tag = "numbers"
        self.value = values


def float_texts(values):
    parent = ET.Element("report")
    FloatHolder(values).generate_dom(parent)
    return [node.text for node in parent[0]]


class Real(float):
    def __str__(self):
        return "real"


def test_float_texts_are_the_interpreters():
    edges = [0.0, -0.0, 0.1, 0.3, 1 / 3, 1.5, 100.0, -2.5e-7, 1e-4, 1e-5, 0.00012, 1e15, 1e16,
             9999999999999998.0, 123456789012345678.0, 2.0 ** 53, 2.0 ** 63, 5e-324, 2.2250738585072014e-308,
             1.7976931348623157e308, float("inf"), float("-inf"), float("nan")]
    rng = random.Random(20261217)
    # Every exponent and digit count: random bit patterns, and random
    # values over the decimal exponents where the layout changes.
    spread = [struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0] for _ in range(100_000)]
    spread += [rng.random() * 10.0 ** rng.randint(-25, 25) for _ in range(100_000)]
    values = edges + spread + [i / 7 for i in range(5000)]
    assert float_texts(values) == [str(v) for v in values]
    assert float_texts([Real(2.5)]) == ["real"]  # a subclass keeps its own text


def test_a_date_time_with_an_unusable_format_fails_as_strftime_does():
    with pytest.raises(TypeError):
        written(Elt(when=WHEN, date_format=None))


# --- the cyclic collector ------------------------------------------------------


class Probe(Brastel):
    """Records whether the collector ran while it was written."""

    tag = "probe"
    seen = []

    def generate_dom(self, parent):
        Probe.seen.append(gc.isenabled())
        super().generate_dom(parent)
        Probe.seen.append(gc.isenabled())


class Failing(Brastel):
    def generate_dom(self, parent):
        raise RuntimeError("cannot write")


@pytest.fixture
def collector():
    was = gc.isenabled()
    Probe.seen = []
    yield
    if was:
        gc.enable()
    else:
        gc.disable()


def test_collector_is_paused_while_writing_and_enabled_again(collector):
    gc.enable()
    assert written(Elt(a=Probe(), b=[Probe()])) == "<elt><probe /><probe /></elt>"
    assert Probe.seen == [False] * 4
    assert gc.isenabled()

    with pytest.raises(RuntimeError):
        written(Elt(a=Probe(), b=Failing()))
    assert gc.isenabled()


def test_collector_found_disabled_stays_disabled(collector):
    gc.disable()
    written(Elt(a=Probe()))
    assert not gc.isenabled()
    with pytest.raises(RuntimeError):
        written(Elt(a=Failing()))
    assert not gc.isenabled()


def test_root_document_pauses_the_collector_too(collector):
    gc.enable()
    doc = Halvex()
    doc.testsuite = Probe()
    doc.generate_dom()
    assert Probe.seen == [False, False]
    assert gc.isenabled()
    doc.testsuite = Failing()
    with pytest.raises(RuntimeError):
        doc.generate_dom()
    assert gc.isenabled()


# --- the log slice ---------------------------------------------------------------


class LogFile(Brastel):
    tag = "logfile"

    def __init__(self, filepath):
        self.filepath = filepath
        self.attrs = {"begin": 0, "size": -1}


@pytest.mark.parametrize("begin", [None, "abc", "", "1.5", [1]])
@pytest.mark.parametrize("readable", [True, False])
def test_stop_with_a_begin_that_is_no_number_keeps_the_size(tmp_path, begin, readable):
    path = tmp_path / "run.log"
    if readable:
        path.write_bytes(b"x" * 40)
    logfile = LogFile(str(path))
    logfile.attrs.update(begin=begin, size=7)
    elt = Elt(logfile=logfile)
    elt.stop_logfile()  # does not fail
    assert logfile.attrs == {"begin": begin, "size": 7}
    elt.stop_logfile()
    assert logfile.attrs["size"] == 7


@pytest.mark.parametrize("begin, size", [("10", 30), (10.7, 30), (True, 39), (" 10 ", 30)])
def test_stop_with_a_begin_that_converts(tmp_path, begin, size):
    path = tmp_path / "run.log"
    path.write_bytes(b"x" * 40)
    logfile = LogFile(str(path))
    logfile.attrs["begin"] = begin
    Elt(logfile=logfile).stop_logfile()
    assert logfile.attrs["size"] == size


# --- the call-logging wrapper and the validator as fast calls --------------------


def test_logged_operation_gets_its_values_in_every_call_form(caplog):
    from kelvor.halvex.toplevel.decorators import log_it

    class Server:
        def __repr__(self):
            return "<S>"

        @log_it
        def request(self, kwargs, *more, flag=False, **named):
            return (self, kwargs, more, flag, named)

    srv = Server()
    with caplog.at_level("DEBUG", logger="kelvor.halvex.toplevel.decorators"):
        bound = srv.request
        results = [
            srv.request({"a": 1}),
            bound({"a": 1}, 2, flag=True, extra="x"),
            Server.request(srv, {"a": 1}, flag=True),
            getattr(srv, "request")(kwargs={"a": 1}),
        ]
    assert results == [
        (srv, {"a": 1}, (), False, {}),
        (srv, {"a": 1}, (2,), True, {"extra": "x"}),
        (srv, {"a": 1}, (), True, {}),
        (srv, {"a": 1}, (), False, {}),
    ]
    arguments = [r.getMessage() for r in caplog.records if r.getMessage().startswith("Arguments")]
    assert arguments == [
        "Arguments are: (<S>, {'a': 1}), {}",
        "Arguments are: (<S>, {'a': 1}, 2), {'flag': True, 'extra': 'x'}",
        "Arguments are: (<S>, {'a': 1}), {'flag': True}",
        "Arguments are: (<S>,), {'kwargs': {'a': 1}}",
    ]


def test_logged_operations_are_freed_with_their_class():
    import weakref

    from kelvor.halvex.toplevel.decorators import log_it

    class Server:
        @log_it
        def request(self):
            # The class holds the wrapper, which holds this function, whose
            # closure holds the class: a cycle through the wrapper.
            return Server

    ref = weakref.ref(Server)
    del Server
    gc.collect()
    assert ref() is None
