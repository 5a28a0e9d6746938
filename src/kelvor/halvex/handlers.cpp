// Records of the handlers run around the tested code: a handler procedure
// run inside a testcase, subtest or section (QoHandler), and the framework's
// infrastructure handler sections at suite, script and testcase level, each
// with its own log slice kept in its init information.
//
// The clock is read from its module when used, and the run-information
// container is looked up when a section is made, so that the container in
// use is whatever its package offers at that moment.
#include "hvx/elements.hpp"
#include "hvx/fastpath.hpp"
#include "hvx/fields.hpp"
#include "hvx/msgtext.hpp"
#include "hvx/pyclass.hpp"
#include "hvx/signature.hpp"

namespace {

constexpr const char *kModuleDoc = R"doc(handlers

Handler section elements of the detailed report: QoHandler,
DovrikHandlerSection and DovrikHandlerInitInfo.
)doc";

constexpr const char *kQoHandlerDoc =
    R"doc(One run of a handler procedure inside a testcase, subtest or section.

Class based on the following schema definition

    <xs:element name="qohandler">
      <xs:complexType>
        <xs:sequence>
          <xs:element name="starttime" type="xs:dateTime"/>
          <xs:element name="name" type="xs:string"/>
          <xs:element name="condition" type="xs:string"/>
          <xs:element ref="runinfo" minOccurs="0"/>
          <xs:element name="stoptime" type="xs:dateTime"/>
          <xs:element name="runtime" type="xs:string"/>
        </xs:sequence>
      </xs:complexType>
    </xs:element>
)doc";

constexpr const char *kSectionDoc = R"doc(An infrastructure handler section, named by its tag
("setupHandler", "pretestcaseHandler", ...).

Children in order: name, starttime, error (once set), stoptime, runtime,
runinfo, initinfo. The section's log slice lies in the log-file reference of
its init information.
)doc";

constexpr const char *kInitInfoDoc = R"doc(Init information of an infrastructure handler section: its
log-file reference and nothing else.
)doc";

// Captured by value into each closure; the copies share the same interned names and class objects,
// so nothing is duplicated per element.
struct Kit {
    py::object validate;
    hvx::ModuleAttr get_time{"kelvor.utils.utils", "get_time"};
    hvx::LateAttr run_info{"kelvor.halvex.runinfo", "RunInfo"};
    py::object logfile_cls;
    py::str tag, name, starttime, condition, runinfo, stoptime, runtime, error, initinfo, logfile;
    py::str empty, tag_qohandler, tag_section, tag_initinfo, noname;
};

// Runs at module load, so the validator and LogFile modules must import at that point, unlike
// RunInfo, which is resolved per section.
Kit make_kit() {
    Kit k;
    k.validate = hvx::import_attr("kelvor.halvex.utils.lunteg", "Lunteg").attr("validate");
    k.logfile_cls = hvx::import_attr("kelvor.halvex.dovrik", "LogFile");
    py::object str_type = py::module_::import("builtins").attr("str");
    k.tag = hvx::name("tag");
    k.name = hvx::name("name");
    k.starttime = hvx::name("starttime");
    k.condition = hvx::name("condition");
    k.runinfo = hvx::name("runinfo");
    k.stoptime = hvx::name("stoptime");
    k.runtime = hvx::name("runtime");
    k.error = hvx::name("error");
    k.initinfo = hvx::name("initinfo");
    k.logfile = hvx::name("logfile");
    k.empty = hvx::name("");
    k.tag_qohandler = hvx::name("qohandler");
    k.tag_section = hvx::name("dovrikhandler");
    k.tag_initinfo = hvx::name("initinfo");
    k.noname = hvx::name("noname");
    return k;
}

py::object now(const Kit &k) {
    return k.get_time();
}

// The argument when it tests true, else the default.
py::handle given_or(py::handle value, py::handle dflt) {
    // A truth test that raises propagates. Empty texts and none both select the default, so
    // QoHandler(tag="") still gets the tag "qohandler".
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) {
        throw py::error_already_set();
    }
    return r != 0 ? value : dflt;
}

}  // namespace

