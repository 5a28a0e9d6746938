// The report containers: the test suite, the test script, the run and init
// information with its identifier, and the clean section.
//
// They hold the report elements that the requests create and fill. The
// element classes live in modules that load the containers' packages, so the
// containers look each class up when it is first needed, never when this
// module loads, and every element module still loads alone.
//
// Remote requests hand the containers' set_args whole request dictionaries.
// Each set_args reads only the keys it knows, validates them before it
// stores anything, and writes only into its own data fields: no request key
// reaches an internal field, a list or an operation.
#include "hvx/fastcall.hpp"
#include "hvx/fastpath.hpp"
#include "hvx/fields.hpp"
#include "hvx/pyclass.hpp"
#include "hvx/signature.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// The element classes, imported the first time a container needs one and
// kept from then on.
using Lazy = hvx::LateAttr;
// Every Lazy entry in the kit is built with this one keep policy, so all element classes below are
// resolved the same way by hvx::LateAttr.
constexpr auto kKeep = hvx::LateAttr::Keep::FirstFound;

// Names, types and element classes used on every call, made once.
struct Kit {
    // Set by the module init before any class is defined. Spec hands it the filtered named values
    // together with a one-element tuple holding its list of (key, mandatory, type) rules.
    py::object validate;  // Lunteg.validate
    // The builtin types, fetched from builtins at module init. They are the expected types in Spec
    // rules and in the errors built by type_error.
    py::object str_t, dict_t, list_t, int_t, bool_t;
    // ElementTree's SubElement, set at module init. RunInfo.generate_dom calls it both for its own
    // node and for each error record and its cause and directory children.
    py::object sub_element;

    // Each entry holds only a module path and a class name here. Building the kit at module load
    // therefore loads none of these element modules; the import happens on the first get() from a
    // constructor or set_args.
    Lazy log_file{"kelvor.halvex.dovrik", "LogFile", kKeep};
    Lazy xref{"kelvor.halvex.dovrik", "XRef", kKeep};
    Lazy pause{"kelvor.halvex.dovrik", "Pause", kKeep};
    Lazy error_type{"kelvor.halvex.dovrik", "ErrorType", kKeep};
    Lazy summary{"kelvor.halvex.results.summary", "Summary", kKeep};
    Lazy grenvik{"kelvor.halvex.testsuite.grenvik", "Grenvik", kKeep};
    Lazy glavin{"kelvor.halvex.testsuite.glavin", "Glavin", kKeep};
    Lazy sibbrin{"kelvor.halvex.testsuite.sibbrin", "Sibbrin", kKeep};
    Lazy treskol{"kelvor.halvex.toplevel.treskol", "Treskol", kKeep};
    Lazy pelgrun{"kelvor.halvex.runinfo.pelgrun", "Pelgrun", kKeep};
    Lazy abort{"kelvor.halvex.runinfo.abort", "Abort", kKeep};
    Lazy pallox{"kelvor.halvex.initinfo.pallox", "Pallox", kKeep};
    Lazy interface_element{"kelvor.halvex.initinfo.interface", "Interface", kKeep};
    Lazy nerrin{"kelvor.halvex.initinfo.id.nerrin", "Nerrin", kKeep};
    Lazy hosk{"kelvor.halvex.testscriptinitinfo.script.hosk", "Hosk", kKeep};
    Lazy oruk{"kelvor.halvex.tsinitinfo.params.report.oruk", "Oruk", kKeep};
    Lazy yordel{"kelvor.halvex.tsinitinfo.params.yordel", "Yordel", kKeep};
    Lazy corlith{"kelvor.halvex.tsinitinfo.vundtree.corlith", "Corlith", kKeep};
    Lazy quelt_attribute{"kelvor.halvex.quelt.oskumel", "QueltAttribute", kKeep};
    Lazy blesk{"kelvor.halvex.quelt.blesk", "Blesk", kKeep};
    Lazy kavrin{"kelvor.halvex.testscript.kavrin", "Kavrin", kKeep};
    Lazy quarnel{"kelvor.halvex.testscript.quarnel", "Quarnel", kKeep};
    // Called by type_error with the expected type, the offending value's type and the field name.
    // It returns an error object for hvx::raise.
    Lazy type_mismatch{"kelvor.halvex.exceptions.wembrix", "TypeMismatchError", kKeep};

    // Scripts made so far: the default task id of a script is its number.
    long scripts = 0;

    // The clock, read from its module on each use so that a replaced one
    // is the one that runs.
    hvx::ModuleAttr get_time{"kelvor.utils.utils", "get_time"};
    // Clean and TestScript construction stamp their starttime through this call. Each call goes
    // through the ModuleAttr, so no clock value is cached in the kit.
    py::object now() const {
        return get_time();
    }
};

using KitPtr = std::shared_ptr<Kit>;

// ---------------------------------------------------------------------------
// Named values

// An argument spec for Lunteg.validate and the keys it names. Only the keys
// the spec names are handed to the validator: the others are not checked
// anyway, and a request key that shares a name with one of the validator's
// own parameters must not reach them.
class Spec {
  public:
    // key is the request key, mandatory is passed to the validator unchanged (0 or 1 in this
    // file), and type is a type object or a list of types. The unpause rule accepts int or str;
    // the packages rule accepts list or tuple.
    struct Rule {
        const char *key;
        int mandatory;
        py::object type;  // a type or a list of types
    };

    // Builds args_def_ in rule order as (key, mandatory, type) tuples and keeps the keys for
    // filtering. has_mandatory_ turns true as soon as any rule is mandatory. Example:
    // add_testcase's single rule ("tcid", 1, str) sets it, so its validator call is never skipped.
    explicit Spec(std::vector<Rule> rules) {
        for (const Rule &r : rules) {
            py::str key = hvx::name(r.key);
            args_def_.append(py::make_tuple(key, r.mandatory, r.type));
            keys_.push_back(key);
            has_mandatory_ = has_mandatory_ || r.mandatory != 0;
        }
    }

    // Used where the whole request dict arrives (add_testcase, add_quarnel): the dict is filtered
    // down to the spec's keys, then validated. PyDict_GetItemWithError gives a borrowed pointer or
    // null. A null with no error means the key is absent; a null with an error set is raised, not
    // taken as absent.
    void check(const Kit &kit, const py::dict &named) const {
        py::dict given;
        for (const py::str &key : keys_) {
            PyObject *v = PyDict_GetItemWithError(named.ptr(), key.ptr());
            if (v != nullptr) {
                given[key] = py::reinterpret_borrow<py::object>(v);
            } else if (PyErr_Occurred()) {
                throw py::error_already_set();
            }
        }
        // The validator is skipped when it has nothing to do: no rule is mandatory and no spec key
        // was given. With a mandatory rule the call always happens, so an absent mandatory key
        // still reaches the validator with an empty mapping.
        if (!has_mandatory_ && given.empty()) {
            return;
        }
        // given is handed over as the mapping and args_def_ alone in a tuple. Keys outside the
        // spec never get here, so a request key cannot collide with the validator's own
        // parameters.
        hvx::call_with_mapping(kit.validate, given, py::make_tuple(args_def_));
    }

    // `given` holds only keys the spec names.
    void check_given(const Kit &kit, const py::dict &given) const {
        // Same skip rule as check(). The caller has already done the filtering, as def_set_args
        // does with its known-key set before calling this.
        if (!has_mandatory_ && given.empty()) {
            return;
        }
        hvx::call_with_mapping(kit.validate, given, py::make_tuple(args_def_));
    }

    // In rule order. def_set_args reads them once, at class definition, to build the set of
    // keyword names that set_args accepts.
    const std::vector<py::str> &keys() const {
        return keys_;
    }

  private:
    // The rules in the validator's form, built once per spec and shared by every call of the
    // method that captured the spec.
    py::list args_def_;
    std::vector<py::str> keys_;
    bool has_mandatory_ = false;
};

// The value of `key` in `named`, or a null object when absent.
py::object given(const py::dict &named, const py::str &key) {
    // A null from hvx::lookup becomes an empty py::object that tests false. That is how callers
    // tell an absent key from a key given as None: None tests true as an object and is checked
    // separately with is_none().
    return py::reinterpret_borrow<py::object>(hvx::lookup(named, key));
}

// set_args(**named): only the keys the spec names (and `extra`) are taken
// from the named values, checked by the spec, and handed to `f(self, given)`.
template <typename F>
void def_set_args(py::handle cls, const char *clsname, const KitPtr &kit, std::shared_ptr<Spec> spec,
                  std::vector<const char *> extra, F &&f, const char *doc) {
    // Only the keys of this dict matter; its values are all None. The `extra` keys are accepted
    // but are not in the spec, so check_given does not validate them. Params passes errors, jobs,
    // reason, type and oruk this way, and its sub-elements' own set_args check them.
    py::dict known;
    for (const py::str &key : spec->keys()) {
        known[key] = py::none();
    }
    for (const char *key : extra) {
        known[hvx::name(key)] = py::none();
    }
    // Built once when the class is defined and captured by value. Each call only passes c_str() to
    // the argument check, which names it in its error, e.g. "Params.set_args".
    std::string qualname = std::string(clsname) + ".set_args";
    hvx::def_fast(
        cls, "set_args",
        [kit, spec, known, qualname, f = std::forward<F>(f)](py::handle self, hvx::FastArgs args) {
            args.expect_no_positional(qualname.c_str());
            py::dict given;
            // Each keyword name is looked up in known, and unknown names are dropped without an
            // error. Example: Id.set_args(variance="v", foo=1) gives given == {"variance": "v"}.
            // found < 0 is a failed lookup; a failed SetItem on a known key is raised the same
            // way.
            for (Py_ssize_t i = 0; i < args.keyword_count(); ++i) {
                py::handle key = args.keyword_name(i);
                int found = PyDict_Contains(known.ptr(), key.ptr());
                if (found < 0 ||
                    (found == 1 && PyDict_SetItem(given.ptr(), key.ptr(), args.keyword_value(i).ptr()) < 0)) {
                    throw py::error_already_set();
                }
            }
            // Validation of the filtered values runs before f. When it raises, f is not called, so
            // none of f's stores happen and nothing in the element changes.
            spec->check_given(*kit, given);
            // self is a borrowed handle from the fast call. It is borrowed into an owned object,
            // so f may keep or pass on the reference it receives.
            f(py::reinterpret_borrow<py::object>(self), given);
        },
        doc);
}

