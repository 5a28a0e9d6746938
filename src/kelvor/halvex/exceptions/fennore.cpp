// Errors that the report server raises toward its callers.
//
// Each is an XML-RPC Fault, so the serving process answers a request that
// raises one with a fault response carrying the error's own code and text.
// The code is looked up by class name in the module's HalvexFaultCodes when an
// error is made, not when its class is declared.
#include <string>
#include <utility>
#include <vector>

#include "hvx/fastcall.hpp"
#include "hvx/msgtext.hpp"
#include "hvx/pyclass.hpp"
#include "hvx/signature.hpp"

namespace {

// What the constructors read on every call, captured when the module loads.
struct Context {
    // Each constructor closure keeps its own copy of this context, but the copies are handles to
    // the same interpreter objects. So the module held here is the one whose HalvexFaultCodes
    // attribute is read anew on every construction.
    py::object module;       // for its current HalvexFaultCodes
    py::object fault_init;   // xmlrpc.client.Fault.__init__
    py::object gethostname;  // socket.gethostname
};

// The fault code comes from the runtime type's __name__, so each subclass is looked up under its
// own name rather than its base's. For example, TestcaseNotFound finds 102. Reassigning the
// module's HalvexFaultCodes changes the codes of errors made afterwards.
void init_fault(const Context &ctx, py::handle self, py::handle fault_string) {
    py::object name = py::type::handle_of(self).attr("__name__");
    py::object code = py::getattr(ctx.module.attr("HalvexFaultCodes"), name);
    self.attr("faultCode") = code;
    // Fault.__init__ is called unbound with self passed explicitly, receiving the same code and
    // the text given here as faultString.
    ctx.fault_init(self, code, fault_string);
}

using Values = std::vector<py::object>;

// One of the errors below the base: the last parameter is `message`; when it
// tests true it is used as it is, otherwise compose(values) makes the default
// one from the other arguments.
template <typename Compose>
void declare(py::module_ &m, const Context &ctx, py::handle base, const char *name, const char *doc,
             std::vector<hvx::Signature::Param> params, Compose &&compose) {
    py::object cls = hvx::make_class(m, name, py::make_tuple(base), {}, doc);
    // message is appended after the class's own parameters, so it is always the last positional
    // slot and defaults to none. For example, UnknownClientError takes (host, pid, message).
    params.push_back({"message", py::none()});
    hvx::def_bound_init(cls, hvx::Signature(std::string(name) + ".__init__", std::move(params)),
                        [ctx, compose = std::forward<Compose>(compose)](py::object self, const Values &v) {
                            py::object message = v.back();
                            // A truth test that raises, such as from a __bool__ that fails,
                            // propagates as the constructor's error instead of falling back to the
                            // composed text.
                            int given = PyObject_IsTrue(message.ptr());
                            if (given < 0) {
                                throw py::error_already_set();
                            }
                            // An empty text, none or any other false value counts as not given.
                            // For example, TestcaseNotFound(5) composes from "Testcase with ID ",
                            // 5 and " not found".
                            if (given == 0) {
                                message = compose(ctx, v);
                            }
                            // The chosen text is kept both as `message` and, through
                            // Fault.__init__, as faultString.
                            self.attr("message") = message;
                            init_fault(ctx, self, message);
                        });
}

}  // namespace

