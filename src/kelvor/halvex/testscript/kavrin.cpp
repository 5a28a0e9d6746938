// One testcase of a test script.
//
// Everything a testcase shares with a subtest comes from their common base;
// the testcase adds its subtests, the handler sections run before and after
// it, the lookups over them, its printed form and the fields the report
// writes.
#include "hvx/fastpath.hpp"
#include "hvx/fields.hpp"
#include "hvx/msgtext.hpp"
#include "hvx/pyclass.hpp"
#include "hvx/signature.hpp"
#include "script_kit.hpp"

namespace sk = scriptkit;

namespace {

constexpr const char *kDoc = R"doc(One testcase of a test script.

The testcase id is kept in the identifier of the init information: as its
"name" attribute, and as idtypevalue with idtypechoice 'tc'.

Class based on the following schema definition

    <xs:element name="testcase">
      <xs:complexType>
        <xs:sequence>
          <xs:element ref="pretestcaseHandler" minOccurs="0" maxOccurs="unbounded"/>
          <xs:element name="starttime" type="xs:dateTime"/>
          <xs:element ref="initinfo"/>
          <xs:element ref="runinfo"/>
          <xs:element ref="section" minOccurs="0" maxOccurs="unbounded"/>
          <xs:element ref="subtest" minOccurs="0" maxOccurs="unbounded"/>
          <xs:element ref="result"/>
          <xs:element ref="kavrinHandler" minOccurs="0" maxOccurs="unbounded"/>
          <xs:element name="stoptime" type="xs:dateTime"/>
          <xs:element name="runtime" type="xs:string" minOccurs="0"/>
          <xs:element ref="posttestcaseHandler" minOccurs="0" maxOccurs="unbounded"/>
          <xs:element ref="qohandler" minOccurs="0" maxOccurs="unbounded"/>
          <xs:element ref="pause" minOccurs="0"/>
        </xs:sequence>
      </xs:complexType>
    </xs:element>

Attributes
----------
pretestcasehandlers : list
    Handler sections run before the testcase.
subtests : list
    The subtests, in the order they were added.
posttestcasehandlers : list
    Handler sections run after the testcase.
)doc";

struct Kit {
    py::object validate = hvx::import_attr("kelvor.halvex.utils.lunteg", "Lunteg").attr("validate");
    // Kavrin's own __init__ replaces Helmrik's, so construct calls the base one explicitly.
    py::object base_init = hvx::import_attr("kelvor.halvex.testscript.helmrik", "Helmrik").attr("__init__");
    // Each subtest is a Mardovin, created from its subtcid.
    py::object mardovin_class = hvx::import_attr("kelvor.halvex.testscript.mardovin", "Mardovin");
    py::list add_spec;
    hvx::Name tag{"tag"}, pretestcasehandlers{"pretestcasehandlers"}, subtests{"subtests"},
        posttestcasehandlers{"posttestcasehandlers"}, kavrinhandlers{"kavrinhandlers"};
    hvx::Name initinfo{"initinfo"}, id{"id"}, attrs{"attrs"}, name{"name"}, idtypechoice{"idtypechoice"},
        idtypevalue{"idtypevalue"}, description{"description"}, xref{"xref"}, file{"file"},
        set_args{"set_args"}, subtcid{"subtcid"}, isstopped{"isstopped"};
    hvx::Name testcase{"testcase"}, tc{"tc"}, empty{""};
    hvx::Name pretestcase_handler{"pretestcaseHandler"}, posttestcase_handler{"posttestcaseHandler"},
        kavrin_handler{"kavrinHandler"};
};

py::object identifier(const Kit &k, py::handle self) {
    return hvx::get_attr(hvx::get_attr(self, k.initinfo), k.id);
}

// For a testcase this is the tcid it was built with. get_subtest uses it on each subtest, and
// __repr__ uses it on the testcase.
py::object id_name(const Kit &k, py::handle element) {
    return sk::get_item(hvx::get_attr(identifier(k, element), k.attrs), k.name);
}

// The identifier goes in before the named values are applied, and the
// named values before the server gives the testcase a parent or a log slice.
void construct(const Kit &k, py::object self, py::object tcid, py::dict kwargs) {
    // The base runs first because it creates the init information whose identifier is written
    // next.
    hvx::call(k.base_init, self);
    hvx::set_attr(self, k.tag, k.testcase);
    hvx::set_attr(self, k.pretestcasehandlers, py::list());
    hvx::set_attr(self, k.subtests, py::list());
    hvx::set_attr(self, k.posttestcasehandlers, py::list());
    py::object id = identifier(k, self);
    // tcid is stored twice: as the identifier's "name" attribute and as idtypevalue with the
    // choice 'tc'.
    sk::set_item(hvx::get_attr(id, k.attrs), k.name, tcid);
    hvx::set_attr(id, k.idtypechoice, k.tc);
    hvx::set_attr(id, k.idtypevalue, tcid);
    // The named values go through the inherited set_args, so they must pass its 23-key spec.
    sk::hand_on(self, k.set_args, kwargs);
}

