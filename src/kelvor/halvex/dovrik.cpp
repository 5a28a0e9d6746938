// Small leaf elements that the sections, steps, handler sections and device
// records hold: the log-file reference of a context, the cross reference to
// its source, pauses, checkpoints, error records and images.
//
// The clock, the file-name helper and the logging modes are read from their
// modules when used, so that a replaced one (a fixed clock in a test, say) is
// the one that runs.
#include "hvx/elements.hpp"
#include "hvx/fastpath.hpp"
#include "hvx/fields.hpp"
#include "hvx/pyclass.hpp"
#include "hvx/pyops.hpp"
#include "hvx/signature.hpp"

namespace {

constexpr const char *kModuleDoc = R"doc(dovrik

Infrastructure leaf elements of the detailed report: XRef, LogFile, Pause,
Checkpoint, ErrorType and Image.
)doc";

constexpr const char *kLogFileDoc = R"doc(Log-file reference of a context.

The path of the log file that holds the context's lines and the slice of it
that belongs to the context: "begin" is the byte offset of its first line,
"size" the number of bytes it wrote (-1 until measured).

Class based on the following schema definition

    <xs:element name="logfile">
      <xs:complexType>
        <xs:simpleContent>
          <xs:extension base="xs:string">
            <xs:attribute name="begin" type="xs:string"/>
            <xs:attribute name="size" type="xs:string"/>
          </xs:extension>
        </xs:simpleContent>
      </xs:complexType>
    </xs:element>

The element's text is the file name of `filepath`.
)doc";

constexpr const char *kXRefDoc = R"doc(Cross reference of a context to its source: a file and a line.

Class based on the following schema definition

    <xs:element name="xref">
      <xs:complexType>
        <xs:sequence>
          <xs:element name="file" type="xs:string"/>
          <xs:element name="line" type="xs:string"/>
        </xs:sequence>
      </xs:complexType>
    </xs:element>
)doc";

constexpr const char *kPauseDoc = R"doc(A pause of the test run: its condition, its pause file and its timing.

Children in order: starttime, condition, pausefile, stoptime, runtime. The
first set_args starts the pause; stop() ends it.
)doc";

constexpr const char *kCheckpointDoc = R"doc(A named checkpoint of a section with its result.

Children in order: name, result.
)doc";

constexpr const char *kErrorTypeDoc = R"doc(An error record: its cause ("script", "device" or "info") and a
log-file reference to the error's lines.

Written as an element "error" holding exactly one element "info", the
log-file reference; the cause is not written.
)doc";

constexpr const char *kImageDoc = R"doc(The name and directory of an image.

Children in order: name, directory.
)doc";

// Shared state for every class in this module: imported callables, validation rules, key lists and
// prebuilt name strings. Each method lambda captures its own copy, and copying only duplicates the
// Python handles, so all copies point at the same objects.
struct Kit {
    py::object validate;
    py::object sub_element;
    hvx::ModuleAttr get_file_name{"kelvor.halvex.utils", "get_file_name"};
    hvx::ModuleAttr get_time{"kelvor.utils.utils", "get_time"};
    hvx::ModuleAttr logging_mode{"kelvor.halvex", "LoggingMode"};
    hvx::UnicodeAttrs unicode_attrs{hvx::import_attr("kelvor.halvex.toplevel.brastel", "Brastel")};
    py::object str_type;
    py::list logfile_spec, xref_spec, pause_spec;
    std::vector<py::str> logfile_keys, pause_keys, errortype_keys;
    py::str tag, attrs, filepath, begin, size, file, line, text;
    py::str get_parent, get_logging_mode, single_file, starttime, stoptime, runtime;
    py::str condition, pausefile, name, result, cause, logfile, children, cause_options, directory;
    py::str isstarted, start, generate_dom, empty;
    py::str tag_logfile, tag_xref, tag_pause, tag_checkpoint, tag_error, tag_info, tag_image;
};

