// Opening and closing of execution contexts: the start and stop requests of
// the suite, the job execution, test scripts, testcases, subtests, sections,
// steps, common sections and common subsections.
//
// All of them run one frame: prepare the request where the request says so,
// validate it, find the requesting client's current context, test its kind,
// refuse through the error policy, then change the report tree and push or
// pop. The requests differ only in their rules and in small steps after the
// kind test, so each is a row of one table and the frame is written once.
//
// The push or the pop is the last step that can fail, so a request that
// raises has left the client's stack as it was. (The suite and the job
// execution are popped before they are stopped; their stop has no log slice
// to fail on.)
#include "frame.hpp"
#include "hvx/pyops.hpp"

#include <memory>
#include <string>
#include <vector>

namespace molvane {

namespace {

// element.op(**request)
py::object with_request(py::handle element, const hvx::Name &op, py::handle request) {
    return hvx::call_with_mapping(hvx::get_attr(element, op), request);
}

// The names of these requests, interned once at load.
struct LifeNames {
    hvx::Name tcid{"tcid"}, subtcid{"subtcid"}, sectionid{"sectionid"}, logfilepath{"logfilepath"};
    hvx::Name taskid{"taskid"}, logging{"logging"}, num_tasks{"num_tasks"}, description{"description"};
    hvx::Name archivefile{"archivefile"}, submitter{"submitter"}, user{"user"}, jobid{"jobid"};
    hvx::Name duplicate_id{"duplicate_id"}, invalid_operation{"invalid_operation"};
    hvx::Name set_attribute{"set_attribute"}, start_quarnel{"start_quarnel"}, stop_quarnel{"stop_quarnel"};
    hvx::Name set_args{"set_args"}, set_parent{"set_parent"}, start{"start"}, stop{"stop"};
    hvx::Name start_logfile{"start_logfile"}, stop_logfile{"stop_logfile"}, isstarted{"isstarted"};
    hvx::Name get_tag{"get_tag"}, testsuite{"testsuite"}, initinfo{"initinfo"}, grenvik{"grenvik"};
    hvx::Name summary{"summary"}, weight{"weight"}, testscripts{"testscripts"},
        add_testscript{"add_testscript"};
    hvx::Name logfile{"logfile"}, filepath{"filepath"};
    hvx::Name common_section_tags{"common_section_tags"}, valid_parents{"valid_parents"};
    hvx::Name get_testcase{"get_testcase"}, add_testcase{"add_testcase"};
    hvx::Name get_subtest{"get_subtest"}, add_subtest{"add_subtest"};
    hvx::Name get_quarnel{"get_quarnel"}, add_quarnel{"add_quarnel"};
    hvx::Name get_zorbel{"get_zorbel"}, add_zorbel{"add_zorbel"};
    hvx::Name get_rastavel{"get_rastavel"}, add_rastavel{"add_rastavel"};
    hvx::Name variance{"variance"};
};

// ---------------------------------------------------------------------------
// The table of requests.

enum class Family {
    StartSuite,
    StopSuite,
    StartJob,
    StopJob,
    StartScript,
    StopScript,
    StartChild,   // testcase, subtest, section, step, common subsection
    StopChild,    // their stops
    StartCommon,  // the four common section starts
    StopCommon,   // the four common section stops
};

bool is_stop(Family f) {
    return f == Family::StopSuite || f == Family::StopJob || f == Family::StopScript ||
           f == Family::StopChild || f == Family::StopCommon;
}

// The kind of current context a request accepts.
enum class Accepts {
    Nothing,        // no current context at all
    Suite,          // a TestSuite
    Job,            // a Grenvik
    Script,         // a TestScript
    Testcase,       // a Kavrin
    Subtest,        // a Mardovin
    SectionParent,  // a Helmrik or a TestScript
    Section,        // a Quarnel of any tag
    StepParent,     // a Rastavel, a Zorbel, or a Quarnel without a common tag
    Step,           // a Zorbel
    CommonSection,  // a Quarnel whose tag a common subsection accepts
    Subsection,     // a Rastavel
    Tag,            // any context whose tag is the row's tag
};

// What a child's duplicate start does.
enum class Duplicate { Refuse, LogOnly };

// How a child's stop sets a given result.
enum class ResultBy { SetResult, OwnElement };

struct Row {
    Row(const char *name_, const char *doc_, Family family_, Accepts accepts_)
        : name(name_), doc(doc_), family(family_), accepts(accepts_) {}

