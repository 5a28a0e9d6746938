// The keyword-argument validator that every remote request and most
// elements' set_args run first.
//
// validate runs on every request, so it works on the interpreter's objects
// directly and looks nothing up per call: the error classes and constant
// texts it needs are captured by the function object when the module loads
// (owned by the interpreter, released with the class, never static).
#include "hvx/fastcall.hpp"
#include "hvx/fastpath.hpp"
#include "hvx/pyclass.hpp"
#include "hvx/pyops.hpp"
#include "hvx/signature.hpp"

namespace {

struct Validator {
    py::object missing_arg;
    py::object type_mismatch;
    py::object dict_invalid_key;
    py::object dict_missing_key;
    py::object str_invalid_option;
    py::object invalid_argument;
    py::object flag_m;
    py::object flag_one_text;
    py::object flag_one;
    py::object word_any;
    py::object word_star;
    hvx::Name lower{"lower"};
};

// Set a validator error and answer false. A failed validation is an
// ordinary outcome of a request, so it travels back as a plain false to the
// entry point, which hands the set error to the interpreter: no C++
// exception is thrown for it.
[[nodiscard]] bool raise_error(py::handle cls, py::tuple args) {
    PyObject *error = PyObject_Call(cls.ptr(), args.ptr(), nullptr);
    if (error != nullptr) {
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error)), error);
        Py_DECREF(error);
    }
    return false;
}

bool is_instance(py::handle value, py::handle types) {
    int r = PyObject_IsInstance(value.ptr(), types.ptr());
    if (r < 0) {
        throw py::error_already_set();
    }
    return r != 0;
}

// The flag marks a mandatory value when it equals "m", "1" or 1 (so also
// true and 1.0); texts compare exactly.
bool is_mandatory(const Validator &v, py::handle flag) {
    if (PyLong_CheckExact(flag.ptr())) {
        int overflow = 0;
        return PyLong_AsLongAndOverflow(flag.ptr(), &overflow) == 1 && overflow == 0;
    }
    if (PyUnicode_CheckExact(flag.ptr())) {
        return PyUnicode_CompareWithASCIIString(flag.ptr(), "m") == 0 ||
               PyUnicode_CompareWithASCIIString(flag.ptr(), "1") == 0;
    }
    return hvx::same_or_equal(flag, v.flag_m) || hvx::same_or_equal(flag, v.flag_one_text) ||
           hvx::same_or_equal(flag, v.flag_one);
}

// "any" in any letter case, or "*", as the whole type field.
bool is_any_type(const Validator &v, py::handle types) {
    if (!PyUnicode_Check(types.ptr())) {
        return false;
    }
    return hvx::same_or_equal(hvx::call_method(types, v.lower), v.word_any) ||
           hvx::same_or_equal(types, v.word_star);
}

bool matches_types(py::handle value, py::handle types) {
    if (PyList_Check(types.ptr())) {
        for (py::handle type : types) {
            if (is_instance(value, type)) {
                return true;
            }
        }
        return false;
    }
    return is_instance(value, types);
}

py::object rule_entry(py::handle rule, Py_ssize_t index) {
    if (PyTuple_CheckExact(rule.ptr()) && index < PyTuple_GET_SIZE(rule.ptr())) {
        return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(rule.ptr(), index));
    }
    PyObject *entry = PySequence_GetItem(rule.ptr(), index);
    if (entry == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(entry);
}

