// A result rolled up from the results of the individual sections.
#include "../element_args.hpp"
#include "hvx/pyclass.hpp"
#include "hvx/signature.hpp"

namespace ea = elementargs;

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
    py::object base = py::module_::import("kelvor.halvex.toplevel.brastel").attr("Brastel");
    py::options options;
    options.disable_function_signatures();

    py::object cls = hvx::make_class(m, "Fasquel", py::make_tuple(base), {}, kDoc);
    ea::def_bound_init(cls, ea::Binder("Fasquel.__init__", {}),
                       [fields = ea::names({"tag", "value"}), tag = ea::name("fasquel"),
                        empty = ea::name("")](py::object self, const auto &) {
                           ea::set_field(self, fields[0], tag);
                           ea::set_field(self, fields[1], empty);
                       });
}
