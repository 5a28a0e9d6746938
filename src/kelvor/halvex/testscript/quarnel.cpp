// One section of a testcase, a subtest or a test script: setup, cleanup, a
// custom section, or one of the four common sections of a script.
//
// A section is written through its `children` list: its other fields
// (`extra` above all) never reach the report.
#include "hvx/fastpath.hpp"
#include "hvx/fields.hpp"
#include "hvx/msgtext.hpp"
#include "hvx/pyclass.hpp"
#include "hvx/signature.hpp"
#include "script_kit.hpp"

namespace sk = scriptkit;

namespace {

// Defines Quarnel, a section element derived from Brastel. Its constructor fills every reported
// field with new defaults, set_args validates a dictionary and applies its keys one field at a
// time, and add/get methods manage two child lists: subsections (Rastavel) in rastavels and steps
// (Zorbel) in zorbels. The tag given to the constructor always becomes the name, but it stays the
// tag only if it is in valid_section_tags; any other tag makes a custom section tagged 'section',
// the only kind set_args may rename. Subsections are looked up by the 'name' entry of their
// identifier, steps by their id attribute. All methods share one Kit of imported classes,
// validation specs and attribute names, built when the module loads.
constexpr const char *kDoc = R"doc(One section of a testcase, subtest or test script.

Its tag tells the kind: 'setup', 'cleanup', 'section' (a custom section) or
one of the common sections of a script ('commonSetup', 'commonVerify',
'commonCleanup', 'commonModify'). Common sections hold subsections, the
others hold steps.

Class based on the following schema definition

    <xs:element name="section">
      <xs:complexType>
        <xs:sequence>
          <xs:element name="starttime" type="xs:dateTime"/>
          <xs:element name="name" type="xs:string"/>
          <xs:element name="description" type="xs:string"/>
          <xs:element ref="xref"/>
          <xs:element ref="logfile"/>
          <xs:element ref="runinfo"/>
          <xs:element ref="checkpoint" minOccurs="0" maxOccurs="unbounded"/>
          <xs:element ref="result"/>
          <xs:element name="stoptime" type="xs:dateTime"/>
          <xs:element name="runtime" type="xs:string" minOccurs="0"/>
          <xs:element ref="qohandler" minOccurs="0" maxOccurs="unbounded"/>
          <xs:element ref="pause" minOccurs="0"/>
          <xs:element ref="subSection" minOccurs="0" maxOccurs="unbounded"/>
          <xs:element ref="step" minOccurs="0" maxOccurs="unbounded"/>
        </xs:sequence>
      </xs:complexType>
    </xs:element>

Attributes
----------
children : list
    The fields written to the report, in order.
common_section_tags : list
    The tags of the common sections of a test script.
valid_section_tags : list
    The tags a section keeps; any other tag argument makes a custom section.
name : str
    The section's name; a custom section may be renamed by set_args.
extra : dict
    Extra information ('description', 'module'), never written as such.
)doc";

// Built once at module load; the three spec lists start empty and are filled in the module body
// before any method is bound.
struct Kit {
    py::object validate = hvx::import_attr("kelvor.halvex.utils.lunteg", "Lunteg").attr("validate");
    py::object result_class = hvx::import_attr("kelvor.halvex.testscript.result", "Result");
    py::object zorbel_class = hvx::import_attr("kelvor.halvex.testscript.zorbel", "Zorbel");
    py::object rastavel_class = hvx::import_attr("kelvor.halvex.testscript.rastavel", "Rastavel");
    py::object xref_class = hvx::import_attr("kelvor.halvex.dovrik", "XRef");
    py::object logfile_class = hvx::import_attr("kelvor.halvex.dovrik", "LogFile");
    py::object checkpoint_class = hvx::import_attr("kelvor.halvex.dovrik", "Checkpoint");
    hvx::LateAttr runinfo_class{"kelvor.halvex.runinfo", "RunInfo"};
    hvx::ModuleAttr get_time{"kelvor.utils.utils", "get_time"};
    py::list set_args_spec;
    py::list rastavel_spec;
    py::list zorbel_spec;
    // Fields, in first-assignment order, then other names.
    hvx::Name name{"name"}, tag{"tag"}, starttime{"starttime"}, xref{"xref"}, logfile{"logfile"},
        runinfo{"runinfo"}, checkpoints{"checkpoints"}, result{"result"}, stoptime{"stoptime"},
        runtime{"runtime"}, qohandlers{"qohandlers"}, pause{"pause"}, rastavels{"rastavels"},
        zorbels{"zorbels"}, extra{"extra"};
    hvx::Name valid_section_tags{"valid_section_tags"}, checkpoint{"checkpoint"}, description{"description"},
        module{"module"}, file{"file"}, id{"id"}, attrs{"attrs"}, set_args{"set_args"},
        isstopped{"isstopped"};
    hvx::Name section{"section"}, empty{""};
};

