// The XML report files and the rerun information.
//
// generate_xml_reports writes ResultsDetails.xml (the whole report tree) and
// ResultsSummary.xml (the job summary) into the logs directory. Both files
// hold the report text form, made by the one UTF-8 writer of hvx/xmlwriter:
// the detailed tree is walked once straight into UTF-8 bytes (no serialised
// copy, no document), which stream into a new file beside the old one. Each
// file is replaced only once its new content is whole, so a failed request
// leaves the earlier file as it was. The writer is offered at module level
// too, as report_text(root) and write_report(root, path).
//
// get_rerun_info summarises each element of each test script with
// _summary_information, the per-element entry that the summary queries use
// as well, and keeps its name, result and source path.
#include "frame.hpp"

#include "hvx/pyops.hpp"
#include "hvx/xmlwriter.hpp"

#include <array>
#include <memory>
#include <optional>

namespace molvane {

namespace {

// Shared state for every operation below. define_reports builds one, and each registered lambda
// captures it by shared_ptr, so it lives as long as any of those callables. The names, strings and
// imported callables are made once here rather than on every request.
struct Reports {
    KitRef kit;
    // One writer serves the detailed file, generate_resultsdetails, generate_resultssummary and
    // the module-level report_text and write_report, so all of them produce the same text form.
    std::shared_ptr<const hvx::XmlReport> writer = std::make_shared<const hvx::XmlReport>();

    // Operations of the server object, called by name.
    hvx::Name resultsdetails{"generate_resultsdetails"}, resultsdetails_dom{"generate_resultsdetails_dom"},
        resultssummary{"generate_resultssummary"}, summary_information{"_summary_information"};
    // Fields of the report tree.
    hvx::Name logsdir{"_logsdir"}, testsuite{"testsuite"}, generate_dom{"generate_dom"}, initinfo{"initinfo"},
        archivefile{"archivefile"}, vund{"vund"}, path{"path"}, name{"name"}, image{"image"},
        summary{"summary"}, resultsonly{"generate_resultsonly_dom"}, simple{"generate_simple_elt_dom"},
        hosts{"hosts"}, text{"text"}, grenvik{"grenvik"}, testscripts{"testscripts"}, taskid{"taskid"},
        tag{"tag"}, id{"id"}, attrs{"attrs"}, extra{"extra"}, description{"description"}, xref{"xref"},
        file{"file"}, module{"module"}, result{"result"}, value{"value"}, sections{"sections"},
        rastavels{"rastavels"}, zorbels{"zorbels"}, index{"index"}, upper{"upper"};
    // Keys of the replies.
    hvx::Name uid{"uid"}, steps{"steps"}, order{"order"}, common_setup{"commonSetup"},
        common_cleanup{"commonCleanup"}, testcases{"testcases"}, testscript{"testscript"};
    // The script lists, in the order the replies list their elements.
    std::array<hvx::Name, 5> script_lists{hvx::Name("commonSetup"), hvx::Name("commonVerify"),
                                          hvx::Name("commonModify"), hvx::Name("testcases"),
                                          hvx::Name("commonCleanup")};

    // logs_path joins these to _logsdir with plain string addition, hence the leading slash:
    // "/srv/logs" + "/ResultsDetails.xml" gives "/srv/logs/ResultsDetails.xml".
    py::str details_file{"/ResultsDetails.xml"}, summary_file{"/ResultsSummary.xml"};
    py::str common_setup_name{"common_setup"}, common_cleanup_name{"common_cleanup"};
    // empty stands in for a missing archive file, vund path or module; zero is the fixed text of
    // the debugProfile element.
    py::str empty{""}, zero{"0"};
    py::str job_summary{"jobSummary"}, archive_attr{"archiveFilename"}, vund_attr{"vundTreePath"},
        job_name{"jobName"}, debug_profile{"debugProfile"}, host{"host"};
    // The loop in summary_text follows these arrays, so their order is the order of the children
    // in ResultsSummary.xml.
    std::array<py::str, 3> suite_times{py::str("starttime"), py::str("stoptime"), py::str("runtime")};
    std::array<py::str, 4> info_fields{py::str("testbed"), py::str("release"), py::str("submitter"),
                                       py::str("user")};
    // Looked up once when the struct is built, so a request does no further imports.
    py::object element = hvx::import_attr("xml.etree.ElementTree", "Element");
    py::object sub_element = hvx::import_attr("xml.etree.ElementTree", "SubElement");
    py::object sorted = py::module_::import("builtins").attr("sorted");
    py::object by_start = hvx::import_attr("operator", "attrgetter")("starttime");
    // The keyword-name tuple for vectorcall: the last positional argument, by_start, is passed as
    // key=, making the call sorted(held, key=attrgetter("starttime")).
    py::tuple key_kw = py::make_tuple(hvx::Name("key").str());
    // Filled by define_reports with the pid and clienthost rules; generate_xml_reports validates
    // its request against it.
    py::list client_rules;

