// Results-service requests: extra attributes of a testcase or subtest, the
// suite's results-service settings, the records of the job and the record
// file with its upload.
//
// They exist only when the results-service package loaded (kit->quelt); the
// record classes and the two outside functions are read from the module's
// namespace on each use, so a replacement there is the one that runs.
//
// The record builders only read the tree. A suite attribute named
// custom_attr_c is copied before archive_file goes into it, so building the
// records twice gives the same records and leaves the attribute as sent.
// Summary counters may be held as digit text (set_summary stores what it
// gets): they are summed as the numbers they spell.
#include "frame.hpp"
#include "hvx/pyops.hpp"

#include <datetime.h>

#include <cstdio>
#include <memory>

namespace molvane {

namespace {

// The attribute, record-field, counter, request-key and module names that the results-service code
// reads, made once per kit.
struct QueltNames {
    // Tree.
    hvx::Name testsuite{"testsuite"}, quelt{"quelt"}, attributes{"attributes"}, attrs{"attrs"},
        dnsname{"dnsname"}, initinfo{"initinfo"}, submitter{"submitter"}, archivefile{"archivefile"},
        grenvik{"grenvik"}, testscripts{"testscripts"}, testcases{"testcases"}, subtests{"subtests"},
        sections{"sections"}, zorbels{"zorbels"}, runinfo{"runinfo"}, diags{"diags"}, items{"items"},
        id{"id"}, variance{"variance"}, description{"description"}, starttime{"starttime"},
        stoptime{"stoptime"}, logfile{"logfile"}, filepath{"filepath"}, pargs{"pargs"}, script{"script"},
        path{"path"}, version{"version"}, summary{"summary"}, vund{"vund"}, params{"params"}, cli{"cli"},
        testbed{"testbed"}, jobid{"jobid"}, queltextra{"queltextra"}, swversion{"swversion"},
        hwversion{"hwversion"}, fwversion{"fwversion"}, tstversion{"tstversion"};
    // Record names that are also field names use the field's Name.
    hvx::Name test_suite{"test_suite"}, custom_attr_c{"custom_attr_c"}, archive_file{"archive_file"},
        descr{"descr"}, script_version{"script_version"}, diag{"diag"}, vund_user{"vund_user"},
        vund_version{"vund_version"}, cli_arguments{"cli_arguments"}, test_bed{"test_bed"},
        suite_file_name{"suite_file_name"}, test_host{"test_host"}, arch_file{"arch_file"},
        start_time{"start_time"}, end_time{"end_time"}, num_scripts{"num_scripts"},
        num_successes{"num_successes"}, num_failures{"num_failures"}, num_aborted{"num_aborted"},
        num_never_ran{"num_never_ran"}, num_crashes{"num_crashes"}, num_pauses{"num_pauses"},
        num_reloads{"num_reloads"}, num_skipped{"num_skipped"};
    // Counters.
    hvx::Name passed{"passed"}, passx{"passx"}, aborted{"aborted"}, errored{"errored"}, skipped{"skipped"},
        failed{"failed"}, blocked{"blocked"};
    // Request keys of the report.
    hvx::Name filename{"filename"}, post{"post"}, dns{"dns"}, quelt_user{"quelt_user"},
        pexa_commands_file{"pexa_commands_file"}, folder{"folder"}, config_id{"config_id"},
        importer_options{"importer_options"};
    // Operations and module names.
    hvx::Name upper{"upper"}, strftime{"strftime"}, get_parent{"get_parent"}, set_args{"set_args"},
        set_queltextra{"set_queltextra"}, generate_quelt_results{"generate_quelt_results"},
        get_quelt_resultrecord{"get_quelt_resultrecord"}, node{"node"}, copy{"copy"},
        invalid_operation{"invalid_operation"}, logsdir{"_logsdir"};
    // Names bound at module level with the results-service package.
    hvx::Name GlobalRecord{"GlobalRecord"}, ResultRecord{"ResultRecord"}, SummaryRecord{"SummaryRecord"},
        write_quelt_file{"write_quelt_file"}, call_importer{"call_importer"};
};

// State shared by the results-service operations; define_quelt fills it, and every lambda captures
// the same shared_ptr.
struct QueltKit {
    KitRef kit;
    QueltNames q;
    // Rules applied by validate to set_queltextra and set_quelt: pid and clienthost, each checked
    // against str_type.
    py::list client_rules;
    // Fixed text pieces: the subtest id separator, the diag line separator, and the parts of the
    // path logsdir + "/" + filename + ".results".
    py::object empty{py::str("")}, dot{py::str(".")}, newline{py::str("\n")}, slash{py::str("/")},
        suffix{py::str(".results")}, default_filename{py::str("quelt")};
    // test_format is the strftime fallback of test_time; suite_format writes the suite's start and
    // end times in the summary record.
    py::object test_format{py::str("%Y-%m-%d %H:%M:%S")}, suite_format{py::str("%b-%d-%y %H:%M:%S")};
    py::object variance_format{py::str("(%s)")};
    py::object set_custom{py::str(" set custom quelt attributes ")}, set_quelt{py::str(" set quelt ")};
    py::object uploading{py::str("Uploading results to QUELT. Might take some time...")};
    py::object mapping_abc;    // collections.abc.Mapping
    py::object datetime_type;  // datetime.datetime
    // The class's own get_quelt_resultrecord, run directly while no
    // subclass or instance replaced it.
    std::unique_ptr<hvx::BaseOp> record_op;
};
using QueltKitRef = std::shared_ptr<QueltKit>;

// A testcase's or subtest's time in "%Y-%m-%d %H:%M:%S". A plain date-time
// is written from its fields, which is what strftime gives for years of four
// digits; anything else (a subclass, an early year) goes through strftime.
py::object test_time(const QueltKit &qk, py::handle value, const hvx::Name &strftime) {
    // The fast path takes only the exact datetime type with a year from 1000 to 9999, so %04d
    // gives the same four digits as strftime; a year such as 999 goes to strftime.
    PyObject *v = value.ptr();
    if (Py_TYPE(v) == reinterpret_cast<PyTypeObject *>(qk.datetime_type.ptr()) &&
        PyDateTime_GET_YEAR(v) >= 1000 && PyDateTime_GET_YEAR(v) <= 9999) {
        char text[32];
        std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", PyDateTime_GET_YEAR(v),
                      PyDateTime_GET_MONTH(v), PyDateTime_GET_DAY(v), PyDateTime_DATE_GET_HOUR(v),
                      PyDateTime_DATE_GET_MINUTE(v), PyDateTime_DATE_GET_SECOND(v));
        return hvx::steal_or_throw(PyUnicode_FromString(text));
    }
    // strftime is called by name, so a subclass's own strftime is used.
    return hvx::call_method(value, strftime, qk.test_format);
}

// dict.pop(key, default) on a dictionary of our own.
py::object take(py::handle dict, py::handle key, py::handle dflt) {
    // An absent key gives dflt and leaves the dictionary alone; a present key is removed and its
    // value returned.
    PyObject *value = PyDict_GetItemWithError(dict.ptr(), key.ptr());
    if (value == nullptr) {
        if (PyErr_Occurred() != nullptr) {
            throw py::error_already_set();
        }
        return py::reinterpret_borrow<py::object>(dflt);
    }
    // The value is owned before the deletion, since the dictionary's reference goes away with the
    // item.
    py::object held = py::reinterpret_borrow<py::object>(value);
    if (PyDict_DelItem(dict.ptr(), key.ptr()) < 0) {
        throw py::error_already_set();
    }
    return held;
}

py::object text_of(py::handle value) {
    return hvx::steal_or_throw(PyObject_Str(value.ptr()));
}

// Both sides must be str; PyUnicode_Concat raises TypeError for anything else, so callers pass
// values through text_of first.
py::object concat(py::handle a, py::handle b) {
    return hvx::steal_or_throw(PyUnicode_Concat(a.ptr(), b.ptr()));
}

// A copy of the request without the client's names: the in-process caller's
// dictionary stays as it was sent.
py::dict without_client(const Kit &kit, py::handle kwargs) {
    // dict(kwargs) makes a shallow copy: the top-level keys are new, but nested values are shared
    // with the caller.
    py::dict rest = hvx::call(reinterpret_cast<PyObject *>(&PyDict_Type), kwargs).cast<py::dict>();
    // Either client name may be absent; take then returns None and removes nothing.
    take(rest, kit.n.clienthost, py::none());
    take(rest, kit.n.pid, py::none());
    return rest;
}

// The module's current binding of `name`: a replacement there (a test's)
// is the one called.
py::object module_name(const Kit &kit, const hvx::Name &name) {
    // The attribute is read from the module on each call, never cached in the kit.
    return hvx::get_attr(kit.module, name);
}

// A record file name must stay a plain name inside the logs directory.
void check_filename(const QueltKit &qk, py::handle filename) {
    // Only a non-empty str is a candidate; any other type is rejected without being examined
    // further.
    bool plain = PyUnicode_Check(filename.ptr()) && PyUnicode_GetLength(filename.ptr()) > 0;
    if (plain) {
        Py_ssize_t length = PyUnicode_GetLength(filename.ptr());
        for (Py_UCS4 bad : {Py_UCS4('/'), Py_UCS4('\0')}) {
            // PyUnicode_FindChar returns -2 on error and -1 when the character is absent. A name
            // such as "a/b" or one with a NUL is rejected, while "results_1" passes.
            Py_ssize_t at = PyUnicode_FindChar(filename.ptr(), bad, 0, length, 1);
            if (at == -2) {
                throw py::error_already_set();
            }
            if (at >= 0) {
                plain = false;
            }
        }
    }
    if (!plain) {
        hvx::raise(
            hvx::call(qk.kit->HalvexError, py::str("Invalid results file name " + hvx::repr_of(filename) +
                                                   ": a plain, non-empty file name is needed")));
    }
}

// A summary counter as a number: numbers as they are, text as the integer
// it spells; anything else fails the record.
py::object counter(const QueltKit &qk, py::handle summary, const hvx::Name &name) {
    py::object value = hvx::get_attr(summary, name);
    // PyLong_Check accepts subclasses, so a bool counter counts as 0 or 1.
    if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) {
        return value;
    }
    if (PyUnicode_Check(value.ptr())) {
        // Text is parsed in base 10, so "12" gives 12; text that spells no integer raises
        // ValueError, which fails the record.
        return hvx::steal_or_throw(PyLong_FromUnicodeObject(value.ptr(), 10));
    }
    hvx::raise_type_error("summary counter " + hvx::str_of(name.str()) +
                          " is not a number: " + hvx::repr_of(value));
}

