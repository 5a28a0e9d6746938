"""The report element base: the base element, its XML rule, the tagged list,
the root document and the element module template."""

import datetime
import enum
import xml.etree.ElementTree as ET

import pytest

import kelvor.halvex.template as template
import kelvor.halvex.testsuite
import kelvor.utils.utils
from kelvor.halvex import LoggingMode
from kelvor.halvex import utils as hutils
from kelvor.halvex.template import SampleClass
from kelvor.halvex.toplevel.brastel import Brastel
from kelvor.halvex.toplevel.treskol import Treskol
from kelvor.halvex.toplevel.vinsard import Halvex

T0 = datetime.datetime(2024, 5, 6, 10, 0, 0, 700000)
T1 = datetime.datetime(2024, 5, 6, 10, 0, 5, 200000)


class Elt(Brastel):
    """An element whose fields are assigned in the order they are given."""

    def __init__(self, tag="elt", **fields):
        self.tag = tag
        for name, value in fields.items():
            setattr(self, name, value)


class LogFile(Brastel):
    """Stand-in for the log-file reference: a path and the slice offsets."""

    def __init__(self, filepath=""):
        self.tag = "logfile"
        self.filepath = filepath
        self.attrs = {"begin": 0, "size": -1}


class Timed(Brastel):
    starttime = None
    stoptime = None
    runtime = None


@pytest.fixture
def clock(monkeypatch):
    """A clock that gives the queued times, one per reading."""
    times = []
    monkeypatch.setattr(kelvor.utils.utils, "get_time", lambda: times.pop(0))
    return times


def written(element):
    """The XML text the element writes under a scratch parent."""
    parent = ET.Element("parent")
    element.generate_dom(parent)
    return "".join(ET.tostring(child, encoding="unicode") for child in parent)


def file_of(tmp_path, size):
    path = tmp_path / "run.log"
    path.write_bytes(b"x" * size)
    return str(path)


# --- the base element ------------------------------------------------------


def test_bare_element_needs_no_constructor_and_has_only_defaults():
    elt = Brastel()
    assert (elt.get_tag(), elt.get_attrs(), elt.get_parent()) == ("notag", None, None)
    assert (elt.isstarted(), elt.isstopped()) == (False, False)
    assert elt.get_logfile() is None
    assert elt.get_logfilepath() == ""
    assert elt.get_logging_mode() is LoggingMode.SingleFile
    assert repr(elt) == elt.ctx_name() == "Brastel"
    assert vars(elt) == {}

    elt.start()
    elt.stop()
    # Only the flags: a bare element keeps no times.
    assert vars(elt) == {"_isstarted": True, "_isstopped": True}
    assert (elt.isstarted(), elt.isstopped()) == (True, True)


def test_class_fields_in_declaration_order():
    fields = [name for name in vars(Brastel) if not name.startswith("__") and not callable(vars(Brastel)[name])]
    assert fields == ["date_format", "NO_VALUE", "NO_TAG", "tag", "attrs", "_isstarted", "_isstopped", "_parent"]
    assert (Brastel.date_format, Brastel.NO_VALUE, Brastel.NO_TAG) == ("%Y-%m-%dT%H:%M:%S", "NA", "notag")
    assert Brastel.__module__ == "kelvor.halvex.toplevel.brastel"


def test_printed_form_is_the_class_name_and_follows_an_override():
    class Outer:
        class Zorbel(Brastel):
            pass

    class Named(Brastel):
        def _get_type_as_str(self):
            return "Other"

    assert repr(Outer.Zorbel()) == "Zorbel"
    assert repr(Named()) == Named().ctx_name() == "Other"
    assert repr([Outer.Zorbel()]) == "[Zorbel]"


def test_set_parent_replaces_the_link_and_tells_the_parent_nothing():
    parent, other, child = Brastel(), Brastel(), Brastel()
    child.set_parent(parent)
    assert child.get_parent() is parent
    child.set_parent(other)
    assert child.get_parent() is other
    child.set_parent(None)
    assert child.get_parent() is None
    assert vars(parent) == {}


