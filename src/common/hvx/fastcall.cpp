#include "hvx/fastcall.hpp"

namespace hvx {

py::tuple FastArgs::positional() const {
    PyObject *tuple = PyTuple_New(nargs);
    if (tuple == nullptr) {
        throw py::error_already_set();
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        Py_INCREF(args[i]);
        PyTuple_SET_ITEM(tuple, i, args[i]);
    }
    return py::reinterpret_steal<py::tuple>(tuple);
}

py::dict FastArgs::keywords() const {
    py::dict named;
    for (Py_ssize_t i = 0; i < keyword_count(); ++i) {
        if (PyDict_SetItem(named.ptr(), keyword_name(i).ptr(), keyword_value(i).ptr()) < 0) {
            throw py::error_already_set();
        }
    }
    return named;
}

void FastArgs::expect_none(const char *qualname) const {
    if (nargs != 0 || keyword_count() != 0) {
        if (keyword_count() != 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", qualname,
                         keyword_name(0).ptr());
        } else {
            PyErr_Format(PyExc_TypeError, "%s() takes 1 positional argument but %zd were given", qualname,
                         nargs + 1);
        }
        throw ErrorSet();
    }
}

void FastArgs::expect_positional(const char *qualname, Py_ssize_t count) const {
    if (keyword_count() != 0) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", qualname,
                     keyword_name(0).ptr());
        throw ErrorSet();
    }
    if (nargs != count) {
        PyErr_Format(PyExc_TypeError, "%s() takes %zd positional arguments but %zd were given", qualname,
                     count + 1, nargs + 1);
        throw ErrorSet();
    }
}

}  // namespace hvx
