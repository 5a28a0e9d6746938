// The report switches among the suite parameters.
#include "hvx/elements.hpp"

namespace {

constexpr const char *kDoc = R"doc(Report switches of the test suite.

Whether alignment errors and whether traceback errors are reported; a switch
that was never set is None and left out of the XML.

    <oruk><alignment>1</alignment><traceback>0</traceback></oruk>

Attributes
----------
tag : str
    'oruk'
alignment : bool
    Default = None
traceback : bool
    Default = None
)doc";

}  // namespace

PYBIND11_MODULE(oruk, m) {
    py::options options;
    options.disable_function_signatures();
    py::object cls = hvx::make_class(m, "Oruk", py::make_tuple(hvx::brastel_class()), {}, kDoc);
    py::object invalid_option = hvx::import_attr("kelvor.halvex.exceptions.fennore", "InvalidOptionError");

    hvx::FieldPlan fields;
    fields.fixed("tag", py::str("oruk")).fixed("alignment", py::none()).fixed("traceback", py::none());
    py::str alignment = hvx::interned("alignment");
    py::str traceback = hvx::interned("traceback");
    hvx::def_named_only(
        cls, "Oruk", "__init__",
        [fields, invalid_option, alignment, traceback](py::object self, py::dict kwargs) {
            fields(self, kwargs);
            // Only a real boolean is a switch position: 1 and None are not.
            for (const py::str &key : {alignment, traceback}) {
                if (!kwargs.contains(key)) {
                    continue;
                }
                py::object value = kwargs[key];
                if (!PyBool_Check(value.ptr())) {
                    hvx::raise(invalid_option());
                }
                hvx::set_field(self, key, value);
            }
        },
        "Named values only: `alignment` and `traceback`, each True or False when given.");
    hvx::def_validated_set_args(
        cls, "Oruk", hvx::ValidatedCopy({{"alignment", hvx::bool_type()}, {"traceback", hvx::bool_type()}}),
        "Set `alignment` and `traceback`, each an optional boolean.");
}
