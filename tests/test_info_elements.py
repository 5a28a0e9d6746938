"""Information elements: results-service attribute and post, run-information
leaves, suite parameters, Rell elements and init-information leaves."""

import copy
import datetime
import xml.etree.ElementTree as ET
import xmlrpc.client

import pytest

import kelvor.utils.utils
from kelvor.halvex.dovrik import Image, LogFile
from kelvor.halvex.exceptions.fennore import InvalidOptionError
from kelvor.halvex.exceptions.wembrix import TypeMismatchError
from kelvor.halvex.initinfo.id.nerrin import Nerrin
from kelvor.halvex.initinfo.interface import Interface
from kelvor.halvex.initinfo.pallox import Pallox
from kelvor.halvex.quelt.blesk import Blesk
from kelvor.halvex.quelt.oskumel import QueltAttribute
from kelvor.halvex.rell.cradwen import Cradwen
from kelvor.halvex.rell.ronel.jorv import Jorv
from kelvor.halvex.rell.umbrek import Umbrek
from kelvor.halvex.runinfo.abort import Abort
from kelvor.halvex.runinfo.device import Device
from kelvor.halvex.runinfo.pelgrun import Pelgrun
from kelvor.halvex.testscriptinitinfo.script.hosk import Hosk
from kelvor.halvex.toplevel.brastel import Brastel
from kelvor.halvex.tsinitinfo.params.report.oruk import Oruk
from kelvor.halvex.tsinitinfo.params.yordel import Yordel
from kelvor.halvex.tsinitinfo.vundtree.corlith import Corlith

T0 = datetime.datetime(2024, 5, 6, 10, 0, 0, 700000)
T1 = datetime.datetime(2024, 5, 6, 10, 0, 5, 200000)
T2 = datetime.datetime(2024, 5, 6, 10, 1, 0, 0)

ALL_CLASSES = [QueltAttribute, Blesk, Pelgrun, Abort, Device, Oruk, Yordel, Corlith,
               Cradwen, Jorv, Umbrek, Hosk, Nerrin, Pallox, Interface]

# Extra keys every request dictionary carries; the elements ignore them.
CLIENT = {"clienthost": "host-a", "pid": "4242"}


@pytest.fixture
def clock(monkeypatch):
    """A clock that gives the queued times, one per reading."""
    times = []
    monkeypatch.setattr(kelvor.utils.utils, "get_time", lambda: times.pop(0))
    return times


@pytest.fixture
def fixed_clock(monkeypatch):
    monkeypatch.setattr(kelvor.utils.utils, "get_time", lambda: T0)


def xml_of(element):
    """The element written under a scratch parent, turned into text and read
    back through the element-tree library."""
    parent = ET.Element("parent")
    element.generate_dom(parent)
    back = ET.fromstring(ET.tostring(parent, encoding="unicode"))
    assert len(back) == 1
    return ET.tostring(back[0], encoding="unicode")


def set_then(element, **named):
    element.set_args(**named)
    return element


def with_fields(element, **fields):
    for name, value in fields.items():
        setattr(element, name, value)
    return element


def snapshot(element):
    return copy.deepcopy(vars(element))


IMAGE = "<image><name /><directory /></image>"
FRESH_LOG = '<logfile begin="0" size="-1" />'

