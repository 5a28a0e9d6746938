/*
 * Implements the out-of-line parts of the fast operations declared in hvx/fastcall.hpp. FastArgs
 * gains conversions to a tuple and a dict, plus a binder that reproduces the interpreter's
 * argument errors. One operation type is made per interpreter and kept in its state dictionary;
 * new_operation creates objects of that type that hold a body together with its vectorcall entry
 * and deleter. Calls reach operation_call through the vectorcall slot, and exceptions leaving a
 * body are turned into interpreter errors by set_error_from_current. Binder binds plain positional
 * calls from the array and sends every other call to Signature.
 */
#include "hvx/fastcall.hpp"

#include <structmember.h>

#include "hvx/fastpath.hpp"

#include <string>
#include <vector>

namespace hvx {

// PyTuple_SET_ITEM steals a reference, so each item is given an extra reference first and the
// tuple owns them all.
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

// Builds a new dict from the keyword names and their values; on a failed insert the dict is
// released as the exception leaves.
py::dict FastArgs::keywords() const {
    py::dict named;
    for (Py_ssize_t i = 0; i < keyword_count(); ++i) {
        if (PyDict_SetItem(named.ptr(), keyword_name(i).ptr(), keyword_value(i).ptr()) < 0) {
            throw py::error_already_set();
        }
    }
    return named;
}

// `out` needs one slot per name. Positional values fill the first slots and the rest start empty.
// Names are matched next, then the positional count is checked, then every slot must be filled.
// With no names, `out` is never touched, so expect_none can pass nullptr.
void FastArgs::bind(const char *qualname, std::initializer_list<const char *> names, py::handle *out) const {
    const auto count = static_cast<Py_ssize_t>(names.size());
    for (Py_ssize_t i = 0; i < count; ++i) {
        out[i] = i < nargs ? py::handle(args[i]) : py::handle();
    }
    // Named values first, as the interpreter checks them.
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
        // A slot that is already filled, by position or by an earlier name, means the same
        // parameter was given twice.
        if (out[i]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'", qualname, key);
            throw ErrorSet();
        }
        out[i] = keyword_value(k);
    }
    // The counts include self. For example, names {} with one positional value gives "takes 1
    // positional argument but 2 were given".
    if (nargs > count) {
        PyErr_Format(PyExc_TypeError, "%s() takes %zd positional argument%s but %zd %s given", qualname,
                     count + 1, count == 0 ? "" : "s", nargs + 1, nargs + 1 == 1 ? "was" : "were");
        throw ErrorSet();
    }
    std::vector<const char *> lacking;
    Py_ssize_t i = 0;
    for (const char *name : names) {
        if (!out[i++]) {
            lacking.push_back(name);
        }
    }
    const auto absent = static_cast<Py_ssize_t>(lacking.size());
    if (absent == 0) {
        return;
    }
    std::string missing;
    for (Py_ssize_t j = 0; j < absent; ++j) {
        if (j > 0) {
            // Two missing names read "'a' and 'b'"; three read "'a', 'b', and 'c'".
            missing += absent == 2 ? " and " : (j == absent - 1 ? ", and " : ", ");
        }
        missing += std::string("'") + lacking[j] + "'";
    }
    PyErr_Format(PyExc_TypeError, "%s() missing %zd required positional argument%s: %s", qualname, absent,
                 absent == 1 ? "" : "s", missing.c_str());
    throw ErrorSet();
}

// --- the operation type ----------------------------------------------------------