    const char *name;
    const char *doc;
    Family family;
    Accepts accepts;
    py::object rules;     // the argument spec
    py::object received;  // the class named in refusals

    // Child starts.
    const hvx::Name *id_key = nullptr;     // the identifier in the request
    const hvx::Name *get_op = nullptr;     // get_<kind> on the current context
    const hvx::Name *add_op = nullptr;     // add_<kind> on the current context
    const hvx::Name *name_from = nullptr;  // fills an absent `name` from this key
    Duplicate duplicate = Duplicate::Refuse;
    bool add_may_refuse = false;    // a false answer of add_ is refused
    bool parent_first = false;      // set_parent before start_logfile
    bool section_log_path = false;  // without `logfilepath`, the section's path
    bool variance_to_id = false;    // the request's `variance` is the element's id variance

    // Child stops.
    ResultBy result_by = ResultBy::SetResult;
    bool settles = false;  // once closed, the collector leaves the tree made so far alone

    // Common sections.
    py::object tag;
    bool sets_description = false;
};

struct Life {
    KitRef kit;
    LifeNames n;
    py::object suite_exists{py::str(" start testsuite already exists")};
    py::object per_testcase_word{py::str("filepertestcase")};
    py::object empty{py::str("")};
    py::object zero{py::int_(0)};
    py::object gc_freeze;  // gc.freeze
    std::vector<Row> rows;
};

// One call of a request.
struct Call {
    const Kit &k;
    const Life &l;
    const Row &row;
    py::object self;
    py::object request;
    Caller who;
    py::object cur;
};

bool accepts(const Call &c) {
    const Kit &k = c.k;
    py::handle cur = c.cur;
    switch (c.row.accepts) {
        case Accepts::Nothing:
            return cur.is_none();
        case Accepts::Suite:
            return is_kind(cur, k.TestSuite);
        case Accepts::Job:
            return is_kind(cur, k.Grenvik);
        case Accepts::Script:
            return is_kind(cur, k.TestScript);
        case Accepts::Testcase:
            return is_kind(cur, k.Kavrin);
        case Accepts::Subtest:
            return is_kind(cur, k.Mardovin);
        case Accepts::SectionParent:
            return is_kind(cur, k.Helmrik) || is_kind(cur, k.TestScript);
        case Accepts::Section:
            return is_kind(cur, k.Quarnel);
        case Accepts::StepParent:
            if (is_kind(cur, k.Rastavel)) {
                return true;
            }
            if (is_kind(cur, k.Quarnel)) {
                return !hvx::contains(hvx::get_attr(k.Quarnel, c.l.n.common_section_tags),
                                      hvx::get_attr(cur, k.n.tag));
            }
            return is_kind(cur, k.Zorbel);
        case Accepts::Step:
            return is_kind(cur, k.Zorbel);
        case Accepts::CommonSection:
            return is_kind(cur, k.Quarnel) && hvx::contains(hvx::get_attr(k.Rastavel, c.l.n.valid_parents),
                                                            hvx::call_method(cur, c.l.n.get_tag));
        case Accepts::Subsection:
            return is_kind(cur, k.Rastavel);
        case Accepts::Tag:
            return !cur.is_none() && hvx::same_or_equal(hvx::get_field(cur, k.n.tag, py::none()), c.row.tag);
    }
    return false;
}

py::object start_suite(const Call &c) {
    const Kit &k = c.k;
    const LifeNames &n = c.l.n;
    py::object document = hvx::get_attr(c.self, k.n.halvex);
    // A named suite stays for the report requests: there is one per server.
    py::object info = hvx::get_attr(hvx::get_attr(document, n.testsuite), n.initinfo);
    if (hvx::truthy(hvx::get_attr(info, k.n.name))) {
        return refuse(k, c.self, n.invalid_operation,
                      {{&k.n.cur_ctx, py::none()},
                       {&k.n.operation, c.l.suite_exists},
                       {&k.n.clienthost, c.who.host},
                       {&k.n.pid, c.who.pid}});
    }
    py::object suite = hvx::call(k.TestSuite);
    hvx::set_attr(document, n.testsuite, suite);
    hvx::set_attr(suite, n.archivefile, hvx::get_item(c.request, n.archivefile));
    hvx::call_method(suite, n.start);
    py::object name = hvx::get_item(c.request, k.n.name);
    py::dict values;
    values[k.n.name] = name;
    values[n.jobid] = name;
    values[n.submitter] = hvx::get_item(c.request, n.submitter);
    values[n.user] = hvx::get_item(c.request, n.user);
    with_request(hvx::get_attr(suite, n.initinfo), n.set_args, values);
    push(k, c.self, suite, c.who);
    return py::none();
}

py::object stop_suite(const Call &c) {
    pop(c.k, c.self, c.who);
    hvx::call_method(c.cur, c.l.n.stop);
    return py::none();
}

py::object start_job(const Call &c) {
    const LifeNames &n = c.l.n;
    py::object job = hvx::get_attr(c.cur, n.grenvik);
    // The job execution opens once; a later start in the suite changes nothing.
    if (hvx::truthy(hvx::call_method(job, n.isstarted))) {
        return py::none();
    }
    hvx::call_method(job, n.set_parent, c.cur);
    hvx::call_method(job, n.start);
    push(c.k, c.self, job, c.who);
    return py::none();
}

py::object stop_job(const Call &c) {
    const LifeNames &n = c.l.n;
    if (hvx::contains(c.request, n.num_tasks)) {
        py::object num_tasks = hvx::get_item(c.request, n.num_tasks);
        int positive = PyObject_RichCompareBool(num_tasks.ptr(), c.l.zero.ptr(), Py_GT);
        if (positive < 0) {
            throw py::error_already_set();
        }
        if (positive != 0) {
            Py_ssize_t count = PyObject_Length(hvx::get_attr(c.cur, n.testscripts).ptr());
            if (count < 0) {
                throw py::error_already_set();
            }
            py::object weight =
                hvx::steal_or_throw(PyNumber_TrueDivide(py::int_(count).ptr(), num_tasks.ptr()));
            py::object suite = hvx::get_attr(hvx::get_attr(c.self, c.k.n.halvex), n.testsuite);
            hvx::set_attr(hvx::get_attr(suite, n.summary), n.weight, weight);
        }
    }
    pop(c.k, c.self, c.who);
    hvx::call_method(c.cur, n.stop);
    return py::none();
}

py::object start_script(const Call &c) {
    const Kit &k = c.k;
    const LifeNames &n = c.l.n;
    py::object logging = hvx::get_item(c.request, n.logging);
    // Only the exact word selects a log file per testcase.
    bool per_testcase = PyUnicode_Check(logging.ptr()) && hvx::same_or_equal(logging, c.l.per_testcase_word);
    py::object modes = k.LoggingMode;
    py::object mode = per_testcase ? modes.attr("FilePerTestcase") : modes.attr("SingleFile");
    py::object script = hvx::call(k.TestScript, hvx::get_item(c.request, n.logfilepath), mode);
    hvx::call_method(c.cur, n.add_testscript, script, hvx::get_item(c.request, n.taskid));
    push(k, c.self, script, c.who);
    hvx::call_method(script, n.set_parent, c.cur);
    return py::none();
}

py::object stop_script(const Call &c) {
    hvx::call_method(c.cur, c.l.n.stop);
    pop(c.k, c.self, c.who);
    return py::none();
}

// A non-empty `variance` of the request becomes the element's id variance,
// unless the request's `id` mapping gives one of its own: set_args has then
// taken that one already.
void take_variance(const Call &c, py::handle element) {
    const LifeNames &n = c.l.n;
    if (!hvx::contains(c.request, n.variance)) {
        return;
    }
    py::object variance = hvx::get_item(c.request, n.variance);
    if (!hvx::truthy(variance)) {
        return;
    }
    if (hvx::contains(c.request, c.k.n.id)) {
        py::object id = hvx::get_item(c.request, c.k.n.id);
        if (!id.is_none() && hvx::contains(id, n.variance)) {
            return;
        }
    }
    py::dict values;
    values[n.variance] = variance;
    with_request(hvx::get_attr(hvx::get_attr(element, n.initinfo), c.k.n.id), n.set_args, values);
}

py::object start_child(const Call &c) {
    const Kit &k = c.k;
    const LifeNames &n = c.l.n;
    const Row &row = c.row;
    py::object ident = hvx::get_item(c.request, *row.id_key);
    py::object found = hvx::call_method(c.cur, *row.get_op, ident);
    if (row.name_from != nullptr && !hvx::contains(c.request, k.n.name)) {
        hvx::set_item(c.request, k.n.name, hvx::get_item(c.request, *row.name_from));
    }
    if (hvx::truthy(found)) {
        with_request(found, n.set_args, c.request);
        if (row.variance_to_id) {
            take_variance(c, found);
        }
        if (row.duplicate == Duplicate::LogOnly) {
            // Only a warning: a repeated subtest start is never refused.
            py::dict details;
            details[k.n.received_ctx] = row.received;
            details[k.n.id] = ident;
            details[k.n.clienthost] = c.who.host;
            details[k.n.pid] = c.who.pid;
            hvx::call_with_mapping(hvx::get_attr(c.self, k.n.error_msg), details,
                                   py::make_tuple(n.duplicate_id.str()));
            return py::none();
        }
        return refuse(k, c.self, n.duplicate_id,
                      {{&k.n.cur_ctx, c.cur},
                       {&k.n.received_ctx, row.received},
                       {&k.n.id, ident},
                       {&k.n.clienthost, c.who.host},
                       {&k.n.pid, c.who.pid}});
    }
    py::object child = with_request(c.cur, *row.add_op, c.request);
    if (row.add_may_refuse && !hvx::truthy(child)) {
        refuse_start(k, c.self, c.cur, row.received, c.who);
        return py::none();
    }
    if (row.variance_to_id) {
        take_variance(c, child);
    }
    if (row.parent_first) {
        hvx::call_method(child, n.set_parent, c.cur);
    }
    py::object path;
    if (row.section_log_path && !hvx::contains(c.request, n.logfilepath)) {
        path = hvx::get_attr(hvx::get_attr(c.cur, n.logfile), n.filepath);
    } else {
        path = hvx::get_item(c.request, n.logfilepath);
    }
    hvx::call_method(child, n.start_logfile, path);
    if (!row.parent_first) {
        hvx::call_method(child, n.set_parent, c.cur);
    }
    push(k, c.self, child, c.who);
    return py::none();
}

py::object stop_child(const Call &c) {
    const Kit &k = c.k;
    const LifeNames &n = c.l.n;
    if (hvx::contains(c.request, k.n.result)) {
        if (c.row.result_by == ResultBy::SetResult) {
            call(c.self, k.n.set_result, c.request);
        } else if (py::object result = hvx::lookup_attr(c.cur, k.n.result)) {
            // A step keeps its result as given, and no summary counts it.
            hvx::call_with_mapping(hvx::get_attr(result, n.set_args), hvx::get_item(c.request, k.n.result));
        }
    }
    hvx::call_method(c.cur, n.stop);
    hvx::call_method(c.cur, n.stop_logfile);
    pop(k, c.self, c.who);
    if (c.row.settles) {
        // A closed testcase, and everything made before it, stays in the
        // report tree until the job ends: the cyclic collector need not walk
        // it again, or every request would cost more as the job grows. The
        // requests leave no cyclic garbage behind, so nothing unreachable is
        // kept this way.
        hvx::call(c.l.gc_freeze);
    }
    return py::none();
}

py::object start_common(const Call &c) {
    const Kit &k = c.k;
    const LifeNames &n = c.l.n;
    call(c.self, n.start_quarnel, c.request);
    if (!c.row.sets_description || !hvx::contains(c.request, n.description)) {
        return py::none();
    }
    // The description belongs to the section this request opened: not to
    // the test script that a tolerated duplicate or refusal leaves current.
    py::object now = current(k, c.self, c.who);
    if (now.is(c.cur) || !is_kind(now, k.Quarnel) ||
        !hvx::same_or_equal(hvx::get_field(now, k.n.tag, py::none()), c.row.tag)) {
        return py::none();
    }
    py::dict attribute;
    attribute[k.n.pid] = c.who.pid;
    attribute[k.n.clienthost] = c.who.host;
    attribute[n.description] = hvx::get_item(c.request, n.description);
    call(c.self, n.set_attribute, attribute);
    return py::none();
}

py::object stop_common(const Call &c) {
    call(c.self, c.l.n.stop_quarnel, c.request);
    return py::none();
}

py::object run(const Life &l, const Row &row, py::object self, py::object request) {
    const Kit &k = *l.kit;
    if (row.family == Family::StartScript) {
        // Two keys that default to the empty text, filled in the request itself.
        if (!hvx::contains(request, l.n.taskid)) {
            hvx::set_item(request, l.n.taskid, l.empty);
        }
        if (!hvx::contains(request, l.n.logging)) {
            hvx::set_item(request, l.n.logging, l.empty);
        }
    }
    validate(k, row.rules, request);
    if (row.family == Family::StartCommon) {
        hvx::set_item(request, l.n.sectionid, row.tag);
    }
    Call c{k, l, row, std::move(self), std::move(request), {}, {}};
    c.who = caller_of(k, c.request);
    c.cur = current(k, c.self, c.who);
    if (!accepts(c)) {
        return is_stop(row.family) ? refuse_stop(k, c.self, c.cur, row.received, c.who)
                                   : refuse_start(k, c.self, c.cur, row.received, c.who);
    }
    switch (row.family) {
        case Family::StartSuite:
            return start_suite(c);
        case Family::StopSuite:
            return stop_suite(c);
        case Family::StartJob:
            return start_job(c);
        case Family::StopJob:
            return stop_job(c);
        case Family::StartScript:
            return start_script(c);
        case Family::StopScript:
            return stop_script(c);
        case Family::StartChild:
            return start_child(c);
        case Family::StopChild:
            return stop_child(c);
        case Family::StartCommon:
            return start_common(c);
        case Family::StopCommon:
            return stop_common(c);
    }
    return py::none();
}

std::vector<Row> make_rows(const Kit &k, const LifeNames &n) {
    const py::object s = str_type();
    const py::object d = dict_type();
    const py::object b = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyBool_Type));
    auto client = [&] {
        return rules({{"pid", 1, s}, {"clienthost", 1, s}});
    };
    auto client_result = [&] {
        return rules({{"pid", 1, s}, {"clienthost", 1, s}, {"result", 0, d}});
    };
    std::vector<Row> rows;