// The sum starts from int 0 and uses Python addition, so ints and floats can be mixed: counters 3
// and 2.5 sum to 5.5.
py::object sum(std::initializer_list<py::handle> values) {
    py::object total = py::int_(0);
    for (py::handle v : values) {
        total = hvx::steal_or_throw(PyNumber_Add(total.ptr(), v.ptr()));
    }
    return total;
}

// Appends the element's runinfo.diags.items to lines in their own order; a failed append is
// rethrown.
void add_diags(const QueltKit &qk, py::handle lines, py::handle element) {
    const QueltNames &q = qk.q;
    py::object items = hvx::get_attr(hvx::get_attr(hvx::get_attr(element, q.runinfo), q.diags), q.items);
    for (py::handle line : items) {
        if (PyList_Append(lines.ptr(), line.ptr()) < 0) {
            throw py::error_already_set();
        }
    }
}

// The lines below a section or step: each child's own lines after those of
// its descendants.
void add_step_lines(const QueltKit &qk, py::handle lines, py::handle step) {
    // Each nesting level of steps recurses once, under RecursionLevel.
    hvx::RecursionLevel level(" while walking nested steps");
    // A step with zorbels None has no children and adds nothing. For a step S with child A, and A
    // with child B, the lines come as B then A, and the caller adds S's own lines last.
    py::object children = hvx::get_attr(step, qk.q.zorbels);
    if (children.is_none()) {
        return;
    }
    for (py::handle child : children) {
        add_step_lines(qk, lines, child);
        add_diags(qk, lines, child);
    }
}

