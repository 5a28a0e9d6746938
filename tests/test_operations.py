"""Operations made in C++ called through their class, as interpreter methods
can be: without an instance the call fails with the interpreter's TypeError
before the operation reads anything; with an object of another class it
fails as the interpreter's own method would, reading a field the object
lacks, and never brings the process down."""

import pytest

from kelvor.halvex.dovrik import Checkpoint
from kelvor.halvex.exceptions.fennore import TestscriptNotFound as ScriptNotFound
from kelvor.halvex.exceptions.wembrix import TypeMismatchError
from kelvor.halvex.initinfo.id.nerrin import Nerrin
from kelvor.halvex.initinfo.pallox import Pallox
from kelvor.halvex.molvane import Molvane
from kelvor.halvex.runinfo.abort import Abort
from kelvor.halvex.runinfo.pelgrun import Pelgrun
from kelvor.halvex.testscript import TestScript as ScriptContainer
from kelvor.halvex.testscript.kavrin import Kavrin
from kelvor.halvex.testscript.result import Result
from kelvor.halvex.testsuite.glavin import Glavin
from kelvor.halvex.toplevel.brastel import Brastel
from kelvor.halvex.utils.lunteg import Lunteg

# One or more operations of every way operations are attached: the base
# element's, bound parameters, named values only, the leaf-element helpers,
# the containers', the server's requests (plain and call-logged), and
# constructors with signatures of any length.
OPERATIONS = [
    (Brastel, "get_tag"),
    (Brastel, "generate_dom"),
    (Brastel, "generate_simple_elt_dom"),
    (Brastel, "get_children"),
    (Pelgrun, "__init__"),
    (Pelgrun, "set_args"),
    (Pelgrun, "generate_dom"),
    (Abort, "set_args"),
    (Pallox, "__init__"),
    (Nerrin, "__init__"),
    (Glavin, "set_args"),
    (Checkpoint, "set_args"),
    (Result, "__init__"),
    (Kavrin, "get_subtest"),
    (Kavrin, "is_last_subtest_closed"),
    (ScriptContainer, "set_args"),
    (ScriptContainer, "get_testcase"),
    (Molvane, "get_summary_detail"),
    (Molvane, "_find_parent_testscript"),
    (Molvane, "get_summary"),
    (Molvane, "__init__"),
    (ScriptNotFound, "__init__"),
    (TypeMismatchError, "__init__"),
]


@pytest.mark.parametrize("cls, name", OPERATIONS, ids=lambda v: getattr(v, "__name__", v))
def test_called_through_the_class_without_an_instance(cls, name):
    op = getattr(cls, name)
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'self'$"):
        op()
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'self'$"):
        op(parent=None, kwargs={})


@pytest.mark.parametrize("cls, name", OPERATIONS, ids=lambda v: getattr(v, "__name__", v))
@pytest.mark.parametrize("other", [None, 5, "text", object(), {}, [], type("Plain", (), {})()], ids=repr)
def test_called_through_the_class_with_an_object_of_another_class(cls, name, other):
    # Whether it fails depends on what the operation reads (some read
    # nothing of it); the process must survive either way.
    try:
        getattr(cls, name)(other, None)
    except (TypeError, AttributeError, LookupError, ValueError):
        pass
    except Exception as e:  # the server's own refusals
        assert type(e).__module__.startswith("kelvor."), e


def test_an_operation_binds_like_a_function():
    class Sub(Brastel):
        tag = "sub"

    elt = Sub()
    op = vars(Brastel)["get_tag"]
    assert (op.__name__, op.__qualname__, op.__module__) == ("get_tag", "Brastel.get_tag", Brastel.__module__)
    assert Brastel.get_tag is op
    assert op.__get__(elt, Sub)() == Brastel.get_tag(elt) == elt.get_tag() == "sub"
    assert repr(op) == "<operation Brastel.get_tag>"


def test_class_operation_needs_the_class():
    validate = vars(Lunteg)["validate"].__func__
    with pytest.raises(TypeError, match=r"^Lunteg.validate\(\) missing 1 required positional argument: 'cls'$"):
        validate()
    class Sub(Lunteg):
        pass

    Sub.validate([("a", 1, int)], a=1)


class Reference:
    """The same operations written at interpreter level."""

    def set_parent(self, parent):
        pass

    def get_tag(self):
        pass


@pytest.mark.parametrize("call", [
    lambda o: o.set_parent(1, 2, parent=3),
    lambda o: o.set_parent(1, 2, other=3),
    lambda o: o.set_parent(1, parent=3),
    lambda o: o.set_parent(1, 2),
    lambda o: o.set_parent(),
    lambda o: o.get_tag(1, x=2),
    lambda o: o.get_tag(1),
], ids=["repeated-and-too-many", "unknown-and-too-many", "repeated", "too-many", "missing", "unknown-name-first",
        "too-many-none-taken"])
def test_argument_errors_are_the_interpreters_in_its_order(call):
    with pytest.raises(TypeError) as expected:
        call(Reference())
    with pytest.raises(TypeError) as got:
        call(Brastel())
    assert str(got.value).replace("Brastel.", "Reference.") == str(expected.value)
