// The record of a section aborted because a given condition was met.
#include "hvx/elements.hpp"

namespace {

constexpr const char *kDoc = R"doc(The abort of a section on a condition.

Stamped with the time of construction; its first set_args starts it, which
restamps the start time to whole seconds, and later calls keep that time.

    <abort><starttime/><condition/><abortfile/></abort>

Attributes
----------
tag : str
    'abort'
starttime : datetime.datetime
    When the abort was recorded.
condition : str
    The condition that caused the abort. Default = ''
abortfile : str
    Path of the abort file. Default = ''
)doc";

}  // namespace

PYBIND11_MODULE(abort, m) {
    py::options options;
    options.disable_function_signatures();
    py::object cls = hvx::make_class(m, "Abort", py::make_tuple(hvx::brastel_class()), {}, kDoc);

    hvx::FieldPlan fields;
    fields.fixed("tag", py::str("abort"))
        .now("starttime")
        .named("condition", py::str(""))
        .named("abortfile", py::str(""));
    hvx::def_named_only(
        cls, "Abort", "__init__", [fields](py::object self, py::dict kwargs) { fields(self, kwargs); },
        "Named values only, all optional: `condition` and `abortfile`, stored as given.");

    // No argument spec: whatever is given is stored. Starting is asked of the
    // element itself, so that a subclass's own start takes part.
    py::str condition = hvx::interned("condition");
    py::str abortfile = hvx::interned("abortfile");
    hvx::def_named_only(
        cls, "Abort", "set_args",
        [condition, abortfile](py::object self, py::dict kwargs) {
            for (const py::str &key : {condition, abortfile}) {
                if (kwargs.contains(key)) {
                    hvx::set_field(self, key, kwargs[key]);
                }
            }
            if (!py::bool_(self.attr("isstarted")())) {
                self.attr("start")();
            }
        },
        "Store a given `condition`, then a given `abortfile`; start the element on the first call.");
}
