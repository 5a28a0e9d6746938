// What the elements of a test script (steps, sections, subsections,
// testcases and subtests) share beyond the keyword binding of set_args:
// handing a dictionary on to a contained element as named values,
// first-match lookups over child lists and read-only properties.
//
// Header-only and stateless: each module keeps its interpreter objects in a
// kit captured by its functions.
#pragma once

#include <pybind11/pybind11.h>

#include "hvx/fastpath.hpp"
#include "hvx/fields.hpp"
#include "hvx/pyclass.hpp"
#include "hvx/pyops.hpp"
#include "hvx/signature.hpp"

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace scriptkit {

using hvx::contains;
using hvx::equals;
using hvx::truthy;

// A dictionary subclass copied into a plain dictionary, as the
// interpreter's ** does; any other value as it is.
inline py::object plain_mapping(py::handle mapping) {
    if (PyDict_Check(mapping.ptr()) && !PyDict_CheckExact(mapping.ptr())) {
        py::object plain = hvx::steal_or_throw(PyDict_New());
        if (PyDict_Merge(plain.ptr(), mapping.ptr(), 1) != 0) {
            throw py::error_already_set();
        }
        return plain;
    }
    return py::reinterpret_borrow<py::object>(mapping);
}

// f(**mapping): none or a non-mapping fails with the interpreter's
// TypeError.
inline py::object call_named(py::handle f, py::handle mapping) {
    return hvx::call_with_mapping(f, plain_mapping(mapping));
}

// obj.<method>(**mapping).
inline py::object hand_on(py::handle obj, const hvx::Name &method, py::handle mapping) {
    return call_named(hvx::get_attr(obj, method), mapping);
}

using hvx::append;
using hvx::get_item;
using hvx::set_item;

// The first item of `items` for which key_of(item) == wanted, else none.
// `key_of` returns a null object for an item that has no key to compare.
// A plain list is walked by index, re-reading its length at every step: a
// comparison may run interpreter code that changes the list.
template <typename KeyOf>
py::object first_match(py::handle items, py::handle wanted, KeyOf key_of) {
    if (PyList_CheckExact(items.ptr())) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
            py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(items.ptr(), i));
            py::object key = key_of(item);
            if (key && equals(key, wanted)) {
                return item;
            }
        }
        return py::none();
    }
    for (py::handle item : items) {
        py::object key = key_of(item);
        if (key && equals(key, wanted)) {
            return py::reinterpret_borrow<py::object>(item);
        }
    }
    return py::none();
}

// True when `items` is empty or its last item answers true to `isstopped`.
inline bool last_is_stopped(py::handle items, const hvx::Name &isstopped) {
    Py_ssize_t count = PySequence_Length(items.ptr());
    if (count < 0) {
        throw py::error_already_set();
    }
    if (count == 0) {
        return true;
    }
    py::object last = hvx::steal_or_throw(PySequence_GetItem(items.ptr(), count - 1));
    return truthy(hvx::call_method(last, isstopped));
}

// Whether the exception being handled is an ordinary error (not an exit
// request or an interrupt).
inline bool ordinary(const py::error_already_set &e) {
    return e.matches(PyExc_Exception);
}

// --- operations on the interpreter's fast calls -----------------------------------
//
// The element operations are made with hvx::def_fast (no pybind11
// dispatch); these adapters give them the shapes used here.

// The parameter values of one call.
struct Args {
    const py::object *items;
    const py::object &operator[](size_t i) const {
        return items[i];
    }
};

// f(self, rest...), none for an operation that returns nothing.
template <typename F, typename... Rest>
py::object call_with(const F &f, py::object self, const Rest &...rest) {
    if constexpr (std::is_void_v<decltype(f(self, rest...))>) {
        f(self, rest...);
        return py::none();
    } else {
        return py::object(f(self, rest...));
    }
}

// A method with positional-or-keyword parameters (no **kwargs):
// f(self, values), one value per parameter.
template <typename F>
void def_fast(py::handle cls, const char *name, std::string qualname,
              std::vector<hvx::Signature::Param> params, F &&f, const char *doc = "") {
    hvx::def_bound(
        cls, name, hvx::Binder(std::move(qualname), std::move(params)),
        [f = std::forward<F>(f)](py::handle self, hvx::Binder::Bound &bound) {
            return call_with(f, py::reinterpret_borrow<py::object>(self), Args{bound.values.data()});
        },
        doc);
}

