// The result counters of a test script, a test suite or a test group.
//
// The total, the success rate, item access and the dictionary form come from
// the counter base; this element adds the nine counters as its own fields,
// their set_args and the two XML forms: the "summary" node of the detailed
// report and the bare fields that the job summary file puts under its root.
#include "hvx/fastpath.hpp"
#include "hvx/fields.hpp"
#include "hvx/pyclass.hpp"
#include "hvx/valuetext.hpp"

#include <array>
#include <memory>

namespace {

constexpr const char *kDoc = R"doc(Result counters: one per result value, plus total and success rate.

Class based on the following schema definition

    <xs:element name="summary">
      <xs:complexType>
        <xs:sequence>
          <xs:element name="abort" type="xs:string"/>
          <xs:element name="pass" type="xs:string"/>
          <xs:element name="passx" type="xs:string"/>
          <xs:element name="fail" type="xs:string"/>
          <xs:element name="block" type="xs:string"/>
          <xs:element name="skip" type="xs:string"/>
          <xs:element name="error" type="xs:string"/>
          <xs:element name="never_ran" type="xs:string"/>
          <xs:element name="unknown" type="xs:string"/>
          <xs:element name="total" type="xs:string"/>
          <xs:element name="success_rate" type="xs:string"/>
        </xs:sequence>
      </xs:complexType>
    </xs:element>

Attributes
----------
aborted, passed, passx, blocked, skipped, errored, failed, unknown, never_ran : int
    The counters, 0 at first; set_args may store texts.
)doc";

// Counters in the order the constructor lays them out.
constexpr std::array<const char *, 9> kCounters = {"aborted", "passed", "passx",   "blocked",  "skipped",
                                                   "errored", "failed", "unknown", "never_ran"};
// Order of the validator's rules.
constexpr std::array<const char *, 9> kRuleOrder = {"aborted", "passed",  "passx",     "failed", "blocked",
                                                    "skipped", "errored", "never_ran", "unknown"};
// Order in which set_args stores, and the order of the job summary fields.
constexpr std::array<const char *, 9> kStoreOrder = {"aborted", "passed",  "passx",   "failed",   "blocked",
                                                     "skipped", "errored", "unknown", "never_ran"};

struct Kit {
    py::object validate;
    py::object sub_element;
    py::object super;
    py::list spec;
    std::vector<py::str> counters, store_order, resultsonly_order;
    // (child tag, field, plain text form) of the summary node's children.
    std::vector<std::tuple<py::str, py::str, bool>> summary_children;
    py::str tag, text, init;
};

Kit make_kit() {
    Kit k;
    k.validate = hvx::import_attr("kelvor.halvex.utils.lunteg", "Lunteg").attr("validate");
    k.sub_element = hvx::import_attr("xml.etree.ElementTree", "SubElement");
    py::module_ builtins = py::module_::import("builtins");
    k.super = builtins.attr("super");
    for (const char *counter : kRuleOrder) {
        py::list types;
        types.append(builtins.attr("str"));
        types.append(builtins.attr("int"));
        k.spec.append(hvx::rule(counter, 0, types));
    }
    for (const char *counter : kCounters) {
        k.counters.push_back(hvx::name(counter));
    }
    for (const char *counter : kStoreOrder) {
        k.store_order.push_back(hvx::name(counter));
        k.resultsonly_order.push_back(hvx::name(counter));
    }
    k.resultsonly_order.push_back(hvx::name("total"));
    k.resultsonly_order.push_back(hvx::name("success_rate"));
    const std::array<std::tuple<const char *, const char *, bool>, 11> children = {{
        {"abort", "aborted", true},
        {"pass", "passed", true},
        {"passx", "passx", true},
        {"fail", "failed", true},
        {"block", "blocked", true},
        {"skip", "skipped", true},
        {"error", "errored", true},
        {"never_ran", "never_ran", false},
        {"unknown", "unknown", false},
        {"total", "total", true},
        {"success_rate", "success_rate", true},
    }};
    for (const auto &[child, field, plain] : children) {
        k.summary_children.emplace_back(hvx::name(child), hvx::name(field), plain);
    }
    k.tag = hvx::name("tag");
    k.text = hvx::name("text");
    k.init = hvx::name("__init__");
    return k;
}

}  // namespace

