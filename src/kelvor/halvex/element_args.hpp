// What the report elements' set_args share: binding keyword-only calls,
// running the validator and copying the keys that are present onto fields.
//
// Header-only and stateless: every module that includes it keeps its own
// interpreter objects (validator, specs, interned names) in a kit captured by
// its functions, released with the module's classes.
#pragma once

#include <pybind11/pybind11.h>
#include <structmember.h>

#include "hvx/fastpath.hpp"
#include "hvx/pyclass.hpp"
#include "hvx/signature.hpp"

#include <array>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace elementargs {

// An interned name: attribute and key lookups with it hit the interpreter's
// fast paths.
inline py::str name(const char *text) {
    PyObject *s = PyUnicode_InternFromString(text);
    if (s == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(s);
}

inline std::vector<py::str> names(std::initializer_list<const char *> texts) {
    std::vector<py::str> out;
    out.reserve(texts.size());
    for (const char *text : texts) {
        out.push_back(name(text));
    }
    return out;
}

// One validator rule (name, mandatory flag, types[, permitted values]).
inline py::tuple rule(const char *key, int flag, py::object types) {
    return py::make_tuple(name(key), flag, std::move(types));
}
inline py::tuple rule(const char *key, int flag, py::object types, py::object options) {
    return py::make_tuple(name(key), flag, std::move(types), std::move(options));
}

// Lunteg.validate(spec, **kwargs), called through the interpreter so that
// its own binding rules apply to the caller's names.
inline void validate(py::handle validator, py::handle spec, py::handle kwargs) {
    hvx::call_with_mapping(validator, kwargs, py::make_tuple(spec));
}

// The value under `key`, or a null handle when the key is absent.
inline py::handle lookup(py::handle kwargs, py::handle key) {
    PyObject *found = PyDict_GetItemWithError(kwargs.ptr(), key.ptr());
    if (found == nullptr && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return found;
}

inline void set_field(py::handle self, py::handle key, py::handle value) {
    if (PyObject_SetAttr(self.ptr(), key.ptr(), value.ptr()) != 0) {
        throw py::error_already_set();
    }
}

inline py::object get_field(py::handle self, py::handle key) {
    PyObject *value = PyObject_GetAttr(self.ptr(), key.ptr());
    if (value == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(value);
}

// The keyword value `key` when given, else `dflt`.
inline py::object value_or(py::handle kwargs, py::handle key, py::handle dflt) {
    py::handle found = lookup(kwargs, key);
    return py::reinterpret_borrow<py::object>(found ? found : dflt);
}

// Each key of `keys` present in kwargs, in that order, onto the field of
// the same name; presence decides, not truth (none is stored too).
inline void store_present(py::handle self, py::handle kwargs, const std::vector<py::str> &keys) {
    for (const py::str &key : keys) {
        py::handle value = lookup(kwargs, key);
        if (value) {
            set_field(self, key, value);
        }
    }
}

// Operations made straight on the interpreter's fast calling convention.
//
// pybind11's dispatcher costs more per call than an interpreter function
// does (a tuple and a dictionary made, every argument converted), which for
// constructors and set_args that run once per element or request would make
// the C++ version slower than the same logic written at interpreter level.
// These operations are builtin functions with the fast calling convention,
// bound to instances like methods: the call reaches the body with the
// caller's arguments as they are.

// Binds a call's arguments to positional-or-keyword parameters (and, with
// var_keyword, the other names to a dictionary). Calls with positional
// values only are bound directly; any other call goes through
// hvx::Signature, which gives the interpreter's own errors.
class Binder {
  public:
    static constexpr std::size_t kMaxParams = 3;

    Binder(std::string qualname, std::vector<hvx::Signature::Param> params = {}, bool var_keyword = false)
        : sig_(qualname, params, var_keyword), var_keyword_(var_keyword) {
        if (params.size() > kMaxParams) {
            throw std::logic_error("too many parameters for a fast operation");
        }
        count_ = static_cast<Py_ssize_t>(params.size());
        for (std::size_t i = 0; i < params.size(); ++i) {
            dflt_[i] = params[i].dflt;
            names_[i] = name(params[i].name);
            if (!params[i].dflt) {
                required_ = static_cast<Py_ssize_t>(i) + 1;
            }
        }
    }

    struct Bound {
        std::array<py::object, kMaxParams> values;
        // The named values no parameter takes; made only for var_keyword.
        py::dict rest = py::reinterpret_steal<py::dict>(py::handle());
    };

    // `args` and `nargs` without the instance.
    Bound bind(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) const {
        Bound out;
        Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
        if (nargs <= count_ && nargs >= required_ &&
            (nkw == 0 || (var_keyword_ && !names_a_param(kwnames)))) {
            for (Py_ssize_t i = 0; i < count_; ++i) {
                out.values[i] = py::reinterpret_borrow<py::object>(i < nargs ? args[i] : dflt_[i].ptr());
            }
            if (var_keyword_) {
                out.rest = py::dict();
            }
            for (Py_ssize_t i = 0; i < nkw; ++i) {
                if (PyDict_SetItem(out.rest.ptr(), PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) != 0) {
                    throw py::error_already_set();
                }
            }
            return out;
        }
        py::tuple positional(nargs);
        for (Py_ssize_t i = 0; i < nargs; ++i) {
            positional[i] = py::reinterpret_borrow<py::object>(args[i]);
        }
        py::dict named;
        for (Py_ssize_t i = 0; i < nkw; ++i) {
            named[PyTuple_GET_ITEM(kwnames, i)] = py::reinterpret_borrow<py::object>(args[nargs + i]);
        }
        std::vector<py::object> values = sig_.bind(py::reinterpret_borrow<py::args>(positional),
                                                   py::reinterpret_borrow<py::kwargs>(named), &out.rest);
        for (Py_ssize_t i = 0; i < count_; ++i) {
            out.values[i] = std::move(values[i]);
        }
        return out;
    }

  private:
    bool names_a_param(PyObject *kwnames) const {
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k) {
            PyObject *given = PyTuple_GET_ITEM(kwnames, k);
            for (Py_ssize_t i = 0; i < count_; ++i) {
                if (given == names_[i].ptr() || PyUnicode_Compare(given, names_[i].ptr()) == 0) {
                    return true;
                }
            }
        }
        return false;
    }

    hvx::Signature sig_;
    bool var_keyword_;
    std::array<py::str, kMaxParams> names_;
    Py_ssize_t count_ = 0;
    Py_ssize_t required_ = 0;
    std::array<py::object, kMaxParams> dflt_;
};

namespace detail {

// An operation object: called like a function, bound to an instance like an
// interpreter function (a method descriptor, so a call through an instance
// or a constructor's __init__ passes the instance without making a bound
// method first).
struct OpObject {
    PyObject_HEAD vectorcallfunc vectorcall;
    void *op;
    void (*destroy)(void *);
    PyObject *name;
    PyObject *qualname;
    PyObject *doc;
};

inline void op_dealloc(PyObject *self) {
    auto *o = reinterpret_cast<OpObject *>(self);
    if (o->destroy != nullptr && o->op != nullptr) {
        o->destroy(o->op);
    }
    Py_XDECREF(o->name);
    Py_XDECREF(o->qualname);
    Py_XDECREF(o->doc);
    PyTypeObject *type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

inline PyObject *op_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

inline PyObject *op_get_text(PyObject *self, void *which) {
    auto *o = reinterpret_cast<OpObject *>(self);
    PyObject *value = which == nullptr ? o->name : (which == &op_get_text ? o->qualname : o->doc);
    if (value == nullptr) {
        Py_RETURN_NONE;
    }
    Py_INCREF(value);
    return value;
}

inline PyObject *op_repr(PyObject *self) {
    return PyUnicode_FromFormat("<operation %U>", reinterpret_cast<OpObject *>(self)->qualname);
}

// A new operation type. Each operation gets a type of its own: a shared
// one would have to be kept somewhere for the module's lifetime, and a
// module being initialised is not yet reachable from its classes.
inline py::object op_type() {
    static PyMemberDef members[] = {
        {"__vectorcalloffset__", T_PYSSIZET, offsetof(OpObject, vectorcall), READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr},
    };
    static PyGetSetDef getset[] = {
        {"__name__", op_get_text, nullptr, nullptr, nullptr},
        {"__qualname__", op_get_text, nullptr, nullptr, reinterpret_cast<void *>(&op_get_text)},
        {"__doc__", op_get_text, nullptr, nullptr, reinterpret_cast<void *>(&op_dealloc)},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void *>(&op_dealloc)},
        {Py_tp_call, reinterpret_cast<void *>(&PyVectorcall_Call)},
        {Py_tp_descr_get, reinterpret_cast<void *>(&op_descr_get)},
        {Py_tp_members, members},
        {Py_tp_getset, getset},
        {Py_tp_repr, reinterpret_cast<void *>(&op_repr)},
        {0, nullptr},
    };
    // Constant data only: the type spec and its tables are read while the type is
    // made, and the name stays a literal for the type's life.
    PyType_Spec spec{"kelvor.halvex.Operation", static_cast<int>(sizeof(OpObject)), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR, slots};
    py::object type = py::reinterpret_steal<py::object>(PyType_FromSpec(&spec));
    if (!type) {
        throw py::error_already_set();
    }
    return type;
}

template <typename F>
struct FastOp {
    Binder binder;
    F body;
};

template <typename F>
PyObject *call_op(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    auto *o = reinterpret_cast<OpObject *>(callable);
    auto *op = static_cast<FastOp<F> *>(o->op);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    try {
        if (nargs < 1) {
            PyErr_Format(PyExc_TypeError, "%U() missing 1 required positional argument: 'self'", o->qualname);
            return nullptr;
        }
        py::handle self(args[0]);
        Binder::Bound bound = op->binder.bind(args + 1, nargs - 1, kwnames);
        using R = decltype(op->body(self, bound));
        if constexpr (std::is_void_v<R>) {
            op->body(self, bound);
            Py_RETURN_NONE;
        } else {
            return op->body(self, bound).release().ptr();
        }
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (py::builtin_exception &e) {
        e.set_error();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

}  // namespace detail

// Attach body(self, Binder::Bound &) as the method `name` of `cls`; it
// returns a py::object or nothing (None). The body and what it captured live
// as long as the operation object.
template <typename F>
void def_fast(py::handle cls, const char *name, Binder binder, F &&body, const char *doc = "") {
    using Op = detail::FastOp<std::decay_t<F>>;
    py::object type = detail::op_type();
    PyObject *raw = PyType_GenericAlloc(reinterpret_cast<PyTypeObject *>(type.ptr()), 0);
    if (raw == nullptr) {
        throw py::error_already_set();
    }
    py::object holder = py::reinterpret_steal<py::object>(raw);
    auto *o = reinterpret_cast<detail::OpObject *>(raw);
    o->name = py::str(name).release().ptr();
    o->qualname = (py::str(cls.attr("__qualname__")) + py::str(".") + py::str(name)).release().ptr();
    o->doc = doc[0] == '\0' ? nullptr : py::str(doc).release().ptr();
    o->op = new Op{std::move(binder), std::forward<F>(body)};
    o->destroy = [](void *p) {
        delete static_cast<Op *>(p);
    };
    o->vectorcall = &detail::call_op<std::decay_t<F>>;
    py::setattr(cls, name, holder);
}

// Attach f(self, kwargs) as a method taking named values only: a positional
// value is refused with the interpreter's own argument error.
template <typename F>
void def_keywords(py::handle cls, const char *method, std::string qualname, F &&f, const char *doc = "") {
    def_fast(
        cls, method, Binder(std::move(qualname), {}, true),
        [f = std::forward<F>(f)](py::handle self, Binder::Bound &b) {
            return f(py::reinterpret_borrow<py::object>(self), b.rest);
        },
        doc);
}

// Attach f(self, kwargs) as a constructor taking named values only.
template <typename F>
void def_keywords_init(py::handle cls, std::string qualname, F &&f) {
    def_fast(cls, "__init__", Binder(std::move(qualname), {}, true),
             [f = std::forward<F>(f)](py::handle self, Binder::Bound &b) {
                 f(py::reinterpret_borrow<py::object>(self), b.rest);
             });
}

// Attach f(self, values) as a constructor with the parameters of `binder`.
template <typename F>
void def_bound_init(py::handle cls, Binder binder, F &&f) {
    def_fast(cls, "__init__", std::move(binder), [f = std::forward<F>(f)](py::handle self, Binder::Bound &b) {
        f(py::reinterpret_borrow<py::object>(self), b.values);
    });
}

// set_args that validates against a fixed spec and then copies the present
// keys onto fields, in `keys` order.
inline void def_validated_set_args(py::handle cls, std::string qualname, py::handle validator, py::list spec,
                                   std::vector<py::str> keys, const char *doc) {
    def_keywords(
        cls, "set_args", std::move(qualname),
        [validator = py::reinterpret_borrow<py::object>(validator), spec = std::move(spec),
         keys = std::move(keys)](py::object self, py::dict kwargs) {
            validate(validator, spec, kwargs);
            store_present(self, kwargs, keys);
        },
        doc);
}

// `from module import name`, done at each use: for classes of packages that
// load after this module (or whose names appear on first access), so that
// the one in use is whatever the package offers when an element is made.
class LateAttr {
  public:
    LateAttr(const char *module, const char *attr) : module_(name(module)), attr_(name(attr)) {}

    py::object get() const {
        PyObject *mod = PyImport_GetModule(module_.ptr());
        if (mod == nullptr) {
            if (PyErr_Occurred() != nullptr) {
                throw py::error_already_set();
            }
            mod = PyImport_Import(module_.ptr());
            if (mod == nullptr) {
                throw py::error_already_set();
            }
        }
        py::object owner = py::reinterpret_steal<py::object>(mod);
        return get_field(owner, attr_);
    }

    template <typename... Args>
    py::object operator()(const Args &...args) const {
        return hvx::call(get(), args...);
    }

  private:
    py::str module_;
    py::str attr_;
};

// The start-tag attributes of an element as texts, as the base element's
// get_unicode_attrs gives them. When neither that operation nor get_attrs
// is replaced, a dictionary of attributes is converted here directly.
class UnicodeAttrs {
  public:
    explicit UnicodeAttrs(py::handle base)
        : get_unicode_attrs_(base, "get_unicode_attrs"), get_attrs_(base, "get_attrs"), attrs_("attrs") {}

    py::object operator()(py::handle self) const {
        py::object dict = hvx::instance_dict(self);
        if (!get_unicode_attrs_.used_by(self, dict.ptr()) || !get_attrs_.used_by(self, dict.ptr())) {
            return get_unicode_attrs_.call(self);
        }
        py::object attrs = hvx::get_attr(self, attrs_);
        if (!PyDict_CheckExact(attrs.ptr())) {
            return get_unicode_attrs_.call(self);
        }
        py::dict out;
        PyObject *key = nullptr;
        PyObject *value = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(attrs.ptr(), &pos, &key, &value)) {
            py::object text = py::reinterpret_steal<py::object>(PyObject_Str(value));
            if (!text || PyDict_SetItem(out.ptr(), key, text.ptr()) != 0) {
                throw py::error_already_set();
            }
        }
        return std::move(out);
    }

  private:
    hvx::BaseOp get_unicode_attrs_;
    hvx::BaseOp get_attrs_;
    hvx::Name attrs_;
};

}  // namespace elementargs
