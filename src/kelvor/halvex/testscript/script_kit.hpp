// What the elements of a test script (steps, sections, subsections,
// testcases and subtests) share beyond the keyword binding of set_args:
// handing a dictionary on to a contained element as named values,
// first-match lookups over child lists and read-only properties.
//
// Header-only and stateless: each module keeps its interpreter objects in a
// kit captured by its functions.
#pragma once

#include <pybind11/pybind11.h>

#include "../element_args.hpp"
#include "hvx/fastpath.hpp"
#include "hvx/pyclass.hpp"
#include "hvx/signature.hpp"

#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace scriptkit {

// A helper or container class of an outside package, read at every use so
// that a replaced one (a fixed clock in a test, say) is the one that runs.
// The module's namespace is read first; a name it does not hold yet goes
// through the module's own attribute lookup, so a package that makes its
// classes on first use (a module-level __getattr__) still provides them.
class Outside {
  public:
    Outside(const char *module, const char *attr)
        : fast_(module, attr), module_(py::module_::import(module)), attr_(attr) {}

    py::object get() const {
        try {
            return fast_.get();
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_AttributeError)) {
                throw;
            }
        }
        return hvx::steal_or_throw(PyObject_GetAttr(module_.ptr(), attr_.ptr()));
    }

    template <typename... Args>
    py::object operator()(const Args &...args) const {
        return hvx::call(get(), args...);
    }

  private:
    hvx::ModuleAttr fast_;
    py::object module_;
    hvx::Name attr_;
};

// a == b as the interpreter evaluates it (no identity shortcut).
inline bool equals(py::handle a, py::handle b) {
    // Two texts: the interpreter's own comparison, without a result object.
    if (PyUnicode_CheckExact(a.ptr()) && PyUnicode_CheckExact(b.ptr())) {
        if (a.ptr() == b.ptr()) {
            return true;
        }
        int r = PyUnicode_Compare(a.ptr(), b.ptr());
        if (r == -1 && PyErr_Occurred()) {
            throw py::error_already_set();
        }
        return r == 0;
    }
    PyObject *r = PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ);
    if (r == nullptr) {
        throw py::error_already_set();
    }
    int truth = PyObject_IsTrue(r);
    Py_DECREF(r);
    if (truth < 0) {
        throw py::error_already_set();
    }
    return truth != 0;
}

inline bool truthy(py::handle value) {
    int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) {
        throw py::error_already_set();
    }
    return truth != 0;
}

// `item in container` by the container's own test.
inline bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) {
        throw py::error_already_set();
    }
    return r != 0;
}

// A dictionary subclass copied into a plain dictionary, as the
// interpreter's ** does; any other value as it is.
inline py::object plain_mapping(py::handle mapping) {
    if (PyDict_Check(mapping.ptr()) && !PyDict_CheckExact(mapping.ptr())) {
        py::object plain = hvx::steal_or_throw(PyDict_New());
        if (PyDict_Merge(plain.ptr(), mapping.ptr(), 1) != 0) {
            throw py::error_already_set();
        }
        return plain;
    }
    return py::reinterpret_borrow<py::object>(mapping);
}

// f(**mapping): none or a non-mapping fails with the interpreter's
// TypeError.
inline py::object call_named(py::handle f, py::handle mapping) {
    return hvx::call_with_mapping(f, plain_mapping(mapping));
}

// obj.<method>(**mapping).
inline py::object hand_on(py::handle obj, const hvx::Name &method, py::handle mapping) {
    return call_named(hvx::get_attr(obj, method), mapping);
}

// list.append through the list's own operation when it is a plain list.
inline void append(py::handle list, py::handle item) {
    if (PyList_CheckExact(list.ptr())) {
        if (PyList_Append(list.ptr(), item.ptr()) != 0) {
            throw py::error_already_set();
        }
        return;
    }
    py::reinterpret_borrow<py::object>(list).attr("append")(item);
}

// d[key] = value on whatever mapping the field holds.
inline void set_item(py::handle mapping, py::handle key, py::handle value) {
    if (PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()) != 0) {
        throw py::error_already_set();
    }
}

inline py::object get_item(py::handle mapping, py::handle key) {
    PyObject *r = PyObject_GetItem(mapping.ptr(), key.ptr());
    if (r == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(r);
}

// The first item of `items` for which key_of(item) == wanted, else none.
// `key_of` returns a null object for an item that has no key to compare.
// A plain list is walked by index, re-reading its length at every step: a
// comparison may run interpreter code that changes the list.
template <typename KeyOf>
py::object first_match(py::handle items, py::handle wanted, KeyOf key_of) {
    if (PyList_CheckExact(items.ptr())) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
            py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(items.ptr(), i));
            py::object key = key_of(item);
            if (key && equals(key, wanted)) {
                return item;
            }
        }
        return py::none();
    }
    for (py::handle item : items) {
        py::object key = key_of(item);
        if (key && equals(key, wanted)) {
            return py::reinterpret_borrow<py::object>(item);
        }
    }
    return py::none();
}

