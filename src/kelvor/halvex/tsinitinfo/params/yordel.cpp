// The limits of a job among the suite parameters.
#include "hvx/elements.hpp"

namespace {

constexpr const char *kDoc = R"doc(Limits of the job.

    <max><errors>10</errors><jobs>-1</jobs></max>

Attributes
----------
tag : str
    'max'
errors : int or str
    Maximum number of errors. Default = 10
jobs : int or str
    Maximum number of jobs one run of the job runner forks; -1 means no
    limit. Default = -1
)doc";

}  // namespace

PYBIND11_MODULE(yordel, m) {
    py::options options;
    options.disable_function_signatures();
    py::object cls = hvx::make_class(m, "Yordel", py::make_tuple(hvx::brastel_class()), {}, kDoc);
    hvx::FieldPlan fields;
    fields.fixed("tag", py::str("max")).named("errors", py::int_(10)).named("jobs", py::int_(-1));
    hvx::def_plan_init(cls, "Yordel", fields, "Named values only: `errors` and `jobs`, stored as given.");
    // The request that sets the limits assigns integers directly; this
    // operation takes them as texts.
    hvx::def_validated_set_args(
        cls, "Yordel", hvx::ValidatedCopy({{"errors", hvx::text_type()}, {"jobs", hvx::text_type()}}),
        "Set `errors` and `jobs`, each optional text.");
}
