// The identity of a test in the results service.
#include "hvx/elements.hpp"

namespace {

constexpr const char *kDoc = R"doc(Results-service identity of a test.

The case id and the config id that the results service created for the
test; only the ids that are set are written.

    <quelt><case/><config/></quelt>

Attributes
----------
tag : str
    'quelt'
case : str
    Default = None
config : str
    Default = None
)doc";

}  // namespace

PYBIND11_MODULE(nerrin, m) {
    py::options options;
    options.disable_function_signatures();
    py::object cls = hvx::make_class(m, "Nerrin", py::make_tuple(hvx::brastel_class()), {}, kDoc);
    hvx::FieldPlan fields;
    // The no-argument constructor gives every instance tag 'quelt', with case and config both None
    // as the unset state.
    fields.fixed("tag", py::str("quelt")).fixed("case", py::none()).fixed("config", py::none());
    hvx::def_no_arg_init(cls, "Nerrin", fields);
    // Validation pairs case and config with the text type, so set_args checks each against it
    // before copying.
    hvx::def_validated_set_args(
        cls, "Nerrin", hvx::ValidatedCopy({{"case", hvx::text_type()}, {"config", hvx::text_type()}}),
        "Set `case` and `config`, each optional text.");
}
