/*
 * Implements the interpreter-access helpers: interned names, attribute reads and writes by name,
 * vectorcall with keyword names, instance-dictionary access, base-operation checks and
 * module-namespace reads. A failing C API call becomes a thrown pybind11 error that carries the
 * pending interpreter error. A missing attribute in lookup_attr, has_field and get_field gives an
 * empty object or the default instead. BaseOp keeps the object its class holds under a name and
 * later compares it by identity with what each object's type resolves, then checks the instance
 * dictionary for a shadowing entry.
 */
#include "hvx/fastpath.hpp"

namespace hvx {

namespace {

// The interpreter's lookup that reports a missing attribute without making
// the error object, where the object's class allows it.
int lookup(PyObject *obj, PyObject *name, PyObject **result) {
#if PY_VERSION_HEX >= 0x030D0000
    // Returns 1 with a new reference, 0 with the result set to null when absent, or -1 with an
    // error set.
    return PyObject_GetOptionalAttr(obj, name, result);
#else
    return _PyObject_LookupAttr(obj, name, result);
#endif
}

PyObject *type_lookup(PyTypeObject *type, PyObject *name) {
    // Borrowed; null when no class on the method resolution order has it.
    return _PyType_Lookup(type, name);
}

}  // namespace

// A null from interning means an interpreter error is pending, which the throw raises.
Name::Name(const char *text) : text_(py::reinterpret_steal<py::str>(PyUnicode_InternFromString(text))) {
    if (!text_) {
        throw py::error_already_set();
    }
}

py::object steal_or_throw(PyObject *result) {
    if (result == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(result);
}

py::object get_attr(py::handle obj, const Name &name) {
    return steal_or_throw(PyObject_GetAttr(obj.ptr(), name.ptr()));
}

py::object lookup_attr(py::handle obj, const Name &name) {
    PyObject *value = nullptr;
    // Only an error other than a missing attribute is negative; on 0 value stays null, so the
    // stolen object is empty and tests false.
    if (lookup(obj.ptr(), name.ptr(), &value) < 0) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(value);
}

bool has_field(py::handle obj, const Name &name) {
    return static_cast<bool>(lookup_attr(obj, name));
}

py::object get_field(py::handle obj, const Name &name, py::handle dflt) {
    py::object value = lookup_attr(obj, name);
    if (!value) {
        // The default is borrowed, so the caller keeps its own reference.
        return py::reinterpret_borrow<py::object>(dflt);
    }
    return value;
}

void set_attr(py::handle obj, const Name &name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0) {
        throw py::error_already_set();
    }
}

py::object vectorcall(py::handle f, std::initializer_list<PyObject *> args, py::handle kwnames) {
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames.ptr()) : 0;
    // Keyword values come last: three args and one keyword name give npos 2.
    auto npos = static_cast<Py_ssize_t>(args.size()) - nkw;
    return steal_or_throw(PyObject_Vectorcall(f.ptr(), args.begin(), static_cast<size_t>(npos),
                                              kwnames ? kwnames.ptr() : nullptr));
}

py::object instance_dict(py::handle obj) {
    PyObject **slot = _PyObject_GetDictPtr(obj.ptr());
    if (slot == nullptr) {
        // No dictionary slot on the type: any pending error is cleared and an empty object is
        // returned.
        PyErr_Clear();
        return py::object();
    }
    if (*slot == nullptr) {
        // Not made yet: the instance has no attribute of its own.
        return py::dict();
    }
    return py::reinterpret_borrow<py::object>(*slot);
}

BaseOp::BaseOp(py::handle cls, const char *name) : name_(name) {
    if (!PyType_Check(cls.ptr())) {
        throw py::type_error("BaseOp needs a class");
    }
    // The lookup gives a borrowed reference; base_ takes its own so the identity comparisons below
    // stay valid.
    PyObject *found = type_lookup(reinterpret_cast<PyTypeObject *>(cls.ptr()), name_.ptr());
    if (found == nullptr) {
        throw py::attribute_error(std::string("the class has no operation ") + name);
    }
    base_ = py::reinterpret_borrow<py::object>(found);
}

bool BaseOp::used_by_type(PyTypeObject *type) const {
    // A subclass that redefines the name resolves to a different object, so this is false.
    return type_lookup(type, name_.ptr()) == base_.ptr();
}

bool BaseOp::used_by(py::handle obj, PyObject *dict) const {
    if (!used_by_type(Py_TYPE(obj.ptr()))) {
        return false;
    }
    if (dict == nullptr || !PyDict_Check(dict)) {
        // Null means no instance dictionary, so nothing can shadow; an object that is not a dict
        // gives false.
        return dict == nullptr;
    }
    int shadowed = PyDict_Contains(dict, name_.ptr());
    if (shadowed < 0) {
        throw py::error_already_set();
    }
    return shadowed == 0;
}

bool BaseOp::used_by(py::handle obj) const {
    if (!used_by_type(Py_TYPE(obj.ptr()))) {
        return false;
    }
    py::object dict = instance_dict(obj);
    // An object without a dictionary gives an empty object, whose null pointer makes the check
    // above true.
    return used_by(obj, dict.ptr());
}

ModuleAttr::ModuleAttr(const char *module, const char *name)
    : namespace_(py::module_::import(module).attr("__dict__")), module_(module), name_(name) {}

py::object ModuleAttr::get() const {
    PyObject *value = PyDict_GetItemWithError(namespace_.ptr(), name_.ptr());
    if (value != nullptr) {
        return py::reinterpret_borrow<py::object>(value);
    }
    // An AttributeError is made only when the dictionary read raised nothing itself.
    if (PyErr_Occurred() == nullptr) {
        PyErr_Format(PyExc_AttributeError, "module '%U' has no attribute '%U'", module_.ptr(), name_.ptr());
    }
    throw py::error_already_set();
}

}  // namespace hvx