// A constructor without arguments; `f(self)`.
template <typename F>
void def_plain_init(py::handle cls, const char *clsname, F &&f) {
    // The qualified name is built when the class is defined. expect_none gets it for its error
    // message before f runs, so f only ever sees a call without arguments.
    hvx::def_fast(cls, "__init__",
                  [qualname = std::string(clsname) + ".__init__", f = std::forward<F>(f)](
                      py::handle self, hvx::FastArgs args) {
                      args.expect_none(qualname.c_str());
                      f(self);
                  });
}

// Assigns the fields of a new element in order, by the interned names of
// the kit.
class FieldWriter {
  public:
    // Holds a borrowed handle: it is valid only while the object under construction is alive. Each
    // constructor here uses a writer only within its own body.
    explicit FieldWriter(py::handle self) : self_(self) {}
    void set(const py::str &name, py::handle value) {
        // PyObject_SetAttr goes through the object's normal attribute assignment, so a __setattr__
        // of the class or a base class runs. A failure is raised as the pending Python error.
        if (PyObject_SetAttr(self_.ptr(), name.ptr(), value.ptr()) < 0) {
            throw py::error_already_set();
        }
    }

  private:
    py::handle self_;
};

// Store each present key of `keys` into the field of the same name.
void copy_fields(py::handle self, const py::dict &named, std::initializer_list<const py::str *> keys) {
    // An absent key leaves the field untouched. A key given as None stores None, unlike forward
    // and hand_to_field, which treat None as nothing given. Each field has the same name as its
    // key, so one string serves both.
    for (const py::str *key : keys) {
        py::object v = given(named, *key);
        if (v) {
            py::setattr(self, *key, v);
        }
    }
}

// Hand a dictionary value to an element's set_args. None means nothing given.
void forward(py::handle element, py::handle value) {
    // An absent value (null handle) and None are both skipped. Any other value becomes the mapping
    // of the element's set_args, so the element decides what it accepts. For dict-typed keys the
    // spec has already checked the type.
    if (value && !value.is_none()) {
        hvx::call_with_mapping(element.attr("set_args"), value);
    }
}

// A dictionary given under `key` goes to the contained element of that
// field, made of `cls` on first use; None means nothing given.
void hand_to_field(py::handle self, const py::dict &named, const py::str &key, const Lazy &cls) {
    // The element is made and fed before it is stored, so a set_args that raises leaves the field
    // None. An element that is already held is fed in place. Example: two Id.set_args(quelt={...})
    // calls make one Nerrin on the first call and pass the second dict to that same object.
    py::object value = given(named, key);
    if (!value || value.is_none()) {
        return;
    }
    py::object held = py::getattr(self, key);
    if (held.is_none()) {
        py::object fresh = hvx::call(cls.get());
        forward(fresh, value);
        py::setattr(self, key, fresh);
    } else {
        forward(held, value);
    }
}

// Keeps the given order. The result becomes a class's `children` class attribute, holding the
// field names as texts.
py::list children_list(std::initializer_list<const char *> names) {
    py::list out;
    for (const char *n : names) {
        out.append(hvx::name(n));
    }
    return out;
}

// Give a class the dotted name of the package that offers it, so that its
// printed form names the place callers import it from.
void offered_by(py::handle cls, const char *package) {
    // Overwrites __module__ on the class object. Error messages and reprs that use the module then
    // show the public package instead of this extension module.
    cls.attr("__module__") = py::str(package);
}

// ---------------------------------------------------------------------------
// Field names

struct Names {
    // One instance, made at module init and shared through shared_ptr by every class defined here.
    // Some members also serve as tag texts: `initinfo`, `script` and `clean` are written as tags
    // by the constructors.
    py::str tag = hvx::name("tag"), attrs = hvx::name("attrs"), name = hvx::name("name");
    py::str description = hvx::name("description"), id = hvx::name("id"), xref = hvx::name("xref");
    py::str logfile = hvx::name("logfile"), pargs = hvx::name("pargs"), swversion = hvx::name("swversion");
    py::str hwversion = hvx::name("hwversion"), fwversion = hvx::name("fwversion"),
            tstversion = hvx::name("tstversion");
    py::str platform = hvx::name("platform"), pallox = hvx::name("pallox"),
            interface = hvx::name("interface");
    py::str idtypechoice = hvx::name("idtypechoice"), idtypevalue = hvx::name("idtypevalue");
    py::str variance = hvx::name("variance"), testplan = hvx::name("testplan"), quelt = hvx::name("quelt");
    py::str comments = hvx::name("comments"), diags = hvx::name("diags"), pelgruns = hvx::name("pelgruns");
    py::str aborts = hvx::name("aborts"), pauses = hvx::name("pauses"), errors = hvx::name("errors");
    py::str devices = hvx::name("devices"), comment = hvx::name("comment"), diag = hvx::name("diag");
    py::str pelgrun = hvx::name("pelgrun"), abort = hvx::name("abort"), pause = hvx::name("pause");
    py::str unpause = hvx::name("unpause"), error = hvx::name("error"), cause = hvx::name("cause");
    py::str directory = hvx::name("directory"), items = hvx::name("items");
    py::str starttime = hvx::name("starttime"), stoptime = hvx::name("stoptime"),
            runtime = hvx::name("runtime");
    py::str initinfo = hvx::name("initinfo"), runinfo = hvx::name("runinfo"), script = hvx::name("script");
    py::str path = hvx::name("path"), version = hvx::name("version"), hosk = hvx::name("hosk");
    py::str taskid = hvx::name("taskid"), qohandlers = hvx::name("qohandlers"),
            filepath = hvx::name("filepath");
    // The C++ member is `logging`, but the attribute is `_logging`. TestScript's constructor
    // stores the logging mode under it.
    py::str logging = hvx::name("_logging"), summary = hvx::name("summary");
    py::str pretesthandlers = hvx::name("pretesthandlers"), posttesthandlers = hvx::name("posttesthandlers");
    // These four map to camel-case attribute names. The same texts are the section tags that
    // section_list compares a sectionid against.
    py::str common_setup = hvx::name("commonSetup"), common_verify = hvx::name("commonVerify");
    py::str common_modify = hvx::name("commonModify"), common_cleanup = hvx::name("commonCleanup");
    py::str sections = hvx::name("sections"), testcases = hvx::name("testcases");
    // `_tcindex` holds get_testcase's [index dict, count] state on each TestScript. tcid is the
    // key that add_testcase pops from the request.
    py::str tcindex = hvx::name("_tcindex"), tcid = hvx::name("tcid");
    py::str sectionid = hvx::name("sectionid"), subtests = hvx::name("subtests");
    py::str archivefile = hvx::name("archivefile"), setuphandlers = hvx::name("setuphandlers");
    py::str prerunhandlers = hvx::name("prerunhandlers"), postrunhandlers = hvx::name("postrunhandlers");
    py::str reporthandler = hvx::name("reporthandler"), clean = hvx::name("clean"),
            grenvik = hvx::name("grenvik");
    py::str sibbrins = hvx::name("sibbrins"), location = hvx::name("location");
    py::str jobid = hvx::name("jobid"), submitter = hvx::name("submitter"), user = hvx::name("user");
    py::str image = hvx::name("image"), testbed = hvx::name("testbed"), release = hvx::name("release");
    py::str host = hvx::name("host"), hosts = hvx::name("hosts"), params = hvx::name("params"),
            vund = hvx::name("vund");
    py::str rerun = hvx::name("rerun"), uniquetid = hvx::name("uniquetid"), cli = hvx::name("cli");
    py::str report = hvx::name("report"), max = hvx::name("max"), jobs = hvx::name("jobs"),
            reason = hvx::name("reason");
    py::str type = hvx::name("type"), oruk = hvx::name("oruk"), sort = hvx::name("sort"),
            outofrange = hvx::name("outofrange");
    // The C++ name is short; the attribute and child name is the long
    // "count_common_result_summary".
    py::str uniquesuites = hvx::name("uniquesuites"), ccrs = hvx::name("count_common_result_summary");
    // The empty text is the value that Id's constructor stores under "name" in a fresh attrs dict.
    py::str testscript = hvx::name("testscript"), testsuite = hvx::name("testsuite"), empty = hvx::name("");
    py::str packages = hvx::name("packages"), dnsname = hvx::name("dnsname"), post = hvx::name("post");
    py::str bg_post = hvx::name("bgPost"), attributes = hvx::name("attributes"), value = hvx::name("value");
};

// ---------------------------------------------------------------------------
// Identifier

constexpr const char *kIdDoc = R"doc(Identifier block of init information.

The entry "name" of `attrs` is the identifier of its holder (a testcase's
tcid, a subtest's subtcid, a common subsection's name); `idtypechoice` says
which kind of identifier it is ("tc", "subtc") and `idtypevalue` repeats it.
`variance` is the results-service configuration id, `quelt` the
results-service id (a Nerrin, made when first given).

set_args takes `variance`, `testplan` (texts) and `quelt` (a dictionary for
the results-service id); the identity itself is set by the holder only.
)doc";

