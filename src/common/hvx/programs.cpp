/*
 * Shared helpers for the demonstration programs, each working through interpreter modules imported
 * at the moment of use: it finds and checks the logs folder under the temporary folder, names the
 * log file and the running user, reads one option, and starts child programs. Children records
 * each process it starts together with its name. wait matches a child against those records and
 * stores a message when the exit code is not zero. status prints the stored messages, so wait must
 * run for every child before status can report all failures.
 */
#include "hvx/programs.hpp"

#include "hvx/pyclass.hpp"

namespace hvx::programs {

namespace {

// The launchers carry no extension.
constexpr const char *kLauncherExtension = "";

py::object os() {
    return py::module_::import("os");
}

}  // namespace

py::str logs_folder() {
    py::object temp = py::module_::import("tempfile").attr("gettempdir")();
    return os().attr("path").attr("join")(temp, "new_halvex");
}

py::str prepare_logs_folder() {
    py::object o = os();
    py::object stat = py::module_::import("stat");
    py::str folder = logs_folder();
    try {
        // The mode asks for 0700, though the umask can narrow it. A name that already exists is
        // accepted here and checked below.
        o.attr("mkdir")(folder, 0700);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_FileExistsError)) {
            throw;
        }
    }
    // The temporary folder is shared: what stands at the name must be our
    // own folder, not a link another user planted or a folder of theirs.
    py::object st = o.attr("lstat")(folder);
    py::object mode = st.attr("st_mode");
    // The RuntimeError is set on the interpreter and thrown as error_already_set, so the caller
    // gets it as an ordinary interpreter exception.
    auto refuse = [&](const std::string &why) {
        PyErr_SetString(PyExc_RuntimeError,
                        ("refusing the logs folder " + hvx::str_of(folder) + ": " + why).c_str());
        throw py::error_already_set();
    };
    if (stat.attr("S_ISLNK")(mode).cast<bool>()) {
        refuse("it is a symbolic link");
    }
    if (!stat.attr("S_ISDIR")(mode).cast<bool>()) {
        refuse("it is not a folder");
    }
    py::object owner = st.attr("st_uid");
    if (!owner.equal(o.attr("geteuid")())) {
        refuse("it belongs to another user");
    }
    // Any group or other permission bit makes the folder open to others: mode 0755 gives 0755 &
    // 077 = 055, so chmod brings it back to 0700.
    if ((mode.cast<long>() & 077) != 0) {
        o.attr("chmod")(folder, 0700);
    }
    return folder;
}

py::str log_path() {
    return os().attr("path").attr("join")(logs_folder(), "logfile.log");
}

py::str login_name() {
    py::object uid = os().attr("getuid")();
    try {
        return py::module_::import("pwd").attr("getpwuid")(uid).attr("pw_name");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_KeyError)) {
            throw;
        }
        return py::str(uid);
    }
}

py::str own_option(const char *short_name, const char *long_name, const char *help) {
    py::object parser = py::module_::import("argparse").attr("ArgumentParser")();
    py::object action = parser.attr("add_argument")(short_name, long_name, py::arg("help") = help);
    // parse_known_args returns (namespace, leftovers); index 0 is the namespace, so arguments
    // meant for other options do not fail the parse.
    py::object known = parser.attr("parse_known_args")()[py::int_(0)];
    // dest is the attribute name argparse derives from the long option: "--tcid" gives "tcid".
    py::object value = py::getattr(known, action.attr("dest"));
    // None (option absent) and "" both end in the empty text.
    if (PyUnicode_Check(value.ptr()) && PyUnicode_GetLength(value.ptr()) > 0) {
        return value;
    }
    return py::str("");
}

py::object start_child(py::handle location, const char *name, const std::vector<py::object> &args) {
    py::list argv;
    argv.append(py::module_::import("sys").attr("executable"));
    // No separator is inserted, so location must end with its own.
    argv.append(py::str(location) + py::str(name) + py::str(kLauncherExtension));
    for (const py::object &a : args) {
        argv.append(a);
    }
    return py::module_::import("subprocess").attr("Popen")(argv);
}

py::object Children::start(py::handle location, const char *name, const std::vector<py::object> &args) {
    py::object process = start_child(location, name, args);
    started_.push_back({process, name});
    return process;
}

void Children::wait(py::handle child) {
    py::object code = child.attr("wait")();
    for (const Started &s : started_) {
        // Matched by identity, so the status of a child that start did not record is dropped after
        // waiting.
        if (s.process.is(child)) {
            if (!code.equal(py::int_(0))) {
                failures_.push_back(s.name + " exited with status " + hvx::str_of(code));
            }
            return;
        }
    }
}

int Children::status() const {
    if (failures_.empty()) {
        return 0;
    }
    py::object print = py::module_::import("builtins").attr("print");
    py::object err = py::module_::import("sys").attr("stderr");
    for (const std::string &f : failures_) {
        // Each line reads "<program>: <child> exited with status <code>".
        print(py::str(program_ + ": " + f), py::arg("file") = err);
    }
    return 1;
}

}  // namespace hvx::programs
