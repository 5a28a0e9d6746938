// A tagged list of texts.
//
// The items are written as sibling nodes that all carry the list's tag,
// directly under the parent node: callers that need a node around them (or
// one empty node for an empty list) write it themselves.
#include "hvx/pyclass.hpp"

PYBIND11_MODULE(treskol, m) {
    py::object brastel = py::module_::import("kelvor.halvex.toplevel.brastel");
    // Documentation texts read as written, without generated signatures.
    py::options options;
    options.disable_function_signatures();
    py::object sub_element = hvx::import_attr("xml.etree.ElementTree", "SubElement");

    py::object cls = hvx::make_class(m, "Treskol", py::make_tuple(brastel.attr("Brastel")), {},
                                     "A list of texts written as one node per item, each named by the tag.");
    hvx::def_init(
        cls,
        [](py::object self, py::object tag, py::kwargs) {
            self.attr("tag") = tag;
            self.attr("items") = py::list();
        },
        py::arg("tag"));
    hvx::def(cls, "__len__", [](py::object self) { return py::len(self.attr("items")); });
    hvx::def(
        cls, "append", [](py::object self, py::object item) { self.attr("items").attr("append")(item); },
        py::arg("object"), "Add `object` as the last item.");
    hvx::def(
        cls, "extend", [](py::object self, py::object items) { self.attr("items").attr("extend")(items); },
        py::arg("object"), "Add the items of the sequence `object` at the end.");
    hvx::def(
        cls, "generate_dom",
        [sub_element](py::object self, py::object parent) {
            py::object tag = self.attr("tag");
            for (py::handle item : self.attr("items")) {
                // Text items are written as they are. Any other item gets its
                // text form: set unchanged, it would make the whole report
                // fail later, when the tree is turned into text.
                bool as_is = PyUnicode_Check(item.ptr()) || item.is_none();
                sub_element(parent, tag).attr("text") =
                    as_is ? py::reinterpret_borrow<py::object>(item) : py::str(item);
            }
        },
        py::arg("parent"), "Write one node named by the tag per item under `parent`.");
}
