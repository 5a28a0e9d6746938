// An abort of the test run, by the user or by a script's abnormal end: when
// it happened and which signal ended it.
#include "hvx/elements.hpp"
#include "hvx/fields.hpp"
#include "hvx/pyclass.hpp"
#include "hvx/signature.hpp"

namespace {

constexpr const char *kDoc = R"doc(Abort of the test run.

Class based on the following schema definition

    <xs:element name="abort">
      <xs:complexType>
        <xs:sequence>
          <xs:element name="time" type="xs:string"/>
          <xs:element name="type" type="xs:string"/>
        </xs:sequence>
      </xs:complexType>
    </xs:element>

Attributes
----------
time : str
    Date and time of the abort.
type : str
    Number of the signal that ended the run.
)doc";

}  // namespace

PYBIND11_MODULE(glavin, m) {
    py::object base = py::module_::import("kelvor.halvex.toplevel.brastel").attr("Brastel");
    py::options options;
    options.disable_function_signatures();

    const std::vector<py::str> fields = hvx::names({"tag", "time", "type"});

    py::object cls = hvx::make_class(m, "Glavin", py::make_tuple(base), {}, kDoc);
    hvx::def_bound_init(
        cls, hvx::Binder("Glavin.__init__", {}),
        [fields, tag = hvx::name("abort"), empty = hvx::name("")](py::object self, const auto &) {
            hvx::set_field(self, fields[0], tag);
            hvx::set_field(self, fields[1], empty);
            hvx::set_field(self, fields[2], empty);
        });
    // The type is stored before the time.
    hvx::def_validated_set_args(
        cls, "Glavin",
        hvx::ValidatedCopy({{"time", hvx::text_type()}, {"type", hvx::text_type()}}, {"type", "time"}),
        "set_args(**kwargs)\n\nSet `time` and `type` (text), each when given.");
}
