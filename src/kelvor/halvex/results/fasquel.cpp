// A result rolled up from the results of the individual sections.
#include "hvx/fields.hpp"
#include "hvx/pyclass.hpp"
#include "hvx/signature.hpp"

namespace {

constexpr const char *kDoc = R"doc(Result rolled up from the sections' results.

Class based on the following schema definition

    <xs:element name="fasquel">
      <xs:complexType>
        <xs:sequence>
          <xs:element name="value" type="xs:string"/>
        </xs:sequence>
      </xs:complexType>
    </xs:element>

Attributes
----------
value : str
    The rolled-up result; not checked against any list.
)doc";

}  // namespace

PYBIND11_MODULE(fasquel, m) {
    // The base is imported by its module path rather than through hvx::brastel_class().
    py::object base = py::module_::import("kelvor.halvex.toplevel.brastel").attr("Brastel");
    py::options options;
    options.disable_function_signatures();

    py::object cls = hvx::make_class(m, "Fasquel", py::make_tuple(base), {}, kDoc);
    // The Binder's parameter list is empty. The init only lays out the two fields and calls no
    // base initializer.
    hvx::def_bound_init(cls, hvx::Binder("Fasquel.__init__", {}),
                        [fields = hvx::names({"tag", "value"}), tag = hvx::name("fasquel"),
                         empty = hvx::name("")](py::object self, const auto &) {
                            // fields[0] is the name tag and gets the interned text 'fasquel';
                            // fields[1] is value and starts as empty text.
                            hvx::set_field(self, fields[0], tag);
                            hvx::set_field(self, fields[1], empty);
                        });
}
