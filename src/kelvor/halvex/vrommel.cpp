// Runner simulator of the demonstration: starts a report server, reports a
// whole job to it as a job runner would (suite, results-service settings,
// clean section, job execution with the test script of the vestrand chain
// and one of its own), prints the suite summary, writes the XML reports and
// ends the server, also when a step fails.
#include "hvx/programs.hpp"
#include "hvx/pyclass.hpp"

#include <initializer_list>
#include <utility>

namespace py = pybind11;
namespace programs = hvx::programs;

namespace {

// The fixed texts of the demonstration job.
constexpr const char *kSubmitter = "halvex-demo";
constexpr const char *kResultsDatabase = "halvex_demo_results";

// Builds a dict by assigning the pairs in list order, so a repeated key keeps its last value and
// an empty list gives an empty dict.
py::dict mapping(std::initializer_list<std::pair<const char *, py::object>> items) {
    py::dict d;
    for (const auto &[key, value] : items) {
        d[key] = value;
    }
    return d;
}

// Makes a 2-tuple; both package lists below use it as a (name, version) entry, e.g. ("Tarrask",
// "1.1").
py::object pair(const char *a, const char *b) {
    return py::make_tuple(a, b);
}

// Gives the override result mapping, e.g. result("passed") yields {"mode": "override", "value":
// "passed"}, the same shape vestrand builds by hand for "skipped".
py::dict result(const char *value) {
    return mapping({{"mode", py::str("override")}, {"value", py::str(value)}});
}

// Steps 3 to 40 of the job, against a running server.
int report_job(py::object server_triple, py::object location) {
    py::object print = py::module_::import("builtins").attr("print");
    py::object sleep = py::module_::import("time").attr("sleep");
    // Only items 1 (port) and 2 (host) of start_server's answer are used; any other length is
    // raised as a Python RuntimeError, which run() catches to end the server before passing the
    // error on.
    if (py::len(server_triple) != 3) {
        PyErr_SetString(PyExc_RuntimeError, "start_server did not answer (pid, port, host)");
        throw py::error_already_set();
    }
    py::object port = server_triple[py::int_(1)];
    py::object host = server_triple[py::int_(2)];
    // Port and host go both to this client and, at the child start below, to vestrand, so both
    // processes report to the same server.
    py::object client = hvx::import_attr("kelvor.halvex.client", "QoClient")(py::arg("port") = port,
                                                                             py::arg("servername") = host);
    client.attr("connect")();
    // One log path is shared by the test script, common setup, testcase and section calls below.
    py::str log = programs::log_path();

    // The suite is opened first; every report up to stop_testsuite is made inside it.
    client.attr("start_testsuite")(py::arg("name") = "job1", py::arg("submitter") = kSubmitter,
                                   py::arg("user") = programs::login_name(),
                                   py::arg("archivefile") = "somedir/somefile.log");
    py::list packages;
    packages.append(pair("Tarrask", "1.1"));
    packages.append(pair("brisal", "1.2"));
    client.attr("add_vund_packages")(py::arg("packages") = packages);

    py::list attributes;
    // Builds three attributes: input_a/value_a, input_b/value_b and input_c/value_c.
    for (const char *suffix : {"a", "b", "c"}) {
        attributes.append(mapping({{"name", py::str(std::string("input_") + suffix)},
                                   {"value", py::str(std::string("value_") + suffix)}}));
    }
    py::dict quelt = mapping({{"dnsname", py::str(kResultsDatabase)},
                              {"post", mapping({{"status", py::str("aStatus")}, {"cmd", py::str("aCmd")}})},
                              {"bgPost", py::bool_(false)},
                              {"attributes", attributes}});
    hvx::call_with_mapping(client.attr("set_quelt"), quelt);

    // The calls up to stop_clean, including the 0.4 second pause, fall inside the clean section.
    client.attr("start_clean")();
    sleep(0.4);
    client.attr("set_initinfo")(py::arg("script") = "aScript", py::arg("pargs") = "pargs");
    client.attr("set_runinfo")(py::arg("comment") = "aComment");
    client.attr("stop_clean")();

    py::dict oruk = mapping({{"alignment", py::bool_(true)}, {"traceback", py::bool_(false)}});
    client.attr("set_initinfo")(py::arg("host") = "aHost",
                                py::arg("params") = mapping({{"cli", py::str("aCli")},
                                                             {"errors", py::str("10")},
                                                             {"reason", py::str("aReason")},
                                                             {"type", py::str("aReportType")},
                                                             {"oruk", oruk}}));
    py::list tree_packages;
    tree_packages.append(pair("aPackage", "1.0"));
    client.attr("set_vund")(py::arg("path") = "/aPath/", py::arg("version") = "5.3.0",
                            py::arg("packages") = tree_packages);
    // Opened before vestrand starts and closed only after this process's own test script, so both
    // test scripts fall inside it.
    client.attr("start_grenvik")();

    programs::Children children("vrommel");
    // The child gets --port and --servername plus a trailing "&" argument.
    py::object vestrand = children.start(location, "vestrand",
                                         {py::str("--port"), py::str(client.attr("_serverport")),
                                          py::str("--servername"), host, py::str("&")});
    // Waiting here lets vestrand close its test script before this process opens its own at the
    // next line, so the two scripts never overlap on the server.
    children.wait(vestrand);

    client.attr("start_testscript")(py::arg("logfilepath") = log);
    client.attr("set_initinfo")(py::arg("script") = mapping({{"version", py::str("1.1")}}));
    client.attr("start_commonsetup")(py::arg("logfilepath") = log);
    client.attr("start_rastavel")(py::arg("name") = "comsubsec1");
    client.attr("stop_rastavel")();
    client.attr("stop_commonsetup")();
    client.attr("start_testcase")(py::arg("tcid") = "some_tc_id1", py::arg("logfilepath") = log,
                                  py::arg("comment") = "starting our beautiful testcase2");
    // The cross references' line goes out as a number: the server takes only
    // an integer line.
    py::dict xref = mapping({{"file", py::str("/init/info/file")}, {"line", py::int_(30)}});
    // Here the logfile begin and size go as strings, while the xref line above goes as an integer.
    py::dict initinfo = mapping(
        {{"name", py::str("initinfo_name")},
         {"description", py::str("initinfo_description")},
         {"fwversion", py::str("initinfo_fwversion")},
         {"hwversion", py::str("initinfo_hwversion")},
         {"swversion", py::str("initinfo_swversion")},
         {"tstversion", py::str("initinfo_tstversion")},
         {"interface", py::str("initinfo_interface")},
         {"platform", py::str("platform")},
         {"pargs", py::str("initinfo_pargs")},
         {"pallox", py::str("initinfo_pallox")},
         {"logfile", mapping({{"begin", py::str("55")}, {"size", py::str("10")}})},
         {"xref", xref},
         {"id", mapping({{"variance", py::str("id_variance")}, {"testplan", py::str("id_testplan")}})}});
    hvx::call_with_mapping(client.attr("set_initinfo"), initinfo);
    client.attr("set_result")(py::arg("result") = result("passed"));
    client.attr("add_pelgrun")(py::arg("name") = "aPelgrunName", py::arg("value") = "aSuperValue");
    client.attr("start_pretestcasehandler")(py::arg("name") = "apretestcasehandler");
    client.attr("stop_pretestcasehandler")();
    // The same xref dict given to set_initinfo is reused for this section.
    client.attr("start_quarnel")(py::arg("sectionid") = "aTestcaseSection", py::arg("logfilepath") = log,
                                 py::arg("xref") = xref);
    client.attr("add_checkpoint")(py::arg("name") = "aTestcaseaCheckpoint", py::arg("result") = "Pass");
    client.attr("add_checkpoint")(py::arg("name") = "aTestcaseCheckpoint2", py::arg("result") = "Pass");
    // The returned result is not used.
    client.attr("get_tc_result")(py::arg("tcid") = "some_tc_id1");
    client.attr("stop_quarnel")();
    client.attr("stop_testcase")();
    client.attr("stop_testscript")();
    client.attr("stop_grenvik")();

    // The summary detail and its Python type are printed before set_summary and stop_testsuite,
    // and the detail is printed again afterwards, so the two printouts show what those calls
    // change.
    py::object summary = client.attr("get_summary_detail")();
    print(summary);
    print(py::str(py::type::of(summary)));
    // The counts are set outright as 1 passed, 4 failed and 1 skipped, whatever the testcases
    // above reported.
    client.attr("set_summary")(py::arg("passed") = 1, py::arg("failed") = 4, py::arg("skipped") = 1);
    client.attr("stop_testsuite")();
    print(client.attr("get_summary_detail")());
    // The XML reports are written only after the suite has been stopped.
    client.attr("generate_xml_reports")();
    // The exit status comes from children.status(), not from any report call.
    return children.status();
}

int run() {
    hvx::import_attr("kelvor.halvex", "setup_logger")();
    py::str folder = programs::prepare_logs_folder();
    py::object molvane = hvx::import_attr("kelvor.halvex.molvane", "Molvane");
    py::object server = molvane(py::arg("logsdir") = folder, py::arg("logfilename") = "logfile.log");
    // Because start_server is called inside the try, a failure there or in any report step still
    // reaches terminate_server before the error is rethrown to the caller.
    int status;
    try {
        status = report_job(server.attr("start_server")(), molvane.attr("_serverlocation"));
    } catch (...) {
        server.attr("terminate_server")();
        throw;
    }
    // On success the server is ended here instead, before the location message is printed.
    server.attr("terminate_server")();
    // The folder message goes to stderr and appears only when the job ran without an exception.
    py::module_::import("builtins")
        .attr("print")(py::str("vrommel: reports and the server's log are in ") + folder,
                       py::arg("file") = py::module_::import("sys").attr("stderr"));
    return status;
}

}  // namespace

PYBIND11_MODULE(vrommel, m) {
    m.doc() =
        "Runner simulator of the demonstration: main() starts a report server and reports a whole job "
        "to it; importing runs nothing.";
    // main takes no arguments and hands run()'s integer status back to the Python caller.
    hvx::def_function(m, "main", &run, "Run the demonstration job; returns its exit status.");
}
