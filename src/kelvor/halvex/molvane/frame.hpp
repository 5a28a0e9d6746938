// The shared request frame of the report server module.
//
// The module is one extension built from several files. module.cpp runs the
// load: it imports what the operations use into one Kit, makes the classes,
// and hands the class Molvane to one define_<family> call per file, in
// define_molvane_families:
//
//     define_class(kit, cls);      server.cpp    constructor, _port, set_mode,
//                                                register_client, stack access
//     define_policy(kit, cls);     policy.cpp    invalid-request policy, closing
//     define_switches(kit, cls);   switches.cpp  report switches and set_max
//     define_serving(kit, cls);    serving.cpp   serving process, diagnostics
//
// A new family of requests (lifecycle, handlers, results, reports, queries)
// adds:
//   - one file here, say lifecycle.cpp, that includes this header;
//   - one line appended to src/CMakeLists.txt:
//         target_sources(kelvor_halvex_molvane PRIVATE kelvor/halvex/molvane/lifecycle.cpp)
//   - its declaration at the end of this header and one call in
//     define_molvane_families (module.cpp).
// The family declares each operation once, with its kind (checked against
// the name: internal names start with an underscore) and whether log_it
// wraps it. What the operation needs beyond the Kit (its argument rules, its
// own interned names) is made once in define_<family> and captured by the
// lambdas; nothing is kept in statics:
//
//     void define_lifecycle(const KitRef &kit, py::handle cls) {
//         py::list spec = rules({{"pid", 1, str_type()}, {"clienthost", 1, str_type()}});
//         request(*kit, cls, "stop_testcase", Logged::Yes,
//                 [kit, spec](py::object self, py::object kwargs) -> py::object {
//                     validate(*kit, spec, kwargs);
//                     Caller who = caller_of(*kit, kwargs);
//                     py::object cur = current(*kit, self, who);
//                     if (!is_kind(cur, kit->Kavrin)) {
//                         return refuse_stop(*kit, self, cur, kit->Kavrin, who);
//                     }
//                     ...  // call(self, name, kwargs) for a nested request
//                     pop(*kit, self, who);
//                     return py::none();
//                 });
//         op(*kit, cls, "_start_dovrikhandlersection", Kind::Internal, Logged::No,
//            [kit](py::object self, ...) { ... }, py::arg("tag"), ...);
//     }
//
// Every step that another operation of the server provides goes through the
// object by name (current context, push, pop, refusal, nested requests), so
// that a subclass replacing one of them (a test recording the stops, say) is
// the one that runs. The frame takes no lock and keeps nothing between
// requests: the serving process handles one request at a time.
//
// The results-service requests exist only when their package loaded:
// kit->quelt tells, and the five names are then bound at module level.
#pragma once

#include <pybind11/pybind11.h>

#include "hvx/fastcall.hpp"
#include "hvx/fastpath.hpp"
#include "hvx/pyclass.hpp"

#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace molvane {

