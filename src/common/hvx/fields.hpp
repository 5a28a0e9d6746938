// Reading request values into element fields: interned names, validator
// rules, and classes looked up late. The validate-then-copy set_args of
// simple elements is hvx::ValidatedCopy (hvx/elements.hpp).
//
// Header-only and stateless: every module that includes it keeps its own
// interpreter objects (validator, specs, interned names) in a kit captured by
// its functions, released with the module's classes.
#pragma once

#include <pybind11/pybind11.h>

#include "hvx/fastcall.hpp"
#include "hvx/fastpath.hpp"
#include "hvx/pyclass.hpp"

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace hvx {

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

// `from module import name`, done when the value is needed, never when the
// module that needs it loads: for classes of packages that load after this
// module (or whose names appear on first access). By default the lookup is
// done at each use, so that the one in use is whatever the package offers
// when an element is made; with Keep::FirstFound the first value found is
// kept and used from then on.
class LateAttr {
  public:
    enum class Keep { No, FirstFound };

    LateAttr(const char *module, const char *attr, Keep keep = Keep::No)
        : module_(name(module)), attr_(name(attr)), keep_(keep) {}

    py::object get() const {
        if (found_) {
            return found_;
        }
        PyObject *mod = PyImport_GetModule(module_.ptr());
        if (mod == nullptr) {
            if (PyErr_Occurred() != nullptr) {
                throw py::error_already_set();
            }
            mod = PyImport_Import(module_.ptr());
            if (mod == nullptr) {
                throw py::error_already_set();
            }
        }
        py::object owner = py::reinterpret_steal<py::object>(mod);
        py::object value = get_field(owner, attr_);
        if (keep_ == Keep::FirstFound) {
            found_ = value;
        }
        return value;
    }

    template <typename... Args>
    py::object operator()(const Args &...args) const {
        return hvx::call(get(), args...);
    }

  private:
    py::str module_;
    py::str attr_;
    Keep keep_;
    // The value kept with Keep::FirstFound: part of the owning kit, released
    // with it.
    mutable py::object found_;
};

// The start-tag attributes of an element as texts, as the base element's
// get_unicode_attrs gives them. When neither that operation nor get_attrs
// is replaced, a dictionary of attributes is converted here directly.
class UnicodeAttrs {
  public:
    explicit UnicodeAttrs(py::handle base)
        : get_unicode_attrs_(base, "get_unicode_attrs"), get_attrs_(base, "get_attrs"), attrs_("attrs") {}

    py::object operator()(py::handle self) const {
        py::object dict = hvx::instance_dict(self);
        if (!get_unicode_attrs_.used_by(self, dict.ptr()) || !get_attrs_.used_by(self, dict.ptr())) {
            return get_unicode_attrs_.call(self);
        }
        py::object attrs = hvx::get_attr(self, attrs_);
        if (!PyDict_CheckExact(attrs.ptr())) {
            return get_unicode_attrs_.call(self);
        }
        py::dict out;
        PyObject *key = nullptr;
        PyObject *value = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(attrs.ptr(), &pos, &key, &value)) {
            py::object text = py::reinterpret_steal<py::object>(PyObject_Str(value));
            if (!text || PyDict_SetItem(out.ptr(), key, text.ptr()) != 0) {
                throw py::error_already_set();
            }
        }
        return out;
    }

  private:
    hvx::BaseOp get_unicode_attrs_;
    hvx::BaseOp get_attrs_;
    hvx::Name attrs_;
};

}  // namespace hvx
