/*
 * Turns the fast operations of hvx/fastcall.hpp into the element shapes that element modules ask
 * for. def_named hands a body the keyword part of a vectorcall as NamedValues, and def_params
 * binds positional-or-keyword parameters through ParamOp, falling back to Signature::bind.
 * FieldPlan and ValidatedCopy are callables captured into those operations to fill fields in a
 * constructor or to validate and copy in set_args. make_named_value_class builds one subclass of
 * the base element and attaches __init__, set_args and generate_dom, which share one kit of
 * prebuilt names and helpers.
 */
#include "hvx/elements.hpp"

#include <memory>
#include <stdexcept>
#include <string>

namespace hvx {

// Looked up through import_attr on every call; make_named_value_class calls it once for each class
// it builds.
py::object brastel_class() {
    return import_attr("kelvor.halvex.toplevel.brastel", "Brastel");
}

py::object text_type() {
    // reinterpret_borrow adds a reference to the static type object, so the returned object can be
    // dropped like any other.
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyUnicode_Type));
}

py::object bool_type() {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyBool_Type));
}

// --- named values ------------------------------------------------------------

PyObject *NamedValues::find(const Name &key) const {
    // With zero names (names_ null) both loops are skipped and null is returned. With a repeated
    // name, the first match in tuple order wins.
    const Py_ssize_t n = size();
    // Names written in the caller's code are interned like ours: identity
    // settles most lookups. Keys of a dictionary built at run time (a
    // request's, say) are compared by content.
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Identity pass: a key interned on both sides matches here with no text comparison at all.
        if (PyTuple_GET_ITEM(names_, i) == key.ptr()) {
            return values_[i];
        }
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *name = PyTuple_GET_ITEM(names_, i);
        // Content pass: texts of different lengths are rejected before PyUnicode_Compare runs. For
        // example, a run-time "value" against the interned "value" fails the identity pass, both
        // have length 5, and the compare returns 0.
        if (PyUnicode_GET_LENGTH(name) == PyUnicode_GET_LENGTH(key.ptr()) &&
            PyUnicode_Compare(name, key.ptr()) == 0) {
            return values_[i];
        }
    }
    return nullptr;
}

// The array is laid out as [scratch, first, v0..vn-1], and the call gets argv + 1. With 1 |
// PY_VECTORCALL_ARGUMENTS_OFFSET the callee sees one positional value and then one keyword value
// for each entry of names_. For n = 3, argv[1] is first and argv[2..4] are the values, so the call
// is f(first, k0=v0, k1=v1, k2=v2).
py::object NamedValues::call_after(py::handle f, py::handle first) const {
    const Py_ssize_t n = size();
    // Slot 0 is scratch space the callee may use (ARGUMENTS_OFFSET).
    constexpr Py_ssize_t kSmall = 16;
    PyObject *small[kSmall + 2];
    std::vector<PyObject *> large;
    PyObject **argv = small;
    // Up to 16 named values fit on the stack; more are placed in a heap vector of n + 2 slots with
    // the same layout.
    if (n > kSmall) {
        large.resize(static_cast<size_t>(n) + 2);
        argv = large.data();
    }
    argv[1] = first.ptr();
    for (Py_ssize_t i = 0; i < n; ++i) {
        argv[i + 2] = values_[i];
    }
    return steal_or_throw(PyObject_Vectorcall(f.ptr(), argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, names_));
}

// --- operations on the shared fast calls -------------------------------------------

namespace {

// Gives "Cls.op", the name that argument errors show.
std::string qualified(const char *clsname, const char *name) {
    return std::string(clsname) + "." + name;
}

// The parameters of a def_params operation and its body.
struct ParamOp {
    // Used only on the slow path, to bind the call with the interpreter's rules and errors.
    Signature sig;
    // One entry for each parameter, in order; a null object marks a parameter without a default.
    std::vector<py::object> defaults;  // null: required
    ParamBody body;

