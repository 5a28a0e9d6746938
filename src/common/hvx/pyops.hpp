// The interpreter's own operators on objects, raising its errors as C++
// exceptions: truth, comparison, containment, items and list appends; and
// its recursion check for walks of nested elements.
#pragma once

#include <pybind11/pybind11.h>

#include "hvx/fastpath.hpp"

namespace py = pybind11;

namespace hvx {

// bool(value).
inline bool truthy(py::handle value) {
    int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) {
        throw py::error_already_set();
    }
    return truth != 0;
}

// a == b as the operator evaluates it: an object that is not equal to itself
// stays unequal, except for texts, which always are.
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
    return truthy(steal_or_throw(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ)));
}

// a is b or a == b, as `in` and the containers' lookups compare.
inline bool same_or_equal(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) {
        throw py::error_already_set();
    }
    return r != 0;
}

// `item in container` by the container's own test.
inline bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) {
        throw py::error_already_set();
    }
    return r != 0;
}

// mapping[key] on whatever mapping it is.
inline py::object get_item(py::handle mapping, py::handle key) {
    return steal_or_throw(PyObject_GetItem(mapping.ptr(), key.ptr()));
}

// mapping[key] = value on whatever mapping it is.
inline void set_item(py::handle mapping, py::handle key, py::handle value) {
    if (PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()) != 0) {
        throw py::error_already_set();
    }
}

// list.append, through the list's own operation when it is a plain list.
inline void append(py::handle list, py::handle item) {
    if (PyList_CheckExact(list.ptr())) {
        if (PyList_Append(list.ptr(), item.ptr()) != 0) {
            throw py::error_already_set();
        }
        return;
    }
    py::reinterpret_borrow<py::object>(list).attr("append")(item);
}

// One level of a recursive walk, counted by the interpreter's own recursion
// check: a tree nested deeper than the interpreter allows fails with its
// RecursionError (the message ends with `where`, " while ...") instead of
// exhausting the C stack.
class RecursionLevel {
  public:
    explicit RecursionLevel(const char *where) {
        if (Py_EnterRecursiveCall(where) != 0) {
            throw py::error_already_set();
        }
    }
    ~RecursionLevel() {
        Py_LeaveRecursiveCall();
    }
    RecursionLevel(const RecursionLevel &) = delete;
    RecursionLevel &operator=(const RecursionLevel &) = delete;
};

}  // namespace hvx