bool check_rule(const Validator &v, py::handle rule, py::dict kwargs, py::list &accepted) {
    py::object name = rule_entry(rule, 0);
    py::object flag = rule_entry(rule, 1);
    py::object types = rule_entry(rule, 2);
    Py_ssize_t size = PyObject_Size(rule.ptr());
    if (size < 0) {
        throw py::error_already_set();
    }
    py::object valid_keys = size >= 4 ? rule_entry(rule, 3) : py::none();
    py::object mand_keys = size >= 5 ? rule_entry(rule, 4) : py::none();

    accepted.append(name);

    PyObject *found = PyDict_GetItemWithError(kwargs.ptr(), name.ptr());
    if (found == nullptr && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    if (found == nullptr && is_mandatory(v, flag)) {
        return raise_error(v.missing_arg, py::make_tuple(name));
    }
    if (found == nullptr || found == Py_None) {
        return true;
    }
    // Borrowed from kwargs, which the checks below never change; hold it all
    // the same, as containment tests may run interpreter code.
    py::object value = py::reinterpret_borrow<py::object>(found);
    if (is_any_type(v, types)) {
        return true;
    }
    if (!matches_types(value, types)) {
        return raise_error(v.type_mismatch, py::make_tuple(types, py::type::handle_of(value), name));
    }
    if (PyDict_Check(value.ptr())) {
        if (!valid_keys.is_none()) {
            for (py::handle key : value) {
                if (!hvx::contains(valid_keys, key)) {
                    return raise_error(v.dict_invalid_key, py::make_tuple(key, name, valid_keys));
                }
            }
        }
        if (!mand_keys.is_none()) {
            for (py::handle key : mand_keys) {
                if (!hvx::contains(value, key)) {
                    return raise_error(v.dict_missing_key, py::make_tuple(key, name, mand_keys));
                }
            }
        }
    } else if (PyUnicode_Check(value.ptr()) && !valid_keys.is_none()) {
        if (!hvx::contains(valid_keys, value)) {
            return raise_error(v.str_invalid_option, py::make_tuple(value, name, valid_keys));
        }
    }
    return true;
}

bool validate(const Validator &v, py::handle args_def, py::handle restrict, py::dict kwargs) {
    py::list accepted;
    for (py::handle rule : args_def) {
        if (!check_rule(v, rule, kwargs, accepted)) {
            return false;
        }
    }
    int restricted = PyObject_IsTrue(restrict.ptr());
    if (restricted < 0) {
        throw py::error_already_set();
    }
    if (restricted != 0) {
        for (auto item : kwargs) {
            if (!hvx::contains(accepted, item.first)) {
                return raise_error(v.invalid_argument, py::make_tuple(item.first, accepted));
            }
        }
    }
    return true;
}

// validate(cls, args_def, restrict=False, **kwargs), bound as the
// interpreter binds it: a named value called args_def is an argument given
// twice, one called restrict is the flag. The common call (the spec by
// position, named values that are neither) is bound here; any other goes
// through the full binding, which gives the interpreter's own messages.
py::object validate_call(const Validator &v, const hvx::Signature &sig, hvx::FastArgs args) {
    bool plain = args.size() >= 1 && args.size() <= 2;
    py::dict named;
    for (Py_ssize_t i = 0; plain && i < args.keyword_count(); ++i) {
        PyObject *key = args.keyword_name(i).ptr();
        if (PyUnicode_CompareWithASCIIString(key, "args_def") == 0 ||
            PyUnicode_CompareWithASCIIString(key, "restrict") == 0) {
            plain = false;
            break;
        }
        if (PyDict_SetItem(named.ptr(), key, args.keyword_value(i).ptr()) < 0) {
            throw py::error_already_set();
        }
    }
    if (plain) {
        return validate(v, args[0], args.size() == 2 ? args[1] : py::handle(Py_False), named) ? py::none()
                                                                                              : py::object();
    }
    py::dict rest;
    std::vector<py::object> bound =
        sig.bind(py::reinterpret_steal<py::args>(args.positional().release()),
                 py::reinterpret_steal<py::kwargs>(args.keywords().release()), &rest);
    return validate(v, bound[0], bound[1], rest) ? py::none() : py::object();
}

}  // namespace

PYBIND11_MODULE(lunteg, m) {
    py::module_ errors = py::module_::import("kelvor.halvex.exceptions.wembrix");
    Validator v;
    v.missing_arg = errors.attr("MissingArgError");
    v.type_mismatch = errors.attr("TypeMismatchError");
    v.dict_invalid_key = errors.attr("DictInvalidKeyError");
    v.dict_missing_key = errors.attr("DictMissingMandatoryKeyError");
    v.str_invalid_option = errors.attr("StrInvalidOptionError");
    v.invalid_argument = errors.attr("InvalidArgumentError");
    v.flag_m = py::str("m");
    v.flag_one_text = py::str("1");
    v.flag_one = py::int_(1);
    v.word_any = py::str("any");
    v.word_star = py::str("*");

    for (const char *name :
         {"MissingArgError", "TypeMismatchError", "DictInvalidKeyError", "DictMissingMandatoryKeyError",
          "StrInvalidOptionError", "InvalidArgumentError"}) {
        m.attr(name) = errors.attr(name);
    }

    py::options options;
    options.disable_function_signatures();
    py::object cls = hvx::make_class(m, "Lunteg", py::tuple(), {},
                                     "Checks the named values of a call against an argument spec.");
    hvx::Signature sig("Lunteg.validate", {{"args_def", py::object()}, {"restrict", py::bool_(false)}}, true);
    hvx::def_fast_classmethod(
        cls, "validate",
        [v, sig](py::handle /*cls*/, hvx::FastArgs args) { return validate_call(v, sig, args); },
        "validate(args_def, restrict=False, **kwargs)\n\n"
        "Applies the rules of args_def, in order, to the named values; raises the first\n"
        "violation as a validator error. With restrict, names no rule lists are refused.");
}
