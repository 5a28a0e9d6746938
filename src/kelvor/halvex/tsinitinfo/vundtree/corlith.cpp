// One entry of the suite's package tree.
#include "hvx/elements.hpp"

namespace {

constexpr const char *kDoc = R"doc(A loaded package and its version.

    <package><name>pkg</name><version>1.0</version></package>

Attributes
----------
tag : str
    'package'
name : str
    Name of the package. Default = None
version : str
    Version of the package. Default = None
)doc";

}  // namespace

PYBIND11_MODULE(corlith, m) {
    py::options options;
    options.disable_function_signatures();
    py::object cls = hvx::make_class(m, "Corlith", py::make_tuple(hvx::brastel_class()), {}, kDoc);
    hvx::FieldPlan fields;
    fields.fixed("tag", py::str("package")).named("name", py::none()).named("version", py::none());
    hvx::def_plan_init(cls, "Corlith", fields, "Named values only: `name` and `version`, stored as given.");
    // A `packages` list handed along with the request belongs to the tree,
    // not to one entry: it is ignored here.
    hvx::def_validated_set_args(
        cls, "Corlith", hvx::ValidatedCopy({{"name", hvx::text_type()}, {"version", hvx::text_type()}}),
        "Set `name` and `version`, each optional text.");
}