// Runs once at module import. The validator, SubElement and the builtin str and int are fetched
// here, while the ModuleAttr members stay unresolved until called.
Kit make_kit() {
    Kit k;
    k.validate = hvx::import_attr("kelvor.halvex.utils.lunteg", "Lunteg").attr("validate");
    k.sub_element = hvx::import_attr("xml.etree.ElementTree", "SubElement");
    py::module_ builtins = py::module_::import("builtins");
    k.str_type = builtins.attr("str");
    py::object int_type = builtins.attr("int");
    // A two-entry type list [int, str]; the begin and size rules accept a value of either type.
    py::object int_or_str = py::list();
    int_or_str.attr("append")(int_type);
    int_or_str.attr("append")(k.str_type);

    // Every rule in these three specs carries 0 as its second value. Only ErrorType's cause uses
    // 1, and its set_args docstring calls that field required.
    k.logfile_spec.append(hvx::rule("begin", 0, int_or_str));
    // Each rule keeps a list of its own, as the validator may hand it on.
    k.logfile_spec.append(hvx::rule("size", 0, py::list(int_or_str)));
    k.logfile_spec.append(hvx::rule("filepath", 0, k.str_type));
    k.xref_spec.append(hvx::rule("file", 0, k.str_type));
    k.xref_spec.append(hvx::rule("line", 0, int_type));
    k.pause_spec.append(hvx::rule("condition", 0, k.str_type));
    k.pause_spec.append(hvx::rule("pausefile", 0, k.str_type));
    // Key lists for store_present: only the keys that appear in a call's keywords are copied onto
    // the object.
    k.logfile_keys = hvx::names({"begin", "size", "filepath"});
    k.pause_keys = hvx::names({"condition", "pausefile"});
    k.errortype_keys = hvx::names({"cause", "directory"});

    // Attribute and keyword names are built once here, so each call reuses the same string objects
    // instead of creating new ones.
    k.tag = hvx::name("tag");
    k.attrs = hvx::name("attrs");
    k.filepath = hvx::name("filepath");
    k.begin = hvx::name("begin");
    k.size = hvx::name("size");
    k.file = hvx::name("file");
    k.line = hvx::name("line");
    k.text = hvx::name("text");
    k.get_parent = hvx::name("get_parent");
    k.get_logging_mode = hvx::name("get_logging_mode");
    k.single_file = hvx::name("SingleFile");
    k.starttime = hvx::name("starttime");
    k.stoptime = hvx::name("stoptime");
    k.runtime = hvx::name("runtime");
    k.condition = hvx::name("condition");
    k.pausefile = hvx::name("pausefile");
    k.name = hvx::name("name");
    k.result = hvx::name("result");
    k.cause = hvx::name("cause");
    k.logfile = hvx::name("logfile");
    k.children = hvx::name("children");
    k.cause_options = hvx::name("_cause_options");
    k.directory = hvx::name("directory");
    k.isstarted = hvx::name("isstarted");
    k.start = hvx::name("start");
    k.generate_dom = hvx::name("generate_dom");
    // Default for text fields that were not given, such as filepath, file, line, condition and
    // name.
    k.empty = hvx::name("");
    // tag_logfile and logfile hold the same text: one is used as an element tag, the other as the
    // field name on ErrorType.
    k.tag_logfile = hvx::name("logfile");
    k.tag_xref = hvx::name("xref");
    k.tag_pause = hvx::name("pause");
    k.tag_checkpoint = hvx::name("checkpoint");
    k.tag_error = hvx::name("error");
    k.tag_info = hvx::name("info");
    k.tag_image = hvx::name("image");
    return k;
}

// Pause takes both its start and stop stamps through this helper. With a fixed clock, runtime is
// simply the difference between the two values the clock returns.
py::object now(const Kit &k) {
    return k.get_time();
}

