// The serving process.
//
// start_server forks a process of the "fork" context that runs run_server:
// it binds an XML-RPC server on a port the system chooses, publishes the port
// through the integer shared with the starting process, and serves one
// request at a time until it is terminated or finds itself orphaned. The
// starting process polls the shared port once a second.
//
// Nothing here starts a thread or takes a lock of its own: a job runner's
// threads, copied half-way through their work by the fork, can never leave
// the serving process waiting on one. Clock, sleep and process ids are read
// from the module's own `time` and `os` on each use.
#include "frame.hpp"

#include "hvx/fastcall.hpp"
#include "hvx/msgtext.hpp"
#include "hvx/pyops.hpp"

#include <utility>
#include <vector>

namespace molvane {
namespace {

constexpr int kMaxAttempt = 30;
constexpr int kWarnAfter = 5;
constexpr double kTerminateGrace = 10.0;  // seconds before a SIGKILL

struct ServingNames {
    hvx::Name last_check{"_OrphanFreeSimpleXMLRPCServer__last_orphan_check_time"};
    hvx::Name server_log{"_OrphanFreeSimpleXMLRPCServer__log"};
    hvx::Name parent_pid{"_OrphanFreeSimpleXMLRPCServer__parent_pid"};
    hvx::Name time{"time"};
    hvx::Name getpid{"getpid"};
    hvx::Name getppid{"getppid"};
    hvx::Name sleep{"sleep"};
    hvx::Name orphan_interval{"ORPHAN_CHECK_INTERVAL"};
    hvx::Name join{"join"};
    hvx::Name exitcode{"exitcode"};
    hvx::Name terminate{"terminate"};
    hvx::Name kill{"kill"};
    hvx::Name start{"start"};
    hvx::Name held_logs{"_OrphanFreeSimpleXMLRPCServer__held_logs"};
    hvx::Name handlers{"handlers"};
    hvx::Name flush_each_record{"flush_each_record"};
};

// The record fields that the logging facility fills on every record by
// default, and what the serving loop sets them to while it serves.
constexpr std::pair<const char *, bool> kRecordFields[] = {
    {"logThreads", false}, {"logProcesses", false}, {"logMultiprocessing", false}};

struct ServingKit {
    KitRef kit;
    ServingNames s;
    py::object logger_name = py::str("kelvor.halvex.molvane");
    py::object builtins_open;
    py::object getattr_static;  // inspect.getattr_static
    py::object property_type;
    py::object ip_address;  // ipaddress.ip_address
    py::object signal;      // the signal module
    py::object serve_body;  // what the forked process runs
    py::object excluded;    // names never served remotely
};
using ServingKitRef = std::shared_ptr<ServingKit>;

py::object log_of(const Kit &kit, py::handle self) {
    return hvx::get_attr(self, kit.n.log);
}

py::object now(const ServingKit &sk) {
    return hvx::call_method(sk.kit->moduleattr("time"), sk.s.time);
}

py::object os_call(const ServingKit &sk, const hvx::Name &name) {
    return hvx::call_method(sk.kit->moduleattr("os"), name);
}

// An address only this host can reach.
bool is_loopback(const ServingKit &sk, py::handle host) {
    if (!PyUnicode_Check(host.ptr())) {
        return false;
    }
    if (py::str(host).cast<std::string>() == "localhost") {
        return true;
    }
    try {
        return hvx::truthy(sk.ip_address(host).attr("is_loopback"));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) {
            throw;
        }
        return false;
    }
}

// The remote requests: every public operation of the object, except the
// process control that only the starting process calls and the properties.
// Built once when the serving starts; nothing else is reachable by name.
py::list serve_table(const ServingKit &sk, py::handle self) {
    py::list table;
    for (py::handle name : py::module_::import("builtins").attr("dir")(self)) {
        py::str text = py::reinterpret_borrow<py::str>(name);
        if (text.attr("startswith")("_").cast<bool>() || sk.excluded.contains(text)) {
            continue;
        }
        if (py::isinstance(sk.getattr_static(self, text), sk.property_type)) {
            continue;
        }
        py::object value = py::getattr(self, text);
        if (PyCallable_Check(value.ptr()) != 0) {
            table.append(py::make_tuple(text, value));
        }
    }
    return table;
}

void end_process(const ServingKit &sk, py::handle proc) {
    hvx::call_method(proc, sk.s.terminate);
    hvx::call_method(proc, sk.s.join, py::float_(kTerminateGrace));
    if (hvx::get_attr(proc, sk.s.exitcode).is_none()) {
        hvx::call_method(proc, sk.s.kill);
        hvx::call_method(proc, sk.s.join);
    }
}

// A copy of the logger's handler list, which stays whole while the loop
// over it closes, removes or flushes handlers.
py::list handler_list(py::handle logger) {
    return py::reinterpret_steal<py::list>(
        hvx::steal_or_throw(PySequence_List(logger.attr("handlers").ptr())).release());
}

py::object start_server(const ServingKit &sk, py::object self) {
    const Kit &kit = *sk.kit;
    const Names &n = kit.n;
    py::object log = log_of(kit, self);
    if (hvx::truthy(hvx::get_attr(self, n.isserverstarted))) {
        py::object pid = hvx::get_attr(self, n.serverpid);
        log.attr("warning")("Server has already been started with pid %s.", pid);
        return py::make_tuple(pid, hvx::get_attr(self, n.port), hvx::get_attr(self, n.hostname));
    }
    hvx::set_attr(self, n.isserverstarted, py::bool_(true));
    // A port left from an earlier serving process, or given to the
    // constructor, must not pass for the new process's port.
    hvx::set_attr(self, n.port, py::int_(0));
    py::object starter = os_call(sk, sk.s.getpid);
    py::dict options;
    options["target"] = sk.serve_body;
    options["args"] = py::make_tuple(self, starter);
    py::object proc = hvx::call_with_mapping(kit.multiprocessing.attr("Process"), options);
    hvx::set_attr(self, n.svr_process, proc);
    proc.attr("daemon") = true;
    hvx::call_method(proc, sk.s.start);

    int attempt = 1;
    while (hvx::get_attr(self, n.port).equal(py::int_(0))) {
        if (attempt > kWarnAfter) {
            log.attr("warning")(hvx::concat_text({"Attempt ", py::int_(attempt), " out of ",
                                                  py::int_(kMaxAttempt), " to launch Halvex server"}));
        }
        hvx::call_method(kit.moduleattr("time"), sk.s.sleep, py::int_(1));
        ++attempt;
        if (attempt == kMaxAttempt) {
            log.attr("error")("Halvex server could not start after 30 attempts.");
            // Give up cleanly: no stray serving process, and a later
            // start_server may try again.
            end_process(sk, proc);
            hvx::set_attr(self, n.svr_process, py::none());
            hvx::set_attr(self, n.isserverstarted, py::bool_(false));
            hvx::raise(hvx::call(kit.ServerNotStarted));
        }
    }
    py::object pid = proc.attr("pid");
    hvx::set_attr(self, n.serverpid, pid);
    hvx::call_method(log, n.debug,
                     hvx::concat_text({"Halvex Server has been started on host ",
                                       hvx::get_attr(self, n.hostname), " with pid ", pid}));
    log.attr("debug")("Halvex server has been invoked from pid %s", starter);
    return py::make_tuple(pid, hvx::get_attr(self, n.port), hvx::get_attr(self, n.hostname));
}

void terminate_server(const ServingKit &sk, py::object self) {
    const Kit &kit = *sk.kit;
    const Names &n = kit.n;
    py::object log = log_of(kit, self);
    py::object pid = hvx::get_attr(self, n.serverpid);
    log.attr("debug")("Terminate server invoked on pid %s", pid);
    auto release_handlers = [&] {
        py::object package_log = kit.logging.attr("getLogger")("kelvor.halvex");
        // A copy: removing a handler shortens the logger's own list.
        for (py::handle handler : handler_list(package_log)) {
            try {
                handler.attr("close")();
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) {
                    throw;
                }
            }
            package_log.attr("removeHandler")(handler);
        }
    };
    try {
        end_process(sk, hvx::get_attr(self, n.svr_process));
        log.attr("debug")("Halvex server (pid %s) terminated.", pid);
        hvx::set_attr(self, n.isserverstarted, py::bool_(false));
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_Exception)) {
            py::dict info;
            info["exc_info"] = e.value();
            hvx::call_with_mapping(
                log.attr("error"), info,
                py::make_tuple("Halvex server (pid %s) could not be terminated... caught error:", pid));
        }
        release_handlers();
        throw;
    }
    release_handlers();
}

