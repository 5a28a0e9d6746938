// The HTML log view of a finished job.
//
// generate_html walks the job's test scripts, their common setup sections,
// testcases and common cleanup sections, cuts each section's slice out of
// the run's log, and renders the page template with all of it. Elements are
// read by attribute only, so any object shaped like a report element will do.
//
// The module keeps no state and writes nothing. The template engine is asked
// for a fresh loader and environment on every call, so an edited template
// shows on the next page without restarting the server.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

#include "hvx/pyclass.hpp"
#include "hvx/pyops.hpp"

namespace {

constexpr const char *kModuleDoc = R"doc(HTML log view of a finished job.

`generate_html(context)` renders the page of the test suite context `context`
from the template "log_view_template.html" of this package's `templates`
folder; `get_overall_result(summary)` combines a summary's counters into one
result object.
)doc";

// Names looked up on every element are interned: an attribute or key lookup
// with them finds its entry by identity.
py::str intern(const char *text) {
    PyObject *s = PyUnicode_InternFromString(text);
    if (s == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(s);
}

// Interpreter objects and names, made once when the module loads and shared
// by the module's functions.
struct Kit {
    // Outside objects.
    py::object jinja2;
    py::object passed, failed, errored, aborted, blocked, skipped;
    py::object getpreferredencoding;
    py::object fsencode;
    py::object timedelta;
    py::object one_second;

    // Attribute names and mapping keys.
    py::str grenvik{intern("grenvik")}, testscripts{intern("testscripts")}, initinfo{intern("initinfo")},
        script{intern("script")}, name{intern("name")}, taskid{intern("taskid")}, runtime{intern("runtime")},
        testcases{intern("testcases")}, common_setup{intern("commonSetup")},
        common_cleanup{intern("commonCleanup")}, result{intern("result")}, value{intern("value")},
        id{intern("id")}, idtypevalue{intern("idtypevalue")}, sections{intern("sections")},
        rastavels{intern("rastavels")}, metadata{intern("metadata")}, display_name{intern("display_name")},
        data{intern("data")}, logs{intern("logs")}, height{intern("height")}, logfile{intern("logfile")},
        attrs{intern("attrs")}, begin{intern("begin")}, size{intern("size")},
        get_logfilepath{intern("get_logfilepath")}, context{intern("context")}, date{intern("date")},
        overall_result{intern("overall_result")}, total_pass{intern("total_pass")},
        total_fail{intern("total_fail")}, end_time{intern("end_time")}, stoptime{intern("stoptime")},
        summary{intern("summary")}, microsecond{intern("microsecond")}, microseconds{intern("microseconds")},
        replace{intern("replace")}, isoformat{intern("isoformat")}, upper{intern("upper")},
        format{intern("format")};
    py::str passed_n{intern("passed")}, passx_n{intern("passx")}, failed_n{intern("failed")},
        errored_n{intern("errored")}, aborted_n{intern("aborted")}, blocked_n{intern("blocked")},
        skipped_n{intern("skipped")};
    py::str lower_none{intern("none")}, title_none{intern("None")}, display_fmt{intern("{}: {}")},
        crlf{intern("\r\n")}, cr{intern("\r")}, lf{intern("\n")};
    // Version fields of an init information and the metadata keys they go
    // under: the test version is kept as "tstwversion".
    py::str version_fields[4] = {intern("swversion"), intern("hwversion"), intern("fwversion"),
                                 intern("tstversion")};
    py::str metadata_keys[4] = {intern("swversion"), intern("hwversion"), intern("fwversion"),
                                intern("tstwversion")};
    py::str loader_package{intern("kelvor.halvex.logview")}, loader_folder{intern("templates")},
        template_name{intern("log_view_template.html")}, loader_kw{intern("loader")};
};

using KitPtr = std::shared_ptr<const Kit>;

// "Has a field": the lookup succeeds; only the missing-attribute error means
// absence.
py::object field_or_null(py::handle obj, const py::str &name) {
    PyObject *value = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (value != nullptr) {
        return py::reinterpret_steal<py::object>(value);
    }
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return py::object();
    }
    throw py::error_already_set();
}

