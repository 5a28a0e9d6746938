// The job's pages and xUnit file: the HTML log view of the caller's context
// (generate_html_logs), and xunit.xml with the summary page report.html
// (generate_xunit).
//
// Every file here is written whole as UTF-8, whatever the locale (the pages
// and the xUnit document declare UTF-8), to a new file beside the target that
// is then renamed over it: a request that fails on the way leaves the earlier
// file as it was, and a reader never sees half a page.
//
// The log view is written where the caller says. A path that exists and is
// not a regular file is refused before anything is written: renamed over, a
// FIFO or a device would silently disappear, and a writer opening a FIFO
// would wait for a reader for ever while the server serves no one.
//
// report.html is a fragment placed in another page, so every value in it is
// escaped, and the title links only to an address a browser cannot run:
// a link with a scheme other than http or https (javascript:, data:) leaves
// the title unlinked.
#include "frame.hpp"

#include "hvx/xmlwriter.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace molvane {

namespace {

// The picture beside the title of report.html when the server is given none:
// a tick on a green square, inline so that showing it needs no network.
constexpr const char *kDefaultIcon =
    "data:image/svg+xml;base64,"
    "PHN2ZyB4bWxucz0naHR0cDovL3d3dy53My5vcmcvMjAwMC9zdmcnIHdpZHRoPSc0OCcgaGVpZ2h0PSc0OCcgdmlld0JveD0nMCAwIDQ4"
    "IDQ4"
    "Jz48cmVjdCB3aWR0aD0nNDgnIGhlaWdodD0nNDgnIHJ4PSc4JyBmaWxsPScjMmU3ZDMyJy8+"
    "PHBhdGggZD0nTTEyIDI1bDggOCAxNi0xOCcg"
    "ZmlsbD0nbm9uZScgc3Ryb2tlPScjZmZmJyBzdHJva2Utd2lkdGg9JzUnIHN0cm9rZS1saW5lY2FwPSdyb3VuZCcgc3Ryb2tlLWxpbmVq"
    "b2lu"
    "PSdyb3VuZCcvPjwvc3ZnPg==";

struct Reports {
    KitRef kit;
    hvx::Name file{"file"}, trobel_url{"trobel_url"}, report_icon_url{"report_icon_url"};
    hvx::Name logsdir{"_logsdir"}, testsuite{"testsuite"}, grenvik{"grenvik"}, testscripts{"testscripts"},
        initinfo{"initinfo"}, taskid{"taskid"}, summary{"summary"}, extra{"extra"}, module{"module"},
        starttime{"starttime"}, stoptime{"stoptime"}, total_seconds{"total_seconds"};
    hvx::Name lists[5] = {hvx::Name("commonSetup"), hvx::Name("commonVerify"), hvx::Name("commonModify"),
                          hvx::Name("testcases"), hvx::Name("commonCleanup")};
    // junit-xml.
    hvx::Name TestCase{"TestCase"}, TestSuite{"TestSuite"}, to_xml_string{"to_xml_string"},
        add_failure_info{"add_failure_info"}, add_error_info{"add_error_info"},
        add_skipped_info{"add_skipped_info"};
    py::tuple case_kwnames, info_kwnames, encoding_kwnames;
    // The counters report.html shows, in its order.
    hvx::Name passed{"passed"}, passx{"passx"}, failed{"failed"}, skipped{"skipped"}, blocked{"blocked"},
        errored{"errored"}, aborted{"aborted"}, success_rate{"success_rate"};

