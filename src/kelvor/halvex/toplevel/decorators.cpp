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
#include "hvx/pyclass.hpp"

namespace {

constexpr const char *kInLog = "############### Entering %s ###############";
constexpr const char *kOutLog = "############### Exiting %s  ###############";
constexpr const char *kLoggerName = "kelvor.halvex.toplevel.decorators";

// The fixed texts of the log lines, made once when the module loads.
struct Texts {
    py::str in_log{kInLog};
    py::str out_log{kOutLog};
    py::str arguments{"Arguments are: %s, %s"};
    py::str returning{"Returning %s"};
    py::str exception{"Exception %s"};
};

// Asked for on every call, not kept: logging may be configured (or the
// logger replaced) after the operation was wrapped.
py::object debug_of() {
    return hvx::logger(kLoggerName).attr("debug");
}

py::object call_logged(const Texts &texts, py::object self, py::args args, py::kwargs kwargs) {
    py::object debug = debug_of();
    py::object func = self.attr("__wrapped__");
    py::object name = func.attr("__name__");

    debug(texts.in_log, name);
    debug(texts.arguments.attr("__mod__")(py::make_tuple(py::repr(args), py::repr(kwargs))));
    PyObject *result = PyObject_Call(func.ptr(), args.ptr(), kwargs.ptr());
    if (result == nullptr) {
        // The error is held, not re-created: the caller gets the very object
        // the operation raised, with its own traceback.
        py::error_already_set error;
        // Exit requests and interrupts are not failures of the operation.
        if (error.matches(PyExc_Exception)) {
            debug(texts.exception, error.value());
        }
        debug(texts.out_log, name);
        throw error;
    }
    py::object value = py::reinterpret_steal<py::object>(result);
    debug(texts.returning, value);
    debug(texts.out_log, name);
    return value;
}

// Looked up through a class, the wrapper is the operation itself; through an
// instance, it is the operation bound to that instance, as with a function.
py::object bind(py::object self, py::object obj, py::object objtype) {
    if (obj.is_none()) {
        return self;
    }
    PyObject *method = PyMethod_New(self.ptr(), obj.ptr());
    if (method == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(method);
}

}  // namespace

PYBIND11_MODULE(decorators, m) {
    // Documentation texts read as written, without generated signatures.
    py::options options;
    options.disable_function_signatures();
    m.doc() = "Call tracing of the report server's requests: the decorator log_it.";
    m.attr("in_log") = py::str(kInLog);
    m.attr("out_log") = py::str(kOutLog);

    py::object wrapper_class =
        hvx::make_class(m, "_LoggedCall", py::tuple(), {}, "An operation whose calls are traced in the log.");
    hvx::def(wrapper_class, "__call__", [texts = Texts()](py::object self, py::args args, py::kwargs kwargs) {
        return call_logged(texts, std::move(self), std::move(args), std::move(kwargs));
    });
    hvx::def(wrapper_class, "__get__", &bind, py::arg("obj"), py::arg("objtype") = py::none());

    py::object update_wrapper = hvx::import_attr("functools", "update_wrapper");
    hvx::def_function(
        m, "log_it",
        [wrapper_class, update_wrapper](py::object func) {
            py::object wrapper = wrapper_class();
            // Name, qualified name, module, documentation, attribute
            // dictionary and the reference to the wrapped operation, the way
            // the interpreter's own wrapping does it.
            update_wrapper(wrapper, func);
            return wrapper;
        },
        py::arg("func"), "Wrap `func` so that every call is traced in the log at debug level.");
}