// A summary counter as a whole number. The summary request stores text as
// given ("2"), and may store none; counted as they stand, texts would be
// joined instead of added and "0" would count as non-zero. A counter that is
// not a whole number counts as 0, as the counter base counts it.
py::object count_of(py::handle value) {
    if (PyLong_CheckExact(value.ptr())) {
        return py::reinterpret_borrow<py::object>(value);
    }
    if (value.is_none()) {
        return py::int_(0);
    }
    PyObject *number = PyNumber_Long(value.ptr());
    if (number == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_TypeError) ||
            PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_Clear();
            return py::int_(0);
        }
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(number);
}

py::object counter(py::handle summary, const py::str &name) {
    return count_of(py::getattr(summary, name));
}

bool non_zero(py::handle summary, const py::str &name) {
    return PyObject_IsTrue(counter(summary, name).ptr()) == 1;
}

py::object add(py::handle a, py::handle b) {
    PyObject *sum = PyNumber_Add(a.ptr(), b.ptr());
    if (sum == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(sum);
}

py::object get_overall_result(const Kit &kit, py::handle summary) {
    py::object result = kit.passed;
    const std::pair<const py::str *, const py::object *> order[] = {
        {&kit.failed_n, &kit.failed},   {&kit.errored_n, &kit.errored}, {&kit.aborted_n, &kit.aborted},
        {&kit.blocked_n, &kit.blocked}, {&kit.skipped_n, &kit.skipped},
    };
    for (const auto &[name, value] : order) {
        if (non_zero(summary, *name)) {
            result = add(result, *value);
        }
    }
    return result;
}

// A log offset as a whole number; the log-file reference also accepts them
// as text. Beyond the range of a file offset a value is as good as endless:
// a begin past every end, a size that reads to the end.
long long offset_of(py::handle value) {
    py::int_ number(py::reinterpret_borrow<py::object>(value));
    int overflow = 0;
    long long result = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (result == -1 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    if (overflow != 0) {
        return overflow > 0 ? INT64_MAX : INT64_MIN;
    }
    return result;
}

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const {
        return fd_;
    }

  private:
    int fd_;
};

[[noreturn]] void raise_os_error(int err, py::handle path) {
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    throw py::error_already_set();
}

// Bytes [begin, begin + size) of the open regular file, or to its end when
// size is negative; a slice that runs past the end stops there.
std::string read_slice(int fd, long long file_size, long long begin, long long size, int *err) {
    std::string buf;
    if (begin >= file_size) {
        return buf;
    }
    const long long available = file_size - begin;
    const long long want = size < 0 ? INT64_MAX : size;
    buf.resize(static_cast<size_t>(std::min(want, available)));
    size_t got = 0;
    while (static_cast<long long>(got) < want) {
        if (got == buf.size()) {
            // The file grew since it was measured: keep reading.
            const long long more = std::min<long long>(want - static_cast<long long>(got), 1 << 16);
            buf.resize(got + static_cast<size_t>(more));
        }
        ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(begin + got));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            *err = errno;
            break;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    buf.resize(got);
    return buf;
}

// The text a section wrote into the run's log. The offsets count bytes, so
// the slice is cut in bytes and decoded afterwards: decoded first, it would
// overrun into the next section's text wherever the log holds multi-byte
// characters or CR LF. Bytes that do not decode (a slice that starts inside
// a character, say) become replacement characters instead of failing the
// whole page.
py::str read_excerpt(const Kit &kit, py::handle section, const std::string &encoding) {
    py::object path = section.attr(kit.get_logfilepath)();
    // Text paths are encoded as the interpreter encodes file names.
    py::bytes raw_path = kit.fsencode(path);
    const std::string path_bytes = raw_path;
    if (path_bytes.find('\0') != std::string::npos) {
        // The system would read the name only up to the NUL: another file.
        throw py::value_error("embedded null byte");
    }

    // Only regular files: the open does not wait for a writer (a FIFO), and
    // anything else (a folder, a device that never ends) is refused before a
    // byte is read, as a missing file is.
    int fd_raw;
    {
        py::gil_scoped_release release;
        do {
            fd_raw = ::open(path_bytes.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        } while (fd_raw < 0 && errno == EINTR);
    }
    if (fd_raw < 0) {
        raise_os_error(errno, path);
    }
    Fd fd(fd_raw);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
        raise_os_error(errno, path);
    }
    if (!S_ISREG(st.st_mode)) {
        if (S_ISDIR(st.st_mode)) {
            raise_os_error(EISDIR, path);
        }
        py::object error =
            py::reinterpret_borrow<py::object>(PyExc_OSError)(EINVAL, "Not a regular file", path);
        hvx::raise(error);
    }

    py::object attrs = section.attr(kit.logfile).attr(kit.attrs);
    const long long begin = offset_of(attrs[kit.begin]);
    const long long size = offset_of(attrs[kit.size]);
    if (begin < 0) {
        PyErr_Format(PyExc_ValueError, "negative log offset %lld for %R", begin, path.ptr());
        throw py::error_already_set();
    }

    int err = 0;
    std::string bytes;
    {
        py::gil_scoped_release release;
        bytes = read_slice(fd.get(), static_cast<long long>(st.st_size), begin, size, &err);
    }
    if (err != 0) {
        raise_os_error(err, path);
    }

    PyObject *decoded =
        PyUnicode_Decode(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), encoding.c_str(), "replace");
    if (decoded == nullptr) {
        throw py::error_already_set();
    }
    py::str text = py::reinterpret_steal<py::str>(decoded);
    // Line endings as a text file reads them: CR LF and a lone CR are LF.
    if (PyUnicode_FindChar(text.ptr(), '\r', 0, PyUnicode_GET_LENGTH(text.ptr()), 1) >= 0) {
        text = text.attr(kit.replace)(kit.crlf, kit.lf).attr(kit.replace)(kit.cr, kit.lf);
    }
    return text;
}

