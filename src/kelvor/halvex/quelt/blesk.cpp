// The outcome of posting one test result record to the results service.
#include "hvx/elements.hpp"

namespace {

constexpr const char *kDoc = R"doc(The outcome of posting a result record to the results service.

Written by the generic rule as

    <post><status/><cmd/><error/></post>

where "error" is left out while it is None.

Attributes
----------
tag : str
    'post'
status : str
    Result status of the post. Default = ''
cmd : str
    The command text. Default = ''
error : str
    Error message when the importer did not succeed. Default = None
)doc";

}  // namespace

PYBIND11_MODULE(blesk, m) {
    py::options options;
    options.disable_function_signatures();
    // The class derives from the shared brastel class with no extra class attributes.
    py::object cls = hvx::make_class(m, "Blesk", py::make_tuple(hvx::brastel_class()), {}, kDoc);
    hvx::FieldPlan fields;
    // tag is pinned to 'post'. status and cmd default to empty text and error to None, which the
    // docstring ties to leaving error out of the written element.
    fields.fixed("tag", py::str("post"))
        .named("status", py::str(""))
        .named("cmd", py::str(""))
        .named("error", py::none());
    hvx::def_plan_init(cls, "Blesk", fields,
                       "Named values only, all optional: `status`, `cmd` and `error`, stored as given.");
    // Unlike the constructor, which stores values as given, set_args checks each of the three
    // optional keys as text first.
    hvx::def_validated_set_args(
        cls, "Blesk",
        hvx::ValidatedCopy(
            {{"status", hvx::text_type()}, {"cmd", hvx::text_type()}, {"error", hvx::text_type()}}),
        "Set `status`, `cmd` and `error`, each optional text.");
}
