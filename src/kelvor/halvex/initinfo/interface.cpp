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
    // The kit is built once when the module loads and captured by the constructor, so each call
    // reuses the same tag, empty text and attribute names.
    struct Kit {
        py::str tag;
        py::str empty;
        hvx::Name f_tag{"tag"};
        hvx::Name f_value{"value"};
    };
    auto kit = hvx::make_kit<Kit>(Kit{py::str("interface"), py::str("")});
    // With value defaulting to None, Interface() stores '' as its value.
    hvx::def_params(cls, "Interface", "__init__", {{"value", py::none()}},
                    [kit](py::handle self, PyObject *const *values) {
                        hvx::set_attr(self, kit->f_tag, kit->tag);
                        // values[0] is the value parameter; it is stored unchanged unless it is
                        // None.
                        py::handle value(values[0]);
                        // Unlike the unit under test, 0 and False are interfaces too.
                        hvx::set_attr(self, kit->f_value, value.is_none() ? py::handle(kit->empty) : value);
                        return py::none();
                    });
}
