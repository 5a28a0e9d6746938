// The job execution of a test suite: the stretch of the suite in which the
// job's test scripts run, with the job's run information, its result and
// its timing.
//
// The XML child order is fixed by the class's `children` list, not by the
// order in which the constructor assigns the fields.
#include "../element_args.hpp"
#include "hvx/fastpath.hpp"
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
    hvx::ModuleAttr get_time{"kelvor.utils.utils", "get_time"};
    ea::LateAttr run_info{"kelvor.halvex.runinfo", "RunInfo"};
    py::object result_cls;
    py::str tag, starttime, testscripts, stoptime, runtime, result, runinfo, tag_grenvik;
    py::str set_args, taskid, isstopped;
};

}  // namespace

PYBIND11_MODULE(grenvik, m) {
    py::object base = py::module_::import("kelvor.halvex.toplevel.brastel").attr("Brastel");
    py::options options;
    options.disable_function_signatures();

    Kit kit;
    kit.result_cls = hvx::import_attr("kelvor.halvex.testscript.result", "Result");
    kit.tag = ea::name("tag");
    kit.starttime = ea::name("starttime");
    kit.testscripts = ea::name("testscripts");
    kit.stoptime = ea::name("stoptime");
    kit.runtime = ea::name("runtime");
    kit.result = ea::name("result");
    kit.runinfo = ea::name("runinfo");
    kit.tag_grenvik = ea::name("grenvik");
    kit.set_args = ea::name("set_args");
    kit.taskid = ea::name("taskid");
    kit.isstopped = ea::name("isstopped");

    py::list children;
    for (const char *child : {"starttime", "runinfo", "testscripts", "result", "stoptime", "runtime"}) {
        children.append(ea::name(child));
    }
    py::object cls = hvx::make_class(m, "Grenvik", py::make_tuple(base), {{"children", children}}, kDoc);

    ea::def_bound_init(cls, ea::Binder("Grenvik.__init__", {}), [kit](py::object self, const auto &) {
        py::object get_time = kit.get_time.get();
        ea::set_field(self, kit.tag, kit.tag_grenvik);
        py::object started = get_time();
        ea::set_field(self, kit.starttime, started);
        ea::set_field(self, kit.testscripts, py::list());
        py::object stopped = get_time();
        ea::set_field(self, kit.stoptime, stopped);
        ea::set_field(self, kit.runtime, stopped - started);
        ea::set_field(self, kit.result, kit.result_cls());
        ea::set_field(self, kit.runinfo, kit.run_info());
    });

    ea::def_fast(
        cls, "add_testscript",
        ea::Binder("Grenvik.add_testscript", {{"ts", py::object()}, {"taskid", py::str("")}}),
        [kit](py::handle self, ea::Binder::Bound &b) {
            const auto &v = b.values;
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

    ea::def_fast(
        cls, "is_last_testscript_closed", ea::Binder("Grenvik.is_last_testscript_closed"),
        [kit](py::handle self, ea::Binder::Bound &) {
            py::object scripts = ea::get_field(self, kit.testscripts);
            if (!py::bool_(scripts)) {
                return py::bool_(true);
            }
            py::object last = scripts[py::int_(-1)];
            return py::bool_(ea::get_field(last, kit.isstopped)());
        },
        "True when there is no test script or the last one added has stopped.");
}
