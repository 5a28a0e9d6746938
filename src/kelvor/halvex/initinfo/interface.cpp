// An interface of init information.
#include "hvx/elements.hpp"

namespace {

constexpr const char *kDoc = R"doc(An interface.

    <interface><value>eth0</value></interface>

Attributes
----------
tag : str
    'interface'
value : str
    The interface; None is kept as '', every other value as given.
)doc";

}  // namespace

PYBIND11_MODULE(interface, m) {
    py::options options;
    options.disable_function_signatures();
    py::object cls = hvx::make_class(m, "Interface", py::make_tuple(hvx::brastel_class()), {}, kDoc);
    py::str tag("interface");
    py::str empty("");
    py::str f_tag = hvx::interned("tag");
    py::str f_value = hvx::interned("value");
    hvx::def_bound_init(cls, hvx::Signature("Interface.__init__", {{"value", py::none()}}),
                        [=](py::object self, const std::vector<py::object> &args) {
                            hvx::set_field(self, f_tag, tag);
                            // Unlike the unit under test, 0 and False are interfaces too.
                            hvx::set_field(self, f_value, args[0].is_none() ? empty : args[0]);
                        });
}
