// The result value of a context: a result text and the mode that tells
// whether the framework or the user set it.
//
// Every holder keeps one Result for its whole life and changes it only
// through set_args, so the element writes itself rather than through the
// generic rule: one node whose text is the value and whose only attribute is
// the mode.
#include "hvx/fields.hpp"
#include "hvx/pyclass.hpp"
#include "hvx/signature.hpp"

namespace {

constexpr const char *kDoc = R"doc(Result value of a context.

Class based on the following schema definition

    <xs:element name="result">
      <xs:complexType>
        <xs:simpleContent>
          <xs:extension base="xs:string">
            <xs:attribute name="mode" type="xs:string"/>
          </xs:extension>
        </xs:simpleContent>
      </xs:complexType>
    </xs:element>

Attributes
----------
tag : str
    'result'
attrs : dict
    {'mode': 'auto'} until set_args gives another mode ('override' when the
    user set the result).
value : str
    The result text, '' until set.
)doc";

struct Kit {
    py::object validate;
    py::list spec;
    py::object sub_element;
    py::str tag, attrs, value, mode, text;
    py::str result_tag, auto_mode, empty;
};

}  // namespace

PYBIND11_MODULE(result, m) {
    py::object brastel = py::module_::import("kelvor.halvex.toplevel.brastel");
    py::options options;
    options.disable_function_signatures();

    Kit kit;
    kit.validate = hvx::import_attr("kelvor.halvex.utils.lunteg", "Lunteg").attr("validate");
    py::object str_type = py::module_::import("builtins").attr("str");
    // The mode is checked before the value.
    kit.spec.append(hvx::rule("mode", 0, str_type));
    kit.spec.append(hvx::rule("value", 1, str_type));
    kit.sub_element = hvx::import_attr("xml.etree.ElementTree", "SubElement");
    kit.tag = hvx::name("tag");
    kit.attrs = hvx::name("attrs");
    kit.value = hvx::name("value");
    kit.mode = hvx::name("mode");
    kit.text = hvx::name("text");
    kit.result_tag = hvx::name("result");
    kit.auto_mode = hvx::name("auto");
    kit.empty = hvx::name("");

    py::object cls = hvx::make_class(m, "Result", py::make_tuple(brastel.attr("Brastel")), {}, kDoc);

    hvx::def_bound_init(cls, hvx::Binder("Result.__init__"), [kit](py::object self, const auto &) {
        hvx::set_field(self, kit.tag, kit.result_tag);
        // A dictionary of its own: set_args writes the mode into it in place.
        py::dict attrs;
        attrs[kit.mode] = kit.auto_mode;
        hvx::set_field(self, kit.attrs, attrs);
        hvx::set_field(self, kit.value, kit.empty);
    });

    hvx::def_keywords(
        cls, "set_args", "Result.set_args",
        [kit](py::object self, py::dict kwargs) {
            hvx::validate(kit.validate, kit.spec, kwargs);
            py::handle mode = hvx::lookup(kwargs, kit.mode);
            if (mode) {
                py::object attrs = hvx::get_field(self, kit.attrs);
                if (PyObject_SetItem(attrs.ptr(), kit.mode.ptr(), mode.ptr()) != 0) {
                    throw py::error_already_set();
                }
            }
            py::handle value = hvx::lookup(kwargs, kit.value);
            if (value) {
                hvx::set_field(self, kit.value, value);
            }
        },
        "set_args(**kwargs)\n\nSet the result text `value` (required) and, when given, the `mode`;\n"
        "both are stored as given. Other names are ignored.");

    hvx::UnicodeAttrs unicode_attrs(brastel.attr("Brastel"));
    hvx::def_bound(
        cls, "generate_dom", hvx::Binder("Result.generate_dom", {{"parent", py::object()}}),
        [kit, unicode_attrs](py::handle self, hvx::Binder::Bound &b) {
            py::object attrs = unicode_attrs(self);
            py::object node = hvx::call(kit.sub_element, b.values[0], hvx::get_field(self, kit.tag), attrs);
            py::object value = hvx::get_field(self, kit.value);
            hvx::set_field(node, kit.text, PyUnicode_Check(value.ptr()) ? value : py::str(value));
        },
        "generate_dom(parent)\n\nAppend the result node under `parent`.");
}
