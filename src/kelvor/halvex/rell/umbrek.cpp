// A live Rell run.
#include "hvx/elements.hpp"

namespace {

constexpr const char *kDoc = R"doc(A live Rell run.

    <umbrek><image><name/><directory/></image><appid/><options/><timeout/><device/></umbrek>

Attributes
----------
tag : str
    'umbrek'
image : Image
    The image.
appid : str
    Application id of the run, 0 to 1024. Default = ''
options : str
    Options of the live run. Default = ''
timeout : str
    Timeout value. Default = ''
device : str
    The device used. Default = ''
)doc";

}  // namespace

PYBIND11_MODULE(umbrek, m) {
    py::options options;
    options.disable_function_signatures();
    py::object cls = hvx::make_class(m, "Umbrek", py::make_tuple(hvx::brastel_class()), {}, kDoc);
    py::str empty("");
    hvx::FieldPlan fields;
    // Same layout as the plain run record, plus appid and device, all starting as one shared empty
    // text. Image is resolved from kelvor.halvex.dovrik at module import.
    fields.fixed("tag", py::str("umbrek"))
        .made("image", hvx::import_attr("kelvor.halvex.dovrik", "Image"))
        .fixed("appid", empty)
        .fixed("options", empty)
        .fixed("timeout", empty)
        .fixed("device", empty);
    // Takes no arguments, so every field is assigned after construction.
    hvx::def_no_arg_init(cls, "Umbrek", fields);
}
