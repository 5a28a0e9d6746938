// A tagged list of texts.
//
// The items are written as sibling nodes that all carry the list's tag,
// directly under the parent node: callers that need a node around them (or
// one empty node for an empty list) write it themselves.
#include "hvx/fastpath.hpp"
#include "hvx/pyclass.hpp"

PYBIND11_MODULE(treskol, m) {
    py::object brastel = py::module_::import("kelvor.halvex.toplevel.brastel");
    // Documentation texts read as written, without generated signatures.
    py::options options;
    options.disable_function_signatures();
    struct Kit {
        hvx::Name tag{"tag"};
        hvx::Name items{"items"};
        hvx::Name text{"text"};
        hvx::Name append{"append"};
        hvx::Name extend{"extend"};
        py::object sub_element = hvx::import_attr("xml.etree.ElementTree", "SubElement");
    };
    auto kit = hvx::make_kit<Kit>();

    py::object cls = hvx::make_class(m, "Treskol", py::make_tuple(brastel.attr("Brastel")), {},
                                     "A list of texts written as one node per item, each named by the tag.");
    hvx::def_init(
        cls,
        [kit](py::object self, py::object tag, py::kwargs) {
            hvx::set_attr(self, kit->tag, tag);
            hvx::set_attr(self, kit->items, py::list());
        },
        py::arg("tag"));
    hvx::def(cls, "__len__", [kit](py::object self) { return py::len(hvx::get_attr(self, kit->items)); });
    hvx::def(
        cls, "append",
        [kit](py::object self, py::object item) {
            hvx::call_method(hvx::get_attr(self, kit->items), kit->append, item);
        },
        py::arg("object"), "Add `object` as the last item.");
    hvx::def(
        cls, "extend",
        [kit](py::object self, py::object items) {
            hvx::call_method(hvx::get_attr(self, kit->items), kit->extend, items);
        },
        py::arg("object"), "Add the items of the sequence `object` at the end.");
    hvx::def(
        cls, "generate_dom",
        [kit](py::object self, py::object parent) {
            py::object tag = hvx::get_attr(self, kit->tag);
            for (py::handle item : hvx::get_attr(self, kit->items)) {
                // Text items are written as they are. Any other item gets its
                // text form: set unchanged, it would make the whole report
                // fail later, when the tree is turned into text.
                bool as_is = PyUnicode_Check(item.ptr()) || item.is_none();
                py::object text = as_is ? py::reinterpret_borrow<py::object>(item)
                                        : hvx::steal_or_throw(PyObject_Str(item.ptr()));
                hvx::set_attr(hvx::call(kit->sub_element, parent, tag), kit->text, text);
            }
        },
        py::arg("parent"), "Write one node named by the tag per item under `parent`.");
}