// Each section gets its own XRef, LogFile, RunInfo and Result objects and its own empty lists and
// dict, so no two sections share a mutable field.
void construct(const Kit &k, py::object self, py::object tag) {
    // The tag argument always names the section; only a known section tag
    // is kept as the tag, any other makes a custom section.
    hvx::set_attr(self, k.name, tag);
    // valid_section_tags is read through self, so a subclass that overrides the class attribute
    // changes which tags are kept.
    bool known = sk::contains(hvx::get_attr(self, k.valid_section_tags), tag);
    // Example: tag 'setup' gives name 'setup' and tag 'setup'; tag 'my_check' gives name
    // 'my_check' and tag 'section'.
    hvx::set_attr(self, k.tag, known ? py::handle(tag) : py::handle(k.section));
    hvx::set_attr(self, k.starttime, k.get_time());
    hvx::set_attr(self, k.xref, hvx::call(k.xref_class));
    hvx::set_attr(self, k.logfile, hvx::call(k.logfile_class));
    hvx::set_attr(self, k.runinfo, k.runinfo_class());
    hvx::set_attr(self, k.checkpoints, py::list());
    hvx::set_attr(self, k.result, hvx::call(k.result_class));
    hvx::set_attr(self, k.stoptime, k.get_time());
    // runtime and pause start as None; set_args never fills them.
    hvx::set_attr(self, k.runtime, py::none());
    hvx::set_attr(self, k.qohandlers, py::list());
    hvx::set_attr(self, k.pause, py::none());
    hvx::set_attr(self, k.rastavels, py::list());
    hvx::set_attr(self, k.zorbels, py::list());
    // extra must be a dict: set_args writes description into it in place, and the description and
    // module properties read from it.
    hvx::set_attr(self, k.extra, py::dict());
}

// Validation first; then each key takes effect in turn, so a failing key
// leaves the ones before it applied. `qohandlers`, `rastavels` and `pause`
// are checked but change nothing: the fields they name are filled by their
// own requests, never from a dictionary.
void set_args(const Kit &k, py::object self, py::dict kwargs) {
    hvx::validate(k.validate, k.set_args_spec, kwargs);
    py::handle value;
    // lookup gives a null handle when the key is absent, so each block runs only for keys actually
    // present in kwargs.
    if ((value = hvx::lookup(kwargs, k.name))) {
        // Setup, cleanup and common sections are known by their tag.
        if (sk::equals(hvx::get_attr(self, k.tag), k.section)) {
            // For any other tag a given name is dropped, and the section keeps the name it was
            // built with.
            hvx::set_attr(self, k.name, value);
        }
    }
    // These three objects are kept, not replaced: each receives its dictionary as keyword
    // arguments to its own set_args, so a non-mapping value fails there with a TypeError.
    for (const hvx::Name *key : {&k.xref, &k.logfile, &k.runinfo}) {
        if ((value = hvx::lookup(kwargs, *key))) {
            sk::hand_on(hvx::get_attr(self, *key), k.set_args, value);
        }
    }
    // Each call that carries a checkpoint appends one new Checkpoint built from that dictionary's
    // entries, so repeated calls add up.
    if ((value = hvx::lookup(kwargs, k.checkpoint))) {
        py::object checkpoint = sk::call_named(k.checkpoint_class, value);
        sk::append(hvx::get_attr(self, k.checkpoints), checkpoint);
    }
    if ((value = hvx::lookup(kwargs, k.result))) {
        sk::hand_on(hvx::get_attr(self, k.result), k.set_args, value);
    }
    // extra replaces the whole dictionary, and the description step below then writes into the new
    // one. When both are given, description overrides any 'description' entry inside extra.
    if ((value = hvx::lookup(kwargs, k.extra))) {
        hvx::set_attr(self, k.extra, value);
    }
    if ((value = hvx::lookup(kwargs, k.description))) {
        // A falsy value such as '' is stored as the empty string.
        py::handle text = sk::truthy(value) ? value : py::handle(k.empty);
        sk::set_item(hvx::get_attr(self, k.extra), k.description, text);
    }
}