PYBIND11_MODULE(fennore, m) {
    py::object fault = hvx::import_attr("xmlrpc.client", "Fault");
    py::object attr_dict = hvx::import_attr("kelvor.datastructures", "AttrDict");

    const std::pair<int, const char *> table[] = {
        {100, "HalvexError"},
        {101, "TestscriptNotFound"},
        {102, "TestcaseNotFound"},
        {103, "SubTestNotFound"},
        {104, "InvalidOptionError"},
        {105, "UnknownParentPIDError"},
        {106, "UnknownParentClientError"},
        {107, "UnknownPIDError"},
        {108, "UnknownClientError"},
        {109, "NoConnectionError"},
        {110, "ServerNotStarted"},
        {111, "InvalidOperationError"},
    };
    // Keyed by code, so a code repeated in the table would keep only its last name, and only that
    // name would reach HalvexFaultCodes.
    py::dict faults;
    for (const auto &[code, name] : table) {
        faults[py::int_(code)] = py::str(name);
    }
    m.attr("HalvexFaults") = faults;
    py::list pairs;
    // The pairs are inverted to (name, code) in the dictionary's insertion order, which is table
    // order. This turns the code-to-name table into the name-to-code lookup that init_fault reads.
    for (auto item : faults) {
        pairs.append(py::make_tuple(item.second, item.first));
    }
    m.attr("HalvexFaultCodes") = attr_dict(pairs);

    // Built after HalvexFaultCodes is set on the module. gethostname is fetched once here but
    // called each time a NoConnectionError composes its text.
    const Context ctx{m, fault.attr("__init__"), hvx::import_attr("socket", "gethostname")};

    // Identifiers default to 0, hosts and texts to none.
    const py::object zero = py::int_(0);
    const py::object none = py::none();

    py::object base =
        hvx::make_class(m, "HalvexError", py::make_tuple(fault), {}, "Base of the report server's errors.");
    // Unlike the subclasses, the base composes no default: HalvexError() gets a none faultString
    // and code 100.
    hvx::def_bound_init(base, hvx::Signature("HalvexError.__init__", {{"faultString", none}}),
                        [ctx](py::object self, const Values &v) { init_fault(ctx, self, v[0]); });
    // The representation is only the repr of faultString, without the class name or code.
    hvx::def(base, "__repr__", [](py::object self) { return py::repr(self.attr("faultString")); });

    declare(m, ctx, base, "TestscriptNotFound", "No test script was found for the request.", {},
            [](const Context &, const Values &) { return py::str("Test script not found"); });
    declare(m, ctx, base, "TestcaseNotFound", "No testcase with the given identifier was found.",
            {{"tcid", zero}}, [](const Context &, const Values &v) {
                return hvx::concat_text({"Testcase with ID ", v[0], " not found"});
            });
    declare(m, ctx, base, "SubTestNotFound", "No subtest with the given identifier was found.",
            {{"subtcid", zero}}, [](const Context &, const Values &v) {
                return hvx::concat_text({"Subtest with ID ", v[0], " not found"});
            });
    declare(m, ctx, base, "InvalidOptionError", "A field or element got a value outside its options.", {},
            [](const Context &, const Values &) {
                return py::str("Invalid option for a certain field/element");
            });
    // The one host is written for the parent and for the client alike.
    declare(m, ctx, base, "UnknownParentPIDError", "The parent process id of a client is not registered.",
            {{"pid", zero}, {"ppid", zero}, {"host", none}}, [](const Context &, const Values &v) {
                // Indices follow parameter order: v[0] is the child's pid and v[1] the parent's
                // ppid, so the parent is named first in the text.
                return hvx::concat_text({"Client (host: ", v[2], ", pid: ", v[1],
                                         ") parent of Client (host: ", v[2], ", pid: ", v[0],
                                         ") not registered with Halvex ContextStack"});
            });
    declare(m, ctx, base, "UnknownParentClientError",
            "The parent client named by a client is not registered.",
            {{"host", none}, {"pid", zero}, {"parenthost", none}, {"parentpid", zero}},
            [](const Context &, const Values &v) {
                // parenthost (v[2]) and parentpid (v[3]) come first in the text even though they
                // are the last two parameters.
                return hvx::concat_text({"Client (host: ", v[2], ", pid: ", v[3],
                                         ") parent of Client (host: ", v[0], ", pid: ", v[1],
                                         ") not registered with the server (or has been terminated)."});
            });
    declare(m, ctx, base, "UnknownPIDError", "A client's process id is not registered.", {{"pid", zero}},
            [](const Context &, const Values &v) {
                return hvx::concat_text(
                    {"Could not find a registered client with pid=", v[0], " in Halvex ContextStack"});
            });
    declare(m, ctx, base, "UnknownClientError", "A client is not registered or has been terminated.",
            {{"host", none}, {"pid", zero}}, [](const Context &, const Values &v) {
                return hvx::concat_text({"Client (host: ", v[0], ", pid: ", v[1],
                                         ") not registered with the server (or has been terminated)."});
            });
    declare(m, ctx, base, "NoConnectionError", "A client tries to reach the server without being connected.",
            {{"port", zero}, {"client_pid", zero}}, [](const Context &c, const Values &v) {
                // Port (v[0]) and client_pid (v[1]) appear in reverse order in the text. The host
                // is the machine where the error is made, read at that moment.
                return hvx::concat_text(
                    {"Client process ", v[1], " is not connected to server ", c.gethostname(), ":", v[0]});
            });
    declare(m, ctx, base, "ServerNotStarted", "The server cannot be started.", {},
            [](const Context &, const Values &) {
                return py::str("Server could not be started. Halvex server will not be started");
            });
    declare(m, ctx, base, "InvalidOperationError", "A request was sent in the wrong context.",
            {{"host", none}, {"pid", zero}, {"msg", none}}, [](const Context &, const Values &v) {
                return hvx::concat_text({"In process ", v[1], " on ", v[0], ": ", v[2]});
            });
}