    Row r{"start_testsuite", "Open the test suite, the root context of the job.", Family::StartSuite,
          Accepts::Nothing};
    r.rules = rules({{"name", 1, s},
                     {"submitter", 1, s},
                     {"user", 1, s},
                     {"archivefile", 1, s},
                     {"pid", 1, s},
                     {"clienthost", 1, s}});
    r.received = k.TestSuite;
    rows.push_back(r);

    r = Row{"stop_testsuite", "Close the test suite.", Family::StopSuite, Accepts::Suite};
    r.rules = client();
    r.received = k.TestSuite;
    rows.push_back(r);

    r = Row{"start_grenvik", "Open the suite's job execution.", Family::StartJob, Accepts::Suite};
    r.rules = client();
    r.received = k.Grenvik;
    rows.push_back(r);

    r = Row{"stop_grenvik", "Close the job execution; a `num_tasks` above 0 sets the suite's weight.",
            Family::StopJob, Accepts::Job};
    r.rules = client();
    r.received = k.Grenvik;
    rows.push_back(r);

    r = Row{"start_testscript", "Open a test script in the job execution.", Family::StartScript,
            Accepts::Job};
    r.rules = rules(
        {{"pid", 1, s}, {"clienthost", 1, s}, {"logfilepath", 1, s}, {"taskid", 1, s}, {"logging", 0, s}});
    r.received = k.TestScript;
    rows.push_back(r);

