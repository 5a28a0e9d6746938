// The record of one command sent to a device.
#include "hvx/elements.hpp"

namespace {

// The class docstring below also sketches the XML, listing the fields in the order the plan at 46
// assigns them.
constexpr const char *kDoc = R"doc(One command sent to a device.

Nothing fills it but its holder, which assigns the fields directly; the
base element's start and stop restamp its timing fields.

    <device><starttime/><subcmd/><name/><libref/><transmit/>
        <logfile begin="0" size="-1"/><stoptime/></device>

Attributes
----------
tag : str
    'device'
starttime : datetime.datetime
    Start of the command; the time of construction.
subcmd : str
    Subcommand for the device, such as exec or reload. Default = ''
name : str
    Name of the device. Default = ''
libref : str
    Library used to talk to the device. Default = ''
transmit : str
    The command as sent. Default = ''
receive : LogFile
    The log file that received the command's output.
crash, reload, traceback : str
    Optional information. Default = None
stoptime : datetime.datetime
    End of the command; a second reading of the clock at construction.
runtime : datetime.timedelta
    Default = None
)doc";

}  // namespace

PYBIND11_MODULE(device, m) {
    py::options options;
    // Signatures are turned off so the constructor's docstring reads as written, with no generated
    // signature line.
    options.disable_function_signatures();
    // Device derives from the class that brastel_class returns and gets no extra class attributes.
    // The empty braces are that attribute map.
    py::object cls = hvx::make_class(m, "Device", py::make_tuple(hvx::brastel_class()), {}, kDoc);
    hvx::FieldPlan fields;
    // Fields are assigned in plan order. starttime and stoptime each take their own clock reading.
    // receive is built from the LogFile class rather than a fixed value.
    fields.fixed("tag", py::str("device"))
        .now("starttime")
        .fixed("subcmd", py::str(""))
        .fixed("name", py::str(""))
        .fixed("libref", py::str(""))
        .fixed("transmit", py::str(""))
        .made("receive", hvx::import_attr("kelvor.halvex.dovrik", "LogFile"))
        .fixed("crash", py::none())
        .fixed("reload", py::none())
        .fixed("traceback", py::none())
        .now("stoptime")
        .fixed("runtime", py::none());
    // The plan becomes a constructor that takes no arguments besides self.
    hvx::def_no_arg_init(cls, "Device", fields);
}