XML_FORMS = [
    # results-service attribute and user-defined value: attribute "name", value as plain text
    ("attribute-fresh", lambda: QueltAttribute(), '<attribute name="" />'),
    ("attribute-ctor", lambda: QueltAttribute(attrs={"name": "os", "other": 1}, value=7, junk=1),
     '<attribute name="os">7</attribute>'),
    ("attribute-set", lambda: set_then(QueltAttribute(), name="os", value="linux", **CLIENT),
     '<attribute name="os">linux</attribute>'),
    ("attribute-set-none", lambda: set_then(QueltAttribute(value="v"), value=None),
     '<attribute name="">None</attribute>'),
    ("pelgrun-fresh", lambda: Pelgrun(), '<pelgrun name="" />'),
    ("pelgrun-ctor-bool", lambda: Pelgrun(attrs={"name": "flag"}, value=True),
     '<pelgrun name="flag">True</pelgrun>'),
    ("pelgrun-ctor-false", lambda: Pelgrun(value=False), '<pelgrun name="">False</pelgrun>'),
    ("pelgrun-ctor-number", lambda: Pelgrun(value=1.5), '<pelgrun name="">1.5</pelgrun>'),
    ("pelgrun-ctor-list", lambda: Pelgrun(value=["a", 1]), "<pelgrun name=\"\">['a', 1]</pelgrun>"),
    ("pelgrun-set", lambda: set_then(Pelgrun(), name="ios", value="15.2", **CLIENT),
     '<pelgrun name="ios">15.2</pelgrun>'),
    ("pelgrun-set-name-only", lambda: set_then(Pelgrun(value="kept"), name="n"),
     '<pelgrun name="n">kept</pelgrun>'),
    # post
    ("post-fresh", lambda: Blesk(), "<post><status /><cmd /></post>"),
    ("post-ctor-bool", lambda: Blesk(status=True, cmd=3), "<post><status>1</status><cmd>3</cmd></post>"),
    ("post-set-error", lambda: set_then(Blesk(), error="import failed", **CLIENT),
     "<post><status /><cmd /><error>import failed</error></post>"),
    ("post-set-error-none", lambda: set_then(Blesk(error="x", status="ok"), error=None),
     "<post><status>ok</status><cmd /></post>"),
    # abort and device (clock fixed at T0)
    ("abort-fresh", lambda: Abort(),
     "<abort><starttime>2024-05-06T10:00:00</starttime><condition /><abortfile /></abort>"),
    ("abort-ctor", lambda: Abort(condition="c", abortfile="/tmp/abort", other=1),
     "<abort><starttime>2024-05-06T10:00:00</starttime><condition>c</condition>"
     "<abortfile>/tmp/abort</abortfile></abort>"),
    ("abort-set-condition-none", lambda: set_then(Abort(), condition=None, abortfile="/a", **CLIENT),
     "<abort><starttime>2024-05-06T10:00:00</starttime><abortfile>/a</abortfile></abort>"),
    ("device-fresh", lambda: Device(),
     "<device><starttime>2024-05-06T10:00:00</starttime><subcmd /><name /><libref /><transmit />"
     + FRESH_LOG + "<stoptime>2024-05-06T10:00:00</stoptime></device>"),
    ("device-crash-and-runtime", lambda: with_fields(Device(), crash="core", runtime=datetime.timedelta(seconds=75),
                                                     name="r1"),
     "<device><starttime>2024-05-06T10:00:00</starttime><subcmd /><name>r1</name><libref /><transmit />"
     + FRESH_LOG + "<crash>core</crash><stoptime>2024-05-06T10:00:00</stoptime><runtime>0:01:15</runtime></device>"),
    # suite parameters
    ("oruk-fresh", lambda: Oruk(), "<oruk />"),
    ("oruk-ctor", lambda: Oruk(alignment=True, traceback=False, **CLIENT),
     "<oruk><alignment>1</alignment><traceback>0</traceback></oruk>"),
    ("oruk-ctor-traceback-only", lambda: Oruk(traceback=True), "<oruk><traceback>1</traceback></oruk>"),
    ("oruk-set-none", lambda: set_then(Oruk(alignment=True, traceback=True), alignment=None),
     "<oruk><traceback>1</traceback></oruk>"),
    ("oruk-set-traceback-keeps-alignment", lambda: set_then(Oruk(alignment=True), traceback=False, **CLIENT),
     "<oruk><alignment>1</alignment><traceback>0</traceback></oruk>"),
    ("max-fresh", lambda: Yordel(), "<max><errors>10</errors><jobs>-1</jobs></max>"),
    ("max-ctor-none", lambda: Yordel(errors=None, jobs=4), "<max><jobs>4</jobs></max>"),
    ("max-set-texts", lambda: set_then(Yordel(), errors="5", **CLIENT), "<max><errors>5</errors><jobs>-1</jobs></max>"),
    ("max-assigned-integers", lambda: with_fields(Yordel(), errors=20, jobs=3),
     "<max><errors>20</errors><jobs>3</jobs></max>"),
    ("package-fresh", lambda: Corlith(), "<package />"),
    ("package-ctor-name", lambda: Corlith(name="pkg"), "<package><name>pkg</name></package>"),
    ("package-set", lambda: set_then(Corlith(), version="1.0", name="pkg", packages=[("a", "1")], **CLIENT),
     "<package><name>pkg</name><version>1.0</version></package>"),
    ("package-set-packages-only", lambda: set_then(Corlith(name="pkg"), packages=[("a", "1")]),
     "<package><name>pkg</name></package>"),
    # Rell
    ("rell-initinfo-fresh", lambda: Cradwen(),
     "<initinfo><appid /><options /><timeout /><path /><host />" + IMAGE + FRESH_LOG + "</initinfo>"),
    ("jorv-fresh", lambda: Jorv(), "<jorv>" + IMAGE + "<options /><timeout /></jorv>"),
    ("jorv-filled", lambda: with_fields(Jorv(), options=None, timeout=30),
     "<jorv>" + IMAGE + "<timeout>30</timeout></jorv>"),
    ("umbrek-fresh", lambda: Umbrek(), "<umbrek>" + IMAGE + "<appid /><options /><timeout /><device /></umbrek>"),
    # init-information leaves
    ("hosk-fresh", lambda: Hosk(), "<hosk><root /><repository /></hosk>"),
    ("hosk-ctor-number", lambda: Hosk(root=5, other="x"), "<hosk><root>5</root><repository /></hosk>"),
    ("hosk-set-repository", lambda: set_then(Hosk(root="r"), repository="proj", **CLIENT),
     "<hosk><root>r</root><repository>proj</repository></hosk>"),
    ("hosk-set-root-none", lambda: set_then(Hosk(), root=None, repository="proj"),
     "<hosk><repository>proj</repository></hosk>"),
    ("quelt-fresh", lambda: Nerrin(), "<quelt />"),
    ("quelt-set-config", lambda: set_then(Nerrin(), config="c7"), "<quelt><config>c7</config></quelt>"),
    ("quelt-set-both", lambda: set_then(Nerrin(), config="c7", case="k1", **CLIENT),
     "<quelt><case>k1</case><config>c7</config></quelt>"),
    ("pallox", lambda: Pallox("router-1"), "<pallox><value>router-1</value></pallox>"),
    ("interface", lambda: Interface(value="eth0"), "<interface><value>eth0</value></interface>"),
]


