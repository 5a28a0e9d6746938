// One subtest of a testcase.
//
// Everything it holds comes from the shared base of testcases and subtests;
// the subtest adds its tag, its identifier in the init information, its
// printed form and the fields the report writes.
#include "hvx/fastpath.hpp"
#include "hvx/msgtext.hpp"
#include "hvx/pyclass.hpp"
#include "hvx/signature.hpp"
#include "script_kit.hpp"

namespace sk = scriptkit;

namespace {

// Defines the Python class Mardovin, a subtest element derived from Helmrik, as a native extension
// module. Its constructor runs the base constructor first, then sets the tag to 'subtest' and
// writes the subtest id into self.initinfo.id in three places: the 'name' entry of its attrs
// dictionary, idtypechoice as 'subtc', and idtypevalue. __repr__ reads the id back from that same
// attrs entry, so it depends on the constructor having run. The children list fixes which fields
// the report writes and in what order. The shared init-information helper adds name, description,
// path and module as read-only properties.
constexpr const char *kDoc = R"doc(One subtest of a testcase.

The subtest id is kept in the identifier of the init information: as its
"name" attribute, and as idtypevalue with idtypechoice 'subtc'.

Class based on the following schema definition

    <xs:element name="subtest">
      <xs:complexType>
        <xs:sequence>
          <xs:element name="starttime" type="xs:dateTime"/>
          <xs:element ref="initinfo"/>
          <xs:element ref="runinfo"/>
          <xs:element ref="section" minOccurs="0" maxOccurs="unbounded"/>
          <xs:element ref="result"/>
          <xs:element ref="kavrinHandler" minOccurs="0" maxOccurs="unbounded"/>
          <xs:element name="stoptime" type="xs:dateTime"/>
          <xs:element name="runtime" type="xs:string" minOccurs="0"/>
          <xs:element ref="qohandler" minOccurs="0" maxOccurs="unbounded"/>
          <xs:element ref="pause" minOccurs="0"/>
        </xs:sequence>
      </xs:complexType>
    </xs:element>
)doc";

// Built once when the module loads and shared by every bound method through the captured pointer,
// so no call has to look up the base constructor or the attribute names again.
struct Kit {
    // Taken unbound and called later with self passed explicitly.
    py::object base_init = hvx::import_attr("kelvor.halvex.testscript.helmrik", "Helmrik").attr("__init__");
    hvx::Name tag{"tag"}, initinfo{"initinfo"}, id{"id"}, attrs{"attrs"}, name{"name"},
        idtypechoice{"idtypechoice"}, idtypevalue{"idtypevalue"}, description{"description"}, xref{"xref"},
        file{"file"};
    hvx::Name subtest{"subtest"}, subtc{"subtc"}, empty{""};
};

// Resolves self.initinfo.id again on each call, so a replaced initinfo or id is picked up. It
// raises the attribute error if initinfo is not set yet.
py::object identifier(const Kit &k, py::handle self) {
    return hvx::get_attr(hvx::get_attr(self, k.initinfo), k.id);
}

}  // namespace

PYBIND11_MODULE(mardovin, m) {
    py::object helmrik = hvx::import_attr("kelvor.halvex.testscript.helmrik", "Helmrik");
    // Loaded with the subtest as the elements it is made of.
    py::module_::import("kelvor.halvex.toplevel.brastel");
    py::module_::import("kelvor.halvex.testscript.result");
    py::options options;
    // Stops pybind11 from adding generated signatures to the docstrings, so kDoc and the method
    // docs appear as written.
    options.disable_function_signatures();

    // Const and shared: each lambda copies the pointer, so the Kit lives as long as any bound
    // method does.
    auto kit = std::make_shared<const Kit>();

    py::list children;
    // The report writes the subtest's fields in this sequence.
    for (const char *child : {"starttime", "initinfo", "runinfo", "setup", "test", "sections", "cleanup",
                              "result", "kavrinhandlers", "stoptime", "runtime", "qohandlers", "pause"}) {
        children.append(hvx::Name(child).str());
    }
    py::object cls = hvx::make_class(m, "Mardovin", py::make_tuple(helmrik), {{"children", children}}, kDoc);

    // subtcid defaults to None, which is then stored unchanged in attrs['name'] and idtypevalue.
    sk::def_fast(cls, "__init__", "Mardovin.__init__", {{"subtcid", py::object()}},
                 [kit](py::object self, const sk::Args &values) {
                     const Kit &k = *kit;
                     py::object subtcid = values[0];
                     // Called before the subtest sets its own fields, so whatever the base
                     // constructor gives tag is replaced by 'subtest' on the next line.
                     hvx::call(k.base_init, self);
                     hvx::set_attr(self, k.tag, k.subtest);
                     py::object id = identifier(k, self);
                     // The attrs dictionary is changed in place, so the identifier object itself
                     // carries the name.
                     sk::set_item(hvx::get_attr(id, k.attrs), k.name, subtcid);
                     hvx::set_attr(id, k.idtypechoice, k.subtc);
                     hvx::set_attr(id, k.idtypevalue, subtcid);
                 });
    sk::def_fast(cls, "__repr__", "Mardovin.__repr__", {},
                 [kit](py::object self, const sk::Args &) -> py::object {
                     py::object id = identifier(*kit, self);
                     // Example: with subtcid 'st1' this gives SubTest(id=st1); the id is not
                     // quoted.
                     return hvx::concat_text(
                         {"SubTest(id=", sk::get_item(hvx::get_attr(id, kit->attrs), kit->name), ")"});
                 });
    // Adds the read-only name, description, path and module properties; module always returns ''.
    sk::def_init_info_properties(cls, "subtest");
}