// True when `items` is empty or its last item answers true to `isstopped`.
inline bool last_is_stopped(py::handle items, const hvx::Name &isstopped) {
    Py_ssize_t count = PySequence_Length(items.ptr());
    if (count < 0) {
        throw py::error_already_set();
    }
    if (count == 0) {
        return true;
    }
    py::object last = hvx::steal_or_throw(PySequence_GetItem(items.ptr(), count - 1));
    return truthy(hvx::call_method(last, isstopped));
}

// Whether the exception being handled is an ordinary error (not an exit
// request or an interrupt).
inline bool ordinary(const py::error_already_set &e) {
    return e.matches(PyExc_Exception);
}

// --- methods called without pybind11's argument dispatch ------------------------
//
// These operations run once or more per request, and pybind11's dispatch
// costs more than the lookups and copies they do. A method made here is a
// builtin taking the interpreter's fast-call arguments, wrapped as an
// instance method so that it binds to the element as a function does. The
// common call shapes go straight to the C++ code; any other shape is bound
// by hvx::Signature, so the argument errors read as the interpreter's.

// The parameter values of one call, borrowed from the caller's arguments.
struct Args {
    PyObject *const *items;
    py::object operator[](size_t i) const {
        return py::reinterpret_borrow<py::object>(items[i]);
    }
};

// f(args, nargs, kwnames): args[0] is the element.
using FastCall = std::function<py::object(PyObject *const *, Py_ssize_t, PyObject *)>;

struct FastMethod {
    PyMethodDef def;
    std::string name;
    std::string doc;
    FastCall call;
};

// The capsule is made and read only here, so it needs no name (an unnamed
// capsule is also the quickest to read).
constexpr const char *kFastMethodCapsule = nullptr;

inline PyObject *fast_trampoline(PyObject *capsule, PyObject *const *args, Py_ssize_t nargsf,
                                 PyObject *kwnames) {
    auto *method = static_cast<FastMethod *>(PyCapsule_GetPointer(capsule, kFastMethodCapsule));
    if (method == nullptr) {
        return nullptr;
    }
    try {
        return method->call(args, PyVectorcall_NARGS(nargsf), kwnames).release().ptr();
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (py::builtin_exception &e) {
        e.set_error();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

// The builtin that runs `call`; its module is the class's.
inline py::object make_fast(py::handle cls, const char *name, FastCall call, const char *doc) {
    auto *method = new FastMethod{{}, name, doc != nullptr ? doc : "", std::move(call)};
    method->def.ml_name = method->name.c_str();
    method->def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fast_trampoline));
    method->def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
    method->def.ml_doc = method->doc.c_str();
    PyObject *capsule = PyCapsule_New(method, kFastMethodCapsule, [](PyObject *c) {
        delete static_cast<FastMethod *>(PyCapsule_GetPointer(c, kFastMethodCapsule));
    });
    if (capsule == nullptr) {
        delete method;
        throw py::error_already_set();
    }
    py::object owner = py::reinterpret_steal<py::object>(capsule);
    py::object module = py::getattr(cls, "__module__");
    return hvx::steal_or_throw(PyCFunction_NewEx(&method->def, capsule, module.ptr()));
}

inline void attach_fast(py::handle cls, const char *name, FastCall call, const char *doc) {
    py::object func = make_fast(cls, name, std::move(call), doc);
    py::setattr(cls, name, hvx::steal_or_throw(PyInstanceMethod_New(func.ptr())));
}

// The call's values as the positional tuple (without the element) and the
// named dictionary.
inline std::pair<py::args, py::kwargs> unpack(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    py::tuple positional(nargs > 0 ? nargs - 1 : 0);
    for (Py_ssize_t i = 1; i < nargs; ++i) {
        positional[i - 1] = py::reinterpret_borrow<py::object>(args[i]);
    }
    py::dict named;
    if (kwnames != nullptr) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i) {
            if (PyDict_SetItem(named.ptr(), PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) != 0) {
                throw py::error_already_set();
            }
        }
    }
    return {py::reinterpret_steal<py::args>(positional.release()),
            py::reinterpret_steal<py::kwargs>(named.release())};
}

[[noreturn]] inline void missing_self(const std::string &qualname) {
    hvx::raise_type_error(qualname + "() missing 1 required positional argument: 'self'");
}