    py::list log_rules, xunit_rules;
    py::object generating{py::str("Generating xunit report files")};
    py::object no_module{py::str("No testcase module declared for section {}.")};
    py::object stdout_text{py::str("# FIXME: fill this with the STDOUT of the test run")};
    py::object stderr_text{py::str("# FIXME: fill this with the STDERR of the test run")};
    py::object utf8{py::str("UTF-8")}, xunit_name{py::str("xunit.xml")}, report_name{py::str("report.html")};
    py::object two_decimals{py::str(".2f")}, zero_seconds{py::float_(0.0)};
    hvx::Name format{"format"};
};

[[noreturn]] void raise_os_error(int err, const char *message, py::handle path) {
    py::object error = py::reinterpret_borrow<py::object>(PyExc_OSError)(err, message, path);
    hvx::raise(error);
}

// Refuse a target that exists and is not a regular file, looked at through
// a symbolic link as the writer follows it. A missing target is fine: it is
// created; any other failure to look is left to the writer to report.
void refuse_unusual_target(py::handle path) {
    PyObject *converted = nullptr;
    if (PyUnicode_FSConverter(path.ptr(), &converted) == 0) {
        throw py::error_already_set();
    }
    py::object name = py::reinterpret_steal<py::object>(converted);
    struct stat st {};
    if (::stat(PyBytes_AS_STRING(name.ptr()), &st) != 0) {
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        raise_os_error(EISDIR, "Is a directory", path);
    }
    if (!S_ISREG(st.st_mode)) {
        raise_os_error(EINVAL, "Not a regular file", path);
    }
}

// The UTF-8 bytes of a text; a text UTF-8 cannot carry (a lone surrogate)
// fails before anything is written.
std::string_view utf8_of(py::handle text) {
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data == nullptr) {
        throw py::error_already_set();
    }
    return {data, static_cast<std::size_t>(size)};
}

py::object text_of(py::handle value) {
    return hvx::steal_or_throw(PyObject_Str(value.ptr()));
}

// Text for HTML content and double- or single-quoted attribute values: the
// five characters that can start or end markup become character references.
void put_escaped(std::string &out, std::string_view text) {
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#x27;";
                break;
            default:
                out += c;
        }
    }
}

void put_escaped_text_of(std::string &out, py::handle value) {
    py::object text = text_of(value);
    put_escaped(out, utf8_of(text));
}

// Whether a browser would follow `link` to a page rather than run it: read
// as a browser reads an address (blanks and control characters around it
// dropped, tabs and line breaks inside it ignored), its scheme is http or
// https. An address without a scheme of its own is relative to the page
// that shows the fragment, and is kept.
bool followable(std::string_view link) {
    std::string cleaned;
    std::size_t first = 0;
    std::size_t last = link.size();
    while (first < last && static_cast<unsigned char>(link[first]) <= 0x20) {
        ++first;
    }
    while (last > first && static_cast<unsigned char>(link[last - 1]) <= 0x20) {
        --last;
    }
    for (std::size_t i = first; i < last; ++i) {
        char c = link[i];
        if (c != '\t' && c != '\n' && c != '\r') {
            cleaned += c;
        }
    }
    auto alpha = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    };
    auto digit = [](char c) {
        return c >= '0' && c <= '9';
    };
    if (cleaned.empty() || !alpha(cleaned[0])) {
        return true;
    }
    std::size_t i = 1;
    while (i < cleaned.size() && (alpha(cleaned[i]) || digit(cleaned[i]) || cleaned[i] == '+' ||
                                  cleaned[i] == '-' || cleaned[i] == '.')) {
        ++i;
    }
    if (i == cleaned.size() || cleaned[i] != ':') {
        return true;
    }
    std::string scheme = cleaned.substr(0, i);
    for (char &c : scheme) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return scheme == "http" || scheme == "https";
}

// ---------------------------------------------------------------------------
// The HTML log view.

py::object generate_html_logs(const Reports &r, py::object self, py::object kwargs) {
    const Kit &k = *r.kit;
    validate(k, r.log_rules, kwargs);
    Caller who = caller_of(k, kwargs);
    py::object context = current(k, self, who);
    if (context.is_none()) {
        return py::none();
    }
    py::object page = hvx::call(k.generate_html, context);
    py::object path = hvx::steal_or_throw(PyObject_GetItem(kwargs.ptr(), r.file.ptr()));
    refuse_unusual_target(path);
    hvx::write_text_file(path, page);
    return py::none();
}