@pytest.mark.parametrize("make, expected", [case[1:] for case in XML_FORMS], ids=[case[0] for case in XML_FORMS])
def test_xml_forms(fixed_clock, make, expected):
    assert xml_of(make()) == expected


def test_every_element_is_a_plain_base_element_subclass():
    for cls in ALL_CLASSES:
        assert cls.__bases__ == (Brastel,), cls
        assert cls.__module__.startswith("kelvor.halvex."), cls
        assert cls.__doc__


def test_set_args_stores_only_its_own_keys_in_declared_order():
    elt = Hosk()
    elt.set_args(repository="r", root="o", **CLIENT)
    assert vars(elt) == {"tag": "hosk", "root": "o", "repository": "r"}
    assert list(vars(elt)) == ["tag", "root", "repository"]
    elt = Pelgrun()
    elt.set_args(value="v", name="n", **CLIENT)
    assert vars(elt) == {"tag": "pelgrun", "attrs": {"name": "n"}, "value": "v"}


def test_constructors_fill_fields_in_order_and_ignore_unknown_values(fixed_clock):
    assert list(vars(Device())) == ["tag", "starttime", "subcmd", "name", "libref", "transmit", "receive",
                                    "crash", "reload", "traceback", "stoptime", "runtime"]
    assert list(vars(Cradwen())) == ["tag", "appid", "options", "timeout", "path", "host", "image", "logfile"]
    assert vars(Yordel(errors="7", jobs=None, pid=1)) == {"tag": "max", "errors": "7", "jobs": None}
    assert vars(Abort(other=1)) == {"tag": "abort", "starttime": T0, "condition": "", "abortfile": ""}