py::object add_subtest(const Kit &k, py::object self, py::dict kwargs) {
    // subtcid is the only required key. The whole kwargs, subtcid and variance included, then go
    // to the new subtest's set_args.
    hvx::validate(k.validate, k.add_spec, kwargs);
    py::object subtest = hvx::call(k.mardovin_class, hvx::lookup(kwargs, k.subtcid));
    sk::hand_on(subtest, k.set_args, kwargs);
    sk::append(hvx::get_attr(self, k.subtests), subtest);
    return subtest;
}

// The tag picks which of the three handler lists to scan. For example, 'posttestcaseHandler' with
// name 'x' returns the first entry of posttestcasehandlers whose name is 'x'. An unknown tag
// returns None.
py::object get_dovrikhandler(const Kit &k, py::object self, py::object tag, py::object name) {
    const hvx::Name *list = nullptr;
    if (sk::equals(tag, k.pretestcase_handler)) {
        list = &k.pretestcasehandlers;
    } else if (sk::equals(tag, k.posttestcase_handler)) {
        list = &k.posttestcasehandlers;
    } else if (sk::equals(tag, k.kavrin_handler)) {
        list = &k.kavrinhandlers;
    } else {
        return py::none();
    }
    return sk::first_match(hvx::get_attr(self, *list), name,
                           [&](py::handle section) { return hvx::get_attr(section, k.name); });
}

}  // namespace

PYBIND11_MODULE(kavrin, m) {
    py::object helmrik = hvx::import_attr("kelvor.halvex.testscript.helmrik", "Helmrik");
    py::object log_it = hvx::import_attr("kelvor.halvex.toplevel.decorators", "log_it");
    py::options options;
    options.disable_function_signatures();

    auto kit = std::make_shared<Kit>();
    Kit &k = *kit;
    py::object builtins = py::module_::import("builtins");
    py::object str_type = builtins.attr("str");
    py::object dict_type = builtins.attr("dict");
    // Flag 1 marks subtcid as required. The other four keys are optional and only type-checked.
    k.add_spec.append(hvx::rule("subtcid", 1, str_type));
    k.add_spec.append(hvx::rule("variance", 0, str_type));
    k.add_spec.append(hvx::rule("name", 0, str_type));
    k.add_spec.append(hvx::rule("xref", 0, dict_type));
    k.add_spec.append(hvx::rule("id", 0, dict_type));

    py::list children;
    // This is the order the report writes a testcase's children. It includes setup, test and
    // cleanup, which come from the base.
    for (const char *child : {"pretestcasehandlers", "starttime", "initinfo", "runinfo", "setup", "test",
                              "sections", "subtests", "cleanup", "result", "kavrinhandlers", "stoptime",
                              "runtime", "posttestcasehandlers", "qohandlers", "pause"}) {
        children.append(hvx::Name(child).str());
    }
    // The child list is set as the class attribute "children".
    py::object cls = hvx::make_class(m, "Kavrin", py::make_tuple(helmrik), {{"children", children}}, kDoc);

    // tcid is the one positional parameter. Every other named value is collected into named and
    // passed on to set_args.
    sk::def_fast_with_keywords(cls, "__init__", "Kavrin.__init__", {{"tcid", py::object()}},
                               [kit](py::object self, const sk::Args &values, py::dict named) {
                                   construct(*kit, self, values[0], named);
                               });
    sk::def_fast(
        cls, "get_subtest", "Kavrin.get_subtest", {{"id", py::object()}},
        [kit](py::object self, const sk::Args &values) {
            // Subtests are matched on their identifier's "name" attribute. The first match wins,
            // and no match gives None.
            return sk::first_match(hvx::get_attr(self, kit->subtests), values[0],
                                   [&](py::handle subtest) { return id_name(*kit, subtest); });
        },
        "The first subtest whose id equals `id`, or None.");
    sk::def_fast_keywords(
        cls, "add_subtest", "Kavrin.add_subtest",
        [kit](py::object self, py::dict kwargs) { return add_subtest(*kit, self, kwargs); },
        "add_subtest(**kwargs)\n\nCreate a subtest from `subtcid` (required), set it up with the named "
        "values,\n"
        "append it and return it.");
    sk::def_fast(
        cls, "is_last_subtest_closed", "Kavrin.is_last_subtest_closed", {},
        [kit](py::object self, const sk::Args &) {
            return py::bool_(sk::last_is_stopped(hvx::get_attr(self, kit->subtests), kit->isstopped));
        },
        "True when the testcase has no subtest or its last one is stopped.");
    sk::def_fast(
        cls, "get_dovrikhandler", "Kavrin.get_dovrikhandler", {{"tag", py::object()}, {"name", py::object()}},
        [kit](py::object self, const sk::Args &values) {
            return get_dovrikhandler(*kit, self, values[0], values[1]);
        },
        "The first handler section of that tag ('pretestcaseHandler',\n"
        "'posttestcaseHandler' or 'kavrinHandler') and name, or None.");
    // The testcase lookup is wrapped with log_it like the base one. The wrap must come after the
    // def_fast that creates it.
    py::setattr(cls, "get_dovrikhandler", log_it(py::getattr(cls, "get_dovrikhandler")));
    sk::def_fast(cls, "__repr__", "Kavrin.__repr__", {}, [kit](py::object self, const sk::Args &) {
        // For tcid 'TC1' this gives "Testcase(id=TC1)".
        return py::object(hvx::concat_text({"Testcase(id=", id_name(*kit, self), ")"}));
    });
    sk::def_init_info_properties(cls, "testcase");
}
