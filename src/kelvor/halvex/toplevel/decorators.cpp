// Call tracing for the report server's requests.
//
// log_it wraps an operation so that each call leaves, at debug level, an
// entry banner, its arguments, the returned value or the error, and an exit
// banner in the log. The wrapper is an interpreter object that binds like a
// function when it is stored on a class (a pybind11 function would not), and
// it carries the wrapped operation's name and documentation, so the
// remote-call layer's introspection describes the operation, not the wrapper.
//
// It wraps most remote requests, so the per-call path stays short: only the
// arguments line is built on every call, and when the records can only end
// up in the task log's own handlers they are written there directly (see
// Route); otherwise the values are handed to the logger unformatted.
#include "hvx/fastcall.hpp"
#include "hvx/fastpath.hpp"
#include "hvx/pyclass.hpp"

#include <structmember.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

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

    // The direct route to the task log (see Route below).
    py::module_ logging = py::module_::import("logging");
    py::module_ time = py::module_::import("time");
    py::object mapping = hvx::import_attr("collections.abc", "Mapping");
    py::object original_get_logger = logging.attr("getLogger");
    py::object logger_type = logging.attr("Logger");
    py::object record_type = logging.attr("LogRecord");
    py::int_ level{10};  // DEBUG
    py::str line{"%s: %%%s-%s: %s%s"};
    py::str unknown_file{"(unknown file)"};
    py::str unknown_function{"(unknown function)"};
    hvx::Name manager{"manager"}, logger_dict{"loggerDict"}, disabled{"disabled"}, cache{"_cache"},
        is_enabled_for{"isEnabledFor"}, filters{"filters"}, handlers{"handlers"}, propagate{"propagate"},
        parent{"parent"}, level_attr{"level"}, formatter{"formatter"}, stream{"stream"}, lock{"lock"},
        acquire{"acquire"}, release{"release"}, flush_each_record{"flush_each_record"},
        terminator{"terminator"}, write{"write"}, flush{"flush"}, second{"_second"}, stamp{"_stamp"},
        time_format{"default_time_format"}, msec_format{"default_msec_format"}, converter{"converter"},
        datefmt{"datefmt"}, level_to_name{"_levelToName"}, record_factory{"_logRecordFactory"},
        strftime{"strftime"}, time_name{"time"}, make_record{"makeRecord"}, handle{"handle"},
        task_module{"kelvor.log"}, task_handler{"TaskLogHandler"}, task_formatter{"_TaskFormatter"},
        logger_name_attr{"name"};
    // The logging operations whose behaviour the direct route reproduces:
    // when one of them is replaced, records take the logging facility's own
    // route.
    std::vector<std::pair<hvx::Name, py::object>> logger_ops = originals(
        logger_type, {"debug", "isEnabledFor", "_log", "makeRecord", "handle", "callHandlers", "filter"});
    // The task log's handler and formatter classes, and their operations as
    // they were when first seen: filled on first use, once the product's
    // logging package is loaded.
    mutable py::object handler_type, formatter_type;
    mutable std::vector<std::pair<hvx::Name, py::object>> handler_ops, formatter_ops;

    static std::vector<std::pair<hvx::Name, py::object>> originals(
        py::handle type, std::initializer_list<const char *> names) {
        std::vector<std::pair<hvx::Name, py::object>> ops;
        for (const char *name : names) {
            hvx::Name interned(name);
            PyObject *found = _PyType_Lookup(reinterpret_cast<PyTypeObject *>(type.ptr()), interned.ptr());
            ops.emplace_back(interned, py::reinterpret_borrow<py::object>(found));
        }
        return ops;
    }
};

// Whether the class still resolves every operation to the object first
// seen, and the instance dictionary (when given) replaces none of them.
bool unchanged(py::handle type, const std::vector<std::pair<hvx::Name, py::object>> &ops,
               PyObject *instance_dict = nullptr) {
    for (const auto &[name, original] : ops) {
        if (_PyType_Lookup(reinterpret_cast<PyTypeObject *>(type.ptr()), name.ptr()) != original.ptr()) {
            return false;
        }
        if (instance_dict != nullptr && PyDict_GetItemWithError(instance_dict, name.ptr()) != nullptr) {
            return false;
        }
        if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
    }
    return true;
}

// One handler the records of a call are written to directly.
struct Target {
    py::object handler, formatter, stream, lock, terminator;
    bool flush_each = true;
};

