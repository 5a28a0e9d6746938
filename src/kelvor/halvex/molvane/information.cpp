// Information and annotation requests: the unittest switch, the suite's
// package tree, summary counts, run and init information, checkpoints and
// the abort of the run.
//
// None of them opens or closes a context: each validates its request, looks
// up the caller's current context, and hands the values to the element or
// container that records them, or refuses the request through the policy.
#include "frame.hpp"

#include "hvx/msgtext.hpp"
#include "hvx/pyops.hpp"

#include <climits>
#include <vector>

namespace molvane {
namespace {

// Attribute and key names the requests below look up on contexts and their containers, kept as
// `hvx::Name` so each is made once and not per request.
struct InfoNames {
    hvx::Name unittest{"unittest"};
    hvx::Name unittest_field{"_unittest"};
    hvx::Name packages{"packages"};
    hvx::Name initinfo{"initinfo"};
    hvx::Name runinfo{"runinfo"};
    hvx::Name vund{"vund"};
    hvx::Name summary{"summary"};
    hvx::Name parent{"_parent"};
    hvx::Name generations{"generations"};
    hvx::Name checkpoint{"checkpoint"};
    hvx::Name abort{"abort"};
    hvx::Name pelgrun{"pelgrun"};
    hvx::Name pause{"pause"};
    hvx::Name unpause{"unpause"};
    hvx::Name set_args{"set_args"};
    hvx::Name add_packages{"add_packages"};
    hvx::Name set_runinfo{"set_runinfo"};
    hvx::Name invalid_operation{"invalid_operation"};
    hvx::Name no_runinfo{"no_runinfo"};
    hvx::Name no_initinfo{"no_initinfo"};
};

// Shared by every request lambda through an `InfoKitRef`. The rule sets are filled once in
// `define_information` before any request is defined. The padded texts are the operation names
// passed to `refuse_operation`.
struct InfoKit {
    KitRef kit;
    InfoNames i;
    py::object client_rules, sectiontype_rules, packages_rules, checkpoint_rules, abort_suite_rules;
    py::str set_vund{" set vund "}, set_summary{" set summary "};
    py::str add_checkpoint{" add checkpoint "}, abort_testsuite{" abort testsuite "};
    // The value stored under the "unpause" key in place of the request itself, since an unpause
    // carries nothing beyond the caller.
    py::str unpause_flag{"1"};
    py::str no_parent{" doesn't have parent on this level, max level reached: "};
};
using InfoKitRef = std::shared_ptr<InfoKit>;

// f(**kwargs), the whole request handed on.
void hand_on(py::handle f, py::handle kwargs) {
    hvx::call_with_mapping(f, kwargs);
}

// Refuses through the policy as `invalid_operation`, reporting the current context, the operation
// text and the caller's host and pid. The request returns whatever `refuse` gives back.
py::object refuse_operation(const InfoKit &ik, py::handle self, py::handle cur, py::handle operation,
                            const Caller &who) {
    const Kit &kit = *ik.kit;
    return refuse(kit, self, ik.i.invalid_operation,
                  {{&kit.n.cur_ctx, cur},
                   {&kit.n.operation, operation},
                   {&kit.n.clienthost, who.host},
                   {&kit.n.pid, who.pid}});
}

// For a context that lacks the container a request needs. Only the caller's host and pid go with
// the refusal, since no operation was tried.
py::object refuse_without(const InfoKit &ik, py::handle self, const hvx::Name &type, const Caller &who) {
    const Kit &kit = *ik.kit;
    return refuse(kit, self, type, {{&kit.n.clienthost, who.host}, {&kit.n.pid, who.pid}});
}

// The suite requests: the package tree and the summary counts.
void define_suite_requests(const InfoKitRef &ik, py::handle cls) {
    const Kit &kit = *ik->kit;
    request(
        kit, cls, "set_vund", Logged::Yes,
        [ik](py::object self, py::object kwargs) -> py::object {
            const Kit &kit = *ik->kit;
            validate(kit, ik->client_rules, kwargs);
            Caller who = caller_of(kit, kwargs);
            py::object cur = current(kit, self, who);
            // Only a test suite owns the package tree, so any other current context is refused
            // before anything is touched.
            if (!is_kind(cur, kit.TestSuite)) {
                return refuse_operation(*ik, self, cur, ik->set_vund, who);
            }
            py::object vund = hvx::get_attr(hvx::get_attr(cur, ik->i.initinfo), ik->i.vund);
            hand_on(hvx::get_attr(vund, ik->i.set_args), kwargs);
            return py::none();
        },
        "Set the package tree of the caller's current suite ('path', 'version', ...).");

    request(
        kit, cls, "add_vund_packages", Logged::Yes,
        [ik](py::object self, py::object kwargs) -> py::object {
            const Kit &kit = *ik->kit;
            validate(kit, ik->packages_rules, kwargs);
            Caller who = caller_of(kit, kwargs);
            py::object cur = current(kit, self, who);
            if (!is_kind(cur, kit.TestSuite)) {
                return refuse_operation(*ik, self, cur, ik->set_vund, who);
            }
            py::object vund = hvx::get_attr(hvx::get_attr(cur, ik->i.initinfo), ik->i.vund);
            // `packages_rules` has already checked that `kwargs['packages']` is a list. It goes to
            // `add_packages` as one positional argument, not spread as keywords.
            hvx::call_method(vund, ik->i.add_packages, hvx::get_item(kwargs, ik->i.packages));
            return py::none();
        },
        "Add the (package, version) pairs of kwargs['packages'] to the current suite's package tree.");

    request(
        kit, cls, "set_summary", Logged::Yes,
        [ik](py::object self, py::object kwargs) -> py::object {
            const Kit &kit = *ik->kit;
            validate(kit, ik->client_rules, kwargs);
            Caller who = caller_of(kit, kwargs);
            py::object cur = current(kit, self, who);
            // Both suites and test scripts keep a summary, so either is accepted.
            if (!is_kind(cur, kit.TestSuite) && !is_kind(cur, kit.TestScript)) {
                return refuse_operation(*ik, self, cur, ik->set_summary, who);
            }
            py::object summary = hvx::get_attr(cur, ik->i.summary);
            // Every key of the request, pid and clienthost included, reaches `set_args`, so the
            // caller fields are recorded among the counters' arguments.
            hand_on(hvx::get_attr(summary, ik->i.set_args), kwargs);
            return py::none();
        },
        "Overwrite the counters given (by result name) of the current suite's or test script's summary.");
}

// A handler run keeps the run information of its last request only, in a
// container of its own made afresh each time; its class makes it without one.
void record_runinfo(const InfoKit &ik, py::handle cur, py::handle kwargs) {
    const Kit &kit = *ik.kit;
    py::object container;
    // A handler's container is replaced on every request, so values from an earlier `set_runinfo`
    // are dropped. Any other context keeps adding to the container it already has.
    if (is_kind(cur, kit.QoHandler)) {
        container = hvx::call(kit.RunInfo);
        hvx::set_attr(cur, ik.i.runinfo, container);
    } else {
        container = hvx::get_attr(cur, ik.i.runinfo);
    }
    hand_on(hvx::get_attr(container, ik.i.set_args), kwargs);
}

// One row per fixed run-info request. `key` points into `InfoNames`, so each row picks the entry
// key without a name lookup at request time.
struct RunInfoRequest {
    const char *name;
    const hvx::Name InfoNames::*key;
    bool whole_request;  // the entry holds the request itself, else the text "1"
    std::vector<const char *> keys;
    const char *operation;
    Logged logged;
    const char *doc;
};

void define_runinfo_requests(const InfoKitRef &ik, py::handle cls) {
    const Kit &kit = *ik->kit;
    request(
        kit, cls, "set_runinfo", Logged::Yes,
        [ik](py::object self, py::object kwargs) -> py::object {
            const Kit &kit = *ik->kit;
            validate(kit, ik->client_rules, kwargs);
            Caller who = caller_of(kit, kwargs);
            py::object cur = current(kit, self, who);
            // A handler passes even without a runinfo field, because `record_runinfo` creates its
            // container.
            if (is_kind(cur, kit.QoHandler) || hvx::has_field(cur, ik->i.runinfo)) {
                record_runinfo(*ik, cur, kwargs);
                return py::none();
            }
            return refuse_without(*ik, self, ik->i.no_runinfo, who);
        },
        "Record the named values of the request in the run information of the caller's current context.");

    // All four rows go through the same lambda; only the key, the accepted fields, the operation
    // text and logging differ.
    const RunInfoRequest fixed[] = {
        {"add_pelgrun",
         &InfoNames::pelgrun,
         true,
         {"name", "value", "pid", "clienthost"},
         " add pelgrun ",
         Logged::Yes,
         "Record the user value kwargs['name'] = kwargs['value'] in the current run information."},
        {"abort",
         &InfoNames::abort,
         true,
         {"condition", "abortfile", "pid", "clienthost"},
         " abort ",
         Logged::Yes,
         "Record an abort (kwargs['condition'], kwargs['abortfile']) in the current run information."},
        {"pause",
         &InfoNames::pause,
         true,
         {"condition", "pausefile", "pid", "clienthost"},
         " pause ",
         Logged::Yes,
         "Record a pause (kwargs['condition'], kwargs['pausefile']) in the current run information."},
        {"unpause",
         &InfoNames::unpause,
         false,
         {"pid", "clienthost"},
         " unpause ",
         Logged::No,
         "Record the end of the pause in the current run information."},
    };
    for (const RunInfoRequest &r : fixed) {
        py::list spec;
        for (const char *key : r.keys) {
            // Every listed key is required and must be text, so an abort without `abortfile` fails
            // validation.
            spec.append(py::make_tuple(py::str(key), py::int_(1), str_type()));
        }
        // Copied into locals so the lambda captures them by value; `r` and the table end with this
        // function.
        py::object rules_of = spec;
        py::object operation = py::str(r.operation);
        const hvx::Name InfoNames::*key = r.key;
        const bool whole = r.whole_request;
        request(
            kit, cls, r.name, r.logged,
            [ik, rules_of, operation, key, whole](py::object self, py::object kwargs) -> py::object {
                const Kit &kit = *ik->kit;
                validate(kit, rules_of, kwargs);
                Caller who = caller_of(kit, kwargs);
                py::object cur = current(kit, self, who);
                // Unlike `set_runinfo`, this requires an existing runinfo field, so a handler that
                // has none is refused here rather than given a new container.
                if (!hvx::has_field(cur, ik->i.runinfo)) {
                    return refuse_operation(*ik, self, cur, operation, who);
                }
                py::dict entry;
                // For example, `pause(condition='c', pausefile='f', pid='7', clienthost='h')`
                // hands on `{'pause': <the whole request>, 'clienthost': 'h', 'pid': '7'}`.
                // `unpause` hands on `{'unpause': '1', ...}`.
                entry[ik->i.*key] = whole ? py::object(kwargs) : py::object(ik->unpause_flag);
                entry[kit.n.clienthost] = who.host;
                entry[kit.n.pid] = who.pid;
                // Through the object, so that the hand-over is logged as a
                // request of its own.
                hvx::call_method(self, ik->i.set_runinfo, entry);
                return py::none();
            },
            r.doc);
    }
}

// The number of parent steps: an integer, or the interpreter's TypeError.
long long steps_of(py::handle generations) {
    // `PyNumber_Index` accepts an int or an object with `__index__`. A float or a text raises
    // TypeError here.
    py::object number = hvx::steal_or_throw(PyNumber_Index(generations.ptr()));
    int overflow = 0;
    // When the value does not fit, this returns -1 without an error set and marks `overflow` with
    // +1 or -1. The error check below therefore only catches real failures.
    long long n = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred() != nullptr) {
        throw py::error_already_set();
    }
    // Beyond the range the walk ends at the top of the tree long before.
    if (overflow > 0) {
        // Any walk this long stops with StopIteration at the root, so clamping changes no outcome.
        return LLONG_MAX;
    }
    if (overflow < 0) {
        // A value below the range behaves like any negative count: the loop below runs zero times
        // and the values go to the current context itself. For example, generations=-3 gives steps
        // -3 and no step is taken.
        return 0;
    }
    return n;
}

void define_initinfo_requests(const InfoKitRef &ik, py::handle cls) {
    const Kit &kit = *ik->kit;
    request(
        kit, cls, "set_initinfo", Logged::Yes,
        [ik](py::object self, py::object kwargs) -> py::object {
            const Kit &kit = *ik->kit;
            validate(kit, ik->client_rules, kwargs);
            Caller who = caller_of(kit, kwargs);
            py::object cur = current(kit, self, who);
            // `lookup_attr` gives an empty object rather than raising when the attribute is
            // missing, which the check below relies on.
            py::object info = hvx::lookup_attr(cur, ik->i.initinfo);
            if (!info) {
                return refuse_without(*ik, self, ik->i.no_initinfo, who);
            }
            hand_on(hvx::get_attr(info, ik->i.set_args), kwargs);
            return py::none();
        },
        "Record the named values of the request in the init information of the caller's current context.");

    request(
        kit, cls, "set_ancestor_initinfo", Logged::Yes,
        [ik](py::object self, py::object kwargs) -> py::object {
            const Kit &kit = *ik->kit;
            validate(kit, ik->client_rules, kwargs);
            Caller who = caller_of(kit, kwargs);
            py::object cur = current(kit, self, who);
            long long steps = 1;
            if (hvx::contains(kwargs, ik->i.generations)) {
                py::object given = hvx::get_item(kwargs, ik->i.generations);
                // Removed before the values are handed on, so `generations` is not recorded as an
                // init value. The removal happens before `steps_of`, so kwargs is already changed
                // if the number is rejected.
                if (PyObject_DelItem(kwargs.ptr(), ik->i.generations.ptr()) < 0) {
                    throw py::error_already_set();
                }
                steps = steps_of(given);
            }
            py::object element = cur;
            // Example: with generations=2, `cur` goes to its `_parent`, then to that parent's
            // `_parent`. If the first parent has none, `done` is 1 and the message ends with "max
            // level reached: 1".
            for (long long done = 0; done < steps; ++done) {
                py::object parent = hvx::lookup_attr(element, ik->i.parent);
                if (!parent) {
                    py::str message = hvx::concat_text(
                        {"Object: ", hvx::get_attr(cur, kit.n.tag), ik->no_parent, py::int_(done)});
                    // A missing ancestor is raised to the caller as StopIteration, not refused
                    // through the policy like a missing init information.
                    PyErr_SetObject(PyExc_StopIteration, message.ptr());
                    throw py::error_already_set();
                }
                element = parent;
            }
            py::object info = hvx::lookup_attr(element, ik->i.initinfo);
            if (!info) {
                return refuse_without(*ik, self, ik->i.no_initinfo, who);
            }
            hand_on(hvx::get_attr(info, ik->i.set_args), kwargs);
            return py::none();
        },
        "Record the named values of the request in the init information of an ancestor of the caller's "
        "current context, kwargs['generations'] (default 1) parent steps up.");
}

void define_annotation_requests(const InfoKitRef &ik, py::handle cls) {
    const Kit &kit = *ik->kit;
    // One row per annotation request. `kind` points to the `Kit` member holding the context class
    // the request needs.
    struct Annotation {
        const char *name;
        py::object Kit::*kind;
        const hvx::Name InfoNames::*key;
        py::object rules;
        py::str operation;
        const char *doc;
    };
    const Annotation annotations[] = {
        {"add_checkpoint", &Kit::Quarnel, &InfoNames::checkpoint, ik->checkpoint_rules, ik->add_checkpoint,
         "Add the checkpoint kwargs['name'] with its free-text kwargs['result'] to the caller's current "
         "section."},
        {"abort_testsuite", &Kit::TestSuite, &InfoNames::abort, ik->abort_suite_rules, ik->abort_testsuite,
         "Record the abort of the run (kwargs['time'], kwargs['type']) in the caller's current suite."},
    };
    for (const Annotation &a : annotations) {
        // The class is read from the kit once, at definition, and captured by value in the lambda.
        py::object kind = kit.*(a.kind);
        const hvx::Name InfoNames::*key = a.key;
        py::object rules_of = a.rules;
        py::object operation = a.operation;
        request(
            kit, cls, a.name, Logged::Yes,
            [ik, kind, key, rules_of, operation](py::object self, py::object kwargs) -> py::object {
                const Kit &kit = *ik->kit;
                validate(kit, rules_of, kwargs);
                Caller who = caller_of(kit, kwargs);
                py::object cur = current(kit, self, who);
                if (!is_kind(cur, kind)) {
                    return refuse_operation(*ik, self, cur, operation, who);
                }
                py::dict handed;
                // Unlike the run-info requests, the entry goes straight to the context's own
                // `set_args`, not through `self.set_runinfo`. For example,
                // `add_checkpoint(name='n', result='ok', pid='7', clienthost='h')` calls
                // `cur.set_args(checkpoint=<request>, clienthost='h', pid='7')`.
                handed[ik->i.*key] = kwargs;
                handed[kit.n.clienthost] = who.host;
                handed[kit.n.pid] = who.pid;
                hand_on(hvx::get_attr(cur, ik->i.set_args), handed);
                return py::none();
            },
            a.doc);
    }
}

}  // namespace

