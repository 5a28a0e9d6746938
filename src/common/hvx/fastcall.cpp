#include "hvx/fastcall.hpp"

#include <string>
#include <vector>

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

void FastArgs::bind(const char *qualname, std::initializer_list<const char *> names, py::handle *out) const {
    const auto count = static_cast<Py_ssize_t>(names.size());
    if (nargs > count) {
        PyErr_Format(PyExc_TypeError, "%s() takes %zd positional argument%s but %zd %s given", qualname,
                     count + 1, count == 0 ? "" : "s", nargs + 1, nargs + 1 == 1 ? "was" : "were");
        throw ErrorSet();
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        out[i] = i < nargs ? py::handle(args[i]) : py::handle();
    }
    for (Py_ssize_t k = 0; k < keyword_count(); ++k) {
        PyObject *key = keyword_name(k).ptr();
        Py_ssize_t i = 0;
        for (const char *name : names) {
            if (PyUnicode_CompareWithASCIIString(key, name) == 0) {
                break;
            }
            ++i;
        }
        if (i == count) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", qualname, key);
            throw ErrorSet();
        }
        if (out[i]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'", qualname, key);
            throw ErrorSet();
        }
        out[i] = keyword_value(k);
    }
    std::string missing;
    Py_ssize_t absent = 0;
    Py_ssize_t i = 0;
    std::vector<const char *> lacking;
    for (const char *name : names) {
        if (!out[i++]) {
            lacking.push_back(name);
        }
    }
    absent = static_cast<Py_ssize_t>(lacking.size());
    if (absent == 0) {
        return;
    }
    for (Py_ssize_t j = 0; j < absent; ++j) {
        if (j > 0) {
            missing += absent == 2 ? " and " : (j == absent - 1 ? ", and " : ", ");
        }
        missing += std::string("'") + lacking[j] + "'";
    }
    PyErr_Format(PyExc_TypeError, "%s() missing %zd required positional argument%s: %s", qualname, absent,
                 absent == 1 ? "" : "s", missing.c_str());
    throw ErrorSet();
}

}  // namespace hvx
