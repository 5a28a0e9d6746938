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
    // Every instance starts with both switches at None, so a switch never given stays unset and,
    // as the class text says, is left out of the XML.
    fields.fixed("tag", py::str("oruk")).fixed("alignment", py::none()).fixed("traceback", py::none());
    struct Kit {
        hvx::FieldPlan fields;
        py::object invalid_option;
        hvx::Name alignment{"alignment"};
        hvx::Name traceback{"traceback"};
    };
    // The error class and names are looked up once, when the module loads, and the closure keeps
    // them, so a call only looks up the given values.
    auto kit = hvx::make_kit<Kit>(Kit{fields, invalid_option});
    hvx::def_named(
        cls, "Oruk", "__init__",
        [kit](py::handle self, const hvx::NamedValues &named) {
            // The plan runs first, so a name left out keeps its None and a given one overwrites
            // it.
            kit->fields(self);
            // Only a real boolean is a switch position: 1 and None are not.
            for (const hvx::Name *key : {&kit->alignment, &kit->traceback}) {
                PyObject *given = named.find(*key);
                // For example, Oruk(alignment=True) sets alignment and leaves traceback at None.
                if (given == nullptr) {
                    continue;
                }
                if (!PyBool_Check(given)) {
                    // A text such as "true" fails here too, raising InvalidOptionError built with
                    // no arguments.
                    hvx::raise(hvx::call(kit->invalid_option));
                }
                hvx::set_attr(self, *key, given);
            }
        },
        "Named values only: `alignment` and `traceback`, each True or False when given.");
    hvx::def_validated_set_args(
        cls, "Oruk", hvx::ValidatedCopy({{"alignment", hvx::bool_type()}, {"traceback", hvx::bool_type()}}),
        "Set `alignment` and `traceback`, each an optional boolean.");
}
