// What testcases and subtests share: times, init and run information, their
// sections, the result, the handler lists, the results-service extras and
// the slice of the log that belongs to them.
//
// The class is never made by itself; its subclasses give the tag and the
// child list that the report writes.
#include "hvx/fastpath.hpp"
#include "hvx/fields.hpp"
#include "hvx/logslice.hpp"
#include "hvx/pyclass.hpp"
#include "hvx/signature.hpp"
#include "script_kit.hpp"

namespace sk = scriptkit;

namespace {

// The docstring lists the fields that every subclass inherits. The tag and the child list the
// report writes come from the subclasses.
constexpr const char *kDoc = R"doc(Common base of the testcase and subtest elements.

Holds the start and stop times, the init information (identifier, title,
description, log file reference), the run information, the sections, the
result, the handler sections and handlers, and the extras for the results
service.

Attributes
----------
initinfo : InitInfo
    Identifier, title and log file reference of the element.
runinfo : RunInfo
sections : list
    Every section of the element, setup and cleanup included, in creation
    order.
result : Result
kavrinhandlers : list
    Handler sections run inside the element.
qohandlers : list
queltextra : dict
    Extra attributes for the results-service record (values upper case);
    None until set_queltextra is called.
extra : dict
    Extra information, never written to the report.
)doc";

// One Kit, shared through a shared_ptr that each method's lambda captures, holds the imported
// classes, the interned names and both validation specs. The module body fills the specs before
// any method can run.
struct Kit {
    // validate is taken from the Lunteg class itself. hvx::validate applies it to a call's named
    // values with one of the spec lists below.
    py::object validate = hvx::import_attr("kelvor.halvex.utils.lunteg", "Lunteg").attr("validate");
    py::object result_class = hvx::import_attr("kelvor.halvex.testscript.result", "Result");
    py::object quarnel_class = hvx::import_attr("kelvor.halvex.testscript.quarnel", "Quarnel");
    hvx::LateAttr initinfo_class{"kelvor.halvex.initinfo", "InitInfo"};
    hvx::LateAttr runinfo_class{"kelvor.halvex.runinfo", "RunInfo"};
    hvx::ModuleAttr get_time{"kelvor.utils.utils", "get_time"};
    hvx::ModuleAttr get_file_size{"kelvor.halvex.utils", "get_file_size"};
    // LoggingMode is read from its module when needed. single_file_mode compares against its
    // SingleFile member.
    hvx::ModuleAttr logging_mode{"kelvor.halvex", "LoggingMode"};
    // set_args_spec holds 23 rules and add_spec holds 4. Both are appended in the module body.
    py::list set_args_spec;
    py::list add_spec;
    // Fields, in first-assignment order, then other names.
    hvx::Name starttime{"starttime"}, initinfo{"initinfo"}, runinfo{"runinfo"}, setup{"setup"}, test{"test"},
        sections{"sections"}, cleanup{"cleanup"}, result{"result"}, kavrinhandlers{"kavrinhandlers"},
        stoptime{"stoptime"}, runtime{"runtime"}, qohandlers{"qohandlers"}, pause{"pause"},
        queltextra{"queltextra"}, extra{"extra"};
    hvx::Name set_args{"set_args"}, scriptname{"scriptname"}, script{"script"}, name{"name"},
        sectionid{"sectionid"}, logfile{"logfile"}, filepath{"filepath"},
        get_logging_mode{"get_logging_mode"}, get_parent{"get_parent"}, isstopped{"isstopped"},
        upper{"upper"}, single_file{"SingleFile"};
    // This is the only handler tag the base lookup accepts. Every other tag gets None.
    hvx::Name kavrin_handler{"kavrinHandler"};
};