// f(self, values), none for an operation that returns nothing.
template <typename F, typename... Rest>
py::object call_with(const F &f, py::object self, const Rest &...rest) {
    if constexpr (std::is_void_v<decltype(f(self, rest...))>) {
        f(self, rest...);
        return py::none();
    } else {
        return py::object(f(self, rest...));
    }
}

// A method with positional-or-keyword parameters (no **kwargs):
// f(self, values), one value per parameter.
template <typename F>
void def_fast(py::handle cls, const char *name, std::string qualname,
              std::vector<hvx::Signature::Param> params, F &&f, const char *doc = nullptr) {
    size_t count = params.size();
    hvx::Signature sig(qualname, std::move(params));
    attach_fast(
        cls, name,
        [sig = std::move(sig), qualname = std::move(qualname), f = std::forward<F>(f), count](
            PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) -> py::object {
            if (nargs < 1) {
                missing_self(qualname);
            }
            py::object self = py::reinterpret_borrow<py::object>(args[0]);
            if (kwnames == nullptr && static_cast<size_t>(nargs - 1) == count) {
                return call_with(f, self, Args{args + 1});
            }
            auto [positional, named] = unpack(args, nargs, kwnames);
            std::vector<py::object> bound = sig.bind(positional, named);
            std::vector<PyObject *> raw;
            for (const py::object &value : bound) {
                raw.push_back(value.ptr());
            }
            return call_with(f, self, Args{raw.data()});
        },
        doc);
}

// A method taking named values only: f(self, kwargs).
template <typename F>
void def_fast_keywords(py::handle cls, const char *name, std::string qualname, F &&f,
                       const char *doc = nullptr) {
    attach_fast(
        cls, name,
        [sig = hvx::Signature(qualname, {}, true), qualname, f = std::forward<F>(f)](
            PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) -> py::object {
            if (nargs < 1) {
                missing_self(qualname);
            }
            py::object self = py::reinterpret_borrow<py::object>(args[0]);
            if (nargs > 1) {
                auto [positional, named] = unpack(args, nargs, kwnames);
                sig.bind(positional, named);
            }
            py::dict named;
            if (kwnames != nullptr) {
                for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i) {
                    if (PyDict_SetItem(named.ptr(), PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) != 0) {
                        throw py::error_already_set();
                    }
                }
            }
            return call_with(f, self, named);
        },
        doc);
}

// A method with positional-or-keyword parameters followed by **kwargs:
// f(self, values, kwargs), kwargs holding the names no parameter takes.
template <typename F>
void def_fast_with_keywords(py::handle cls, const char *name, std::string qualname,
                            std::vector<hvx::Signature::Param> params, F &&f, const char *doc = nullptr) {
    std::vector<py::str> param_names;
    for (const auto &param : params) {
        param_names.emplace_back(param.name);
    }
    hvx::Signature sig(qualname, std::move(params), true);
    attach_fast(
        cls, name,
        [sig = std::move(sig), param_names = std::move(param_names), qualname, f = std::forward<F>(f)](
            PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) -> py::object {
            if (nargs < 1) {
                missing_self(qualname);
            }
            py::object self = py::reinterpret_borrow<py::object>(args[0]);
            auto [positional, named] = unpack(args, nargs, kwnames);
            bool plain = static_cast<size_t>(nargs - 1) == param_names.size();
            for (const py::str &param : param_names) {
                plain = plain && !named.contains(param);
            }
            if (plain) {
                return call_with(f, self, Args{args + 1}, named);
            }
            py::dict rest;
            std::vector<py::object> bound = sig.bind(positional, named, &rest);
            std::vector<PyObject *> raw;
            for (const py::object &value : bound) {
                raw.push_back(value.ptr());
            }
            return call_with(f, self, Args{raw.data()}, rest);
        },
        doc);
}

// A read-only property whose getter is f(self).
template <typename F>
void def_property(py::handle cls, const char *prop, F &&f, const char *doc) {
    std::string qualname = hvx::str_of(py::getattr(cls, "__qualname__")) + "." + prop;
    py::object getter = make_fast(
        cls, prop,
        [sig = hvx::Signature(qualname, {}), qualname, f = std::forward<F>(f)](
            PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) -> py::object {
            if (nargs < 1) {
                missing_self(qualname);
            }
            if (nargs > 1 || kwnames != nullptr) {
                auto [positional, named] = unpack(args, nargs, kwnames);
                sig.bind(positional, named);
            }
            return f(py::reinterpret_borrow<py::object>(args[0]));
        },
        doc);
    py::object property = py::module_::import("builtins").attr("property");
    py::setattr(cls, prop, property(getter, py::none(), py::none(), py::str(doc)));
}

}  // namespace scriptkit
