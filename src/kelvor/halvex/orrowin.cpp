// Section client of the demonstration chain: opens the section named by
// --sectionid with a cross reference, and closes it.
#include "hvx/programs.hpp"
#include "hvx/pyclass.hpp"

namespace py = pybind11;
namespace programs = hvx::programs;

namespace {

int run() {
    py::str sectionid = programs::own_option("-sid", "--sectionid", "sectionid to be used by the section");
    py::object client = hvx::import_attr("kelvor.halvex.client", "QoClient").attr("create_from_cli")();
    client.attr("connect")();

    // The cross reference's line goes out as a number: the server takes
    // only an integer line.
    py::dict xref;
    xref["file"] = "/init/info/file";
    xref["line"] = 30;
    client.attr("start_quarnel")(py::arg("sectionid") = sectionid,
                                 py::arg("logfilepath") = programs::log_path(), py::arg("xref") = xref);
    client.attr("stop_quarnel")();
    return 0;
}

}  // namespace

PYBIND11_MODULE(orrowin, m) {
    m.doc() =
        "Section client of the demonstration: main() runs it (-sid/--sectionid, --port, --servername); "
        "importing runs nothing.";
    hvx::def_function(m, "main", &run, "Run the program; returns its exit status.");
}