py::dict section_entry(const Kit &kit, py::handle section, const std::string &encoding) {
    py::str excerpt = read_excerpt(kit, section, encoding);
    Py_ssize_t lines = PyUnicode_Count(excerpt.ptr(), kit.lf.ptr(), 0, PY_SSIZE_T_MAX);
    if (lines < 0) {
        throw py::error_already_set();
    }
    py::dict logs;
    logs[kit.data] = excerpt;
    logs[kit.height] = py::int_((lines + 2) * 14);
    py::dict entry;
    entry[kit.data] = section;
    entry[kit.result] = section.attr(kit.result).attr(kit.value);
    entry[kit.logs] = logs;
    return entry;
}

py::dict case_entry(const Kit &kit, py::handle c, const std::string &encoding, py::list &testcases) {
    py::object name = c.attr(kit.name);
    py::list sections;
    py::dict test;
    test[kit.name] = name;
    test[kit.id] = name;
    test[kit.result] = c.attr(kit.result).attr(kit.value);
    test[kit.runtime] = c.attr(kit.runtime);
    test[kit.initinfo] = py::none();
    test[kit.sections] = sections;

    py::object id = name;
    if (py::object initinfo = field_or_null(c, kit.initinfo)) {
        test[kit.initinfo] = initinfo;
        id = initinfo.attr(kit.id).attr(kit.idtypevalue);
        test[kit.id] = id;
        py::dict metadata;
        test[kit.metadata] = metadata;
        for (int i = 0; i < 4; ++i) {
            py::object value = initinfo.attr(kit.version_fields[i]);
            if (value.is_none() || hvx::same_or_equal(value, kit.lower_none) ||
                hvx::same_or_equal(value, kit.title_none)) {
                continue;
            }
            metadata[kit.metadata_keys[i]] = value;
        }
    }
    test[kit.display_name] = hvx::same_or_equal(name, id) ? name : kit.display_fmt.attr(kit.format)(id, name);
    testcases.append(test);

    py::object section_list = field_or_null(c, kit.sections);
    if (!section_list) {
        section_list = field_or_null(c, kit.rastavels);
    }
    if (section_list) {
        for (py::handle section : section_list) {
            sections.append(section_entry(kit, section, encoding));
        }
    }
    return test;
}

py::dict script_entry(const Kit &kit, py::handle script, const std::string &encoding) {
    py::object initinfo = script.attr(kit.initinfo);
    py::list testcases;
    py::dict entry;
    entry[kit.name] = initinfo.attr(kit.script).attr(kit.name);
    entry[kit.id] = initinfo.attr(kit.taskid);
    entry[kit.runtime] = script.attr(kit.runtime);
    entry[kit.initinfo] = initinfo;
    entry[kit.testcases] = testcases;

    const py::object groups[] = {script.attr(kit.common_setup), script.attr(kit.testcases),
                                 script.attr(kit.common_cleanup)};
    for (const py::object &group : groups) {
        for (py::handle c : group) {
            case_entry(kit, c, encoding, testcases);
        }
    }
    return entry;
}

