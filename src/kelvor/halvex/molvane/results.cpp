// Results and attributes of the current context.
//
// set_result gives the client's current context its result and counts the
// value in the summaries of the test script and of the suite the context
// belongs to; set_attribute hands named values to the current context's own
// set_args. The stops of the contexts call set_result by name on the
// server, and the common setup start calls set_attribute, so both are logged
// and policed as requests of their own there too.
#include "frame.hpp"
#include "hvx/pyops.hpp"

#include <memory>
#include <vector>

namespace molvane {

namespace {

// The nine counted result values, each also the name of its summary
// counter, in the order a value is compared with them.
constexpr const char *kCounted[] = {"aborted", "passed",  "failed", "blocked",  "skipped",
                                    "errored", "unknown", "passx",  "never_ran"};

struct Results {
    KitRef kit;
    hvx::Name lower{"lower"}, set_args{"set_args"}, get_parent{"get_parent"}, summary{"summary"};
    hvx::Name testsuite{"testsuite"}, initinfo{"initinfo"}, params{"params"}, report{"report"};
    hvx::Name count_common{"count_common_result_summary"}, unittest{"_unittest"};
    hvx::Name invalid_operation{"invalid_operation"};
    hvx::Name read_count{"_count"};  // the counter base's reading of one counter
    py::object set_attribute_text{py::str(" set attribute ")};
    py::object subtest{py::str("subtest")}, testscript{py::str("testscript")}, section{py::str("section")};
    py::object counted_common;  // the common tags counted while the suite's switch is on
    py::object one{py::int_(1)};
    std::vector<hvx::Name> counters;
    py::list result_rules, attribute_rules;
};

// The parent of an element; a chain that has run out stays out, so that a
// context hung nowhere is counted nowhere.
py::object parent_of(const Results &r, py::handle element) {
    if (element.is_none()) {
        return py::none();
    }
    return hvx::call_method(element, r.get_parent);
}

py::object grandparent_of(const Results &r, py::handle element) {
    return parent_of(r, parent_of(r, element));
}

// The request's result value in lower case, in the request itself, where
// the request holds a text there; anything else leaves it as it was.
void lower_result_value(const Results &r, py::handle request) {
    const Names &n = r.kit->n;
    try {
        py::object result = hvx::get_item(request, n.result);
        py::object value = hvx::get_item(result, n.value);
        if (PyUnicode_Check(value.ptr())) {
            py::object lowered = hvx::call_method(value, r.lower);
            if (PyObject_SetItem(result.ptr(), n.value.ptr(), lowered.ptr()) < 0) {
                throw py::error_already_set();
            }
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) {
            throw;
        }
    }
}

// The counter plus one. A count that set_summary stored as text or none is
// read as the counter base reads it for the totals (a whole number in text
// as that number, anything else 0), so counting goes on from what the
// reports show instead of failing.
py::object plus_one(const Results &r, py::handle summary, const hvx::Name &counter) {
    py::object count = hvx::call_method(summary, r.read_count, counter);
    return hvx::steal_or_throw(PyNumber_Add(count.ptr(), r.one.ptr()));
}

py::object set_result(const Results &r, py::object self, py::object request) {
    const Kit &k = *r.kit;
    validate(k, r.result_rules, request);
    lower_result_value(r, request);
    Caller who = caller_of(k, request);
    py::object cur = current(k, self, who);
    if (py::object result = hvx::lookup_attr(cur, k.n.result)) {
        hvx::call_with_mapping(hvx::get_attr(result, r.set_args), hvx::get_item(request, k.n.result));
    }

    py::object suite_now = hvx::get_attr(hvx::get_attr(self, k.n.halvex), r.testsuite);
    py::object report =
        hvx::get_attr(hvx::get_attr(hvx::get_attr(suite_now, r.initinfo), r.params), r.report);
    bool count_common = hvx::truthy(hvx::get_attr(report, r.count_common));
    py::object tag = hvx::get_attr(cur, k.n.tag);
    py::object script = py::none();
    py::object suite = py::none();
    int in_common = 0;
    if (count_common) {
        in_common = PySequence_Contains(r.counted_common.ptr(), tag.ptr());
        if (in_common < 0) {
            throw py::error_already_set();
        }
    }
    if (in_common != 0 || is_kind(cur, k.Kavrin)) {
        script = parent_of(r, cur);
        suite = grandparent_of(r, script);
    } else if (hvx::same_or_equal(tag, r.subtest)) {
        script = grandparent_of(r, cur);
        suite = grandparent_of(r, script);
    } else if (hvx::same_or_equal(hvx::call_method(tag, r.lower), r.testscript)) {
        script = cur;
        suite = grandparent_of(r, cur);
    } else if (hvx::truthy(hvx::get_field(self, r.unittest, py::bool_(false))) &&
               hvx::same_or_equal(hvx::call_method(tag, r.lower), r.section)) {
        script = grandparent_of(r, cur);
        suite = grandparent_of(r, script);
    }
    if (script.is_none() || suite.is_none()) {
        return py::none();
    }
    py::object value = hvx::get_item(hvx::get_item(request, k.n.result), k.n.value);
    // A context whose chain resolves to an element without a summary (a
    // testcase taken as the script, the job execution as the suite) counts
    // nowhere: the result is set, and the stop that set it must go on.
    py::object script_summary = hvx::lookup_attr(script, r.summary);
    py::object suite_summary = hvx::lookup_attr(suite, r.summary);
    if (!script_summary || !suite_summary) {
        return py::none();
    }
    for (const hvx::Name &counter : r.counters) {
        if (hvx::same_or_equal(value, counter)) {
            // Both counts are made before either is stored: never one without the other.
            py::object script_count = plus_one(r, script_summary, counter);
            py::object suite_count = plus_one(r, suite_summary, counter);
            hvx::set_attr(script_summary, counter, script_count);
            hvx::set_attr(suite_summary, counter, suite_count);
            break;
        }
    }
    return py::none();
}

py::object set_attribute(const Results &r, py::object self, py::object request) {
    const Kit &k = *r.kit;
    validate(k, r.attribute_rules, request);
    Caller who = caller_of(k, request);
    py::object cur = current(k, self, who);
    if (py::object set_args = hvx::lookup_attr(cur, r.set_args)) {
        hvx::call_with_mapping(set_args, request);
        return py::none();
    }
    return refuse(k, self, r.invalid_operation,
                  {{&k.n.cur_ctx, cur},
                   {&k.n.operation, r.set_attribute_text},
                   {&k.n.clienthost, who.host},
                   {&k.n.pid, who.pid}});
}

}  // namespace

void define_results(const KitRef &kit, py::handle cls) {
    auto r = std::make_shared<Results>();
    r->kit = kit;
    const py::object s = str_type();
    const py::object d = dict_type();
    const py::object list = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyList_Type));
    r->result_rules = rules({{"pid", 1, s}, {"clienthost", 1, s}});
    r->attribute_rules = rules({{"sibbrins", 0, list},
                                {"archivefile", 0, s},
                                {"xref", 0, d},
                                {"id", 0, d},
                                {"description", 0, s},
                                {"pid", 1, s},
                                {"clienthost", 1, s}});
    r->counted_common =
        py::make_tuple(py::str("commonSetup"), py::str("commonVerify"), py::str("commonCleanup"));
    for (const char *name : kCounted) {
        r->counters.emplace_back(name);
    }
    request(
        *kit, cls, "set_result", Logged::Yes,
        [r](py::object self, py::object kwargs) {
            return set_result(*r, std::move(self), std::move(kwargs));
        },
        "Set the result of the current context and count it in its test script's and suite's summaries.");
    request(
        *kit, cls, "set_attribute", Logged::Yes,
        [r](py::object self, py::object kwargs) {
            return set_attribute(*r, std::move(self), std::move(kwargs));
        },
        "Hand the request's named values to the current context's own set_args.");
}

}  // namespace molvane
