// Read-only queries of the report tree: summary counters, the summary test
// information of every script, testcase and subtest results, the
// diagnostics report and the script report.
//
// None of them changes the tree or a context stack, so each may be asked any
// number of times, also while the job runs. The walks they share live here
// once: the items of a script (common setup, testcases, common cleanup),
// the sections of an item (its sections, else its common subsections), the
// step walk, the upper-cased result text, the log-file reference of an
// element and the script name derived from a source path.
//
// Steps nest as deep as the clients open them. The step walk is recursive,
// so each level passes the interpreter's recursion check: a chain too deep
// for the C stack ends the request with RecursionError (a fault for a remote
// caller) instead of ending the serving process and every result in it.
#include "frame.hpp"
#include "hvx/fastcall.hpp"
#include "hvx/pyops.hpp"

#include <memory>
#include <string>

namespace molvane {

namespace {

// A field name that remembers the last few classes found to define nothing
// under it, each with the class's version tag (which changes whenever the
// class or a base changes), so that the walks skip the class lookup for the
// classes they meet over and over.
class Field : public hvx::Name {
  public:
    using hvx::Name::Name;

    // The class defines nothing under this name: no descriptor can come
    // before the instance's own dictionary.
    bool plain_in(PyTypeObject *type) const {
        const bool tagged = PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG);
        if (tagged) {
            for (const Seen &seen : seen_) {
                if (seen.type == type && seen.version == type->tp_version_tag) {
                    return true;
                }
            }
        }
        if (_PyType_Lookup(type, ptr()) != nullptr) {
            return false;
        }
        // The lookup gives the class a valid tag when it can.
        if (PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) {
            seen_[next_] = {type, type->tp_version_tag};
            next_ = (next_ + 1) % kSeen;
        }
        return true;
    }

  private:
    static constexpr int kSeen = 4;
    struct Seen {
        PyTypeObject *type = nullptr;
        unsigned int version = 0;
    };
    mutable Seen seen_[kSeen];
    mutable int next_ = 0;
};

struct Queries {
    KitRef kit;
    // Counters.
    Field summary{"summary"}, weight{"weight"};
    hvx::Name read_count{"_count"};
    // The tree.
    Field testsuite{"testsuite"}, grenvik{"grenvik"}, testscripts{"testscripts"}, initinfo{"initinfo"},
        taskid{"taskid"}, common_setup{"commonSetup"}, common_verify{"commonVerify"},
        common_modify{"commonModify"}, testcases{"testcases"}, common_cleanup{"commonCleanup"},
        subtests{"subtests"}, sections{"sections"}, rastavels{"rastavels"}, zorbels{"zorbels"};
    // Fields of the elements and containers.
    Field name{"name"}, tag{"tag"}, result{"result"}, value{"value"}, id{"id"};
    Field attrs{"attrs"}, idtypevalue{"idtypevalue"}, description{"description"}, starttime{"starttime"},
        stoptime{"stoptime"}, runinfo{"runinfo"}, diags{"diags"}, items{"items"}, comments{"comments"},
        errors{"errors"}, pauses{"pauses"}, condition{"condition"}, pausefile{"pausefile"},
        logfile{"logfile"}, filepath{"filepath"}, begin{"begin"}, size{"size"}, script{"script"},
        path{"path"}, version{"version"}, pargs{"pargs"}, params{"params"}, cli{"cli"}, testbed{"testbed"},
        release{"release"}, image{"image"}, swversion{"swversion"}, hwversion{"hwversion"},
        fwversion{"fwversion"}, tstversion{"tstversion"}, tcid{"tcid"}, subtcid{"subtcid"}, order{"order"},
        suite{"suite"}, steps{"steps"};
    // Operations.
    hvx::Name upper{"upper"}, strip{"strip"}, get_parent{"get_parent"}, get_testcase{"get_testcase"},
        get_subtest{"get_subtest"}, summary_information{"_summary_information"},
        find_parent_testscript{"_find_parent_testscript"}, invalid_operation{"invalid_operation"};

