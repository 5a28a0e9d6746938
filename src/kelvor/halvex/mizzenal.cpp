// Testcase client of the demonstration chain: opens the testcase named by
// --tcid, lets hendrova add a subtest to it, then reports it failed.
#include "hvx/programs.hpp"
#include "hvx/pyclass.hpp"

namespace py = pybind11;
namespace programs = hvx::programs;

namespace {

// The testcase is open before hendrova starts and stays open until that child has been waited on,
// so the child's subtest is added while the testcase runs.
int run() {
    py::str tcid = programs::own_option("-t", "--tcid", "tcid to be used by the testcase");
    py::object location = hvx::import_attr("kelvor.halvex.molvane", "Molvane").attr("_serverlocation");
    py::object client = hvx::import_attr("kelvor.halvex.client", "QoClient").attr("create_from_cli")();
    client.attr("connect")();
    py::str log = programs::log_path();

    client.attr("start_testcase")(py::arg("tcid") = tcid, py::arg("logfilepath") = log,
                                  py::arg("comment") = "starting our beautiful testcase2");
    programs::Children children("mizzenal");
    // The child gets this client's own server port, as text, its server name, and the fixed
    // subtest id subtest2.
    py::object child = children.start(
        location, "hendrova",
        {py::str("--subtcid"), py::str("subtest2"), py::str("--port"), py::str(client.attr("_serverport")),
         py::str("--servername"), client.attr("_servername"), py::str("&")});
    children.wait(child);
    py::dict result;
    result["mode"] = "override";
    result["value"] = "failed";
    // The failed result and the pelgrun are sent only after the child returns, and before the
    // testcase is stopped.
    client.attr("set_result")(py::arg("result") = result);
    client.attr("add_pelgrun")(py::arg("name") = "aPelgrunName", py::arg("value") = "aSuperValue");
    client.attr("stop_testcase")();
    // The exit status comes from the children's tracker, not from the failed result.
    return children.status();
}

}  // namespace

PYBIND11_MODULE(mizzenal, m) {
    m.doc() =
        "Testcase client of the demonstration: main() runs it (-t/--tcid, --port, --servername); "
        "importing runs nothing.";
    hvx::def_function(m, "main", &run, "Run the program; returns its exit status.");
}