    r = Row{"stop_testscript", "Close the current test script.", Family::StopScript, Accepts::Script};
    r.rules = client();
    r.received = k.TestScript;
    rows.push_back(r);

    r = Row{"start_testcase", "Open a testcase in the current test script.", Family::StartChild,
            Accepts::Script};
    r.rules = rules({{"tcid", 1, s},
                     {"logfilepath", 1, s},
                     {"pid", 1, s},
                     {"clienthost", 1, s},
                     {"variance", 0, s},
                     {"name", 0, s},
                     {"xref", 0, d},
                     {"id", 0, d},
                     {"description", 0, s}});
    r.received = k.Kavrin;
    r.id_key = &n.tcid;
    r.get_op = &n.get_testcase;
    r.add_op = &n.add_testcase;
    r.name_from = &n.tcid;
    r.variance_to_id = true;
    rows.push_back(r);

    r = Row{"stop_testcase", "Close the current testcase, with its result when one is given.",
            Family::StopChild, Accepts::Testcase};
    r.rules = client();
    r.received = k.Kavrin;
    r.settles = true;
    rows.push_back(r);

    r = Row{"start_subtest", "Open a subtest in the current testcase.", Family::StartChild,
            Accepts::Testcase};
    r.rules = rules({{"subtcid", 1, s},
                     {"pid", 1, s},
                     {"clienthost", 1, s},
                     {"logfilepath", 1, s},
                     {"variance", 0, s},
                     {"name", 0, s},
                     {"xref", 0, d},
                     {"id", 0, d},
                     {"module", 0, s},
                     {"description", 0, s},
                     {"path", 0, s}});
    r.received = k.Mardovin;
    r.id_key = &n.subtcid;
    r.get_op = &n.get_subtest;
    r.add_op = &n.add_subtest;
    r.name_from = &n.subtcid;
    r.duplicate = Duplicate::LogOnly;
    r.variance_to_id = true;
    rows.push_back(r);

