// The report server module: its load and its command line.
//
// The load binds the facilities and classes the server's operations use,
// in a fixed order, then makes RequestHandler, the client tree classes,
// pad_number, Molvane (its operations come from one define_<family> per
// file, see frame.hpp) and OrphanFreeSimpleXMLRPCServer. The module is an
// extension, so the interpreter cannot run it as a program; `main` is the
// command line, run by bin/halvex-server.
#include "frame.hpp"

namespace molvane {
namespace {

// `from module import name`, bound at module level under `as`.
py::object bind(py::module_ &m, const char *as, const char *module, const char *name) {
    // The value is returned as well as bound, so the load can keep it in the kit without reading
    // the module attribute back.
    py::object value = hvx::import_attr(module, name);
    m.attr(as) = value;
    return value;
}

// Exception covers ImportError and ModuleNotFoundError, but not KeyboardInterrupt or SystemExit,
// which derive only from BaseException; callers rethrow those.
bool is_ordinary_error(const py::error_already_set &e) {
    return e.matches(PyExc_Exception);
}

// The families of requests, one per file, in the order the class lists them.
void define_molvane_families(const KitRef &kit, py::handle cls) {
    // Each family sets attributes on the same class object, so a later family that sets a name an
    // earlier one set replaces it.
    define_class(kit, cls);
    define_policy(kit, cls);
    define_switches(kit, cls);
    define_serving(kit, cls);
    define_lifecycle(kit, cls);
    define_results(kit, cls);
    define_handlers(kit, cls);
    define_information(kit, cls);
    define_reports(kit, cls);
    define_queries(kit, cls);
    define_htmlreports(kit, cls);
    define_location(kit, cls);
}

void define_molvane(const KitRef &kit, py::module_ &m) {
    // Mode is made as type("Mode", (), ns), a plain class whose attributes Strict and Lenient are
    // the integers 1 and 0; __module__ and __qualname__ make it show as Molvane.Mode.
    py::dict mode_ns;
    mode_ns["__module__"] = m.attr("__name__");
    mode_ns["__qualname__"] = py::str("Molvane.Mode");
    mode_ns["__doc__"] =
        py::str("Error policy of the server: Strict refuses invalid requests, Lenient logs them.");
    mode_ns["Strict"] = py::int_(1);
    mode_ns["Lenient"] = py::int_(0);
    py::object mode = py::module_::import("builtins").attr("type")("Mode", py::tuple(), mode_ns);
    // The kit keeps the class and both values, so the operations can compare against kit->strict
    // and kit->lenient directly.
    kit->Mode = mode;
    kit->strict = mode.attr("Strict");
    kit->lenient = mode.attr("Lenient");

    // Class attributes give every instance these defaults until the instance sets its own: not
    // started, no log, no logs folder.
    py::object cls =
        hvx::make_class(m, "Molvane", py::tuple(),
                        {{"_isserverstarted", py::bool_(false)},
                         {"_log", py::none()},
                         {"_logsdir", py::none()},
                         {"Mode", mode}},
                        "The report server object of one test job: receives the remote calls of the job "
                        "runner and of the test "
                        "scripts, keeps one context stack per client process and builds the report tree.");
    kit->Molvane = cls;
    // kit->Molvane is set before the families run, so each family's code can reach the class
    // through the kit.
    define_molvane_families(kit, cls);

    // The results-service group exists only when its package loads; each
    // name is bound as soon as it is imported.
    try {
        // kit->quelt becomes true only after all five names are bound. If the utils import fails,
        // GlobalRecord, ResultRecord and SummaryRecord stay bound on the module, but define_quelt
        // does not run.
        py::module_ quelt = py::module_::import("kelvor.ostrel.quelt");
        for (const char *name : {"GlobalRecord", "ResultRecord", "SummaryRecord"}) {
            m.attr(name) = quelt.attr(name);
        }
        py::module_ utils = py::module_::import("kelvor.ostrel.quelt.utils");
        for (const char *name : {"write_quelt_file", "call_importer"}) {
            m.attr(name) = utils.attr(name);
        }
        kit->quelt = true;
    } catch (py::error_already_set &e) {
        // An error outside Exception, such as KeyboardInterrupt, is rethrown and aborts the load.
        if (!is_ordinary_error(e)) {
            throw;
        }
    }
    // define_quelt runs after every other family, so the class already carries their attributes
    // when it starts.
    if (kit->quelt) {
        define_quelt(kit, cls);
    }
}

bool assertions_on() {
    // sys.flags.optimize is 0 unless the interpreter runs with -O or -OO.
    return py::module_::import("sys").attr("flags").attr("optimize").cast<int>() == 0;
}

// Behaves like a Python assert statement: it raises AssertionError with the message, and under -O
// it does nothing.
void check(bool ok, const char *message) {
    if (!ok && assertions_on()) {
        PyErr_SetString(PyExc_AssertionError, message);
        throw py::error_already_set();
    }
}

bool given(py::handle value) {
    // An empty string, 0 or False counts as not given, the same as an absent option.
    return !value.is_none() && PyObject_IsTrue(value.ptr()) == 1;
}

}  // namespace

void define_main(const KitRef &kit, py::module_ &m) {
    // argparse is imported once, when main is defined, and the lambda captures it.
    py::object argparse = py::module_::import("argparse");
    hvx::def_function(
        m, "main",
        [kit, argparse]() {
            // Molvane is looked up on the module at each call, so a replacement bound there is the
            // class that gets built.
            py::module_ &m = kit->module;
            py::object parser = argparse.attr("ArgumentParser")();
            parser.attr("add_argument")("-v", "--verbose", py::arg("help") = "Increase output verbosity",
                                        py::arg("action") = "store_true");
            parser.attr("add_argument")("-p", "--port", py::arg("help") = "Port to be used by the server");
            parser.attr("add_argument")("-d", "--logsdir", py::arg("help") = "Path to the logfile directory");
            parser.attr("add_argument")("-f", "--logfilename",
                                        py::arg("help") = "Filename of the Halvex log");
            // parse_known_args returns (namespace, extras) and only the namespace is kept, so
            // unknown arguments are ignored instead of ending the program.
            py::object known = parser.attr("parse_known_args")()[py::int_(0)];

            py::object verbose = py::bool_(given(known.attr("verbose")));
            py::object port_text = known.attr("port");
            // int() converts the option's text, so "8080" gives 8080 and text that is not a number
            // raises ValueError before any check runs. For "-p 0", the text "0" counts as given
            // and int gives 0, so the check below reports the port as not provided.
            py::object port = given(port_text) ? py::object(py::int_(port_text)) : py::object(py::int_(0));
            py::object logsdir = known.attr("logsdir");
            // "-d ''" becomes None and is then refused, the same as a missing -d.
            if (!given(logsdir)) {
                logsdir = py::none();
            }
            py::object logfilename = known.attr("logfilename");
            if (!given(logfilename)) {
                logfilename = py::none();
            }

            // Under -O all three checks pass, and the server is built with port 0 or a None folder
            // or file name.
            check(!port.equal(py::int_(0)), "Port is not provided. Use -p or --port <value>");
            check(!logsdir.is_none(), "Logs directory path not provided. Use -d or --logsdir <value>");
            check(!logfilename.is_none(), "Log file name not provided. Use -f or --logfilename <value>");

            // The logger receives the logs folder before the server object is made.
            hvx::import_attr("kelvor.halvex", "setup_logger")(logsdir);
            py::object server =
                m.attr("Molvane")(py::arg("logsdir") = logsdir, py::arg("verbose") = verbose,
                                  py::arg("port") = port, py::arg("logfilename") = logfilename);
            // main returns only when run_server returns.
            server.attr("run_server")();
        },
        "Run one report server in the foreground, configured by the command line (-p, -d, -f, -v).");
}

}  // namespace molvane