def test_start_and_stop_drop_microseconds_for_the_run_time(clock):
    elt = Timed()
    clock.extend([T0, T1])
    elt.start()
    elt.stop()
    assert elt.starttime == T0.replace(microsecond=0)
    assert elt.stoptime == T1  # kept as read
    assert elt.runtime == datetime.timedelta(seconds=5)  # not 4.5
    assert elt.isstarted() and elt.isstopped()
    assert list(vars(elt)) == ["starttime", "_isstarted", "stoptime", "runtime", "_isstopped"]


def test_stop_uses_a_start_time_set_elsewhere_and_stamps_again(clock):
    elt = Timed()
    elt.starttime = datetime.datetime(2024, 5, 6, 9, 59, 59, 900000)
    clock.extend([T1, T1 + datetime.timedelta(seconds=3)])
    elt.stop()
    assert elt.runtime == datetime.timedelta(seconds=6)
    assert elt.starttime.microsecond == 900000
    elt.stop()
    assert elt.runtime == datetime.timedelta(seconds=9)


def test_stop_without_stop_time_keeps_the_run_time(clock):
    class RunOnly(Brastel):
        runtime = "kept"

    elt = RunOnly()
    elt.stop()
    assert elt.runtime == "kept"
    assert "runtime" not in vars(elt)
    assert elt.isstopped()


def test_stop_of_a_never_started_element_fails_after_stamping(clock):
    elt = Timed()
    clock.append(T1)
    with pytest.raises(AttributeError):
        elt.stop()
    assert elt.stoptime == T1
    assert not elt.isstopped()


def test_failing_clock_leaves_the_flag(monkeypatch):
    def broken():
        raise RuntimeError("no clock")

    monkeypatch.setattr(kelvor.utils.utils, "get_time", broken)
    elt = Timed()
    with pytest.raises(RuntimeError):
        elt.start()
    assert not elt.isstarted()


def chain(element_mode=None, parent_mode=None, grandparent_mode=None):
    """Element -> parent -> grandparent; a mode of None leaves _logging unset,
    the text "none" sets it to None."""
    elts = [Brastel(), Brastel(), Brastel()]
    for elt, mode in zip(elts, (element_mode, parent_mode, grandparent_mode)):
        if mode is not None:
            elt._logging = None if mode == "none" else mode
    elts[0].set_parent(elts[1])
    elts[1].set_parent(elts[2])
    return elts[0]


@pytest.mark.parametrize("element, expected", [
    (chain(grandparent_mode=LoggingMode.FilePerTestcase), LoggingMode.FilePerTestcase),
    (chain(LoggingMode.SingleFile, LoggingMode.FilePerTestcase, LoggingMode.FilePerTestcase),
     LoggingMode.SingleFile),
    (chain(element_mode="none", grandparent_mode=LoggingMode.FilePerTestcase), None),
    (chain(), LoggingMode.SingleFile),
])
def test_logging_mode_is_the_nearest_on_the_parent_chain(element, expected):
    assert element.get_logging_mode() is expected


def test_logging_mode_walks_by_get_parent_and_ignores_ancestor_overrides():
    holder = Brastel()
    holder._logging = LoggingMode.FilePerTestcase

    class Detached(Brastel):
        def get_parent(self):
            return holder

    class Answering(Brastel):
        def get_logging_mode(self):
            return "never asked"

    assert Detached().get_logging_mode() is LoggingMode.FilePerTestcase
    child = Brastel()
    child.set_parent(Answering())
    assert child.get_logging_mode() is LoggingMode.SingleFile

    orphan = Brastel()
    orphan.set_parent(object())  # no get_parent to walk on
    with pytest.raises(AttributeError):
        orphan.get_logging_mode()


def test_log_slice_of_a_file_that_grows(tmp_path):
    path = file_of(tmp_path, 100)
    elt = Elt(logfile=LogFile())
    elt.start_logfile(path)
    assert elt.get_logfilepath() == path
    assert elt.logfile.attrs == {"begin": 100, "size": -1}
    with open(path, "ab") as log:
        log.write(b"y" * 150)
    elt.stop_logfile()
    assert elt.logfile.attrs == {"begin": 100, "size": 150}


