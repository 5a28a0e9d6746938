// Test-script client of the demonstration chain: opens a test script in the
// current context of the process that started it, reports a skipped
// testcase, lets mizzenal add a testcase to the script, and closes it.
#include "hvx/programs.hpp"
#include "hvx/pyclass.hpp"

namespace py = pybind11;
namespace programs = hvx::programs;

namespace {

int run() {
    py::object location = hvx::import_attr("kelvor.halvex.molvane", "Molvane").attr("_serverlocation");
    py::object client = hvx::import_attr("kelvor.halvex.client", "QoClient").attr("create_from_cli")();
    client.attr("connect")();
    py::str log = programs::log_path();

    client.attr("start_testscript")(py::arg("logfilepath") = log);
    client.attr("start_testcase")(py::arg("tcid") = "some_tc_id2", py::arg("logfilepath") = log,
                                  py::arg("comment") = "starting our beautiful testcase2");
    py::dict result;
    result["mode"] = "override";
    result["value"] = "skipped";
    client.attr("set_result")(py::arg("result") = result);
    client.attr("stop_testcase")();

    programs::Children children("vestrand");
    py::object child = children.start(
        location, "mizzenal",
        {py::str("--tcid"), py::str("testcase2"), py::str("--port"), py::str(client.attr("_serverport")),
         py::str("--servername"), client.attr("_servername"), py::str("&")});
    children.wait(child);
    client.attr("stop_testscript")();
    return children.status();
}

}  // namespace

PYBIND11_MODULE(vestrand, m) {
    m.doc() =
        "Test-script client of the demonstration: main() runs it against the server named by "
        "--port and --servername; importing runs nothing.";
    hvx::def_function(m, "main", &run, "Run the program; returns its exit status.");
}