py::object id_name(const QueltKit &qk, py::handle test) {
    const QueltNames &q = qk.q;
    py::object id = hvx::get_attr(hvx::get_attr(test, q.initinfo), q.id);
    // The name is initinfo.id.attrs["name"] of the element.
    return hvx::get_item(hvx::get_attr(id, q.attrs), qk.kit->n.name);
}

py::object record_id(const QueltKit &qk, py::handle test) {
    const Kit &kit = *qk.kit;
    // A subtest's id is the parent's name + "." + its own name, followed by "(variance)" when the
    // variance is truthy: "tc1", "st2" and variance "fast" give "tc1.st2(fast)".
    if (is_kind(test, kit.Mardovin)) {
        py::object parent = hvx::call_method(test, qk.q.get_parent);
        py::object text = concat(concat(text_of(id_name(qk, parent)), qk.dot), text_of(id_name(qk, test)));
        py::object id = hvx::get_attr(hvx::get_attr(test, qk.q.initinfo), qk.q.id);
        py::object variance = hvx::get_attr(id, qk.q.variance);
        if (hvx::truthy(variance)) {
            text = concat(text, hvx::steal_or_throw(PyUnicode_Format(qk.variance_format.ptr(),
                                                                     py::make_tuple(variance).ptr())));
        }
        return text;
    }
    // A testcase's id is its name unchanged; any other kind fails with TypeError.
    if (is_kind(test, kit.Kavrin)) {
        return id_name(qk, test);
    }
    hvx::raise_type_error("results-service records are made of testcases and subtests, not " +
                          hvx::repr_of(test));
}

