// The elements of a test group: a grouping of subtests that a test script
// runs, and its identifier.
//
// Both are plain records: their owner sets their fields directly, and the
// generic rule writes the fields in the order the constructors first assign
// them.
#include "hvx/fastpath.hpp"
#include "hvx/fields.hpp"
#include "hvx/pyclass.hpp"
#include "hvx/signature.hpp"
#include "script_kit.hpp"

namespace sk = scriptkit;

namespace {

// The docstring's schema sequence follows the order in which the Fimbrel constructor first assigns
// its fields. That is the order the generic rule writes them.
constexpr const char *kDoc = R"doc(A test group: subtests run together, with their sections.

Class based on the following schema definition

    <xs:element name="multitest">
      <xs:complexType>
        <xs:sequence>
          <xs:element name="starttime" type="xs:dateTime"/>
          <xs:element name="stoptime" type="xs:dateTime"/>
          <xs:element name="runtime" type="xs:string"/>
          <xs:element ref="id"/>
          <xs:element ref="initinfo"/>
          <xs:element ref="runinfo"/>
          <xs:element name="setup" minOccurs="0"/>
          <xs:element name="test" minOccurs="0"/>
          <xs:element ref="section" minOccurs="0" maxOccurs="unbounded"/>
          <xs:element ref="subtest" minOccurs="0" maxOccurs="unbounded"/>
          <xs:element name="cleanup" minOccurs="0"/>
          <xs:element name="result" type="xs:string"/>
          <xs:element ref="summary"/>
          <xs:element ref="qohandler" minOccurs="0" maxOccurs="unbounded"/>
          <xs:element ref="pause" minOccurs="0"/>
        </xs:sequence>
      </xs:complexType>
    </xs:element>

Attributes
----------
fimbrelid : FimbrelId
    The group's identifier.
sections : list
    Further sections; None until the owner sets a list.
subtests : list
result : str
    The group's result, plain text; set by the owner.
summary : Summary
    Result counters of the group.
)doc";

// The four optional children in this schema start as None in the constructor. Only name has a
// value from the start, the empty text.
constexpr const char *kIdDoc = R"doc(Identifier of a test group.

Class based on the following schema definition

    <xs:element name="id">
      <xs:complexType>
        <xs:sequence>
          <xs:element name="name" type="xs:string"/>
          <xs:element name="tcr" type="xs:string" minOccurs="0"/>
          <xs:element name="quelt" type="xs:string" minOccurs="0"/>
          <xs:element name="testplan" type="xs:string" minOccurs="0"/>
          <xs:element name="md5" type="xs:string" minOccurs="0"/>
        </xs:sequence>
      </xs:complexType>
    </xs:element>

Attributes
----------
name : str
    The testcase id the test script gives the group.
tcr : str
    Testcase repository id.
quelt : str
    Results-service test id.
testplan : str
    Test plan id.
md5 : str
    Digest that makes the group unique.
)doc";

// One Kit is shared by both constructors through a shared_ptr that each lambda captures. Its names
// and classes are therefore built once, when the module loads.
struct Kit {
    py::object summary_class = hvx::import_attr("kelvor.halvex.results.summary", "Summary");
    py::object id_class;
    hvx::LateAttr initinfo_class{"kelvor.halvex.initinfo", "InitInfo"};
    hvx::LateAttr runinfo_class{"kelvor.halvex.runinfo", "RunInfo"};
    hvx::ModuleAttr get_time{"kelvor.utils.utils", "get_time"};
    hvx::Name tag{"tag"}, starttime{"starttime"}, stoptime{"stoptime"}, runtime{"runtime"},
        fimbrelid{"fimbrelid"}, initinfo{"initinfo"}, runinfo{"runinfo"}, setup{"setup"}, test{"test"},
        sections{"sections"}, subtests{"subtests"}, cleanup{"cleanup"}, result{"result"}, summary{"summary"},
        qohandlers{"qohandlers"}, pause{"pause"};
    hvx::Name name{"name"}, tcr{"tcr"}, quelt{"quelt"}, testplan{"testplan"}, md5{"md5"};
    // empty is the empty text. It is the starting value of the identifier's name and of the
    // group's runtime and result.
    hvx::Name multitest{"multitest"}, id{"id"}, empty{""};
};

}  // namespace

PYBIND11_MODULE(fimbrel, m) {
    py::object brastel = hvx::import_attr("kelvor.halvex.toplevel.brastel", "Brastel");
    // A group's pause would be an infrastructure element; the module is
    // loaded with the group although nothing sets one yet.
    py::module_::import("kelvor.halvex.dovrik");
    py::options options;
    options.disable_function_signatures();

    // The Kit is not const because id_class is filled in after the FimbrelId class exists.
    auto kit = std::make_shared<Kit>();

    py::object id_cls = hvx::make_class(m, "FimbrelId", py::make_tuple(brastel), {}, kIdDoc);
    // FimbrelId takes no arguments. Its tag is the name "id", the schema's element name, and not
    // the class name.
    sk::def_fast(id_cls, "__init__", "FimbrelId.__init__", {}, [kit](py::object self, const sk::Args &) {
        const Kit &k = *kit;
        hvx::set_attr(self, k.tag, k.id);
        hvx::set_attr(self, k.name, k.empty);
        // Each optional identifier starts as None, so only the ones the owner assigns carry a
        // value.
        for (const hvx::Name *field : {&k.tcr, &k.quelt, &k.testplan, &k.md5}) {
            hvx::set_attr(self, *field, py::none());
        }
    });
    // Storing the class after the constructor is defined is enough, because the Fimbrel lambda
    // reads kit->id_class only when it is called.
    kit->id_class = id_cls;

    py::object cls = hvx::make_class(m, "Fimbrel", py::make_tuple(brastel), {}, kDoc);
    sk::def_fast(cls, "__init__", "Fimbrel.__init__", {}, [kit](py::object self, const sk::Args &) {
        const Kit &k = *kit;
        // The tag is "multitest", the schema's element name, rather than the class name.
        hvx::set_attr(self, k.tag, k.multitest);
        hvx::set_attr(self, k.starttime, k.get_time());
        // Each timestamp calls get_time on its own, so the two values can differ slightly.
        hvx::set_attr(self, k.stoptime, k.get_time());
        hvx::set_attr(self, k.runtime, k.empty);
        // Each group gets a fresh FimbrelId, so no two groups share an identifier object.
        hvx::set_attr(self, k.fimbrelid, hvx::call(k.id_class));
        hvx::set_attr(self, k.initinfo, k.initinfo_class());
        hvx::set_attr(self, k.runinfo, k.runinfo_class());
        hvx::set_attr(self, k.setup, py::none());
        hvx::set_attr(self, k.test, py::none());
        // sections stays None until the owner sets a list. subtests starts as an empty list, so
        // the owner can append to it at once.
        hvx::set_attr(self, k.sections, py::none());
        hvx::set_attr(self, k.subtests, py::list());
        hvx::set_attr(self, k.cleanup, py::none());
        hvx::set_attr(self, k.result, k.empty);
        // Each group gets its own Summary, built by calling the class with no arguments.
        hvx::set_attr(self, k.summary, hvx::call(k.summary_class));
        hvx::set_attr(self, k.qohandlers, py::none());
        // qohandlers and pause start as None, so these optional schema children are unset until
        // the owner assigns them.
        hvx::set_attr(self, k.pause, py::none());
    });
}