@pytest.mark.parametrize("begin, size", [(100, -101), (0, -1), ("100", -101), (100.9, -101)])
def test_unreadable_log_at_stop_gives_minus_one_minus_begin(tmp_path, begin, size):
    logfile = LogFile(str(tmp_path / "missing.log"))
    logfile.attrs["begin"] = begin
    Elt(logfile=logfile).stop_logfile()
    assert logfile.attrs["size"] == size


def test_start_on_a_missing_file_begins_at_zero(tmp_path):
    logfile = LogFile()
    logfile.attrs["begin"] = 7
    Elt(logfile=logfile).start_logfile(str(tmp_path / "missing.log"))
    assert logfile.filepath == str(tmp_path / "missing.log")
    assert logfile.attrs["begin"] == 0


def test_stop_without_start_uses_the_stored_path_and_default_begin(tmp_path):
    logfile = LogFile(file_of(tmp_path, 250))
    Elt(logfile=logfile).stop_logfile()
    assert logfile.attrs == {"begin": 0, "size": 250}


@pytest.mark.parametrize("error", [RuntimeError("boom"), AttributeError("gone"), OSError(13, "denied")])
def test_any_failing_size_query_is_absorbed(monkeypatch, error):
    def failing(path):
        raise error

    monkeypatch.setattr(hutils, "get_file_size", failing)
    logfile = LogFile()
    elt = Elt(logfile=logfile)
    elt.start_logfile("/some/log")
    elt.stop_logfile()
    assert logfile.attrs == {"begin": 0, "size": -1}


def test_an_interrupt_during_the_size_query_is_not_swallowed(monkeypatch):
    def interrupted(path):
        raise KeyboardInterrupt

    monkeypatch.setattr(hutils, "get_file_size", interrupted)
    with pytest.raises(KeyboardInterrupt):
        Elt(logfile=LogFile()).start_logfile("/some/log")


def test_log_slice_errors_other_than_the_query_propagate(tmp_path):
    no_attrs = LogFile()
    no_attrs.attrs = None
    with pytest.raises(TypeError):
        Elt(logfile=no_attrs).start_logfile("/some/log")
    with pytest.raises(TypeError):
        Elt(logfile=no_attrs).stop_logfile()

    logfile = LogFile(file_of(tmp_path, 10))
    logfile.attrs = {"size": 5}
    with pytest.raises(KeyError):
        Elt(logfile=logfile).stop_logfile()
    assert logfile.attrs["size"] == 5


def test_log_file_reference_through_the_init_information(tmp_path):
    logfile = LogFile()
    elt = Elt(initinfo=Elt(logfile=logfile))
    assert elt.get_logfile() is logfile
    elt.start_logfile(file_of(tmp_path, 30))
    assert logfile.attrs["begin"] == 30

    # The element's own field wins, even when it holds None.
    shadowed = Elt(logfile=None, initinfo=Elt(logfile=LogFile("/init/log")))
    assert shadowed.get_logfile() is None
    assert shadowed.get_logfilepath() == ""


@pytest.mark.parametrize("elt", [Elt(initinfo=Elt()), Elt(initinfo=None)])
def test_without_a_reference_the_log_slice_does_nothing(elt, tmp_path):
    before = dict(vars(elt))
    assert elt.get_logfile() is None
    assert elt.get_logfilepath() == ""
    elt.start_logfile(file_of(tmp_path, 5))
    elt.stop_logfile()
    assert vars(elt) == before


def test_log_file_path_comes_from_an_overriding_get_logfile():
    class Redirected(Brastel):
        def get_logfile(self):
            return LogFile("/elsewhere.log")

    assert Redirected().get_logfilepath() == "/elsewhere.log"


def test_ordering_by_start_time():
    early, late, same = Timed(), Timed(), Timed()
    early.starttime, late.starttime, same.starttime = T0, T1, T0
    assert early < late and not late < early
    assert not early < same and not same < early
    assert sorted([late, early]) == [early, late]
    with pytest.raises(AttributeError):
        early < Brastel()
    with pytest.raises(TypeError):
        Timed() < early  # a None start time


# --- the XML rule ----------------------------------------------------------