// ---------------------------------------------------------------------------
// xunit.xml

std::string pad_number(std::size_t number) {
    std::string text = std::to_string(number);
    if (text.size() < 3) {
        text.insert(0, 3 - text.size(), '0');
    }
    return text;
}

// "{}_{}" with the three-digit index and the text form of `name`.
py::object indexed(std::size_t index, py::handle name) {
    return hvx::steal_or_throw(PyUnicode_FromFormat("%s_%S", pad_number(index).c_str(), name.ptr()));
}

py::handle junit(const Kit &k) {
    if (!k.junit_xml) {
        // The error the import gave at load, raised where the library is
        // first needed.
        py::object error = py::reinterpret_borrow<py::object>(PyExc_ModuleNotFoundError)(
            "No module named 'junit_xml'", py::arg("name") = "junit_xml");
        hvx::raise(error);
    }
    return k.junit_xml;
}

// The last dotted piece of the section's extra["module"], or an empty
// object when the section names no module as text.
py::object module_of(const Reports &r, py::handle self, py::handle section) {
    py::object piece;
    PyObject *extra = PyObject_GetAttr(section.ptr(), r.extra.ptr());
    PyObject *value = extra == nullptr ? nullptr : PyObject_GetItem(extra, r.module.ptr());
    Py_XDECREF(extra);
    if (value != nullptr && PyUnicode_Check(value)) {
        Py_ssize_t length = PyUnicode_GetLength(value);
        Py_ssize_t dot = PyUnicode_FindChar(value, '.', 0, length, -1);
        if (dot >= -1) {
            piece = hvx::steal_or_throw(PyUnicode_Substring(value, dot + 1, length));
        }
    }
    Py_XDECREF(value);
    if (piece) {
        return piece;
    }
    if (PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) {
            throw py::error_already_set();
        }
        PyErr_Clear();
    }
    py::object message =
        hvx::call_method(r.no_module, r.format, hvx::steal_or_throw(PyObject_Repr(section.ptr())));
    hvx::call_method(hvx::get_attr(self, r.kit->n.log), r.kit->n.debug, message);
    return py::object();
}

// stop - start in seconds, never below 0: a section that was never stopped
// keeps the stop time of its creation, which comes before its start.
py::object elapsed_of(const Reports &r, py::handle section) {
    py::object difference = hvx::steal_or_throw(PyNumber_Subtract(hvx::get_attr(section, r.stoptime).ptr(),
                                                                  hvx::get_attr(section, r.starttime).ptr()));
    py::object seconds = hvx::call_method(difference, r.total_seconds);
    int negative = PyObject_RichCompareBool(seconds.ptr(), r.zero_seconds.ptr(), Py_LT);
    if (negative < 0) {
        throw py::error_already_set();
    }
    return negative == 1 ? r.zero_seconds : seconds;
}

enum class Entry { None, Failure, Error, Skipped };

Entry entry_of(py::handle value) {
    if (!PyUnicode_Check(value.ptr())) {
        return Entry::None;
    }
    auto is = [&](const char *text) {
        return PyUnicode_CompareWithASCIIString(value.ptr(), text) == 0;
    };
    if (is("failed")) {
        return Entry::Failure;
    }
    if (is("errored") || is("aborted")) {
        return Entry::Error;
    }
    if (is("skipped") || is("blocked")) {
        return Entry::Skipped;
    }
    return Entry::None;
}

