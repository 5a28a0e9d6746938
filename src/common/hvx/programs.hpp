// What the demonstration programs share: their logs folder, the start of a
// child program, the reading of their own option and the failure report.
//
// Each program is a process that runs once, so nothing here is on a hot
// path; everything is looked up when it is used.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace py = pybind11;

namespace hvx::programs {

// "new_halvex" in the temporary folder (TMPDIR counts): the server's logs
// folder, where its own log and the reports land.
py::str logs_folder();

// The logs folder, made 0700 when missing. A symbolic link, something that
// is not a folder, or a folder of another user is refused (RuntimeError)
// before anything is started; a folder of ours open to others is closed.
py::str prepare_logs_folder();

// The server's own log in the logs folder: the log file path the programs
// report, which exists while the server runs.
py::str log_path();

// The login name of the running user, else the user id as text.
py::str login_name();

// The value of the program's own option ("-t"/"--tcid", say) read with the
// tolerant parser: the empty text when absent or empty. The parser's help
// option prints the usage and ends the process.
py::str own_option(const char *short_name, const char *long_name, const char *help);

// Starts a program of the chain with the running interpreter: the launcher
// at location + name + the launchers' extension, then `args`. No shell: the
// arguments reach the child as they are.
py::object start_child(py::handle location, const char *name, const std::vector<py::object> &args);

// The children a program started, and those that failed.
class Children {
  public:
    explicit Children(std::string program) : program_(std::move(program)) {}

    py::object start(py::handle location, const char *name, const std::vector<py::object> &args);
    // Waits for the child; a failure is remembered, not raised.
    void wait(py::handle child);
    // 0 when every child succeeded; else each failure is reported on the
    // standard error, naming the child, and the status is 1.
    int status() const;

  private:
    struct Started {
        py::object process;
        std::string name;
    };
    std::string program_;
    std::vector<Started> started_;
    std::vector<std::string> failures_;
};

}  // namespace hvx::programs
