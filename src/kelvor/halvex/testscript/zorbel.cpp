// One step of a test script: under a section, a common subsection or another
// step, to any depth.
//
// The step has no child list of its own: the generic rule writes its fields
// in the order the constructor first assigns them, so that order is the
// report's and must not change.
#include "hvx/fastpath.hpp"
#include "hvx/fields.hpp"
#include "hvx/pyclass.hpp"
#include "hvx/signature.hpp"
#include "script_kit.hpp"

namespace sk = scriptkit;

namespace {

// Class docstring handed to make_class at 182. Its schema lists the fields in the order construct
// first assigns them, leaving out tag, with the nested steps last.
constexpr const char *kDoc = R"doc(One step of a test script.

Steps nest: a step holds the steps run inside it in `zorbels`.

Class based on the following schema definition

    <xs:element name="step">
      <xs:complexType>
        <xs:sequence>
          <xs:element name="name" type="xs:string"/>
          <xs:element name="id" type="xs:string"/>
          <xs:element name="index" type="xs:string"/>
          <xs:element name="description" type="xs:string"/>
          <xs:element name="continue_" type="xs:boolean"/>
          <xs:element name="starttime" type="xs:dateTime"/>
          <xs:element ref="xref"/>
          <xs:element ref="logfile"/>
          <xs:element ref="runinfo"/>
          <xs:element ref="result"/>
          <xs:element name="stoptime" type="xs:dateTime"/>
          <xs:element name="runtime" type="xs:string" minOccurs="0"/>
          <xs:element name="extra" type="xs:string"/>
          <xs:element ref="step" minOccurs="0" maxOccurs="unbounded"/>
        </xs:sequence>
      </xs:complexType>
    </xs:element>

Attributes
----------
name : str
    The step's name; 'step' until set_args names it.
id : str
    Identifier among its siblings. Default = 'step1'
index : str
    Default = '0'
description : str
    Holds the step's name once set_args gives one.
continue_ : bool
    Default = False
extra : dict
    Extra information, never read by the report ('description', and 'line'
    with the source file of the cross reference).
zorbels : list
    The steps run inside this one.
)doc";

// Imported classes, helpers and interned names, made once when the module loads. They are shared
// through the shared_ptr at 158, which every method lambda captures, so the kit lives as long as
// those methods.
struct Kit {
    py::object validate = hvx::import_attr("kelvor.halvex.utils.lunteg", "Lunteg").attr("validate");
    py::object result_class = hvx::import_attr("kelvor.halvex.testscript.result", "Result");
    py::object xref_class = hvx::import_attr("kelvor.halvex.dovrik", "XRef");
    py::object logfile_class = hvx::import_attr("kelvor.halvex.dovrik", "LogFile");
    hvx::LateAttr runinfo_class{"kelvor.halvex.runinfo", "RunInfo"};
    hvx::ModuleAttr get_time{"kelvor.utils.utils", "get_time"};
    // Filled at 175 with one rule per key that set_args accepts. The validator checks kwargs
    // against it before any field changes.
    py::list set_args_spec;
    // Rules for add_zorbel: only id and name, both registered with flag 1 and text type at
    // 177-178.
    py::list add_spec;
    py::object zorbel_class;
    // Fields, in their first-assignment (XML) order, then other names.
    hvx::Name name{"name"}, tag{"tag"}, id{"id"}, index{"index"}, description{"description"},
        continue_{"continue_"}, starttime{"starttime"}, xref{"xref"}, logfile{"logfile"}, runinfo{"runinfo"},
        result{"result"}, stoptime{"stoptime"}, runtime{"runtime"}, extra{"extra"}, zorbels{"zorbels"};
    // valid_section_tags is the class attribute read at 86. file and line carry the cross
    // reference's source file into extra at 130.
    hvx::Name valid_section_tags{"valid_section_tags"}, set_args{"set_args"}, file{"file"}, line{"line"};
    // Default values: 'step' for the tag and the constructor argument, 'step1' for the id, '0' for
    // the index, and '' for the description and an empty description in extra.
    hvx::Name step{"step"}, step1{"step1"}, zero{"0"}, empty{""};
};