py::object result_record(const QueltKit &qk, py::handle self, py::handle test) {
    const Kit &kit = *qk.kit;
    const QueltNames &q = qk.q;
    py::object id = record_id(qk, test);
    py::object info = hvx::get_attr(test, q.initinfo);
    py::object pargs = hvx::get_attr(info, q.pargs);
    // A falsy pargs (None, or an empty list) is sent as the empty string.
    if (!hvx::truthy(pargs)) {
        pargs = qk.empty;
    }
    py::object parent = hvx::call_method(test, q.get_parent);
    // A testcase's parent is the script, and a subtest's parent is a testcase whose parent is
    // taken instead.
    py::object script = is_kind(parent, kit.TestScript) ? parent : hvx::call_method(parent, q.get_parent);
    py::object script_info = hvx::get_attr(hvx::get_attr(script, q.initinfo), q.script);

    py::list lines;
    // When sections is None there are no diag lines, so diag becomes the empty string.
    py::object sections = hvx::get_attr(test, q.sections);
    if (!sections.is_none()) {
        for (py::handle section : sections) {
            add_step_lines(qk, lines, section);
            add_diags(qk, lines, section);
        }
    }

    py::dict values;
    hvx::set_item(values, q.descr, hvx::get_attr(info, q.description));
    hvx::set_item(values, kit.n.id, id);
    hvx::set_item(values, q.starttime, test_time(qk, hvx::get_attr(test, q.starttime), q.strftime));
    hvx::set_item(values, q.stoptime, test_time(qk, hvx::get_attr(test, q.stoptime), q.strftime));
    hvx::set_item(values, q.logfile, hvx::get_attr(hvx::get_attr(info, q.logfile), q.filepath));
    hvx::set_item(values, kit.n.name, hvx::get_attr(info, kit.n.name));
    hvx::set_item(values, q.pargs, pargs);
    // The result's value is upper-cased by its own upper method, so "passed" becomes "PASSED".
    hvx::set_item(values, kit.n.result,
                  hvx::call_method(hvx::get_attr(hvx::get_attr(test, kit.n.result), kit.n.value), q.upper));
    hvx::set_item(values, q.script, hvx::get_attr(script_info, q.path));
    hvx::set_item(values, q.script_version, hvx::get_attr(script_info, q.version));
    for (const hvx::Name *field : {&q.swversion, &q.hwversion, &q.fwversion, &q.tstversion}) {
        hvx::set_item(values, *field, hvx::get_attr(info, *field));
    }
    // The lines are joined with "\n"; a line that is not a str makes the join raise TypeError.
    hvx::set_item(values, q.diag, hvx::steal_or_throw(PyUnicode_Join(qk.newline.ptr(), lines.ptr())));
    // The element keeps the names as they were sent; the record takes them
    // upper-cased, so no extra replaces one of the names above.
    py::object extras = hvx::get_attr(test, q.queltextra);
    if (!extras.is_none() && hvx::truthy(extras)) {
        for (py::handle key : hvx::steal_or_throw(PyMapping_Keys(extras.ptr()))) {
            // Each key must have an upper method; a later key that upper-cases to the same name as
            // an earlier one overwrites it.
            hvx::set_item(values, hvx::call_method(key, q.upper), hvx::get_item(extras, key));
        }
    }
    // The values are passed as keyword arguments to whatever ResultRecord the module binds at this
    // moment.
    return hvx::call_with_mapping(module_name(kit, q.ResultRecord), values);
}

