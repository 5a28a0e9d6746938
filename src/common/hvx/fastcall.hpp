// Operations called through the interpreter's vectorcall protocol.
//
// pybind11 dispatch costs a tuple, a dictionary and its overload machinery on
// every call: noticeable for operations that run on every request (the
// validator, the call-logging wrapper) or for every element. An operation
// attached with these helpers is a built-in function of the interpreter
// taking its arguments as a C array (METH_FASTCALL | METH_KEYWORDS); the C++
// body gets them as FastArgs and returns a py::object (or nothing, for none).
//
// The body may throw py::error_already_set (the interpreter's error goes to
// the caller unchanged) or a pybind11 builtin exception (py::type_error...).
// On paths where an error is expected often, set it with PyErr_SetObject and
// throw hvx::ErrorSet instead: it skips fetching and normalising the error.
// Cheaper still, where the error is an ordinary outcome (a refused request),
// set it and return an empty py::object: no C++ exception is thrown at all.
//
//     hvx::def_fast(cls, "size", [names](py::handle self, hvx::FastArgs args) {
//         args.expect_none("size");
//         return py::object(py::int_(1));
//     });
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <initializer_list>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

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
};

// Thrown by a body that has already set the interpreter's error.
struct ErrorSet {};

namespace detail {

template <typename F>
struct FastHolder {
    PyMethodDef def{};
    std::string name;
    std::string doc;
    F body;
};

template <typename F>
PyObject *fast_trampoline(PyObject *capsule, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    auto *holder = static_cast<FastHolder<F> *>(PyCapsule_GetPointer(capsule, nullptr));
    try {
        FastArgs fast{args, nargs, kwnames};
        if constexpr (std::is_void_v<decltype(holder->body(fast))>) {
            holder->body(fast);
            Py_RETURN_NONE;
        } else {
            py::object result = holder->body(fast);
            if (!result && PyErr_Occurred() == nullptr) {
                PyErr_SetString(PyExc_SystemError, "a fast operation returned no value and set no error");
            }
            return result.release().ptr();
        }
    } catch (ErrorSet &) {
        return nullptr;
    } catch (py::error_already_set &e) {
        e.restore();
        return nullptr;
    } catch (py::builtin_exception &e) {
        e.set_error();
        return nullptr;
    } catch (std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
}

template <typename F>
void fast_free(PyObject *capsule) {
    delete static_cast<FastHolder<F> *>(PyCapsule_GetPointer(capsule, nullptr));
}

}  // namespace detail

// A built-in function object running body(FastArgs). `module` names it in
// its __module__.
template <typename F>
py::object fast_function(const char *name, F body, const char *doc = nullptr, const char *module = nullptr) {
    using Holder = detail::FastHolder<std::decay_t<F>>;
    auto holder = std::make_unique<Holder>(Holder{{}, name, doc != nullptr ? doc : "", std::move(body)});
    holder->def.ml_name = holder->name.c_str();
    holder->def.ml_meth = reinterpret_cast<PyCFunction>(
        reinterpret_cast<void (*)()>(&detail::fast_trampoline<std::decay_t<F>>));
    holder->def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
    holder->def.ml_doc = doc != nullptr ? holder->doc.c_str() : nullptr;
    PyObject *capsule = PyCapsule_New(holder.get(), nullptr, &detail::fast_free<std::decay_t<F>>);
    if (capsule == nullptr) {
        throw py::error_already_set();
    }
    PyMethodDef *def = &holder.release()->def;
    py::object owner = py::reinterpret_steal<py::object>(capsule);
    py::object module_name = module != nullptr ? py::object(py::str(module)) : py::object(py::none());
    PyObject *fn = PyCFunction_NewEx(def, owner.ptr(), module_name.ptr());
    if (fn == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(fn);
}

// Attach body(self, FastArgs) as a method: it binds to the instance as an
// interpreter function does; `args` holds the values after self.
template <typename F>
void def_fast(py::handle cls, const char *name, F body, const char *doc = nullptr) {
    auto call = [body = std::move(body)](FastArgs args) {
        FastArgs rest{args.args + 1, args.nargs - 1, args.kwnames};
        return body(py::handle(args.args[0]), rest);
    };
    py::object fn = fast_function(name, std::move(call), doc);
    PyObject *method = PyInstanceMethod_New(fn.ptr());
    if (method == nullptr) {
        throw py::error_already_set();
    }
    py::setattr(cls, name, py::reinterpret_steal<py::object>(method));
}

// Attach body(cls, FastArgs) as a class-level operation (classmethod).
template <typename F>
void def_fast_classmethod(py::handle cls, const char *name, F body, const char *doc = nullptr) {
    auto call = [body = std::move(body)](FastArgs args) {
        FastArgs rest{args.args + 1, args.nargs - 1, args.kwnames};
        return body(py::handle(args.args[0]), rest);
    };
    py::object fn = fast_function(name, std::move(call), doc);
    PyObject *method = PyClassMethod_New(fn.ptr());
    if (method == nullptr) {
        throw py::error_already_set();
    }
    py::setattr(cls, name, py::reinterpret_steal<py::object>(method));
}

}  // namespace hvx
