// A pointer to a file that a user produced, to be attached to the mail
// report.
#include "hvx/fastpath.hpp"
#include "hvx/fields.hpp"
#include "hvx/pyclass.hpp"
#include "hvx/signature.hpp"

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

    // ElementTree's SubElement, captured by generate_dom to build the node.
    py::object sub_element = hvx::import_attr("xml.etree.ElementTree", "SubElement");
    py::str tag = hvx::name("tag");
    py::str location = hvx::name("location");
    py::str text = hvx::name("text");

    py::object cls = hvx::make_class(m, "Sibbrin", py::make_tuple(base), {}, kDoc);
    // tag is 'sibbrin' and location starts as ''.
    hvx::def_bound_init(
        cls, hvx::Binder("Sibbrin.__init__", {}),
        [tag, location, value = hvx::name("sibbrin"), empty = hvx::name("")](py::object self, const auto &) {
            hvx::set_field(self, tag, value);
            hvx::set_field(self, location, empty);
        });
    // Replaces the base's generic writer. The element becomes a single node whose text is the
    // location; attrs and other fields are not written.
    hvx::def_bound(
        cls, "generate_dom", hvx::Binder("Sibbrin.generate_dom", {{"parent", py::object()}}),
        [sub_element, tag, location, text](py::handle self, hvx::Binder::Bound &b) {
            // The node's tag is read from self.tag at each call.
            py::object node = hvx::call(sub_element, b.values[0], hvx::get_field(self, tag));
            py::object where = hvx::get_field(self, location);
            // ElementTree text should be a string, so a non-str location is converted. For
            // example, location 5 gives the text '5'.
            hvx::set_field(node, text, PyUnicode_Check(where.ptr()) ? where : py::str(where));
        },
        "generate_dom(parent)\n\nAppend the node, holding the location as text, under `parent`.");
}
