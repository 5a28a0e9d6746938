#include "hvx/elements.hpp"

#include <structmember.h>

#include <memory>
#include <string>

namespace hvx {

py::object brastel_class() {
    return import_attr("kelvor.halvex.toplevel.brastel", "Brastel");
}

py::object text_type() {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyUnicode_Type));
}

py::object bool_type() {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyBool_Type));
}

// --- named values ------------------------------------------------------------

PyObject *NamedValues::find(const Name &key) const {
    const Py_ssize_t n = size();
    // Names written in the caller's code are interned like ours: identity
    // settles most lookups. Keys of a dictionary built at run time (a
    // request's, say) are compared by content.
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (PyTuple_GET_ITEM(names_, i) == key.ptr()) {
            return values_[i];
        }
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *name = PyTuple_GET_ITEM(names_, i);
        if (PyUnicode_GET_LENGTH(name) == PyUnicode_GET_LENGTH(key.ptr()) &&
            PyUnicode_Compare(name, key.ptr()) == 0) {
            return values_[i];
        }
    }
    return nullptr;
}

py::object NamedValues::call_after(py::handle f, py::handle first) const {
    const Py_ssize_t n = size();
    // Slot 0 is scratch space the callee may use (ARGUMENTS_OFFSET).
    constexpr Py_ssize_t kSmall = 16;
    PyObject *small[kSmall + 2];
    std::vector<PyObject *> large;
    PyObject **argv = small;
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

// --- operations without pybind11's dispatch ------------------------------------

namespace {

struct FastOp {
    std::string name;
    std::string doc;
    std::string qualname;
    Signature sig;
    // Named-values-only operations have no parameters and a body of their own.
    bool named_only;
    NamedBody named;
    ParamBody params;
    std::vector<py::object> defaults;  // null: required

    FastOp(std::string name_, std::string qualname_, Signature sig_, bool named_only_)
        : name(std::move(name_)),
          qualname(std::move(qualname_)),
          sig(std::move(sig_)),
          named_only(named_only_) {}
};

// The call as the interpreter's own binding sees it, for the rare calls
// that do not take the fast path: a tuple and a dictionary.
std::pair<py::args, py::kwargs> as_tuple_and_dict(PyObject *const *args, Py_ssize_t nargs,
                                                  PyObject *kwnames) {
    py::tuple positional(nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        positional[i] = py::reinterpret_borrow<py::object>(args[i]);
    }
    py::dict named;
    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < nkw; ++i) {
        named[PyTuple_GET_ITEM(kwnames, i)] = py::reinterpret_borrow<py::object>(args[nargs + i]);
    }
    return {py::reinterpret_steal<py::args>(positional.release()),
            py::reinterpret_steal<py::kwargs>(named.release())};
}

PyObject *run(const FastOp &op, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    if (nargs < 1) {
        PyErr_Format(PyExc_TypeError, "%s() missing 1 required positional argument: 'self'",
                     op.qualname.c_str());
        return nullptr;
    }
    py::handle self(args[0]);
    ++args;
    --nargs;
    if (op.named_only) {
        if (nargs > 0) {
            auto [positional, named] = as_tuple_and_dict(args, nargs, kwnames);
            op.sig.bind(positional, named);  // raises the interpreter's error
        }
        op.named(self, NamedValues(args + nargs, kwnames));
        Py_RETURN_NONE;
    }
    const auto count = static_cast<Py_ssize_t>(op.defaults.size());
    if (kwnames == nullptr && nargs == count) {
        return op.params(self, args).release().ptr();
    }
    constexpr Py_ssize_t kSmall = 8;
    if (kwnames == nullptr && nargs < count && count <= kSmall) {
        PyObject *values[kSmall];
        bool complete = true;
        for (Py_ssize_t i = 0; i < count; ++i) {
            values[i] = i < nargs ? args[i] : op.defaults[i].ptr();
            complete = complete && values[i] != nullptr;
        }
        if (complete) {
            return op.params(self, values).release().ptr();
        }
    }
    auto [positional, named] = as_tuple_and_dict(args, nargs, kwnames);
    std::vector<py::object> bound = op.sig.bind(positional, named);
    std::vector<PyObject *> values;
    for (const py::object &value : bound) {
        values.push_back(value.ptr());
    }
    return op.params(self, values.data()).release().ptr();
}

// An operation object: callable through vectorcall, and a method
// descriptor like a function defined in a class body, so that calls on an
// instance (and the constructor's call of __init__) reach it without a bound
// method being made.
struct OperationObject {
    PyObject_HEAD vectorcallfunc vectorcall;
    FastOp *op;
};

PyObject *operation_call(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    const FastOp &op = *reinterpret_cast<OperationObject *>(callable)->op;
    try {
        return run(op, args, PyVectorcall_NARGS(nargsf), kwnames);
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (const py::builtin_exception &e) {
        e.set_error();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

PyObject *operation_get(PyObject *self, PyObject *obj, PyObject * /*type*/) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

void operation_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    delete reinterpret_cast<OperationObject *>(self)->op;
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject *operation_repr(PyObject *self) {
    return PyUnicode_FromFormat("<operation %s>",
                                reinterpret_cast<OperationObject *>(self)->op->qualname.c_str());
}

PyObject *operation_name(PyObject *self, void *) {
    return PyUnicode_FromString(reinterpret_cast<OperationObject *>(self)->op->name.c_str());
}

PyObject *operation_qualname(PyObject *self, void *) {
    return PyUnicode_FromString(reinterpret_cast<OperationObject *>(self)->op->qualname.c_str());
}

PyObject *operation_doc(PyObject *self, void *) {
    const std::string &doc = reinterpret_cast<OperationObject *>(self)->op->doc;
    if (doc.empty()) {
        Py_RETURN_NONE;
    }
    return PyUnicode_FromString(doc.c_str());
}

// The operation type of the calling module's copy of this code, made once
// per module and kept in the interpreter's state: each module's objects are
// run and released by its own code.
py::object operation_type(const std::string &module) {
    PyObject *registry = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (registry == nullptr) {
        throw py::error_already_set();
    }
    py::str key("kelvor.halvex operation type of " + module);
    if (PyObject *found = PyDict_GetItemWithError(registry, key.ptr())) {
        return py::reinterpret_borrow<py::object>(found);
    }
    if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
    static PyMemberDef members[] = {
        {"__vectorcalloffset__", T_PYSSIZET, offsetof(OperationObject, vectorcall), READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr},
    };
    static PyGetSetDef getset[] = {
        {"__name__", operation_name, nullptr, nullptr, nullptr},
        {"__qualname__", operation_qualname, nullptr, nullptr, nullptr},
        {"__doc__", operation_doc, nullptr, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    static PyType_Slot slots[] = {
        {Py_tp_call, reinterpret_cast<void *>(&PyVectorcall_Call)},
        {Py_tp_descr_get, reinterpret_cast<void *>(&operation_get)},
        {Py_tp_dealloc, reinterpret_cast<void *>(&operation_dealloc)},
        {Py_tp_repr, reinterpret_cast<void *>(&operation_repr)},
        {Py_tp_members, members},
        {Py_tp_getset, getset},
        {0, nullptr},
    };
    static PyType_Spec spec = {
        "kelvor.halvex.operation",
        sizeof(OperationObject),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
            Py_TPFLAGS_DISALLOW_INSTANTIATION,
        slots,
    };
    py::object type = steal_or_throw(PyType_FromSpec(&spec));
    if (PyDict_SetItem(registry, key.ptr(), type.ptr()) < 0) {
        throw py::error_already_set();
    }
    return type;
}

// Stores the operation in the class under its name.
void attach(py::handle cls, std::unique_ptr<FastOp> op) {
    py::object type = operation_type(py::str(cls.attr("__module__")).cast<std::string>());
    auto *tp = reinterpret_cast<PyTypeObject *>(type.ptr());
    auto *obj = PyObject_New(OperationObject, tp);
    if (obj == nullptr) {
        throw py::error_already_set();
    }
    obj->vectorcall = &operation_call;
    obj->op = op.release();
    py::object operation = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(obj));
    py::setattr(cls, obj->op->name.c_str(), operation);
}

std::string qualified(const char *clsname, const char *name) {
    return std::string(clsname) + "." + name;
}

}  // namespace

void def_named(py::handle cls, const char *clsname, const char *name, NamedBody body, const char *doc) {
    auto op = std::make_unique<FastOp>(name, qualified(clsname, name),
                                       Signature(qualified(clsname, name), {}, true), true);
    op->named = std::move(body);
    op->doc = doc == nullptr ? "" : doc;
    attach(cls, std::move(op));
}

void def_params(py::handle cls, const char *clsname, const char *name, std::vector<Signature::Param> params,
                ParamBody body, const char *doc) {
    std::vector<py::object> defaults;
    for (const Signature::Param &param : params) {
        defaults.push_back(param.dflt);
    }
    auto op = std::make_unique<FastOp>(name, qualified(clsname, name),
                                       Signature(qualified(clsname, name), std::move(params)), false);
    op->params = std::move(body);
    op->defaults = std::move(defaults);
    op->doc = doc == nullptr ? "" : doc;
    attach(cls, std::move(op));
}

// --- constructors ---------------------------------------------------------------

FieldPlan &FieldPlan::fixed(const char *name, py::object value) {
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
        clock_ = std::make_shared<ModuleAttr>("kelvor.utils.utils", "get_time");
    }
    entries_.push_back({Name(name), py::object(), Kind::Now});
    return *this;
}

void FieldPlan::operator()(py::handle self, const NamedValues &named) const {
    for (const Entry &entry : entries_) {
        switch (entry.kind) {
            case Kind::Fixed:
                set_attr(self, entry.name, entry.value);
                break;
            case Kind::Named: {
                PyObject *given = named.find(entry.name);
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

void def_plan_init(py::handle cls, const char *clsname, FieldPlan plan, const char *doc) {
    def_named(
        cls, clsname, "__init__",
        [plan = std::move(plan)](py::handle self, const NamedValues &named) { plan(self, named); }, doc);
}

void def_no_arg_init(py::handle cls, const char *clsname, FieldPlan plan) {
    def_params(cls, clsname, "__init__", {}, [plan = std::move(plan)](py::handle self, PyObject *const *) {
        plan(self);
        return py::none();
    });
}

// --- validating setter --------------------------------------------------------------

ValidatedCopy::ValidatedCopy(std::vector<Rule> rules) : attrs_("attrs") {
    validate_ = import_attr("kelvor.halvex.utils.lunteg", "Lunteg").attr("validate");
    py::list spec;
    for (const Rule &rule : rules) {
        Name key(rule.key);
        spec.append(py::make_tuple(key.str(), 0, rule.type));
        keys_.emplace_back(key, rule.into);
    }
    spec_ = spec;
}

void ValidatedCopy::operator()(py::handle self, const NamedValues &named) const {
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
    for (py::handle key : attrs) {
        out[key] = py::str(attrs[key]);
    }
    return out;
}

}  // namespace

py::object make_named_value_class(py::module_ &m, const char *clsname, const char *tag, const char *doc) {
    py::object base = brastel_class();
    py::object cls = make_class(m, clsname, py::make_tuple(base), {}, doc);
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
                    attrs[kit->name.str()] = steal_or_throw(PyObject_GetItem(given, kit->name.ptr()));
                }
            }
            PyObject *value = named.find(kit->f_value);
            set_attr(self, kit->f_value, value != nullptr ? py::handle(value) : py::handle(kit->empty));
        },
        "Named values only, all optional: `attrs` (only its \"name\" entry is read) and `value`.");

    def_validated_set_args(
        cls, clsname,
        ValidatedCopy({{"name", text_type(), ValidatedCopy::Into::Attribute}, {"value", text_type()}}),
        "Set the name and the value, both optional text.");

    def_params(
        cls, clsname, "generate_dom", {{"parent", py::object()}},
        [kit](py::handle self, PyObject *const *values) {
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