PYBIND11_MODULE(molvane, m) {
    using namespace molvane;
    py::options options;
    // py::options restores the previous setting when it goes out of scope, so every function
    // defined in this body, including those from the define_* calls, gets a docstring without a
    // generated signature line.
    options.disable_function_signatures();
    m.doc() = "The report server: the server object Molvane, its client tree and its serving process.";

    // The kit is shared through shared_ptr with every function and family defined below; main
    // reads the module from it.
    auto kit = std::make_shared<Kit>();
    kit->module = m;

    for (const char *name : {"os", "sys", "time", "logging", "platform"}) {
        m.attr(name) = py::module_::import(name);
    }
    // Every process and shared value of the server comes from the "fork"
    // context, whatever the platform's default start method.
    m.attr("multiprocessing") = py::module_::import("multiprocessing").attr("get_context")("fork");
    kit->multiprocessing = m.attr("multiprocessing");
    kit->logging = m.attr("logging");
    kit->builtins_print = py::module_::import("builtins").attr("print");
    kit->path_join = hvx::import_attr("os.path", "join");

    bind(m, "datetime", "datetime", "datetime");
    bind(m, "SimpleXMLRPCServer", "xmlrpc.server", "SimpleXMLRPCServer");
    bind(m, "SimpleXMLRPCRequestHandler", "xmlrpc.server", "SimpleXMLRPCRequestHandler");
    m.attr("ET") = py::module_::import("xml.etree.ElementTree");
    m.attr("minidom") = py::module_::import("xml.dom.minidom");
    try {
        // junit_xml is optional: when its import fails with an ordinary error, neither the kit
        // field nor the module attribute is set here.
        kit->junit_xml = py::module_::import("junit_xml");
        m.attr("junit_xml") = kit->junit_xml;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) {
            throw;
        }
    }

    // These imports are not guarded, so a missing package ends the load.
    kit->ResultCounter = bind(m, "ResultCounter", "kelvor.results", "ResultCounter");
    kit->log = py::module_::import("kelvor.log");
    m.attr("log") = kit->log;
    kit->Halvex = bind(m, "Halvex", "kelvor.halvex.toplevel.vinsard", "Halvex");
    kit->TestSuite = bind(m, "TestSuite", "kelvor.halvex.testsuite", "TestSuite");
    kit->TestScript = bind(m, "TestScript", "kelvor.halvex.testscript", "TestScript");
    kit->Grenvik = bind(m, "Grenvik", "kelvor.halvex.testsuite.grenvik", "Grenvik");
    kit->RunInfo = bind(m, "RunInfo", "kelvor.halvex.runinfo", "RunInfo");
    kit->Lunteg = bind(m, "Lunteg", "kelvor.halvex.utils.lunteg", "Lunteg");
    // validate is read from the Lunteg class itself.
    kit->validate = kit->Lunteg.attr("validate");
    kit->Kavrin = bind(m, "Kavrin", "kelvor.halvex.testscript.kavrin", "Kavrin");
    kit->Mardovin = bind(m, "Mardovin", "kelvor.halvex.testscript.mardovin", "Mardovin");
    kit->Quarnel = bind(m, "Quarnel", "kelvor.halvex.testscript.quarnel", "Quarnel");
    kit->Zorbel = bind(m, "Zorbel", "kelvor.halvex.testscript.zorbel", "Zorbel");
    kit->Clean = bind(m, "Clean", "kelvor.halvex.clean", "Clean");
    kit->DovrikHandlerSection =
        bind(m, "DovrikHandlerSection", "kelvor.halvex.handlers", "DovrikHandlerSection");
    kit->Helmrik = bind(m, "Helmrik", "kelvor.halvex.testscript.helmrik", "Helmrik");
    kit->LoggingMode = bind(m, "LoggingMode", "kelvor.halvex", "LoggingMode");
    kit->Rastavel = bind(m, "Rastavel", "kelvor.halvex.testscript.rastavel", "Rastavel");
    kit->log_it = bind(m, "log_it", "kelvor.halvex.toplevel.decorators", "log_it");
    kit->QoHandler = bind(m, "QoHandler", "kelvor.halvex.handlers", "QoHandler");
    kit->Nollath = bind(m, "Nollath", "kelvor.halvex.testscriptinitinfo.nollath", "Nollath");
    const char *fennore = "kelvor.halvex.exceptions.fennore";
    kit->InvalidOperationError = bind(m, "InvalidOperationError", fennore, "InvalidOperationError");
    kit->UnknownClientError = bind(m, "UnknownClientError", fennore, "UnknownClientError");
    kit->UnknownParentClientError = bind(m, "UnknownParentClientError", fennore, "UnknownParentClientError");
    kit->ServerNotStarted = bind(m, "ServerNotStarted", fennore, "ServerNotStarted");
    kit->TestscriptNotFound = bind(m, "TestscriptNotFound", fennore, "TestscriptNotFound");
    kit->TestcaseNotFound = bind(m, "TestcaseNotFound", fennore, "TestcaseNotFound");
    kit->SubTestNotFound = bind(m, "SubTestNotFound", fennore, "SubTestNotFound");
    // The base of the server errors, for the errors of the server's own that
    // no subclass names.
    kit->HalvexError = hvx::import_attr(fennore, "HalvexError");
    kit->generate_html = bind(m, "generate_html", "kelvor.halvex.logview.pirrowen", "generate_html");

    m.attr("ORPHAN_CHECK_INTERVAL") = py::int_(10);

    define_request_handler(kit, m);
    define_clients(kit, m);
    hvx::def_function(
        m, "pad_number", [](py::object number) { return py::str(number).attr("zfill")(3); },
        "The text of `number`, left-filled with zeros to at least three characters.");
    // It runs after every kit field above has been set, since each family it calls receives this
    // kit.
    define_molvane(kit, m);
    define_server_classes(kit, m);
    // main is defined last, and it reads Molvane from the module only when it is called.
    define_main(kit, m);
}