void define_logfile(py::module_ &m, py::handle base, const Kit &kit) {
    py::object cls = hvx::make_class(m, "LogFile", py::make_tuple(base), {}, kLogFileDoc);

    // The optional tag (default "logfile") binds to values[0]; all other keywords reach the body
    // through b.rest.
    hvx::def_bound(cls, "__init__", hvx::Binder("LogFile.__init__", {{"tag", py::str("logfile")}}, true),
                   [kit](py::handle self, hvx::Binder::Bound &b) {
                       const py::dict &named = b.rest;
                       // Without named values there is nothing to check: every rule is optional.
                       if (PyDict_GET_SIZE(named.ptr()) != 0) {
                           hvx::validate(kit.validate, kit.logfile_spec, named);
                       }
                       hvx::set_field(self, kit.tag, b.values[0]);
                       py::dict attrs;
                       // Defaults first, then overridden by whichever of begin and size were
                       // passed. For example, LogFile(begin=120) ends with {begin: 120, size: -1}.
                       attrs[kit.begin] = py::int_(0);
                       attrs[kit.size] = py::int_(-1);
                       for (const py::str &key : {kit.begin, kit.size}) {
                           py::handle given = hvx::lookup(named, key);
                           if (given) {
                               attrs[key] = given;
                           }
                       }
                       hvx::set_field(self, kit.attrs, attrs);
                       // filepath sits in its own field, not in attrs, so it becomes the element's
                       // text rather than an attribute.
                       hvx::set_field(self, kit.filepath, hvx::value_or(named, kit.filepath, kit.empty));
                   });

    hvx::def_bound(
        cls, "generate_dom", hvx::Binder("LogFile.generate_dom", {{"parent", py::object()}}),
        [kit](py::handle self, hvx::Binder::Bound &b) {
            // The attributes written come from kit.unicode_attrs applied to the object, not from
            // the attrs dict directly.
            py::object attrs = kit.unicode_attrs(self);
            // The node is created as SubElement(parent, tag, attrs), so it is appended to parent
            // as a side effect and nothing is returned.
            py::object node = hvx::call(kit.sub_element, b.values[0], hvx::get_field(self, kit.tag), attrs);
            // Only the file name derived from filepath goes into the text, not the full path as
            // stored.
            py::object file_name = kit.get_file_name(hvx::get_field(self, kit.filepath));
            hvx::set_field(node, kit.text, file_name);
        },
        "generate_dom(parent)\n\nAppend the reference under `parent`: \"begin\" and \"size\" as attributes,\n"
        "the log file's name as text.");

    hvx::def_keywords(
        cls, "set_args", "LogFile.set_args",
        [kit](py::object self, py::dict kwargs) {
            // Unlike __init__, this validates on every call, including calls with no keywords.
            hvx::validate(kit.validate, kit.logfile_spec, kwargs);
            // Presence decides, not truth: an offset of 0 or a none is stored.
            py::handle begin = hvx::lookup(kwargs, kit.begin);
            py::handle size = hvx::lookup(kwargs, kit.size);
            // The dict built by __init__ is updated in place, key by key. For example,
            // set_args(size=2048) changes size and leaves begin as it was.
            if (begin || size) {
                py::object attrs = hvx::get_field(self, kit.attrs);
                for (auto [key, value] : {std::pair{kit.begin, begin}, std::pair{kit.size, size}}) {
                    // A failed item assignment raises the pending Python error to the caller, and
                    // the filepath update below is skipped.
                    if (value && PyObject_SetItem(attrs.ptr(), key.ptr(), value.ptr()) != 0) {
                        throw py::error_already_set();
                    }
                }
            }
            py::handle filepath = hvx::lookup(kwargs, kit.filepath);
            if (filepath) {
                hvx::set_field(self, kit.filepath, filepath);
            }
        },
        "set_args(**kwargs)\n\nSet `begin` and `size` (integer or text) and `filepath` (text), each when "
        "given.");

    hvx::def_bound(
        cls, "get_logging_mode", hvx::Binder("LogFile.get_logging_mode"),
        [kit](py::handle self, hvx::Binder::Bound &) {
            // get_parent is looked up on the object at call time and called. A None result skips
            // straight to the default mode.
            py::object parent = hvx::get_field(self, kit.get_parent)();
            if (!parent.is_none()) {
                try {
                    return hvx::get_field(parent, kit.get_logging_mode)();
                } catch (py::error_already_set &e) {
                    // A parent that cannot tell leaves the reference in the
                    // default mode rather than failing its reader.
                    if (!e.matches(PyExc_Exception)) {
                        throw;
                    }
                }
            }
            // SingleFile is read from LoggingMode on each call, so a replaced LoggingMode is the
            // one whose member is returned.
            return hvx::get_field(kit.logging_mode.get(), kit.single_file);
        },
        "The parent's logging mode; LoggingMode.SingleFile without a parent or when it cannot tell.");
}

