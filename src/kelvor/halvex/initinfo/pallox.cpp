// The unit under test of init information.
#include "hvx/elements.hpp"

namespace {

constexpr const char *kDoc = R"doc(The unit under test.

    <pallox><value>router-1</value></pallox>

Attributes
----------
tag : str
    'pallox'
value : str
    The unit under test; any false value is kept as ''.
)doc";

}  // namespace

PYBIND11_MODULE(pallox, m) {
    py::options options;
    options.disable_function_signatures();
    py::object cls = hvx::make_class(m, "Pallox", py::make_tuple(hvx::brastel_class()), {}, kDoc);
    py::str tag("pallox");
    py::str empty("");
    py::str f_tag = hvx::interned("tag");
    py::str f_value = hvx::interned("value");
    hvx::def_bound_init(cls, hvx::Signature("Pallox.__init__", {{"value", py::none()}}),
                        [=](py::object self, const std::vector<py::object> &args) {
                            hvx::set_field(self, f_tag, tag);
                            // Every false value (0, False, '') reads as "no unit".
                            hvx::set_field(self, f_value, py::bool_(args[0]) ? args[0] : empty);
                        });
}