    // generate_resultsdetails as this file attached it: while the class keeps
    // it, the detailed file is written from the tree without a text copy.
    std::optional<hvx::BaseOp> details_op;
};

bool truthy(py::handle value) {
    // PyObject_IsTrue returns -1 when __bool__ or __len__ raises; that error is rethrown rather
    // than read as false.
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) {
        throw py::error_already_set();
    }
    return r != 0;
}

py::object item(py::handle mapping, py::handle key) {
    // Plain subscript: a missing key comes back as a thrown KeyError, which the callers either
    // catch through attempt or let fail the request.
    return hvx::steal_or_throw(PyObject_GetItem(mapping.ptr(), key.ptr()));
}

void set_item(py::handle mapping, py::handle key, py::handle value) {
    if (PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()) < 0) {
        throw py::error_already_set();
    }
}

// Runs `read`; an ordinary exception (or only `only`, when given) counts as
// "not there" and gives an empty object.
template <typename F>
py::object attempt(F &&read, PyObject *only = PyExc_Exception) {
    // Only Python errors are caught. With the default filter, BaseException kinds that are not
    // Exception, such as KeyboardInterrupt, still propagate, as does any C++ exception.
    try {
        return read();
    } catch (py::error_already_set &e) {
        if (!e.matches(only)) {
            throw;
        }
        // The empty object is a null handle, so callers test it with !x; it is distinct from None.
        return py::object();
    }
}

// obj.a.b..., or an empty object when a field is missing on the way.
py::object field_chain(py::handle obj, std::initializer_list<const hvx::Name *> names) {
    // Stops at the first missing field. For example, field_chain(obj, {initinfo, name}) on an obj
    // without initinfo returns empty, without trying name.
    py::object at = py::reinterpret_borrow<py::object>(obj);
    for (const hvx::Name *n : names) {
        at = hvx::lookup_attr(at, *n);
        if (!at) {
            return at;
        }
    }
    return at;
}

bool is_empty_text(py::handle value) {
    // Only a str of length zero counts; None or a non-text value is not empty text here.
    return PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) == 0;
}

bool is_nonempty_text(py::handle value) {
    return PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) > 0;
}

// ---------------------------------------------------------------------------
// The XML files.

py::object details_dom(const Reports &r, py::handle self) {
    // pid plays no part: the tree is always the one that the halvex object's generate_dom builds.
    return hvx::call_method(hvx::get_attr(self, r.kit->n.halvex), r.generate_dom);
}

py::object logs_path(const Reports &r, py::handle self, py::handle file) {
    py::object dir = hvx::get_attr(self, r.logsdir);
    // PyNumber_Add is Python +, so both parts must be str; a non-str _logsdir raises a TypeError.
    return hvx::steal_or_throw(PyNumber_Add(dir.ptr(), file.ptr()));
}

py::object sub(const Reports &r, py::handle parent, py::handle tag) {
    return hvx::call(r.sub_element, parent, tag);
}

py::object summary_text(const Reports &r, py::handle self) {
    py::object suite = hvx::get_attr(hvx::get_attr(self, r.kit->n.halvex), r.testsuite);
    py::object info = hvx::get_attr(suite, r.initinfo);
    py::object archive = hvx::get_attr(suite, r.archivefile);
    py::object vund_path = hvx::get_attr(hvx::get_attr(info, r.vund), r.path);
    py::dict attributes;
    // A falsy archive file (None or "") becomes "", so the attribute always carries text.
    attributes[r.archive_attr] = truthy(archive) ? archive : py::object(r.empty);
    attributes[r.vund_attr] = truthy(vund_path) ? vund_path : py::object(r.empty);
    py::object root = hvx::call(r.element, r.job_summary, attributes);

    // Children follow in this order: jobName, image, the results-only counters, the three suite
    // times, the four info fields, debugProfile, then the hosts.
    hvx::set_attr(sub(r, root, r.job_name), r.text, hvx::get_attr(info, r.name));
    hvx::set_attr(sub(r, root, r.image), r.text, hvx::get_attr(info, r.image));
    hvx::call_method(hvx::get_attr(suite, r.summary), r.resultsonly, root);
    for (const py::str &name : r.suite_times) {
        hvx::call_method(suite, r.simple, root, name);
    }
    for (const py::str &name : r.info_fields) {
        hvx::call_method(info, r.simple, root, name);
    }
    hvx::set_attr(sub(r, root, r.debug_profile), r.text, r.zero);
    py::object hosts = hvx::get_attr(info, r.hosts);
    // PyObject_Size returns -1 with an error set when hosts has no length.
    Py_ssize_t count = PyObject_Size(hosts.ptr());
    if (count < 0) {
        throw py::error_already_set();
    }
    if (count > 0) {
        hvx::call_method(hosts, r.generate_dom, root);
    } else {
        // With no hosts an empty <host/> is still added, so the summary file always has a host
        // element.
        sub(r, root, r.host);
    }
    return r.writer->text(root);
}