py::object global_record(const QueltKit &qk, py::handle suite) {
    const Kit &kit = *qk.kit;
    const QueltNames &q = qk.q;
    py::dict values;
    hvx::set_item(values, q.test_suite, hvx::get_attr(hvx::get_attr(suite, q.initinfo), kit.n.name));
    // Each attribute adds attrs["name"] → value, and a later attribute with the same name
    // overwrites an earlier one.
    for (py::handle attribute : hvx::get_attr(hvx::get_attr(suite, q.quelt), q.attributes)) {
        hvx::set_item(values, hvx::get_item(hvx::get_attr(attribute, q.attrs), kit.n.name),
                      hvx::get_attr(attribute, kit.n.value));
    }
    py::object custom;
    if (hvx::contains(values, q.custom_attr_c)) {
        py::object given = hvx::get_item(values, q.custom_attr_c);
        // custom_attr_c must be a dict or a Mapping; anything else fails with TypeError before a
        // record is made.
        if (!PyDict_Check(given.ptr()) && !py::isinstance(given, qk.mapping_abc)) {
            hvx::raise_type_error("results-service attribute custom_attr_c must be a mapping, got " +
                                  hvx::repr_of(given));
        }
        custom = hvx::call(reinterpret_cast<PyObject *>(&PyDict_Type), given);
    } else {
        custom = py::dict();
    }
    // archive_file is filled from the suite only when the sent mapping lacks it, so a value sent
    // for it is kept.
    if (PyDict_Contains(custom.ptr(), q.archive_file.ptr()) == 0) {
        hvx::set_item(custom, q.archive_file, hvx::get_attr(suite, q.archivefile));
    }
    hvx::set_item(values, q.custom_attr_c, custom);
    return hvx::call_with_mapping(module_name(kit, q.GlobalRecord), values);
}

py::object summary_record(const QueltKit &qk, py::handle suite) {
    const Kit &kit = *qk.kit;
    const QueltNames &q = qk.q;
    py::object info = hvx::get_attr(suite, q.initinfo);
    py::object summary = hvx::get_attr(suite, q.summary);
    // All seven counters are converted before any field is set, so a bad counter fails the record
    // with nothing built.
    py::object passed = counter(qk, summary, q.passed), passx = counter(qk, summary, q.passx),
               aborted = counter(qk, summary, q.aborted), errored = counter(qk, summary, q.errored),
               skipped = counter(qk, summary, q.skipped), failed = counter(qk, summary, q.failed),
               blocked = counter(qk, summary, q.blocked);
    py::object submitter = hvx::get_attr(info, q.submitter);

    py::dict values;
    hvx::set_item(values, q.vund_user, submitter);
    hvx::set_item(values, q.vund_version, hvx::get_attr(hvx::get_attr(info, q.vund), q.version));
    hvx::set_item(values, q.cli_arguments, hvx::get_attr(hvx::get_attr(info, q.params), q.cli));
    hvx::set_item(values, q.test_bed, hvx::get_attr(info, q.testbed));
    hvx::set_item(values, q.suite_file_name, hvx::get_attr(info, q.jobid));
    hvx::set_item(values, q.submitter, submitter);
    // The test host is node() of the module's platform binding, read when the record is built.
    hvx::set_item(values, q.test_host, hvx::call_method(kit.moduleattr("platform"), q.node));
    hvx::set_item(values, q.arch_file, hvx::get_attr(suite, q.archivefile));
    hvx::set_item(values, q.start_time,
                  hvx::call_method(hvx::get_attr(suite, q.starttime), q.strftime, qk.suite_format));
    // num_scripts sums all seven counters and num_successes sums passed and passx: passed 4, passx
    // 1, failed 2 and the rest 0 give 7 and 5.
    hvx::set_item(values, q.num_scripts, sum({passed, passx, aborted, errored, skipped, failed, blocked}));
    hvx::set_item(values, q.num_successes, sum({passed, passx}));
    hvx::set_item(values, q.num_failures, failed);
    hvx::set_item(values, q.num_aborted, aborted);
    hvx::set_item(values, q.num_never_ran, blocked);
    hvx::set_item(values, q.num_crashes, errored);
    // Pauses and reloads are never counted here and are always sent as 0.
    hvx::set_item(values, q.num_pauses, py::int_(0));
    hvx::set_item(values, q.num_reloads, py::int_(0));
    hvx::set_item(values, q.num_skipped, skipped);
    hvx::set_item(values, q.end_time,
                  hvx::call_method(hvx::get_attr(suite, q.stoptime), q.strftime, qk.suite_format));
    return hvx::call_with_mapping(module_name(kit, q.SummaryRecord), values);
}