// Assigns every field once, and this first-assignment order becomes the instance dictionary's key
// order that the report follows. Reassigning a key later keeps its position.
void construct(const Kit &k, py::object self, py::object tag) {
    hvx::set_attr(self, k.name, py::none());
    // Only a valid step tag is kept as the tag; any other argument only
    // names the step.
    if (sk::contains(hvx::get_attr(self, k.valid_section_tags), tag)) {
        // valid_tags holds only 'step'. So Zorbel() and Zorbel('login') both get tag 'step', and
        // the second one is named 'login'.
        hvx::set_attr(self, k.tag, tag);
    } else {
        hvx::set_attr(self, k.tag, k.step);
    }
    // The name is the raw constructor argument, whatever the tag check decided.
    hvx::set_attr(self, k.name, tag);
    hvx::set_attr(self, k.id, k.step1);
    hvx::set_attr(self, k.index, k.zero);
    hvx::set_attr(self, k.description, k.empty);
    hvx::set_attr(self, k.continue_, py::bool_(false));
    // Both times come from get_time here. The base's start and stop restamp them later, and stop
    // also fills runtime.
    hvx::set_attr(self, k.starttime, k.get_time());
    // Each step gets its own fresh XRef, LogFile, RunInfo and Result. set_args later configures
    // these objects in place rather than replacing them.
    hvx::set_attr(self, k.xref, hvx::call(k.xref_class));
    hvx::set_attr(self, k.logfile, hvx::call(k.logfile_class));
    hvx::set_attr(self, k.runinfo, k.runinfo_class());
    hvx::set_attr(self, k.result, hvx::call(k.result_class));
    hvx::set_attr(self, k.stoptime, k.get_time());
    // None until a stop computes it. A None field is skipped when writing, which matches runtime
    // being optional in the schema.
    hvx::set_attr(self, k.runtime, py::none());
    hvx::set_attr(self, k.extra, py::dict());
    // The list of nested steps. add_zorbel appends to it, and each nested step writes itself as a
    // child node.
    hvx::set_attr(self, k.zorbels, py::list());
}

// Validation comes first and changes nothing; the keys then take effect one
// by one, so a failing key leaves the ones before it applied.
void set_args(const Kit &k, py::object self, py::dict kwargs) {
    // Checks the value types registered at 175: text for id, name, index and description, bool for
    // continue_, and dict for xref, logfile, runinfo, result and extra.
    hvx::validate(k.validate, k.set_args_spec, kwargs);
    py::handle value;
    // lookup yields an empty handle for an absent key, so only keys actually given take effect.
    if ((value = hvx::lookup(kwargs, k.id))) {
        hvx::set_attr(self, k.id, value);
    }
    if ((value = hvx::lookup(kwargs, k.name))) {
        // The report shows a step's name as its description.
        hvx::set_attr(self, k.name, value);
        hvx::set_attr(self, k.description, value);
    }
    if ((value = hvx::lookup(kwargs, k.index))) {
        hvx::set_attr(self, k.index, value);
    }
    if ((value = hvx::lookup(kwargs, k.continue_))) {
        hvx::set_attr(self, k.continue_, value);
    }
    if ((value = hvx::lookup(kwargs, k.xref))) {
        // The given dict goes to the existing XRef's set_args, so the field keeps the same object.
        // For example, xref={'file': 'a.py'} also sets extra['line'] to 'a.py'.
        sk::hand_on(hvx::get_attr(self, k.xref), k.set_args, value);
        // The source file is also kept in extra, under "line".
        if (sk::contains(value, k.file)) {
            sk::set_item(hvx::get_attr(self, k.extra), k.line, sk::get_item(value, k.file));
        }
    }
    if ((value = hvx::lookup(kwargs, k.logfile))) {
        sk::hand_on(hvx::get_attr(self, k.logfile), k.set_args, value);
    }
    if ((value = hvx::lookup(kwargs, k.runinfo))) {
        sk::hand_on(hvx::get_attr(self, k.runinfo), k.set_args, value);
    }
    if ((value = hvx::lookup(kwargs, k.result))) {
        sk::hand_on(hvx::get_attr(self, k.result), k.set_args, value);
    }
    if ((value = hvx::lookup(kwargs, k.extra))) {
        // The extra key replaces the whole dictionary. If the same call also gives extra, a 'line'
        // stored at 130 is dropped, while the description at 147 lands in the new dictionary.
        hvx::set_attr(self, k.extra, value);
    }
    if ((value = hvx::lookup(kwargs, k.description))) {
        // A falsy description is stored as ''.
        py::handle text = sk::truthy(value) ? value : py::handle(k.empty);
        // The description key goes into extra, not into the description field, which holds the
        // name (118).
        sk::set_item(hvx::get_attr(self, k.extra), k.description, text);
    }
}

}  // namespace