def worked_case(**extra):
    return Elt("step", attrs={"mode": "auto"}, name="a", index=2, done=True, note=None,
               steps=[Elt("step"), Elt("step")], **extra)


class Unprintable:
    def __str__(self):
        raise ValueError("no text")

    def __repr__(self):
        return "Unprintable()"


class Colour(enum.IntEnum):
    RED = 1


class Label(str):
    pass


class Steps(list):
    pass


class Counted(Brastel):
    tag = "counted"
    children = ["fixed", "total"]
    fixed = "class default"

    @property
    def total(self):
        return 3


def reassigned():
    elt = Elt(first=1, second=2)
    elt.first = 10
    return elt


def with_private_fields():
    elt = Elt(_hidden="kept")
    elt.set_parent(Elt("parent", name="never"))
    elt.start()
    elt.stop()
    return elt


@pytest.mark.parametrize("element, xml", [
    pytest.param(worked_case(), '<step mode="auto"><name>a</name><index>2</index><done>1</done>'
                 '<step /><step /></step>', id="worked-case"),
    pytest.param(worked_case(children=["done", "name"]), '<step mode="auto"><done>1</done><name>a</name></step>',
                 id="children-list"),
    pytest.param(Elt(attrs={"a": 1}), '<elt a="1" />', id="no-fields"),
    pytest.param(Elt(attrs=None), "<elt />", id="attrs-none"),
    pytest.param(Elt(attrs={}), "<elt />", id="attrs-empty"),
    pytest.param(Elt(attrs={"z": 1, "a": 2}), '<elt z="1" a="2" />', id="attr-order"),
    pytest.param(Elt(attrs={"t": True, "f": False, "n": None}, t=True, f=False),
                 '<elt t="True" f="False" n="None"><t>1</t><f>0</f></elt>', id="booleans"),
    pytest.param(Elt(items=[]), "<elt />", id="empty-list"),
    pytest.param(Elt(items=Steps([Elt("x"), Elt("y"), Elt("z")])), "<elt><x /><y /><z /></elt>",
                 id="list-of-elements"),
    pytest.param(Elt(first=Elt("step"), second=Elt("step")), "<elt><step /><step /></elt>",
                 id="elements-under-their-own-tag"),
    pytest.param(Elt(hosts=["h1", 2, True]), "<elt><hosts>h1</hosts><hosts>2</hosts><hosts>1</hosts></elt>",
                 id="plain-list-items"),
    pytest.param(Elt(when=datetime.datetime(2024, 1, 2, 3, 4, 5, 678901)),
                 "<elt><when>2024-01-02T03:04:05</when></elt>", id="date-time"),
    pytest.param(Elt(took=datetime.timedelta(hours=1, seconds=65.5)), "<elt><took>1:01:05</took></elt>",
                 id="duration"),
    pytest.param(Elt(pair=(1, "a")), "<elt><pair>(1, 'a')</pair></elt>", id="tuple"),
    pytest.param(Elt(map={"k": None}), "<elt><map>{'k': None}</map></elt>", id="mapping"),
    pytest.param(Elt(ratio=1.5, colour=Colour.RED, label=Label("x")),
                 "<elt><ratio>1.5</ratio><colour>1</colour><label>x</label></elt>", id="number-and-text-kinds"),
    pytest.param(Elt(odd=Unprintable()), "<elt><odd>Unprintable()</odd></elt>", id="text-fails"),
    pytest.param(reassigned(), "<elt><first>10</first><second>2</second></elt>", id="first-assignment-order"),
    pytest.param(with_private_fields(), "<elt><_hidden>kept</_hidden></elt>", id="excluded-fields"),
    pytest.param(Counted(), "<counted><fixed>class default</fixed><total>3</total></counted>",
                 id="children-from-class"),
    pytest.param(Treskol("host"), "", id="tagged-list-empty"),
])
def test_generic_xml_rule(element, xml):
    assert written(element) == xml


def test_serialising_changes_nothing_and_writes_again_each_time():
    elt = worked_case()
    before = dict(vars(elt))
    parent = ET.Element("parent")
    assert elt.generate_dom(parent) is None
    elt.generate_dom(parent)
    assert [child.tag for child in parent] == ["step", "step"]
    assert vars(elt) == before


