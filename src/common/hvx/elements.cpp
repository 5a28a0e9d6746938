#include "hvx/elements.hpp"

namespace hvx {

py::str interned(const char *text) {
    PyObject *s = PyUnicode_InternFromString(text);
    if (s == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(s);
}

py::object brastel_class() {
    return import_attr("kelvor.halvex.toplevel.brastel", "Brastel");
}

void set_field(py::handle obj, py::handle name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0) {
        throw py::error_already_set();
    }
}

py::object text_type() {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyUnicode_Type));
}

py::object bool_type() {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyBool_Type));
}

namespace {

// kwargs[key], or null when absent.
PyObject *lookup(py::handle kwargs, py::handle key) {
    PyObject *found = PyDict_GetItemWithError(kwargs.ptr(), key.ptr());
    if (found == nullptr && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return found;
}

}  // namespace

FieldPlan &FieldPlan::fixed(const char *name, py::object value) {
    entries_.push_back({interned(name), std::move(value), Kind::Fixed});
    return *this;
}

FieldPlan &FieldPlan::named(const char *name, py::object dflt) {
    entries_.push_back({interned(name), std::move(dflt), Kind::Named});
    return *this;
}

FieldPlan &FieldPlan::made(const char *name, py::object factory) {
    entries_.push_back({interned(name), std::move(factory), Kind::Made});
    return *this;
}

FieldPlan &FieldPlan::now(const char *name) {
    entries_.push_back({interned(name), py::object(), Kind::Now});
    return *this;
}

void FieldPlan::operator()(py::handle self, py::handle kwargs) const {
    for (const Entry &entry : entries_) {
        switch (entry.kind) {
            case Kind::Fixed:
                set_field(self, entry.name, entry.value);
                break;
            case Kind::Named: {
                PyObject *given = kwargs.is_none() ? nullptr : lookup(kwargs, entry.name);
                py::object value = given != nullptr ? py::reinterpret_borrow<py::object>(given) : entry.value;
                set_field(self, entry.name, value);
                break;
            }
            case Kind::Made:
                set_field(self, entry.name, entry.value());
                break;
            case Kind::Now:
                set_field(self, entry.name, import_attr("kelvor.utils.utils", "get_time")());
                break;
        }
    }
}

ValidatedCopy::ValidatedCopy(std::vector<Rule> rules) : attrs_name_(interned("attrs")) {
    validate_ = import_attr("kelvor.halvex.utils.lunteg", "Lunteg").attr("validate");
    py::list spec;
    for (const Rule &rule : rules) {
        py::str key = interned(rule.key);
        spec.append(py::make_tuple(key, 0, rule.type));
        keys_.emplace_back(key, rule.into);
    }
    spec_args_ = py::make_tuple(spec);
}

void ValidatedCopy::operator()(py::handle self, py::handle kwargs) const {
    PyObject *checked = PyObject_Call(validate_.ptr(), spec_args_.ptr(), kwargs.ptr());
    if (checked == nullptr) {
        throw py::error_already_set();
    }
    Py_DECREF(checked);
    for (const auto &[key, into] : keys_) {
        PyObject *given = lookup(kwargs, key);
        if (given == nullptr) {
            continue;
        }
        // Held across the stores: they may run interpreter code.
        py::object value = py::reinterpret_borrow<py::object>(given);
        if (into == Into::Field) {
            set_field(self, key, value);
        } else {
            py::object attrs = py::getattr(self, attrs_name_);
            if (PyObject_SetItem(attrs.ptr(), key.ptr(), value.ptr()) < 0) {
                throw py::error_already_set();
            }
        }
    }
}

void def_validated_set_args(py::handle cls, const char *clsname, ValidatedCopy copy, const char *doc) {
    def_named_only(
        cls, clsname, "set_args",
        [copy = std::move(copy)](py::object self, py::dict kwargs) { copy(self, kwargs); }, doc);
}

namespace {

struct NamedValueKit {
    py::object sub_element;
    py::str tag;
    py::str name;
    py::str empty;
    py::str f_tag;
    py::str f_attrs;
    py::str f_value;
    py::str f_text;
    py::str get_attrs;
};

// The start-tag attributes in text form, as the base element's
// get_unicode_attrs gives them. The stored dictionary stays as it is: the
// results-service record reads the name from it unconverted.
py::dict attributes_as_text(py::handle attrs) {
    py::dict out;
    if (attrs.is_none()) {
        return out;
    }
    for (py::handle key : attrs) {
        out[key] = py::str(attrs[key]);
    }
    return out;
}

}  // namespace

py::object make_named_value_class(py::module_ &m, const char *clsname, const char *tag, const char *doc) {
    py::object cls = make_class(m, clsname, py::make_tuple(brastel_class()), {}, doc);
    const NamedValueKit kit{
        import_attr("xml.etree.ElementTree", "SubElement"),
        py::str(tag),
        interned("name"),
        py::str(""),
        interned("tag"),
        interned("attrs"),
        interned("value"),
        interned("text"),
        interned("get_attrs"),
    };

    def_named_only(
        cls, clsname, "__init__",
        [kit](py::object self, py::dict kwargs) {
            set_field(self, kit.f_tag, kit.tag);
            // A dictionary of the element's own: the given one is only read.
            py::dict attrs;
            attrs[kit.name] = kit.empty;
            set_field(self, kit.f_attrs, attrs);
            if (PyObject *given = lookup(kwargs, kit.f_attrs)) {
                // Tested with `in` and read, as for any mapping: a value that
                // is none fails with the interpreter's own error.
                int has = PySequence_Contains(given, kit.name.ptr());
                if (has < 0) {
                    throw py::error_already_set();
                }
                if (has != 0) {
                    attrs[kit.name] = py::handle(given)[kit.name];
                }
            }
            PyObject *value = lookup(kwargs, kit.f_value);
            set_field(self, kit.f_value, value != nullptr ? py::handle(value) : py::handle(kit.empty));
        },
        "Named values only, all optional: `attrs` (only its \"name\" entry is read) and `value`.");

    def_validated_set_args(
        cls, clsname,
        ValidatedCopy({{"name", text_type(), ValidatedCopy::Into::Attribute}, {"value", text_type()}}),
        "Set the name and the value, both optional text.");

    def(
        cls, "generate_dom",
        [kit](py::object self, py::object parent) {
            py::object attrs = self.attr(kit.get_attrs)();
            py::object node =
                kit.sub_element(parent, py::getattr(self, kit.f_tag), attributes_as_text(attrs));
            py::object value = py::getattr(self, kit.f_value);
            // Plain str(): None and booleans keep their printed forms here,
            // unlike the generic rule's empty text and "1"/"0".
            set_field(node, kit.f_text, PyUnicode_Check(value.ptr()) ? value : py::str(value));
        },
        py::arg("parent"),
        "Append the element under `parent`: the attribute \"name\" and the value as text.");
    return cls;
}

}  // namespace hvx