// Where the records of one call go. A busy server writes four records per
// request, and the logging facility spends most of their cost on record
// objects, filters and the handler chain that a plain task log does not
// need. When every handler that would receive a debug record is the task
// log's own handler with its own formatter, no filter anywhere and nothing
// of the facility replaced, the line that handler would write is written
// directly (Fast); when the logger is not enabled for debug, nothing is done
// (Off); anything else takes the facility's own route (Standard), so other
// handlers, filters and record factories see exactly the records they
// always saw.
struct Route {
    enum class Kind { Off, Fast, Standard } kind = Kind::Standard;
    py::object logger;
    py::object name;  // the logger's, as its records carry it
    py::object levelname;
    std::vector<Target> targets;
};

bool truthy(py::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) {
        throw py::error_already_set();
    }
    return result == 1;
}

// The task log's handler and formatter classes, taken from the product's
// logging package once it is loaded (no handler of it can exist before).
bool task_types_known(const Kit &k) {
    if (k.handler_type) {
        return true;
    }
    PyObject *module = PyImport_GetModule(k.task_module.ptr());
    if (module == nullptr) {
        if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
        return false;
    }
    py::object owner = py::reinterpret_steal<py::object>(module);
    py::object handler_type = hvx::lookup_attr(owner, k.task_handler);
    py::object formatter_type = hvx::lookup_attr(owner, k.task_formatter);
    if (!handler_type || !formatter_type) {
        return false;
    }
    k.handler_ops =
        Kit::originals(handler_type, {"handle", "emit", "format", "filter", "acquire", "release", "flush"});
    k.formatter_ops = Kit::originals(formatter_type, {"format", "formatTime", "formatMessage", "usesTime"});
    k.formatter_type = formatter_type;
    k.handler_type = handler_type;
    return true;
}

bool is_exactly(py::handle obj, py::handle type) {
    return Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject *>(type.ptr());
}

// A task log handler, as made, whose line this module can write itself.
bool direct_target(const Kit &k, py::handle handler, Target &target) {
    if (!task_types_known(k) || !is_exactly(handler, k.handler_type)) {
        return false;
    }
    py::object own = hvx::instance_dict(handler);
    if (!unchanged(k.handler_type, k.handler_ops, own ? own.ptr() : nullptr) ||
        py::len(hvx::get_attr(handler, k.filters)) != 0) {
        return false;
    }
    py::object formatter = hvx::get_attr(handler, k.formatter);
    if (!is_exactly(formatter, k.formatter_type)) {
        return false;
    }
    own = hvx::instance_dict(formatter);
    if (!unchanged(k.formatter_type, k.formatter_ops, own ? own.ptr() : nullptr) ||
        !hvx::get_attr(formatter, k.datefmt).is_none()) {
        return false;
    }
    py::object stream = hvx::get_attr(handler, k.stream);
    if (stream.is_none()) {
        return false;  // the handler opens its file on the first record
    }
    target.handler = py::reinterpret_borrow<py::object>(handler);
    target.formatter = formatter;
    target.stream = stream;
    target.lock = hvx::get_attr(handler, k.lock);
    target.terminator = hvx::get_attr(handler, k.terminator);
    target.flush_each = truthy(hvx::get_attr(handler, k.flush_each_record));
    return true;
}

