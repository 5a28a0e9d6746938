// The init information of a Rell run.
#include "hvx/elements.hpp"

namespace {

constexpr const char *kDoc = R"doc(Init information of a Rell run.

Made empty; its holder assigns the fields and fills the image and the log
file reference.

    <initinfo><appid/><options/><timeout/><path/><host/>
        <image><name/><directory/></image><logfile begin="0" size="-1"/></initinfo>

Attributes
----------
tag : str
    'initinfo'
appid : str
    Application id of the run, 0 to 1024. Default = ''
options : str
    Command options of the run. Default = ''
timeout : str
    Timeout of the run. Default = ''
path : str
    Directory in which the image is started. Default = ''
host : str
    Host of the server that runs the image. Default = ''
image : Image
    The image: its name and directory.
logfile : LogFile
    Reference to the server's log file.
)doc";

}  // namespace

PYBIND11_MODULE(cradwen, m) {
    py::options options;
    options.disable_function_signatures();
    // The class derives from the brastel class and adds no class attributes; all state is set per
    // instance by the plan below.
    py::object cls = hvx::make_class(m, "Cradwen", py::make_tuple(hvx::brastel_class()), {}, kDoc);
    py::str empty("");
    hvx::FieldPlan fields;
    // Every text field gets the same empty py::str. Image and LogFile are resolved from
    // kelvor.halvex.dovrik once, when this module is imported, not on each construction.
    fields.fixed("tag", py::str("initinfo"))
        .fixed("appid", empty)
        .fixed("options", empty)
        .fixed("timeout", empty)
        .fixed("path", empty)
        .fixed("host", empty)
        .made("image", hvx::import_attr("kelvor.halvex.dovrik", "Image"))
        .made("logfile", hvx::import_attr("kelvor.halvex.dovrik", "LogFile"));
    // The constructor takes no arguments. Per the docstring, the holder assigns the fields and
    // fills image and logfile afterwards.
    hvx::def_no_arg_init(cls, "Cradwen", fields);
}