PYBIND11_MODULE(zorbel, m) {
    py::object brastel = hvx::import_attr("kelvor.halvex.toplevel.brastel", "Brastel");
    py::options options;
    // Keeps the docstrings exactly as written, with no generated signature lines.
    options.disable_function_signatures();

    auto kit = std::make_shared<Kit>();
    Kit &k = *kit;

    py::object builtins = py::module_::import("builtins");
    py::object str_type = builtins.attr("str");
    py::object dict_type = builtins.attr("dict");
    py::object bool_type = builtins.attr("bool");
    // Ten keys, each paired with the builtin type its value must have.
    for (auto [key, type] : {std::pair{"xref", dict_type},
                             {"id", str_type},
                             {"name", str_type},
                             {"index", str_type},
                             {"continue_", bool_type},
                             {"logfile", dict_type},
                             {"runinfo", dict_type},
                             {"result", dict_type},
                             {"extra", dict_type},
                             {"description", str_type}}) {
        k.set_args_spec.append(hvx::rule(key, 0, type));
    }
    k.add_spec.append(hvx::rule("id", 1, str_type));
    k.add_spec.append(hvx::rule("name", 1, str_type));

    py::list valid_tags;
    // The single accepted tag, which becomes the class attribute valid_section_tags read by
    // construct.
    valid_tags.append(k.step.str());
    py::object cls =
        hvx::make_class(m, "Zorbel", py::make_tuple(brastel), {{"valid_section_tags", valid_tags}}, kDoc);

    // __init__ takes one optional argument, tag, defaulting to 'step'. values[0] is that argument
    // after binding.
    sk::def_fast(cls, "__init__", "Zorbel.__init__", {{"tag", k.step.str()}},
                 [kit](py::object self, const sk::Args &values) { construct(*kit, self, values[0]); });
    sk::def_fast_keywords(
        cls, "set_args", "Zorbel.set_args",
        [kit](py::object self, py::dict kwargs) {
            // set_args returns None to Python.
            set_args(*kit, self, kwargs);
            return py::none();
        },
        "set_args(**kwargs)\n\nValidate the named values, then apply the ones given: id, name (also the\n"
        "description), index, continue_, xref, logfile, runinfo, result, extra and\n"
        "description (kept in extra).");
    k.zorbel_class = cls;
    // Adds add_zorbel, which checks its named values with add_spec (id and name required, per its
    // docstring), and a lookup of a direct child step by tsid.
    sk::def_steps(
        cls, "Zorbel", kit->validate, kit->add_spec, cls,
        "add_zorbel(**kwargs)\n\nCreate a step inside this one (id and name are required), set it up with\n"
        "the named values, append it and return it.",
        "The first step directly inside this one whose id equals `tsid`, or None.");
}