// Every list and dict is created new for each instance, so elements never share one. starttime and
// stoptime both read the clock here, each with its own call.
void construct(const Kit &k, py::object self) {
    hvx::set_attr(self, k.starttime, k.get_time());
    hvx::set_attr(self, k.initinfo, k.initinfo_class());
    hvx::set_attr(self, k.runinfo, k.runinfo_class());
    hvx::set_attr(self, k.setup, py::none());
    hvx::set_attr(self, k.test, py::none());
    hvx::set_attr(self, k.sections, py::list());
    hvx::set_attr(self, k.cleanup, py::none());
    // result is a fresh Result object. A later set_args call configures it through its own
    // set_args.
    hvx::set_attr(self, k.result, hvx::call(k.result_class));
    hvx::set_attr(self, k.kavrinhandlers, py::list());
    hvx::set_attr(self, k.stoptime, k.get_time());
    hvx::set_attr(self, k.runtime, py::none());
    hvx::set_attr(self, k.qohandlers, py::list());
    hvx::set_attr(self, k.pause, py::none());
    // queltextra starts as None, so set_queltextra can create the dict on its first call.
    hvx::set_attr(self, k.queltextra, py::none());
    hvx::set_attr(self, k.extra, py::dict());
}

// Each value's upper method is called, so every value passed must have one, such as a str.
// Example: set_queltextra(team='core') and then set_queltextra(area='io') leaves {'team': 'CORE',
// 'area': 'IO'}. Repeating a key overwrites its earlier value.
void set_queltextra(const Kit &k, py::object self, py::dict kwargs) {
    py::object extras = hvx::get_attr(self, k.queltextra);
    // None fails this test, and so does an empty dict. Either way a new dict is stored on the
    // element before any item is written.
    if (!sk::truthy(extras)) {
        extras = py::dict();
        hvx::set_attr(self, k.queltextra, extras);
    }
    for (auto item : kwargs) {
        sk::set_item(extras, item.first, hvx::call_method(item.second, k.upper));
    }
}

// The script record of the parent's init information, or an empty object
// when there is none: no parent yet (the start requests set it after
// set_args), or a parent whose init information has no script record (a
// subtest's testcase).
py::object parent_script(const Kit &k, py::object self) {
    // A missing parent shows up as None from get_parent. A missing attribute shows up as an empty
    // object from lookup_attr. Each check below returns an empty object in its case.
    py::object parent = hvx::call_method(self, k.get_parent);
    if (parent.is_none()) {
        return py::object();
    }
    py::object initinfo = hvx::lookup_attr(parent, k.initinfo);
    if (!initinfo || initinfo.is_none()) {
        return py::object();
    }
    py::object script = hvx::lookup_attr(initinfo, k.script);
    if (!script || script.is_none()) {
        return py::object();
    }
    return script;
}

// Validation first. The init and run information then take the whole set
// (each keeps what it knows); an error in any step leaves the earlier steps
// applied.
void set_args(const Kit &k, py::object self, py::dict kwargs) {
    // All 23 rules have flag 0, so every key is optional and only its type is checked. Validation
    // runs before anything is applied, so a rejected call changes nothing.
    hvx::validate(k.validate, k.set_args_spec, kwargs);
    // The whole dict goes to the init information before the run information.
    sk::hand_on(hvx::get_attr(self, k.initinfo), k.set_args, kwargs);
    sk::hand_on(hvx::get_attr(self, k.runinfo), k.set_args, kwargs);
    py::handle value;
    // The result value, a dict per its rule, goes to the Result's set_args as a single argument.
    if ((value = hvx::lookup(kwargs, k.result))) {
        sk::hand_on(hvx::get_attr(self, k.result), k.set_args, value);
    }
    if ((value = hvx::lookup(kwargs, k.scriptname))) {
        py::object script = parent_script(k, self);
        // When there is no parent script record, scriptname is dropped without an error.
        if (script) {
            hvx::set_attr(script, k.name, value);
        }
    }
    if ((value = hvx::lookup(kwargs, k.extra))) {
        // extra replaces the element's dict as a whole instead of merging into it.
        hvx::set_attr(self, k.extra, value);
    }
}

bool single_file_mode(const Kit &k, py::object self) {
    py::object mode = hvx::call_method(self, k.get_logging_mode);
    // get_logging_mode is called on the element. Its value is compared with
    // LoggingMode.SingleFile.
    return sk::equals(mode, hvx::get_attr(k.logging_mode.get(), k.single_file));
}

