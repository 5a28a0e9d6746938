// A pointer to a file that a user produced, to be attached to the mail
// report.
#include "../element_args.hpp"
#include "hvx/fastpath.hpp"
#include "hvx/pyclass.hpp"
#include "hvx/signature.hpp"

namespace ea = elementargs;

namespace {

constexpr const char *kDoc = R"doc(A user's file to attach to the mail report.

Class based on the following schema definition

    <xs:element name="sibbrin" type="xs:string"/>

The element's text is the file's location.

Attributes
----------
location : str
    Where the user's file lies.
)doc";

}  // namespace

PYBIND11_MODULE(sibbrin, m) {
    py::object base = py::module_::import("kelvor.halvex.toplevel.brastel").attr("Brastel");
    py::options options;
    options.disable_function_signatures();

    py::object sub_element = hvx::import_attr("xml.etree.ElementTree", "SubElement");
    py::str tag = ea::name("tag");
    py::str location = ea::name("location");
    py::str text = ea::name("text");

    py::object cls = hvx::make_class(m, "Sibbrin", py::make_tuple(base), {}, kDoc);
    ea::def_bound_init(
        cls, ea::Binder("Sibbrin.__init__", {}),
        [tag, location, value = ea::name("sibbrin"), empty = ea::name("")](py::object self, const auto &) {
            ea::set_field(self, tag, value);
            ea::set_field(self, location, empty);
        });
    ea::def_fast(
        cls, "generate_dom", ea::Binder("Sibbrin.generate_dom", {{"parent", py::object()}}),
        [sub_element, tag, location, text](py::handle self, ea::Binder::Bound &b) {
            py::object node = hvx::call(sub_element, b.values[0], ea::get_field(self, tag));
            py::object where = ea::get_field(self, location);
            ea::set_field(node, text, PyUnicode_Check(where.ptr()) ? where : py::str(where));
        },
        "generate_dom(parent)\n\nAppend the node, holding the location as text, under `parent`.");
}
