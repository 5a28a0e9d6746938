// One subsection of a common section (common setup, verify, cleanup or
// modify) of a test script.
//
// Like the step, it is written by the generic rule in the order its
// constructor first assigns its fields.
#include "hvx/fastpath.hpp"
#include "hvx/fields.hpp"
#include "hvx/msgtext.hpp"
#include "hvx/pyclass.hpp"
#include "hvx/signature.hpp"
#include "script_kit.hpp"

namespace sk = scriptkit;

namespace {

// Defines Rastavel, a subsection class derived from Brastel that a section's add_rastavel creates
// and that holds its own steps. Its constructor assigns every field in schema order, creating a
// new XRef, Id, LogFile, RunInfo and Result, and sets runtime to stoptime minus starttime.
// set_args validates a dictionary, then replaces the plain fields (name, description, extra) or
// hands sub-dictionaries to the contained objects' own set_args. The run information always
// receives the whole dictionary. The 'name' entry of id.attrs identifies the subsection for
// lookups and is also shown by __repr__.
constexpr const char *kDoc = R"doc(A subsection of a common section of a test script.

Class based on the following schema definition

    <xs:element name="subSection">
      <xs:complexType>
        <xs:sequence>
          <xs:element name="starttime" type="xs:dateTime"/>
          <xs:element ref="xref"/>
          <xs:element ref="id"/>
          <xs:element name="name" type="xs:string"/>
          <xs:element name="description" type="xs:string"/>
          <xs:element ref="logfile"/>
          <xs:element ref="runinfo"/>
          <xs:element ref="result"/>
          <xs:element name="stoptime" type="xs:dateTime"/>
          <xs:element name="runtime" type="xs:string"/>
          <xs:element ref="step" minOccurs="0" maxOccurs="unbounded"/>
          <xs:element name="extra" type="xs:string"/>
        </xs:sequence>
      </xs:complexType>
    </xs:element>

Attributes
----------
valid_parents : list
    Tags of the sections a subsection may be opened in.
id : Id
    Its "name" attribute identifies the subsection inside its section.
name : str
description : str
zorbels : list
    The steps of the subsection.
extra : dict
    Extra information ('module'), never written to the report.
)doc";

// Shared by all methods through the pointer each lambda captures; set_args_spec and add_spec are
// filled in the module body before binding.
struct Kit {
    py::object validate = hvx::import_attr("kelvor.halvex.utils.lunteg", "Lunteg").attr("validate");
    py::object result_class = hvx::import_attr("kelvor.halvex.testscript.result", "Result");
    py::object zorbel_class = hvx::import_attr("kelvor.halvex.testscript.zorbel", "Zorbel");
    py::object xref_class = hvx::import_attr("kelvor.halvex.dovrik", "XRef");
    py::object logfile_class = hvx::import_attr("kelvor.halvex.dovrik", "LogFile");
    // Called in construct, so each subsection gets its own Id object.
    hvx::LateAttr id_class{"kelvor.halvex.initinfo.id", "Id"};
    hvx::LateAttr runinfo_class{"kelvor.halvex.runinfo", "RunInfo"};
    hvx::ModuleAttr get_time{"kelvor.utils.utils", "get_time"};
    py::list set_args_spec;
    py::list add_spec;
    // Fields, in their first-assignment (XML) order, then other names.
    hvx::Name tag{"tag"}, starttime{"starttime"}, xref{"xref"}, id{"id"}, name{"name"},
        description{"description"}, logfile{"logfile"}, runinfo{"runinfo"}, result{"result"},
        stoptime{"stoptime"}, runtime{"runtime"}, zorbels{"zorbels"}, extra{"extra"};
    hvx::Name set_args{"set_args"}, attrs{"attrs"}, file{"file"}, module{"module"}, empty{""};
};

// The report follows first-assignment order, so moving one of these assignments reorders the
// written subsection.
void construct(const Kit &k, py::object self, py::object tag) {
    hvx::set_attr(self, k.tag, tag);
    hvx::set_attr(self, k.starttime, k.get_time());
    hvx::set_attr(self, k.xref, hvx::call(k.xref_class));
    hvx::set_attr(self, k.id, k.id_class());
    // name and description start as ''; a section's add_rastavel then sets the name.
    hvx::set_attr(self, k.name, k.empty);
    hvx::set_attr(self, k.description, k.empty);
    hvx::set_attr(self, k.logfile, hvx::call(k.logfile_class));
    hvx::set_attr(self, k.runinfo, k.runinfo_class());
    hvx::set_attr(self, k.result, hvx::call(k.result_class));
    hvx::set_attr(self, k.stoptime, k.get_time());
    // Both read back from the fields, as a subclass may have replaced them.
    py::object stopped = hvx::get_attr(self, k.stoptime);
    py::object started = hvx::get_attr(self, k.starttime);
    // Computed once at construction; set_args never changes the times or recomputes runtime.
    hvx::set_attr(self, k.runtime, stopped - started);
    hvx::set_attr(self, k.zorbels, py::list());
    hvx::set_attr(self, k.extra, py::dict());
}

