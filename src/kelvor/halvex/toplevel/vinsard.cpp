// The root document of the detailed report.
//
// It holds the test suite container and builds the element tree of
// ResultsDetails.xml: a root node carrying the report's namespace attributes,
// with the suite's node as its only child.
#include "hvx/fastpath.hpp"
#include "hvx/pyclass.hpp"

namespace {

// One fixed address for every report; the schema location is the same
// address with ".xsd" appended.
constexpr const char *kNamespace = "http://www.example.com/xml/schema/halvex";
constexpr const char *kSchemaLocation = "http://www.example.com/xml/schema/halvex.xsd";
constexpr const char *kSchemaInstance = "http://www.w3.org/2001/XMLSchema-instance";

}  // namespace

PYBIND11_MODULE(vinsard, m) {
    py::object brastel = py::module_::import("kelvor.halvex.toplevel.brastel");
    // Documentation texts read as written, without generated signatures.
    py::options options;
    options.disable_function_signatures();
    py::module_::import("kelvor.halvex.testsuite");
    py::object element = hvx::import_attr("xml.etree.ElementTree", "Element");

    py::object cls = hvx::make_class(m, "Halvex", py::make_tuple(brastel.attr("Brastel")), {},
                                     "Root document of the detailed report; holds the test suite.");
    hvx::def_init(cls, [](py::object self) {
        self.attr("tag") = py::str("halvex");
        // Read when the document is made, so the suite container in use is
        // whatever the suite package offers at that moment.
        self.attr("testsuite") = hvx::import_attr("kelvor.halvex.testsuite", "TestSuite")();
        py::dict nsmap;
        nsmap["xmlns"] = py::str(kNamespace);
        nsmap["xmlns:xsi"] = py::str(kSchemaInstance);
        nsmap["xmlns:schemaLocation"] = py::str(kSchemaLocation);
        self.attr("NSMAP") = nsmap;
        self.attr("_dom_root") = py::none();
    });
    struct Names {
        hvx::Name tag{"tag"};
        hvx::Name testsuite{"testsuite"};
        hvx::Name nsmap{"NSMAP"};
        hvx::Name dom_root{"_dom_root"};
        hvx::Name generate_dom{"generate_dom"};
    };
    auto names = hvx::make_kit<Names>();
    hvx::def(
        cls, "generate_dom",
        [element, names](py::object self) {
            // The whole report is built here: every object made meanwhile is
            // attached to the tree, so the collector would find nothing.
            hvx::GcPause pause;
            // A new tree each time: a tree handed out earlier stays intact.
            py::object root =
                hvx::call(element, hvx::get_attr(self, names->tag), hvx::get_attr(self, names->nsmap));
            hvx::call_method(hvx::get_attr(self, names->testsuite), names->generate_dom, root);
            hvx::set_attr(self, names->dom_root, root);
            return root;
        },
        "Build a new element tree of the whole report and return its root node.");
    hvx::def(
        cls, "get_dom", [](py::object self) { return self.attr("_dom_root"); },
        "The root node of the tree built last, or None.");
}