Route route(const Kit &k, py::handle logger_name) {
    Route r;
    py::object get_logger = k.get_logger.get();
    if (get_logger.ptr() != k.original_get_logger.ptr()) {
        r.logger = hvx::call(get_logger, logger_name);
        return r;
    }
    py::object manager = hvx::get_attr(k.logger_type, k.manager);
    py::object loggers = hvx::get_attr(manager, k.logger_dict);
    PyObject *found =
        PyDict_Check(loggers.ptr()) ? PyDict_GetItemWithError(loggers.ptr(), logger_name.ptr()) : nullptr;
    if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
    if (found == nullptr || Py_TYPE(found) != reinterpret_cast<PyTypeObject *>(k.logger_type.ptr())) {
        r.logger = hvx::call(get_logger, logger_name);
        return r;
    }
    r.logger = py::reinterpret_borrow<py::object>(found);
    py::object own = hvx::instance_dict(r.logger);
    if (!unchanged(k.logger_type, k.logger_ops, own ? own.ptr() : nullptr)) {
        return r;
    }
    // isEnabledFor(DEBUG), through the logger's own cache as it would.
    if (truthy(hvx::get_attr(r.logger, k.disabled))) {
        r.kind = Route::Kind::Off;
        return r;
    }
    py::object cache = hvx::get_attr(r.logger, k.cache);
    PyObject *cached =
        PyDict_Check(cache.ptr()) ? PyDict_GetItemWithError(cache.ptr(), k.level.ptr()) : nullptr;
    if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
    bool enabled = cached != nullptr ? PyObject_IsTrue(cached) == 1
                                     : truthy(hvx::call_method(r.logger, k.is_enabled_for, k.level));
    if (!enabled) {
        r.kind = Route::Kind::Off;
        return r;
    }
    if (hvx::get_attr(k.logging, k.record_factory).ptr() != k.record_type.ptr() ||
        py::len(hvx::get_attr(r.logger, k.filters)) != 0) {
        return r;
    }
    py::object names = hvx::get_attr(k.logging, k.level_to_name);
    PyObject *levelname =
        PyDict_Check(names.ptr()) ? PyDict_GetItemWithError(names.ptr(), k.level.ptr()) : nullptr;
    if (levelname == nullptr || !PyUnicode_CheckExact(levelname)) {
        if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
        return r;
    }
    r.levelname = py::reinterpret_borrow<py::object>(levelname);
    // The handlers callHandlers would reach.
    size_t handlers_seen = 0;
    py::object c = r.logger;
    while (truthy(c)) {
        py::object handlers = hvx::get_attr(c, k.handlers);
        if (!PyList_CheckExact(handlers.ptr())) {
            return r;
        }
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(handlers.ptr()); ++i) {
            py::handle handler = PyList_GET_ITEM(handlers.ptr(), i);
            ++handlers_seen;
            int below =
                PyObject_RichCompareBool(k.level.ptr(), hvx::get_attr(handler, k.level_attr).ptr(), Py_GE);
            if (below < 0) {
                throw py::error_already_set();
            }
            if (below == 0) {
                continue;
            }
            Target target;
            if (!direct_target(k, handler, target)) {
                return r;
            }
            r.targets.push_back(std::move(target));
        }
        if (!truthy(hvx::get_attr(c, k.propagate))) {
            break;
        }
        c = hvx::get_attr(c, k.parent);
    }
    if (handlers_seen == 0) {
        r.targets.clear();
        return r;  // the facility's last resort decides
    }
    r.name = hvx::get_attr(r.logger, k.logger_name_attr);
    r.kind = Route::Kind::Fast;
    return r;
}

// logger.debug(msg, *args): the logging facility's own route.
void standard(const Kit &k, const Route &r, py::handle msg, py::handle args) {
    Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
    std::vector<PyObject *> argv{r.logger.ptr(), msg.ptr()};
    for (Py_ssize_t i = 0; i < n; ++i) {
        argv.push_back(PyTuple_GET_ITEM(args.ptr(), i));
    }
    hvx::steal_or_throw(PyObject_VectorcallMethod(k.debug.ptr(), argv.data(), argv.size(), nullptr));
}

// What a log record keeps as its arguments: a lone non-empty mapping is
// used by itself, so that "%(key)s" formats read it.
PyObject *record_args(const Kit &k, PyObject *args) {
    if (PyTuple_GET_SIZE(args) != 1) {
        return args;
    }
    PyObject *only = PyTuple_GET_ITEM(args, 0);
    if (PyUnicode_CheckExact(only) || PyLong_CheckExact(only) || only == Py_None || PyBool_Check(only) ||
        PyFloat_CheckExact(only) || PyTuple_CheckExact(only) || PyList_CheckExact(only)) {
        return args;
    }
    int mapping = PyDict_CheckExact(only) ? 1 : PyObject_IsInstance(only, k.mapping.ptr());
    if (mapping < 0) {
        throw py::error_already_set();
    }
    if (mapping == 0) {
        return args;
    }
    return truthy(only) ? only : args;
}

// The task formatter's time stamp: the date and time to the second, made
// once a second and kept on the formatter as its own formatTime keeps it,
// then the milliseconds.
py::object time_stamp(const Kit &k, py::handle formatter, double created) {
    auto whole = static_cast<long long>(created);
    py::object second = hvx::steal_or_throw(PyLong_FromLongLong(whole));
    int same = PyObject_RichCompareBool(second.ptr(), hvx::get_attr(formatter, k.second).ptr(), Py_EQ);
    if (same < 0) {
        throw py::error_already_set();
    }
    py::object stamp;
    if (same == 0) {
        stamp = hvx::call_method(k.time, k.strftime, hvx::get_attr(formatter, k.time_format),
                                 hvx::call(hvx::get_attr(formatter, k.converter), second));
        hvx::set_attr(formatter, k.stamp, stamp);
        hvx::set_attr(formatter, k.second, second);
    } else {
        stamp = hvx::get_attr(formatter, k.stamp);
    }
    double msecs =
        static_cast<double>(static_cast<long long>((created - static_cast<double>(whole)) * 1000)) + 0.0;
    py::tuple values = py::make_tuple(stamp, py::float_(msecs));
    return hvx::steal_or_throw(PyUnicode_Format(hvx::get_attr(formatter, k.msec_format).ptr(), values.ptr()));
}