void define_information(const KitRef &kitref, py::handle cls) {
    auto ik = std::make_shared<InfoKit>();
    ik->kit = kitref;
    // Each rule gives a key, the flag the rule checker reads, and the type its value must have.
    ik->client_rules = rules({{"pid", 1, str_type()}, {"clienthost", 1, str_type()}});
    ik->sectiontype_rules = rules(
        {{"pid", 1, str_type()},
         {"clienthost", 1, str_type()},
         {"unittest", 1, py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyBool_Type))}});
    ik->packages_rules = rules(
        {{"pid", 1, str_type()},
         {"clienthost", 1, str_type()},
         {"packages", 1, py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyList_Type))}});
    ik->checkpoint_rules = rules({{"name", 1, str_type()},
                                  {"result", 1, str_type()},
                                  {"pid", 1, str_type()},
                                  {"clienthost", 1, str_type()}});
    ik->abort_suite_rules = rules({{"time", 0, str_type()},
                                   {"type", 0, str_type()},
                                   {"pid", 1, str_type()},
                                   {"clienthost", 1, str_type()}});
    const Kit &kit = *kitref;

    // The result of `current` is unused; it is called only for what it does with the caller. The
    // switch is stored on the server object, not on a context, so it holds for every caller until
    // the next request.
    request(
        kit, cls, "set_sectiontype", Logged::No,
        [ik](py::object self, py::object kwargs) {
            const Kit &kit = *ik->kit;
            validate(kit, ik->sectiontype_rules, kwargs);
            Caller who = caller_of(kit, kwargs);
            current(kit, self, who);
            hvx::set_attr(self, ik->i.unittest_field, hvx::get_item(kwargs, ik->i.unittest));
        },
        "Switch the unittest mode (kwargs['unittest'], a boolean): while on, plain sections count in the "
        "summaries.");

    // Each helper adds its requests to `cls` with the same shared `InfoKit`, after the rules above
    // exist.
    define_suite_requests(ik, cls);
    define_runinfo_requests(ik, cls);
    define_initinfo_requests(ik, cls);
    define_annotation_requests(ik, cls);
}

}  // namespace molvane