// Names used on every request, interned once at load.
struct Names {
    hvx::Name clienthost{"clienthost"};
    hvx::Name pid{"pid"};
    hvx::Name result{"result"};
    hvx::Name mode{"mode"};
    hvx::Name value{"value"};
    hvx::Name tag{"tag"};
    hvx::Name msg{"msg"};
    hvx::Name cur_ctx{"cur_ctx"};
    hvx::Name received_ctx{"received_ctx"};
    hvx::Name id{"id"};
    hvx::Name name{"name"};
    hvx::Name operation{"operation"};
    hvx::Name client_pid{"client_pid"};
    hvx::Name invalid_start_request{"invalid_start_request"};
    hvx::Name invalid_stop_request{"invalid_stop_request"};
    // Operations of the server object, called by name.
    hvx::Name get_current_context{"_get_current_context"};
    hvx::Name push_context{"_push_context"};
    hvx::Name pop_context{"_pop_context"};
    hvx::Name handle_invalid_request{"_handle_invalid_request"};
    hvx::Name error_msg{"_error_msg"};
    hvx::Name stop_client{"stop_client"};
    hvx::Name set_result{"set_result"};
    hvx::Name run_server{"run_server"};
    // Fields of the server object.
    hvx::Name clients{"_clients"};
    hvx::Name halvex{"_halvex"};
    hvx::Name log{"_log"};
    hvx::Name strictness{"_strictness"};
    hvx::Name hierarchy{"_hierarchy"};
    hvx::Name logfile{"_logfile"};
    hvx::Name hostname{"_hostname"};
    hvx::Name port{"_port"};
    hvx::Name port_value{"__port__"};
    hvx::Name serverpid{"_serverpid"};
    hvx::Name svr_process{"_svr_process"};
    hvx::Name isserverstarted{"_isserverstarted"};
    hvx::Name starter_pid{"_starter_pid"};
    hvx::Name verbose{"_verbose"};
    // Client tree.
    hvx::Name get_client_ctx{"get_client_ctx"};
    hvx::Name push_client_ctx{"push_client_ctx"};
    hvx::Name pop_client_ctx{"pop_client_ctx"};
    hvx::Name terminate_client{"terminate_client"};
    hvx::Name find_client{"find_client"};
    hvx::Name add_client{"add_client"};
    hvx::Name get_num_ctxs{"get_num_ctxs"};
    hvx::Name root{"root"};
    hvx::Name children{"children"};
    hvx::Name host{"host"};
    // Logger operations.
    hvx::Name debug{"debug"};
    hvx::Name info{"info"};
    hvx::Name warning{"warning"};
    hvx::Name error{"error"};
    hvx::Name exception{"exception"};
    // Logging handler operations.
    hvx::Name flush{"flush"};
};

// What the operations use, looked up once when the module loads; shared by
// every operation of the module through a KitRef. The facilities that tests
// replace (clock, sleep, process ids) are not kept here: they are read from
// the module's own names `time` and `os` on each use (moduleattr below).
struct Kit {
    py::module_ module;
    Names n;

    // Facilities.
    py::object logging;          // the logging module
    py::object multiprocessing;  // the process facility's "fork" context
    py::object builtins_print;
    py::object path_join;  // os.path.join
    // Optional libraries: null objects when they could not be imported.
    py::object junit_xml;
    bool quelt = false;  // the results-service names are bound at module level

    // Outside packages and sibling deliverables.
    py::object ResultCounter, log, Halvex, TestSuite, TestScript, Grenvik, RunInfo, Lunteg, validate, Kavrin,
        Mardovin, Quarnel, Zorbel, Clean, DovrikHandlerSection, Helmrik, LoggingMode, Rastavel, log_it,
        QoHandler, Nollath, generate_html;
    // Server errors.
    py::object HalvexError, InvalidOperationError, UnknownClientError, UnknownParentClientError,
        ServerNotStarted, TestscriptNotFound, TestcaseNotFound, SubTestNotFound;

    // Made by the load, in this order.
    py::object ClientNode, ClientsTree, Molvane, Mode;
    py::object strict;   // Mode.Strict, the integer 1
    py::object lenient;  // Mode.Lenient, the integer 0

    // The module's current binding of `name` (os, time, ...): a test that
    // replaces one, or a function inside one, is seen on the next use.
    py::object moduleattr(const char *name) const {
        return module.attr(name);
    }
};
using KitRef = std::shared_ptr<Kit>;

// How an operation is reached; checked against its name when it is declared.
enum class Kind {
    Request,     // remote request taking one request dictionary `kwargs`
    Positional,  // remote request taking its values one by one
    NoValues,    // remote request without values
    Public,      // other public operation (process control, reports)
    Internal,    // leading underscore: never reachable remotely
};

// Whether the call-logging decorator log_it wraps the operation.
enum class Logged { No, Yes };

// Attach `op`, an operation made for the class, under `name`, wrapped by
// log_it when asked.
void attach(const Kit &kit, py::handle cls, const char *name, Kind kind, Logged logged, py::object op);