    py::object empty{py::str("")}, dot{py::str(".")}, testcase_name{py::str("testcase")};
    py::object diagnostics_operation{py::str(" generate diagnostics report ")};
    py::list client_rules, tc_rules, subtc_rules;
    // The class's own _find_parent_testscript, to tell whether an object
    // still uses it (then it runs here directly) or replaced it.
    std::unique_ptr<hvx::BaseOp> find_op;
};

// obj.name. Most names the walks read are plain instance fields, which the
// interpreter's own code reaches through its attribute caches; the generic
// lookup costs more. When the class defines nothing under the name (so no
// descriptor can come before the instance), the instance dictionary is
// read directly; everything else takes the interpreter's full lookup.
py::object field(py::handle obj, const Field &name) {
    PyTypeObject *type = Py_TYPE(obj.ptr());
    if (type->tp_getattro == PyObject_GenericGetAttr && name.plain_in(type)) {
        PyObject **slot = _PyObject_GetDictPtr(obj.ptr());
        if (slot != nullptr && *slot != nullptr) {
            PyObject *value = PyDict_GetItemWithError(*slot, name.ptr());
            if (value != nullptr) {
                return py::reinterpret_borrow<py::object>(value);
            }
            if (PyErr_Occurred() != nullptr) {
                throw py::error_already_set();
            }
        }
    }
    return hvx::get_attr(obj, name);
}

// An answer mapping, sized for its keys at once; members are stored in the
// order the answer lists them.
class Map {
  public:
    explicit Map(Py_ssize_t size) : dict_(hvx::steal_or_throw(_PyDict_NewPresized(size))) {}
    void set(const hvx::Name &key, py::handle value) const {
        if (PyDict_SetItem(dict_.ptr(), key.ptr(), value.ptr()) < 0) {
            throw py::error_already_set();
        }
    }
    const py::object &get() const {
        return dict_;
    }

  private:
    py::object dict_;
};

// A text that is none or empty (or not text at all): the caller's "no name".
bool empty_text(py::handle value) {
    return value.is_none() || (PyUnicode_Check(value.ptr()) && PyUnicode_GetLength(value.ptr()) == 0);
}

// f(item) for each item of a list field, in order. A plain list is read by
// index, each item held while f runs (f may run interpreter code that
// changes the list: the length is read again at every step); any other
// iterable through the iteration protocol.
template <typename F>
void each(py::handle items, F &&f) {
    PyObject *seq = items.ptr();
    if (PyList_CheckExact(seq)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq); ++i) {
            py::object held = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(seq, i));
            f(held);
        }
        return;
    }
    py::object it = hvx::steal_or_throw(PyObject_GetIter(seq));
    while (PyObject *next = PyIter_Next(it.ptr())) {
        py::object held = py::reinterpret_steal<py::object>(next);
        f(held);
    }
    if (PyErr_Occurred() != nullptr) {
        throw py::error_already_set();
    }
}

// ---------------------------------------------------------------------------
// The shared walks.

// The items of a script that the reports list, in report order.
template <typename F>
void for_each_item(const Queries &q, py::handle script, F &&f) {
    for (const Field *list : {&q.common_setup, &q.testcases, &q.common_cleanup}) {
        each(field(script, *list), f);
    }
}

// The sections below an item: a testcase's sections, a common section's
// subsections; an empty object for an item that has neither.
py::object section_list(const Queries &q, py::handle element, bool *is_testcase = nullptr) {
    if (py::object found = hvx::lookup_attr(element, q.sections)) {
        if (is_testcase != nullptr) {
            *is_testcase = true;
        }
        return found;
    }
    if (is_testcase != nullptr) {
        *is_testcase = false;
    }
    return hvx::lookup_attr(element, q.rastavels);
}

// The element's result value in upper case; a value that is not text fails.
py::object result_text(const Queries &q, py::handle element) {
    py::object value = field(field(element, q.result), q.value);
    return hvx::call_method(value, q.upper);
}

