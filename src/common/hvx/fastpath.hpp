// Fast access to interpreter objects from C++.
//
// The operations that run for every element of a report, or on every remote
// request, must not cost more in C++ than the same logic written at
// interpreter level. The usual leaks are names passed as C strings (a new
// text made and hashed on every call), pybind11's argument dispatch for
// calls that never leave C++, modules imported again on every use and the
// cyclic collector walking a growing tree. These helpers close them:
//
//   - Name: an attribute or method name interned once, when the module
//     loads. A module keeps its names (and the objects it looked up at load)
//     in a kit, a struct made once and shared by its functions through
//     hvx::Kit; never in mutable statics, since each module gets its own copy
//     of this library and interpreter objects must die with the module.
//   - get_attr / has_field / get_field / lookup_attr / set_attr by Name.
//   - call / call_method / vectorcall: calls through the interpreter's
//     vectorcall protocol, without pybind11's dispatch.
//   - BaseOp: "does this object's class still use the base's operation?"
//     When it does, the caller runs its C++ code directly; when a subclass
//     (or the instance) replaced it, the caller calls it by name, so that
//     interpreter subclasses keep working exactly as before.
//   - ModuleAttr: an outside helper that tests replace (a clock, a file-size
//     query): its module is imported once at load and the helper is read
//     from the module's namespace on each use, so a replacement takes effect.
//   - GcPause: pauses the cyclic collector while a tree is built.
//
// Beside it: hvx/fastcall.hpp (the one operation type: methods called by
// vectorcall, without pybind11's dispatch, and the binding of their
// arguments), hvx/fields.hpp (request values into element fields, classes
// looked up late), hvx/elements.hpp (the small leaf elements and their
// validate-then-copy set_args), hvx/pyops.hpp (the interpreter's operators
// and recursion check), hvx/valuetext.hpp (the text of a value in the XML
// report) and hvx/logslice.hpp (recording an element's slice of the log).
//
// Example, in a module's init:
//
//     struct Names {
//         hvx::Name tag{"tag"};
//         hvx::Name items{"items"};
//     };
//     auto names = hvx::make_kit<Names>();
//     hvx::def(cls, "size", [names](py::object self) {
//         return py::len(hvx::get_attr(self, names->items));
//     });
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <utility>

namespace py = pybind11;

namespace hvx {

// An interned interpreter text, made when the module loads and kept by the
// module's kit. Dictionaries and attribute lookups compare interned texts by
// identity and reuse their cached hash.
class Name {
  public:
    explicit Name(const char *text);
    PyObject *ptr() const {
        return text_.ptr();
    }
    const py::str &str() const {
        return text_;
    }
    operator py::handle() const {
        return text_;
    }  // NOLINT(google-explicit-constructor)