// H:MM:SS text of the job's run time, without fractions of a second.
py::object runtime_text(const Kit &kit, py::handle runtime) {
    py::object value = py::reinterpret_borrow<py::object>(runtime);
    if (!runtime.is_none()) {
        if (py::object micro = field_or_null(runtime, kit.microseconds)) {
            if (PyObject_IsTrue(micro.ptr()) == 1) {
                py::dict fraction;
                fraction[kit.microseconds] = micro;
                value = value - kit.timedelta(**fraction);
            }
        }
    }
    return py::str(value);
}

py::object generate_html(const Kit &kit, py::handle context) {
    // The platform's default encoding, as a text file opened without one
    // would use it.
    const std::string encoding = py::str(kit.getpreferredencoding(false));

    py::dict page_info;
    py::list scripts;
    page_info[kit.testscripts] = scripts;
    py::object grenvik = context.attr(kit.grenvik);
    for (py::handle script : grenvik.attr(kit.testscripts)) {
        // Appended at once, as the case entries are: the lists are the page's.
        scripts.append(script_entry(kit, script, encoding));
    }

    page_info[kit.context] = context;
    page_info[kit.runtime] = runtime_text(kit, grenvik.attr(kit.runtime));
    py::object stoptime = grenvik.attr(kit.stoptime);
    page_info[kit.date] = stoptime.attr(kit.date)().attr(kit.isoformat)();

    py::object summary = context.attr(kit.summary);
    page_info[kit.overall_result] = py::str(get_overall_result(kit, summary)).attr(kit.upper)();
    page_info[kit.total_pass] = add(counter(summary, kit.passed_n), counter(summary, kit.passx_n));
    py::object total_fail = counter(summary, kit.failed_n);
    for (const py::str *name : {&kit.errored_n, &kit.aborted_n, &kit.blocked_n}) {
        total_fail = add(total_fail, counter(summary, *name));
    }
    page_info[kit.total_fail] = total_fail;

    py::object end_time = stoptime;
    if (PyObject_RichCompareBool(stoptime.attr(kit.microsecond).ptr(), py::int_(0).ptr(), Py_GT) == 1) {
        py::dict whole;
        whole[kit.microsecond] = py::int_(0);
        end_time = add(stoptime, kit.one_second).attr(kit.replace)(**whole);
    }
    page_info[kit.end_time] = end_time;

    // Read from the engine's module on every call, so that a replaced one is
    // the one that runs.
    py::object loader = kit.jinja2.attr("PackageLoader")(kit.loader_package, kit.loader_folder);
    py::dict settings;
    settings[kit.loader_kw] = loader;
    py::object environment = kit.jinja2.attr("Environment")(**settings);
    py::object tmpl = environment.attr("get_template")(kit.template_name);
    return tmpl.attr("render")(page_info);
}

}  // namespace

PYBIND11_MODULE(pirrowen, m) {
    py::options options;
    options.disable_function_signatures();
    m.doc() = kModuleDoc;

    auto kit = std::make_shared<Kit>();
    kit->jinja2 = py::module_::import("jinja2");
    py::module_ results = py::module_::import("kelvor.results");
    kit->passed = results.attr("Passed");
    kit->failed = results.attr("Failed");
    kit->errored = results.attr("Errored");
    kit->aborted = results.attr("Aborted");
    kit->blocked = results.attr("Blocked");
    kit->skipped = results.attr("Skipped");
    kit->getpreferredencoding = hvx::import_attr("locale", "getpreferredencoding");
    kit->fsencode = hvx::import_attr("os", "fsencode");
    kit->timedelta = hvx::import_attr("datetime", "timedelta");
    kit->one_second = kit->timedelta(0, 1);
    KitPtr shared = kit;

    hvx::def_function(
        m, "generate_html", [shared](py::object context) { return generate_html(*shared, context); },
        py::arg("context"),
        "generate_html(context)\n\nRender the HTML log view of the test suite context `context` and return\n"
        "the page as text.");
    hvx::def_function(
        m, "get_overall_result",
        [shared](py::object summary) { return get_overall_result(*shared, summary); }, py::arg("summary"),
        "get_overall_result(summary)\n\nThe result object of the job: Passed, combined in turn with Failed,\n"
        "Errored, Aborted, Blocked and Skipped for each of those counters of\n`summary` that is not 0.");
}
