// Operations called through the interpreter's vectorcall protocol.
//
// pybind11 dispatch costs a tuple, a dictionary and its overload machinery on
// every call: noticeable for operations that run on every request (the
// validator, the call-logging wrapper) or for every element. Every module
// attaches such operations with the helpers here, and they all make objects
// of one operation type:
//
//   - called through vectorcall, the body gets the caller's arguments as a C
//     array (FastArgs), without a tuple or a dictionary being made;
//   - a method descriptor, as an interpreter function is: a call through an
//     instance (and the constructor's call of __init__) reaches the body
//     without a bound method being made, while interpreter subclasses,
//     super() and calls through the class work as for a function defined in
//     the class body;
//   - a call through the class without an instance fails with the
//     interpreter's TypeError before the body runs: the body may always use
//     its first argument. As with an interpreter function, that argument may
//     be an object of any class; the body reads it through the interpreter,
//     so an object without the fields it needs fails as the same logic
//     written at interpreter level would.
//
// The body may throw py::error_already_set (the interpreter's error goes to
// the caller unchanged) or a pybind11 builtin exception (py::type_error...).
// On paths where an error is expected often, set it with PyErr_SetObject and
// throw hvx::ErrorSet instead: it skips fetching and normalising the error.
// Cheaper still, where the error is an ordinary outcome (a refused request),
// set it and return an empty py::object: no C++ exception is thrown at all.
//
//     hvx::def_fast(cls, "size", [names](py::handle self, hvx::FastArgs args) {
//         args.expect_none("Cls.size");
//         return py::object(py::int_(1));
//     });
//
// Bodies that want their parameters bound (with defaults, or **kwargs) use
// def_bound with a Binder; named-values-only operations use def_keywords.
#pragma once

#include <pybind11/pybind11.h>

#include "hvx/signature.hpp"

#include <array>
#include <exception>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace hvx {

// The arguments of one fast call: positional values, then the values of the
// keyword names in `kwnames` (a tuple, or null when there are none).
struct FastArgs {
    PyObject *const *args;
    Py_ssize_t nargs;
    PyObject *kwnames;

    Py_ssize_t size() const {
        return nargs;
    }
    py::handle operator[](Py_ssize_t i) const {
        return args[i];
    }
    Py_ssize_t keyword_count() const {
        return kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    }
    py::handle keyword_name(Py_ssize_t i) const {
        return PyTuple_GET_ITEM(kwnames, i);
    }
    py::handle keyword_value(Py_ssize_t i) const {
        return args[nargs + i];
    }

    // The positional values as a tuple, the keyword values as a new dict.
    py::tuple positional() const;
    py::dict keywords() const;

    // Bind required parameters that may come by position or by name, as the
    // interpreter binds a method `def op(self, a, b)`: out[i] receives the
    // value of names[i]. A wrong call raises the interpreter's TypeError
    // (too many values, unexpected or repeated name, missing value), its
    // message naming `qualname` ("Cls.op") and counting self.
    void bind(const char *qualname, std::initializer_list<const char *> names, py::handle *out) const;

    // As bind for a method that takes nothing after self.
    void expect_none(const char *qualname) const {
        bind(qualname, {}, nullptr);
    }

    // Refuse positional values after self with the interpreter's error;
    // named values are the body's to read.
    void expect_no_positional(const char *qualname) const {
        if (nargs > 0) {
            FastArgs{args, nargs, nullptr}.expect_none(qualname);
        }
    }
};

// Thrown by a body that has already set the interpreter's error.
struct ErrorSet {};

namespace detail {

// What the first argument of an operation is: the instance (a method) or
// the class (a classmethod).
enum class Receiver { Instance, Class };

// The operation object. The body and the code that runs and frees it are
// the attaching module's own; the type is shared.
struct OperationObject {
    PyObject_HEAD vectorcallfunc vectorcall;
    void *body;
    void (*destroy)(void *);
    PyObject *name;
    PyObject *qualname;
    PyObject *doc;
    PyObject *module;
    Receiver receiver;
};

// Sets the interpreter's error for a call without its instance (or class).
PyObject *missing_receiver(const OperationObject *op);

// Sets the interpreter's error for a C++ exception leaving a body.
void set_error_from_current();

template <typename F>
PyObject *operation_call(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    auto *op = reinterpret_cast<OperationObject *>(callable);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs < 1) {
        return missing_receiver(op);
    }
    F &body = *static_cast<F *>(op->body);
    try {
        FastArgs rest{args + 1, nargs - 1, kwnames};
        if constexpr (std::is_void_v<decltype(body(py::handle(args[0]), rest))>) {
            body(py::handle(args[0]), rest);
            Py_RETURN_NONE;
        } else {
            py::object result = body(py::handle(args[0]), rest);
            if (!result && PyErr_Occurred() == nullptr) {
                PyErr_SetString(PyExc_SystemError, "a fast operation returned no value and set no error");
            }
            return result.release().ptr();
        }
    } catch (...) {
        set_error_from_current();
        return nullptr;
    }
}

// A new operation object of the shared type holding `body`.
py::object new_operation(py::handle cls, const char *name, const char *doc, Receiver receiver, void *body,
                         void (*destroy)(void *), vectorcallfunc call);