    r = Row{"stop_subtest", "Close the current subtest, with its result when one is given.",
            Family::StopChild, Accepts::Subtest};
    r.rules = client();
    r.received = k.Mardovin;
    rows.push_back(r);

    r = Row{"start_quarnel", "Open a section in the current testcase, subtest or test script.",
            Family::StartChild, Accepts::SectionParent};
    r.rules = rules({{"sectionid", 1, s},
                     {"logfilepath", 1, s},
                     {"pid", 1, s},
                     {"clienthost", 1, s},
                     {"extra", 0, d},
                     {"description", 0, s}});
    r.received = k.Quarnel;
    r.id_key = &n.sectionid;
    r.get_op = &n.get_quarnel;
    r.add_op = &n.add_quarnel;
    r.add_may_refuse = true;
    rows.push_back(r);

    r = Row{"stop_quarnel", "Close the current section, with its result when one is given.",
            Family::StopChild, Accepts::Section};
    r.rules = client_result();
    r.received = k.Quarnel;
    rows.push_back(r);

    r = Row{"start_zorbel", "Open a step in the current section, common subsection or step.",
            Family::StartChild, Accepts::StepParent};
    r.rules =
        rules({{"id", 1, s}, {"index", 1, s}, {"logfilepath", 1, s}, {"name", 1, s}, {"continue_", 1, b}});
    r.received = k.Zorbel;
    r.id_key = &k.n.id;
    r.get_op = &n.get_zorbel;
    r.add_op = &n.add_zorbel;
    rows.push_back(r);

