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

#include <utility>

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

// obj.<method>(**mapping). A dictionary subclass is copied into a plain
// dictionary first, as the interpreter's ** does; none or a non-mapping
// fails with the interpreter's TypeError.
inline py::object hand_on(py::handle obj, const hvx::Name &method, py::handle mapping) {
    py::object f = hvx::get_attr(obj, method);
    if (PyDict_Check(mapping.ptr()) && !PyDict_CheckExact(mapping.ptr())) {
        PyObject *plain = PyDict_New();
        if (plain == nullptr) {
            throw py::error_already_set();
        }
        py::object owned = py::reinterpret_steal<py::object>(plain);
        if (PyDict_Merge(plain, mapping.ptr(), 1) != 0) {
            throw py::error_already_set();
        }
        return hvx::call_with_mapping(f, owned);
    }
    return hvx::call_with_mapping(f, mapping);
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
template <typename KeyOf>
py::object first_match(py::handle items, py::handle wanted, KeyOf key_of) {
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

// A read-only property whose getter is f(self).
template <typename F>
void def_property(py::handle cls, const char *prop, F &&f, const char *doc) {
    py::cpp_function getter(std::forward<F>(f), py::name(prop), py::is_method(cls));
    py::object property = py::module_::import("builtins").attr("property");
    py::setattr(cls, prop, property(getter, py::none(), py::none(), py::str(doc)));
}

// Whether the exception being handled is an ordinary error (not an exit
// request or an interrupt).
inline bool ordinary(const py::error_already_set &e) {
    return e.matches(PyExc_Exception);
}

}  // namespace scriptkit