namespace detail {

// The parameters after the object and the documentation, as the
// declaration's extras give them: py::arg (required), py::arg("x") = value
// (with a default), a text or py::doc (the documentation).
struct OpSpec {
    std::vector<hvx::Signature::Param> params;
    const char *doc = nullptr;
};
inline void take(OpSpec &s, const py::arg_v &a) {
    s.params.push_back({a.name, a.value});
}
inline void take(OpSpec &s, const py::arg &a) {
    s.params.push_back({a.name, py::object()});
}
inline void take(OpSpec &s, const py::doc &d) {
    s.doc = d.value;
}
inline void take(OpSpec &s, const char *d) {
    s.doc = d;
}

// The parameter types of a body (a lambda), the object first.
template <typename T>
struct BodyOf : BodyOf<decltype(&T::operator())> {};
template <typename C, typename R, typename... A>
struct BodyOf<R (C::*)(A...) const> {
    using params = std::tuple<std::decay_t<A>...>;
};

// Whether a body takes (py::args, py::kwargs) after the object.
template <typename P>
constexpr bool takes_any_values() {
    if constexpr (std::tuple_size_v<P> == 3) {
        return std::is_same_v<std::tuple_element_t<1, P>, py::args> &&
               std::is_same_v<std::tuple_element_t<2, P>, py::kwargs>;
    } else {
        return false;
    }
}

template <typename R>
py::object as_object(R &&value) {
    if constexpr (std::is_base_of_v<py::handle, std::decay_t<R>>) {
        return py::reinterpret_borrow<py::object>(value);
    } else {
        return py::cast(std::forward<R>(value));
    }
}

template <typename F, std::size_t... I>
py::object call_bound(const F &f, py::handle self, hvx::Binder::Bound &b, std::index_sequence<I...>) {
    auto object = py::reinterpret_borrow<py::object>(self);
    using R = decltype(f(object, std::move(b.values[I])...));
    if constexpr (std::is_void_v<R>) {
        f(std::move(object), std::move(b.values[I])...);
        return py::none();
    } else {
        return as_object(f(std::move(object), std::move(b.values[I])...));
    }
}

}  // namespace detail

// Attach `f` (taking the object first) to the class under `name`, a shared
// fast operation, wrapped by log_it when asked. `extra` name the parameters
// after the object (py::arg, with a default where given) and give the
// documentation. A call binds as for the same method written at
// interpreter level, with the interpreter's own argument errors: a remote
// caller sees those, never the binding library's overload listing. A body
// taking (py::args, py::kwargs) after the object gets every value as given.
template <typename F, typename... Extra>
void op(const Kit &kit, py::handle cls, const char *name, Kind kind, Logged logged, F &&f,
        const Extra &...extra) {
    using Params = typename detail::BodyOf<std::decay_t<F>>::params;
    constexpr std::size_t arity = std::tuple_size_v<Params> - 1;
    detail::OpSpec spec;
    (detail::take(spec, extra), ...);
    const std::string qualname = std::string("Molvane.") + name;
    py::object made;
    if constexpr (detail::takes_any_values<Params>()) {
        made = hvx::fast_method(
            cls, name,
            [f = std::forward<F>(f)](py::handle self, hvx::FastArgs args) {
                return detail::as_object(f(py::reinterpret_borrow<py::object>(self),
                                           py::reinterpret_steal<py::args>(args.positional().release()),
                                           py::reinterpret_steal<py::kwargs>(args.keywords().release())));
            },
            spec.doc);
    } else {
        if (spec.params.size() != arity) {
            // A fault of this module, found when it loads.
            throw std::logic_error("operation " + qualname +
                                   " names another number of parameters than it takes");
        }
        made = hvx::fast_method(
            cls, name,
            [f = std::forward<F>(f), binder = hvx::Binder(qualname, std::move(spec.params))](
                py::handle self, hvx::FastArgs args) {
                hvx::Binder::Bound bound = binder.bind(args);
                return detail::call_bound(f, self, bound, std::make_index_sequence<arity>());
            },
            spec.doc);
    }
    attach(kit, cls, name, kind, logged, std::move(made));
}

// The common case: a request taking the request dictionary, `f(self, kwargs)`.
template <typename F>
void request(const Kit &kit, py::handle cls, const char *name, Logged logged, F &&f, const char *doc = "") {
    op(kit, cls, name, Kind::Request, logged, std::forward<F>(f), py::arg("kwargs"), doc);
}

