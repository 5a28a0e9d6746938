// The server object: its construction, the port shared with the serving
// process, the error policy switch, client registration and the access to
// the callers' context stacks.
#include "frame.hpp"

#include "hvx/fastcall.hpp"
#include "hvx/signature.hpp"

namespace molvane {
namespace {

constexpr int kBannerWidth = 80;

// Built once per class and held through a shared pointer by every lambda defined below, so the
// names and texts it holds outlive the call that defines the class.
struct ClassKit {
    KitRef kit;
    hvx::Name log_name{"kelvor.halvex.molvane"};
    hvx::Name package_log_name{"kelvor.halvex"};
    py::object mode_rules;
    py::str strict{"strict"};
    py::str lenient{"lenient"};
    // Eighty asterisks, printed above and below the start banner.
    py::str banner_line{std::string(kBannerWidth, '*')};
    py::str banner_text{"Starting Molvane..."};
    py::str logger_ready{"Molvane logger initialized"};
    py::object error_msgs;  // the message table, copied into each object
};

// Templates filled with %s in the order of their placeholders; for example, invalid_operation
// takes the operation first and the context second. results.cpp passes the context and operation
// as named values.
py::dict message_table() {
    py::dict table;
    table["invalid_stop_request"] = "INVALID_STOP_REQUEST. Received stop request for %s in a %s context.";
    table["invalid_start_request"] = "INVALID_START_REQUEST. Cannot start %s context inside %s.";
    table["duplicate_id"] =
        "DUPLICATE_ID. A %s with ID %s already exists in %s. Attributes of the existing one will be updated.";
    table["no_initinfo"] = "NO_INITINFO. The current context %s does not have initinfo section.";
    table["no_runinfo"] = "NO_RUNINFO. The current context %s does not have runinfo section.";
    table["duplicate_dovrikhandler"] =
        "DUPLICATE_DOVRIKHANDLER. A(n) %s DovrikHandlerSection named '%s' already exists in %s. ";
    table["invalid_operation"] = "INVALID_OPERATION. Cannot '%s' in %s.";
    return table;
}

// v holds the five constructor arguments in the order of the signature given to def_bound_init:
// logsdir, logfilename, verbose, hostname, port.
void construct(const ClassKit &ck, py::object self, const std::vector<py::object> &v) {
    const Kit &kit = *ck.kit;
    const Names &n = kit.n;
    const py::object &logsdir = v[0], &logfilename = v[1], &verbose = v[2], &hostname = v[3], &port = v[4];
    // Only a verbose value that is true prints the banner.
    if (PyObject_IsTrue(verbose.ptr()) == 1) {
        hvx::call(kit.builtins_print, ck.banner_line);
        hvx::call(kit.builtins_print, ck.banner_text);
        hvx::call(kit.builtins_print, ck.banner_line);
    }
    // The client tree is built before anything else needs it, since the context-stack operations
    // below all go through it.
    hvx::set_attr(self, n.clients, hvx::call(kit.ClientsTree, verbose));
    hvx::set_attr(self, n.halvex, hvx::call(kit.Halvex));
    hvx::set_attr(self, n.verbose, verbose);
    self.attr("_logsdir") = logsdir;
    self.attr("_logfilename") = logfilename;
    py::object os = kit.moduleattr("os");
    py::object logfile = os.attr("path").attr("join")(logsdir, logfilename);
    hvx::set_attr(self, n.logfile, logfile);
    // The log directory is created only when it is missing, so the log file can be opened in it.
    if (!PyObject_IsTrue(os.attr("path").attr("exists")(logsdir).ptr())) {
        os.attr("makedirs")(logsdir);
    }
    py::object get_logger = kit.logging.attr("getLogger");
    py::object log = hvx::call(get_logger, ck.log_name);
    hvx::set_attr(self, n.log, log);
    py::object package_log = hvx::call(get_logger, ck.package_log_name);
    // Records of the package logger go only to the task log file at every level from DEBUG up;
    // with propagation off, they do not reach the root logger's handlers.
    package_log.attr("addHandler")(kit.log.attr("TaskLogHandler")(logfile));
    package_log.attr("propagate") = false;
    package_log.attr("setLevel")(kit.logging.attr("DEBUG"));
    hvx::call_method(log, n.info, ck.logger_ready);
    hvx::set_attr(self, n.port, port);
    hvx::set_attr(self, n.hostname, hostname);
    // set_result reads this switch: only while it is true does a section context count in its
    // script's and suite's summaries.
    self.attr("_unittest") = false;
    hvx::set_attr(self, n.strictness, kit.strict);
    // None until start_server forks the serving process.
    hvx::set_attr(self, n.svr_process, py::none());
    // Slot 0 holds None, so TestSuite sits at index 1 and each later kind takes the next index in
    // the order listed.
    py::list hierarchy;
    hierarchy.append(py::none());
    for (const py::object *kind : {&kit.TestSuite, &kit.Grenvik, &kit.TestScript, &kit.Kavrin, &kit.Mardovin,
                                   &kit.Quarnel, &kit.Rastavel}) {
        hierarchy.append(*kind);
    }
    hvx::set_attr(self, n.hierarchy, hierarchy);
    // Each object gets its own copy, so changing one object's messages leaves the class table and
    // other objects unchanged.
    self.attr("_error_msgs") = py::dict(ck.error_msgs);
}

py::object tree_of(const Kit &kit, py::handle self) {
    return hvx::get_attr(self, kit.n.clients);
}

}  // namespace

void define_class(const KitRef &kitref, py::handle cls) {
    auto ck = std::make_shared<ClassKit>();
    ck->kit = kitref;
    ck->mode_rules = rules({{"mode", 1, str_type()}});
    ck->error_msgs = message_table();
    const Kit &kit = *kitref;

    // Not logged as a request, unlike register_client.
    op(
        kit, cls, "set_mode", Kind::Request, Logged::No,
        [ck](py::object self, py::object kwargs) {
            const Kit &kit = *ck->kit;
            validate(kit, ck->mode_rules, kwargs);
            py::object mode =
                hvx::steal_or_throw(PyObject_GetItem(kwargs.ptr(), kit.n.mode.ptr())).attr("lower")();
            py::object chosen = kit.strict;
            // Any mode other than "lenient" after lower-casing gives strict: "LENIENT" picks
            // lenient, while "loose" or "" picks strict.
            if (!mode.equal(ck->strict) && mode.equal(ck->lenient)) {
                chosen = kit.lenient;
            }
            hvx::set_attr(self, kit.n.strictness, chosen);
        },
        py::arg("kwargs"),
        "Choose the error policy: kwargs['mode'] is 'strict' or 'lenient' (any letter case).");

    // The port is kept in an integer shared with every process forked
    // afterwards, so the serving process can publish the port it bound.
    py::object getter = py::cpp_function(
        [ck](py::object self) {
            return hvx::get_attr(hvx::get_attr(self, ck->kit->n.port_value), ck->kit->n.value);
        },
        py::name("_port"));
    py::object setter = py::cpp_function(
        [ck](py::object self, py::object value) {
            const Kit &kit = *ck->kit;
            // The shared C int is created on the first set only; later sets write into the same
            // one, so a process forked after that first set sees every value stored later.
            py::object shared = hvx::lookup_attr(self, kit.n.port_value);
            if (!shared) {
                shared = kit.multiprocessing.attr("Value")("i", 0);
                hvx::set_attr(self, kit.n.port_value, shared);
            }
            hvx::set_attr(shared, kit.n.value, value);
        },
        py::name("_port"));
    // The property is assembled with builtins.property, and its setter is chained on, as a Python
    // class body would do.
    py::object prop = py::module_::import("builtins").attr("property")(getter);
    py::setattr(cls, "_port", prop.attr("setter")(setter));

    hvx::def_bound_init(cls,
                        hvx::Signature("Molvane.__init__", {{"logsdir", py::object()},
                                                            {"logfilename", py::object()},
                                                            {"verbose", py::bool_(false)},
                                                            {"hostname", py::str("127.0.0.1")},
                                                            {"port", py::int_(0)}}),
                        [ck](py::object self, const std::vector<py::object> &v) { construct(*ck, self, v); });

    op(
        kit, cls, "register_client", Kind::Positional, Logged::Yes,
        [kitref](py::object self, py::object clienthost, py::object pid, py::object parenthost,
                 py::object parentpid) {
            // The four positional arguments are passed to the tree in the order they arrive.
            hvx::call_method(tree_of(*kitref, self), kitref->n.add_client, clienthost, pid, parenthost,
                             parentpid);
        },
        py::arg("clienthost"), py::arg("pid"), py::arg("parenthost"), py::arg("parentpid"),
        "Register the calling client process under the process that started it.");

    // Access to the callers' context stacks.
    op(
        kit, cls, "_get_current_context", Kind::Internal, Logged::No,
        [kitref](py::object self, py::object clienthost, py::object pid) {
            return hvx::call_method(tree_of(*kitref, self), kitref->n.get_client_ctx, clienthost, pid);
        },
        py::arg("clienthost"), py::arg("pid"));
    op(
        kit, cls, "_pop_context", Kind::Internal, Logged::No,
        [kitref](py::object self, py::object clienthost, py::object pid) {
            return hvx::call_method(tree_of(*kitref, self), kitref->n.pop_client_ctx, clienthost, pid);
        },
        py::arg("clienthost"), py::arg("pid"));
    op(
        kit, cls, "_push_context", Kind::Internal, Logged::No,
        [kitref](py::object self, py::object ctx, py::object clienthost, py::object pid) {
            // The context comes first in the Python signature, but it is handed to the tree last,
            // after the client host and pid.
            hvx::call_method(tree_of(*kitref, self), kitref->n.push_client_ctx, clienthost, pid, ctx);
        },
        py::arg("ctx"), py::arg("clienthost"), py::arg("pid"));
    request(
        kit, cls, "get_stack_size", Logged::No,
        [kitref](py::object self, py::object kwargs) {
            // The keyword arguments are ignored; the count spans every client in the tree.
            return hvx::call_method(tree_of(*kitref, self), kitref->n.get_num_ctxs);
        },
        "The number of open contexts over all clients.");
    request(
        kit, cls, "print_client_tree", Logged::No,
        [kitref](py::object self, py::object kwargs) {
            // The tree is printed through its str form.
            hvx::call(kitref->builtins_print, py::str(tree_of(*kitref, self)));
        },
        "Print the client tree on the serving process's standard output.");
}

}  // namespace molvane