// Optional fields are class attributes, so a fresh Id carries only its own attrs dict. Setting a
// field later creates an instance attribute that shadows the class default.
void make_id(py::module_ &m, const KitPtr &kit, const std::shared_ptr<Names> &n) {
    py::object cls = hvx::make_class(
        m, "Id", py::make_tuple(hvx::import_attr("kelvor.halvex.toplevel.brastel", "Brastel")),
        // Fields that hold none until set are class defaults: an identifier
        // is made for every testcase, subtest and subsection.
        {{"tag", py::str("id")},
         {"idtypechoice", py::none()},
         {"idtypevalue", py::none()},
         {"variance", py::none()},
         {"testplan", py::none()},
         {"quelt", py::none()},
         {"children", children_list({"idtypechoice", "idtypevalue", "variance", "testplan", "quelt"})}},
        kIdDoc);
    offered_by(cls, "kelvor.halvex.initinfo.id");
    def_plain_init(cls, "Id", [n](py::handle self) {
        FieldWriter w(self);
        // A new dict per instance, not a class default. The holder writes its identity into this
        // dict, and a shared class-level dict would change for every Id at once. reinterpret_steal
        // takes over PyDict_New's new reference.
        py::object attrs = py::reinterpret_steal<py::object>(PyDict_New());
        // A null from PyDict_New, or a failed SetItem, leaves a Python error pending, which is
        // raised here. On success the identifier starts as {"name": ""}.
        if (!attrs || PyDict_SetItem(attrs.ptr(), n->name.ptr(), n->empty.ptr()) < 0) {
            throw py::error_already_set();
        }
        w.set(n->attrs, attrs);
    });
    auto spec = std::make_shared<Spec>(std::vector<Spec::Rule>{
        {"variance", 0, kit->str_t}, {"testplan", 0, kit->str_t}, {"quelt", 0, kit->dict_t}});
    def_set_args(
        cls, "Id", kit, spec, {},
        [kit, n, spec](py::object self, py::dict named) {
            // variance and testplan are plain copies. quelt is a dict, so it goes to a Nerrin kept
            // in the quelt field, made on first use.
            copy_fields(self, named, {&n->variance, &n->testplan});
            hand_to_field(self, named, n->quelt, kit->nerrin);
        },
        "Take `variance`, `testplan` and the results-service id `quelt` from the named values.");
}

// ---------------------------------------------------------------------------
// Init information of testcases, subtests and test groups

constexpr const char *kInitInfoDoc = R"doc(Init information of a testcase or subtest.

Holds the identifier `id`, the title `name` and `description` (empty texts
until given), the cross reference `xref`, the log-file reference `logfile` of
the element's log slice, the script arguments `pargs`, the versions, the
platform, and the unit under test and interface elements once given.

set_args takes, from any set of named values, `name`, `description`,
`pargs`, `swversion`, `hwversion`, `fwversion`, `tstversion`, `platform`,
`pallox` and `interface` (texts) and `logfile`, `xref` and `id`
(dictionaries for the contained elements); it ignores every other key.
)doc";

// id_cls is the Id class just defined in this module. The module init passes m.attr("Id"), so
// make_id must have run first.
void make_initinfo(py::module_ &m, const KitPtr &kit, const std::shared_ptr<Names> &n, py::object id_cls) {
    py::object cls = hvx::make_class(
        m, "InitInfo", py::make_tuple(hvx::import_attr("kelvor.halvex.toplevel.brastel", "Brastel")),
        // Plain fields start as class defaults (texts and none); the
        // contained elements are the instance's own.
        {{"tag", py::str("initinfo")},
         {"name", py::str("")},
         {"description", py::str("")},
         {"pargs", py::none()},
         {"swversion", py::none()},
         {"hwversion", py::none()},
         {"fwversion", py::none()},
         {"tstversion", py::none()},
         {"platform", py::none()},
         {"pallox", py::none()},
         {"interface", py::none()},
         {"children",
          children_list({"name", "description", "id", "xref", "pargs", "swversion", "hwversion", "fwversion",
                         "tstversion", "platform", "pallox", "interface", "logfile"})}},
        kInitInfoDoc);
    offered_by(cls, "kelvor.halvex.initinfo");
    // id, xref and logfile are made per instance because set_args updates them in place through
    // forward. A class-level element would be shared by every InitInfo.
    def_plain_init(cls, "InitInfo", [kit, n, id_cls](py::handle self) {
        FieldWriter w(self);
        w.set(n->id, hvx::call(id_cls));
        w.set(n->xref, hvx::call(kit->xref.get()));
        w.set(n->logfile, hvx::call(kit->log_file.get()));
    });
    // s and d are the str and dict types. All text fields take s, and the three contained elements
    // take d.
    py::object s = kit->str_t, d = kit->dict_t;
    auto spec = std::make_shared<Spec>(std::vector<Spec::Rule>{{"description", 0, s},
                                                               {"fwversion", 0, s},
                                                               {"hwversion", 0, s},
                                                               {"swversion", 0, s},
                                                               {"tstversion", 0, s},
                                                               {"platform", 0, s},
                                                               {"interface", 0, s},
                                                               {"name", 0, s},
                                                               {"pargs", 0, s},
                                                               {"pallox", 0, s},
                                                               {"logfile", 0, d},
                                                               {"xref", 0, d},
                                                               {"id", 0, d}});
    def_set_args(
        cls, "InitInfo", kit, spec, {},
        [kit, n, spec](py::object self, py::dict named) {
            // Only fields stored unchanged are copied here. description, pallox and interface need
            // a conversion, so they are handled one by one below.
            copy_fields(self, named,
                        {&n->name, &n->pargs, &n->swversion, &n->hwversion, &n->fwversion, &n->tstversion,
                         &n->platform});
            // The description is text for its readers (they strip it), so a
            // none given for it leaves it empty.
            py::object desc = given(named, n->description);
            if (desc) {
                py::setattr(self, n->description, desc.is_none() ? py::str("") : desc);
            }
            py::object v = given(named, n->pallox);
            if (v) {
                // A pallox text is wrapped in a new Pallox made with the text as its single
                // argument. None stores None, which clears an earlier value.
                py::setattr(self, n->pallox, v.is_none() ? py::none() : hvx::call(kit->pallox.get(), v));
            }
            v = given(named, n->interface);
            if (v) {
                // Same rule as pallox: a text is wrapped in a new Interface element on each call,
                // and None clears the field.
                py::setattr(self, n->interface,
                            v.is_none() ? py::none() : hvx::call(kit->interface_element.get(), v));
            }
            // The three contained elements were made in __init__, so each dict goes straight to
            // their set_args. forward skips an absent or None value.
            forward(py::getattr(self, n->logfile), given(named, n->logfile));
            forward(py::getattr(self, n->xref), given(named, n->xref));
            forward(py::getattr(self, n->id), given(named, n->id));
        },
        "Take the init-information keys it knows from the named values; ignore the rest.");
}

// ---------------------------------------------------------------------------
// Run information

constexpr const char *kRunInfoDoc = R"doc(Run information of a context.

What happened while the context ran: `comments` and `diags` (tagged lists of
texts, read through their `items`), user-defined values `pelgruns`, aborts
`aborts`, pauses `pauses` (the last open one ends with an unpause), error
records `errors` (dictionaries of `cause` and `directory`) and device
commands `devices`.

set_args takes `comment` and `diag` (texts), `pelgrun`, `abort`, `pause` and
`error` (dictionaries of the named values of those elements) and `unpause`
(integer or text); it ignores every other key. All values are checked before
anything is recorded.
)doc";

