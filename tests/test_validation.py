"""The keyword-argument validator Lunteg and its six error classes."""

import collections
import pickle

import pytest

from kelvor.halvex.exceptions import wembrix
from kelvor.halvex.exceptions.wembrix import (
    DictInvalidKeyError,
    DictMissingMandatoryKeyError,
    InvalidArgumentError,
    MissingArgError,
    StrInvalidOptionError,
    TypeMismatchError,
)
from kelvor.halvex.utils import lunteg
from kelvor.halvex.utils.lunteg import Lunteg

ERROR_CLASSES = [MissingArgError, TypeMismatchError, DictInvalidKeyError, StrInvalidOptionError,
                 DictMissingMandatoryKeyError, InvalidArgumentError]


# --- the error classes -------------------------------------------------------

@pytest.mark.parametrize("make, printed, message", [
    (lambda: MissingArgError("begin"), "MissingArgError('begin')", "Argument begin not provided"),
    (lambda: MissingArgError(), "MissingArgError()", "Argument  not provided"),
    (lambda: MissingArgError(("a", "b")), "MissingArgError(('a', 'b'))", "Argument ('a', 'b') not provided"),
    (lambda: TypeMismatchError(str, int, "name"), "TypeMismatchError(<class 'str'>, <class 'int'>, 'name')",
     "Expecting <class 'str'>, Got <class 'int'>, for name"),
    (lambda: TypeMismatchError([int, dict], str, "x"),
     "TypeMismatchError([<class 'int'>, <class 'dict'>], <class 'str'>, 'x')",
     "Expecting [<class 'int'>, <class 'dict'>], Got <class 'str'>, for x"),
    (lambda: TypeMismatchError(), "TypeMismatchError()", "Expecting , Got , for "),
    (lambda: DictInvalidKeyError("z", "d", ["a", "b"]), "DictInvalidKeyError('z', 'd', ['a', 'b'])",
     "The provided key 'z' is not valid.\nDictionary 'd' can only accept a, b"),
    (lambda: StrInvalidOptionError("z", "s", ["a", "b"]), "StrInvalidOptionError('z', 's', ['a', 'b'])",
     "The provided value 'z' is not valid.\nThe value of string 's' should be in {a, b}"),
    (lambda: DictMissingMandatoryKeyError("y", "d", ("x", "y")),
     "DictMissingMandatoryKeyError('y', 'd', ('x', 'y'))",
     "Keys x, y are mandatory for dictionary d.\nKey y was not provided."),
    (lambda: InvalidArgumentError("q", ["a", "b"]), "InvalidArgumentError('q', ['a', 'b'])",
     "API accepts only the following arguments: [a, b].\nArgument 'q' is invalid."),
    (lambda: InvalidArgumentError("q", []), "InvalidArgumentError('q', [])",
     "API accepts only the following arguments: [].\nArgument 'q' is invalid."),
    # Keyword arguments show in the message only; the printed form lists the
    # positional ones.
    (lambda: TypeMismatchError(int, var_name="n", got=str), "TypeMismatchError(<class 'int'>)",
     "Expecting <class 'int'>, Got <class 'str'>, for n"),
    (lambda: InvalidArgumentError(accepted_args=["a"], arg_name="b"), "InvalidArgumentError()",
     "API accepts only the following arguments: [a].\nArgument 'b' is invalid."),
    # Line feeds and quotes inside names go in unchanged.
    (lambda: DictInvalidKeyError("k'\n", 'd"', ["a"]), "DictInvalidKeyError(\"k'\\n\", 'd\"', ['a'])",
     "The provided key 'k'\n' is not valid.\nDictionary 'd\"' can only accept a"),
    # Texts the interpreter cannot encode as UTF-8 survive as well.
    (lambda: MissingArgError("h\udcff"), "MissingArgError('h\\udcff')", "Argument h\udcff not provided"),
])
def test_error_message_printed_form_and_text_form(make, printed, message):
    error = make()
    assert error.message == message
    assert repr(error) == printed
    assert str(error) == printed + ": " + message


