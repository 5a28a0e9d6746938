// The image, options and timeout of a Rell run.
#include "hvx/elements.hpp"

namespace {

constexpr const char *kDoc = R"doc(Image, options and timeout of a Rell run.

    <jorv><image><name/><directory/></image><options/><timeout/></jorv>

Attributes
----------
tag : str
    'jorv'
image : Image
    The image.
options : str
    Options of the run. Default = ''
timeout : str
    Timeout value. Default = ''
)doc";

}  // namespace

PYBIND11_MODULE(jorv, m) {
    py::options options;
    options.disable_function_signatures();
    py::object cls = hvx::make_class(m, "Jorv", py::make_tuple(hvx::brastel_class()), {}, kDoc);
    py::str empty("");
    hvx::FieldPlan fields;
    // The field order matches the docstring's element: image first, then options and timeout. The
    // Image class is resolved once, at module import.
    fields.fixed("tag", py::str("jorv"))
        .made("image", hvx::import_attr("kelvor.halvex.dovrik", "Image"))
        .fixed("options", empty)
        .fixed("timeout", empty);
    // Takes no arguments; options and timeout start as empty text until assigned.
    hvx::def_no_arg_init(cls, "Jorv", fields);
}