py::object quelt_results(const QueltKit &qk, py::handle self) {
    const Kit &kit = *qk.kit;
    const QueltNames &q = qk.q;
    py::object suite = hvx::get_attr(hvx::get_attr(self, kit.n.halvex), q.testsuite);
    // Every record made here stays reachable until the call returns:
    // collections while they are made would only walk the report tree.
    hvx::GcPause pause;
    py::object global = global_record(qk, suite);
    // When get_quelt_resultrecord has not been replaced for self, the record is built directly;
    // otherwise each element goes through the replacement.
    const bool direct = qk.record_op->used_by(self);
    py::list records;
    // Within each script, the subtests of a testcase come before the testcase's own record.
    for (py::handle script : hvx::get_attr(hvx::get_attr(suite, q.grenvik), q.testscripts)) {
        for (py::handle testcase : hvx::get_attr(script, q.testcases)) {
            for (py::handle subtest : hvx::get_attr(testcase, q.subtests)) {
                records.append(direct ? result_record(qk, self, subtest) : qk.record_op->call(self, subtest));
            }
            records.append(direct ? result_record(qk, self, testcase) : qk.record_op->call(self, testcase));
        }
    }
    py::object summary = summary_record(qk, suite);
    // The global record is built first and the summary last, so a bad summary counter fails the
    // call after the other records were made.
    return py::make_tuple(global, records, summary);
}

py::object quelt_report(const QueltKit &qk, py::handle self, py::handle kwargs) {
    const Kit &kit = *qk.kit;
    const QueltNames &q = qk.q;
    // With no kwargs the request is empty; otherwise it is a copy without the client names, so the
    // takes below leave the caller's dictionary as sent.
    py::dict request = kwargs.is_none() ? py::dict() : without_client(kit, kwargs);
    py::object filename = take(request, q.filename, qk.default_filename);
    check_filename(qk, filename);

    // generate_quelt_results is called by name, so an override of it supplies the three records.
    py::object records = hvx::call_method(self, q.generate_quelt_results);
    py::object logsdir = hvx::get_attr(self, q.logsdir);
    // The file is always written; the upload below happens only when post is truthy.
    hvx::call(module_name(kit, q.write_quelt_file), logsdir, filename, records[py::int_(0)],
              records[py::int_(1)], records[py::int_(2)]);

    if (!hvx::truthy(take(request, q.post, py::bool_(false)))) {
        return py::none();
    }
    hvx::call_method(hvx::get_attr(self, kit.n.log), kit.n.info, qk.uploading);
    // With logsdir "/tmp/l" and the default filename, the upload path is "/tmp/l/quelt.results".
    py::object path = concat(concat(concat(text_of(logsdir), qk.slash), filename), qk.suffix);
    py::object suite = hvx::get_attr(hvx::get_attr(self, kit.n.halvex), q.testsuite);

    py::object dns = take(request, q.dns, py::none());
    // A falsy dns falls back to the suite's quelt.dnsname, and to None when reading that raises.
    if (!hvx::truthy(dns)) {
        try {
            dns = hvx::get_attr(hvx::get_attr(suite, q.quelt), q.dnsname);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) {
                throw;
            }
            dns = py::none();
        }
    }
    py::object user = take(request, q.quelt_user, py::none());
    if (!hvx::truthy(user)) {
        // A falsy quelt_user falls back to the suite's submitter.
        user = hvx::get_attr(hvx::get_attr(suite, q.initinfo), q.submitter);
    }
    py::object commands = take(request, q.pexa_commands_file, py::none());
    py::object folder = take(request, q.folder, py::none());
    py::object config = take(request, q.config_id, py::none());
    py::object options = take(request, q.importer_options, py::none());
    try {
        // The seven known values go by position, and any keys left in the request go as keywords;
        // the call's success or failure is the answer of generate_quelt_report.
        hvx::call_with_mapping(module_name(kit, q.call_importer), request,
                               py::make_tuple(path, dns, user, commands, folder, config, options));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) {
            throw;
        }
        return py::bool_(false);
    }
    return py::bool_(true);
}

}  // namespace