py::object time_text(py::handle value) {
    return hvx::steal_or_throw(PyObject_Str(value.ptr()));
}

// The log-file reference of an element: its init information's when it has
// one, else its own; an empty object when it has neither.
py::object logfile_of(const Queries &q, py::handle element) {
    if (py::object info = hvx::lookup_attr(element, q.initinfo)) {
        if (hvx::truthy(info)) {
            if (py::object ref = hvx::lookup_attr(info, q.logfile)) {
                if (hvx::truthy(ref)) {
                    return ref;
                }
            }
        }
    }
    return hvx::lookup_attr(element, q.logfile);
}

// The text after the last slash of a path (the whole path without one).
py::object last_component(py::handle path) {
    if (!PyUnicode_Check(path.ptr())) {
        hvx::raise_type_error("expected a text path, got " + hvx::repr_of(path));
    }
    Py_ssize_t length = PyUnicode_GetLength(path.ptr());
    Py_ssize_t slash = PyUnicode_FindChar(path.ptr(), '/', 0, length, -1);
    if (slash == -2) {
        throw py::error_already_set();
    }
    if (slash < 0) {
        return py::reinterpret_borrow<py::object>(path);
    }
    return hvx::steal_or_throw(PyUnicode_Substring(path.ptr(), slash + 1, length));
}

// The script name a source path gives: its last component without the
// extension (the last point and what follows it; points that start the
// component start no extension).
py::object derived_name(py::handle path) {
    py::object base = last_component(path);
    Py_ssize_t length = PyUnicode_GetLength(base.ptr());
    Py_ssize_t lead = 0;
    while (lead < length && PyUnicode_ReadChar(base.ptr(), lead) == '.') {
        ++lead;
    }
    Py_ssize_t point = PyUnicode_FindChar(base.ptr(), '.', lead, length, -1);
    if (point == -2) {
        throw py::error_already_set();
    }
    if (point < 0) {
        return base;
    }
    return hvx::steal_or_throw(PyUnicode_Substring(base.ptr(), 0, point));
}

// `logfile`, `begin` and `size` of an element's log slice, when it has a
// log-file reference.
void add_log_slice(const Queries &q, const Map &mapping, py::handle element) {
    py::object ref = logfile_of(q, element);
    if (!ref) {
        return;
    }
    py::object slice = field(ref, q.attrs);
    mapping.set(q.logfile, last_component(field(ref, q.filepath)));
    mapping.set(q.begin, hvx::get_item(slice, q.begin));
    mapping.set(q.size, hvx::get_item(slice, q.size));
}

// The step mappings of the steps directly inside `element`, each holding its
// nested steps: a list of them, or an empty mapping for a step without any.
// The diagnostics form carries times and diagnostics, the script report's
// only name, result and steps.
py::list step_walk(const Queries &q, py::handle element, bool diagnostics) {
    hvx::RecursionLevel level(" while walking nested steps");
    const Names &n = q.kit->n;
    py::list out;
    each(field(element, q.zorbels), [&](py::handle step) {
        Map entry(diagnostics ? 6 : 3);
        entry.set(n.name, field(step, q.name));
        entry.set(n.result, result_text(q, step));
        if (diagnostics) {
            entry.set(q.starttime, time_text(field(step, q.starttime)));
            entry.set(q.stoptime, time_text(field(step, q.stoptime)));
            entry.set(q.diags, field(field(field(step, q.runinfo), q.diags), q.items));
        }
        if (hvx::truthy(field(step, q.zorbels))) {
            entry.set(q.steps, step_walk(q, step, diagnostics));
        } else {
            entry.set(q.steps, py::dict());
        }
        hvx::append(out, entry.get());
    });
    return out;
}

// ---------------------------------------------------------------------------
// Summary counters.

