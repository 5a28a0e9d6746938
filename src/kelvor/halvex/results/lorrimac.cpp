// A result summary of counts: aborts, passes, blocks, skips, pauses, cleans,
// reloads and crashes.
#include "hvx/fields.hpp"
#include "hvx/pyclass.hpp"
#include "hvx/signature.hpp"

namespace {

constexpr const char *kDoc = R"doc(Result summary of counts.

Class based on the following schema definition

    <xs:element name="lorrimac">
      <xs:complexType>
        <xs:sequence>
          <xs:element name="NumAbort" type="xs:string"/>
          <xs:element name="NumPass" type="xs:string"/>
          <xs:element name="NumBlock" type="xs:string"/>
          <xs:element name="NumSkip" type="xs:string"/>
          <xs:element name="NumPauses" type="xs:string"/>
          <xs:element name="NumCleans" type="xs:string"/>
          <xs:element name="NumReloads" type="xs:string"/>
          <xs:element name="NumCrashes" type="xs:string"/>
        </xs:sequence>
      </xs:complexType>
    </xs:element>

Each count is a text or a number, the empty text until set.
)doc";

}  // namespace

PYBIND11_MODULE(lorrimac, m) {
    // The base is imported by module path, as in the other result elements of this directory.
    py::object base = py::module_::import("kelvor.halvex.toplevel.brastel").attr("Brastel");
    py::options options;
    options.disable_function_signatures();

    py::object cls = hvx::make_class(m, "Lorrimac", py::make_tuple(base), {}, kDoc);
    // The Binder has an empty parameter list. The closure interns every name once, at module
    // import, not per construction.
    hvx::def_bound_init(
        cls, hvx::Binder("Lorrimac.__init__", {}),
        [tag = hvx::name("tag"), value = hvx::name("lorrimac"), empty = hvx::name(""),
         counts = hvx::names({"NumAbort", "NumPass", "NumBlock", "NumSkip", "NumPauses", "NumCleans",
                              "NumReloads", "NumCrashes"})](py::object self, const auto &) {
            hvx::set_field(self, tag, value);
            // All eight counts get the same interned empty text. Although the docstring allows
            // numbers, this constructor only ever sets text.
            for (const py::str &count : counts) {
                hvx::set_field(self, count, empty);
            }
        });
}