// The new subsection gets the name both as its name attribute and as attrs['name'] of its
// identifier, which is the entry get_rastavel matches. The whole kwargs dictionary, name included,
// then goes to the subsection's own set_args.
py::object add_rastavel(const Kit &k, py::object self, py::dict kwargs) {
    hvx::validate(k.validate, k.rastavel_spec, kwargs);
    py::object subsection = hvx::call(k.rastavel_class);
    // name is required by rastavel_spec, so validation has already failed if it is missing.
    py::handle name = hvx::lookup(kwargs, k.name);
    hvx::set_attr(subsection, k.name, name);
    sk::set_item(hvx::get_attr(hvx::get_attr(subsection, k.id), k.attrs), k.name, name);
    sk::hand_on(subsection, k.set_args, kwargs);
    // Appended only after the subsection's set_args succeeds, so a failure there leaves rastavels
    // unchanged.
    sk::append(hvx::get_attr(self, k.rastavels), subsection);
    return subsection;
}

// A subsection is found by its identifier's name, which a later rename of
// the subsection leaves as it was.
py::object get_rastavel(const Kit &k, py::object self, py::object tcid) {
    // Equality against tcid decides the match. Example: tcid 's1' returns the first subsection
    // whose attrs['name'] == 's1', and None when there is none.
    return sk::first_match(hvx::get_attr(self, k.rastavels), tcid, [&](py::handle subsection) {
        py::object attrs = hvx::get_attr(hvx::get_attr(subsection, k.id), k.attrs);
        // Calls PyObject_GetItem directly, so a KeyError can be told apart and cleared without
        // building a C++ exception; any other error propagates.
        PyObject *name = PyObject_GetItem(attrs.ptr(), k.name.ptr());
        if (name == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) {
                throw py::error_already_set();
            }
            // No identifier name: nothing to match.
            PyErr_Clear();
            return py::object();
        }
        // GetItem returned a new reference, which the object now owns.
        return py::reinterpret_steal<py::object>(name);
    });
}

// An entry of `extra`; the empty text when it cannot be read for any reason.
py::object extra_entry(const Kit &k, py::object self, const hvx::Name &key) {
    // Only ordinary exceptions fall back to '': a missing key, or an extra that cannot be
    // subscripted. KeyboardInterrupt and SystemExit are re-raised.
    try {
        return sk::get_item(hvx::get_attr(self, k.extra), key);
    } catch (py::error_already_set &e) {
        if (!sk::ordinary(e)) {
            throw;
        }
        return k.empty.str();
    }
}

}  // namespace

