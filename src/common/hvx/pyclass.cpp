/*
 * Helpers that work on classes, errors and calls through the interpreter where pybind11's own
 * forms behave differently. make_class builds a class by calling the builtin type with a namespace
 * dict. raise and raise_type_error set the pending interpreter error and throw error_already_set,
 * which pybind11 passes back up unchanged. call_with_mapping and percent call the C API directly
 * and turn a null result into that pending error.
 */
#include "hvx/pyclass.hpp"

#include "hvx/fastpath.hpp"

namespace hvx {

std::string module_name(const py::module_ &m) {
    return m.attr("__name__").cast<std::string>();
}

py::object import_attr(const char *module, const char *name) {
    return py::module_::import(module).attr(name);
}

py::object make_class(py::module_ &m, const char *name, py::tuple bases, std::initializer_list<Field> fields,
                      const char *doc) {
    py::dict ns;
    // __module__ and __qualname__ are placed in the namespace before type() runs, because type()
    // reads them from there.
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = py::str(name);
    if (doc != nullptr) {
        ns["__doc__"] = py::str(doc);
    }
    // Fields are stored after the fixed keys, so a field named __doc__ or __module__ replaces the
    // value set above.
    for (const auto &[key, value] : fields) {
        ns[key] = value;
    }
    if (bases.empty()) {
        bases = py::make_tuple(py::module_::import("builtins").attr("object"));
    }
    py::object type = py::module_::import("builtins").attr("type");
    py::object cls = type(py::str(name), bases, ns);
    m.attr(name) = cls;
    return cls;
}

void raise(py::handle exc) {
    // The instance's own type is passed with the instance as the value, so the very object is
    // raised.
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

void raise_type_error(const std::string &msg) {
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    throw py::error_already_set();
}

bool has_field(py::handle obj, const char *name) {
    return hvx::has_field(obj, Name(name));
}

py::object get_field(py::handle obj, const char *name, py::handle dflt) {
    return hvx::get_field(obj, Name(name), dflt);
}

py::object call_with_mapping(py::handle f, py::handle mapping, py::tuple args) {
    PyObject *kwargs = nullptr;
    py::object owned;
    if (PyDict_Check(mapping.ptr())) {
        // A dict goes to the call as it is. owned keeps a converted mapping alive until the call
        // returns.
        kwargs = mapping.ptr();
    } else if (PyMapping_Check(mapping.ptr()) && has_field(mapping, "keys")) {
        // The interpreter copies a non-dict mapping into a fresh dict.
        owned = py::dict(py::reinterpret_borrow<py::object>(mapping));
        kwargs = owned.ptr();
    } else {
        // The interpreter's wording, for example "f() argument after ** must be a mapping, not
        // list".
        raise_type_error(str_of(f.attr("__qualname__")) + "() argument after ** must be a mapping, not " +
                         str_of(py::type::handle_of(mapping).attr("__name__")));
    }
    PyObject *result = PyObject_Call(f.ptr(), args.ptr(), kwargs);
    if (result == nullptr) {
        throw py::error_already_set();
    }
    // PyObject_Call returns a new reference, which is stolen rather than borrowed.
    return py::reinterpret_steal<py::object>(result);
}

py::str percent(const char *fmt, py::handle args) {
    PyObject *result = PyUnicode_Format(py::str(fmt).ptr(), args.ptr());
    if (result == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(result);
}

std::string str_of(py::handle obj) {
    return py::str(obj).cast<std::string>();
}

std::string repr_of(py::handle obj) {
    return py::repr(obj).cast<std::string>();
}

py::object logger(const std::string &name) {
    return py::module_::import("logging").attr("getLogger")(name);
}

}  // namespace hvx