PYBIND11_MODULE(summary, m) {
    py::object brastel = py::module_::import("kelvor.halvex.toplevel.brastel").attr("Brastel");
    py::object counter_base = hvx::import_attr("kelvor.results", "ResultCounter");
    py::options options;
    options.disable_function_signatures();
    const Kit kit = make_kit();

    py::object cls = hvx::make_class(m, "Summary", py::make_tuple(brastel, counter_base),
                                     {{"tag", py::str("summary")}}, kDoc);
    // The class is held weakly by its constructor: a strong reference from
    // its own method would keep it alive for good.
    py::object cls_ref = py::module_::import("weakref").attr("ref")(cls);

    hvx::def_bound_init(cls, hvx::Binder("Summary.__init__", {}),
                        [kit, cls_ref](py::object self, const auto &) {
                            // The base chain first: whatever the counter base sets up exists
                            // before the counters are laid out.
                            py::object cls = hvx::call(cls_ref);
                            hvx::call(hvx::get_field(hvx::call(kit.super, cls, self), kit.init));
                            py::int_ zero(0);
                            for (const py::str &counter : kit.counters) {
                                hvx::set_field(self, counter, zero);
                            }
                        });

    hvx::def_keywords(
        cls, "set_args", "Summary.set_args",
        [kit](py::object self, py::dict kwargs) {
            hvx::validate(kit.validate, kit.spec, kwargs);
            hvx::store_present(self, kwargs, kit.store_order);
        },
        "set_args(**kwargs)\n\nOverwrite the counters given (text or integer), stored as given.");

    hvx::UnicodeAttrs unicode_attrs(brastel);
    // The base's simple-element rule, run here directly unless a subclass
    // replaced it.
    auto simple_elt = [kit, op = std::make_shared<hvx::BaseOp>(brastel, "generate_simple_elt_dom"),
                       value_text = std::make_shared<hvx::ValueText>()](py::handle self, py::handle parent,
                                                                        py::handle field) {
        if (!op->used_by(self)) {
            op->call(self, parent, field);
            return;
        }
        py::object node = hvx::call(kit.sub_element, parent, field);
        hvx::set_field(node, kit.text, (*value_text)(hvx::get_field(self, field), self));
    };
    hvx::def_bound(
        cls, "generate_dom", hvx::Binder("Summary.generate_dom", {{"parent", py::object()}}),
        [kit, unicode_attrs, simple_elt](py::handle self, hvx::Binder::Bound &b) {
            py::object attrs = unicode_attrs(self);
            py::object node = hvx::call(kit.sub_element, b.values[0], hvx::get_field(self, kit.tag), attrs);
            for (const auto &[child, field, plain] : kit.summary_children) {
                if (plain) {
                    hvx::set_field(hvx::call(kit.sub_element, node, child), kit.text,
                                   py::str(hvx::get_field(self, field)));
                } else {
                    simple_elt(self, node, field);
                }
            }
        },
        "generate_dom(parent)\n\nAppend the \"summary\" node with its eleven children.");

    hvx::def_bound(
        cls, "generate_resultsonly_dom",
        hvx::Binder("Summary.generate_resultsonly_dom", {{"parent", py::object()}}),
        [kit, simple_elt](py::handle self, hvx::Binder::Bound &b) {
            for (const py::str &field : kit.resultsonly_order) {
                simple_elt(self, b.values[0], field);
            }
        },
        "generate_resultsonly_dom(parent)\n\nAppend the counters, total and success rate directly under "
        "`parent`.");
}