py::object generate_xml_reports(const Reports &r, py::object self, py::object kwargs) {
    // Validation comes first, so a malformed request writes neither file.
    validate(*r.kit, r.client_rules, kwargs);
    py::object pid = item(kwargs, r.kit->n.pid);

    // details_op is emplaced at the end of define_reports, which must finish before any request.
    // When a subclass overrides generate_resultsdetails, its text is written instead; the
    // streaming branch still calls generate_resultsdetails_dom through self, so an override of
    // that method is honoured.
    if (r.details_op->used_by(self)) {
        py::object dom = hvx::call_method(self, r.resultsdetails_dom, pid);
        r.writer->write(dom, logs_path(r, self, r.details_file));
    } else {
        py::object text = hvx::call_method(self, r.resultsdetails, pid);
        hvx::write_text_file(logs_path(r, self, r.details_file), text);
    }
    // The details file is written first. If it fails, the summary is not regenerated and the older
    // summary file stays as it was.
    py::object summary = hvx::call_method(self, r.resultssummary);
    hvx::write_text_file(logs_path(r, self, r.summary_file), summary);
    return py::none();
}

// ---------------------------------------------------------------------------
// Summary information and rerun information.

py::object step_entry(const Reports &r, py::handle step) {
    // Each nesting level counts one step against the recursion guard, so deeply nested zorbels
    // raise an error carrying this message.
    hvx::RecursionLevel level(" while summarising nested steps");
    py::list nested;
    // Inner steps are summarised depth first, before this step's own fields are read. A step's
    // index, name or result.value that is missing raises.
    for (py::handle inner : hvx::get_attr(step, r.zorbels)) {
        nested.append(step_entry(r, inner));
    }
    py::dict entry;
    entry[r.index] = hvx::get_attr(step, r.index);
    entry[r.name] = hvx::get_attr(step, r.name);
    entry[r.result] = hvx::get_attr(hvx::get_attr(step, r.result), r.value);
    entry[r.steps] = nested;
    return entry;
}

py::object summary_information(const Reports &r, py::handle obj) {
    // Name: its own when it has one, else its tag; through the init
    // information when the element has no such field.
    py::object name = hvx::lookup_attr(obj, r.name);
    // A name that is None or "" falls back to the tag. If there is no tag either, lookup gives
    // empty and the next check tries initinfo.name. For example, name=None, no tag and
    // initinfo.name="tc1" gives "tc1".
    if (name && (name.is_none() || is_empty_text(name))) {
        name = hvx::lookup_attr(obj, r.tag);
    }
    if (!name) {
        name = field_chain(obj, {&r.initinfo, &r.name});
    }
    if (!name) {
        // The last fallback uses get_attr, so an element with none of these fields fails with an
        // attribute error.
        name = hvx::get_attr(obj, r.tag);
    }

    py::object uid = attempt(
        [&] {
            // Missing fields on the way give empty. A missing "name" key gives empty through the
            // KeyError filter, while any other error from the lookup propagates.
            py::object attrs = field_chain(obj, {&r.initinfo, &r.id, &r.attrs});
            if (!attrs) {
                return py::object();
            }
            return item(attrs, r.name);
        },
        PyExc_KeyError);
    if (!uid) {
        uid = name;
    }

    // The first source that reads without an ordinary error wins: extra["description"], then
    // initinfo.description, then the element's own description, which must exist.
    py::object description = attempt([&] { return item(hvx::get_attr(obj, r.extra), r.description); });
    if (!description) {
        description = attempt([&] { return hvx::get_attr(hvx::get_attr(obj, r.initinfo), r.description); });
    }
    if (!description) {
        description = hvx::get_attr(obj, r.description);
    }

    py::object path = field_chain(obj, {&r.xref, &r.file});
    // The fallback reads initinfo.xref.file with get_attr, so an element without either path
    // raises.
    if (!path) {
        path = hvx::get_attr(hvx::get_attr(hvx::get_attr(obj, r.initinfo), r.xref), r.file);
    }

    py::object module = attempt([&] { return item(hvx::get_attr(obj, r.extra), r.module); });
    if (!module) {
        module = r.empty;
    }

    py::object result = hvx::get_attr(hvx::get_attr(obj, r.result), r.value);

    py::list sections;
    // Once a sections field exists, even as an empty list, rastavels is not consulted.
    py::object held = hvx::lookup_attr(obj, r.sections);
    if (!held) {
        held = hvx::lookup_attr(obj, r.rastavels);
    }
    if (held) {
        // Earliest start first; a stable sort keeps equal start times in
        // their list order.
        py::object ordered = hvx::vectorcall(r.sorted, {held.ptr(), r.by_start.ptr()}, r.key_kw);
        // Every section needs a starttime attribute for the sort key; otherwise sorted raises.
        for (py::handle section : ordered) {
            py::dict entry;
            entry[r.name] = hvx::get_attr(section, r.name);
            entry[r.result] = hvx::get_attr(hvx::get_attr(section, r.result), r.value);
            py::list steps;
            // The steps list is stored before it is filled; the dict holds the same list, so later
            // appends show in the entry.
            entry[r.steps] = steps;
            sections.append(entry);
            for (py::handle step : hvx::get_attr(section, r.zorbels)) {
                steps.append(step_entry(r, step));
            }
        }
    }

    py::dict entry;
    entry[r.uid] = uid;
    entry[r.name] = name;
    entry[r.description] = description;
    entry[r.path] = path;
    entry[r.module] = module;
    entry[r.result] = result;
    entry[r.sections] = sections;
    return entry;
}

