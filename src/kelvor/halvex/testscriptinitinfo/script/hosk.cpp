// The source-control origin of a test script.
#include "hvx/elements.hpp"

namespace {

constexpr const char *kDoc = R"doc(Source-control information of a test script.

The root and the repository of the checkout the script comes from (for a
CVS checkout, the contents of CVS/Root and CVS/Repository).

    <hosk><root/><repository/></hosk>

Attributes
----------
tag : str
    'hosk'
root : str
    Default = ''
repository : str
    Default = ''
)doc";

}  // namespace

PYBIND11_MODULE(hosk, m) {
    py::options options;
    options.disable_function_signatures();
    py::object cls = hvx::make_class(m, "Hosk", py::make_tuple(hvx::brastel_class()), {}, kDoc);
    hvx::FieldPlan fields;
    // tag is fixed at 'hosk'. root and repository default to '' unless named at construction.
    fields.fixed("tag", py::str("hosk")).named("root", py::str("")).named("repository", py::str(""));
    hvx::def_plan_init(cls, "Hosk", fields, "Named values only: `root` and `repository`, stored as given.");
    // Checks that root and repository are text, then copies only the ones given onto the element.
    hvx::def_validated_set_args(
        cls, "Hosk", hvx::ValidatedCopy({{"root", hvx::text_type()}, {"repository", hvx::text_type()}}),
        "Set `root` and `repository`, each optional text.");
}