    // Three paths. First, exactly one positional value for each parameter and no names: the
    // caller's array goes straight to the body. Second, fewer positional values, no names and at
    // most 8 parameters: the missing tail is filled from the defaults. Anything else goes to
    // Signature::bind. For params (parent) with a null default, a call with no values fails the
    // second path and reaches the slow path, which raises the missing-argument error.
    py::object operator()(py::handle self, const FastArgs &args) const {
        const auto count = static_cast<Py_ssize_t>(defaults.size());
        if (args.kwnames == nullptr && args.nargs == count) {
            return body(self, args.args);
        }
        constexpr Py_ssize_t kSmall = 8;
        if (args.kwnames == nullptr && args.nargs < count && count <= kSmall) {
            PyObject *values[kSmall];
            bool complete = true;
            for (Py_ssize_t i = 0; i < count; ++i) {
                values[i] = i < args.nargs ? args.args[i] : defaults[i].ptr();
                // A required parameter left without a value makes complete false, so the call
                // falls through to the slow path, which reports it.
                complete = complete && values[i] != nullptr;
            }
            if (complete) {
                return body(self, values);
            }
        }
        // The rare calls that do not fit the fast path: the interpreter's own
        // binding rules, with its errors.
        std::vector<py::object> bound =
            sig.bind(py::reinterpret_steal<py::args>(args.positional().release()),
                     py::reinterpret_steal<py::kwargs>(args.keywords().release()));
        // These pointers are borrowed from `bound`, which stays alive until the body returns
        // below.
        std::vector<PyObject *> values;
        for (const py::object &value : bound) {
            values.push_back(value.ptr());
        }
        return body(self, values.data());
    }
};

}  // namespace

// The body returns nothing, so the operation returns None. qualname is captured by value, so its
// c_str() stays valid for the error message.
void def_named(py::handle cls, const char *clsname, const char *name, NamedBody body, const char *doc) {
    def_fast(
        cls, name,
        [qualname = qualified(clsname, name), body = std::move(body)](py::handle self, FastArgs args) {
            args.expect_no_positional(qualname.c_str());
            // Once expect_no_positional has passed, nargs is 0, so the named values begin at
            // args.args itself.
            body(self, NamedValues(args.args + args.nargs, args.kwnames));
        },
        doc);
}

// The defaults are copied out before params is moved into the Signature below; swapping these two
// steps would read moved-from parameters.
void def_params(py::handle cls, const char *clsname, const char *name, std::vector<Signature::Param> params,
                ParamBody body, const char *doc) {
    std::vector<py::object> defaults;
    for (const Signature::Param &param : params) {
        defaults.push_back(param.dflt);
    }
    def_fast(
        cls, name,
        ParamOp{Signature(qualified(clsname, name), std::move(params)), std::move(defaults), std::move(body)},
        doc);
}

// --- constructors ---------------------------------------------------------------

FieldPlan &FieldPlan::fixed(const char *name, py::object value) {
    // Each builder appends one entry, so the call order of the builders is the order in which
    // fields are set.
    entries_.push_back({Name(name), std::move(value), Kind::Fixed});
    return *this;
}

FieldPlan &FieldPlan::named(const char *name, py::object dflt) {
    entries_.push_back({Name(name), std::move(dflt), Kind::Named});
    return *this;
}

FieldPlan &FieldPlan::made(const char *name, py::object factory) {
    entries_.push_back({Name(name), std::move(factory), Kind::Made});
    return *this;
}

FieldPlan &FieldPlan::now(const char *name) {
    if (!clock_) {
        // Made once per plan, on the first now(). Copies of the plan share it through the
        // shared_ptr.
        clock_ = std::make_shared<ModuleAttr>("kelvor.utils.utils", "get_time");
    }
    // A Now entry has no value of its own: the clock supplies one on every run.
    entries_.push_back({Name(name), py::object(), Kind::Now});
    return *this;
}

// Entries run in order, each making one set_attr. Called with the default NamedValues, every Named
// entry takes its default.
void FieldPlan::operator()(py::handle self, const NamedValues &named) const {
    for (const Entry &entry : entries_) {
        switch (entry.kind) {
            case Kind::Fixed:
                set_attr(self, entry.name, entry.value);
                break;
            case Kind::Named: {
                PyObject *given = named.find(entry.name);
                // A value given as None is still non-null here, so None is stored and the default
                // is not used.
                set_attr(self, entry.name, given != nullptr ? py::handle(given) : py::handle(entry.value));
                break;
            }
            case Kind::Made:
                set_attr(self, entry.name, call(entry.value));
                break;
            case Kind::Now:
                set_attr(self, entry.name, (*clock_)());
                break;
        }
    }
}