// The slice lives in the init information's log file reference and is
// measured only in single-file mode. A size that cannot be read, or a
// "begin" that is no whole number, must not keep the element off its
// client's stack (the start) or on it (the stop): both fall back as every
// other element's slice does.
void start_logfile(const Kit &k, py::object self, py::object filepath) {
    py::object logfile = hvx::get_attr(hvx::get_attr(self, k.initinfo), k.logfile);
    // The mode is read before filepath is stored. The file path is set in every mode, but the
    // begin offset is recorded only in single-file mode.
    bool single = single_file_mode(k, self);
    hvx::set_attr(logfile, k.filepath, filepath);
    if (single) {
        hvx::record_log_begin(k.get_file_size, logfile, filepath);
    }
}

void stop_logfile(const Kit &k, py::object self) {
    py::object logfile = hvx::get_attr(hvx::get_attr(self, k.initinfo), k.logfile);
    if (single_file_mode(k, self)) {
        // The size is recorded against the begin offset stored by start_logfile, so start_logfile
        // must run first.
        hvx::record_log_size(k.get_file_size, logfile);
    }
}

// Only sectionid is required, and it is passed positionally to Quarnel. The full kwargs, sectionid
// included, then go to the section's set_args. Appending the section makes it visible to
// get_quarnel and is_last_quarnel_closed.
py::object add_quarnel(const Kit &k, py::object self, py::dict kwargs) {
    hvx::validate(k.validate, k.add_spec, kwargs);
    py::object section = hvx::call(k.quarnel_class, hvx::lookup(kwargs, k.sectionid));
    sk::hand_on(section, k.set_args, kwargs);
    sk::append(hvx::get_attr(self, k.sections), section);
    return section;
}

}  // namespace