// Writes out what the held handlers keep. A handler that fails to write
// fails as its own per-record writing would: the error is reported, and the
// request is answered all the same.
void flush_handlers(const Kit &kit, py::handle handlers) {
    for (py::handle handler : handlers) {
        try {
            hvx::call_method(handler, kit.n.flush);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) {
                throw;
            }
            e.restore();
            PyErr_WriteUnraisable(handler.ptr());
        }
    }
}

// Serving runs the logging facility lean: its records leave out the calling
// thread, process and source line, which no line of the task log shows, and
// the package logger's handlers that allow it write a request's records in
// one go when it is answered (the server's _marshaled_dispatch) instead of
// one write per record. Both end with the serving, even by an error.
void serve_logged(const ServingKit &sk, py::handle server) {
    const Kit &kit = *sk.kit;
    py::object logging = kit.logging;
    std::vector<py::object> saved;
    for (const auto &field : kRecordFields) {
        saved.push_back(logging.attr(field.first));
    }
    py::object srcfile = logging.attr("_srcfile");
    py::list held;
    py::object package_log = kit.logging.attr("getLogger")("kelvor.halvex");
    for (py::handle handler : handler_list(package_log)) {
        py::object flag = hvx::lookup_attr(handler, sk.s.flush_each_record);
        if (flag && flag.ptr() == Py_True) {
            held.append(handler);
        }
    }
    auto restore = [&] {
        for (py::handle handler : held) {
            hvx::set_attr(handler, sk.s.flush_each_record, py::bool_(true));
        }
        flush_handlers(kit, held);
        size_t i = 0;
        for (const auto &field : kRecordFields) {
            logging.attr(field.first) = saved[i++];
        }
        logging.attr("_srcfile") = srcfile;
    };
    for (const auto &field : kRecordFields) {
        logging.attr(field.first) = py::bool_(field.second);
    }
    logging.attr("_srcfile") = py::none();
    for (py::handle handler : held) {
        hvx::set_attr(handler, sk.s.flush_each_record, py::bool_(false));
    }
    hvx::set_attr(server, sk.s.held_logs, py::tuple(held));
    try {
        server.attr("serve_forever")();
    } catch (...) {
        restore();
        throw;
    }
    restore();
}