PYBIND11_MODULE(handlers, m) {
    py::object base = py::module_::import("kelvor.halvex.toplevel.brastel").attr("Brastel");
    // Applies to functions pybind11 defines while this object lives, leaving their docstrings
    // without generated signatures.
    py::options options;
    options.disable_function_signatures();
    m.doc() = kModuleDoc;
    const Kit kit = make_kit();

    // QoHandler
    py::object qohandler = hvx::make_class(m, "QoHandler", py::make_tuple(base), {}, kQoHandlerDoc);
    hvx::def_bound_init(qohandler, hvx::Binder("QoHandler.__init__", {{"tag", py::none()}}),
                        [kit](py::object self, const auto &v) {
                            hvx::set_field(self, kit.tag, given_or(v[0], kit.tag_qohandler));
                            // The clock is read twice in a row, so runtime at construction is the
                            // difference of two nearly equal readings, computed with the
                            // subtraction of get_time's own values.
                            py::object started = now(kit);
                            hvx::set_field(self, kit.starttime, started);
                            hvx::set_field(self, kit.name, kit.empty);
                            hvx::set_field(self, kit.condition, kit.empty);
                            // No run information is attached at construction, which matches the
                            // schema's minOccurs="0" for runinfo.
                            hvx::set_field(self, kit.runinfo, py::none());
                            py::object stopped = now(kit);
                            hvx::set_field(self, kit.stoptime, stopped);
                            hvx::set_field(self, kit.runtime, stopped - started);
                        });
    // Only `name` and `condition` are accepted and checked as text; keys the validator lets
    // through but not listed here are not stored.
    hvx::def_validated_set_args(
        qohandler, "QoHandler",
        hvx::ValidatedCopy({{"name", hvx::text_type()}, {"condition", hvx::text_type()}}),
        "set_args(**kwargs)\n\nSet `name` and `condition` (text), each when given.");

    // DovrikHandlerInitInfo
    py::object initinfo = hvx::make_class(m, "DovrikHandlerInitInfo", py::make_tuple(base), {}, kInitInfoDoc);
    hvx::def_bound_init(initinfo, hvx::Binder("DovrikHandlerInitInfo.__init__", {}),
                        [kit](py::object self, const auto &) {
                            hvx::set_field(self, kit.tag, kit.tag_initinfo);
                            // LogFile is called per instance, so no two init informations share
                            // one log-file reference.
                            hvx::set_field(self, kit.logfile, kit.logfile_cls());
                        });

    // DovrikHandlerSection
    py::object section = hvx::make_class(m, "DovrikHandlerSection", py::make_tuple(base), {}, kSectionDoc);
    hvx::def_bound_init(
        section, hvx::Binder("DovrikHandlerSection.__init__", {{"tag", py::none()}, {"name", py::none()}}),
        [kit, initinfo](py::object self, const auto &v) {
            hvx::set_field(self, kit.tag, given_or(v[0], kit.tag_section));
            hvx::set_field(self, kit.name, given_or(v[1], kit.noname));
            py::object started = now(kit);
            hvx::set_field(self, kit.starttime, started);
            // The error stays none until something sets it, which is why the class docstring lists
            // it "once set".
            hvx::set_field(self, kit.error, py::none());
            py::object stopped = now(kit);
            hvx::set_field(self, kit.stoptime, stopped);
            hvx::set_field(self, kit.runtime, stopped - started);
            // RunInfo is resolved at this call, so a section gets whatever class the runinfo
            // package exposes at construction time.
            hvx::set_field(self, kit.runinfo, kit.run_info());
            // The captured DovrikHandlerInitInfo class is called anew, giving each section its own
            // init information and hence its own LogFile.
            hvx::set_field(self, kit.initinfo, initinfo());
        });
    hvx::def_bound(section, "__repr__", hvx::Binder("DovrikHandlerSection.__repr__"),
                   [kit](py::handle self, hvx::Binder::Bound &) {
                       // Tag and name are read when repr runs, so later changes show. A default
                       // section gives DovrikHandlerSection(tag='dovrikhandler', name='noname').
                       return hvx::concat_text({"DovrikHandlerSection(tag='", hvx::get_field(self, kit.tag),
                                                "', name='", hvx::get_field(self, kit.name), "')"});
                   });
}