void define_xref(py::module_ &m, py::handle base, const Kit &kit) {
    py::object cls = hvx::make_class(m, "XRef", py::make_tuple(base), {}, kXRefDoc);

    // Same binding as LogFile: tag (default "xref") in values[0], everything else in b.rest.
    hvx::def_bound(cls, "__init__", hvx::Binder("XRef.__init__", {{"tag", py::str("xref")}}, true),
                   [kit](py::handle self, hvx::Binder::Bound &b) {
                       const py::dict &named = b.rest;
                       hvx::set_field(self, kit.tag, b.values[0]);
                       // __init__ does no validation; an unset line starts as the empty text, not
                       // an integer.
                       hvx::set_field(self, kit.file, hvx::value_or(named, kit.file, kit.empty));
                       hvx::set_field(self, kit.line, hvx::value_or(named, kit.line, kit.empty));
                   });

    hvx::def_keywords(
        cls, "set_args", "XRef.set_args",
        [kit](py::object self, py::dict kwargs) {
            hvx::validate(kit.validate, kit.xref_spec, kwargs);
            // An empty file or a line 0 says nothing: the known values stay.
            for (const py::str &key : {kit.file, kit.line}) {
                // For example, set_args(file="t.py", line=0) passes validation and updates file,
                // but line keeps its earlier value.
                py::handle value = hvx::lookup(kwargs, key);
                if (value && hvx::truthy(value)) {
                    hvx::set_field(self, key, value);
                }
            }
        },
        "set_args(**kwargs)\n\nSet `file` (text) and `line` (integer), each only when given a true value.");
}

void define_pause(py::module_ &m, py::handle base, const Kit &kit) {
    py::object cls = hvx::make_class(m, "Pause", py::make_tuple(base), {}, kPauseDoc);

    // Pause ignores any tag keyword; its tag is always "pause".
    hvx::def_keywords_init(cls, "Pause.__init__", [kit](py::object self, py::dict kwargs) {
        hvx::set_field(self, kit.tag, kit.tag_pause);
        // Both stamps are taken during construction, so a fresh Pause records only the time spent
        // building it. runtime is the Python difference stopped - started, e.g. 10.0 and 10.5 give
        // 0.5.
        py::object started = now(kit);
        hvx::set_field(self, kit.starttime, started);
        hvx::set_field(self, kit.condition, hvx::value_or(kwargs, kit.condition, kit.empty));
        hvx::set_field(self, kit.pausefile, hvx::value_or(kwargs, kit.pausefile, kit.empty));
        py::object stopped = now(kit);
        hvx::set_field(self, kit.stoptime, stopped);
        hvx::set_field(self, kit.runtime, stopped - started);
    });

    hvx::def_keywords(
        cls, "set_args", "Pause.set_args",
        [kit](py::object self, py::dict kwargs) {
            hvx::validate(kit.validate, kit.pause_spec, kwargs);
            // Condition and pausefile are stored only when present, so set_args() with no keywords
            // leaves both untouched.
            hvx::store_present(self, kwargs, kit.pause_keys);
            // isstarted and start are called on the object itself. Only a call that finds the
            // pause not started calls start(); later calls just update fields.
            if (!hvx::truthy(hvx::get_field(self, kit.isstarted)())) {
                hvx::get_field(self, kit.start)();
            }
        },
        "set_args(**kwargs)\n\nSet `condition` and `pausefile` (text), each when given; the first call "
        "starts\n"
        "the pause.");
}

void define_checkpoint(py::module_ &m, py::handle base, const Kit &kit) {
    py::object cls = hvx::make_class(m, "Checkpoint", py::make_tuple(base), {}, kCheckpointDoc);

    // Both fields default to the empty text, so an unnamed checkpoint still has name and result
    // set before set_args runs.
    hvx::def_keywords_init(cls, "Checkpoint.__init__", [kit](py::object self, py::dict kwargs) {
        hvx::set_field(self, kit.tag, kit.tag_checkpoint);
        hvx::set_field(self, kit.name, hvx::value_or(kwargs, kit.name, kit.empty));
        hvx::set_field(self, kit.result, hvx::value_or(kwargs, kit.result, kit.empty));
    });
    // Validation and copying are handled by def_validated_set_args with two text rules, name and
    // result; neither rule carries a required mark.
    hvx::def_validated_set_args(
        cls, "Checkpoint", hvx::ValidatedCopy({{"name", hvx::text_type()}, {"result", hvx::text_type()}}),
        "set_args(**kwargs)\n\nSet `name` and `result` (text), each when given.");
}