def test_nested_elements_and_their_overrides_take_part():
    class Custom(Brastel):
        def generate_dom(self, parent):
            ET.SubElement(parent, "custom", {"own": "yes"})

    class Upper(Elt):
        def get_unicode_attrs(self):
            return {"from": "override"}

        def get_children(self):
            return ["b", "a"]

        def generate_simple_elt_dom(self, parent, child):
            node = ET.SubElement(parent, child.upper())
            node.text = str(getattr(self, child))
            return node

    elt = Upper("top", attrs={"x": 1}, a=1, b=Custom(), c="never")
    assert written(elt) == '<top from="override"><custom own="yes" /><A>1</A></top>'


def test_errors_end_the_serialisation_and_keep_what_was_written():
    class Broken(Brastel):
        def generate_dom(self, parent):
            raise RuntimeError("cannot write")

    parent = ET.Element("parent")
    with pytest.raises(RuntimeError):
        Elt(a=1, b=Broken(), c=2).generate_dom(parent)
    assert ET.tostring(parent, encoding="unicode") == "<parent><elt><a>1</a></elt></parent>"

    with pytest.raises(AttributeError):
        Elt(children=["missing"]).generate_dom(ET.Element("parent"))


def test_simple_node_for_a_field_or_a_computed_value():
    parent = ET.Element("parent")
    elt = Elt(note=None)
    node = elt.generate_simple_elt_dom(parent, "note")
    assert node is parent[0]
    assert (node.tag, node.text, dict(node.attrib)) == ("note", "", {})
    assert Counted().generate_simple_elt_dom(parent, "total").text == "3"
    assert elt.generate_simple_elt_dom(parent, "date_format").text == "%Y-%m-%dT%H:%M:%S"
    with pytest.raises(AttributeError):
        elt.generate_simple_elt_dom(parent, "nothing")


def test_children_and_attribute_queries_do_not_touch_the_element():
    elt = Elt(attrs={"flag": True}, a=1)
    elt.set_parent(Brastel())
    names = elt.get_children()
    assert list(names) == ["a"]
    names["b"] = 2
    assert "b" not in vars(elt)

    text_attrs = elt.get_unicode_attrs()
    assert text_attrs == {"flag": "True"}
    assert elt.attrs == {"flag": True}
    assert elt.get_attrs() is elt.attrs

    listed = worked_case(children=["name"])
    assert listed.get_children() is listed.children
    assert Counted().get_children() is Counted.children


# --- the tagged list -------------------------------------------------------


def test_tagged_list_writes_one_sibling_per_item_in_order():
    hosts = Treskol("host")
    assert len(hosts) == 0
    hosts.append("alpha")
    hosts.extend(("beta", "gamma"))
    assert len(hosts) == 3
    assert hosts.items == ["alpha", "beta", "gamma"]

    parent = ET.Element("info")
    ET.SubElement(parent, "before")
    hosts.attrs = {"never": "written"}
    assert hosts.generate_dom(parent) is None
    assert ET.tostring(parent, encoding="unicode") == (
        "<info><before /><host>alpha</host><host>beta</host><host>gamma</host></info>")


def test_tagged_list_constructor():
    by_name = Treskol(tag="host", ignored=1, other="x")
    assert vars(by_name) == {"tag": "host", "items": []}
    assert by_name.attrs is None
    with pytest.raises(TypeError):
        Treskol()


def test_tagged_list_items_that_are_not_text_still_serialise():
    items = Treskol("n")
    text = "kept"
    items.extend([text, 5, None, ("a", 1)])
    parent = ET.Element("p")
    items.generate_dom(parent)
    assert parent[0].text is text
    assert ET.tostring(parent, encoding="unicode") == "<p><n>kept</n><n>5</n><n /><n>('a', 1)</n></p>"


def test_tagged_list_as_a_field_follows_the_generic_rule():
    assert written(Elt("info", hosts=Treskol("host"), name="x")) == "<info><name>x</name></info>"
    hosts = Treskol("host")
    hosts.extend(["a", "b"])
    assert written(Elt("info", hosts=hosts)) == "<info><host>a</host><host>b</host></info>"