void run_server(const ServingKit &sk, py::object self) {
    const Kit &kit = *sk.kit;
    const Names &n = kit.n;
    py::object log = log_of(kit, self);
    log.attr("info")("Starting Halvex XML-RPC server-------------------");
    py::object host = hvx::get_attr(self, n.hostname);
    if (!is_loopback(sk, host)) {
        log.attr("warning")(
            "Halvex server binds %r: remote calls carry no authentication, so any host that reaches this "
            "address "
            "can report to it and read its reports.",
            host);
    }
    py::dict options;
    options["requestHandler"] = kit.moduleattr("RequestHandler");
    options["allow_none"] = true;
    options["logRequests"] = 0;
    py::object server = hvx::call_with_mapping(kit.moduleattr("OrphanFreeSimpleXMLRPCServer"), options,
                                               py::make_tuple(py::make_tuple(host, 0)));
    server.attr("register_introspection_functions")();
    for (py::handle entry : serve_table(sk, self)) {
        server.attr("register_function")(entry[py::int_(1)], entry[py::int_(0)]);
    }
    // The starting process, recorded before the fork: its end orphans us.
    py::object starter = hvx::lookup_attr(self, n.starter_pid);
    if (starter) {
        hvx::set_attr(server, sk.s.parent_pid, starter);
    }
    hvx::set_attr(self, n.port, server.attr("server_address")[py::int_(1)]);
    log.attr("info")("Halvex server (port %s) ready to receive requests------------",
                     hvx::get_attr(self, n.port));
    serve_logged(sk, server);
}

}  // namespace