@pytest.mark.parametrize("make, message", [
    (lambda: DictInvalidKeyError("k", "d"), "The provided key 'k' is not valid.\nDictionary 'd' can only accept "),
    (lambda: StrInvalidOptionError("v", "s"),
     "The provided value 'v' is not valid.\nThe value of string 's' should be in {}"),
    (lambda: DictMissingMandatoryKeyError("k", "d", None),
     "Keys  are mandatory for dictionary d.\nKey k was not provided."),
])
def test_missing_collection_reads_as_empty(make, message):
    # The collection defaults to none; building the error must not fail on it.
    assert make().message == message


@pytest.mark.parametrize("make", [
    lambda: DictInvalidKeyError("k", "d", ["a", 1]),
    lambda: StrInvalidOptionError("k", "s", ["a", 1]),
    lambda: DictMissingMandatoryKeyError("k", "d", ["a", 1]),
    lambda: InvalidArgumentError("k", ["a", 1]),
])
def test_non_text_entry_in_joined_collection_is_a_type_error(make):
    with pytest.raises(TypeError, match="expected str instance, int found"):
        make()


@pytest.mark.parametrize("args, kwargs, text", [
    (("a",), {}, "InvalidArgumentError.__init__() missing 1 required positional argument: 'accepted_args'"),
    ((), {}, "InvalidArgumentError.__init__() missing 2 required positional arguments: "
             "'arg_name' and 'accepted_args'"),
    (("a", [], 1), {}, "InvalidArgumentError.__init__() takes 3 positional arguments but 4 were given"),
    (("a", []), {"arg_name": "b"}, "InvalidArgumentError.__init__() got multiple values for argument 'arg_name'"),
    (("a", []), {"other": 1}, "InvalidArgumentError.__init__() got an unexpected keyword argument 'other'"),
])
def test_invalid_argument_error_takes_exactly_two_arguments(args, kwargs, text):
    with pytest.raises(TypeError) as info:
        InvalidArgumentError(*args, **kwargs)
    assert str(info.value) == text


def test_other_errors_take_their_parameters_only():
    with pytest.raises(TypeError) as info:
        MissingArgError("a", "b")
    assert str(info.value) == "MissingArgError.__init__() takes from 1 to 2 positional arguments but 3 were given"
    with pytest.raises(TypeError, match="unexpected keyword argument 'name'"):
        TypeMismatchError(name="x")


@pytest.mark.parametrize("cls", ERROR_CLASSES)
def test_errors_are_plain_exceptions_of_their_module(cls):
    assert cls.__bases__ == (Exception,)
    assert cls.__module__ == "kelvor.halvex.exceptions.wembrix"
    assert getattr(lunteg, cls.__name__) is cls


def test_message_is_writable_and_text_form_converts_it():
    error = MissingArgError("a")
    error.message = 42
    assert str(error) == "MissingArgError('a'): 42"


def test_errors_raise_and_pickle_like_exceptions():
    error = StrInvalidOptionError("v", "s", ["a"])
    copy = pickle.loads(pickle.dumps(error))
    assert type(copy) is StrInvalidOptionError
    assert copy.args == error.args and copy.message == error.message
    with pytest.raises(StrInvalidOptionError) as info:
        raise error
    assert info.value is error


# --- the validator -----------------------------------------------------------

PASS = None