namespace detail {

namespace {

// Read through the class (obj null or None), the operation itself is returned. Read through an
// instance, a bound method is made; with the method-descriptor flag, a call through an instance
// can skip this step.
PyObject *operation_get(PyObject *self, PyObject *obj, PyObject * /*type*/) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

// The body is freed by the deleter stored in the object, which belongs to the module that made it.
// Because the type is a heap type, each instance holds a reference to it, which is dropped after
// tp_free; the type is read before the object is freed.
void operation_dealloc(PyObject *self) {
    auto *op = reinterpret_cast<OperationObject *>(self);
    PyTypeObject *type = Py_TYPE(self);
    if (op->destroy != nullptr && op->body != nullptr) {
        op->destroy(op->body);
    }
    Py_CLEAR(op->name);
    Py_CLEAR(op->qualname);
    Py_CLEAR(op->doc);
    Py_CLEAR(op->module);
    type->tp_free(self);
    Py_DECREF(type);
}

// qualname is never null, because new_operation always builds it.
PyObject *operation_repr(PyObject *self) {
    return PyUnicode_FromFormat("<operation %U>", reinterpret_cast<OperationObject *>(self)->qualname);
}

// The text fields, or None where there is none.
PyObject *text_or_none(PyObject *text) {
    PyObject *value = text != nullptr ? text : Py_None;
    Py_INCREF(value);
    return value;
}

PyObject *operation_name(PyObject *self, void *) {
    return text_or_none(reinterpret_cast<OperationObject *>(self)->name);
}

PyObject *operation_qualname(PyObject *self, void *) {
    return text_or_none(reinterpret_cast<OperationObject *>(self)->qualname);
}

PyObject *operation_doc(PyObject *self, void *) {
    return text_or_none(reinterpret_cast<OperationObject *>(self)->doc);
}

PyObject *operation_module(PyObject *self, void *) {
    return text_or_none(reinterpret_cast<OperationObject *>(self)->module);
}

// With Py_TPFLAGS_HAVE_VECTORCALL, this offset tells the interpreter where each object keeps its
// vectorcall pointer.
const PyMemberDef kMembers[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(OperationObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

const PyGetSetDef kGetSet[] = {
    {"__name__", operation_name, nullptr, nullptr, nullptr},
    {"__qualname__", operation_qualname, nullptr, nullptr, nullptr},
    {"__doc__", operation_doc, nullptr, nullptr, nullptr},
    {"__module__", operation_module, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The operation type: made by the first module that attaches an operation
// and kept in the interpreter's state, so that every module's operations are
// of one type. Each object carries the code that calls and frees its body,
// so the type's own slots never run another module's body.
PyTypeObject *operation_type() {
    // The registry is the interpreter's state dictionary, shared by every module loaded into that
    // interpreter.
    PyObject *registry = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (registry == nullptr) {
        throw py::error_already_set();
    }
    // The layout is part of the key: a type made by code of another layout is
    // never used.
    py::str key("kelvor.halvex operation type/" + std::to_string(sizeof(OperationObject)));
    // The lookup returns a borrowed reference; null without a pending error means no type is
    // registered yet.
    if (PyObject *found = PyDict_GetItemWithError(registry, key.ptr())) {
        return reinterpret_cast<PyTypeObject *>(found);
    }
    if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
    // tp_call is PyVectorcall_Call, so calls that come in through tp_call also end up at the
    // object's vectorcall pointer.
    PyType_Slot slots[] = {
        {Py_tp_call, reinterpret_cast<void *>(&PyVectorcall_Call)},
        {Py_tp_descr_get, reinterpret_cast<void *>(&operation_get)},
        {Py_tp_dealloc, reinterpret_cast<void *>(&operation_dealloc)},
        {Py_tp_repr, reinterpret_cast<void *>(&operation_repr)},
        {Py_tp_members, const_cast<PyMemberDef *>(kMembers)},
        {Py_tp_getset, const_cast<PyGetSetDef *>(kGetSet)},
        {0, nullptr},
    };
    // DISALLOW_INSTANTIATION stops the interpreter from creating operations; only new_operation
    // makes them.
    PyType_Spec spec{"kelvor.halvex.operation", static_cast<int>(sizeof(OperationObject)), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
                         Py_TPFLAGS_DISALLOW_INSTANTIATION,
                     slots};
    py::object type = steal_or_throw(PyType_FromSpec(&spec));
    if (PyDict_SetItem(registry, key.ptr(), type.ptr()) < 0) {
        throw py::error_already_set();
    }
    return reinterpret_cast<PyTypeObject *>(type.ptr());  // the registry keeps it
}

}  // namespace

// Gives, for example, "Cls.size() missing 1 required positional argument: 'self'", or 'cls' for a
// class operation.
PyObject *missing_receiver(const OperationObject *op) {
    PyErr_Format(PyExc_TypeError, "%U() missing 1 required positional argument: '%s'", op->qualname,
                 op->receiver == Receiver::Class ? "cls" : "self");
    return nullptr;
}

// Must be called from inside a catch handler, because it rethrows the exception in flight.
// pybind11's error_already_set and builtin exceptions are caught before std::exception, so they
// keep their own error types instead of becoming RuntimeError.
void set_error_from_current() {
    try {
        throw;
    } catch (ErrorSet &) {
        if (PyErr_Occurred() == nullptr) {
            PyErr_SetString(PyExc_SystemError, "a fast operation reported an error it did not set");
        }
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (py::builtin_exception &e) {
        e.set_error();
    } catch (std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ error in a fast operation");
    }
}

// The qualname is the class's __qualname__ plus "." plus the name. A null or empty doc leaves
// op->doc null, so __doc__ reads None. A __module__ that is not text is stored as null and reads
// as None.
py::object new_operation(py::handle cls, const char *name, const char *doc, Receiver receiver, void *body,
                         void (*destroy)(void *), vectorcallfunc call) {
    // Everything that can fail is made before the object takes the body: on
    // an error the caller still owns it.
    py::str name_text(name);
    py::object qualname = py::str(cls.attr("__qualname__")) + py::str(".") + name_text;
    // An empty text documents nothing: the operation has no __doc__ then.
    py::object doc_text = doc != nullptr && doc[0] != '\0' ? py::object(py::str(doc)) : py::object();
    py::object module = cls.attr("__module__");
    PyTypeObject *type = operation_type();
    auto *op = PyObject_New(OperationObject, type);
    if (op == nullptr) {
        throw py::error_already_set();
    }
    // Nothing below can fail, so from here on the object owns the body and its deleter frees it.
    op->vectorcall = call;
    op->body = body;
    op->destroy = destroy;
    op->receiver = receiver;
    op->name = name_text.release().ptr();
    op->qualname = qualname.release().ptr();
    op->doc = doc_text.release().ptr();
    op->module = PyUnicode_Check(module.ptr()) ? module.release().ptr() : nullptr;
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(op));
}

}  // namespace detail

// --- binding parameters -----------------------------------------------------------

Binder::Binder(std::string qualname, std::vector<Signature::Param> params, bool var_keyword)
    : sig_(qualname, params, var_keyword), var_keyword_(var_keyword) {
    // The parameter values and defaults live in fixed arrays of kMaxParams slots, so longer lists
    // are refused.
    if (params.size() > kMaxParams) {
        throw std::logic_error("too many parameters for a fast operation");
    }
    count_ = static_cast<Py_ssize_t>(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
        dflt_[i] = params[i].dflt;
        names_[i] = Name(params[i].name).str();
        if (!params[i].dflt) {
            // required_ ends one past the last parameter without a default; for params (a, b,
            // c=None) it is 2.
            required_ = static_cast<Py_ssize_t>(i) + 1;
        }
    }
}

bool Binder::names_a_param(PyObject *kwnames) const {
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k) {
        PyObject *given = PyTuple_GET_ITEM(kwnames, k);
        for (Py_ssize_t i = 0; i < count_; ++i) {
            // An identity match is tried first, then the texts are compared.
            if (given == names_[i].ptr() || PyUnicode_Compare(given, names_[i].ptr()) == 0) {
                return true;
            }
        }
    }
    return false;
}

// Direct path: a positional count between required_ and count_, and either no names or, with
// var_keyword, no name that is a parameter. For Binder("Cls.op", {a, b=2}), op(x, 1) binds [1, 2]
// directly, while op(x, b=3) names a parameter and goes through the Signature.
Binder::Bound Binder::bind(const FastArgs &call) const {
    Bound out;
    const Py_ssize_t nargs = call.nargs;
    const Py_ssize_t nkw = call.keyword_count();
    if (nargs <= count_ && nargs >= required_ &&
        (nkw == 0 || (var_keyword_ && !names_a_param(call.kwnames)))) {
        for (Py_ssize_t i = 0; i < count_; ++i) {
            out.values[i] = py::reinterpret_borrow<py::object>(i < nargs ? call.args[i] : dflt_[i].ptr());
        }
        if (var_keyword_) {
            out.rest = py::dict();
        }
        // On the direct path names are present only with var_keyword_, so rest is always a dict
        // here when the loop runs.
        for (Py_ssize_t i = 0; i < nkw; ++i) {
            if (PyDict_SetItem(out.rest.ptr(), PyTuple_GET_ITEM(call.kwnames, i), call.args[nargs + i]) !=
                0) {
                throw py::error_already_set();
            }
        }
        return out;
    }
    // The Signature fills rest with the names no parameter takes and raises the interpreter's
    // error for a call that does not fit.
    std::vector<py::object> values =
        sig_.bind(py::reinterpret_steal<py::args>(call.positional().release()),
                  py::reinterpret_steal<py::kwargs>(call.keywords().release()), &out.rest);
    for (Py_ssize_t i = 0; i < count_; ++i) {
        out.values[i] = std::move(values[i]);
    }
    return out;
}

}  // namespace hvx
