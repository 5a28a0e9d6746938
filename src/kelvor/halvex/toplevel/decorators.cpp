// Call tracing for the report server's requests.
//
// log_it wraps an operation so that each call leaves, at debug level, an
// entry banner, its arguments, the returned value or the error, and an exit
// banner in the log. The wrapper is an interpreter object that binds like a
// function when it is stored on a class (a pybind11 function would not), and
// it carries the wrapped operation's name and documentation, so the
// remote-call layer's introspection describes the operation, not the wrapper.
//
// It wraps most remote requests, so the per-call path stays short: the
// values that the log lines show are handed to the logger unformatted, and
// only the arguments line is built on every call.
#include "hvx/fastcall.hpp"
#include "hvx/fastpath.hpp"
#include "hvx/pyclass.hpp"

#include <structmember.h>

#include <cstddef>
#include <string>

namespace {

constexpr const char *kInLog = "############### Entering %s ###############";
constexpr const char *kOutLog = "############### Exiting %s  ###############";
constexpr const char *kLoggerName = "kelvor.halvex.toplevel.decorators";

// The fixed texts and names, made once when the module loads.
struct Kit {
    py::str in_log{kInLog};
    py::str out_log{kOutLog};
    py::str arguments{"Arguments are: %s, %s"};
    py::str returning{"Returning %s"};
    py::str exception{"Exception %s"};
    py::str logger_name{kLoggerName};
    py::str no_kwargs{"{}"};  // the printed form of an empty dictionary
    hvx::Name debug{"debug"};
    hvx::Name wrapped{"__wrapped__"};
    hvx::Name name{"__name__"};
    // Read on every call, not kept: logging may be configured (or the
    // logger replaced) after the operation was wrapped.
    hvx::ModuleAttr get_logger{"logging", "getLogger"};
};

py::object call_logged(const Kit &k, py::handle self, hvx::FastArgs args, size_t nargsf) {
    py::object logger = hvx::call(k.get_logger.get(), k.logger_name);
    py::object func = hvx::get_attr(self, k.wrapped);
    py::object name = hvx::get_attr(func, k.name);

    hvx::call_method(logger, k.debug, k.in_log, name);
    py::object shown_kwargs = args.keyword_count() == 0
                                  ? py::object(k.no_kwargs)
                                  : hvx::steal_or_throw(PyObject_Repr(args.keywords().ptr()));
    py::tuple shown =
        py::make_tuple(hvx::steal_or_throw(PyObject_Repr(args.positional().ptr())), shown_kwargs);
    hvx::call_method(logger, k.debug, hvx::steal_or_throw(PyUnicode_Format(k.arguments.ptr(), shown.ptr())));
    // The caller's values go on as they came, without repacking.
    PyObject *result = PyObject_Vectorcall(func.ptr(), args.args, nargsf, args.kwnames);
    if (result == nullptr) {
        // The error is held, not re-created: the caller gets the very object
        // the operation raised, with its own traceback.
        py::error_already_set error;
        // Exit requests and interrupts are not failures of the operation.
        if (error.matches(PyExc_Exception)) {
            hvx::call_method(logger, k.debug, k.exception, error.value());
        }
        hvx::call_method(logger, k.debug, k.out_log, name);
        throw error;
    }
    py::object value = py::reinterpret_steal<py::object>(result);
    hvx::call_method(logger, k.debug, k.returning, value);
    hvx::call_method(logger, k.debug, k.out_log, name);
    return value;
}

// The wrapper object. A type of its own (not a class with __call__ and
// __get__ methods): calls reach it through the vectorcall slot, and it binds
// like a function, so the interpreter calls it on a method call without
// making a bound method first.
struct LoggedCall {
    PyObject_HEAD vectorcallfunc vectorcall;
    PyObject *dict;  // name, documentation, __wrapped__... (update_wrapper)
    PyObject *kit;   // capsule holding the Kit
};

const Kit &kit_of(PyObject *wrapper) {
    auto *self = reinterpret_cast<LoggedCall *>(wrapper);
    return *static_cast<const Kit *>(PyCapsule_GetPointer(self->kit, nullptr));
}

PyObject *logged_vectorcall(PyObject *wrapper, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    try {
        hvx::FastArgs fast{args, PyVectorcall_NARGS(nargsf), kwnames};
        return call_logged(kit_of(wrapper), wrapper, fast, nargsf).release().ptr();
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (py::builtin_exception &e) {
        e.set_error();
    } catch (std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

// Looked up through a class, the wrapper is the operation itself; through an
// instance, it is the operation bound to that instance, as with a function.
PyObject *logged_descr_get(PyObject *wrapper, PyObject *obj, PyObject * /*type*/) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(wrapper);
        return wrapper;
    }
    return PyMethod_New(wrapper, obj);
}

int logged_traverse(PyObject *wrapper, visitproc visit, void *arg) {
    auto *self = reinterpret_cast<LoggedCall *>(wrapper);
    Py_VISIT(Py_TYPE(wrapper));
    Py_VISIT(self->dict);
    Py_VISIT(self->kit);
    return 0;
}

int logged_clear(PyObject *wrapper) {
    auto *self = reinterpret_cast<LoggedCall *>(wrapper);
    Py_CLEAR(self->dict);
    Py_CLEAR(self->kit);
    return 0;
}

void logged_dealloc(PyObject *wrapper) {
    PyTypeObject *type = Py_TYPE(wrapper);
    PyObject_GC_UnTrack(wrapper);
    logged_clear(wrapper);
    type->tp_free(wrapper);
    Py_DECREF(type);
}

// The type keeps a pointer to this table, so it lives as long as the
// module's code: a constant table, never written to.
const PyGetSetDef kGetSet[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

py::object make_wrapper_type(const py::module_ &m) {
    PyMemberDef members[] = {
        {"__dictoffset__", T_PYSSIZET, offsetof(LoggedCall, dict), READONLY, nullptr},
        {"__vectorcalloffset__", T_PYSSIZET, offsetof(LoggedCall, vectorcall), READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr},
    };
    std::string name = hvx::module_name(m) + "._LoggedCall";
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void *>(&logged_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void *>(&logged_traverse)},
        {Py_tp_clear, reinterpret_cast<void *>(&logged_clear)},
        {Py_tp_call, reinterpret_cast<void *>(&PyVectorcall_Call)},
        {Py_tp_descr_get, reinterpret_cast<void *>(&logged_descr_get)},
        {Py_tp_members, members},
        {Py_tp_getset, const_cast<PyGetSetDef *>(kGetSet)},
        {Py_tp_doc, const_cast<char *>("An operation whose calls are traced in the log.")},
        {0, nullptr},
    };
    PyType_Spec spec{name.c_str(), sizeof(LoggedCall), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                         Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                     slots};
    return hvx::steal_or_throw(PyType_FromSpec(&spec));
}

py::object new_wrapper(py::handle type, py::handle kit) {
    auto *tp = reinterpret_cast<PyTypeObject *>(type.ptr());
    PyObject *obj = tp->tp_alloc(tp, 0);
    if (obj == nullptr) {
        throw py::error_already_set();
    }
    auto *self = reinterpret_cast<LoggedCall *>(obj);
    self->vectorcall = &logged_vectorcall;
    self->dict = PyDict_New();
    Py_INCREF(kit.ptr());
    self->kit = kit.ptr();
    py::object wrapper = py::reinterpret_steal<py::object>(obj);
    if (self->dict == nullptr) {
        throw py::error_already_set();
    }
    return wrapper;
}

}  // namespace

PYBIND11_MODULE(decorators, m) {
    // Documentation texts read as written, without generated signatures.
    py::options options;
    options.disable_function_signatures();
    m.doc() = "Call tracing of the report server's requests: the decorator log_it.";
    m.attr("in_log") = py::str(kInLog);
    m.attr("out_log") = py::str(kOutLog);

    py::object wrapper_class = make_wrapper_type(m);
    m.attr("_LoggedCall") = wrapper_class;
    py::object kit =
        py::reinterpret_steal<py::object>(PyCapsule_New(new Kit(), nullptr, [](PyObject *capsule) {
            delete static_cast<Kit *>(PyCapsule_GetPointer(capsule, nullptr));
        }));
    if (!kit) {
        throw py::error_already_set();
    }

    py::object update_wrapper = hvx::import_attr("functools", "update_wrapper");
    hvx::def_function(
        m, "log_it",
        [wrapper_class, kit, update_wrapper](py::object func) {
            py::object wrapper = new_wrapper(wrapper_class, kit);
            // Name, qualified name, module, documentation, attribute
            // dictionary and the reference to the wrapped operation, the way
            // the interpreter's own wrapping does it.
            update_wrapper(wrapper, func);
            return wrapper;
        },
        py::arg("func"), "Wrap `func` so that every call is traced in the log at debug level.");
}