void define_request_handler(const KitRef &kit, py::module_ &m) {
    // One path only (the base would also answer "/"), and a connection that
    // sends nothing for 30 seconds is dropped: requests are served one at a
    // time, so a stalled client must not hold up the job. Nor may a slow one:
    // the request deadline (deadline.cpp) bounds the whole request.
    hvx::make_class(m, "RequestHandler", py::make_tuple(m.attr("SimpleXMLRPCRequestHandler")),
                    {{"rpc_paths", py::make_tuple("/RPC2")}, {"timeout", py::int_(30)}},
                    "Request handler of the report server: calls only at path /RPC2.");
    define_request_parsing(kit, m.attr("RequestHandler"));
    define_request_deadline(kit, m, m.attr("RequestHandler"));
}

void flush_package_log(const Kit &kit) {
    flush_handlers(kit, handler_list(kit.logging.attr("getLogger")("kelvor.halvex")));
}

void define_serving(const KitRef &kitref, py::handle cls) {
    auto sk = std::make_shared<ServingKit>();
    sk->kit = kitref;
    const Kit &kit = *kitref;
    sk->builtins_open = py::module_::import("builtins").attr("open");
    sk->getattr_static = hvx::import_attr("inspect", "getattr_static");
    sk->property_type = py::module_::import("builtins").attr("property");
    sk->ip_address = hvx::import_attr("ipaddress", "ip_address");
    sk->signal = py::module_::import("signal");
    // The results-service record builders take and give objects that the
    // remote-call layer cannot carry: they are for the serving process only.
    sk->excluded = py::set(py::make_tuple("start_server", "run_server", "terminate_server", "port", "host",
                                          "pid", "Mode", "generate_quelt_results", "get_quelt_resultrecord",
                                          "generate_resultsdetails_dom"));
    // The forked process first takes back the default termination signal: a
    // handler inherited from the runner would turn terminate_server's signal
    // into an exception that the dispatcher answers as a fault.
    sk->serve_body = py::cpp_function(
        [kitref, signal = sk->signal](py::object self, py::object starter) {
            signal.attr("signal")(signal.attr("SIGTERM"), signal.attr("SIG_DFL"));
            hvx::set_attr(self, kitref->n.starter_pid, starter);
            hvx::call_method(self, kitref->n.run_server);
        },
        py::name("serve"));

    op(
        kit, cls, "start_server", Kind::Public, Logged::No,
        [sk](py::object self) { return start_server(*sk, self); },
        "Fork the serving process and wait for its port; returns (server pid, port, host).");
    auto property = [&](const char *name, const hvx::Name &field) {
        py::object getter = py::cpp_function(
            [&field, kitref](py::object self) { return hvx::get_attr(self, field); }, py::name(name));
        py::setattr(cls, name, sk->property_type(getter));
    };
    property("port", kit.n.port);
    property("host", kit.n.hostname);
    property("pid", kit.n.serverpid);
    op(
        kit, cls, "terminate_server", Kind::Public, Logged::Yes,
        [sk](py::object self) { terminate_server(*sk, self); },
        "End the serving process and release the package logger's handlers.");
    op(
        kit, cls, "run_server", Kind::Public, Logged::Yes, [sk](py::object self) { run_server(*sk, self); },
        "Serve remote calls in this process, one at a time; does not return while serving.");
    op(
        kit, cls, "test_connection", Kind::NoValues, Logged::No, [](py::object self) { return true; },
        "True: the server answers.");
    request(
        kit, cls, "log_file_contains", Logged::No,
        [sk](py::object self, py::object kwargs) {
            const Kit &kit = *sk->kit;
            py::object msg = hvx::steal_or_throw(PyObject_GetItem(kwargs.ptr(), kit.n.msg.ptr()));
            // Records a serving loop holds until the answer are read too.
            flush_package_log(kit);
            py::object file = sk->builtins_open(hvx::get_attr(self, kit.n.logfile));
            py::object content;
            try {
                content = file.attr("read")();
            } catch (...) {
                file.attr("close")();
                throw;
            }
            file.attr("close")();
            int found = PySequence_Contains(content.ptr(), msg.ptr());
            if (found < 0) {
                throw py::error_already_set();
            }
            return found == 1;
        },
        "Whether the server's log file contains kwargs['msg'].");
}