// The plain mapping of a counter set. set_summary may have stored a count as
// text; it goes out as the number the counter base reads in it, and the
// counter set itself keeps what it holds.
py::dict counters_of(const Queries &q, py::handle counter) {
    py::dict out;
    if (PyDict_Merge(out.ptr(), counter.ptr(), 1) < 0) {
        throw py::error_already_set();
    }
    PyObject *key = nullptr;
    PyObject *value = nullptr;
    Py_ssize_t pos = 0;
    py::list texts;
    while (PyDict_Next(out.ptr(), &pos, &key, &value)) {
        if (PyUnicode_Check(value)) {
            hvx::append(texts, key);
        }
    }
    for (py::handle name : texts) {
        hvx::set_item(out, name, hvx::call_method(counter, q.read_count, name));
    }
    return out;
}

py::object get_summary(const Queries &q, py::object self, py::object request, bool detail) {
    const Kit &k = *q.kit;
    validate(k, q.client_rules, request);
    py::object cur = current(k, self, caller_of(k, request));
    py::object counter = hvx::lookup_attr(cur, q.summary);
    if (!counter) {
        if (detail) {
            return py::none();
        }
        return counters_of(q, hvx::call(k.ResultCounter));
    }
    py::dict out = counters_of(q, counter);
    if (detail) {
        py::object weight = field(counter, q.weight);
        // Set last, after any entry of that name the conversion made.
        if (PyDict_DelItem(out.ptr(), q.weight.ptr()) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) {
                throw py::error_already_set();
            }
            PyErr_Clear();
        }
        out[q.weight] = weight;
    }
    return out;
}

// ---------------------------------------------------------------------------
// Summary test information.

py::object summary_test(const Queries &q, py::object self) {
    hvx::GcPause pause;  // the answer's new containers all stay reachable
    const Names &n = q.kit->n;
    py::object grenvik = field(field(hvx::get_attr(self, n.halvex), q.testsuite), q.grenvik);
    py::list order;
    py::dict reply;
    reply[q.order] = order;
    for (py::handle script : field(grenvik, q.testscripts)) {
        py::object taskid = field(field(script, q.initinfo), q.taskid);
        hvx::append(order, taskid);
        py::list entries;
        hvx::set_item(reply, taskid, entries);
        for (const Field *list :
             {&q.common_setup, &q.common_verify, &q.common_modify, &q.testcases, &q.common_cleanup}) {
            for (py::handle element : field(script, *list)) {
                hvx::append(entries, hvx::call_method(self, q.summary_information, element));
                // Only an element without subtests (a common section) lists
                // none; any other failure is the request's.
                py::object subtests = hvx::lookup_attr(element, q.subtests);
                if (!subtests) {
                    continue;
                }
                py::object prefix = field(field(element, q.initinfo), q.name);
                if (empty_text(prefix)) {
                    prefix = q.testcase_name;
                }
                prefix = hvx::steal_or_throw(PyUnicode_Concat(prefix.ptr(), q.dot.ptr()));
                for (py::handle subtest : subtests) {
                    py::object entry = hvx::call_method(self, q.summary_information, subtest);
                    hvx::set_item(entry, n.name,
                                  hvx::steal_or_throw(
                                      PyUnicode_Concat(prefix.ptr(), hvx::get_item(entry, n.name).ptr())));
                    hvx::append(entries, entry);
                }
            }
        }
    }
    return reply;
}

// ---------------------------------------------------------------------------
// Result queries.

py::object find_parent_testscript(const Queries &q, py::object cur) {
    while (!cur.is_none()) {
        if (is_kind(cur, q.kit->TestScript)) {
            return cur;
        }
        cur = hvx::call_method(cur, q.get_parent);
    }
    hvx::raise(hvx::call(q.kit->TestscriptNotFound));
}