void define_errortype(py::module_ &m, py::handle base, py::handle logfile_cls, const Kit &kit) {
    py::object cls = hvx::make_class(m, "ErrorType", py::make_tuple(base), {}, kErrorTypeDoc);

    // logfile_cls is held as an owned reference inside the closure, so the LogFile class stays
    // reachable for every later ErrorType construction.
    hvx::def_keywords_init(cls, "ErrorType.__init__",
                           [kit, logfile_cls = py::reinterpret_borrow<py::object>(logfile_cls)](
                               py::object self, py::dict kwargs) {
                               hvx::set_field(self, kit.tag, kit.tag_error);
                               // cause defaults to "info", one of the three permitted values.
                               hvx::set_field(self, kit.cause,
                                              hvx::value_or(kwargs, kit.cause, kit.tag_info));
                               // The embedded LogFile is built with tag "info", which is how the
                               // error's child element gets that name.
                               hvx::set_field(self, kit.logfile, logfile_cls(kit.tag_info));
                               // children lists field names in order, cause then logfile.
                               py::list children;
                               children.append(kit.cause);
                               children.append(kit.logfile);
                               hvx::set_field(self, kit.children, children);
                               py::list options;
                               // The permitted causes are stored per instance, and set_args reads
                               // them back from the instance. Replacing _cause_options on one
                               // object changes only what that object accepts.
                               for (const char *cause : {"script", "device", "info"}) {
                                   options.append(hvx::name(cause));
                               }
                               hvx::set_field(self, kit.cause_options, options);
                           });

    hvx::def_keywords(
        cls, "set_args", "ErrorType.set_args",
        [kit](py::object self, py::dict kwargs) {
            // The spec is rebuilt on every call because the permitted causes come from the
            // instance. Here cause carries 1 and directory 0.
            py::list spec;
            spec.append(py::make_tuple(kit.cause, 1, kit.str_type, hvx::get_field(self, kit.cause_options)));
            spec.append(py::make_tuple(kit.directory, 0, kit.str_type));
            hvx::validate(kit.validate, spec, kwargs);
            // Directory is stored only through set_args; __init__ never sets it.
            hvx::store_present(self, kwargs, kit.errortype_keys);
        },
        "set_args(**kwargs)\n\nSet `cause` (required; one of the permitted causes) and `directory`, each "
        "when\n"
        "given.");

    hvx::def_bound(
        cls, "generate_dom", hvx::Binder("ErrorType.generate_dom", {{"parent", py::object()}}),
        [kit](py::handle self, hvx::Binder::Bound &b) {
            // The error node gets its tag only, with no attributes. The LogFile's own generate_dom
            // then appends the "info" child under it.
            py::object node = hvx::call(kit.sub_element, b.values[0], hvx::get_field(self, kit.tag));
            hvx::get_field(hvx::get_field(self, kit.logfile), kit.generate_dom)(node);
        },
        "generate_dom(parent)\n\nAppend the error node, holding its log-file reference, under `parent`.");
}

void define_image(py::module_ &m, py::handle base, const Kit &kit) {
    py::object cls = hvx::make_class(m, "Image", py::make_tuple(base), {}, kImageDoc);

    // Like Checkpoint, the tag is fixed and both fields default to the empty text.
    hvx::def_keywords_init(cls, "Image.__init__", [kit](py::object self, py::dict kwargs) {
        hvx::set_field(self, kit.tag, kit.tag_image);
        hvx::set_field(self, kit.name, hvx::value_or(kwargs, kit.name, kit.empty));
        hvx::set_field(self, kit.directory, hvx::value_or(kwargs, kit.directory, kit.empty));
    });
    // name carries 1, matching the docstring's "required"; directory has no such mark.
    hvx::def_validated_set_args(
        cls, "Image",
        hvx::ValidatedCopy({{"name", hvx::text_type(), hvx::ValidatedCopy::Into::Field, 1},
                            {"directory", hvx::text_type()}}),
        "set_args(**kwargs)\n\nSet `name` (required) and `directory` (text).");
}

}  // namespace

PYBIND11_MODULE(dovrik, m) {
    // Every class in this module derives from Brastel, which is imported here when the module is
    // loaded.
    py::object base = py::module_::import("kelvor.halvex.toplevel.brastel").attr("Brastel");
    py::options options;
    // Signature generation is turned off, so each method's help text is exactly the docstring
    // given, signature line included.
    options.disable_function_signatures();
    m.doc() = kModuleDoc;
    // Built once per import and copied into every method closure below.
    const Kit kit = make_kit();

    // LogFile must exist before define_errortype runs, because that call reads m.attr("LogFile")
    // to pass in the class.
    define_xref(m, base, kit);
    define_logfile(m, base, kit);
    define_pause(m, base, kit);
    define_checkpoint(m, base, kit);
    define_errortype(m, base, m.attr("LogFile"), kit);
    define_image(m, base, kit);
}