// A method taking named values only: f(self, kwargs).
template <typename F>
void def_fast_keywords(py::handle cls, const char *name, std::string qualname, F &&f, const char *doc = "") {
    hvx::def_bound(
        cls, name, hvx::Binder(std::move(qualname), {}, true),
        [f = std::forward<F>(f)](py::handle self, hvx::Binder::Bound &bound) {
            return call_with(f, py::reinterpret_borrow<py::object>(self), bound.rest);
        },
        doc);
}

// A method with positional-or-keyword parameters followed by **kwargs:
// f(self, values, kwargs), kwargs holding the names no parameter takes.
template <typename F>
void def_fast_with_keywords(py::handle cls, const char *name, std::string qualname,
                            std::vector<hvx::Signature::Param> params, F &&f, const char *doc = "") {
    hvx::def_bound(
        cls, name, hvx::Binder(std::move(qualname), std::move(params), true),
        [f = std::forward<F>(f)](py::handle self, hvx::Binder::Bound &bound) {
            return call_with(f, py::reinterpret_borrow<py::object>(self), Args{bound.values.data()},
                             bound.rest);
        },
        doc);
}

// A read-only property whose getter is f(self): the getter is made as an
// operation of the class, then the property takes its place.
template <typename F>
void def_property(py::handle cls, const char *prop, F &&f, const char *doc) {
    std::string qualname = hvx::str_of(py::getattr(cls, "__qualname__")) + "." + prop;
    def_fast(
        cls, prop, std::move(qualname), {},
        [f = std::forward<F>(f)](py::object self, const Args &) { return f(self); }, doc);
    py::object getter = py::getattr(cls, prop);
    py::object property = py::module_::import("builtins").attr("property");
    py::setattr(cls, prop, property(getter, py::none(), py::none(), py::str(doc)));
}

// The steps an element holds in its `zorbels` list: add_zorbel(**kwargs)
// validates the named values against `spec`, makes a step of `step_class`,
// hands it the named values, appends it and returns it; get_zorbel(tsid)
// gives the first step whose id equals `tsid`, or None.
inline void def_steps(py::handle cls, const char *clsname, py::object validate, py::list spec,
                      py::object step_class, const char *add_doc, const char *get_doc) {
    struct Steps {
        py::object validate;
        py::list spec;
        py::object step_class;
        hvx::Name set_args{"set_args"};
        hvx::Name zorbels{"zorbels"};
        hvx::Name id{"id"};
    };
    auto steps = hvx::make_kit<Steps>(Steps{std::move(validate), std::move(spec), std::move(step_class)});
    def_fast_keywords(
        cls, "add_zorbel", std::string(clsname) + ".add_zorbel",
        [steps](py::object self, py::dict kwargs) {
            hvx::validate(steps->validate, steps->spec, kwargs);
            py::object step = hvx::call(steps->step_class);
            hand_on(step, steps->set_args, kwargs);
            append(hvx::get_attr(self, steps->zorbels), step);
            return step;
        },
        add_doc);
    def_fast(
        cls, "get_zorbel", std::string(clsname) + ".get_zorbel", {{"tsid", py::object()}},
        [steps](py::object self, const Args &values) {
            return first_match(hvx::get_attr(self, steps->zorbels), values[0],
                               [&](py::handle step) { return hvx::get_attr(step, steps->id); });
        },
        get_doc);
}

// The read-only properties of an element described by its init information:
// name, description and path (the source file of its cross reference) read
// from it, and module, always ''. `what` names the element in their
// documentation ("testcase").
inline void def_init_info_properties(py::handle cls, const std::string &what) {
    struct Names {
        hvx::Name initinfo{"initinfo"};
        hvx::Name name{"name"};
        hvx::Name description{"description"};
        hvx::Name xref{"xref"};
        hvx::Name file{"file"};
        py::str empty{""};
    };
    auto n = hvx::make_kit<Names>();
    def_property(
        cls, "name",
        [n](py::object self) { return hvx::get_attr(hvx::get_attr(self, n->initinfo), n->name); },
        ("The " + what + "'s title, from its init information.").c_str());
    def_property(
        cls, "description",
        [n](py::object self) { return hvx::get_attr(hvx::get_attr(self, n->initinfo), n->description); },
        ("The " + what + "'s description, from its init information.").c_str());
    def_property(
        cls, "path",
        [n](py::object self) {
            return hvx::get_attr(hvx::get_attr(hvx::get_attr(self, n->initinfo), n->xref), n->file);
        },
        "The source file of the init information's cross reference.");
    def_property(
        cls, "module", [n](py::object) { return n->empty; }, "Always ''.");
}

}  // namespace scriptkit