py::object upper_result(const Reports &r, py::handle entry) {
    py::object value = item(entry, r.result);
    // A result that is not text, such as None, fails the whole rerun request with this TypeError.
    if (!PyUnicode_Check(value.ptr())) {
        PyErr_Format(PyExc_TypeError, "a result must be text to be upper-cased, not %s",
                     Py_TYPE(value.ptr())->tp_name);
        throw py::error_already_set();
    }
    return hvx::call_method(value, r.upper);
}

// Builds the {name, result} pair that get_rerun_info reports, with the result upper-cased; for
// example "passed" becomes "PASSED".
py::object named_result(const Reports &r, py::handle name, py::handle entry) {
    py::dict out;
    out[r.name] = name;
    out[r.result] = upper_result(r, entry);
    return out;
}

// cases gathers commonVerify, commonModify and testcases in that order. When a setup or cleanup
// list holds several elements, the field keeps the last one.
struct ScriptRecord {
    py::object setup;  // empty when the script has no common setup
    py::list cases;
    py::object cleanup;
};

py::object get_rerun_info(const Reports &r, py::handle self) {
    py::object suite = hvx::get_attr(hvx::get_attr(self, r.kit->n.halvex), r.testsuite);
    // Every script needs initinfo.taskid and all five list fields; a missing one raises during the
    // first pass.
    py::object scripts = hvx::get_attr(hvx::get_attr(suite, r.grenvik), r.testscripts);

    // First pass: every element summarised, so that one that cannot be
    // fails the request before any reply is made.
    py::list tasks;
    py::dict records;  // task id -> index into `kept`, the later script's
    std::vector<ScriptRecord> kept;
    for (py::handle script : scripts) {
        py::object task = hvx::get_attr(hvx::get_attr(script, r.initinfo), r.taskid);
        tasks.append(task);
        ScriptRecord record;
        for (std::size_t list = 0; list < r.script_lists.size(); ++list) {
            for (py::handle element : hvx::get_attr(script, r.script_lists[list])) {
                // Called by name through self, so a subclass's _summary_information is used.
                py::object entry = hvx::call_method(self, r.summary_information, element);
                // Index 0 is commonSetup and the last index is commonCleanup; indices 1 to 3 are
                // the middle lists.
                if (list == 0) {
                    record.setup = entry;
                } else if (list + 1 == r.script_lists.size()) {
                    record.cleanup = entry;
                } else {
                    record.cases.append(entry);
                }
            }
        }
        kept.push_back(std::move(record));
        // A repeated task id overwrites the index here while tasks keeps both entries. order then
        // lists the id twice, and both passes write the later script's entry.
        set_item(records, task, py::int_(kept.size() - 1));
    }

    py::dict reply;
    py::list order;
    reply[r.order] = order;
    for (py::handle task : tasks) {
        order.append(task);
        // The stored Python int is cast back to an index into kept.
        const ScriptRecord &record = kept[item(records, task).cast<std::size_t>()];
        py::dict entry;
        // Defaults are set first, so a script without setup or cleanup reports an empty dict and
        // one without cases an empty list.
        entry[r.common_setup] = py::dict();
        entry[r.testcases] = py::list();
        entry[r.common_cleanup] = py::dict();
        entry[r.testscript] = py::none();
        // The entry is inserted before it is filled; later writes show through the shared dict.
        set_item(reply, task, entry);

        // The first path that is non-empty text; until one is found, the
        // path of the last element considered.
        py::object source = py::none();
        bool settled = false;
        // Paths are considered in the order setup, cleanup, then cases. For example, setup "",
        // cleanup None and case "t.py" gives "t.py". With no cases the same script gives None, the
        // last path considered, and with no elements at all it gives None.
        auto take_path = [&](py::handle from) {
            if (!settled) {
                source = item(from, r.path);
                settled = is_nonempty_text(source);
            }
        };
        if (record.setup) {
            entry[r.common_setup] = named_result(r, r.common_setup_name, record.setup);
            take_path(record.setup);
        }
        if (record.cleanup) {
            entry[r.common_cleanup] = named_result(r, r.common_cleanup_name, record.cleanup);
            take_path(record.cleanup);
        }
        py::list cases;
        for (py::handle case_entry : record.cases) {
            cases.append(named_result(r, item(case_entry, r.name), case_entry));
            take_path(case_entry);
        }
        entry[r.testcases] = cases;
        entry[r.testscript] = source;
    }
    return reply;
}

}  // namespace

