// placeholder for machinery check
#include "hvx/pyclass.hpp"

PYBIND11_MODULE(wembrix, m) {
    py::object exc = hvx::import_attr("builtins", "Exception");
    py::object cls = hvx::make_class(m, "MissingArgError", py::make_tuple(exc), {{"x", py::int_(1)}});
    hvx::def_init(
        cls,
        [](py::object self, py::object arg) {
            py::object base = hvx::import_attr("builtins", "Exception");
            base.attr("__init__")(self, arg);
            self.attr("message") = hvx::percent("Argument %s not provided", py::make_tuple(arg));
        },
        py::arg("arg") = py::str(""));
    hvx::def(cls, "__str__", [](py::object self) {
        return py::str(hvx::repr_of(self) + ": " + hvx::str_of(self.attr("message")));
    });
}
