// The job execution of a test suite: the stretch of the suite in which the
// job's test scripts run, with the job's run information, its result and
// its timing.
//
// The XML child order is fixed by the class's `children` list, not by the
// order in which the constructor assigns the fields.
#include "hvx/fastpath.hpp"
#include "hvx/fields.hpp"
#include "hvx/pyclass.hpp"
#include "hvx/signature.hpp"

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

// Copied into each method lambda by capture. The Python objects inside are shared by reference,
// not duplicated.
struct Kit {
    hvx::ModuleAttr get_time{"kelvor.utils.utils", "get_time"};
    hvx::LateAttr run_info{"kelvor.halvex.runinfo", "RunInfo"};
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
    kit.tag = hvx::name("tag");
    kit.starttime = hvx::name("starttime");
    kit.testscripts = hvx::name("testscripts");
    kit.stoptime = hvx::name("stoptime");
    kit.runtime = hvx::name("runtime");
    kit.result = hvx::name("result");
    kit.runinfo = hvx::name("runinfo");
    kit.tag_grenvik = hvx::name("grenvik");
    kit.set_args = hvx::name("set_args");
    kit.taskid = hvx::name("taskid");
    kit.isstopped = hvx::name("isstopped");

    // Fixed child order for the report. The generic writer follows this list, so the schema order
    // holds whatever order init assigns the fields in.
    py::list children;
    for (const char *child : {"starttime", "runinfo", "testscripts", "result", "stoptime", "runtime"}) {
        children.append(hvx::name(child));
    }
    py::object cls = hvx::make_class(m, "Grenvik", py::make_tuple(base), {{"children", children}}, kDoc);

    // Takes no arguments. Every field is assigned so the element can be written right after
    // construction.
    hvx::def_bound_init(cls, hvx::Binder("Grenvik.__init__", {}), [kit](py::object self, const auto &) {
        py::object get_time = kit.get_time.get();
        hvx::set_field(self, kit.tag, kit.tag_grenvik);
        // Two separate get_time calls, so runtime at 508 is only the tiny gap between them until a
        // stop restamps the times.
        py::object started = get_time();
        hvx::set_field(self, kit.starttime, started);
        hvx::set_field(self, kit.testscripts, py::list());
        py::object stopped = get_time();
        hvx::set_field(self, kit.stoptime, stopped);
        hvx::set_field(self, kit.runtime, stopped - started);
        hvx::set_field(self, kit.result, kit.result_cls());
        // run_info is called to make a fresh RunInfo for each job execution.
        hvx::set_field(self, kit.runinfo, kit.run_info());
    });

    hvx::def_bound(
        cls, "add_testscript",
        hvx::Binder("Grenvik.add_testscript", {{"ts", py::object()}, {"taskid", py::str("")}}),
        [kit](py::handle self, hvx::Binder::Bound &b) {
            const auto &v = b.values;
            // ts is appended before set_args runs, so it stays in the list even if that call
            // raises.
            hvx::get_field(self, kit.testscripts).attr("append")(v[0]);
            // Uses the truth of taskid, so the default '' skips the call. For example, taskid='T1'
            // calls ts.set_args with taskid='T1' as its one named value.
            int given = PyObject_IsTrue(v[1].ptr());
            if (given < 0) {
                throw py::error_already_set();
            }
            if (given != 0) {
                py::dict named;
                named[kit.taskid] = v[1];
                hvx::call_with_mapping(hvx::get_field(v[0], kit.set_args), named);
            }
        },
        "add_testscript(ts, taskid='')\n\nAppend the test script container `ts`; a non-empty `taskid` is "
        "handed "
        "to its\nset_args.");

    hvx::def_bound(
        cls, "is_last_testscript_closed", hvx::Binder("Grenvik.is_last_testscript_closed"),
        [kit](py::handle self, hvx::Binder::Bound &) {
            // An empty list counts as closed and returns True.
            py::object scripts = hvx::get_field(self, kit.testscripts);
            if (!py::bool_(scripts)) {
                return py::bool_(true);
            }
            // Index -1 is the most recently added script. Its isstopped() result is returned as a
            // bool.
            py::object last = scripts[py::int_(-1)];
            return py::bool_(hvx::get_field(last, kit.isstopped)());
        },
        "True when there is no test script or the last one added has stopped.");
}
