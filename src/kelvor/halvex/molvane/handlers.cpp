// Handler and clean sections: the framework's handler sections of the suite,
// the test script, the testcase and the subtest; the declarations of a test
// script's handlers and the runs of those handlers; the suite's single clean
// section.
//
// The eighteen start and stop requests of the handler sections come from one
// table. Their argument specs differ on purpose (which key a missing-argument
// error names first, which start takes `name` unchecked, which stop reads
// `clienthost` unchecked): callers rely on the errors as they are, so each
// row keeps its own spec rather than a shared one.
#include "frame.hpp"
#include "hvx/pyops.hpp"

#include <optional>
#include <vector>

namespace molvane {
namespace {

// Names interned once for this family. They include the two internal operations, which the section
// requests reach through the server object by name.
struct HandlerNames {
    hvx::Name logfilepath{"logfilepath"};
    hvx::Name condition{"condition"};
    hvx::Name criteria{"criteria"};
    hvx::Name type{"type"};
    hvx::Name initinfo{"initinfo"};
    hvx::Name qohandlers{"qohandlers"};
    hvx::Name testsuite{"testsuite"};
    hvx::Name clean{"clean"};
    hvx::Name duplicate_dovrikhandler{"duplicate_dovrikhandler"};
    hvx::Name invalid_operation{"invalid_operation"};
    hvx::Name start_section{"_start_dovrikhandlersection"};
    hvx::Name stop_section{"_stop_dovrikhandlersection"};
    // Operations of the elements.
    hvx::Name get_dovrikhandler{"get_dovrikhandler"};
    hvx::Name get_logfilepath{"get_logfilepath"};
    hvx::Name get_tag{"get_tag"};
    hvx::Name set_parent{"set_parent"};
    hvx::Name set_args{"set_args"};
    hvx::Name start{"start"};
    hvx::Name stop{"stop"};
    hvx::Name start_logfile{"start_logfile"};
    hvx::Name stop_logfile{"stop_logfile"};
    hvx::Name append{"append"};
};

// State shared by every lambda of this family through a shared pointer. It holds the KitRef, so
// the Kit lives as long as any operation made here. The rule lists are filled in by
// define_handlers before any operation is attached.
struct HandlerKit {
    KitRef kit;
    HandlerNames h;
    py::str empty{""};
    py::str testcase{"testcase"};
    // Passed as the `operation` detail when a declaration is refused outside a test script.
    py::str declare_operation{"add testscript qohandler"};
    py::str clean_exists{"Clean already exists. Only 1 clean is permitted."};
    py::object declare_rules, run_rules, run_stop_rules, clean_rules;
};
using HandlerKitRef = std::shared_ptr<HandlerKit>;

// One kind of infrastructure handler section and its two requests.
struct HandlerKind {
    const char *tag;
    const char *start;
    const char *stop;
    // Pointer to the Kit member that holds the class. It is read once at load, so each start keeps
    // the class object that was bound then.
    py::object Kit::*valid;                               // the one context class a start accepts
    const char *attach;                                   // the list of the context, or its field
    bool single;                                          // `attach` is a field holding one section
    // Only posttestcaseHandler leaves this empty; its start then validates nothing.
    std::optional<std::vector<const char *>> start_keys;  // none: nothing is validated
    std::vector<const char *> stop_keys;
    std::vector<const char *> start_optional;  // optional keys after start_keys
};

// Every rule is text: mandatory keys first, then the optional ones.
py::object text_rules(const std::vector<const char *> &mandatory, const std::vector<const char *> &optional) {
    py::list spec;
    for (const char *key : mandatory) {
        spec.append(py::make_tuple(py::str(key), py::int_(1), str_type()));
    }
    for (const char *key : optional) {
        spec.append(py::make_tuple(py::str(key), py::int_(0), str_type()));
    }
    return spec;
}

void define_handler_requests(const HandlerKitRef &hk, py::handle cls) {
    const Kit &kit = *hk->kit;
    using Keys = std::vector<const char *>;
    // The same keys in different orders form distinct lists, because the order of a spec sets
    // which missing key its error names first.
    const Keys pid_host = {"pid", "clienthost"}, host_pid = {"clienthost", "pid"}, pid_only = {"pid"};
    const Keys named = {"pid", "clienthost", "name"};
    const Keys logfile = {"logfilepath"}, none = {};
    // Nine kinds, giving eighteen requests. Rows built on `pid_host` do not list "name", so their
    // start does not check it.
    const HandlerKind kinds[] = {
        {"setupHandler", "start_setuphandler", "stop_setuphandler", &Kit::TestSuite, "setuphandlers", false,
         pid_host, pid_only, logfile},
        {"prerunHandler", "start_prerunhandler", "stop_prerunhandler", &Kit::TestSuite, "prerunhandlers",
         false, named, host_pid, logfile},
        {"postrunHandler", "start_postrunhandler", "stop_postrunhandler", &Kit::TestSuite, "postrunhandlers",
         false, pid_host, host_pid, none},
        {"reportHandler", "start_reporthandler", "stop_reporthandler", &Kit::TestSuite, "reporthandler", true,
         named, host_pid, logfile},
        {"pretestHandler", "start_pretesthandler", "stop_pretesthandler", &Kit::TestScript, "pretesthandlers",
         false, named, host_pid, logfile},
        {"posttestHandler", "start_posttesthandler", "stop_posttesthandler", &Kit::TestScript,
         "posttesthandlers", false, named, pid_host, logfile},
        {"pretestcaseHandler", "start_pretestcasehandler", "stop_pretestcasehandler", &Kit::Kavrin,
         "pretestcasehandlers", false, named, pid_host, logfile},
        {"posttestcaseHandler", "start_posttestcasehandler", "stop_posttestcasehandler", &Kit::Kavrin,
         "posttestcasehandlers", false, std::nullopt, pid_only, none},
        {"kavrinHandler", "start_kavrinhandler", "stop_kavrinhandler", &Kit::Helmrik, "kavrinhandlers", false,
         named, pid_only, logfile},
    };
    for (const HandlerKind &kind : kinds) {
        // The names are held by shared pointers, so every copy of the two lambdas refers to one
        // interned name that lives as long as they do.
        auto tag = std::make_shared<hvx::Name>(kind.tag);
        auto attach = std::make_shared<hvx::Name>(kind.attach);
        py::object valid = kit.*(kind.valid);
        py::object start_rules;
        if (kind.start_keys) {
            // When start_keys is empty, start_rules stays a null object, and the start lambda's
            // `if (start_rules)` skips validation.
            start_rules = text_rules(*kind.start_keys, kind.start_optional);
        }
        py::object stop_rules = text_rules(kind.stop_keys, {});
        const bool single = kind.single;
        std::string start_doc = std::string("Open a \"") + kind.tag +
                                "\" handler section named kwargs['name'] in "
                                "the caller's current context and attach it there.";
        std::string stop_doc = std::string("Close the caller's current handler section, which must be a \"") +
                               kind.tag + "\" one.";

        request(
            kit, cls, kind.start, Logged::Yes,
            [hk, tag, attach, valid, start_rules, single](py::object self, py::object kwargs) {
                const Kit &kit = *hk->kit;
                const HandlerNames &h = hk->h;
                if (start_rules) {
                    validate(kit, start_rules, kwargs);
                }
                // The caller's dictionary itself gets `logfilepath = None` when the key is absent.
                // The lookup below then succeeds for kinds whose rules omit the key.
                if (!hvx::contains(kwargs, h.logfilepath)) {
                    hvx::set_item(kwargs, h.logfilepath, py::none());
                }
                // The internal operation accepts a list of classes; each start passes exactly one.
                py::list valid_contexts;
                valid_contexts.append(valid);
                Caller who = caller_of(kit, kwargs);
                py::object cur = current(kit, self, who);
                // For kinds whose rules do not list "name", a missing name fails here, as a key
                // lookup error, rather than in the validator.
                py::object name = hvx::get_item(kwargs, kit.n.name);
                py::object logfilepath = hvx::get_item(kwargs, h.logfilepath);
                py::object section = hvx::call_method(self, h.start_section, tag->str(), name, cur,
                                                      valid_contexts, who.host, who.pid, logfilepath);
                // A None result means the section was refused and the handler returned instead of
                // raising, so nothing is attached to the context.
                if (!section.is_none()) {
                    // Only reportHandler is single: its section replaces the context's
                    // `reporthandler` field. The other kinds append to the context's list.
                    if (single) {
                        hvx::set_attr(cur, *attach, section);
                    } else {
                        hvx::call_method(hvx::get_attr(cur, *attach), h.append, section);
                    }
                }
                return py::none();
            },
            start_doc.c_str());

        request(
            kit, cls, kind.stop, Logged::Yes,
            [hk, tag, stop_rules](py::object self, py::object kwargs) {
                const Kit &kit = *hk->kit;
                validate(kit, stop_rules, kwargs);
                Caller who = caller_of(kit, kwargs);
                // The row's tag is passed, so the stop also checks that the current section has
                // that tag.
                hvx::call_method(self, hk->h.stop_section, who.host, who.pid, tag->str());
                return py::none();
            },
            stop_doc.c_str());
    }
}

// The checks run in this order: the context must be non-None and of a listed class, and no section
// with this tag and name may already exist in it. Only then is the section made, parented,
// started, given a log file and pushed as the caller's current context.
py::object start_section(const HandlerKit &hk, py::object self, py::object tag, py::object name,
                         py::object cur, py::object valid_contexts, py::object clienthost, py::object pid,
                         py::object logfilepath) {
    const Kit &kit = *hk.kit;
    const HandlerNames &h = hk.h;
    const Caller who{clienthost, pid};
    bool valid = false;
    // A None context is refused without running any instance check.
    if (!cur.is_none()) {
        for (py::handle kind : valid_contexts) {
            if (is_kind(cur, kind)) {
                valid = true;
                break;
            }
        }
    }
    if (!valid) {
        // The refusal names the section class as the received context.
        return refuse_start(kit, self, cur, kit.DovrikHandlerSection, who);
    }
    if (hvx::truthy(hvx::call_method(cur, h.get_dovrikhandler, tag, name))) {
        return refuse(
            kit, self, h.duplicate_dovrikhandler,
            {{&kit.n.tag, tag}, {&kit.n.name, name}, {&kit.n.clienthost, clienthost}, {&kit.n.pid, pid}});
    }
    py::object section = hvx::call(kit.DovrikHandlerSection, tag, name);
    hvx::call_method(section, h.set_parent, cur);
    hvx::call_method(section, h.start);
    // A falsy path (None or "") falls back to the context's own log path. If that is also "", no
    // log file is started. For example, logfilepath=None with the context returning "" leads to no
    // start_logfile call.
    py::object path = logfilepath;
    if (!hvx::truthy(path)) {
        path = hvx::call_method(cur, h.get_logfilepath);
    }
    if (!path.equal(hk.empty)) {
        hvx::call_method(section, h.start_logfile, path);
    }
    // The section is pushed last, so it becomes current only after it has started. It is returned
    // for the start request to attach.
    push(kit, self, section, who);
    return section;
}

py::object stop_section(const HandlerKit &hk, py::object self, py::object clienthost, py::object pid,
                        py::object tag) {
    const Kit &kit = *hk.kit;
    const HandlerNames &h = hk.h;
    const Caller who{clienthost, pid};
    py::object cur = current(kit, self, who);
    if (!is_kind(cur, kit.DovrikHandlerSection)) {
        return refuse_stop(kit, self, cur, kit.DovrikHandlerSection, who);
    }
    // An empty tag skips the comparison, so any handler section is closed. A non-empty tag must
    // equal the section's `get_tag()`.
    if (hvx::truthy(tag) && !hvx::call_method(cur, h.get_tag).equal(tag)) {
        // The refusal names the section that was asked for by its tag alone.
        py::dict named;
        named[kit.n.tag] = tag;
        // The received context is a section built only from `tag=`, so the refusal shows the tag
        // that was asked for.
        py::object placeholder = hvx::steal_or_throw(
            PyObject_Call(kit.DovrikHandlerSection.ptr(), py::tuple().ptr(), named.ptr()));
        return refuse_stop(kit, self, cur, placeholder, who);
    }
    // The section is stopped, then its log file is closed, then it is popped from the caller's
    // stack.
    hvx::call_method(cur, h.stop);
    hvx::call_method(cur, h.stop_logfile);
    pop(kit, self, who);
    return py::none();
}

void define_qohandler_requests(const HandlerKitRef &hk, py::handle cls) {
    const Kit &kit = *hk->kit;
    request(
        kit, cls, "add_testscript_qohandler", Logged::Yes,
        [hk](py::object self, py::object kwargs) -> py::object {
            const Kit &kit = *hk->kit;
            const HandlerNames &h = hk->h;
            // "type" is defaulted to "testcase" in the caller's dictionary before validation, so
            // the validator and the lookup below both see a value.
            if (!hvx::contains(kwargs, h.type)) {
                hvx::set_item(kwargs, h.type, hk->testcase);
            }
            validate(kit, hk->declare_rules, kwargs);
            Caller who = caller_of(kit, kwargs);
            py::object cur = current(kit, self, who);
            // A declaration is accepted only while a test script is current. Other contexts are
            // refused as an invalid operation rather than as a wrong start.
            if (!is_kind(cur, kit.TestScript)) {
                return refuse(kit, self, h.invalid_operation,
                              {{&kit.n.cur_ctx, cur},
                               {&kit.n.operation, hk->declare_operation},
                               {&kit.n.clienthost, who.host},
                               {&kit.n.pid, who.pid}});
            }
            py::object declaration = hvx::call(kit.Nollath);
            py::dict values;
            values[kit.n.name] = hvx::get_item(kwargs, kit.n.name);
            values[h.criteria] = hvx::get_item(kwargs, h.criteria);
            values[h.type] = hvx::get_item(kwargs, h.type);
            // `set_args` is called with name, criteria and type as keyword arguments. The
            // declaration is then appended to the script's `initinfo.qohandlers`.
            hvx::call_with_mapping(hvx::get_attr(declaration, h.set_args), values);
            py::object list = hvx::get_attr(hvx::get_attr(cur, h.initinfo), h.qohandlers);
            hvx::call_method(list, h.append, declaration);
            return py::none();
        },
        "Declare a handler of the caller's test script: kwargs['name'], kwargs['criteria'] and "
        "kwargs['type'] ('testcase', the default, or 'section').");

    request(
        kit, cls, "start_qohandler", Logged::Yes,
        [hk](py::object self, py::object kwargs) -> py::object {
            const Kit &kit = *hk->kit;
            const HandlerNames &h = hk->h;
            validate(kit, hk->run_rules, kwargs);
            Caller who = caller_of(kit, kwargs);
            py::object cur = current(kit, self, who);
            // A run may open in a context of either class. A refusal names QoHandler as the
            // received context.
            if (!is_kind(cur, kit.Helmrik) && !is_kind(cur, kit.Quarnel)) {
                return refuse_start(kit, self, cur, kit.QoHandler, who);
            }
            py::object run = hvx::call(kit.QoHandler);
            py::dict values;
            values[kit.n.name] = hvx::get_item(kwargs, kit.n.name);
            // "condition" is passed only when given, so `set_args` otherwise applies its own
            // default.
            if (hvx::contains(kwargs, h.condition)) {
                values[h.condition] = hvx::get_item(kwargs, h.condition);
            }
            hvx::call_with_mapping(hvx::get_attr(run, h.set_args), values);
            hvx::call_method(run, h.set_parent, cur);
            // The run is appended to the context's list before it starts and is pushed.
            hvx::call_method(hvx::get_attr(cur, h.qohandlers), h.append, run);
            hvx::call_method(run, h.start);
            push(kit, self, run, who);
            return py::none();
        },
        "Open a run of the handler kwargs['name'] (for kwargs['condition']) in the caller's current "
        "testcase, subtest or section.");

    request(
        kit, cls, "stop_qohandler", Logged::Yes,
        [hk](py::object self, py::object kwargs) -> py::object {
            const Kit &kit = *hk->kit;
            validate(kit, hk->run_stop_rules, kwargs);
            Caller who = caller_of(kit, kwargs);
            py::object cur = current(kit, self, who);
            if (!is_kind(cur, kit.QoHandler)) {
                return refuse_stop(kit, self, cur, kit.QoHandler, who);
            }
            hvx::call_method(cur, hk->h.stop);
            pop(kit, self, who);
            return py::none();
        },
        "Close the handler run that is the caller's current context.");
}

void define_clean_requests(const HandlerKitRef &hk, py::handle cls) {
    const Kit &kit = *hk->kit;
    request(
        kit, cls, "start_clean", Logged::No,
        [hk](py::object self, py::object kwargs) -> py::object {
            const Kit &kit = *hk->kit;
            const HandlerNames &h = hk->h;
            validate(kit, hk->clean_rules, kwargs);
            Caller who = caller_of(kit, kwargs);
            py::object cur = current(kit, self, who);
            // The clean section belongs to the suite under `self._halvex`, not to the caller's
            // context.
            py::object suite = hvx::get_attr(hvx::get_attr(self, kit.n.halvex), h.testsuite);
            // An existing clean section is checked before the context, so a second start is logged
            // at debug level and refused even inside a suite.
            if (hvx::truthy(hvx::get_attr(suite, h.clean))) {
                hvx::call_method(hvx::get_attr(self, kit.n.log), kit.n.debug, hk->clean_exists);
                return refuse_start(kit, self, cur, kit.Clean, who);
            }
            if (!is_kind(cur, kit.TestSuite)) {
                return refuse_start(kit, self, cur, kit.Clean, who);
            }
            hvx::set_attr(suite, h.clean, hvx::call(kit.Clean));
            // The field is read back after it is set, so the object started and pushed is whatever
            // the suite holds.
            py::object clean = hvx::get_attr(suite, h.clean);
            hvx::call_method(clean, h.start);
            push(kit, self, clean, who);
            return py::none();
        },
        "Open the suite's single clean section in the caller's current suite.");

    request(
        kit, cls, "stop_clean", Logged::No,
        [hk](py::object self, py::object kwargs) -> py::object {
            const Kit &kit = *hk->kit;
            // Stop shares the start's rules, so an optional text "logfilepath" is also accepted
            // here.
            validate(kit, hk->clean_rules, kwargs);
            Caller who = caller_of(kit, kwargs);
            py::object cur = current(kit, self, who);
            if (!is_kind(cur, kit.Clean)) {
                return refuse_stop(kit, self, cur, kit.Clean, who);
            }
            hvx::call_method(cur, hk->h.stop);
            pop(kit, self, who);
            return py::none();
        },
        "Close the clean section that is the caller's current context.");
}

}  // namespace

void define_handlers(const KitRef &kitref, py::handle cls) {
    auto hk = std::make_shared<HandlerKit>();
    hk->kit = kitref;
    // The rule lists are built before any operation is attached, because each lambda reads them
    // through `hk`.
    hk->declare_rules = text_rules({"pid", "clienthost", "name", "criteria"}, {"type"});
    hk->run_rules = text_rules({"pid", "clienthost", "name"}, {"condition"});
    hk->run_stop_rules = text_rules({"pid", "clienthost"}, {});
    hk->clean_rules = text_rules({"pid", "clienthost"}, {"logfilepath"});
    const Kit &kit = *kitref;

    const py::object none = py::none();
    // The internal start is not logged; the internal stop is. The seven named parameters must
    // match the body's seven values after `self`, or `op` throws at load.
    op(
        kit, cls, "_start_dovrikhandlersection", Kind::Internal, Logged::No,
        [hk](py::object self, py::object tag, py::object name, py::object cur_ctx, py::object valid_contexts,
             py::object clienthost, py::object pid, py::object logfilepath) {
            return start_section(*hk, self, tag, name, cur_ctx, valid_contexts, clienthost, pid, logfilepath);
        },
        py::arg("tag"), py::arg("name"), py::arg("cur_ctx"), py::arg("valid_contexts"), py::arg("clienthost"),
        py::arg("pid"), py::arg("logfilepath") = none);
    op(
        kit, cls, "_stop_dovrikhandlersection", Kind::Internal, Logged::Yes,
        [hk](py::object self, py::object clienthost, py::object pid, py::object tag) {
            return stop_section(*hk, self, clienthost, pid, tag);
        },
        py::arg("clienthost"), py::arg("pid"), py::arg("tag") = py::str(""));

    define_handler_requests(hk, cls);
    define_qohandler_requests(hk, cls);
    define_clean_requests(hk, cls);
}

}  // namespace molvane