void define_reports(const KitRef &kit, py::handle cls) {
    // One Reports serves every operation and module function registered below.
    auto r = std::make_shared<Reports>();
    r->kit = kit;
    const py::object s = str_type();
    // Both pid and clienthost are checked against str_type; generate_xml_reports reads only pid.
    r->client_rules = rules({{"pid", 1, s}, {"clienthost", 1, s}});

    request(
        *kit, cls, "generate_xml_reports", Logged::Yes,
        [r](py::object self, py::object kwargs) { return generate_xml_reports(*r, self, kwargs); },
        "Write ResultsDetails.xml and ResultsSummary.xml into the logs directory, each replaced whole.");
    op(
        *kit, cls, "generate_resultsdetails", Kind::Positional, Logged::No,
        [r](py::object self, py::object pid) {
            // The text goes through generate_resultsdetails_dom on self, so an override of that
            // method changes this text as well.
            return r->writer->text(hvx::call_method(self, r->resultsdetails_dom, pid));
        },
        py::arg("pid"), py::doc("The text of ResultsDetails.xml: the whole report tree. `pid` is not used."));
    op(
        *kit, cls, "generate_resultsdetails_dom", Kind::Public, Logged::No,
        [r](py::object self, py::object pid) { return details_dom(*r, self); }, py::arg("pid"),
        py::doc("A new XML element tree of the whole report. `pid` is not used."));
    op(
        *kit, cls, "generate_resultssummary", Kind::NoValues, Logged::No,
        [r](py::object self) { return summary_text(*r, self); },
        py::doc("The text of ResultsSummary.xml: the job's name, counters, timing and hosts."));
    op(
        *kit, cls, "_summary_information", Kind::Internal, Logged::No,
        [r](py::object self, py::object obj) { return summary_information(*r, obj); }, py::arg("obj"),
        py::doc("The summary entry of a testcase, subtest or section: uid, name, description, path, "
                "module, result and its sections with their steps."));
    request(
        *kit, cls, "get_rerun_info", Logged::No,
        [r](py::object self, py::object kwargs) { return get_rerun_info(*r, self); },
        "Per test script (by task id): the results of its common setup, testcases and common cleanup, "
        "upper-cased, and its source path. The request dictionary is not read.");
    // This runs after the ops are attached, so it records the generate_resultsdetails just
    // registered, which used_by later compares against the class of self.
    r->details_op.emplace(cls, "generate_resultsdetails");

    py::module_ m = kit->module;
    // These module functions use the shared writer, so their output matches what the report files
    // hold.
    hvx::def_function(
        m, "report_text", [r](py::object root) { return r->writer->text(root); }, py::arg("root"),
        "The report text form of the XML element tree under `root`: the text of the XML report files.");
    hvx::def_function(
        m, "write_report", [r](py::object root, py::object path) { r->writer->write(root, path); },
        py::arg("root"), py::arg("path"),
        "Write the report text form of the tree under `root` to `path` as UTF-8, replacing the file whole.");
}

}  // namespace molvane
