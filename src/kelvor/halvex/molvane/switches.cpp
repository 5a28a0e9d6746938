// Report option switches and limits: requests that write the suite
// parameters of the current test suite (_halvex.testsuite.initinfo.params).
// The server keeps no copy; the suite element carries them into the report.
#include "frame.hpp"

#include <vector>

namespace molvane {
namespace {

// Shared through a shared_ptr by every request closure made in define_switches. It holds the kit,
// the names interned once for the attribute walks, and the rules that set_max validates against.
struct SwitchKit {
    KitRef kit;
    hvx::Name testsuite{"testsuite"};
    hvx::Name initinfo{"initinfo"};
    hvx::Name params{"params"};
    hvx::Name max{"max"};
    hvx::Name errors{"errors"};
    hvx::Name jobs{"jobs"};
    // Built once in define_switches: two optional integer rules, for 'errors' and 'jobs'.
    py::object max_rules;
};

// The suite parameters, walked afresh on every request: the suite start
// request replaces the suite.
py::object params_of(const SwitchKit &sw, py::handle self) {
    // Lookups run outward to inward: the kit's halvex attribute, then testsuite, then initinfo and
    // params. Because nothing is cached, a suite replaced between requests is the one written.
    py::object suite = hvx::get_attr(hvx::get_attr(self, sw.kit->n.halvex), sw.testsuite);
    return hvx::get_attr(hvx::get_attr(suite, sw.initinfo), sw.params);
}

// One table row: the request name, the attribute path below params, and the boolean that request
// stores.
struct Switch {
    const char *name;
    std::vector<const char *> path;  // below params; the last one is set
    bool value;
};

}  // namespace

void define_switches(const KitRef &kitref, py::handle cls) {
    auto sw = std::make_shared<SwitchKit>();
    sw->kit = kitref;
    sw->max_rules = rules({{"errors", 0, int_type()}, {"jobs", 0, int_type()}});
    const Kit &kit = *kitref;

    // Rows come in enable/disable pairs on the same path, except
    // disable_count_common_result_summary, which has no enable row, so this table can only turn
    // that option off.
    const Switch switches[] = {
        {"enable_rerun", {"rerun"}, true},
        {"disable_rerun", {"rerun"}, false},
        {"enable_uniquetid", {"uniquetid"}, true},
        {"disable_uniquetid", {"uniquetid"}, false},
        {"enable_sort", {"report", "sort"}, true},
        {"disable_sort", {"report", "sort"}, false},
        {"enable_outofrange", {"report", "outofrange"}, true},
        {"disable_outofrange", {"report", "outofrange"}, false},
        {"enable_uniquesuites", {"report", "uniquesuites"}, true},
        {"disable_uniquesuites", {"report", "uniquesuites"}, false},
        {"enable_alignment", {"report", "oruk", "alignment"}, true},
        {"disable_alignment", {"report", "oruk", "alignment"}, false},
        {"enable_traceback", {"report", "oruk", "traceback"}, true},
        {"disable_traceback", {"report", "oruk", "traceback"}, false},
        {"disable_count_common_result_summary", {"report", "count_common_result_summary"}, false},
    };
    // Each row becomes its own logged request. Its closure captures the shared kit, the interned
    // path and the boolean, so nothing is rebuilt per call.
    for (const Switch &s : switches) {
        // The names are interned once; the request neither reads nor checks
        // its dictionary.
        auto path = std::make_shared<std::vector<hvx::Name>>();
        for (const char *step : s.path) {
            path->emplace_back(step);
        }
        // One Python bool per row, stored by every call of that request.
        py::object value = py::bool_(s.value);
        request(
            kit, cls, s.name, Logged::Yes,
            [sw, path, value](py::object self, py::object kwargs) {
                py::object target = params_of(*sw, self);
                // Walks every step but the last. For {"report", "oruk", "alignment"} it looks up
                // report, then oruk, and stops since 2 + 1 is not below 3. For {"rerun"} it runs
                // zero times and target stays params. Each row has at least one step, so back()
                // below is always valid.
                for (size_t i = 0; i + 1 < path->size(); ++i) {
                    target = hvx::get_attr(target, (*path)[i]);
                }
                hvx::set_attr(target, path->back(), value);
            },
            s.value ? "Switch the report option on in the current suite's parameters."
                    : "Switch the report option off in the current suite's parameters.");
    }

    request(
        kit, cls, "set_max", Logged::Yes,
        [sw](py::object self, py::object kwargs) {
            // Validation comes before any lookup, so a rejected argument raises before the suite
            // is touched.
            validate(*sw->kit, sw->max_rules, kwargs);
            py::object max;
            // Keys are handled in a fixed order, errors before jobs.
            for (const hvx::Name *key : {&sw->errors, &sw->jobs}) {
                // On a dict this is a key membership test; -1 means the test itself raised.
                int present = PySequence_Contains(kwargs.ptr(), key->ptr());
                if (present < 0) {
                    throw py::error_already_set();
                }
                if (present == 1) {
                    // params.max is fetched lazily and at most once, so a call with neither key
                    // never walks the suite.
                    if (!max) {
                        max = hvx::get_attr(params_of(*sw, self), sw->max);
                    }
                    // The value is stored as given after validation; only keys present are
                    // written. For example, set_max(errors=3) sets max.errors to 3 and leaves
                    // max.jobs as it was.
                    hvx::set_attr(max, *key, hvx::steal_or_throw(PyObject_GetItem(kwargs.ptr(), key->ptr())));
                }
            }
        },
        "Record the error and job limits (integers 'errors' and 'jobs', each optional).");
}

}  // namespace molvane