// The result text of the testcase (or subtest) `ident` of the script that
// encloses the caller's context, as held.
py::object element_result(const Queries &q, py::object self, py::object request, const py::list &rules,
                          const hvx::Name &key, const hvx::Name &lookup, py::handle not_found) {
    const Kit &k = *q.kit;
    validate(k, rules, request);
    py::object cur = current(k, self, caller_of(k, request));
    py::object ident = hvx::get_item(request, key);
    py::object script;
    try {
        script = q.find_op->used_by(self) ? find_parent_testscript(q, cur) : q.find_op->call(self, cur);
    } catch (py::error_already_set &e) {
        if (!e.matches(k.TestscriptNotFound)) {
            throw;
        }
    }
    if (!script) {
        hvx::raise(hvx::call(not_found, ident));
    }
    py::object found = hvx::call_method(script, lookup, ident);
    if (!hvx::truthy(found)) {
        hvx::raise(hvx::call(not_found, ident));
    }
    return field(field(found, q.result), q.value);
}

py::object results(const Queries &q, py::object self) {
    hvx::GcPause pause;  // the answer's new containers all stay reachable
    const Names &n = q.kit->n;
    py::object grenvik = field(field(hvx::get_attr(self, n.halvex), q.testsuite), q.grenvik);
    py::dict reply;
    auto id_of = [&](py::handle element) {
        return field(field(field(element, q.initinfo), q.id), q.idtypevalue);
    };
    auto value_of = [&](py::handle element) {
        return field(field(element, q.result), q.value);
    };
    each(field(grenvik, q.testscripts), [&](py::handle script) {
        py::dict inner;
        hvx::set_item(reply, field(field(script, q.initinfo), q.taskid), inner);
        each(field(script, q.testcases), [&](py::handle testcase) {
            py::object tcid = id_of(testcase);
            py::object value = value_of(testcase);
            py::object subtests = field(testcase, q.subtests);
            if (hvx::truthy(subtests)) {
                py::object prefix = hvx::steal_or_throw(PyUnicode_Concat(tcid.ptr(), q.dot.ptr()));
                each(subtests, [&](py::handle subtest) {
                    py::object key =
                        hvx::steal_or_throw(PyUnicode_Concat(prefix.ptr(), id_of(subtest).ptr()));
                    hvx::set_item(inner, key, value_of(subtest));
                });
            }
            hvx::set_item(inner, tcid, value);
        });
    });
    return reply;
}

// ---------------------------------------------------------------------------
// Diagnostics report.

py::object diagnostics_section(const Queries &q, py::handle section) {
    const Names &n = q.kit->n;
    py::object runinfo = field(section, q.runinfo);
    Map out(7);
    out.set(n.name, field(section, q.name));
    out.set(n.result, result_text(q, section));
    out.set(q.diags, field(field(runinfo, q.diags), q.items));
    out.set(q.comments, field(field(runinfo, q.comments), q.items));
    out.set(q.errors, field(runinfo, q.errors));
    out.set(q.steps, step_walk(q, section, true));
    py::list pauses;
    for (py::handle pause : field(runinfo, q.pauses)) {
        Map entry(2);
        entry.set(q.condition, field(pause, q.condition));
        entry.set(q.pausefile, field(pause, q.pausefile));
        hvx::append(pauses, entry.get());
    }
    out.set(q.pauses, pauses);
    return out.get();
}

py::object diagnostics_item(const Queries &q, py::handle element) {
    const Names &n = q.kit->n;
    bool is_testcase = false;
    py::object list = section_list(q, element, &is_testcase);
    Map out(is_testcase ? 12 : 7);
    out.set(n.name, field(element, q.name));
    out.set(n.tag, field(element, q.tag));
    // A description held as none reads as no description.
    py::object description = field(element, q.description);
    out.set(q.description, description.is_none() ? q.empty : hvx::call_method(description, q.strip));
    out.set(n.result, result_text(q, element));
    out.set(q.starttime, time_text(field(element, q.starttime)));
    out.set(q.stoptime, time_text(field(element, q.stoptime)));
    py::list sections;
    out.set(q.sections, sections);
    if (is_testcase) {
        py::object info = field(element, q.initinfo);
        for (const Field *key : {&q.swversion, &q.hwversion, &q.fwversion, &q.tstversion}) {
            out.set(*key, field(info, *key));
        }
        out.set(n.id, hvx::get_item(field(field(info, q.id), q.attrs), n.name));
    }
    if (list) {
        for (py::handle section : list) {
            hvx::append(sections, diagnostics_section(q, section));
        }
    }
    return out.get();
}

