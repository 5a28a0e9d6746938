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
    hvx::Name debug{"debug"};
    hvx::Name wrapped{"__wrapped__"};
    hvx::Name name{"__name__"};
    // Read on every call, not kept: logging may be configured (or the
    // logger replaced) after the operation was wrapped.
    hvx::ModuleAttr get_logger{"logging", "getLogger"};
};

py::object call_logged(const Kit &k, py::handle self, hvx::FastArgs args) {
    py::object logger = hvx::call(k.get_logger.get(), k.logger_name);
    py::object debug = hvx::get_attr(logger, k.debug);
    py::object func = hvx::get_attr(self, k.wrapped);
    py::object name = hvx::get_attr(func, k.name);

    hvx::call(debug, k.in_log, name);
    py::tuple shown = py::make_tuple(hvx::steal_or_throw(PyObject_Repr(args.positional().ptr())),
                                     hvx::steal_or_throw(PyObject_Repr(args.keywords().ptr())));
    hvx::call(debug, hvx::steal_or_throw(PyUnicode_Format(k.arguments.ptr(), shown.ptr())));
    // The caller's values go on as they came, without repacking.
    PyObject *result =
        PyObject_Vectorcall(func.ptr(), args.args, static_cast<size_t>(args.nargs), args.kwnames);
    if (result == nullptr) {
        // The error is held, not re-created: the caller gets the very object
        // the operation raised, with its own traceback.
        py::error_already_set error;
        // Exit requests and interrupts are not failures of the operation.
        if (error.matches(PyExc_Exception)) {
            hvx::call(debug, k.exception, error.value());
        }
        hvx::call(debug, k.out_log, name);
        throw error;
    }
    py::object value = py::reinterpret_steal<py::object>(result);
    hvx::call(debug, k.returning, value);
    hvx::call(debug, k.out_log, name);
    return value;
}

// Looked up through a class, the wrapper is the operation itself; through an
// instance, it is the operation bound to that instance, as with a function.
py::object bind(py::handle self, hvx::FastArgs args) {
    if (args.keyword_count() != 0 || args.size() < 1 || args.size() > 2) {
        PyErr_SetString(PyExc_TypeError, "__get__(instance, owner=None) takes one or two arguments");
        throw hvx::ErrorSet();
    }
    py::handle obj = args[0];
    if (obj.is_none()) {
        return py::reinterpret_borrow<py::object>(self);
    }
    return hvx::steal_or_throw(PyMethod_New(self.ptr(), obj.ptr()));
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
    auto kit = hvx::make_kit<Kit>();
    hvx::def_fast(wrapper_class, "__call__",
                  [kit](py::handle self, hvx::FastArgs args) { return call_logged(*kit, self, args); });
    hvx::def_fast(wrapper_class, "__get__", &bind);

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
