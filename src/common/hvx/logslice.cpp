#include "hvx/logslice.hpp"

namespace hvx {

namespace {

// The size of the file, or `fallback` when anything on the way fails with an
// ordinary error (reaching the query and reading the path included).
template <typename Path>
py::object size_or(const ModuleAttr &get_file_size, Path path, long fallback) {
    try {
        py::object query = get_file_size.get();
        return call(query, path());
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) {
            throw;
        }
        return py::int_(fallback);
    }
}

py::object attrs_of(py::handle logfile) {
    return get_attr(logfile, Name("attrs"));
}

}  // namespace

void record_log_begin(const ModuleAttr &get_file_size, py::handle logfile, py::handle filepath) {
    py::object begin = size_or(
        get_file_size, [&] { return py::reinterpret_borrow<py::object>(filepath); }, 0);
    py::object attrs = attrs_of(logfile);
    if (PyObject_SetItem(attrs.ptr(), py::str("begin").ptr(), begin.ptr()) < 0) {
        throw py::error_already_set();
    }
}

void record_log_size(const ModuleAttr &get_file_size, py::handle logfile) {
    py::object size = size_or(
        get_file_size, [&] { return get_attr(logfile, Name("filepath")); }, -1);
    py::object attrs = attrs_of(logfile);
    py::object begin = steal_or_throw(PyObject_GetItem(attrs.ptr(), py::str("begin").ptr()));
    PyObject *number = PyNumber_Long(begin.ptr());
    if (number == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) {
            throw py::error_already_set();
        }
        // A begin that is no number leaves the slice as it was.
        PyErr_Clear();
        return;
    }
    py::object whole = py::reinterpret_steal<py::object>(number);
    py::object spanned = steal_or_throw(PyNumber_Subtract(size.ptr(), whole.ptr()));
    if (PyObject_SetItem(attrs.ptr(), py::str("size").ptr(), spanned.ptr()) < 0) {
        throw py::error_already_set();
    }
}

}  // namespace hvx
