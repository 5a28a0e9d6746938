// The abort of a test script: when the abort signal came and which abort
// file signalled it. A record for the test script container, written by the
// generic rule in the order its fields are first assigned.
#include "hvx/fastpath.hpp"
#include "hvx/pyclass.hpp"
#include "hvx/signature.hpp"
#include "script_kit.hpp"

namespace sk = scriptkit;

namespace {

constexpr const char *kDoc = R"doc(Abort of a test script.

Class based on the following schema definition

    <xs:element name="abort">
      <xs:complexType>
        <xs:sequence>
          <xs:element name="time" type="xs:dateTime"/>
          <xs:element name="abortfile" type="xs:string"/>
        </xs:sequence>
      </xs:complexType>
    </xs:element>

Attributes
----------
time : datetime
    When the abort signal was received (the element's creation).
abortfile : str
    Name of the file generated to signal the abort. Default = ''
)doc";

struct Kit {
    hvx::ModuleAttr get_time{"kelvor.utils.utils", "get_time"};
    hvx::Name tag{"tag"}, time{"time"}, abortfile{"abortfile"}, abort{"abort"};
};

}  // namespace

PYBIND11_MODULE(ermandel, m) {
    py::object brastel = hvx::import_attr("kelvor.halvex.toplevel.brastel", "Brastel");
    py::options options;
    options.disable_function_signatures();

    auto kit = std::make_shared<const Kit>();
    py::object cls = hvx::make_class(m, "Ermandel", py::make_tuple(brastel), {}, kDoc);
    sk::def_fast(cls, "__init__", "Ermandel.__init__", {{"abortfile", py::str("")}},
                 [kit](py::object self, const sk::Args &values) {
                     hvx::set_attr(self, kit->tag, kit->abort);
                     hvx::set_attr(self, kit->time, kit->get_time());
                     hvx::set_attr(self, kit->abortfile, values[0]);
                 });
}
