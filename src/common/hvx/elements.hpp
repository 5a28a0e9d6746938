// Building blocks of the small leaf elements of the report (run and init
// information, suite parameters, results-service data).
//
// Most of these elements are a tag, a few fields filled from named values,
// and a set_args that validates its named values and then copies the keys
// it lists. Those shapes are written here once; each element module only
// names its class, tag, fields and rules.
//
// The operations are made for the hot path: a container makes one element
// and hands it a request dictionary for every request that records run or
// init information. They are interpreter callables reached through the
// vectorcall protocol, without pybind11's argument dispatch, and they read
// named values where the call delivers them, without making a dictionary.
#pragma once

#include <pybind11/pybind11.h>

#include "hvx/fastcall.hpp"
#include "hvx/fastpath.hpp"
#include "hvx/signature.hpp"

#include <functional>
#include <initializer_list>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace hvx {

// The base report element class.
py::object brastel_class();

// The interpreter's text and boolean types, as argument-spec type entries.
py::object text_type();
py::object bool_type();

// The named values of a call as the vectorcall protocol delivers them: the
// names in a tuple, the values in the array after the positional ones.
class NamedValues {
  public:
    NamedValues() = default;
    NamedValues(PyObject *const *values, PyObject *names) : values_(values), names_(names) {}

    // The value given under `key` (borrowed), or null when it is absent.
    PyObject *find(const Name &key) const;

    // f(first, **these values).
    py::object call_after(py::handle f, py::handle first) const;

  private:
    Py_ssize_t size() const {
        return names_ == nullptr ? 0 : PyTuple_GET_SIZE(names_);
    }

    PyObject *const *values_ = nullptr;
    PyObject *names_ = nullptr;
};

// Operations attached by def_named and def_params are the shared fast
// operations of hvx/fastcall.hpp. Errors of the body propagate unchanged.

// An operation `op(self, **named)`: positional values are refused with the
// interpreter's own argument error. Returns None.
using NamedBody = std::function<void(py::handle self, const NamedValues &named)>;
void def_named(py::handle cls, const char *clsname, const char *name, NamedBody body,
               const char *doc = nullptr);

// An operation `op(self, p1, p2=default, ...)` with positional-or-keyword
// parameters only; the body gets the value of every parameter in order. A
// call that does not fit gets the interpreter's own argument error.
using ParamBody = std::function<py::object(py::handle self, PyObject *const *values)>;
void def_params(py::handle cls, const char *clsname, const char *name, std::vector<Signature::Param> params,
                ParamBody body, const char *doc = nullptr);

// How a constructor fills an element's fields, in order (the order of the
// XML children): a fixed value, a named value with its default, a new
// object made per element, or the current time. Named values that no entry
// lists are ignored.
class FieldPlan {
  public:
    FieldPlan &fixed(const char *name, py::object value);
    FieldPlan &named(const char *name, py::object dflt);
    // factory() for every element, so no two elements share the object.
    FieldPlan &made(const char *name, py::object factory);
    // The clock is read on every use from its module, where a test can fix it.
    FieldPlan &now(const char *name);

    void operator()(py::handle self, const NamedValues &named = NamedValues()) const;

  private:
    enum class Kind { Fixed, Named, Made, Now };
    struct Entry {
        Name name;
        py::object value;
        Kind kind;
    };
    std::vector<Entry> entries_;
    std::shared_ptr<ModuleAttr> clock_;
};

// The set_args of elements that validate: the named values go through
// Lunteg.validate, and only when the whole call passes is each listed key
// that is present copied, a None included. Keys no rule lists are ignored.
class ValidatedCopy {
  public:
    // Where a key's value goes: the field of the same name, or the entry of
    // the same name in the element's start-tag attributes.
    enum class Into { Field, Attribute };
    struct Rule {
        const char *key;
        py::object type;  // a type or a list of types
        Into into = Into::Field;
        int mandatory = 0;
    };

    // Keys are copied in rule order.
    explicit ValidatedCopy(std::vector<Rule> rules);
    // Keys are copied in `order`, which names every rule's key.
    ValidatedCopy(std::vector<Rule> rules, std::initializer_list<const char *> order);
    void operator()(py::handle self, const NamedValues &named) const;

  private:
    py::object validate_;  // Lunteg.validate
    py::object spec_;      // the argument spec
    std::vector<std::pair<Name, Into>> keys_;
    Name attrs_;
};

// set_args(**named) running `copy`.
void def_validated_set_args(py::handle cls, const char *clsname, ValidatedCopy copy, const char *doc);

// A constructor `__init__(self, **named)` that fills the fields by `plan`.
void def_plan_init(py::handle cls, const char *clsname, FieldPlan plan, const char *doc);

// A constructor without arguments that fills the fields by `plan`.
void def_no_arg_init(py::handle cls, const char *clsname, FieldPlan plan);

// A named datum written as one element: the attribute "name" and the value
// as its text. The same class shape serves the user-defined values of run
// information and the global attributes of the results-service record;
// only the tag and the class name differ. The class derives from the base
// element directly and is stored in `m`.
py::object make_named_value_class(py::module_ &m, const char *clsname, const char *tag, const char *doc);

}  // namespace hvx
