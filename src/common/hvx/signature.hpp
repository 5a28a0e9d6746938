// Binding call arguments to named parameters as the interpreter does.
//
// pybind11's own binding reports every mismatch as "incompatible function
// arguments", and its kwargs cannot take a name that is also a parameter.
// Operations whose callers rely on the interpreter's ordinary argument errors
// (missing, unexpected, given twice, too many) take (*args, **kwargs) from
// pybind11 and bind them here.
#pragma once

#include <pybind11/pybind11.h>

#include "hvx/pyclass.hpp"

#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace hvx {

// Positional-or-keyword parameters, optionally followed by **kwargs.
class Signature {
  public:
    struct Param {
        const char *name;
        py::object dflt;  // null: required
    };

    // `qualname` names the operation in messages ("Cls.op"); `implicit`
    // counts the leading parameters filled before binding (self or cls), as
    // the interpreter counts them in its messages.
    Signature(std::string qualname, std::vector<Param> params, bool var_keyword = false, int implicit = 1);

    // The value of every parameter, in parameter order. With var_keyword, the
    // names that no parameter takes go to *rest: `kwargs` itself when no
    // parameter came by name, else a fresh dictionary (kwargs is never
    // changed).
    std::vector<py::object> bind(const py::args &args, const py::kwargs &kwargs,
                                 py::dict *rest = nullptr) const;

  private:
    [[noreturn]] void fail(const char *fmt, py::handle detail) const;

    py::str qualname_;
    std::vector<std::pair<py::str, py::object>> params_;
    bool var_keyword_;
    int implicit_;
    Py_ssize_t required_;
};

// hvx::def_bound_init (hvx/fastcall.hpp) attaches a constructor whose
// values are bound by a Signature.

}  // namespace hvx