py::object xunit_document(const Reports &r, py::handle self, py::handle link) {
    const Kit &k = *r.kit;
    const py::object output = py::str(" Please see the result link to view the log: {}").attr("format")(link);
    py::list suites;
    py::object scripts = hvx::get_attr(
        hvx::get_attr(hvx::get_attr(hvx::get_attr(self, k.n.halvex), r.testsuite), r.grenvik), r.testscripts);
    std::size_t i = 0;
    for (py::handle script : scripts) {
        ++i;
        py::list sections;
        for (const hvx::Name &list : r.lists) {
            for (py::handle section : hvx::get_attr(script, list)) {
                sections.append(section);
            }
        }
        py::set modules;
        py::list cases;
        std::size_t j = 0;
        for (py::handle section : sections) {
            ++j;
            py::object name = indexed(j, hvx::get_attr(section, k.n.name));
            py::object elapsed = elapsed_of(r, section);
            if (py::object module = module_of(r, self, section)) {
                modules.add(module);
            }
            py::object test_case = hvx::vectorcall(
                hvx::get_attr(junit(k), r.TestCase),
                {name.ptr(), Py_None, elapsed.ptr(), r.stdout_text.ptr(), r.stderr_text.ptr()},
                r.case_kwnames);
            py::object value = hvx::get_attr(hvx::get_attr(section, k.n.result), k.n.value);
            const hvx::Name *add = nullptr;
            switch (entry_of(value)) {
                case Entry::Failure:
                    add = &r.add_failure_info;
                    break;
                case Entry::Error:
                    add = &r.add_error_info;
                    break;
                case Entry::Skipped:
                    add = &r.add_skipped_info;
                    break;
                case Entry::None:
                    break;
            }
            if (add != nullptr) {
                py::object message = py::str("Test {}").attr("format")(value);
                hvx::vectorcall(hvx::get_attr(test_case, *add), {message.ptr(), output.ptr()},
                                r.info_kwnames);
            }
            cases.append(test_case);
        }
        py::object module_name;
        if (py::len(modules) == 1) {
            module_name = py::reinterpret_borrow<py::object>(*modules.begin());
        } else {
            module_name = hvx::get_attr(hvx::get_attr(script, r.initinfo), r.taskid);
        }
        suites.append(hvx::call(hvx::get_attr(junit(k), r.TestSuite), indexed(i, module_name), cases));
    }
    py::object suite_class = hvx::get_attr(junit(k), r.TestSuite);
    return hvx::vectorcall(hvx::get_attr(suite_class, r.to_xml_string), {suites.ptr(), r.utf8.ptr()},
                           r.encoding_kwnames);
}

// ---------------------------------------------------------------------------
// report.html

std::string report_page(const Reports &r, py::handle self, py::handle link) {
    const Kit &k = *r.kit;
    py::object suite = hvx::get_attr(hvx::get_attr(self, k.n.halvex), r.testsuite);
    py::object suite_name = text_of(hvx::get_attr(hvx::get_attr(suite, r.initinfo), k.n.name));

    std::string title;
    bool linked = false;
    if (PyUnicode_Check(link.ptr()) && PyUnicode_GetLength(link.ptr()) > 0) {
        std::string_view address = utf8_of(link);
        if (followable(address)) {
            title += "<a href=\"";
            put_escaped(title, address);
            title += "\">";
            linked = true;
        }
    }
    put_escaped(title, utf8_of(suite_name));
    if (linked) {
        title += "</a>";
    }

    py::object summary = hvx::get_attr(suite, r.summary);
    auto counter = [&](const hvx::Name &name) {
        std::string text;
        put_escaped_text_of(text, hvx::steal_or_throw(PyObject_GetItem(summary.ptr(), name.ptr())));
        return text;
    };
    const std::string passed = counter(r.passed), passx = counter(r.passx), failed = counter(r.failed),
                      skipped = counter(r.skipped), blocked = counter(r.blocked),
                      errored = counter(r.errored), aborted = counter(r.aborted);
    py::object rate = hvx::steal_or_throw(PyObject_GetItem(summary.ptr(), r.success_rate.ptr()));
    py::object rate_text = hvx::steal_or_throw(PyObject_Format(rate.ptr(), r.two_decimals.ptr()));
    std::string icon;
    put_escaped_text_of(icon, hvx::get_attr(self, r.report_icon_url));

    const std::string b4(4, ' '), b8(8, ' '), b12(12, ' '), b16(16, ' '), b25(25, ' '), b27(27, ' ');
    std::string page;
    page.reserve(1024 + title.size() + icon.size());
    page += "<style type='text/css'>\n";
    page += b4 + "div#main-panel-content>table table{min-width:580px;}\n";
    page += b4 + "div#main-panel-content>table table tbody td.tdFirst{width:141px;}\n";
    page += b4 + "div#main-panel-content>table.tblReport {margin-top: 1em; margin-left: 1em;}\n";
    page += "</style>\n";
    page += "<table class='tblReport'>\n";
    page += b4 + "<tbody>\n";
    page += b8 + "<tr>\n";
    page += b12 + "<td class='tdFirst'>\n";
    page += b16 + "<img style=\"width: 48px; height: 48px;\n";
    page += b27 + "\"src=\n";
    page += b27 + "\"" + icon + "\"\n";
    page += b16 + "/>\n";
    page += b12 + "</td>\n";
    page += b12 + "<td>\n";
    page += b16 + title + " (P: " + passed + ", Px: " + passx + ",\n";
    page += b25 + "F: " + failed + ",\n";
    page += b25 + "S: " + skipped + ", B: " + blocked + ",\n";
    page += b25 + "E: " + errored + ", A: " + aborted + ")\n";
    page += b16 + "<br /><b>Success Rate</b>: ";
    put_escaped(page, utf8_of(rate_text));
    page += "%\n";
    page += b12 + "</td>\n";
    page += b8 + "</tr>\n";
    page += b4 + "</tbody>\n";
    page += "</table>";
    return page;
}