VALIDATE_CASES = [
    # (id, spec, named values, restrict, expected: PASS or (class, args))
    ("empty spec accepts anything", [], {"a": 1, "b": "x"}, False, PASS),
    ("empty spec restricted refuses the first name", [], {"a": 1, "b": 2}, True, (InvalidArgumentError, ("a", []))),
    ("empty spec restricted without names", [], {}, True, PASS),
    ("mandatory missing", [("begin", 1, str)], {}, False, (MissingArgError, ("begin",))),
    ("mandatory given as none", [("begin", 1, str, ["x"], ["k"])], {"begin": None}, False, PASS),
    ("optional absent", [("a", 0, int)], {}, False, PASS),
    ("optional none", [("a", 0, int, ["x"])], {"a": None}, False, PASS),
    ("unlisted names accepted", [("a", 0, int)], {"a": 1, "zz": object()}, False, PASS),
    ("any upper case skips the set", [("a", 0, "ANY", ["x"], ["k"])], {"a": "z"}, False, PASS),
    ("any mixed case skips keys", [("a", 0, "aNy", ["x"], ["k"])], {"a": {"q": 1}}, False, PASS),
    ("any skips the type", [("a", 0, "any", ["x"])], {"a": 5}, False, PASS),
    ("star skips everything", [("a", 1, "*", ["x"], ["k"])], {"a": {"q": 1}}, False, PASS),
    ("boolean passes an integer rule", [("a", 1, int)], {"a": True}, False, PASS),
    ("integer fails a text rule", [("a", 1, str)], {"a": 3}, False, (TypeMismatchError, (str, int, "a"))),
    ("empty type list refuses everything", [("a", 0, [])], {"a": 1}, False, (TypeMismatchError, ([], int, "a"))),
    ("empty type list lets none pass", [("a", 0, [])], {"a": None}, False, PASS),
    ("type list any entry", [("a", 0, [str, int])], {"a": 1}, False, PASS),
    ("type tuple", [("a", 0, (str, dict))], {"a": 1.5}, False, (TypeMismatchError, ((str, dict), float, "a"))),
    ("type list passed unchanged", [("a", 0, [str, dict])], {"a": 1.5},
     False, (TypeMismatchError, ([str, dict], float, "a"))),
    ("derived type passes", [("a", 0, dict, ["k"])], {"a": collections.OrderedDict(k=1)}, False, PASS),
    ("unlisted key before missing key", [("d", 0, dict, ["a", "b"], ["a", "c"])], {"d": {"z": 1}},
     False, (DictInvalidKeyError, ("z", "d", ["a", "b"]))),
    ("first unlisted key in dict order", [("d", 0, dict, ["a"])], {"d": {"a": 1, "y": 2, "x": 3}},
     False, (DictInvalidKeyError, ("y", "d", ["a"]))),
    ("first missing key in listed order", [("d", 0, dict, ["a", "b", "c"], ["c", "b", "a"])], {"d": {"a": 1}},
     False, (DictMissingMandatoryKeyError, ("c", "d", ["c", "b", "a"]))),
    ("dict with every key", [("d", 1, dict, ["a", "b"], ["a"])], {"d": {"b": 0, "a": 1}}, False, PASS),
    ("dict subclass is checked", [("d", 0, dict, ["a"])], {"d": collections.OrderedDict(z=1)},
     False, (DictInvalidKeyError, ("z", "d", ["a"]))),
    ("text outside the set", [("s", 0, str, ["x", "y"])], {"s": "z"}, False,
     (StrInvalidOptionError, ("z", "s", ["x", "y"]))),
    ("text in the set", [("s", 0, str, ["x", "y"])], {"s": "y"}, False, PASS),
    ("list never against the set", [("a", 0, list, ["x"], ["k"])], {"a": ["z"]}, False, PASS),
    ("number never against the set", [("a", 0, int, ["x"], ["k"])], {"a": 5}, False, PASS),
    ("text never against mandatory keys", [("a", 0, str, None, ["k"])], {"a": "v"}, False, PASS),
    ("none set is not given", [("a", 0, str, None)], {"a": "anything"}, False, PASS),
    ("empty set is given", [("a", 0, str, [])], {"a": "v"}, False, (StrInvalidOptionError, ("v", "a", []))),
    ("entries past the fifth ignored", [("a", 0, str, ["x"], None, "extra")], {"a": "x"}, False, PASS),
    ("first failing rule decides", [("a", 1, int), ("b", 1, int)], {"a": "x"},
     False, (TypeMismatchError, (int, str, "a"))),
    ("restricted bad value is the value's error", [("a", 0, int)], {"a": "x", "b": 1},
     True, (TypeMismatchError, (int, str, "a"))),
    ("restricted unlisted name", [("a", 0, int), ("b", 0, int)], {"a": 1, "c": 2, "d": 3},
     True, (InvalidArgumentError, ("c", ["a", "b"]))),
    ("restricted listed names", [("a", 0, int), ("b", 0, int)], {"b": 1}, True, PASS),
    ("same name twice, both applied", [("a", 0, (int, str)), ("a", 0, str, ["x"])], {"a": "y"},
     False, (StrInvalidOptionError, ("y", "a", ["x"]))),
    ("same name twice in accepted names", [("a", 0, int), ("a", 0, int)], {"a": 1, "b": 2},
     True, (InvalidArgumentError, ("b", ["a", "a"]))),
    ("any iterable spec", collections.deque([("a", 1, int)]), {}, False, (MissingArgError, ("a",))),
]