// Unlike Id and InitInfo, RunInfo has no field defaults at class level: every list and tagged
// collection is made per instance in __init__.
void make_runinfo(py::module_ &m, const KitPtr &kit, const std::shared_ptr<Names> &n) {
    py::object cls = hvx::make_class(
        m, "RunInfo", py::make_tuple(hvx::import_attr("kelvor.halvex.toplevel.brastel", "Brastel")),
        {{"tag", py::str("runinfo")},
         {"children",
          children_list({"comments", "diags", "pelgruns", "aborts", "pauses", "errors", "devices"})}},
        kRunInfoDoc);
    offered_by(cls, "kelvor.halvex.runinfo");
    // comments and diags are Treskol objects made with the tag texts "comment" and "diag". The
    // five lists are new per instance, so records never leak between RunInfo objects.
    def_plain_init(cls, "RunInfo", [kit, n](py::handle self) {
        FieldWriter w(self);
        py::object treskol = kit->treskol.get();
        w.set(n->comments, hvx::call(treskol, n->comment));
        w.set(n->diags, hvx::call(treskol, n->diag));
        w.set(n->pelgruns, py::list());
        w.set(n->aborts, py::list());
        w.set(n->pauses, py::list());
        w.set(n->errors, py::list());
        w.set(n->devices, py::list());
    });
    py::object s = kit->str_t, d = kit->dict_t;
    // unpause's rule is a list of types, int or str, so either kind passes validation. The value
    // itself is only tested for presence below.
    auto spec = std::make_shared<Spec>(
        std::vector<Spec::Rule>{{"abort", 0, d},
                                {"error", 0, d},
                                {"pelgrun", 0, d},
                                {"pause", 0, d},
                                {"comment", 0, s},
                                {"diag", 0, s},
                                {"unpause", 0, py::list(py::make_tuple(kit->int_t, s))}});
    def_set_args(
        cls, "RunInfo", kit, spec, {},
        [kit, n, spec](py::object self, py::dict named) {
            // Every element is made and checked before any list changes, so a
            // refused value records nothing.
            auto made = [&](const py::str &key, const Lazy &cls) -> py::object {
                // An absent or None key gives an empty object, which the later `if (pelgrun)`
                // tests skip.
                py::object v = given(named, key);
                if (!v || v.is_none()) {
                    return py::object();
                }
                // Element creation and its set_args may raise. They all run before the first
                // append below, so a refused pelgrun, abort or pause records nothing from the
                // request.
                py::object element = hvx::call(cls.get());
                forward(element, v);
                return element;
            };
            py::object pelgrun = made(n->pelgrun, kit->pelgrun);
            py::object abort = made(n->abort, kit->abort);
            py::object pause = made(n->pause, kit->pause);
            py::object error;
            py::object ev = given(named, n->error);
            if (ev && !ev.is_none()) {
                // The error record is kept as plain values the remote-call
                // layer can send; the element only checks them.
                forward(hvx::call(kit->error_type.get()), ev);
                // The entry takes only cause and, when present, directory from the request dict.
                // The dict cast is valid because the spec's rule for error requires a dict. cause
                // is read by indexing, directory only when present.
                py::dict entry;
                py::dict src = py::reinterpret_borrow<py::dict>(ev);
                entry[n->cause] = src[n->cause];
                py::object dir = given(src, n->directory);
                if (dir) {
                    entry[n->directory] = dir;
                }
                error = entry;
            }
            // From here on the lists change. The order of appends is comment, diag, pelgrun,
            // abort, pause, and error last.
            py::object comment = given(named, n->comment);
            if (comment && !comment.is_none()) {
                py::getattr(self, n->comments).attr("append")(comment);
            }
            py::object diag = given(named, n->diag);
            if (diag && !diag.is_none()) {
                py::getattr(self, n->diags).attr("append")(diag);
            }
            if (pelgrun) {
                py::getattr(self, n->pelgruns).attr("append")(pelgrun);
            }
            if (abort) {
                py::getattr(self, n->aborts).attr("append")(abort);
            }
            // pauses is fetched even when no pause is given, because the unpause step below scans
            // it.
            py::list pauses = py::getattr(self, n->pauses);
            if (pause) {
                pauses.append(pause);
            }
            py::object unpause = given(named, n->unpause);
            if (unpause && !unpause.is_none()) {
                // Scans from the newest pause back and stops the first one that is not stopped.
                // Example: [A stopped, B open, C open] stops only C. A pause given in the same
                // request was appended just above, so pause and unpause together stop that new
                // pause. With no open pause nothing happens.
                for (Py_ssize_t i = static_cast<Py_ssize_t>(py::len(pauses)) - 1; i >= 0; --i) {
                    py::object p = pauses[i];
                    if (!py::bool_(p.attr("isstopped")())) {
                        p.attr("stop")();
                        break;
                    }
                }
            }
            // The plain-dict error record is appended only after every other change of this
            // request.
            if (error) {
                py::getattr(self, n->errors).attr("append")(error);
            }
        },
        "Record the run-information keys it knows from the named values; ignore the rest.");
    // Children are written in a fixed order: comments, diags, pelgruns, aborts, pauses, error
    // records, then devices, which is the order of the `children` list. Each error record becomes
    // an error node with cause and directory children; their text is str() of the value, and a
    // missing or None value gives no child.
    hvx::def(
        cls, "generate_dom",
        [kit, n](py::object self, py::object parent) {
            // The node for self is created under parent with self's tag and attribute mapping.
            // Every child below hangs off this node.
            py::object node =
                kit->sub_element(parent, self.attr("get_tag")(), self.attr("get_unicode_attrs")());
            py::getattr(self, n->comments).attr("generate_dom")(node);
            py::getattr(self, n->diags).attr("generate_dom")(node);
            for (const py::str *list : {&n->pelgruns, &n->aborts, &n->pauses}) {
                for (py::handle item : py::getattr(self, *list)) {
                    item.attr("generate_dom")(node);
                }
            }
            for (py::handle entry : py::getattr(self, n->errors)) {
                py::object e = kit->sub_element(node, n->error);
                for (const py::str *key : {&n->cause, &n->directory}) {
                    py::object v = given(py::reinterpret_borrow<py::dict>(entry), *key);
                    if (v && !v.is_none()) {
                        // Assigning .text sets the sub-node's text. str() turns a non-text value
                        // into text first.
                        kit->sub_element(e, *key).attr("text") = py::str(v);
                    }
                }
            }
            for (py::handle item : py::getattr(self, n->devices)) {
                item.attr("generate_dom")(node);
            }
        },
        py::arg("parent"), "Append the run information under `parent`.");
}

// ---------------------------------------------------------------------------
// Clean section

constexpr const char *kCleanInitInfoDoc = R"doc(Init information of the clean section.

set_args takes `script` and `pargs` (texts) and ignores every other key.
)doc";

constexpr const char *kCleanDoc = R"doc(The clean section of a test suite.

A leaf context with its timing, its init information and its run
information. It has no parent link and tests true as a condition.
)doc";

// brastel is the base class shared by the clean, script and suite containers. The module init
// imports it once and passes it in.
void make_clean(py::module_ &m, const KitPtr &kit, const std::shared_ptr<Names> &n, py::object brastel) {
    py::object info = hvx::make_class(
        m, "CleanInitInfo", py::make_tuple(brastel),
        {{"tag", py::str("initinfo")}, {"children", children_list({"script", "pargs"})}}, kCleanInitInfoDoc);
    offered_by(info, "kelvor.halvex.clean");
    // Each instance gets its own tag, script and pargs. script and pargs start as None until
    // set_args copies a text.
    def_plain_init(info, "CleanInitInfo", [n](py::handle self) {
        FieldWriter w(self);
        w.set(n->tag, n->initinfo);
        w.set(n->script, Py_None);
        w.set(n->pargs, Py_None);
    });
    auto spec =
        std::make_shared<Spec>(std::vector<Spec::Rule>{{"script", 0, kit->str_t}, {"pargs", 0, kit->str_t}});
    def_set_args(
        info, "CleanInitInfo", kit, spec, {},
        [kit, n, spec](py::object self, py::dict named) {
            // Both keys are plain copies. A None given for either stores None.
            copy_fields(self, named, {&n->script, &n->pargs});
        },
        "Take `script` and `pargs` from the named values.");

    py::object cls = hvx::make_class(
        m, "Clean", py::make_tuple(brastel),
        {{"tag", py::str("clean")},
         {"children", children_list({"starttime", "initinfo", "runinfo", "stoptime", "runtime"})}},
        kCleanDoc);
    offered_by(cls, "kelvor.halvex.clean");
    // Fetched from the module, so make_runinfo must have run before make_clean, as the module init
    // arranges.
    py::object runinfo = m.attr("RunInfo");
    // The CleanInitInfo and RunInfo classes are captured by value. Each Clean then gets its own
    // init and run information, made in order after its start time.
    def_plain_init(cls, "Clean", [kit, n, info, runinfo](py::handle self) {
        FieldWriter w(self);
        w.set(n->tag, n->clean);
        // A start time from the outset, so that stopping a clean section
        // that was never started still gives a run time.
        w.set(n->starttime, kit->now());
        w.set(n->initinfo, hvx::call(info));
        w.set(n->runinfo, hvx::call(runinfo));
        w.set(n->stoptime, Py_None);
        w.set(n->runtime, Py_None);
    });
}

// ---------------------------------------------------------------------------
// Testcase lookup
//
// Every testcase start request asks its script for the testcase of its id
// before it adds one, so the lookup is kept in an index instead of a scan of
// the testcases. It is a plain fast-call function bound as a method: the
// argument handling of the general binding would cost more than the lookup.

struct TestcaseIndexKit {
    // Attribute names that the testcase index walks to reach tc.initinfo.id.attrs["name"], made
    // once and shared by every get_testcase call of the class.
    py::str testcases = hvx::name("testcases"), tcindex = hvx::name("_tcindex"),
            initinfo = hvx::name("initinfo");
    py::str id = hvx::name("id"), attrs = hvx::name("attrs"), name = hvx::name("name");
};

// getattr(obj, name), or null with no error pending when it is missing.
PyObject *lookup(PyObject *obj, PyObject *name) {
    // A missing attribute gives null with the error cleared. Any other failure of the getattr,
    // such as a property raising ValueError, keeps its error pending, so callers test
    // PyErr_Occurred to tell the two apart.
    PyObject *v = PyObject_GetAttr(obj, name);
    if (v == nullptr && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
    }
    return v;
}

// The identifier mapping (initinfo.id.attrs) of a testcase: a new reference,
// or null (with no error pending) when the testcase has none.
PyObject *id_attrs(const TestcaseIndexKit &k, PyObject *tc) {
    // Follows initinfo, then id, then attrs. A missing link at any level gives null with no error,
    // and the testcase is then not indexed.
    py::object info = py::reinterpret_steal<py::object>(lookup(tc, k.initinfo.ptr()));
    if (!info) {
        return nullptr;
    }
    py::object id = py::reinterpret_steal<py::object>(lookup(info.ptr(), k.id.ptr()));
    if (!id) {
        return nullptr;
    }
    PyObject *attrs = lookup(id.ptr(), k.attrs.ptr());
    // An attrs that is not a dict counts as no identifier. The new reference is dropped so that
    // nothing leaks.
    if (attrs != nullptr && !PyDict_Check(attrs)) {
        Py_DECREF(attrs);
        return nullptr;
    }
    return attrs;
}