// The body is a def_named body, so positional values are refused before the plan runs.
void def_plan_init(py::handle cls, const char *clsname, FieldPlan plan, const char *doc) {
    def_named(
        cls, clsname, "__init__",
        [plan = std::move(plan)](py::handle self, const NamedValues &named) { plan(self, named); }, doc);
}

// With no parameters, only a call with no values takes ParamOp's direct path; any value goes to
// the slow path, which raises. plan(self) runs with no named values, so Named entries take their
// defaults.
void def_no_arg_init(py::handle cls, const char *clsname, FieldPlan plan) {
    def_params(cls, clsname, "__init__", {}, [plan = std::move(plan)](py::handle self, PyObject *const *) {
        plan(self);
        return py::none();
    });
}

// --- validating setter --------------------------------------------------------------

ValidatedCopy::ValidatedCopy(std::vector<Rule> rules) : attrs_("attrs") {
    // Looked up once, when the copy is built, and reused on every call.
    validate_ = import_attr("kelvor.halvex.utils.lunteg", "Lunteg").attr("validate");
    // The spec holds one (key, mandatory, type) tuple for each rule, in rule order, and keys_ is
    // built in that same order.
    py::list spec;
    for (const Rule &rule : rules) {
        Name key(rule.key);
        spec.append(py::make_tuple(key.str(), rule.mandatory, rule.type));
        keys_.emplace_back(key, rule.into);
    }
    spec_ = spec;
}

// `rules` is passed to the delegating constructor as a copy, because it is read again below. For
// rules {name, value} and order {"value", "name"}, keys_ becomes [value, name] while the spec
// stays in rule order.
ValidatedCopy::ValidatedCopy(std::vector<Rule> rules, std::initializer_list<const char *> order)
    : ValidatedCopy(rules) {
    std::vector<std::pair<Name, Into>> ordered;
    for (const char *key : order) {
        for (const Rule &rule : rules) {
            if (std::string(rule.key) == key) {
                ordered.emplace_back(Name(key), rule.into);
            }
        }
    }
    // The check compares counts: an order that leaves out a rule's key, or names a key that no
    // rule has, gives a different count and throws.
    if (ordered.size() != keys_.size()) {
        throw std::logic_error("the copy order must name every rule's key once");
    }
    keys_ = std::move(ordered);
}

void ValidatedCopy::operator()(py::handle self, const NamedValues &named) const {
    // The result of validate is discarded; if it raises, the error leaves before any key is
    // copied.
    named.call_after(validate_, spec_);
    py::object attrs;
    for (const auto &[key, into] : keys_) {
        PyObject *given = named.find(key);
        if (given == nullptr) {
            continue;
        }
        if (into == Into::Field) {
            set_attr(self, key, given);
        } else {
            // The attrs field is read at most once per call, and only when a key bound for an
            // attribute is present.
            if (!attrs) {
                attrs = get_attr(self, attrs_);
            }
            if (PyObject_SetItem(attrs.ptr(), key.ptr(), given) < 0) {
                throw py::error_already_set();
            }
        }
    }
}

void def_validated_set_args(py::handle cls, const char *clsname, ValidatedCopy copy, const char *doc) {
    def_named(
        cls, clsname, "set_args",
        [copy = std::move(copy)](py::handle self, const NamedValues &named) { copy(self, named); }, doc);
}

// --- the named datum ------------------------------------------------------------------

