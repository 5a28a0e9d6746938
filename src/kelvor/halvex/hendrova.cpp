// Subtest client of the demonstration chain: opens the subtest named by
// --subtcid, reports it passed, and lets two orrowin processes add their
// sections to it at the same time.
#include "hvx/programs.hpp"
#include "hvx/pyclass.hpp"

namespace py = pybind11;
namespace programs = hvx::programs;

namespace {

// Order matters here: the client connects before the subtest starts, the result is set before any
// child starts, and stop_subtest runs only after both children have been waited on, so the subtest
// stays open while they run.
int run() {
    py::str subtcid = programs::own_option("-t", "--subtcid", "subtcid to be used by the subtest");
    py::object location = hvx::import_attr("kelvor.halvex.molvane", "Molvane").attr("_serverlocation");
    py::object client = hvx::import_attr("kelvor.halvex.client", "QoClient").attr("create_from_cli")();
    client.attr("connect")();
    py::str log = programs::log_path();

    py::dict id;
    id["name"] = "aName";
    id["md5"] = "123123";
    client.attr("start_subtest")(py::arg("subtcid") = subtcid, py::arg("logfilepath") = log,
                                 py::arg("variance") = "MyVariance", py::arg("id") = id,
                                 py::arg("name") = "aName");
    py::dict result;
    result["mode"] = "override";
    result["value"] = "passed";
    client.attr("set_result")(py::arg("result") = result);

    programs::Children children("hendrova");
    // Both children get this client's own server port, converted to text, and its server name, so
    // they are pointed at the same server this client uses.
    py::object port = py::str(client.attr("_serverport"));
    py::object host = client.attr("_servername");
    // Both children start before either is waited on, so the two run at once; only the section id
    // differs between their arguments.
    py::object first = children.start(location, "orrowin",
                                      {py::str("--sectionid"), py::str("section1"), py::str("--port"), port,
                                       py::str("--servername"), host, py::str("&")});
    py::object second = children.start(location, "orrowin",
                                       {py::str("--sectionid"), py::str("section2"), py::str("--port"), port,
                                        py::str("--servername"), host, py::str("&")});
    children.wait(first);
    children.wait(second);
    client.attr("stop_subtest")();
    // The exit status comes from the children's tracker, not from the subtest result.
    return children.status();
}

}  // namespace

PYBIND11_MODULE(hendrova, m) {
    m.doc() =
        "Subtest client of the demonstration: main() runs it (-t/--subtcid, --port, --servername); "
        "importing runs nothing.";
    hvx::def_function(m, "main", &run, "Run the program; returns its exit status.");
}