// Index the testcases from `from` on: each id keeps its first testcase, with
// the mapping that held the id, so that a hit can be checked cheaply.
// Returns false with an error pending.
bool index_from(const TestcaseIndexKit &k, PyObject *index, PyObject *tcs, Py_ssize_t from) {
    // PyList_GET_ITEM gives a borrowed pointer. The attribute lookups below can run Python code
    // that changes the list, so the testcase is held by `keep` while it is inspected.
    Py_ssize_t count = PyList_GET_SIZE(tcs);
    for (Py_ssize_t i = from; i < count; ++i) {
        PyObject *tc = PyList_GET_ITEM(tcs, i);
        Py_INCREF(tc);
        py::object keep = py::reinterpret_steal<py::object>(tc);
        PyObject *attrs = id_attrs(k, tc);
        if (attrs == nullptr) {
            if (PyErr_Occurred()) {
                return false;
            }
            continue;
        }
        py::object attrs_ref = py::reinterpret_steal<py::object>(attrs);
        PyObject *key = PyDict_GetItemWithError(attrs, k.name.ptr());
        if (key == nullptr) {
            if (PyErr_Occurred()) {
                return false;
            }
            continue;
        }
        // An unhashable name cannot be a dict key, so it is skipped with its error cleared instead
        // of failing the whole lookup.
        if (PyObject_Hash(key) == -1) {
            PyErr_Clear();  // an id that cannot be a key is never asked for
            continue;
        }
        // The tuple holds the attrs dict itself, not a copy of the name. A later change of
        // attrs["name"] is therefore visible when a hit is checked in get_testcase_impl.
        PyObject *entry = PyTuple_Pack(2, tc, attrs);
        if (entry == nullptr) {
            return false;
        }
        // SetDefault keeps the first testcase for a key. Example: testcases [A with "x", B with
        // "x"] give index["x"] == (A, attrs of A). The returned pointer is borrowed, so only the
        // packed tuple is released.
        PyObject *held = PyDict_SetDefault(index, key, entry);
        Py_DECREF(entry);
        if (held == nullptr) {
            return false;
        }
    }
    return true;
}

// state is the list [index dict, number of testcases already indexed]. Testcases are only appended
// by add_testcase, so a list that grew is indexed only from the old count on.
PyObject *get_testcase_impl(const TestcaseIndexKit &k, PyObject *self, PyObject *tcid) {
    py::object tcs = py::reinterpret_steal<py::object>(PyObject_GetAttr(self, k.testcases.ptr()));
    if (!tcs) {
        return nullptr;
    }
    py::object state = py::reinterpret_steal<py::object>(PyObject_GetAttr(self, k.tcindex.ptr()));
    if (!state) {
        return nullptr;
    }
    // The state must be the two-element list that TestScript's constructor sets up. Anything else
    // raises TypeError before the list is read.
    if (!PyList_Check(tcs.ptr()) || !PyList_Check(state.ptr()) || PyList_GET_SIZE(state.ptr()) != 2) {
        PyErr_SetString(PyExc_TypeError, "get_testcase: the testcases are not a list");
        return nullptr;
    }
    PyObject *index = PyList_GET_ITEM(state.ptr(), 0);
    Py_ssize_t seen = PyLong_AsSsize_t(PyList_GET_ITEM(state.ptr(), 1));
    if (seen == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    // The count is read once. If the testcases list shrank below the indexed count, the index is
    // rebuilt from scratch in round 0.
    Py_ssize_t count = PyList_GET_SIZE(tcs.ptr());
    // Two rounds at most: the second reads the whole list again, after the
    // list shrank or a testcase stopped carrying the id it was filed under.
    for (int round = 0; round < 2; ++round) {
        // A fresh dict replaces the index: PyList_SetItem takes the new reference and releases the
        // old dict. seen = 0 then makes the step below index every testcase again.
        if (count < seen || round == 1) {
            PyObject *fresh = PyDict_New();
            if (fresh == nullptr) {
                return nullptr;
            }
            PyList_SetItem(state.ptr(), 0, fresh);  // steals fresh
            index = fresh;
            seen = 0;
        }
        // Indexes only what was added since the last call. Example: seen 3 and count 5 index
        // testcases 3 and 4, and state[1] becomes 5.
        if (seen != count) {
            if (!index_from(k, index, tcs.ptr(), seen)) {
                return nullptr;
            }
            PyObject *n = PyLong_FromSsize_t(count);
            if (n == nullptr) {
                return nullptr;
            }
            PyList_SetItem(state.ptr(), 1, n);
            seen = count;
        }
        // A miss returns None straight away. Only a hit whose identifier changed leads to the
        // second round.
        PyObject *entry = PyDict_GetItemWithError(index, tcid);
        if (entry == nullptr) {
            if (PyErr_Occurred()) {
                return nullptr;
            }
            Py_RETURN_NONE;
        }
        // The hit is checked against the current name in the stored attrs. Example: A was filed
        // under "x" and its name is now "y"; get_testcase("x") finds (A, attrs) but "y" != "x", so
        // round 1 rebuilds the index, and "x" then misses and gives None.
        PyObject *tc = PyTuple_GET_ITEM(entry, 0);
        PyObject *now = PyDict_GetItemWithError(PyTuple_GET_ITEM(entry, 1), k.name.ptr());
        if (now == nullptr && PyErr_Occurred()) {
            return nullptr;
        }
        if (now != nullptr) {
            int same = PyObject_RichCompareBool(now, tcid, Py_EQ);
            if (same < 0) {
                return nullptr;
            }
            if (same == 1) {
                Py_INCREF(tc);
                return tc;
            }
        }
    }
    // Reached only when the rebuilt index still holds a stale entry, i.e. the name changed again
    // during the rebuild.
    Py_RETURN_NONE;
}

// Argument errors return an empty object with a Python error set, the same convention that
// get_testcase_impl's null results follow.
py::object get_testcase(const TestcaseIndexKit &k, py::handle self, const hvx::FastArgs &args) {
    if (args.keyword_count() > 0) {
        PyErr_SetString(PyExc_TypeError, "get_testcase() takes no keyword arguments");
        return py::object();
    }
    if (args.nargs != 1) {
        PyErr_Format(PyExc_TypeError, "get_testcase() takes exactly one argument (%zd given)", args.nargs);
        return py::object();
    }
    // get_testcase_impl returns a new reference or null, which reinterpret_steal takes over as it
    // stands.
    return py::reinterpret_steal<py::object>(get_testcase_impl(k, self.ptr(), args.args[0]));
}

// ---------------------------------------------------------------------------
// Test script

constexpr const char *kScriptInfoDoc = R"doc(The script record of a test script's init information.

The script's `name`, `path` and `version`, and its source-control
information `hosk` once given. set_args takes `name`, `path`, `version`
(texts) and `hosk` (a dictionary for the source-control element).
)doc";

constexpr const char *kScriptInitInfoDoc = R"doc(Init information of a test script.

`taskid` keys the script in the replies of the report server; a script
started without one holds a default unique in the job ("script1",
"script2", ...). `script` is the script record, `pargs` the script's
arguments, `logfile` the reference to the script's log file and
`qohandlers` the script's handler declarations.

set_args takes `script` (a dictionary for the script record) and `pargs`
(text) and ignores every other key; the task id is the script's own.
)doc";

constexpr const char *kTestScriptDoc =
    R"doc(A test script: its common sections, sections, testcases and handler
sections, its result counters and its timing.

TestScript(logfilepath, mode): the script's log file path and its logging
mode (a LoggingMode member), kept in `_logging` for every element below the
script. The start time is taken when the script is made.

Lists: commonSetup, commonVerify, commonModify, commonCleanup (the common
sections, by tag), sections (the script's other sections), testcases,
pretesthandlers, posttesthandlers.
)doc";