void define_quelt(const KitRef &kitref, py::handle cls) {
    auto qk = std::make_shared<QueltKit>();
    qk->kit = kitref;
    qk->client_rules = rules({{"pid", 1, str_type()}, {"clienthost", 1, str_type()}});
    qk->mapping_abc = hvx::import_attr("collections.abc", "Mapping");
    qk->datetime_type = hvx::import_attr("datetime", "datetime");
    const Kit &kit = *kitref;

    request(
        kit, cls, "set_queltextra", Logged::No,
        [qk](py::object self, py::object kwargs) -> py::object {
            const Kit &kit = *qk->kit;
            validate(kit, qk->client_rules, kwargs);
            Caller who = caller_of(kit, kwargs);
            py::object cur = current(kit, self, who);
            // set_queltextra is refused unless the caller's current context is a Helmrik, and the
            // refusal names the operation and the current context.
            if (!is_kind(cur, kit.Helmrik)) {
                return refuse(kit, self, qk->q.invalid_operation,
                              {{&kit.n.cur_ctx, cur},
                               {&kit.n.operation, qk->set_custom},
                               {&kit.n.clienthost, who.host},
                               {&kit.n.pid, who.pid}});
            }
            hvx::call_with_mapping(hvx::get_attr(cur, qk->q.set_queltextra), without_client(kit, kwargs));
            return py::none();
        },
        "Record the named values as results-service extras of the caller's current testcase or subtest.");

    request(
        kit, cls, "set_quelt", Logged::No,
        [qk](py::object self, py::object kwargs) -> py::object {
            const Kit &kit = *qk->kit;
            validate(kit, qk->client_rules, kwargs);
            Caller who = caller_of(kit, kwargs);
            py::object cur = current(kit, self, who);
            py::object ctx = cur;
            // The walk climbs parents until it reaches a TestSuite. It stops at None, or when
            // get_parent raises an Exception, and either case leads to the refusal below.
            while (!ctx.is_none() && !is_kind(ctx, kit.TestSuite)) {
                try {
                    ctx = hvx::call_method(ctx, qk->q.get_parent);
                } catch (py::error_already_set &e) {
                    if (!e.matches(PyExc_Exception)) {
                        throw;
                    }
                    break;
                }
            }
            if (!is_kind(ctx, kit.TestSuite)) {
                return refuse(kit, self, qk->q.invalid_operation,
                              {{&kit.n.cur_ctx, cur},
                               {&kit.n.operation, qk->set_quelt},
                               {&kit.n.clienthost, who.host},
                               {&kit.n.pid, who.pid}});
            }
            // The values, without the client names, go as keywords to the suite's quelt.set_args.
            hvx::call_with_mapping(hvx::get_attr(hvx::get_attr(ctx, qk->q.quelt), qk->q.set_args),
                                   without_client(kit, kwargs));
            return py::none();
        },
        "Hand the named values (dnsname, post, bgPost, attributes) to the suite's results-service settings.");

    // generate_quelt_report can be called with no kwargs at all; quelt_report then uses an empty
    // request and the default filename.
    op(
        kit, cls, "generate_quelt_report", Kind::Request, Logged::Yes,
        [qk](py::object self, py::object kwargs) { return quelt_report(*qk, self, kwargs); },
        py::arg("kwargs") = py::none(),
        py::doc("Write <logs>/<filename>.results (filename defaults to 'quelt'); with 'post' true, upload it "
                "and answer whether the upload succeeded."));

    op(
        kit, cls, "generate_quelt_results", Kind::Public, Logged::No,
        [qk](py::object self) { return quelt_results(*qk, self); },
        py::doc("(global record, result records, summary record) of the report tree as it stands."));

    op(
        kit, cls, "get_quelt_resultrecord", Kind::Public, Logged::No,
        [qk](py::object self, py::object test) { return result_record(*qk, self, test); }, py::arg("test"),
        py::doc("The results-service record of one testcase or subtest element."));
    // record_op is made after get_quelt_resultrecord is defined, and quelt_results checks it to
    // choose between a direct build and a dispatched call.
    qk->record_op = std::make_unique<hvx::BaseOp>(cls, "get_quelt_resultrecord");
}

}  // namespace molvane
