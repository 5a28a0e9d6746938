// What the report elements' set_args share: binding keyword-only calls,
// running the validator and copying the keys that are present onto fields.
//
// Header-only and stateless: every module that includes it keeps its own
// interpreter objects (validator, specs, interned names) in a kit captured by
// its functions, released with the module's classes.
#pragma once

#include <pybind11/pybind11.h>

#include "hvx/pyclass.hpp"
#include "hvx/signature.hpp"

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace elementargs {

// An interned name: attribute and key lookups with it hit the interpreter's
// fast paths.
inline py::str name(const char *text) {
    PyObject *s = PyUnicode_InternFromString(text);
    if (s == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(s);
}

inline std::vector<py::str> names(std::initializer_list<const char *> texts) {
    std::vector<py::str> out;
    out.reserve(texts.size());
    for (const char *text : texts) {
        out.push_back(name(text));
    }
    return out;
}

// One validator rule (name, mandatory flag, types[, permitted values]).
inline py::tuple rule(const char *key, int flag, py::object types) {
    return py::make_tuple(name(key), flag, std::move(types));
}
inline py::tuple rule(const char *key, int flag, py::object types, py::object options) {
    return py::make_tuple(name(key), flag, std::move(types), std::move(options));
}

// Lunteg.validate(spec, **kwargs), called through the interpreter so that
// its own binding rules apply to the caller's names.
inline void validate(py::handle validator, py::handle spec, py::handle kwargs) {
    hvx::call_with_mapping(validator, kwargs, py::make_tuple(spec));
}

// The value under `key`, or a null handle when the key is absent.
inline py::handle lookup(py::handle kwargs, py::handle key) {
    PyObject *found = PyDict_GetItemWithError(kwargs.ptr(), key.ptr());
    if (found == nullptr && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return found;
}

inline void set_field(py::handle self, py::handle key, py::handle value) {
    if (PyObject_SetAttr(self.ptr(), key.ptr(), value.ptr()) != 0) {
        throw py::error_already_set();
    }
}

inline py::object get_field(py::handle self, py::handle key) {
    PyObject *value = PyObject_GetAttr(self.ptr(), key.ptr());
    if (value == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(value);
}

// The keyword value `key` when given, else `dflt`.
inline py::object value_or(py::handle kwargs, py::handle key, py::handle dflt) {
    py::handle found = lookup(kwargs, key);
    return py::reinterpret_borrow<py::object>(found ? found : dflt);
}

// Each key of `keys` present in kwargs, in that order, onto the field of
// the same name; presence decides, not truth (none is stored too).
inline void store_present(py::handle self, py::handle kwargs, const std::vector<py::str> &keys) {
    for (const py::str &key : keys) {
        py::handle value = lookup(kwargs, key);
        if (value) {
            set_field(self, key, value);
        }
    }
}

// Binds (*args, **kwargs) of an operation that takes named values only:
// a positional argument is refused with the interpreter's own message.
class KeywordsOnly {
  public:
    explicit KeywordsOnly(std::string qualname) : sig_(std::move(qualname), {}, true) {}

    py::dict bind(const py::args &args, const py::kwargs &kwargs) const {
        if (PyTuple_GET_SIZE(args.ptr()) == 0) {
            return kwargs;
        }
        py::dict rest;
        sig_.bind(args, kwargs, &rest);
        return rest;
    }

  private:
    hvx::Signature sig_;
};

// Attach f(self, kwargs) as a keyword-only method.
template <typename F>
void def_keywords(py::handle cls, const char *method, std::string qualname, F &&f, const char *doc = "") {
    hvx::def(
        cls, method,
        [binder = KeywordsOnly(std::move(qualname)), f = std::forward<F>(f)](
            py::object self, py::args args, py::kwargs kwargs) { return f(self, binder.bind(args, kwargs)); },
        py::doc(doc));
}

// Attach f(self, kwargs) as a constructor taking named values only.
template <typename F>
void def_keywords_init(py::handle cls, std::string qualname, F &&f) {
    hvx::def_init(
        cls, [binder = KeywordsOnly(std::move(qualname)), f = std::forward<F>(f)](
                 py::object self, py::args args, py::kwargs kwargs) { f(self, binder.bind(args, kwargs)); });
}

// set_args that validates against a fixed spec and then copies the present
// keys onto fields, in `keys` order.
inline void def_validated_set_args(py::handle cls, std::string qualname, py::handle validator, py::list spec,
                                   std::vector<py::str> keys, const char *doc) {
    def_keywords(
        cls, "set_args", std::move(qualname),
        [validator = py::reinterpret_borrow<py::object>(validator), spec = std::move(spec),
         keys = std::move(keys)](py::object self, py::dict kwargs) {
            validate(validator, spec, kwargs);
            store_present(self, kwargs, keys);
        },
        doc);
}

}  // namespace elementargs