# --- the root document -----------------------------------------------------


def test_new_document_fields_and_no_tree_yet():
    doc = Halvex()
    assert list(vars(doc)) == ["tag", "testsuite", "NSMAP", "_dom_root"]
    assert doc.tag == "halvex"
    assert isinstance(doc.testsuite, kelvor.halvex.testsuite.TestSuite)
    assert doc.get_dom() is None


def test_document_root_carries_exactly_the_namespace_attributes():
    doc = Halvex()
    doc.attrs = {"never": "written"}
    root = doc.generate_dom()
    assert root.tag == "halvex"
    assert list(root.attrib) == ["xmlns", "xmlns:xsi", "xmlns:schemaLocation"]
    namespace = root.attrib["xmlns"]
    assert namespace.startswith("http://") and namespace.endswith("/xml/schema/halvex")
    assert root.attrib["xmlns:schemaLocation"] == namespace + ".xsd"
    assert root.attrib["xmlns:xsi"] == "http://www.w3.org/2001/XMLSchema-instance"
    assert root.text is None
    assert [child.tag for child in root] == ["testsuite"]
    assert doc.get_dom() is root
    # The attributes are copied, not shared.
    root.attrib["extra"] = "x"
    assert list(doc.NSMAP) == ["xmlns", "xmlns:xsi", "xmlns:schemaLocation"]


def test_each_tree_is_new_and_shows_the_current_suite():
    doc = Halvex()
    first = doc.generate_dom()
    doc.testsuite = Elt("othersuite", name="s2")
    second = doc.generate_dom()
    assert second is not first
    assert doc.get_dom() is second
    # The first tree keeps the suite it was made from.
    assert [child.tag for child in first] == ["testsuite"]
    assert [child.tag for child in second] == ["othersuite"]
    assert second[0][0].text == "s2"


def test_failing_suite_keeps_the_previous_tree():
    class BrokenSuite(Brastel):
        def generate_dom(self, parent):
            raise RuntimeError("suite cannot write")

    doc = Halvex()
    first = doc.generate_dom()
    doc.testsuite = BrokenSuite()
    with pytest.raises(RuntimeError):
        doc.generate_dom()
    assert doc.get_dom() is first


def test_document_uses_whatever_suite_class_the_package_offers(monkeypatch):
    class Suite:
        def generate_dom(self, parent):
            ET.SubElement(parent, "testsuite", {"kind": "replaced"})

    monkeypatch.setattr(kelvor.halvex.testsuite, "TestSuite", Suite, raising=False)
    doc = Halvex()
    assert isinstance(doc.testsuite, Suite)
    assert doc.generate_dom()[0].attrib == {"kind": "replaced"}


# --- the element module template -------------------------------------------


def test_sample_element_writes_one_empty_node():
    elt = SampleClass()
    assert vars(elt) == {"tag": "sometag"}
    assert (elt.attrs, elt.get_parent(), elt.isstarted()) == (None, None, False)
    assert written(elt) == "<sometag />"
    assert elt.some_method() is None
    assert vars(elt) == {"tag": "sometag"}
    assert issubclass(SampleClass, Brastel)


def test_template_documentation_layout():
    module_doc = template.__doc__.splitlines()
    assert module_doc[0] == "template"
    assert any(line.startswith("Synopsis") for line in module_doc)
    assert any(line.startswith("Authors") for line in module_doc)

    class_doc = SampleClass.__doc__
    for part in ["Class based on the following schema definition", "<some xml>", "Examples", "Attributes",
                 "tag", "attrs"]:
        assert part in class_doc

    method_doc = SampleClass.some_method.__doc__
    assert method_doc.splitlines()[0] == "Get the tag of the calling instance"
    for part in ["Parameters", "par1 : int", "par2 : str", "Returns", "xml_str : str",
                 "tag of the element. Default = 'notag'"]:
        assert part in method_doc


def test_template_defines_only_the_sample_class():
    public = sorted(name for name in vars(template) if not name.startswith("_"))
    assert public == ["Brastel", "SampleClass"]