PYBIND11_MODULE(quarnel, m) {
    // Brastel is the only base class of Quarnel.
    py::object brastel = hvx::import_attr("kelvor.halvex.toplevel.brastel", "Brastel");
    // Handler elements are appended to a section by their own request; the
    // module is loaded with the section all the same.
    py::module_::import("kelvor.halvex.handlers");
    py::options options;
    options.disable_function_signatures();

    auto kit = std::make_shared<Kit>();
    Kit &k = *kit;

    py::object builtins = py::module_::import("builtins");
    py::object str_type = builtins.attr("str");
    py::object dict_type = builtins.attr("dict");
    // The 0 marks each key as optional, so set_args accepts any subset of these keys. Values are
    // checked against the builtin str or dict type.
    for (auto [key, type] : {std::pair{"xref", dict_type},
                             {"logfile", dict_type},
                             {"runinfo", dict_type},
                             {"checkpoint", dict_type},
                             {"result", dict_type},
                             {"qohandlers", dict_type},
                             {"pause", str_type},
                             {"rastavels", dict_type},
                             {"extra", dict_type},
                             {"description", str_type}}) {
        k.set_args_spec.append(hvx::rule(key, 0, type));
    }
    // name is the only required key for a new subsection; variance, xref and id are optional.
    k.rastavel_spec.append(hvx::rule("variance", 0, str_type));
    k.rastavel_spec.append(hvx::rule("name", 1, str_type));
    k.rastavel_spec.append(hvx::rule("xref", 0, dict_type));
    k.rastavel_spec.append(hvx::rule("id", 0, dict_type));
    // A step added directly to the section needs both an id and a name.
    k.zorbel_spec.append(hvx::rule("id", 1, str_type));
    k.zorbel_spec.append(hvx::rule("name", 1, str_type));

    py::list children;
    // The report writes these fields in this order. 'description' here resolves to the description
    // property below, which reads extra.
    for (const char *child :
         {"starttime", "name", "description", "xref", "logfile", "runinfo", "checkpoints", "result",
          "stoptime", "runtime", "qohandlers", "pause", "rastavels", "zorbels"}) {
        children.append(hvx::name(child));
    }
    py::list common_tags;
    for (const char *tag : {"commonSetup", "commonVerify", "commonCleanup", "commonModify"}) {
        common_tags.append(hvx::name(tag));
    }
    // Gives seven tags: the three basic ones followed by the four common ones. The common list
    // itself is also published as common_section_tags.
    py::list valid_tags;
    for (const char *tag : {"setup", "cleanup", "section"}) {
        valid_tags.append(hvx::name(tag));
    }
    for (py::handle tag : common_tags) {
        valid_tags.append(tag);
    }
    py::object cls = hvx::make_class(
        m, "Quarnel", py::make_tuple(brastel),
        {{"children", children}, {"common_section_tags", common_tags}, {"valid_section_tags", valid_tags}},
        kDoc);

    // The tag defaults to 'section', which makes a custom section whose name is also 'section'.
    sk::def_fast(cls, "__init__", "Quarnel.__init__", {{"tag", k.section.str()}},
                 [kit](py::object self, const sk::Args &values) { construct(*kit, self, values[0]); });
    sk::def_fast_keywords(
        cls, "set_args", "Quarnel.set_args",
        [kit](py::object self, py::dict kwargs) {
            // Returns None explicitly because the lambda's return value is what Python receives.
            set_args(*kit, self, kwargs);
            return py::none();
        },
        "set_args(**kwargs)\n\nValidate the named values, then apply the ones given: name (custom sections\n"
        "only), xref, logfile, runinfo, checkpoint (one more checkpoint), result, extra\n"
        "and description (kept in extra).");
    sk::def_fast_keywords(
        cls, "add_rastavel", "Quarnel.add_rastavel",
        [kit](py::object self, py::dict kwargs) { return add_rastavel(*kit, self, kwargs); },
        "add_rastavel(**kwargs)\n\nCreate a subsection named by `name` (required), set it up with the named\n"
        "values, append it and return it.");
    sk::def_fast(
        cls, "get_rastavel", "Quarnel.get_rastavel", {{"tcid", py::object()}},
        [kit](py::object self, const sk::Args &values) { return get_rastavel(*kit, self, values[0]); },
        "The first subsection whose identifier's name equals `tcid`, or None.");
    // These steps belong to the section itself and are kept apart from the steps inside its
    // subsections.
    sk::def_steps(
        cls, "Quarnel", kit->validate, kit->zorbel_spec, kit->zorbel_class,
        "add_zorbel(**kwargs)\n\nCreate a step directly in the section (id and name are required), set it "
        "up\n"
        "with the named values, append it and return it.",
        "The first step directly in the section whose id equals `tsid`, or None.");
    sk::def_fast(
        cls, "is_last_rastavel_closed", "Quarnel.is_last_rastavel_closed", {},
        [kit](py::object self, const sk::Args &) {
            // Only the last subsection's isstopped() is called; earlier ones are not checked. An
            // empty list gives True.
            return py::bool_(sk::last_is_stopped(hvx::get_attr(self, kit->rastavels), kit->isstopped));
        },
        "True when the section has no subsection or its last one is stopped.");
    sk::def_fast(cls, "__repr__", "Quarnel.__repr__", {},
                 [kit](py::object self, const sk::Args &) -> py::object {
                     py::object tag = hvx::get_attr(self, kit->tag);
                     py::object name = hvx::get_attr(self, kit->name);
                     // An empty or None name is printed as name=''.
                     if (sk::truthy(name)) {
                         return hvx::concat_text({"Quarnel(tag='", tag, "', name='", name, "')"});
                     }
                     return hvx::concat_text({"Quarnel(tag='", tag, "', name='')"});
                 });
    sk::def_property(
        cls, "description", [kit](py::object self) { return extra_entry(*kit, self, kit->description); },
        "The 'description' entry of extra; '' when there is none.");
    // Reads self.xref.file on each access, so it reflects what set_args last handed to the XRef.
    sk::def_property(
        cls, "path",
        [kit](py::object self) { return hvx::get_attr(hvx::get_attr(self, kit->xref), kit->file); },
        "The source file of the cross reference.");
    sk::def_property(
        cls, "module", [kit](py::object self) { return extra_entry(*kit, self, kit->module); },
        "The 'module' entry of extra; '' when there is none.");
}