PYBIND11_MODULE(helmrik, m) {
    py::object brastel = hvx::import_attr("kelvor.halvex.toplevel.brastel", "Brastel");
    py::object log_it = hvx::import_attr("kelvor.halvex.toplevel.decorators", "log_it");
    py::options options;
    options.disable_function_signatures();

    auto kit = std::make_shared<Kit>();
    Kit &k = *kit;

    py::object builtins = py::module_::import("builtins");
    py::object str_type = builtins.attr("str");
    py::object dict_type = builtins.attr("dict");
    // unpause is the one key that accepts either an int or a str, so its rule takes a list of
    // types.
    py::list int_or_str;
    int_or_str.append(builtins.attr("int"));
    int_or_str.append(str_type);
    // Rules 1-13 are the init information's keys, 14-20 the run
    // information's; the element itself takes result, scriptname and extra.
    for (auto [key, type] : {std::pair{"description", str_type},
                             {"fwversion", str_type},
                             {"hwversion", str_type},
                             {"swversion", str_type},
                             {"tstversion", str_type},
                             {"platform", str_type},
                             {"interface", str_type},
                             {"logfile", dict_type},
                             {"name", str_type},
                             {"pargs", str_type},
                             {"pallox", str_type},
                             {"xref", dict_type},
                             {"id", dict_type},
                             {"abort", dict_type},
                             {"comment", str_type},
                             {"diag", str_type},
                             {"error", dict_type},
                             {"pelgrun", dict_type},
                             {"pause", dict_type},
                             {"unpause", py::object(int_or_str)},
                             {"result", dict_type},
                             {"scriptname", str_type},
                             {"extra", dict_type}}) {
        // Flag 0 makes the key optional. The type, or list of types, is what validation checks.
        k.set_args_spec.append(hvx::rule(key, 0, type));
    }
    // Flag 1 marks sectionid as required, matching add_quarnel's doc. The other three section keys
    // are optional.
    k.add_spec.append(hvx::rule("sectionid", 1, str_type));
    k.add_spec.append(hvx::rule("name", 0, str_type));
    k.add_spec.append(hvx::rule("xref", 0, dict_type));
    k.add_spec.append(hvx::rule("id", 0, dict_type));

    py::object cls = hvx::make_class(m, "Helmrik", py::make_tuple(brastel), {}, kDoc);

    sk::def_fast(cls, "__init__", "Helmrik.__init__", {},
                 [kit](py::object self, const sk::Args &) { construct(*kit, self); });
    sk::def_fast_keywords(
        cls, "set_queltextra", "Helmrik.set_queltextra",
        [kit](py::object self, py::dict kwargs) {
            // The wrapper returns None explicitly so the Python call has a defined result.
            set_queltextra(*kit, self, kwargs);
            return py::none();
        },
        "set_queltextra(**kwargs)\n\nRecord the named values, upper-cased, as results-service extras; "
        "repeated\n"
        "calls merge.");
    sk::def_fast(
        cls, "start_logfile", "Helmrik.start_logfile", {{"filepath", py::object()}},
        [kit](py::object self, const sk::Args &values) { start_logfile(*kit, self, values[0]); },
        "Point the log file reference at `filepath`; in single-file mode also record\n"
        "where the element's part begins (0 when the size cannot be read).");
    sk::def_fast(
        cls, "stop_logfile", "Helmrik.stop_logfile", {},
        [kit](py::object self, const sk::Args &) { stop_logfile(*kit, self); },
        "In single-file mode, record how many bytes the element's part of the log spans.");
    sk::def_fast_keywords(
        cls, "set_args", "Helmrik.set_args",
        [kit](py::object self, py::dict kwargs) {
            set_args(*kit, self, kwargs);
            return py::none();
        },
        "set_args(**kwargs)\n\nValidate the named values, hand them all to the init information and then to\n"
        "the run information, then apply result, scriptname (to the parent's script\n"
        "record, when there is one) and extra.");
    sk::def_fast(
        cls, "get_quarnel", "Helmrik.get_quarnel", {{"id", py::object()}},
        [kit](py::object self, const sk::Args &values) {
            // The scan is linear and compares each section's name attribute with id. The earliest
            // match wins, even when there are duplicates.
            return sk::first_match(hvx::get_attr(self, kit->sections), values[0],
                                   [&](py::handle section) { return hvx::get_attr(section, kit->name); });
        },
        "The first section whose current name equals `id`, or None.");
    sk::def_fast(
        cls, "is_last_quarnel_closed", "Helmrik.is_last_quarnel_closed", {},
        [kit](py::object self, const sk::Args &) {
            // isstopped is the attribute last_is_stopped reads on the final section.
            return py::bool_(sk::last_is_stopped(hvx::get_attr(self, kit->sections), kit->isstopped));
        },
        "True when the element has no section or its last one is stopped.");
    sk::def_fast_keywords(
        cls, "add_quarnel", "Helmrik.add_quarnel",
        [kit](py::object self, py::dict kwargs) { return add_quarnel(*kit, self, kwargs); },
        "add_quarnel(**kwargs)\n\nCreate a section from `sectionid` (required), set it up with the named\n"
        "values, append it and return it.");
    // Traced in the log like the requests: the wrapper binds as a function.
    sk::def_fast(
        cls, "get_dovrikhandler", "Helmrik.get_dovrikhandler",
        {{"tag", py::object()}, {"name", py::object()}},
        [kit](py::object self, const sk::Args &values) -> py::object {
            // Any tag other than 'kavrinHandler' returns None without scanning. Subclasses that
            // have more handler lists define their own lookup.
            if (!sk::equals(values[0], kit->kavrin_handler)) {
                return py::none();
            }
            return sk::first_match(hvx::get_attr(self, kit->kavrinhandlers), values[1],
                                   [&](py::handle section) { return hvx::get_attr(section, kit->name); });
        },
        "The first handler section of the tag 'kavrinHandler' with that name, or None.");
    // The wrapping must follow the def_fast above, because it replaces the attribute that call
    // just created.
    py::setattr(cls, "get_dovrikhandler", log_it(py::getattr(cls, "get_dovrikhandler")));
}