py::object generate_xunit(const Reports &r, py::object self, py::object kwargs) {
    const Kit &k = *r.kit;
    if (kwargs.is_none()) {
        kwargs = py::dict();
    }
    validate(k, r.xunit_rules, kwargs);
    py::object link = py::none();
    if (PyObject *value = PyObject_GetItem(kwargs.ptr(), r.trobel_url.ptr())) {
        link = py::reinterpret_steal<py::object>(value);
    } else if (PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_Clear();
    } else {
        throw py::error_already_set();
    }
    hvx::call_method(hvx::get_attr(self, k.n.log), k.n.info, r.generating);

    py::object document = xunit_document(r, self, link);
    py::object logsdir = hvx::get_attr(self, r.logsdir);
    hvx::write_text_file(hvx::call(k.path_join, logsdir, r.xunit_name), document);

    const std::string page = report_page(r, self, link);
    hvx::replace_file(hvx::call(k.path_join, logsdir, r.report_name), {{page.data(), page.size()}});
    return py::none();
}

}  // namespace

void define_htmlreports(const KitRef &kit, py::handle cls) {
    auto r = std::make_shared<Reports>();
    r->kit = kit;
    const py::object s = str_type();
    r->log_rules = rules({{"pid", 1, s}, {"clienthost", 1, s}, {"file", 1, s}});
    r->xunit_rules = rules({{"trobel_url", 0, s}});
    r->case_kwnames =
        py::make_tuple(py::str("classname"), py::str("elapsed_sec"), py::str("stdout"), py::str("stderr"));
    r->info_kwnames = py::make_tuple(py::str("message"), py::str("output"));
    r->encoding_kwnames = py::make_tuple(py::str("encoding"));

    py::setattr(cls, "report_icon_url", py::str(kDefaultIcon));
    request(
        *kit, cls, "generate_html_logs", Logged::Yes,
        [r](py::object self, py::object kwargs) {
            return generate_html_logs(*r, std::move(self), std::move(kwargs));
        },
        "Write the HTML log view of the caller's current context to kwargs['file']; nothing without a "
        "context.");
    op(
        *kit, cls, "generate_xunit", Kind::Request, Logged::Yes,
        [r](py::object self, py::object kwargs) {
            return generate_xunit(*r, std::move(self), std::move(kwargs));
        },
        py::arg("kwargs") = py::none(),
        py::doc(
            "Write xunit.xml and report.html into the log directory; kwargs['trobel_url'] is the address of "
            "the job's results page."));
}

}  // namespace molvane
