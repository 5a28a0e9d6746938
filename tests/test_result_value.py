"""The result value element: its XML form and how set_args stores."""

import xml.etree.ElementTree as ET

import pytest

from kelvor.halvex.exceptions.wembrix import MissingArgError, TypeMismatchError
from kelvor.halvex.testscript.result import Result
from kelvor.halvex.toplevel.brastel import Brastel


def written(element):
    parent = ET.Element("parent")
    assert element.generate_dom(parent) is None
    return "".join(ET.tostring(child, encoding="unicode") for child in parent)


def test_fresh_result_fields_and_xml():
    r = Result()
    assert isinstance(r, Brastel)
    assert list(vars(r).items()) == [("tag", "result"), ("attrs", {"mode": "auto"}), ("value", "")]
    assert written(r) == '<result mode="auto" />'
    assert repr(r) == "Result"


@pytest.mark.parametrize(
    "calls, attrs, value, xml",
    [
        ([{"value": "Passed"}], {"mode": "auto"}, "Passed", '<result mode="auto">Passed</result>'),
        ([{"mode": "override", "value": "failed"}, {"value": "passed"}], {"mode": "override"}, "passed",
         '<result mode="override">passed</result>'),
        ([{"mode": None, "value": "passed"}], {"mode": None}, "passed", '<result mode="None">passed</result>'),
        ([{"value": None}], {"mode": "auto"}, None, '<result mode="auto">None</result>'),
        ([{"value": "pass", "clienthost": "h", "pid": "1", "comment": 3}], {"mode": "auto"}, "pass",
         '<result mode="auto">pass</result>'),
        ([{"mode": " Override ", "value": ""}], {"mode": " Override "}, "", '<result mode=" Override " />'),
    ],
)
def test_set_args_stores_unchanged(calls, attrs, value, xml):
    r = Result()
    for kwargs in calls:
        assert r.set_args(**kwargs) is None
    assert r.attrs == attrs
    assert r.value == value
    assert written(r) == xml


@pytest.mark.parametrize(
    "kwargs, error, message_end",
    [
        ({"mode": "override"}, MissingArgError, "Argument value not provided"),
        ({}, MissingArgError, "Argument value not provided"),
        ({"value": 3}, TypeMismatchError, "for value"),
        ({"value": True}, TypeMismatchError, "for value"),
        # mode is checked first, so a bad mode is named even though value is none
        ({"mode": 1, "value": None}, TypeMismatchError, "for mode"),
        ({"mode": ["auto"], "value": 5}, TypeMismatchError, "for mode"),
    ],
)
def test_set_args_failure_changes_nothing(kwargs, error, message_end):
    r = Result()
    r.set_args(mode="override", value="failed")
    with pytest.raises(error) as info:
        r.set_args(**kwargs)
    assert info.value.message.endswith(message_end)
    assert r.attrs == {"mode": "override"} and r.value == "failed"


def test_results_have_their_own_attrs():
    a, b = Result(), Result()
    a.set_args(mode="override", value="failed")
    assert b.attrs == {"mode": "auto"}
    assert a.attrs is not b.attrs


def test_arguments_refused_like_interpreter():
    with pytest.raises(TypeError, match="takes 1 positional argument"):
        Result("passed")
    with pytest.raises(TypeError, match="takes 1 positional argument"):
        Result().set_args("passed")


def test_parent_given_by_name_and_subclass_attrs_used():
    class Loud(Result):
        def get_unicode_attrs(self):
            return {"mode": "LOUD"}

    parent = ET.Element("p")
    Loud().generate_dom(parent=parent)
    assert parent[0].attrib == {"mode": "LOUD"}


def test_operations_behave_as_methods():
    """Constructors and operations bind, chain and document like methods."""

    class Graded(Result):
        def __init__(self, grade):
            super().__init__()
            self.grade = grade

        def set_args(self, **kwargs):
            Result.set_args(self, **kwargs)
            self.seen = sorted(kwargs)

    g = Graded("A")
    assert list(vars(g)) == ["tag", "attrs", "value", "grade"]
    bound = g.set_args
    bound(value="passed", pid="1")
    assert (g.value, g.seen) == ("passed", ["pid", "value"])
    assert Result.set_args.__name__ == "set_args"
    assert Result.set_args.__qualname__ == "Result.set_args"
    assert "value" in Result.set_args.__doc__
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'self'"):
        Result.set_args(value="x")
    with pytest.raises(TypeError, match="required positional argument: 'parent'"):
        Result().generate_dom()