py::object diagnostics_report(const Queries &q, py::object self, py::object request) {
    const Kit &k = *q.kit;
    const Names &n = k.n;
    validate(k, q.client_rules, request);
    Caller who = caller_of(k, request);
    py::object suite = current(k, self, who);
    if (!is_kind(suite, k.TestSuite)) {
        return refuse(k, self, q.invalid_operation,
                      {{&n.cur_ctx, suite},
                       {&n.operation, q.diagnostics_operation},
                       {&n.clienthost, who.host},
                       {&n.pid, who.pid}});
    }
    if (!hvx::truthy(suite)) {
        return py::none();
    }
    py::object grenvik = hvx::lookup_attr(suite, q.grenvik);
    if (!grenvik || !hvx::truthy(grenvik)) {
        return py::none();
    }
    hvx::GcPause pause;  // the answer's new containers all stay reachable
    py::object info = field(suite, q.initinfo);
    py::dict suite_map;
    suite_map[n.name] = field(info, q.name);
    suite_map[q.params] = field(field(info, q.params), q.cli);
    suite_map[q.testbed] = field(info, q.testbed);
    suite_map[q.release] = field(info, q.release);
    suite_map[q.image] = field(info, q.image);
    py::list scripts;
    py::dict out;
    out[q.suite] = suite_map;
    out[q.grenvik] = scripts;
    for (py::handle script : field(grenvik, q.testscripts)) {
        py::object sinfo = field(script, q.initinfo);
        py::object record = field(sinfo, q.script);
        py::dict entry;
        entry[n.name] = field(record, q.name);
        entry[q.path] = field(record, q.path);
        entry[q.version] = field(record, q.version);
        entry[q.pargs] = field(sinfo, q.pargs);
        entry[q.logfile] = field(field(sinfo, q.logfile), q.filepath);
        py::list items;
        entry[q.testcases] = items;
        for_each_item(q, script, [&](py::handle element) {
            if (empty_text(hvx::get_item(entry, n.name))) {
                py::object path = hvx::get_field(element, q.path, py::none());
                if (hvx::truthy(path)) {
                    entry[n.name] = derived_name(path);
                    entry[q.path] = path;
                }
            }
            hvx::append(items, diagnostics_item(q, element));
        });
        hvx::append(scripts, entry);
    }
    return out;
}

// ---------------------------------------------------------------------------
// Script report.

py::object script_report(const Queries &q, py::object self, py::object request) {
    const Kit &k = *q.kit;
    const Names &n = k.n;
    validate(k, q.client_rules, request);
    py::object cur = current(k, self, caller_of(k, request));
    if (cur.is_none() || !hvx::truthy(cur) || !is_kind(cur, k.Grenvik)) {
        return py::none();
    }
    hvx::GcPause pause;  // the answer's new containers all stay reachable
    py::list scripts;
    py::dict out;
    out[q.grenvik] = scripts;
    for (py::handle script : field(cur, q.testscripts)) {
        py::dict entry;
        entry[n.name] = field(field(field(script, q.initinfo), q.script), q.name);
        py::list items;
        entry[q.testcases] = items;
        for_each_item(q, script, [&](py::handle element) {
            if (empty_text(hvx::get_item(entry, n.name))) {
                // A path held as none names no script: the next item is tried.
                py::object path = field(element, q.path);
                if (!path.is_none()) {
                    entry[n.name] = derived_name(path);
                }
            }
            Map out_item(6);
            out_item.set(n.name, field(element, q.name));
            out_item.set(n.result, result_text(q, element));
            py::list sections;
            out_item.set(q.sections, sections);
            add_log_slice(q, out_item, element);
            if (py::object list = section_list(q, element)) {
                for (py::handle section : list) {
                    Map s(6);
                    s.set(n.name, field(section, q.name));
                    s.set(n.result, result_text(q, section));
                    s.set(q.steps, step_walk(q, section, false));
                    add_log_slice(q, s, section);
                    hvx::append(sections, s.get());
                }
            }
            hvx::append(items, out_item.get());
        });
        hvx::append(scripts, entry);
    }
    return out;
}

}  // namespace

