// Building blocks of the small leaf elements of the report (run and init
// information, suite parameters, results-service data).
//
// Most of these elements are a tag, a few fields filled from named values,
// and a set_args that validates its named values and then copies the keys
// it lists. Those three shapes are written here once; each element module
// only names its class, tag, fields and rules.
#pragma once

#include <pybind11/pybind11.h>

#include "hvx/pyclass.hpp"
#include "hvx/signature.hpp"

#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace hvx {

// An interned text, for names used as field or dictionary keys on every call.
py::str interned(const char *text);

// The base report element class.
py::object brastel_class();

// The interpreter's text and boolean types, as argument-spec type entries.
py::object text_type();
py::object bool_type();

// setattr(obj, name, value), raising the interpreter's error.
void set_field(py::handle obj, py::handle name, py::handle value);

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

    // `kwargs` is a dictionary, or None where the constructor takes no values.
    void operator()(py::handle self, py::handle kwargs) const;

  private:
    enum class Kind { Fixed, Named, Made, Now };
    struct Entry {
        py::str name;
        py::object value;
        Kind kind;
    };
    std::vector<Entry> entries_;
};

// The set_args of elements that validate: every rule is optional with a
// single type; the named values go through Lunteg.validate, and only when
// the whole call passes is each listed key that is present copied, in rule
// order, a None included. Keys no rule lists are ignored.
class ValidatedCopy {
  public:
    // Where a key's value goes: the field of the same name, or the entry of
    // the same name in the element's start-tag attributes.
    enum class Into { Field, Attribute };
    struct Rule {
        const char *key;
        py::object type;
        Into into = Into::Field;
    };

    explicit ValidatedCopy(std::vector<Rule> rules);
    void operator()(py::handle self, py::handle kwargs) const;

  private:
    py::object validate_;  // Lunteg.validate
    py::tuple spec_args_;  // (args_def,)
    std::vector<std::pair<py::str, Into>> keys_;
    py::str attrs_name_;
};

// Operations that take named values only. A positional value, as for an
// interpreter function `def op(self, **kwargs)`, is refused with the
// interpreter's own argument error. `f(self, kwargs)`.
template <typename F>
void def_named_only(py::handle cls, const char *clsname, const char *name, F &&f, const char *doc) {
    Signature sig(std::string(clsname) + "." + name, {}, true);
    auto body = [sig = std::move(sig), f = std::forward<F>(f)](py::object self, py::args args,
                                                               py::kwargs kwargs) {
        py::dict named;
        sig.bind(args, kwargs, &named);
        f(self, named);
    };
    if (std::string(name) == "__init__") {
        def_init(cls, std::move(body), py::doc(doc));
    } else {
        def(cls, name, std::move(body), py::doc(doc));
    }
}

// A constructor without arguments: any value, positional or named, is
// refused with the interpreter's own argument error. `f(self)`.
template <typename F>
void def_no_arg_init(py::handle cls, const char *clsname, F &&f) {
    Signature sig(std::string(clsname) + ".__init__", {});
    def_init(cls, [sig = std::move(sig), f = std::forward<F>(f)](py::object self, py::args args,
                                                                 py::kwargs kwargs) {
        sig.bind(args, kwargs);
        f(self);
    });
}

// set_args(**kwargs) running `copy`.
void def_validated_set_args(py::handle cls, const char *clsname, ValidatedCopy copy, const char *doc);

// A named datum written as one element: the attribute "name" and the value
// as its text. The same class shape serves the user-defined values of run
// information and the global attributes of the results-service record;
// only the tag and the class name differ. The class derives from the base
// element directly and is stored in `m`.
py::object make_named_value_class(py::module_ &m, const char *clsname, const char *tag, const char *doc);

}  // namespace hvx