    r = Row{"stop_zorbel", "Close the current step; a given result is stored as given and counted nowhere.",
            Family::StopChild, Accepts::Step};
    r.rules = client();
    r.received = k.Zorbel;
    r.result_by = ResultBy::OwnElement;
    rows.push_back(r);

    r = Row{"start_rastavel", "Open a common subsection in the current common section.", Family::StartChild,
            Accepts::CommonSection};
    r.rules = rules({{"pid", 1, s},
                     {"clienthost", 1, s},
                     {"logfilepath", 0, s},
                     {"variance", 0, s},
                     {"name", 1, s},
                     {"xref", 0, d},
                     {"id", 0, d},
                     {"module", 0, s},
                     {"description", 0, s},
                     {"path", 0, s}});
    r.received = k.Rastavel;
    r.id_key = &k.n.name;
    r.get_op = &n.get_rastavel;
    r.add_op = &n.add_rastavel;
    r.parent_first = true;
    r.section_log_path = true;
    rows.push_back(r);

    r = Row{"stop_rastavel", "Close the current common subsection, with its result when one is given.",
            Family::StopChild, Accepts::Subsection};
    r.rules = client_result();
    r.received = k.Rastavel;
    rows.push_back(r);

    struct Common {
        const char *start;
        const char *stop;
        const char *tag;
        const char *start_doc;
        const char *stop_doc;
    };
    const Common kCommons[] = {
        {"start_commonsetup", "stop_commonsetup", "commonSetup",
         "Open the test script's common setup; a given description is set on it.", "Close the common setup."},
        {"start_commonverify", "stop_commonverify", "commonVerify", "Open the test script's common verify.",
         "Close the common verify."},
        {"start_commoncleanup", "stop_commoncleanup", "commonCleanup",
         "Open the test script's common cleanup.", "Close the common cleanup."},
        {"start_commonmodify", "stop_commonmodify", "commonModify", "Open the test script's common modify.",
         "Close the common modify."},
    };
    for (const Common &cs : kCommons) {
        const std::string tag = cs.tag;
        Row start{cs.start, cs.start_doc, Family::StartCommon, Accepts::Script};
        Row stop{cs.stop, cs.stop_doc, Family::StopCommon, Accepts::Tag};
        start.received = stop.received = k.Quarnel;
        start.tag = stop.tag = hvx::Name(cs.tag).str();
        if (tag == "commonCleanup") {
            start.rules = rules({{"logfilepath", 1, s},
                                 {"pid", 1, s},
                                 {"clienthost", 1, s},
                                 {"extra", 0, d},
                                 {"description", 0, s}});
        } else {
            start.rules = rules({{"logfilepath", 1, s},
                                 {"pid", 1, s},
                                 {"clienthost", 1, s},
                                 {"name", 0, s},
                                 {"module", 0, s},
                                 {"description", 0, s},
                                 {"path", 0, s}});
        }
        start.sets_description = tag == "commonSetup";
        stop.rules = tag == "commonSetup" ? client_result() : client();
        rows.push_back(start);
        rows.push_back(stop);
    }
    return rows;
}

}  // namespace

void define_lifecycle(const KitRef &kit, py::handle cls) {
    auto life = std::make_shared<Life>();
    life->kit = kit;
    life->gc_freeze = hvx::import_attr("gc", "freeze");
    life->rows = make_rows(*kit, life->n);
    for (std::size_t i = 0; i < life->rows.size(); ++i) {
        const Row &row = life->rows[i];
        request(
            *kit, cls, row.name, Logged::Yes,
            [life, i](py::object self, py::object kwargs) -> py::object {
                return run(*life, life->rows[i], std::move(self), std::move(kwargs));
            },
            row.doc);
    }
}

}  // namespace molvane