void define_queries(const KitRef &kit, py::handle cls) {
    auto q = std::make_shared<Queries>();
    q->kit = kit;
    const py::object s = str_type();
    q->client_rules = rules({{"pid", 1, s}, {"clienthost", 1, s}});
    q->tc_rules = rules({{"pid", 1, s}, {"clienthost", 1, s}, {"tcid", 1, s}});
    q->subtc_rules = rules({{"pid", 1, s}, {"clienthost", 1, s}, {"subtcid", 1, s}});

    request(
        *kit, cls, "get_summary", Logged::Yes,
        [q](py::object self, py::object kwargs) {
            return get_summary(*q, std::move(self), std::move(kwargs), false);
        },
        "The result counters of the caller's current context (fresh counters where it holds none).");
    request(
        *kit, cls, "get_summary_detail", Logged::No,
        [q](py::object self, py::object kwargs) {
            return get_summary(*q, std::move(self), std::move(kwargs), true);
        },
        "The result counters of the caller's current context with their weight; none where it holds none.");
    request(
        *kit, cls, "get_summary_test", Logged::No,
        [q](py::object self, py::object) { return summary_test(*q, std::move(self)); },
        "Every script's common sections, testcases and subtests with their sections and steps, by task id.");
    op(
        *kit, cls, "_find_parent_testscript", Kind::Internal, Logged::No,
        [q](py::object, py::object cur_ctx) { return find_parent_testscript(*q, std::move(cur_ctx)); },
        py::arg("cur_ctx"), "The test script at or above a context; TestscriptNotFound when none.");
    q->find_op = std::make_unique<hvx::BaseOp>(cls, "_find_parent_testscript");
    request(
        *kit, cls, "get_tc_result", Logged::Yes,
        [q](py::object self, py::object kwargs) {
            return element_result(*q, std::move(self), std::move(kwargs), q->tc_rules, q->tcid,
                                  q->get_testcase, q->kit->TestcaseNotFound);
        },
        "The result text of testcase `tcid` of the script the caller is in.");
    request(
        *kit, cls, "get_subtc_result", Logged::Yes,
        [q](py::object self, py::object kwargs) {
            return element_result(*q, std::move(self), std::move(kwargs), q->subtc_rules, q->subtcid,
                                  q->get_subtest, q->kit->SubTestNotFound);
        },
        "The result text of subtest `subtcid` of the script the caller is in.");
    request(
        *kit, cls, "get_results", Logged::No,
        [q](py::object self, py::object) { return results(*q, std::move(self)); },
        "Every testcase's and subtest's result text, by task id.");
    request(
        *kit, cls, "get_testsuite_info", Logged::No, [](py::object, py::object) { return py::dict(); },
        "An empty mapping.");
    request(
        *kit, cls, "generate_diagnostics_report", Logged::No,
        [q](py::object self, py::object kwargs) {
            return diagnostics_report(*q, std::move(self), std::move(kwargs));
        },
        "The suite's and every script's items, sections, steps and run information; in the suite context "
        "only.");
    request(
        *kit, cls, "generate_script_report", Logged::No,
        [q](py::object self, py::object kwargs) {
            return script_report(*q, std::move(self), std::move(kwargs));
        },
        "Every script's items, sections and steps with their log slices; in the job execution context only.");
}

}  // namespace molvane