namespace {

// Built once per class and shared by its three operations, so the names and helpers are not remade
// on each call.
struct NamedValueKit {
    py::object sub_element;
    BaseOp get_attrs;
    py::str tag;
    py::str empty;
    Name name{"name"};
    Name f_tag{"tag"};
    Name f_attrs{"attrs"};
    Name f_value{"value"};
    Name f_text{"text"};
};

// The start-tag attributes in text form, as the base element's
// get_unicode_attrs gives them. The stored dictionary stays as it is: the
// results-service record reads the name from it unconverted.
py::dict attributes_as_text(py::handle attrs) {
    // None gives an empty dict. For an exact dict, text values are kept as they are and others go
    // through str(), so {"name": 3} becomes {"name": "3"}.
    py::dict out;
    if (attrs.is_none()) {
        return out;
    }
    if (PyDict_CheckExact(attrs.ptr())) {
        PyObject *key = nullptr;
        PyObject *value = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(attrs.ptr(), &pos, &key, &value)) {
            // Held: a value's own str() may run any code.
            py::object held_key = py::reinterpret_borrow<py::object>(key);
            py::object held = py::reinterpret_borrow<py::object>(value);
            out[held_key] = PyUnicode_CheckExact(value) ? held : steal_or_throw(PyObject_Str(value));
        }
        return out;
    }
    // Any other mapping is iterated for its keys, and each value is read by subscription and
    // passed to str().
    for (py::handle key : attrs) {
        out[key] = py::str(attrs[key]);
    }
    return out;
}

}  // namespace

py::object make_named_value_class(py::module_ &m, const char *clsname, const char *tag, const char *doc) {
    py::object base = brastel_class();
    py::object cls = make_class(m, clsname, py::make_tuple(base), {}, doc);
    // The kit is captured by each operation below, so all three share the same kit.
    auto kit = make_kit<NamedValueKit>(NamedValueKit{
        import_attr("xml.etree.ElementTree", "SubElement"),
        BaseOp(base, "get_attrs"),
        py::str(tag),
        py::str(""),
    });

    def_named(
        cls, clsname, "__init__",
        [kit](py::handle self, const NamedValues &named) {
            set_attr(self, kit->f_tag, kit->tag);
            // A dictionary of the element's own: the given one is only read.
            py::dict attrs;
            attrs[kit->name.str()] = kit->empty;
            set_attr(self, kit->f_attrs, attrs);
            if (PyObject *given = named.find(kit->f_attrs)) {
                // Tested with `in` and read, as for any mapping: a value that
                // cannot be fails with the interpreter's own error.
                int has = PySequence_Contains(given, kit->name.ptr());
                if (has < 0) {
                    throw py::error_already_set();
                }
                if (has != 0) {
                    // Only the "name" entry is taken from the given mapping; its other entries are
                    // ignored.
                    attrs[kit->name.str()] = steal_or_throw(PyObject_GetItem(given, kit->name.ptr()));
                }
            }
            PyObject *value = named.find(kit->f_value);
            // The value defaults to empty text; a value given as None is stored as None.
            set_attr(self, kit->f_value, value != nullptr ? py::handle(value) : py::handle(kit->empty));
        },
        "Named values only, all optional: `attrs` (only its \"name\" entry is read) and `value`.");

    // "name" is written into the attrs dict and "value" into its field; both rules keep mandatory
    // at 0.
    def_validated_set_args(
        cls, clsname,
        ValidatedCopy({{"name", text_type(), ValidatedCopy::Into::Attribute}, {"value", text_type()}}),
        "Set the name and the value, both optional text.");

    // The default of "parent" is a null object, so parent is a required parameter.
    def_params(
        cls, clsname, "generate_dom", {{"parent", py::object()}},
        [kit](py::handle self, PyObject *const *values) {
            // Depending on kit->get_attrs.used_by(self), either the stored dictionary is read
            // directly or get_attrs is called on the base class.
            py::object attrs =
                kit->get_attrs.used_by(self) ? get_attr(self, kit->f_attrs) : kit->get_attrs.call(self);
            py::object node =
                call(kit->sub_element, values[0], get_attr(self, kit->f_tag), attributes_as_text(attrs));
            py::object value = get_attr(self, kit->f_value);
            // Plain str(): None and booleans keep their printed forms here,
            // unlike the generic rule's empty text and "1"/"0".
            set_attr(node, kit->f_text,
                     PyUnicode_Check(value.ptr()) ? value : steal_or_throw(PyObject_Str(value.ptr())));
            return py::none();
        },
        "Append the element under `parent`: the attribute \"name\" and the value as text.");
    return cls;
}

}  // namespace hvx