@pytest.mark.parametrize("spec, named, restrict, expected",
                         [case[1:] for case in VALIDATE_CASES], ids=[case[0] for case in VALIDATE_CASES])
def test_validate(spec, named, restrict, expected):
    if expected is PASS:
        assert Lunteg.validate(spec, restrict, **named) is None
        return
    cls, args = expected
    with pytest.raises(cls) as info:
        Lunteg.validate(spec, restrict, **named)
    assert type(info.value) is cls
    assert info.value.args == args


@pytest.mark.parametrize("flag", ["m", "1", 1, 1.0, True])
def test_mandatory_flags(flag):
    with pytest.raises(MissingArgError):
        Lunteg.validate([("a", flag, int)])


@pytest.mark.parametrize("flag", [0, None, False, "M", "0", "yes", "", 2])
def test_optional_flags(flag):
    Lunteg.validate([("a", flag, int)])


def test_missing_argument_reads_as_the_system_shows_it():
    with pytest.raises(MissingArgError) as info:
        Lunteg.validate([("begin", 1, str)], end="x")
    assert str(info.value) == "MissingArgError('begin'): Argument begin not provided"


@pytest.mark.parametrize("spec, named, error, text", [
    ([("a", 0)], {"a": 1}, IndexError, None),
    ([("a", 0, None)], {"a": 1}, TypeError, "isinstance() arg 2 must be a type"),
    ([("a", 0, "anything")], {"a": 1}, TypeError, "isinstance() arg 2 must be a type"),
    ([("a", 0, ["any"])], {"a": 1}, TypeError, "isinstance() arg 2 must be a type"),
    ([("a", 0, [int, "x"])], {"a": "v"}, TypeError, "isinstance() arg 2 must be a type"),
    ([("a", 0, str, ["x", 1])], {"a": "v"}, TypeError, "expected str instance, int found"),
])
def test_malformed_spec_raises_ordinary_errors(spec, named, error, text):
    with pytest.raises(error) as info:
        Lunteg.validate(spec, **named)
    assert type(info.value) is error
    if text:
        assert text in str(info.value)


def test_type_list_stops_at_first_match():
    # A later entry that is no type is never reached once an earlier one matches.
    Lunteg.validate([("a", 0, [str, "not a type"])], a="v")


# --- calling convention -----------------------------------------------------

@pytest.mark.parametrize("call, text", [
    (lambda: Lunteg.validate([], **{"args_def": 1}), "Lunteg.validate() got multiple values for argument 'args_def'"),
    (lambda: Lunteg.validate([], False, restrict=True), "Lunteg.validate() got multiple values for argument 'restrict'"),
    (lambda: Lunteg.validate(), "Lunteg.validate() missing 1 required positional argument: 'args_def'"),
    (lambda: Lunteg.validate(restrict=True, a=1), "Lunteg.validate() missing 1 required positional argument: 'args_def'"),
    (lambda: Lunteg.validate([], False, 3), "Lunteg.validate() takes from 2 to 3 positional arguments but 4 were given"),
])
def test_validate_signature_errors_are_the_interpreters(call, text):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == text


def test_request_dictionary_key_restrict_binds_to_the_flag_and_dict_is_untouched():
    request = {"a": 1, "restrict": True, "b": 2}
    before = dict(request)
    with pytest.raises(InvalidArgumentError) as info:
        Lunteg.validate([("a", 0, int)], **request)
    # "restrict" is the flag, not a named value: "b" is the first refused name.
    assert info.value.args == ("b", ["a"])
    assert request == before


def test_spec_and_flag_by_name():
    with pytest.raises(InvalidArgumentError):
        Lunteg.validate(args_def=[], restrict=1, a=1)
    assert Lunteg.validate(args_def=[("a", 1, int)], a=2) is None


def test_validate_is_class_level_and_the_class_has_no_state():
    assert Lunteg().validate([("a", 1, int)], a=1) is None
    assert Lunteg.__bases__ == (object,)
    assert vars(Lunteg()) == {}
    with pytest.raises(TypeError):
        Lunteg(1)
    assert Lunteg.__module__ == "kelvor.halvex.utils.lunteg"


def test_wembrix_is_only_the_six_errors():
    public = sorted(n for n in vars(wembrix) if not n.startswith("_"))
    assert public == sorted(cls.__name__ for cls in ERROR_CLASSES)
