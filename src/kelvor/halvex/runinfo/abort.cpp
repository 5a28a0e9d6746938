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
    // The class derives from the brastel class and adds no class attributes.
    py::object cls = hvx::make_class(m, "Abort", py::make_tuple(hvx::brastel_class()), {}, kDoc);

    hvx::FieldPlan fields;
    // starttime is stamped when the element is built. condition and abortfile default to empty
    // text.
    fields.fixed("tag", py::str("abort"))
        .now("starttime")
        .named("condition", py::str(""))
        .named("abortfile", py::str(""));
    hvx::def_plan_init(cls, "Abort", fields,
                       "Named values only, all optional: `condition` and `abortfile`, stored as given.");

    // No argument spec: whatever is given is stored. Starting is asked of the
    // element itself unless it keeps the base element's operations, so that
    // a subclass's own start takes part.
    struct Kit {
        // Wraps the brastel class's own isstarted, so the code can tell whether an element still
        // uses it.
        hvx::BaseOp isstarted;
        hvx::Name condition{"condition"};
        hvx::Name abortfile{"abortfile"};
        hvx::Name started{"_isstarted"};
        hvx::Name start{"start"};
    };
    auto kit = hvx::make_kit<Kit>(Kit{hvx::BaseOp(hvx::brastel_class(), "isstarted")});
    hvx::def_named(
        cls, "Abort", "set_args",
        [kit](py::handle self, const hvx::NamedValues &named) {
            // condition is stored before abortfile. Values are not type-checked, and keys other
            // than these two are ignored.
            for (const hvx::Name *key : {&kit->condition, &kit->abortfile}) {
                // find gives null when the key was not passed, so an absent key leaves the field
                // as it was.
                if (PyObject *given = named.find(*key)) {
                    hvx::set_attr(self, *key, given);
                }
            }
            // If the element keeps the base isstarted, the _isstarted field is read directly;
            // otherwise the started state comes from kit->isstarted.call(self).
            py::object started =
                kit->isstarted.used_by(self) ? hvx::get_attr(self, kit->started) : kit->isstarted.call(self);
            // Any truthy value counts as started; -1 means the truth test raised.
            int truth = PyObject_IsTrue(started.ptr());
            if (truth < 0) {
                throw py::error_already_set();
            }
            if (truth == 0) {
                // start is looked up on self by name, so a subclass's own start runs. Whether
                // later calls skip it depends on what start leaves for the check above.
                hvx::call_method(self, kit->start);
            }
        },
        "Store a given `condition`, then a given `abortfile`; start the element on the first call.");
}