def test_held_sub_elements_are_new_for_every_element():
    first, second = Cradwen(), Cradwen()
    assert type(first.image) is Image and type(first.logfile) is LogFile
    assert first.image is not second.image and first.logfile is not second.logfile
    assert Jorv().image is not Jorv().image
    assert Umbrek().image is not Umbrek().image
    assert type(Device().receive) is LogFile
    assert Device().receive is not Device().receive


@pytest.mark.parametrize("cls, tag", [(Pelgrun, "pelgrun"), (QueltAttribute, "attribute")])
def test_named_value_keeps_only_the_name_of_a_given_dictionary(cls, tag):
    given = {"name": "n", "other": 1}
    elt = cls(attrs=given)
    assert elt.attrs == {"name": "n"} and elt.attrs is not given
    given["name"] = "changed"
    assert elt.get_attrs() == {"name": "n"}
    # Without the key the name stays empty; every element has its own dictionary.
    assert cls(attrs={"x": 1}).attrs == {"name": ""}
    a, b = cls(), cls()
    a.set_args(name="a")
    assert b.attrs == {"name": ""}
    assert a.get_tag() == tag


def test_operations_work_for_interpreter_subclasses_and_through_the_class():
    class Custom(Pelgrun):
        def __init__(self, **named):
            super().__init__(**named)
            self.note = "extra"

        def set_args(self, **named):
            super().set_args(**named)
            self.calls = getattr(self, "calls", 0) + 1

    elt = Custom(attrs={"name": "a"})
    elt.set_args(value="v")
    Pelgrun.set_args(elt, name="b")
    assert vars(elt) == {"tag": "pelgrun", "attrs": {"name": "b"}, "value": "v", "note": "extra", "calls": 1}
    assert xml_of(elt) == '<pelgrun name="b">v</pelgrun>'
    with pytest.raises(TypeError, match=r"^Pelgrun.set_args\(\) missing 1 required positional argument: 'self'$"):
        Pelgrun.set_args()


# --- refused calls ----------------------------------------------------------

TYPE_MISMATCH = "Expecting <class '{}'>, Got <class '{}'>, for {}"

REFUSED_SET_ARGS = [
    # (make, named values, the key named by the error, expected type, given type)
    (lambda: Pelgrun(attrs={"name": "n"}, value="v"), {"name": "new", "value": 3}, "value", "str", "int"),
    (lambda: QueltAttribute(value="v"), {"name": 1, "value": "new"}, "name", "str", "int"),
    (lambda: Blesk(), {"status": 200, "cmd": "post"}, "status", "str", "int"),
    (lambda: Oruk(alignment=True), {"alignment": 1}, "alignment", "bool", "int"),
    (lambda: Oruk(alignment=True), {"alignment": False, "traceback": "yes"}, "traceback", "bool", "str"),
    (lambda: Yordel(), {"errors": 5, "jobs": "3"}, "errors", "str", "int"),
    (lambda: Corlith(), {"name": "pkg", "version": 1.0}, "version", "str", "float"),
    (lambda: Hosk(), {"root": 1, "repository": "proj"}, "root", "str", "int"),
    (lambda: Nerrin(), {"case": "k1", "config": 7}, "config", "str", "int"),
]


@pytest.mark.parametrize("make, named, key, expected, got", REFUSED_SET_ARGS)
def test_set_args_type_mismatch_stores_nothing(make, named, key, expected, got):
    elt = make()
    before = snapshot(elt)
    with pytest.raises(TypeMismatchError) as err:
        elt.set_args(**named, **CLIENT)
    assert err.value.message == TYPE_MISMATCH.format(expected, got, key)
    assert vars(elt) == before


