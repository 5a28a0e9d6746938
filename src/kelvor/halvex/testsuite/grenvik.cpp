// The job execution of a test suite: the stretch of the suite in which the
// job's test scripts run, with the job's run information, its result and
// its timing.
//
// The XML child order is fixed by the class's `children` list, not by the
// order in which the constructor assigns the fields.
#include "../element_args.hpp"
#include "hvx/pyclass.hpp"
#include "hvx/signature.hpp"

namespace ea = elementargs;

namespace {

constexpr const char *kDoc = R"doc(Job execution of a test suite.

Class based on the following schema definition

    <xs:element name="grenvik">
      <xs:complexType>
        <xs:sequence>
          <xs:element name="starttime" type="xs:dateTime"/>
          <xs:element ref="runinfo"/>
          <xs:element ref="testscript" minOccurs="0" maxOccurs="unbounded"/>
          <xs:element ref="result"/>
          <xs:element name="stoptime" type="xs:dateTime"/>
          <xs:element name="runtime" type="xs:string"/>
        </xs:sequence>
      </xs:complexType>
    </xs:element>

Attributes
----------
testscripts : list
    The job's test script containers in the order they were added.
result : Result
    Result value of the job execution.
runinfo : RunInfo
    Run information of the job execution.
)doc";

struct Kit {
    py::object time_utils;  // kelvor.utils.utils: get_time
    py::object result_cls;
    py::str tag, starttime, testscripts, stoptime, runtime, result, runinfo, get_time, tag_grenvik;
    py::str set_args, taskid, isstopped;
};

}  // namespace

PYBIND11_MODULE(grenvik, m) {
    py::object base = py::module_::import("kelvor.halvex.toplevel.brastel").attr("Brastel");
    py::options options;
    options.disable_function_signatures();

    Kit kit;
    kit.time_utils = py::module_::import("kelvor.utils.utils");
    kit.result_cls = hvx::import_attr("kelvor.halvex.testscript.result", "Result");
    kit.tag = ea::name("tag");
    kit.starttime = ea::name("starttime");
    kit.testscripts = ea::name("testscripts");
    kit.stoptime = ea::name("stoptime");
    kit.runtime = ea::name("runtime");
    kit.result = ea::name("result");
    kit.runinfo = ea::name("runinfo");
    kit.get_time = ea::name("get_time");
    kit.tag_grenvik = ea::name("grenvik");
    kit.set_args = ea::name("set_args");
    kit.taskid = ea::name("taskid");
    kit.isstopped = ea::name("isstopped");

    py::list children;
    for (const char *child : {"starttime", "runinfo", "testscripts", "result", "stoptime", "runtime"}) {
        children.append(ea::name(child));
    }
    py::object cls = hvx::make_class(m, "Grenvik", py::make_tuple(base), {{"children", children}}, kDoc);

    hvx::def_bound_init(
        cls, hvx::Signature("Grenvik.__init__", {}), [kit](py::object self, const std::vector<py::object> &) {
            py::object get_time = ea::get_field(kit.time_utils, kit.get_time);
            ea::set_field(self, kit.tag, kit.tag_grenvik);
            py::object started = get_time();
            ea::set_field(self, kit.starttime, started);
            ea::set_field(self, kit.testscripts, py::list());
            py::object stopped = get_time();
            ea::set_field(self, kit.stoptime, stopped);
            ea::set_field(self, kit.runtime, stopped - started);
            ea::set_field(self, kit.result, kit.result_cls());
            ea::set_field(self, kit.runinfo, hvx::import_attr("kelvor.halvex.runinfo", "RunInfo")());
        });

    hvx::Signature add_sig("Grenvik.add_testscript", {{"ts", py::object()}, {"taskid", py::str("")}});
    hvx::def(
        cls, "add_testscript",
        [kit, add_sig](py::object self, py::args args, py::kwargs kwargs) {
            std::vector<py::object> v = add_sig.bind(args, kwargs);
            ea::get_field(self, kit.testscripts).attr("append")(v[0]);
            int given = PyObject_IsTrue(v[1].ptr());
            if (given < 0) {
                throw py::error_already_set();
            }
            if (given != 0) {
                py::dict named;
                named[kit.taskid] = v[1];
                hvx::call_with_mapping(ea::get_field(v[0], kit.set_args), named);
            }
        },
        "add_testscript(ts, taskid='')\n\nAppend the test script container `ts`; a non-empty `taskid` is "
        "handed "
        "to its\nset_args.");

    hvx::def(
        cls, "is_last_testscript_closed",
        [kit](py::object self) {
            py::object scripts = ea::get_field(self, kit.testscripts);
            if (!py::bool_(scripts)) {
                return true;
            }
            py::object last = scripts[py::int_(-1)];
            return py::bool_(ea::get_field(last, kit.isstopped)()).cast<bool>();
        },
        "True when there is no test script or the last one added has stopped.");
}