// set_args_spec is checked first, then present keys are applied in this order. A failure partway
// leaves the earlier keys applied.
void set_args(const Kit &k, py::object self, py::dict kwargs) {
    hvx::validate(k.validate, k.set_args_spec, kwargs);
    py::handle value;
    if ((value = hvx::lookup(kwargs, k.logfile))) {
        sk::hand_on(hvx::get_attr(self, k.logfile), k.set_args, value);
    }
    if ((value = hvx::lookup(kwargs, k.name))) {
        hvx::set_attr(self, k.name, value);
    }
    if ((value = hvx::lookup(kwargs, k.description))) {
        // A falsy description such as '' is stored as the empty string.
        hvx::set_attr(self, k.description, sk::truthy(value) ? value : py::handle(k.empty));
    }
    if ((value = hvx::lookup(kwargs, k.xref))) {
        sk::hand_on(hvx::get_attr(self, k.xref), k.set_args, value);
    }
    // The run information takes whatever it knows of every call.
    sk::hand_on(hvx::get_attr(self, k.runinfo), k.set_args, kwargs);
    if ((value = hvx::lookup(kwargs, k.id))) {
        sk::hand_on(hvx::get_attr(self, k.id), k.set_args, value);
    }
    if ((value = hvx::lookup(kwargs, k.result))) {
        sk::hand_on(hvx::get_attr(self, k.result), k.set_args, value);
    }
    if ((value = hvx::lookup(kwargs, k.extra))) {
        // extra replaces the whole dictionary; the module property reads from the new one.
        hvx::set_attr(self, k.extra, value);
    }
}

// The "name" attribute of the identifier; none when the identifier has no
// such entry (subsections made through a section always have one).
py::object id_name(const Kit &k, py::handle self) {
    // Raises if id or its attrs is missing; only a missing 'name' key becomes None.
    py::object attrs = hvx::get_attr(hvx::get_attr(self, k.id), k.attrs);
    PyObject *value = PyObject_GetItem(attrs.ptr(), k.name.ptr());
    if (value == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_KeyError)) {
            PyErr_Clear();
            return py::none();
        }
        throw py::error_already_set();
    }
    // GetItem returned a new reference, which the object now owns.
    return py::reinterpret_steal<py::object>(value);
}

}  // namespace

PYBIND11_MODULE(rastavel, m) {
    py::object brastel = hvx::import_attr("kelvor.halvex.toplevel.brastel", "Brastel");
    py::options options;
    options.disable_function_signatures();

    auto kit = std::make_shared<Kit>();
    Kit &k = *kit;

    py::object builtins = py::module_::import("builtins");
    py::object str_type = builtins.attr("str");
    py::object dict_type = builtins.attr("dict");
    py::list int_or_str;
    int_or_str.append(builtins.attr("int"));
    int_or_str.append(str_type);
    // Every key is optional (0). unpause accepts an int or a str, given as a list of both types.
    for (auto [key, type] : {std::pair{"logfile", dict_type},
                             {"name", str_type},
                             {"description", str_type},
                             {"xref", dict_type},
                             {"id", dict_type},
                             {"abort", dict_type},
                             {"comment", str_type},
                             {"diag", str_type},
                             {"error", dict_type},
                             {"pelgrun", dict_type},
                             {"pause", dict_type},
                             {"unpause", py::object(int_or_str)},
                             {"extra", dict_type}}) {
        k.set_args_spec.append(hvx::rule(key, 0, type));
    }
    // add_zorbel on a subsection requires both id and name.
    k.add_spec.append(hvx::rule("id", 1, str_type));
    k.add_spec.append(hvx::rule("name", 1, str_type));

    py::list valid_parents;
    for (const char *tag : {"commonSetup", "commonModify", "commonVerify", "commonCleanup"}) {
        valid_parents.append(hvx::name(tag));
    }
    py::object cls =
        hvx::make_class(m, "Rastavel", py::make_tuple(brastel), {{"valid_parents", valid_parents}}, kDoc);

    // The tag defaults to 'subSection'.
    sk::def_fast(cls, "__init__", "Rastavel.__init__", {{"tag", hvx::name("subSection")}},
                 [kit](py::object self, const sk::Args &values) { construct(*kit, self, values[0]); });
    sk::def_fast_keywords(
        cls, "set_args", "Rastavel.set_args",
        [kit](py::object self, py::dict kwargs) {
            set_args(*kit, self, kwargs);
            return py::none();
        },
        "set_args(**kwargs)\n\nValidate the named values, then apply the ones given: logfile, name,\n"
        "description, xref, the whole set to the run information, id, result and extra.");
    sk::def_steps(
        cls, "Rastavel", kit->validate, kit->add_spec, kit->zorbel_class,
        "add_zorbel(**kwargs)\n\nCreate a step in the subsection (id and name are required), set it up with\n"
        "the named values, append it and return it.",
        "The first step of the subsection whose id equals `tsid`, or None.");
    sk::def_fast(
        cls, "__repr__", "Rastavel.__repr__", {}, [kit](py::object self, const sk::Args &) -> py::object {
            // Example: a subsection whose id name is 's1' and whose name is 'Check' prints
            // SubSection(id='s1', name='Check').
            return hvx::concat_text(
                {"SubSection(id='", id_name(*kit, self), "', name='", hvx::get_attr(self, kit->name), "')"});
        });
    sk::def_property(
        cls, "path",
        [kit](py::object self) { return hvx::get_attr(hvx::get_attr(self, kit->xref), kit->file); },
        "The source file of the cross reference.");
    sk::def_property(
        cls, "module",
        [kit](py::object self) -> py::object {
            // Any ordinary exception, such as a missing 'module' key, gives ''. Interrupts and
            // exit requests propagate.
            try {
                return sk::get_item(hvx::get_attr(self, kit->extra), kit->module);
            } catch (py::error_already_set &e) {
                if (!sk::ordinary(e)) {
                    throw;
                }
                return kit->empty.str();
            }
        },
        "The 'module' entry of extra; '' when there is none.");
}