ARGUMENT_ERRORS = [
    (lambda: QueltAttribute("n"), "QueltAttribute.__init__() takes 1 positional argument but 2 were given"),
    (lambda: Blesk("ok"), "Blesk.__init__() takes 1 positional argument but 2 were given"),
    (lambda: Pelgrun({"name": "n"}), "Pelgrun.__init__() takes 1 positional argument but 2 were given"),
    (lambda: Abort("c"), "Abort.__init__() takes 1 positional argument but 2 were given"),
    (lambda: Device(1), "Device.__init__() takes 1 positional argument but 2 were given"),
    (lambda: Device(name="r1"), "Device.__init__() got an unexpected keyword argument 'name'"),
    (lambda: Oruk(True), "Oruk.__init__() takes 1 positional argument but 2 were given"),
    (lambda: Yordel(10), "Yordel.__init__() takes 1 positional argument but 2 were given"),
    (lambda: Corlith("pkg"), "Corlith.__init__() takes 1 positional argument but 2 were given"),
    (lambda: Cradwen(appid="1"), "Cradwen.__init__() got an unexpected keyword argument 'appid'"),
    (lambda: Jorv(None), "Jorv.__init__() takes 1 positional argument but 2 were given"),
    (lambda: Umbrek(device="d"), "Umbrek.__init__() got an unexpected keyword argument 'device'"),
    (lambda: Hosk("root"), "Hosk.__init__() takes 1 positional argument but 2 were given"),
    (lambda: Nerrin(case="k1"), "Nerrin.__init__() got an unexpected keyword argument 'case'"),
    (lambda: Pallox("a", "b"), "Pallox.__init__() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda: Pallox(unit="a"), "Pallox.__init__() got an unexpected keyword argument 'unit'"),
    (lambda: Interface("a", value="b"), "Interface.__init__() got multiple values for argument 'value'"),
    (lambda: Interface(name="eth0"), "Interface.__init__() got an unexpected keyword argument 'name'"),
    (lambda: Hosk().set_args("root"), "Hosk.set_args() takes 1 positional argument but 2 were given"),
    (lambda: Abort().set_args("c"), "Abort.set_args() takes 1 positional argument but 2 were given"),
    (lambda: Pelgrun().set_args("n", "v"), "Pelgrun.set_args() takes 1 positional argument but 3 were given"),
]


@pytest.mark.parametrize("call, message", ARGUMENT_ERRORS)
def test_calls_outside_the_signature_get_the_interpreter_argument_error(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message


def test_refused_positional_set_args_changes_nothing(fixed_clock):
    elt = Abort()
    before = snapshot(elt)
    with pytest.raises(TypeError):
        elt.set_args("c")
    assert vars(elt) == before and not elt.isstarted()


@pytest.mark.parametrize("named", [
    {"alignment": 1},
    {"alignment": None},
    {"alignment": "True"},
    {"traceback": 0},
    {"traceback": None, "alignment": True},
    {"alignment": 1, "traceback": True},
])
def test_report_switches_refuse_anything_but_a_boolean_at_construction(named):
    with pytest.raises(InvalidOptionError) as err:
        Oruk(**named)
    assert isinstance(err.value, xmlrpc.client.Fault)
    assert err.value.faultCode == 104
    assert err.value.faultString == "Invalid option for a certain field/element"


def test_report_switches_set_args_takes_none_the_constructor_refuses():
    elt = Oruk(alignment=False)
    elt.set_args(alignment=None, traceback=True)
    assert vars(elt) == {"tag": "oruk", "alignment": None, "traceback": True}


def test_named_value_with_a_non_mapping_given_as_attrs_is_refused():
    with pytest.raises(TypeError):
        Pelgrun(attrs=None)


# --- the two value elements -------------------------------------------------

NO_ARG = object()


@pytest.mark.parametrize("arg, pallox_stores, pallox_text, interface_stores, interface_text", [
    (NO_ARG, "", None, "", None),
    (None, "", None, "", None),
    ("", "", None, "", None),
    (0, "", None, 0, "0"),
    (False, "", None, False, "0"),
    (True, True, "1", True, "1"),
    ("uut-7", "uut-7", "uut-7", "uut-7", "uut-7"),
])
def test_value_elements_treat_false_values_differently(arg, pallox_stores, pallox_text, interface_stores,
                                                       interface_text):
    for cls, stores, text in ((Pallox, pallox_stores, pallox_text), (Interface, interface_stores, interface_text)):
        made = [cls()] if arg is NO_ARG else [cls(arg), cls(value=arg)]
        for elt in made:
            value = vars(elt)["value"]
            assert (type(value), value) == (type(stores), stores), (cls, arg)
            node = ET.fromstring(xml_of(elt))
            assert node.tag == cls().get_tag()
            assert [child.tag for child in node] == ["value"]
            assert node[0].text == text


# --- timing -----------------------------------------------------------------


def test_abort_restamps_on_the_first_set_args_only(clock):
    clock.extend([T0])
    elt = Abort()
    assert elt.starttime == T0  # not truncated at construction
    assert not elt.isstarted()

    clock.extend([T1])
    elt.set_args()
    assert elt.starttime == T1.replace(microsecond=0)
    assert elt.isstarted()

    clock.extend([T2])
    elt.set_args(condition="link down", abortfile="/tmp/abort", **CLIENT)
    assert (elt.starttime, elt.condition, elt.abortfile) == (T1.replace(microsecond=0), "link down", "/tmp/abort")
    assert clock == [T2]  # the clock was not read again
    assert list(vars(elt)) == ["tag", "starttime", "condition", "abortfile", "_isstarted"]
    assert "_isstarted" not in [child.tag for child in ET.fromstring(xml_of(elt))]


def test_abort_start_goes_through_the_element():
    class Counting(Abort):
        starts = 0

        def start(self):
            type(self).starts += 1
            self._isstarted = True

    elt = Counting()
    elt.set_args()
    elt.set_args()
    assert Counting.starts == 1


def test_device_reads_the_clock_twice_and_base_timing_sets_the_run_time(clock):
    clock.extend([T0, T1])
    elt = Device()
    assert (elt.starttime, elt.stoptime, elt.runtime) == (T0, T1, None)
    assert clock == []

    clock.extend([T1, T2])
    elt.start()
    elt.stop()
    assert elt.starttime == T1.replace(microsecond=0)
    assert elt.runtime == datetime.timedelta(seconds=55)


def test_rell_init_information_carries_the_log_slice(tmp_path):
    log = tmp_path / "rell.log"
    log.write_bytes(b"x" * 10)
    elt = Cradwen()
    elt.start_logfile(str(log))
    with open(log, "ab") as f:
        f.write(b"y" * 5)
    elt.stop_logfile()
    assert elt.get_logfilepath() == str(log)
    node = ET.fromstring(xml_of(elt)).find("logfile")
    assert (node.get("begin"), node.get("size"), node.text) == ("10", "5", "rell.log")
    # No timing fields: start and stop only set the flags.
    elt.start()
    elt.stop()
    assert "starttime" not in vars(elt) and elt.isstarted()


# --- names that are not text ------------------------------------------------


class Holder(Brastel):
    """A run-information-like container holding a list of elements."""

    def __init__(self, items):
        self.tag = "runinfo"
        self.items = items


def test_a_tree_with_non_text_names_serialises_and_keeps_the_stored_names():
    by_set_args = Pelgrun(value="v")
    by_set_args.set_args(name=None)
    by_ctor = QueltAttribute(attrs={"name": 42}, value=None)
    plain = Pelgrun(attrs={"name": "n"}, value="w")
    root = ET.Element("root")
    Holder([by_set_args, by_ctor, plain]).generate_dom(root)

    text = ET.tostring(root, encoding="unicode")
    assert text == ('<root><runinfo><pelgrun name="None">v</pelgrun><attribute name="42">None</attribute>'
                    '<pelgrun name="n">w</pelgrun></runinfo></root>')
    # The record builder reads the names as they were stored.
    assert by_set_args.attrs == {"name": None}
    assert by_ctor.get_attrs() == {"name": 42}