void define_server_classes(const KitRef &kitref, py::module_ &m) {
    auto sk = std::make_shared<ServingKit>();
    sk->kit = kitref;
    py::object base = m.attr("SimpleXMLRPCServer");
    // The listen queue holds the connections of every client of a large job
    // reporting at once; the platform's default of 5 refuses some of them.
    py::object cls = hvx::make_class(
        m, "OrphanFreeSimpleXMLRPCServer", py::make_tuple(base), {{"request_queue_size", py::int_(128)}},
        "XML-RPC server that ends its process once its starting process is gone.");
    hvx::def_init(cls, [sk, base](py::object self, py::args args, py::kwargs kwargs) {
        hvx::steal_or_throw(
            PyObject_Call(base.attr("__init__").ptr(), (py::make_tuple(self) + args).ptr(), kwargs.ptr()));
        hvx::set_attr(self, sk->s.last_check, now(*sk));
        hvx::set_attr(self, sk->s.server_log, sk->kit->logging.attr("getLogger")(sk->logger_name));
        // The parent at start; run_server replaces it with the process
        // recorded before the fork.
        hvx::set_attr(self, sk->s.parent_pid, os_call(*sk, sk->s.getppid));
    });
    define_marshaled_dispatch(kitref, cls, [sk](py::handle self) {
        py::object held = hvx::lookup_attr(self, sk->s.held_logs);
        if (held) {
            flush_handlers(*sk->kit, held);
        }
    });
    // Under a subreaper an orphan's parent becomes that process, not 1: any
    // other parent than the recorded one means the starter has gone.
    // It runs after every request: the usual outcome (no check due) takes
    // a clock read, a subtraction and a comparison.
    hvx::def_fast(cls, "service_actions", [sk](py::handle self, hvx::FastArgs args) {
        args.expect_none("OrphanFreeSimpleXMLRPCServer.service_actions");
        py::object t = now(*sk);
        py::object interval = hvx::get_attr(sk->kit->module, sk->s.orphan_interval);
        py::object elapsed =
            hvx::steal_or_throw(PyNumber_Subtract(t.ptr(), hvx::get_attr(self, sk->s.last_check).ptr()));
        int due = PyObject_RichCompareBool(elapsed.ptr(), interval.ptr(), Py_GT);
        if (due < 0) {
            throw py::error_already_set();
        }
        if (due == 0) {
            return py::none();
        }
        hvx::set_attr(self, sk->s.last_check, t);
        py::object ppid = os_call(*sk, sk->s.getppid);
        py::object pid = os_call(*sk, sk->s.getpid);
        if (!ppid.equal(hvx::get_attr(self, sk->s.parent_pid)) && !pid.equal(py::int_(1))) {
            hvx::get_attr(self, sk->s.server_log)
                .attr("debug")("exiting orphan Halvex server process %s", pid);
            hvx::call(sk->kit->moduleattr("sys").attr("exit"), py::int_(0));
        }
        return py::none();
    });
}

}  // namespace molvane