// Defines ScriptInfo, then TestScriptInitInfo, then TestScript. Each later class captures the
// earlier one by value for its constructor.
void make_testscript(py::module_ &m, const KitPtr &kit, const std::shared_ptr<Names> &n, py::object brastel) {
    py::object script_info = hvx::make_class(
        m, "ScriptInfo", py::make_tuple(brastel),
        {{"tag", py::str("script")}, {"children", children_list({"name", "path", "version", "hosk"})}},
        kScriptInfoDoc);
    offered_by(script_info, "kelvor.halvex.testscript");
    // All four fields start as None per instance. hosk is later filled by hand_to_field with a
    // Hosk made on first use.
    def_plain_init(script_info, "ScriptInfo", [n](py::handle self) {
        FieldWriter w(self);
        w.set(n->tag, n->script);
        w.set(n->name, Py_None);
        w.set(n->path, Py_None);
        w.set(n->version, Py_None);
        w.set(n->hosk, Py_None);
    });
    auto script_spec = std::make_shared<Spec>(std::vector<Spec::Rule>{{"name", 0, kit->str_t},
                                                                      {"path", 0, kit->str_t},
                                                                      {"version", 0, kit->str_t},
                                                                      {"hosk", 0, kit->dict_t}});
    def_set_args(
        script_info, "ScriptInfo", kit, script_spec, {},
        [kit, n, script_spec](py::object self, py::dict named) {
            // name, path and version are plain copies. hosk is a dict for the contained element,
            // so it goes through hand_to_field.
            copy_fields(self, named, {&n->name, &n->path, &n->version});
            hand_to_field(self, named, n->hosk, kit->hosk);
        },
        "Take `name`, `path`, `version` and `hosk` from the named values.");

    py::object info =
        hvx::make_class(m, "TestScriptInitInfo", py::make_tuple(brastel),
                        {{"tag", py::str("initinfo")},
                         {"children", children_list({"taskid", "script", "pargs", "logfile", "qohandlers"})}},
                        kScriptInitInfoDoc);
    offered_by(info, "kelvor.halvex.testscript");
    def_plain_init(info, "TestScriptInitInfo", [kit, n, script_info](py::handle self) {
        FieldWriter w(self);
        w.set(n->tag, n->initinfo);
        // The counter lives in the kit shared by the whole module, so it grows across every
        // TestScriptInitInfo made: the first gets "script1", the second "script2", even when an
        // earlier default was later replaced by set_args.
        w.set(n->taskid, py::str("script" + std::to_string(++kit->scripts)));
        w.set(n->script, hvx::call(script_info));
        w.set(n->pargs, Py_None);
        w.set(n->logfile, hvx::call(kit->log_file.get()));
        w.set(n->qohandlers, py::list());
    });
    auto info_spec =
        std::make_shared<Spec>(std::vector<Spec::Rule>{{"script", 0, kit->dict_t}, {"pargs", 0, kit->str_t}});
    def_set_args(
        info, "TestScriptInitInfo", kit, info_spec, {},
        [kit, n, info_spec](py::object self, py::dict named) {
            // pargs is a plain copy. script is a dict forwarded to the ScriptInfo made in
            // __init__, so the record is updated in place.
            copy_fields(self, named, {&n->pargs});
            forward(py::getattr(self, n->script), given(named, n->script));
        },
        "Take `script` and `pargs` from the named values.");

    py::object cls = hvx::make_class(
        m, "TestScript", py::make_tuple(brastel),
        {{"tag", py::str("testscript")},
         {"children", children_list({"initinfo", "starttime", "pretesthandlers", "commonSetup",
                                     "commonVerify", "commonModify", "sections", "testcases", "commonCleanup",
                                     "posttesthandlers", "summary", "stoptime", "runtime"})}},
        kTestScriptDoc);
    offered_by(cls, "kelvor.halvex.testscript");
    // Unlike the other containers, this constructor takes arguments (logfilepath, mode) through
    // hvx::def_init, not def_plain_init.
    hvx::def_init(
        cls,
        [kit, n, info](py::object self, py::object logfilepath, py::object mode) {
            FieldWriter w(self);
            w.set(n->tag, n->testscript);
            w.set(n->logging, mode);
            py::object ii = hvx::call(info);
            // The path goes onto the logfile element inside the new init information, before that
            // information is stored on the script.
            py::setattr(py::getattr(ii, n->logfile), n->filepath, logfilepath);
            w.set(n->initinfo, ii);
            // A script is never started: its start time is its making, so
            // that stop() can give it a run time.
            w.set(n->starttime, kit->now());
            // Eight lists are made per instance. The four common lists are keyed by the same texts
            // that section_list compares against.
            for (const py::str *list :
                 {&n->pretesthandlers, &n->common_setup, &n->common_verify, &n->common_modify, &n->sections,
                  &n->testcases, &n->common_cleanup, &n->posttesthandlers}) {
                w.set(*list, py::list());
            }
            w.set(n->summary, hvx::call(kit->summary.get()));
            w.set(n->stoptime, Py_None);
            w.set(n->runtime, Py_None);
            // The index state starts as [{}, 0]: an empty index with nothing indexed.
            // get_testcase_impl requires exactly this two-item list shape.
            py::list state;
            state.append(py::dict());
            state.append(py::int_(0));
            w.set(n->tcindex, state);
        },
        py::arg("logfilepath"), py::arg("mode"));

    // taskid is the only key set_args takes on TestScript itself. It is written into the init
    // information, not onto the script.
    auto set_spec = std::make_shared<Spec>(std::vector<Spec::Rule>{{"taskid", 0, kit->str_t}});
    def_set_args(
        cls, "TestScript", kit, set_spec, {},
        [kit, n, set_spec](py::object self, py::dict named) {
            py::object t = given(named, n->taskid);
            // Replies key scripts by their task id: only a non-empty text
            // replaces the default.
            if (t && !t.is_none() && py::len(t) > 0) {
                // An empty text or None keeps the default "scriptN" task id in place.
                py::setattr(py::getattr(self, n->initinfo), n->taskid, t);
            }
        },
        "Take the task id `taskid` (a non-empty text) from the named values.");

    // Made once per class definition and captured by the fast method, so every call reuses the
    // same interned attribute names.
    auto index_kit = std::make_shared<TestcaseIndexKit>();
    hvx::def_fast(
        cls, "get_testcase",
        [index_kit](py::handle self, hvx::FastArgs args) { return get_testcase(*index_kit, self, args); },
        "get_testcase(tcid)\n\nThe first testcase of this script started with `tcid`, else None.");

    // Asks each testcase in order and returns the first result that tests true. A testcase
    // returning None or another false value is passed over.
    hvx::def(
        cls, "get_subtest",
        [n](py::object self, py::object subtcid) -> py::object {
            for (py::handle tc : py::getattr(self, n->testcases)) {
                py::object found = tc.attr("get_subtest")(subtcid);
                if (py::bool_(found)) {
                    return found;
                }
            }
            return py::none();
        },
        py::arg("subtcid"), "The first subtest with `subtcid` under any testcase of this script, else None.");

    auto add_tc_spec = std::make_shared<Spec>(std::vector<Spec::Rule>{{"tcid", 1, kit->str_t}});
    hvx::def_keywords(
        cls, "add_testcase", "TestScript.add_testcase",
        [kit, n, add_tc_spec](py::object self, py::dict named) {
            // The request is filtered to tcid, which is mandatory in this spec, before the
            // validator sees it. All other keys pass unchecked to Kavrin.
            add_tc_spec->check(*kit, named);
            // Works on a copy, so popping tcid leaves the caller's dict unchanged.
            py::dict others = named.attr("copy")();
            py::object tcid = others.attr("pop")(n->tcid);
            // Kavrin receives tcid positionally and every other named value of the request as the
            // mapping. Unlike set_args, keys are not filtered here.
            py::object tc = hvx::call_with_mapping(kit->kavrin.get(), others, py::make_tuple(tcid));
            // The list only grows here, so the next get_testcase indexes this testcase by
            // extending the index from its stored count.
            py::getattr(self, n->testcases).attr("append")(tc);
            return tc;
        },
        "add_testcase(**request)\n\nMake the testcase Kavrin(tcid, **other named values), add it to "
        "the script's testcases and return it, without a parent.");

    // The order is setup, verify, cleanup, modify. Only membership matters to section_list.
    const py::str *common[] = {&n->common_setup, &n->common_verify, &n->common_cleanup, &n->common_modify};
    // The list that holds a section of this id: the common list of that
    // name, or the script's other sections.
    auto section_list = [n, common](py::handle self, py::handle sectionid) -> py::list {
        for (const py::str *tag : common) {
            // A sectionid that is not text never matches a common tag, so it always falls through
            // to `sections`.
            if (PyUnicode_Check(sectionid.ptr()) && tag->equal(sectionid)) {
                return py::getattr(self, *tag);
            }
        }
        return py::getattr(self, n->sections);
    };
    hvx::def(
        cls, "get_quarnel",
        [n, section_list, common](py::object self, py::object sectionid) -> py::object {
            py::list list = section_list(self, sectionid);
            // Tells the lists apart by identity. In a common list the first entry is returned
            // whatever its name; in `sections` an entry must have a name field equal to sectionid.
            // Example: get_quarnel("commonSetup") returns the first entry of commonSetup.
            bool is_common = !list.is(py::getattr(self, n->sections));
            for (py::handle q : list) {
                if (is_common || hvx::get_field(q, "name", py::none()).equal(sectionid)) {
                    return py::reinterpret_borrow<py::object>(q);
                }
            }
            return py::none();
        },
        py::arg("sectionid"), "The script's section with that id (a common section by its tag), else None.");

    // sectionid is mandatory and text; name, xref and id are checked here before the new section's
    // own set_args gets the whole request.
    auto add_q_spec = std::make_shared<Spec>(std::vector<Spec::Rule>{{"sectionid", 1, kit->str_t},
                                                                     {"name", 0, kit->str_t},
                                                                     {"xref", 0, kit->dict_t},
                                                                     {"id", 0, kit->dict_t}});
    hvx::def_keywords(
        cls, "add_quarnel", "TestScript.add_quarnel",
        [kit, n, add_q_spec, section_list](py::object self, py::dict named) -> py::object {
            add_q_spec->check(*kit, named);
            py::object sectionid = given(named, n->sectionid);
            // A sectionid given as None makes no section and files nothing.
            if (sectionid.is_none()) {
                return py::none();
            }
            // The Quarnel is made with its sectionid and then set up from the whole request,
            // sectionid included. It is filed only when both steps succeed.
            py::object q = hvx::call(kit->quarnel.get(), sectionid);
            hvx::call_with_mapping(q.attr("set_args"), named);
            section_list(self, sectionid).append(q);
            return q;
        },
        "add_quarnel(**request)\n\nMake the section Quarnel(sectionid) set up from the named values "
        "and file it: a common section in the list named by its tag, any other in `sections`. "
        "Returns it without a parent; None without a section id.");

    hvx::def(
        cls, "get_dovrikhandler",
        [n](py::object self, py::object tag, py::object name) -> py::object {
            const py::str *list = nullptr;
            // A script only holds pre-test and post-test handlers. Any other tag answers None
            // without a search.
            if (tag.equal(py::str("pretestHandler"))) {
                list = &n->pretesthandlers;
            } else if (tag.equal(py::str("posttestHandler"))) {
                list = &n->posttesthandlers;
            } else {
                return py::none();
            }
            for (py::handle h : py::getattr(self, *list)) {
                // Handlers without a name field count as named None. The first match in list order
                // is returned.
                if (hvx::get_field(h, "name", py::none()).equal(name)) {
                    return py::reinterpret_borrow<py::object>(h);
                }
            }
            return py::none();
        },
        py::arg("tag"), py::arg("name"), "The script's handler section of that tag and name, else None.");
}

// ---------------------------------------------------------------------------
// Test suite

constexpr const char *kReportParamsDoc = R"doc(Report switches of the suite parameters.

`sort`, `outofrange`, `uniquesuites` (false until switched on),
`count_common_result_summary` (true: the server can only switch it off),
the report `reason` and `type`, and the alignment and traceback switches
`oruk`. set_args takes `reason`, `type` (texts) and `oruk` (a dictionary).
)doc";

constexpr const char *kParamsDoc = R"doc(Parameters of a test suite.

`rerun` and `uniquetid` (false until switched on), the job's command line
`cli`, the report switches `report` and the limits `max`. set_args takes
`cli` (text), the limits `errors` and `jobs`, and the report keys `reason`,
`type` and `oruk`.
)doc";

constexpr const char *kVundDoc = R"doc(The package tree of a test suite.