  private:
    py::str text_;
};

// A module's kit: its names and the objects it looked up at load, made once
// and shared (by copy of the pointer) by the functions that need them. The
// objects are released with the last function that holds the kit.
template <typename T>
using Kit = std::shared_ptr<const T>;

template <typename T, typename... Args>
Kit<T> make_kit(Args &&...args) {
    return std::make_shared<const T>(std::forward<Args>(args)...);
}

// getattr(obj, name).
py::object get_attr(py::handle obj, const Name &name);

// "Has a field": a lookup of the name on the object succeeds. Only the
// missing-attribute error means absence (no error object is made for it on
// ordinary objects); any other error propagates.
bool has_field(py::handle obj, const Name &name);

// getattr(obj, name, dflt), with the has_field rule.
py::object get_field(py::handle obj, const Name &name, py::handle dflt);

// The value of the attribute, or an empty object (`!result`) when absent,
// with the has_field rule.
py::object lookup_attr(py::handle obj, const Name &name);

// setattr(obj, name, value).
void set_attr(py::handle obj, const Name &name, py::handle value);

// The raw pointer of anything a call below accepts as an argument.
inline PyObject *raw(py::handle h) {
    return h.ptr();
}
inline PyObject *raw(PyObject *p) {
    return p;
}
inline PyObject *raw(const Name &n) {
    return n.ptr();
}

// Steal a new reference from the C API, raising the pending error on null.
py::object steal_or_throw(PyObject *result);

// f(args...) by vectorcall. Arguments: py::handle, py::object, Name or
// PyObject*.
template <typename... Args>
py::object call(py::handle f, const Args &...args) {
    // Slot 0 is scratch space the callee may use (ARGUMENTS_OFFSET).
    PyObject *argv[] = {nullptr, raw(args)...};
    return steal_or_throw(
        PyObject_Vectorcall(f.ptr(), argv + 1, sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// obj.name(args...) by vectorcall: the method is looked up as the
// interpreter looks it up (instance, class, subclass replacements).
template <typename... Args>
py::object call_method(py::handle obj, const Name &name, const Args &...args) {
    PyObject *argv[] = {obj.ptr(), raw(args)...};
    return steal_or_throw(PyObject_VectorcallMethod(name.ptr(), argv, 1 + sizeof...(Args), nullptr));
}

// f(*positional, **dict(zip(kwnames, keyword values))): `args` holds the
// positional values followed by the keyword values; `kwnames` is a tuple of
// interned texts (or empty for none).
py::object vectorcall(py::handle f, std::initializer_list<PyObject *> args,
                      py::handle kwnames = py::handle());

// One overridable operation of a base class. Made after the operation was
// attached to the class (hvx::def), it remembers the object the class holds
// under that name.
class BaseOp {
  public:
    BaseOp(py::handle cls, const char *name);

    // The object's class resolves the name to the base's own operation, and
    // the instance holds no attribute of that name in its dictionary. When
    // true, running the C++ code directly is what a call by name would do.
    bool used_by(py::handle obj) const;

    // As used_by, given the instance dictionary already at hand (null for an
    // object without one).
    bool used_by(py::handle obj, PyObject *instance_dict) const;

    // Only the class side of used_by.
    bool used_by_type(PyTypeObject *type) const;

    const Name &name() const {
        return name_;
    }

    // The replacement, called by name: obj.name(args...).
    template <typename... Args>
    py::object call(py::handle obj, const Args &...args) const {
        return call_method(obj, name_, args...);
    }

  private:
    Name name_;
    py::object base_;
};

// The instance dictionary of obj (a new reference), or an empty object when
// the object has none.
py::object instance_dict(py::handle obj);

// A name in a module's namespace that callers (tests, above all) may
// replace: `from module import name` done at each use, cheaply. The module is
// imported when the ModuleAttr is made (at load); each get() reads the name
// from the module's namespace dictionary.
class ModuleAttr {
  public:
    ModuleAttr(const char *module, const char *name);

    // The current value; AttributeError when the module no longer has it.
    py::object get() const;

    template <typename... Args>
    py::object operator()(const Args &...args) const {
        return call(get(), args...);
    }

  private:
    py::object namespace_;  // the module's __dict__
    py::str module_;
    Name name_;
};

// Pauses the cyclic collector for the guard's lifetime when it was enabled,
// and enables it again on every way out, errors included. A guard that finds
// the collector already disabled (an outer guard, or the caller's choice)
// leaves it alone. Building a report tree allocates many tracked objects that
// all stay reachable, so the collections they trigger are pure cost.
class GcPause {
  public:
    GcPause() : paused_(PyGC_Disable() == 1) {}
    ~GcPause() {
        if (paused_) {
            PyGC_Enable();
        }
    }
    GcPause(const GcPause &) = delete;
    GcPause &operator=(const GcPause &) = delete;

    // This guard disabled the collector (it was enabled when it started).
    bool paused() const {
        return paused_;
    }

  private:
    bool paused_;
};

}  // namespace hvx