void release_lock(const Kit &k, const Target &t, bool locked) {
    if (locked) {
        hvx::call_method(t.lock, k.release);
    }
}

// A write that failed goes again through the handler's own route, with the
// record the facility would have made: the handler reports the failure in
// its own way (an encoding error, for one, writes nothing the first time).
void write_through_handler(const Kit &k, const Route &r, const Target &t, py::handle msg, py::handle args) {
    py::object record =
        hvx::call_method(r.logger, k.make_record, r.name, k.level, k.unknown_file, py::int_(0), msg, args,
                         py::none(), k.unknown_function, py::none(), py::none());
    hvx::call_method(t.handler, k.handle, record);
}

// One target's write of the line, under the handler's lock as its handle()
// takes it.
void write_line(const Kit &k, const Route &r, const Target &t, py::handle line, py::handle msg,
                py::handle args) {
    bool locked = truthy(t.lock);
    if (locked) {
        hvx::call_method(t.lock, k.acquire);
    }
    bool failed = false;
    try {
        hvx::call_method(t.stream, k.write, line);
        if (t.flush_each) {
            py::object flush = hvx::lookup_attr(t.stream, k.flush);
            if (flush) {
                hvx::call(flush);
            }
        }
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_RecursionError) || !e.matches(PyExc_Exception)) {
            release_lock(k, t, locked);
            throw;
        }
        failed = true;
    } catch (...) {
        release_lock(k, t, locked);
        throw;
    }
    release_lock(k, t, locked);
    if (failed) {
        write_through_handler(k, r, t, msg, args);
    }
}

// One debug record of a call: msg % args, by the route.
void log_record(const Kit &k, const Route &r, py::handle msg, py::handle args) {
    if (r.kind == Route::Kind::Off) {
        return;
    }
    if (r.kind == Route::Kind::Standard) {
        standard(k, r, msg, args);
        return;
    }
    py::object message;
    if (PyTuple_GET_SIZE(args.ptr()) == 0) {
        message = py::reinterpret_borrow<py::object>(msg);
    } else {
        PyObject *text = PyUnicode_Format(msg.ptr(), record_args(k, args.ptr()));
        if (text == nullptr) {
            // The facility reports a record it cannot format in its own way.
            PyErr_Clear();
            standard(k, r, msg, args);
            return;
        }
        message = py::reinterpret_steal<py::object>(text);
    }
    double created = PyFloat_AsDouble(hvx::call_method(k.time, k.time_name).ptr());
    if (created == -1.0 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    for (const Target &t : r.targets) {
        py::tuple parts =
            py::make_tuple(time_stamp(k, t.formatter, created), r.name, r.levelname, message, t.terminator);
        py::object line = hvx::steal_or_throw(PyUnicode_Format(k.line.ptr(), parts.ptr()));
        write_line(k, r, t, line, msg, args);
    }
}

py::object call_logged(const Kit &k, py::handle self, hvx::FastArgs args, size_t nargsf) {
    Route before = route(k, k.logger_name);
    py::object func = hvx::get_attr(self, k.wrapped);
    py::object name = hvx::get_attr(func, k.name);
    py::tuple named = py::make_tuple(name);

    log_record(k, before, k.in_log, named);
    py::object shown_kwargs = args.keyword_count() == 0
                                  ? py::object(k.no_kwargs)
                                  : hvx::steal_or_throw(PyObject_Repr(args.keywords().ptr()));
    py::tuple shown =
        py::make_tuple(hvx::steal_or_throw(PyObject_Repr(args.positional().ptr())), shown_kwargs);
    log_record(k, before, hvx::steal_or_throw(PyUnicode_Format(k.arguments.ptr(), shown.ptr())), py::tuple());
    // The caller's values go on as they came, without repacking.
    PyObject *result = PyObject_Vectorcall(func.ptr(), args.args, nargsf, args.kwnames);
    if (result == nullptr) {
        // The error is held, not re-created: the caller gets the very object
        // the operation raised, with its own traceback.
        py::error_already_set error;
        // The operation may have set logging up anew.
        Route after = route(k, k.logger_name);
        // Exit requests and interrupts are not failures of the operation.
        if (error.matches(PyExc_Exception)) {
            log_record(k, after, k.exception, py::make_tuple(error.value()));
        }
        log_record(k, after, k.out_log, named);
        throw error;
    }
    py::object value = py::reinterpret_steal<py::object>(result);
    Route after = route(k, k.logger_name);
    log_record(k, after, k.returning, py::make_tuple(value));
    log_record(k, after, k.out_log, named);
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