Its `path` and `version` and the `packages` entries (Corlith elements).
set_args takes `path`, `version` (texts) and `packages`; add_packages takes
a list of (name, version) pairs.
)doc";

constexpr const char *kQueltDoc = R"doc(Results-service settings of a test suite.

The database `dnsname`, the `bgPost` flag, the `post` outcome (a Blesk,
made when first given) and the global `attributes` (QueltAttribute
elements). set_args takes `dnsname` (text), `bgPost` (boolean), `post` (a
dictionary) and `attributes` (a list of dictionaries of `name` and `value`,
which replace the attributes held).
)doc";

constexpr const char *kSuiteInitInfoDoc = R"doc(Init information of a test suite.

The job's `name`, `jobid`, `submitter`, `user`, `image`, `testbed` and
`release`, its `hosts`, its parameters `params` and its package tree `vund`.
set_args takes those texts, `host` (a host name, added to `hosts`) and
`params` (a dictionary for the parameters).
)doc";

constexpr const char *kTestSuiteDoc = R"doc(The test suite: root of the report tree.

Holds the job execution `grenvik`, the result counters `summary`, the
suite's handler sections, its single clean section `clean`, the abort of the
run, the mail attachments, the results-service settings `quelt` and the
init information `initinfo`.

set_args takes `archivefile` (text), `sibbrins` (a list of attachment
locations) and `abort` (a dictionary of `time` and `type`, recorded while
the suite has no abort yet); it ignores every other key.
)doc";

// Returns the error object and does not raise it. Callers pass it to hvx::raise. py::type::of
// gives the value's type for the message.
py::object type_error(Kit &kit, py::handle expecting, py::handle value, const char *name) {
    return kit.type_mismatch.get()(expecting, py::type::of(value), py::str(name));
}

