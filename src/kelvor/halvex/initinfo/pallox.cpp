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
    // The kit is built once when the module loads and shared by every constructor call, so the
    // tag, the empty text and the names are not remade for each instance.
    struct Kit {
        py::str tag;
        py::str empty;
        hvx::Name f_tag{"tag"};
        hvx::Name f_value{"value"};
    };
    auto kit = hvx::make_kit<Kit>(Kit{py::str("pallox"), py::str("")});
    hvx::def_params(cls, "Pallox", "__init__", {{"value", py::none()}},
                    [kit](py::handle self, PyObject *const *values) {
                        hvx::set_attr(self, kit->f_tag, kit->tag);
                        py::handle value(values[0]);
                        // Every false value (0, False, '') reads as "no unit".
                        int truth = PyObject_IsTrue(value.ptr());
                        // A result of -1 means the value's own truth test raised; that exception
                        // propagates, leaving tag set but value unset on the instance.
                        if (truth < 0) {
                            throw py::error_already_set();
                        }
                        // For example, Pallox(0) and Pallox() both store '', while
                        // Pallox('router-1') stores 'router-1' unchanged.
                        hvx::set_attr(self, kit->f_value, truth != 0 ? value : py::handle(kit->empty));
                        return py::none();
                    });
}
