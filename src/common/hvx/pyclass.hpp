// Interpreter classes made from C++.
//
// Report elements and server classes are ordinary interpreter classes built
// with type(name, bases, namespace): their instances keep all state in
// __dict__ (whose first-assignment order is the XML child order), they accept
// interpreter bases and interpreter subclasses that never call a base
// constructor. pybind11's class_ can do none of that, so these helpers attach
// pybind11 functions to classes that pybind11 did not make.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <utility>

namespace py = pybind11;

namespace hvx {

using Field = std::pair<const char *, py::object>;

// Full dotted name of the module being initialised ("kelvor.halvex.x.y").
std::string module_name(const py::module_ &m);

// `from module import name`, raising the interpreter's errors unchanged.
// It imports on every call: use it at load time. For a helper read on every
// use (one that tests replace), keep an hvx::ModuleAttr (hvx/fastpath.hpp).
py::object import_attr(const char *module, const char *name);

// type(name, bases, namespace) with the fields in declaration order and
// __module__ set to the module's dotted name; the class is stored in the
// module under its name. Empty bases mean the plain object base.
py::object make_class(py::module_ &m, const char *name, py::tuple bases = py::tuple(),
                      std::initializer_list<Field> fields = {}, const char *doc = nullptr);

// Attach f as a method: f takes py::object self first.
template <typename F, typename... Extra>
void def(py::handle cls, const char *name, F &&f, const Extra &...extra) {
    py::cpp_function fn(std::forward<F>(f), py::name(name), py::is_method(cls), extra...);
    py::setattr(cls, name, fn);
}

// Attach f as __init__. pybind11 treats any function named "__init__" as a
// constructor of a pybind11 class and refuses our instances, so the function
// carries another name and is only stored under __init__.
template <typename F, typename... Extra>
void def_init(py::handle cls, F &&f, const Extra &...extra) {
    py::cpp_function fn(std::forward<F>(f), py::name("_init"), py::is_method(cls), extra...);
    py::setattr(cls, "__init__", fn);
}

// Attach f as a class-level operation (classmethod): f takes the class first.
template <typename F, typename... Extra>
void def_classmethod(py::handle cls, const char *name, F &&f, const Extra &...extra) {
    py::cpp_function fn(std::forward<F>(f), py::name(name), extra...);
    py::setattr(cls, name, py::module_::import("builtins").attr("classmethod")(fn));
}

// Attach f as a static operation.
template <typename F, typename... Extra>
void def_static(py::handle cls, const char *name, F &&f, const Extra &...extra) {
    py::cpp_function fn(std::forward<F>(f), py::name(name), extra...);
    py::setattr(cls, name, py::module_::import("builtins").attr("staticmethod")(fn));
}

// A module-level function.
template <typename F, typename... Extra>
void def_function(py::module_ &m, const char *name, F &&f, const Extra &...extra) {
    m.def(name, std::forward<F>(f), extra...);
}

// Raise an interpreter exception instance as it is (not converted to
// RuntimeError, not re-instantiated).
[[noreturn]] void raise(py::handle exc);

// Raise TypeError / AttributeError etc. with a message, as the interpreter does.
[[noreturn]] void raise_type_error(const std::string &msg);

// The C-string forms below make and hash a new text on every call: fine at
// load time or once per request; on per-element paths use the hvx::Name
// forms of hvx/fastpath.hpp.
// "Has a field": a lookup of the name on the object succeeds. Only the
// missing-attribute error means absence; any other error propagates
// (py::hasattr would swallow it).
bool has_field(py::handle obj, const char *name);

// getattr(obj, name, dflt) with the same rule as has_field.
py::object get_field(py::handle obj, const char *name, py::handle dflt);

// f(*args, **mapping). pybind11's own ** unpacking silently accepts none and
// non-mappings; the interpreter refuses them with TypeError.
py::object call_with_mapping(py::handle f, py::handle mapping, py::tuple args = py::tuple());

// fmt % args through the interpreter (printf-style substitution).
py::str percent(const char *fmt, py::handle args);

// The interpreter's text form (str) and printed form (repr) as std::string.
std::string str_of(py::handle obj);
std::string repr_of(py::handle obj);

// logging.getLogger(name), importing logging on each call. On a per-call
// path keep hvx::ModuleAttr("logging", "getLogger") in the module's kit.
py::object logger(const std::string &name);

}  // namespace hvx