// Argument rules of Lunteg.validate, made once per operation at load:
//     py::list spec = rules({{"pid", 1, py::str().get_type()}, ...});
struct Rule {
    const char *name;
    int flag;
    py::object type;
};
py::list rules(std::initializer_list<Rule> items);

// The interpreter's text, integer and dictionary types, for rules.
py::object str_type();
py::object int_type();
py::object dict_type();

// Lunteg.validate(spec, **kwargs): a request that is not a mapping fails with
// the interpreter's TypeError, a failing rule with the validator's error.
void validate(const Kit &kit, py::handle spec, py::handle kwargs);

// The calling client, read from the request dictionary by key, as received.
struct Caller {
    py::object host;
    py::object pid;
};
Caller caller_of(const Kit &kit, py::handle kwargs);

// A new request dictionary naming the client: {"clienthost": host, "pid": pid}.
py::dict client_request(const Kit &kit, py::handle host, py::handle pid);

// self._get_current_context(host, pid)
py::object current(const Kit &kit, py::handle self, const Caller &who);
// self._push_context(ctx, host, pid)
void push(const Kit &kit, py::handle self, py::handle ctx, const Caller &who);
// self._pop_context(host, pid)
py::object pop(const Kit &kit, py::handle self, const Caller &who);

// isinstance(obj, cls)
bool is_kind(py::handle obj, py::handle cls);

// self._handle_invalid_request(type, **details), the details in the order
// given; returns its result (none) when it does not raise.
using Detail = std::pair<const hvx::Name *, py::handle>;
py::object refuse(const Kit &kit, py::handle self, const hvx::Name &type,
                  std::initializer_list<Detail> details);
// The refusals of a start or stop request in a wrong context.
py::object refuse_start(const Kit &kit, py::handle self, py::handle cur, py::handle received,
                        const Caller &who);
py::object refuse_stop(const Kit &kit, py::handle self, py::handle cur, py::handle received,
                       const Caller &who);

// self.<name>(args...): a nested request, logged and policed as a remote one.
template <typename... Args>
py::object call(py::handle self, const hvx::Name &name, const Args &...args) {
    return hvx::call_method(self, name, args...);
}

// The families, one per file.
void define_class(const KitRef &kit, py::handle cls);
void define_policy(const KitRef &kit, py::handle cls);
void define_switches(const KitRef &kit, py::handle cls);
void define_serving(const KitRef &kit, py::handle cls);
void define_lifecycle(const KitRef &kit, py::handle cls);
void define_results(const KitRef &kit, py::handle cls);
void define_handlers(const KitRef &kit, py::handle cls);
void define_information(const KitRef &kit, py::handle cls);
void define_reports(const KitRef &kit, py::handle cls);
void define_queries(const KitRef &kit, py::handle cls);
void define_htmlreports(const KitRef &kit, py::handle cls);
void define_location(const KitRef &kit, py::handle cls);
// Only when kit->quelt: the results-service requests and records.
void define_quelt(const KitRef &kit, py::handle cls);

// The module's other classes and functions.
void define_request_handler(const KitRef &kit, py::module_ &m);
void define_clients(const KitRef &kit, py::module_ &m);
void define_server_classes(const KitRef &kit, py::module_ &m);  // OrphanFreeSimpleXMLRPCServer
void define_main(const KitRef &kit, py::module_ &m);
// OrphanFreeSimpleXMLRPCServer._marshaled_dispatch; `flush` runs after every
// answer, an error included.
void define_marshaled_dispatch(const KitRef &kit, py::handle cls, std::function<void(py::handle)> flush);
// RequestHandler.parse_request.
void define_request_parsing(const KitRef &kit, py::handle handler_cls);
// RequestHandler.request_deadline, setup and send_response, and the socket
// reader that keeps the deadline.
void define_request_deadline(const KitRef &kit, py::module_ &m, py::handle handler_cls);

// Writes out what the package logger's handlers hold.
void flush_package_log(const Kit &kit);

}  // namespace molvane
