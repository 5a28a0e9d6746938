// The slice of the run's log file that belongs to one element.
//
// A log-file reference (an element with `filepath` and an `attrs` dictionary
// holding "begin" and "size") marks where an element's output lies in the
// log: "begin" is the file's size when the element started, "size" the bytes
// written until it stopped. Every element that records a slice uses these
// two operations, so the fallbacks are the same everywhere:
//
//   - a size query that fails for any ordinary reason (file missing or
//     unreadable, the helper unreachable, the path unreadable) gives
//     "begin" 0 at the start and a file size of -1 at the stop ("size" is
//     then -1 minus "begin");
//   - a "begin" that does not convert to a whole number (none, or text that
//     is not a number, as a request's logfile values may hold) leaves "size"
//     as it was: the stop never fails over it, so the element's context can
//     still be closed.
//
// Interrupts and exit requests always propagate. A reference whose `attrs`
// is none (TypeError) or holds no "begin" (KeyError) is a fault of the
// element, not of the log, and propagates too.
#pragma once

#include <pybind11/pybind11.h>

#include "hvx/fastpath.hpp"

namespace py = pybind11;

namespace hvx {

// Sets attrs["begin"] of `logfile` (in place) to the size of the file at
// `filepath`, or 0 when the query fails. `get_file_size` is the package's
// size query (kelvor.halvex.utils), read at this call. Sets nothing else:
// the caller stores `filepath` itself.
void record_log_begin(const ModuleAttr &get_file_size, py::handle logfile, py::handle filepath);

// Sets attrs["size"] of `logfile` to the size of the file at its `filepath`
// (-1 when the query fails) minus "begin" read as a whole number, as int()
// reads it (so the text "100" and 100.9 both give 100). The size is queried
// first. A "begin" that does not convert leaves "size" unchanged.
void record_log_size(const ModuleAttr &get_file_size, py::handle logfile);

}  // namespace hvx