void make_testsuite(py::module_ &m, const KitPtr &kit, const std::shared_ptr<Names> &n, py::object brastel) {
    py::object s = kit->str_t, d = kit->dict_t;

    py::object report = hvx::make_class(
        m, "ReportParams", py::make_tuple(brastel),
        {{"tag", py::str("report")},
         {"children", children_list({"sort", "outofrange", "uniquesuites", "count_common_result_summary",
                                     "reason", "type", "oruk"})}},
        kReportParamsDoc);
    offered_by(report, "kelvor.halvex.testsuite");
    // sort, outofrange and uniquesuites start false and count_common_result_summary starts true,
    // each per instance. oruk is a new Oruk element per instance.
    def_plain_init(report, "ReportParams", [kit, n](py::handle self) {
        FieldWriter w(self);
        w.set(n->tag, n->report);
        w.set(n->sort, py::bool_(false));
        w.set(n->outofrange, py::bool_(false));
        w.set(n->uniquesuites, py::bool_(false));
        w.set(n->ccrs, py::bool_(true));
        w.set(n->reason, Py_None);
        w.set(n->type, Py_None);
        w.set(n->oruk, hvx::call(kit->oruk.get()));
    });
    auto report_spec =
        std::make_shared<Spec>(std::vector<Spec::Rule>{{"reason", 0, s}, {"type", 0, s}, {"oruk", 0, d}});
    def_set_args(
        report, "ReportParams", kit, report_spec, {},
        [kit, n, report_spec](py::object self, py::dict named) {
            // reason and type are plain copies. oruk is forwarded to the Oruk made in __init__.
            copy_fields(self, named, {&n->reason, &n->type});
            forward(py::getattr(self, n->oruk), given(named, n->oruk));
        },
        "Take `reason`, `type` and `oruk` from the named values.");

    py::object params =
        hvx::make_class(m, "Params", py::make_tuple(brastel),
                        {{"tag", py::str("params")},
                         {"children", children_list({"rerun", "uniquetid", "cli", "report", "max"})}},
                        kParamsDoc);
    offered_by(params, "kelvor.halvex.testsuite");
    // The ReportParams class is captured by value. Each Params gets its own report switches and
    // its own Yordel limits element.
    def_plain_init(params, "Params", [kit, n, report](py::handle self) {
        FieldWriter w(self);
        w.set(n->tag, n->params);
        w.set(n->rerun, py::bool_(false));
        w.set(n->uniquetid, py::bool_(false));
        w.set(n->cli, Py_None);
        w.set(n->report, hvx::call(report));
        w.set(n->max, hvx::call(kit->yordel.get()));
    });
    auto params_spec = std::make_shared<Spec>(std::vector<Spec::Rule>{{"cli", 0, s}});
    // errors, jobs, reason, type and oruk are accepted as extras without checks here. They are
    // passed on to the Yordel and ReportParams set_args, which validate them.
    def_set_args(
        params, "Params", kit, params_spec, {"errors", "jobs", "reason", "type", "oruk"},
        [kit, n, params_spec](py::object self, py::dict named) {
            copy_fields(self, named, {&n->cli});
            py::dict limits, rep;
            // A key given as None is passed on too, since only absence is tested. Example:
            // set_args(jobs=4) calls max.set_args(jobs=4).
            for (const py::str *key : {&n->errors, &n->jobs}) {
                py::object v = given(named, *key);
                if (v) {
                    limits[*key] = v;
                }
            }
            for (const py::str *key : {&n->reason, &n->type, &n->oruk}) {
                py::object v = given(named, *key);
                if (v) {
                    rep[*key] = v;
                }
            }
            // Each sub-element is called only when one of its keys was given, so a request with
            // just cli touches neither.
            if (!limits.empty()) {
                hvx::call_with_mapping(py::getattr(self, n->max).attr("set_args"), limits);
            }
            if (!rep.empty()) {
                hvx::call_with_mapping(py::getattr(self, n->report).attr("set_args"), rep);
            }
        },
        "Take `cli`, the limits `errors`, `jobs` and the report keys `reason`, `type`, `oruk`.");

    py::object vund = hvx::make_class(
        m, "VundTree", py::make_tuple(brastel),
        {{"tag", py::str("vund")}, {"children", children_list({"path", "version", "packages"})}}, kVundDoc);
    offered_by(vund, "kelvor.halvex.testsuite");
    def_plain_init(vund, "VundTree", [n](py::handle self) {
        FieldWriter w(self);
        w.set(n->tag, n->vund);
        w.set(n->path, Py_None);
        w.set(n->version, Py_None);
        w.set(n->packages, py::list());
    });
    // Every pair is checked and made into an entry before any is added.
    auto add_packages = [kit, n](py::object self, py::object pairs) {
        // None adds nothing. Any other value must be a list or tuple of pairs.
        if (pairs.is_none()) {
            return;
        }
        if (!PyList_Check(pairs.ptr()) && !PyTuple_Check(pairs.ptr())) {
            hvx::raise(type_error(*kit, kit->list_t, pairs, "packages"));
        }
        py::list entries;
        for (py::handle pair : pairs) {
            // Each entry must be a list or tuple of exactly two items. Example: [("a", "1.0"),
            // ["b", "2.0"]] passes; ("a", "1.0", "x") raises TypeError with its repr.
            if ((!PyList_Check(pair.ptr()) && !PyTuple_Check(pair.ptr())) || py::len(pair) != 2) {
                hvx::raise_type_error("packages: every entry must be a (name, version) pair, not " +
                                      hvx::repr_of(pair));
            }
            // Each pair becomes a Corlith, set up from name and version through its own set_args,
            // which may also refuse the values.
            py::object entry = hvx::call(kit->corlith.get());
            py::dict values;
            values[n->name] = pair[py::int_(0)];
            values[n->version] = pair[py::int_(1)];
            hvx::call_with_mapping(entry.attr("set_args"), values);
            entries.append(entry);
        }
        // Entries are added in one extend after every pair was made, so a refused pair leaves
        // `packages` as it was.
        py::getattr(self, n->packages).attr("extend")(entries);
    };
    hvx::def(vund, "add_packages", add_packages, py::arg("packages"),
             "Add one package entry per (name, version) pair of `packages`.");
    // packages accepts a list or tuple, the same check as add_packages. path and version are
    // texts.
    auto vund_spec = std::make_shared<Spec>(std::vector<Spec::Rule>{
        {"path", 0, s},
        {"version", 0, s},
        {"packages", 0,
         py::list(py::make_tuple(kit->list_t, py::module_::import("builtins").attr("tuple")))}});
    def_set_args(
        vund, "VundTree", kit, vund_spec, {},
        [kit, n, vund_spec, add_packages](py::object self, py::dict named) {
            // path and version are copied first. A packages value, even None, is handed to
            // add_packages, which ignores None.
            copy_fields(self, named, {&n->path, &n->version});
            py::object p = given(named, n->packages);
            if (p) {
                add_packages(self, p);
            }
        },
        "Take `path`, `version` and `packages` from the named values.");

    py::object quelt = hvx::make_class(
        m, "QueltInfo", py::make_tuple(brastel),
        {{"tag", py::str("quelt")}, {"children", children_list({"dnsname", "bgPost", "post", "attributes"})}},
        kQueltDoc);
    offered_by(quelt, "kelvor.halvex.testsuite");
    // dnsname, bgPost and post start as None. attributes is a new list per instance.
    def_plain_init(quelt, "QueltInfo", [n](py::handle self) {
        FieldWriter w(self);
        w.set(n->tag, n->quelt);
        w.set(n->dnsname, Py_None);
        w.set(n->bg_post, Py_None);
        w.set(n->post, Py_None);
        w.set(n->attributes, py::list());
    });
    // bgPost must be a bool and attributes a list. Each attribute's dict form is checked one by
    // one in set_args.
    auto quelt_spec = std::make_shared<Spec>(std::vector<Spec::Rule>{
        {"dnsname", 0, s}, {"post", 0, d}, {"bgPost", 0, kit->bool_t}, {"attributes", 0, kit->list_t}});
    def_set_args(
        quelt, "QueltInfo", kit, quelt_spec, {},
        [kit, n, quelt_spec](py::object self, py::dict named) {
            // Each attribute must be a dict and becomes a new QueltAttribute. All are made before
            // any field changes, so one bad entry leaves the settings as they were.
            py::object attrs = given(named, n->attributes);
            py::list made;
            if (attrs && !attrs.is_none()) {
                for (py::handle a : attrs) {
                    if (!PyDict_Check(a.ptr())) {
                        hvx::raise(type_error(*kit, kit->dict_t, a, "attributes"));
                    }
                    py::object element = hvx::call(kit->quelt_attribute.get());
                    forward(element, a);
                    made.append(element);
                }
            }
            py::object post = given(named, n->post);
            py::object blesk;
            if (post && !post.is_none()) {
                // An existing Blesk is reused and fed in place. A new one is made only while post
                // is still None.
                blesk = py::getattr(self, n->post);
                if (blesk.is_none()) {
                    blesk = hvx::call(kit->blesk.get());
                }
                forward(blesk, post);
            }
            // dnsname and bgPost are copied only after the attribute and post elements were made
            // successfully.
            copy_fields(self, named, {&n->dnsname, &n->bg_post});
            if (blesk) {
                py::setattr(self, n->post, blesk);
            }
            if (attrs && !attrs.is_none()) {
                // The list replaces the attributes held. Example: attributes=[] clears them; an
                // absent or None value keeps them.
                py::setattr(self, n->attributes, made);
            }
        },
        "Take `dnsname`, `bgPost`, `post` and `attributes` from the named values.");

    py::object info =
        hvx::make_class(m, "SuiteInitInfo", py::make_tuple(brastel),
                        {{"tag", py::str("initinfo")},
                         {"children", children_list({"name", "jobid", "submitter", "user", "image", "testbed",
                                                     "release", "hosts", "params", "vund"})}},
                        kSuiteInitInfoDoc);
    offered_by(info, "kelvor.halvex.testsuite");
    // The seven job texts start as None. hosts is a Treskol made with the tag "host". params and
    // vund are new elements per instance.
    def_plain_init(info, "SuiteInitInfo", [kit, n, params, vund](py::handle self) {
        FieldWriter w(self);
        w.set(n->tag, n->initinfo);
        for (const py::str *f :
             {&n->name, &n->jobid, &n->submitter, &n->user, &n->image, &n->testbed, &n->release}) {
            w.set(*f, Py_None);
        }
        w.set(n->hosts, hvx::call(kit->treskol.get(), n->host));
        w.set(n->params, hvx::call(params));
        w.set(n->vund, hvx::call(vund));
    });
    auto info_spec = std::make_shared<Spec>(std::vector<Spec::Rule>{{"name", 0, s},
                                                                    {"jobid", 0, s},
                                                                    {"submitter", 0, s},
                                                                    {"user", 0, s},
                                                                    {"image", 0, s},
                                                                    {"testbed", 0, s},
                                                                    {"release", 0, s},
                                                                    {"host", 0, s},
                                                                    {"params", 0, d}});
    def_set_args(
        info, "SuiteInitInfo", kit, info_spec, {},
        [kit, n, info_spec](py::object self, py::dict named) {
            copy_fields(self, named,
                        {&n->name, &n->jobid, &n->submitter, &n->user, &n->image, &n->testbed, &n->release});
            py::object host = given(named, n->host);
            // Each request adds at most one host to `hosts`. A None host adds nothing.
            if (host && !host.is_none()) {
                py::getattr(self, n->hosts).attr("append")(host);
            }
            // params goes to the Params made in __init__, whose set_args spreads it over its cli,
            // limits and report switches.
            forward(py::getattr(self, n->params), given(named, n->params));
        },
        "Take the suite's init-information keys from the named values; ignore the rest.");

    py::object cls = hvx::make_class(
        m, "TestSuite", py::make_tuple(brastel),
        {{"tag", py::str("testsuite")},
         {"children", children_list({"archivefile", "initinfo", "starttime", "setuphandlers",
                                     "prerunhandlers", "clean", "grenvik", "postrunhandlers", "reporthandler",
                                     "abort", "sibbrins", "quelt", "summary", "stoptime", "runtime"})}},
        kTestSuiteDoc);
    offered_by(cls, "kelvor.halvex.testsuite");
    // starttime stays None here, unlike Clean and TestScript, which stamp it at construction.
    // clean, reporthandler and abort also start as None.
    def_plain_init(cls, "TestSuite", [kit, n, info, quelt](py::handle self) {
        FieldWriter w(self);
        w.set(n->tag, n->testsuite);
        w.set(n->archivefile, Py_None);
        w.set(n->initinfo, hvx::call(info));
        w.set(n->starttime, Py_None);
        w.set(n->setuphandlers, py::list());
        w.set(n->prerunhandlers, py::list());
        w.set(n->clean, Py_None);
        w.set(n->grenvik, hvx::call(kit->grenvik.get()));
        w.set(n->postrunhandlers, py::list());
        w.set(n->reporthandler, Py_None);
        w.set(n->abort, Py_None);
        w.set(n->sibbrins, py::list());
        w.set(n->quelt, hvx::call(quelt));
        w.set(n->summary, hvx::call(kit->summary.get()));
        w.set(n->stoptime, Py_None);
        w.set(n->runtime, Py_None);
    });
    // sibbrins is a list of texts, abort a dict for a Glavin, archivefile a text.
    auto suite_spec = std::make_shared<Spec>(
        std::vector<Spec::Rule>{{"archivefile", 0, s}, {"sibbrins", 0, kit->list_t}, {"abort", 0, d}});
    def_set_args(
        cls, "TestSuite", kit, suite_spec, {},
        [kit, n, suite_spec](py::object self, py::dict named) {
            py::list attachments;
            py::object locs = given(named, n->sibbrins);
            if (locs && !locs.is_none()) {
                // Every location must be text. Each becomes a Sibbrin with its `location` set,
                // made before any field of the suite changes.
                for (py::handle loc : locs) {
                    if (!PyUnicode_Check(loc.ptr())) {
                        hvx::raise(type_error(*kit, kit->str_t, loc, "sibbrins"));
                    }
                    py::object a = hvx::call(kit->sibbrin.get());
                    py::setattr(a, n->location, loc);
                    attachments.append(a);
                }
            }
            py::object ab = given(named, n->abort);
            py::object glavin;
            // One abort per run: a later one leaves the first in place.
            if (ab && !ab.is_none() && py::getattr(self, n->abort).is_none()) {
                glavin = hvx::call(kit->glavin.get());
                forward(glavin, ab);
            }
            copy_fields(self, named, {&n->archivefile});
            // The new attachments are appended to those already held, not put in their place.
            py::getattr(self, n->sibbrins).attr("extend")(attachments);
            if (glavin) {
                py::setattr(self, n->abort, glavin);
            }
        },
        "Take `archivefile`, `sibbrins` and `abort` from the named values; ignore the rest.");

    // The suite holds three handler lists and a single report handler. reportHandler checks that
    // one field instead of searching a list.
    hvx::def(
        cls, "get_dovrikhandler",
        [n](py::object self, py::object tag, py::object name) -> py::object {
            const py::str *list = nullptr;
            if (tag.equal(py::str("setupHandler"))) {
                list = &n->setuphandlers;
            } else if (tag.equal(py::str("prerunHandler"))) {
                list = &n->prerunhandlers;
            } else if (tag.equal(py::str("postrunHandler"))) {
                list = &n->postrunhandlers;
            } else if (tag.equal(py::str("reportHandler"))) {
                py::object h = py::getattr(self, n->reporthandler);
                if (!h.is_none() && hvx::get_field(h, "name", py::none()).equal(name)) {
                    return h;
                }
                return py::none();
            } else {
                return py::none();
            }
            for (py::handle h : py::getattr(self, *list)) {
                if (hvx::get_field(h, "name", py::none()).equal(name)) {
                    return py::reinterpret_borrow<py::object>(h);
                }
            }
            return py::none();
        },
        py::arg("tag"), py::arg("name"), "The suite's handler section of that tag and name, else None.");
}
}  // namespace

PYBIND11_MODULE(containers, m) {
    py::options options;
    // pybind11's generated signature lines are turned off, so each docstring is shown as written
    // here.
    options.disable_function_signatures();
    m.doc() = "Report containers: suite, test script, run and init information, identifier, clean section.";

    // One kit and one Names are shared by every class of the module. The element classes in the
    // kit are still not imported at this point.
    auto kit = std::make_shared<Kit>();
    kit->validate = hvx::import_attr("kelvor.halvex.utils.lunteg", "Lunteg").attr("validate");
    py::object builtins = py::module_::import("builtins");
    kit->str_t = builtins.attr("str");
    kit->dict_t = builtins.attr("dict");
    kit->list_t = builtins.attr("list");
    kit->int_t = builtins.attr("int");
    kit->bool_t = builtins.attr("bool");
    // The element classes' generate_dom builds ElementTree nodes, and this is the SubElement
    // function it uses.
    kit->sub_element = hvx::import_attr("xml.etree.ElementTree", "SubElement");
    auto names = std::make_shared<Names>();

    // The order matters: Id must exist before make_initinfo reads m.attr("Id"), and RunInfo before
    // make_clean reads m.attr("RunInfo").
    make_id(m, kit, names);
    make_initinfo(m, kit, names, m.attr("Id"));
    make_runinfo(m, kit, names);
    // The common base class is imported when the module loads, unlike the element classes, because
    // the classes cannot be defined without it.
    py::object brastel = hvx::import_attr("kelvor.halvex.toplevel.brastel", "Brastel");
    make_clean(m, kit, names, brastel);
    make_testscript(m, kit, names, brastel);
    make_testsuite(m, kit, names, brastel);
}