template <typename F>
py::object make_operation(py::handle cls, const char *name, F body, const char *doc, Receiver receiver) {
    using Body = std::decay_t<F>;
    auto held = std::make_unique<Body>(std::move(body));
    py::object op = new_operation(
        cls, name, doc, receiver, held.get(), [](void *p) { delete static_cast<Body *>(p); },
        &operation_call<Body>);
    held.release();
    return op;
}

}  // namespace detail

// Attach body(self, FastArgs) as the method `name` of `cls`; `args` holds
// the values after self. The body returns a py::object, or nothing (None).
template <typename F>
void def_fast(py::handle cls, const char *name, F body, const char *doc = nullptr) {
    py::setattr(cls, name,
                detail::make_operation(cls, name, std::move(body), doc, detail::Receiver::Instance));
}

// As def_fast, returning the operation instead of attaching it (to wrap it
// first, with a decorator say).
template <typename F>
py::object fast_method(py::handle cls, const char *name, F body, const char *doc = nullptr) {
    return detail::make_operation(cls, name, std::move(body), doc, detail::Receiver::Instance);
}

// Attach body(cls, FastArgs) as a class-level operation (classmethod).
template <typename F>
void def_fast_classmethod(py::handle cls, const char *name, F body, const char *doc = nullptr) {
    py::object op = detail::make_operation(cls, name, std::move(body), doc, detail::Receiver::Class);
    PyObject *method = PyClassMethod_New(op.ptr());
    if (method == nullptr) {
        throw py::error_already_set();
    }
    py::setattr(cls, name, py::reinterpret_steal<py::object>(method));
}

// Binds a call's arguments to positional-or-keyword parameters (and, with
// var_keyword, the other names to a dictionary). Calls with positional
// values only are bound directly; any other call goes through
// hvx::Signature, which gives the interpreter's own errors.
class Binder {
  public:
    static constexpr std::size_t kMaxParams = 7;

    Binder(std::string qualname, std::vector<Signature::Param> params = {}, bool var_keyword = false);

    struct Bound {
        std::array<py::object, kMaxParams> values;
        // The named values no parameter takes; made only for var_keyword.
        py::dict rest = py::reinterpret_steal<py::dict>(py::handle());
    };

    Bound bind(const FastArgs &args) const;

  private:
    bool names_a_param(PyObject *kwnames) const;

    Signature sig_;
    bool var_keyword_;
    std::array<py::str, kMaxParams> names_;
    Py_ssize_t count_ = 0;
    Py_ssize_t required_ = 0;
    std::array<py::object, kMaxParams> dflt_;
};

// Attach body(self, Binder::Bound &) as the method `name` of `cls`; it
// returns a py::object or nothing (None).
template <typename F>
void def_bound(py::handle cls, const char *name, Binder binder, F &&body, const char *doc = nullptr) {
    def_fast(
        cls, name,
        [binder = std::move(binder), body = std::forward<F>(body)](py::handle self, FastArgs args) {
            Binder::Bound bound = binder.bind(args);
            using R = decltype(body(self, bound));
            if constexpr (std::is_void_v<R>) {
                body(self, bound);
                return py::object(py::none());
            } else {
                return py::object(body(self, bound));
            }
        },
        doc);
}

// Attach f(self, kwargs) as a method taking named values only: a positional
// value is refused with the interpreter's own argument error.
template <typename F>
void def_keywords(py::handle cls, const char *method, std::string qualname, F &&f,
                  const char *doc = nullptr) {
    def_bound(
        cls, method, Binder(std::move(qualname), {}, true),
        [f = std::forward<F>(f)](py::handle self, Binder::Bound &b) {
            return f(py::reinterpret_borrow<py::object>(self), b.rest);
        },
        doc);
}

// Attach f(self, kwargs) as a constructor taking named values only.
template <typename F>
void def_keywords_init(py::handle cls, std::string qualname, F &&f) {
    def_bound(cls, "__init__", Binder(std::move(qualname), {}, true),
              [f = std::forward<F>(f)](py::handle self, Binder::Bound &b) {
                  f(py::reinterpret_borrow<py::object>(self), b.rest);
              });
}

// Attach f(self, values) as a constructor with the parameters of `binder`.
template <typename F>
void def_bound_init(py::handle cls, Binder binder, F &&f) {
    def_bound(cls, "__init__", std::move(binder),
              [f = std::forward<F>(f)](py::handle self, Binder::Bound &b) {
                  f(py::reinterpret_borrow<py::object>(self), b.values);
              });
}

// Attach f(self, values) as a constructor, the values bound by `sig`, for
// any number of parameters: the call goes through the signature's binding.
template <typename F>
void def_bound_init(py::handle cls, Signature sig, F &&f) {
    def_fast(cls, "__init__", [sig = std::move(sig), f = std::forward<F>(f)](py::handle self, FastArgs args) {
        f(py::reinterpret_borrow<py::object>(self),
          sig.bind(py::reinterpret_steal<py::args>(args.positional().release()),
                   py::reinterpret_steal<py::kwargs>(args.keywords().release())));
    });
}

}  // namespace hvx
