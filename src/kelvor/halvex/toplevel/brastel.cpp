// The base report element.
//
// Every element of the detailed report derives from Brastel. The class has no
// constructor: elements get their fields from their own constructors or from
// the operations below, and until then every read falls back to the class
// fields. All element state sits in the instance __dict__, whose
// first-assignment order is the order in which the generic XML rule writes
// the fields as child nodes.
//
// Operations that a subclass may replace are called by name on the element
// when its class (or the element itself) replaced them, so that the
// replacement takes part; otherwise their C++ code runs directly. Writing a
// report tree runs these operations for every element, so they work on
// interned names and the interpreter's objects directly.
#include "hvx/fastcall.hpp"
#include "hvx/fastpath.hpp"
#include "hvx/logslice.hpp"
#include "hvx/pyclass.hpp"
#include "hvx/pyops.hpp"
#include "hvx/valuetext.hpp"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr const char *kDoc = R"doc(Base of every report element.

Gives an element its XML tag and start-tag attributes, the link to its parent
element, start and stop timing with started and stopped flags, the lookup of
the logging mode along the parent chain, the slice of the run's log file that
belongs to it, and the generic way of writing itself into an XML element
tree: `attrs` become the start-tag attributes and every other instance field
becomes a child node, in the order the fields were first assigned (or in the
order of a `children` list).

Class based on the following schema definition

    <xs:element name="notag"/>

Examples
--------
    >>> class Step(Brastel):
    ...     def __init__(self, name):
    ...         self.tag = "step"
    ...         self.name = name
    >>> root = xml.etree.ElementTree.Element("root")
    >>> Step("a").generate_dom(root)

Attributes
----------
tag : str
    XML tag of the element. Default = 'notag'
attrs : dict
    Default = None. Written as the attributes of the XML start tag.
)doc";

// The names and objects the operations work with, made once when the module
// loads and shared by the operations (released with them, never static).
struct Kit {
    hvx::Name tag{"tag"};
    hvx::Name attrs{"attrs"};
    hvx::Name children{"children"};
    hvx::Name text{"text"};
    hvx::Name starttime{"starttime"};
    hvx::Name stoptime{"stoptime"};
    hvx::Name runtime{"runtime"};
    hvx::Name isstarted{"_isstarted"};
    hvx::Name isstopped{"_isstopped"};
    hvx::Name parent{"_parent"};
    hvx::Name logging{"_logging"};
    hvx::Name logfile{"logfile"};
    hvx::Name initinfo{"initinfo"};
    hvx::Name filepath{"filepath"};
    hvx::Name replace{"replace"};
    hvx::Name single_file{"SingleFile"};
    hvx::Name qualname{"__qualname__"};
    hvx::Name rpartition{"rpartition"};
    py::tuple microsecond_kw = py::make_tuple(hvx::Name("microsecond").str());
    py::int_ zero{0};
    py::str dot{"."};
    py::str empty{""};

    // Names that describe the element itself rather than its content; they
    // are never written as child nodes.
    std::array<hvx::Name, 5> excluded{hvx::Name("tag"), hvx::Name("attrs"), hvx::Name("_isstarted"),
                                      hvx::Name("_isstopped"), hvx::Name("_parent")};

    py::object element_class;  // Brastel
    PyTypeObject *element_type = nullptr;
    py::object sub_element = hvx::import_attr("xml.etree.ElementTree", "SubElement");
    py::object shallow_copy = hvx::import_attr("copy", "copy");
    hvx::ValueText value_text;

    // The outside helpers, read from their modules at each use so that a
    // replaced one (in a test, say) is the one that runs.
    hvx::ModuleAttr get_time{"kelvor.utils.utils", "get_time"};
    hvx::ModuleAttr get_file_size{"kelvor.halvex.utils", "get_file_size"};
    hvx::ModuleAttr logging_mode{"kelvor.halvex", "LoggingMode"};

    // The overridable operations, filled once they are attached to the class.
    struct Ops {
        hvx::BaseOp get_tag;
        hvx::BaseOp get_attrs;
        hvx::BaseOp get_children;
        hvx::BaseOp get_unicode_attrs;
        hvx::BaseOp generate_dom;
        hvx::BaseOp generate_simple_elt_dom;
        hvx::BaseOp get_parent;
        hvx::BaseOp get_logfile;
        hvx::BaseOp get_type_as_str;
    };
    std::optional<Ops> ops;
};

using KitPtr = std::shared_ptr<const Kit>;

py::object borrow(PyObject *p) {
    return py::reinterpret_borrow<py::object>(p);
}

py::object without_microseconds(const Kit &k, py::handle when) {
    py::object replace = hvx::get_attr(when, k.replace);
    return hvx::vectorcall(replace, {k.zero.ptr()}, k.microsecond_kw);
}

// isinstance(value, Brastel), answering the plain kinds of field values
// without asking them for their class.
bool is_element(const Kit &k, PyObject *value) {
    PyTypeObject *type = Py_TYPE(value);
    if (PyType_IsSubtype(type, k.element_type)) {
        return true;
    }
    if (value == Py_None || type == &PyUnicode_Type || type == &PyLong_Type || type == &PyBool_Type ||
        type == &PyFloat_Type || type == &PyList_Type || type == &PyTuple_Type || type == &PyDict_Type) {
        return false;
    }
    int r = PyObject_IsInstance(value, k.element_class.ptr());
    if (r < 0) {
        throw py::error_already_set();
    }
    return r != 0;
}

// getattr(self, name) where `dict` is self's instance dictionary (or null):
// straight from the dictionary when that is what the lookup would give (the
// class has the ordinary lookup and no data descriptor of that name).
py::object read_field(py::handle self, PyObject *dict, PyObject *name) {
    PyTypeObject *type = Py_TYPE(self.ptr());
    if (dict != nullptr && type->tp_getattro == PyObject_GenericGetAttr && PyUnicode_CheckExact(name)) {
        PyObject *descr = _PyType_Lookup(type, name);
        if (descr == nullptr || Py_TYPE(descr)->tp_descr_set == nullptr) {
            PyObject *value = PyDict_GetItemWithError(dict, name);
            if (value != nullptr) {
                return borrow(value);
            }
            if (PyErr_Occurred() != nullptr) {
                throw py::error_already_set();
            }
        }
    }
    return hvx::steal_or_throw(PyObject_GetAttr(self.ptr(), name));
}

bool is_excluded(const Kit &k, PyObject *name) {
    for (const hvx::Name &excluded : k.excluded) {
        if (name == excluded.ptr()) {
            return true;
        }
    }
    // Interned texts that are equal are the same object; only a name that
    // was never interned needs comparing.
    if (PyUnicode_CheckExact(name) && PyUnicode_CHECK_INTERNED(name)) {
        return false;
    }
    for (const hvx::Name &excluded : k.excluded) {
        int eq = PyObject_RichCompareBool(name, excluded.ptr(), Py_EQ);
        if (eq < 0) {
            throw py::error_already_set();
        }
        if (eq != 0) {
            return true;
        }
    }
    return false;
}

py::object add_text_node(const Kit &k, py::handle parent, py::handle name, py::handle text) {
    py::object node = hvx::call(k.sub_element, parent, name);
    hvx::set_attr(node, k.text, text);
    return node;
}

// get_unicode_attrs of the base: a copy of the start-tag attributes with
// every value as text.
py::object unicode_attrs(const Kit &k, py::handle self, PyObject *dict, bool attrs_base) {
    py::object attrs = attrs_base ? read_field(self, dict, k.attrs.ptr()) : k.ops->get_attrs.call(self);
    if (PyDict_CheckExact(attrs.ptr())) {
        // copy.copy of a plain dictionary is dict.copy: the same keys in the
        // same order, so the texts go straight into a new dictionary.
        py::dict texts;
        PyObject *key = nullptr;
        PyObject *value = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(attrs.ptr(), &pos, &key, &value)) {
            py::object text = hvx::steal_or_throw(PyObject_Str(value));
            if (PyDict_SetItem(texts.ptr(), key, text.ptr()) < 0) {
                throw py::error_already_set();
            }
        }
        return texts;
    }
    py::object copied = hvx::call(k.shallow_copy, attrs);
    int truth = PyObject_IsTrue(copied.ptr());
    if (truth < 0) {
        throw py::error_already_set();
    }
    if (truth == 0) {
        return py::dict();
    }
    for (py::handle key : py::list(copied)) {
        copied[key] = py::str(copied[key]);
    }
    return copied;
}

py::object field_names(const Kit &k, py::handle self, PyObject *dict) {
    py::object listed = hvx::lookup_attr(self, k.children);
    if (listed) {
        return listed;
    }
    // Without an instance dictionary, asking for one fails as it would
    // anywhere (or finds what the class offers under that name).
    py::object own = dict != nullptr ? py::reinterpret_borrow<py::object>(dict)
                                     : hvx::get_attr(self, hvx::Name("__dict__"));
    py::object fields = hvx::steal_or_throw(PyDict_Copy(own.ptr()));
    for (const hvx::Name &name : k.excluded) {
        if (PyDict_DelItem(fields.ptr(), name.ptr()) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) {
                throw py::error_already_set();
            }
            PyErr_Clear();
        }
    }
    return fields;
}

// None of the writing operations is replaced on the element itself (an
// instance attribute of that name): then only its class decides. One pass
// over the instance's names instead of one lookup per operation.
bool no_operation_shadowed(const Kit &k, PyObject *dict) {
    if (dict == nullptr) {
        return true;
    }
    const Kit::Ops &ops = *k.ops;
    const std::array<PyObject *, 6> names{
        ops.get_tag.name().ptr(),      ops.get_attrs.name().ptr(),
        ops.get_children.name().ptr(), ops.get_unicode_attrs.name().ptr(),
        ops.generate_dom.name().ptr(), ops.generate_simple_elt_dom.name().ptr()};
    PyObject *key = nullptr;
    PyObject *unused = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict, &pos, &key, &unused)) {
        bool interned = PyUnicode_CheckExact(key) && PyUnicode_CHECK_INTERNED(key);
        for (PyObject *name : names) {
            if (key == name) {
                return false;
            }
            if (!interned) {
                int eq = PyObject_RichCompareBool(key, name, Py_EQ);
                if (eq < 0) {
                    throw py::error_already_set();
                }
                if (eq != 0) {
                    return false;
                }
            }
        }
    }
    return true;
}

// Whether an element still uses the base's version of an operation.
struct Uses {
    py::handle self;
    PyObject *dict;
    bool shadow_free;

    bool operator()(const hvx::BaseOp &op) const {
        return shadow_free ? op.used_by_type(Py_TYPE(self.ptr())) : op.used_by(self, dict);
    }
};

// Owned references to the names of an element's fields, on the stack for
// the usual few.
class FieldNames {
  public:
    FieldNames() = default;
    FieldNames(const FieldNames &) = delete;
    FieldNames &operator=(const FieldNames &) = delete;
    ~FieldNames() {
        for (PyObject *name : *this) {
            Py_DECREF(name);
        }
    }
    void push(PyObject *name) {
        Py_INCREF(name);
        if (size_ < kInline) {
            inline_[size_] = name;
        } else {
            more_.push_back(name);
        }
        ++size_;
    }

    class Iter {
      public:
        Iter(const FieldNames *names, size_t i) : names_(names), i_(i) {}
        PyObject *operator*() const {
            return names_->at(i_);
        }
        Iter &operator++() {
            ++i_;
            return *this;
        }
        bool operator!=(const Iter &other) const {
            return i_ != other.i_;
        }

      private:
        const FieldNames *names_;
        size_t i_;
    };
    Iter begin() const {
        return Iter(this, 0);
    }
    Iter end() const {
        return Iter(this, size_);
    }

  private:
    static constexpr size_t kInline = 16;
    PyObject *at(size_t i) const {
        return i < kInline ? inline_[i] : more_[i - kInline];
    }
    std::array<PyObject *, kInline> inline_{};
    std::vector<PyObject *> more_;
    size_t size_ = 0;
};

void walk(const Kit &k, const Uses &uses, py::handle parent);

// A nested element writes itself: through the base rule directly when its
// class keeps it, else through its own generate_dom.
void child_dom(const Kit &k, py::handle child, py::handle node) {
    py::object dict = hvx::instance_dict(child);
    const Uses uses{child, dict.ptr(), no_operation_shadowed(k, dict.ptr())};
    if (uses(k.ops->generate_dom)) {
        walk(k, uses, node);
    } else {
        k.ops->generate_dom.call(child, node);
    }
}

// The element being written: its instance dictionary, and whether its class
// keeps the base's generate_simple_elt_dom (asked once, at its first plain
// field).
struct Writing {
    const Uses &uses;
    int simple_base = -1;

    bool simple_is_base(const Kit &k) {
        if (simple_base < 0) {
            simple_base = uses(k.ops->generate_simple_elt_dom) ? 1 : 0;
        }
        return simple_base == 1;
    }
};

void write_field(const Kit &k, Writing &w, py::handle node, py::handle name, py::handle value) {
    py::handle self = w.uses.self;
    if (value.is_none()) {
        return;
    }
    if (is_element(k, value.ptr())) {
        child_dom(k, value, node);
    } else if (PyList_Check(value.ptr())) {
        // Indexed, as the list may change while its items write themselves.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value.ptr()); ++i) {
            py::object item = borrow(PyList_GET_ITEM(value.ptr(), i));
            if (is_element(k, item.ptr())) {
                child_dom(k, item, node);
            } else {
                // A plain item has no tag of its own: it is written under
                // the name of the list that holds it.
                add_text_node(k, node, name, k.value_text(item, self));
            }
        }
    } else if (w.simple_is_base(k)) {
        add_text_node(k, node, name, k.value_text(value, self));
    } else {
        k.ops->generate_simple_elt_dom.call(self, node, name);
    }
}

// The generic rule. Each overridable step runs the base's code directly
// unless the element's class (or the element) replaced it.
void walk(const Kit &k, const Uses &uses, py::handle parent) {
    py::handle self = uses.self;
    PyObject *dict = uses.dict;
    hvx::RecursionLevel level(" while writing a report element");

    const Kit::Ops &ops = *k.ops;
    py::object attrib = uses(ops.get_unicode_attrs) ? unicode_attrs(k, self, dict, uses(ops.get_attrs))
                                                    : ops.get_unicode_attrs.call(self);
    py::object tag = uses(ops.get_tag) ? read_field(self, dict, k.tag.ptr()) : ops.get_tag.call(self);
    // SubElement copies the attributes it is given; an empty set need not be.
    py::object node = PyDict_CheckExact(attrib.ptr()) && PyDict_GET_SIZE(attrib.ptr()) == 0
                          ? hvx::call(k.sub_element, parent, tag)
                          : hvx::call(k.sub_element, parent, tag, attrib);
    Writing writing{uses};

    if (!uses(ops.get_children)) {
        for (py::handle name : ops.get_children.call(self)) {
            write_field(k, writing, node, name,
                        hvx::steal_or_throw(PyObject_GetAttr(self.ptr(), name.ptr())));
        }
        return;
    }
    py::object listed = hvx::lookup_attr(self, k.children);
    if (listed) {
        for (py::handle name : listed) {
            write_field(k, writing, node, name,
                        hvx::steal_or_throw(PyObject_GetAttr(self.ptr(), name.ptr())));
        }
        return;
    }
    if (dict == nullptr) {
        for (py::handle name : field_names(k, self, dict)) {
            write_field(k, writing, node, name,
                        hvx::steal_or_throw(PyObject_GetAttr(self.ptr(), name.ptr())));
        }
        return;
    }
    // The instance fields' names as they are when the walk starts (a nested
    // element may change the dictionary), each value read when its turn
    // comes. Kept in a small array rather than a copy of the dictionary: no
    // new tracked object per element.
    FieldNames names;
    PyObject *key = nullptr;
    PyObject *unused = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict, &pos, &key, &unused)) {
        names.push(key);
    }
    for (PyObject *name : names) {
        if (is_excluded(k, name)) {
            continue;
        }
        write_field(k, writing, node, py::handle(name), read_field(self, dict, name));
    }
}

void generate_dom(const Kit &k, py::handle self, py::handle parent) {
    // Everything the walk makes is attached to the tree, so the collector's
    // passes meanwhile would find nothing to free.
    hvx::GcPause pause;
    py::object dict = hvx::instance_dict(self);
    walk(k, Uses{self, dict.ptr(), no_operation_shadowed(k, dict.ptr())}, parent);
}

void start(const Kit &k, py::handle self) {
    if (hvx::has_field(self, k.starttime)) {
        hvx::set_attr(self, k.starttime, without_microseconds(k, k.get_time()));
    }
    hvx::set_attr(self, k.isstarted, py::bool_(true));
}

void stop(const Kit &k, py::handle self) {
    if (hvx::has_field(self, k.stoptime)) {
        hvx::set_attr(self, k.stoptime, k.get_time());
        if (hvx::has_field(self, k.runtime)) {
            py::object stopped = without_microseconds(k, hvx::get_attr(self, k.stoptime));
            py::object started = without_microseconds(k, hvx::get_attr(self, k.starttime));
            hvx::set_attr(self, k.runtime,
                          hvx::steal_or_throw(PyNumber_Subtract(stopped.ptr(), started.ptr())));
        }
    }
    hvx::set_attr(self, k.isstopped, py::bool_(true));
}

py::object get_parent(const Kit &k, py::handle element) {
    if (k.ops->get_parent.used_by(element)) {
        return hvx::get_attr(element, k.parent);
    }
    return k.ops->get_parent.call(element);
}

py::object get_logging_mode(const Kit &k, py::handle self) {
    py::object element = borrow(self.ptr());
    while (true) {
        py::object mode = hvx::lookup_attr(element, k.logging);
        if (mode) {
            return mode;
        }
        py::object parent = get_parent(k, element);
        if (parent.is_none()) {
            break;
        }
        element = parent;
    }
    return hvx::get_attr(k.logging_mode.get(), k.single_file);
}

py::object get_logfile(const Kit &k, py::handle self) {
    py::object logfile = hvx::lookup_attr(self, k.logfile);
    if (logfile) {
        return logfile;
    }
    py::object initinfo = hvx::lookup_attr(self, k.initinfo);
    if (initinfo) {
        return hvx::get_field(initinfo, k.logfile, py::none());
    }
    return py::none();
}

py::object logfile_of(const Kit &k, py::handle self) {
    if (k.ops->get_logfile.used_by(self)) {
        return get_logfile(k, self);
    }
    return k.ops->get_logfile.call(self);
}

py::object get_logfilepath(const Kit &k, py::handle self) {
    py::object logfile = logfile_of(k, self);
    if (logfile.is_none()) {
        return k.empty;
    }
    return hvx::get_attr(logfile, k.filepath);
}

void start_logfile(const Kit &k, py::handle self, py::handle filepath) {
    py::object logfile = logfile_of(k, self);
    if (logfile.is_none()) {
        return;
    }
    hvx::set_attr(logfile, k.filepath, filepath);
    hvx::record_log_begin(k.get_file_size, logfile, filepath);
}

void stop_logfile(const Kit &k, py::handle self) {
    py::object logfile = logfile_of(k, self);
    if (logfile.is_none()) {
        return;
    }
    hvx::record_log_size(k.get_file_size, logfile);
}

py::object type_as_str(const Kit &k, py::handle self) {
    py::object qualname = hvx::get_attr(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr())), k.qualname);
    py::object parts = hvx::call_method(qualname, k.rpartition, k.dot);
    return borrow(PyTuple_GET_ITEM(parts.ptr(), 2));
}

py::object type_name(const Kit &k, py::handle self) {
    if (k.ops->get_type_as_str.used_by(self)) {
        return type_as_str(k, self);
    }
    return k.ops->get_type_as_str.call(self);
}

}  // namespace

PYBIND11_MODULE(brastel, m) {
    // Documentation texts read as written, without generated signatures.
    py::options options;
    options.disable_function_signatures();
    py::object cls = hvx::make_class(m, "Brastel", py::tuple(),
                                     {
                                         {"date_format", py::str("%Y-%m-%dT%H:%M:%S")},
                                         {"NO_VALUE", py::str("NA")},
                                         {"NO_TAG", py::str("notag")},
                                         {"tag", py::str("notag")},
                                         {"attrs", py::none()},
                                         {"_isstarted", py::bool_(false)},
                                         {"_isstopped", py::bool_(false)},
                                         {"_parent", py::none()},
                                     },
                                     kDoc);
    // Filled in two steps: the operations hold the kit, and the kit then
    // learns the operations as attached to the class. Nothing changes it
    // after the module has loaded.
    auto building = std::make_shared<Kit>();
    building->element_class = cls;
    building->element_type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    const KitPtr kit = building;

    // Every operation is a fast call: elements with their own generate_dom
    // call these per element (and super().generate_dom), so pybind11's
    // dispatch would be paid once per node.
    auto op0 = [&](const char *name, auto body, const char *doc) {
        std::string qualname = std::string("Brastel.") + name;
        hvx::def_fast(
            cls, name,
            [body, qualname](py::handle self, hvx::FastArgs args) -> py::object {
                args.expect_none(qualname.c_str());
                return body(self);
            },
            doc);
    };
    auto op1 = [&](const char *name, const char *param, auto body, const char *doc) {
        std::string qualname = std::string("Brastel.") + name;
        hvx::def_fast(
            cls, name,
            [body, qualname, param](py::handle self, hvx::FastArgs args) -> py::object {
                py::handle value;
                args.bind(qualname.c_str(), {param}, &value);
                return body(self, value);
            },
            doc);
    };
    op0(
        "get_tag", [kit](py::handle self) { return hvx::get_attr(self, kit->tag); },
        "The element's XML tag.");
    op0(
        "get_attrs", [kit](py::handle self) { return hvx::get_attr(self, kit->attrs); },
        "The mapping written as the start-tag attributes, or None.");
    op0(
        "get_children",
        [kit](py::handle self) {
            py::object dict = hvx::instance_dict(self);
            return field_names(*kit, self, dict ? dict.ptr() : nullptr);
        },
        "Names of the fields written as child nodes, in writing order: the `children` list\n"
        "when the element has one, else the instance fields in first-assignment order.");
    op1(
        "set_parent", "parent",
        [kit](py::handle self, py::handle parent) {
            hvx::set_attr(self, kit->parent, parent);
            return py::object(py::none());
        },
        "Link the element to its parent element.");
    op0(
        "get_parent", [kit](py::handle self) { return hvx::get_attr(self, kit->parent); },
        "The parent element, or None.");
    op0(
        "get_unicode_attrs",
        [kit](py::handle self) {
            py::object dict = hvx::instance_dict(self);
            return unicode_attrs(*kit, self, dict ? dict.ptr() : nullptr,
                                 kit->ops->get_attrs.used_by(self, dict ? dict.ptr() : nullptr));
        },
        "A copy of the start-tag attributes with every value as text.");
    op1(
        "generate_dom", "parent",
        [kit](py::handle self, py::handle parent) {
            generate_dom(*kit, self, parent);
            return py::object(py::none());
        },
        "Append the element's XML sub-tree to the node `parent`.");
    hvx::def_fast(
        cls, "generate_simple_elt_dom",
        [kit](py::handle self, hvx::FastArgs args) {
            py::handle bound[2];
            args.bind("Brastel.generate_simple_elt_dom", {"parent", "child"}, bound);
            py::object value = hvx::steal_or_throw(PyObject_GetAttr(self.ptr(), bound[1].ptr()));
            return add_text_node(*kit, bound[0], bound[1], kit->value_text(value, self));
        },
        "Append one node named `child` holding the text of that value.");
    op0(
        "_get_type_as_str", [kit](py::handle self) { return type_as_str(*kit, self); },
        "The element's class name, without its module path.");
    op0(
        "ctx_name", [kit](py::handle self) { return type_name(*kit, self); }, "The element's class name.");
    op0(
        "__repr__", [kit](py::handle self) { return type_name(*kit, self); }, nullptr);
    op0(
        "start",
        [kit](py::handle self) {
            start(*kit, self);
            return py::object(py::none());
        },
        "Stamp the start time (whole seconds) where the element keeps one.");
    op0(
        "stop",
        [kit](py::handle self) {
            stop(*kit, self);
            return py::object(py::none());
        },
        "Stamp the stop time and the run time where the element keeps them.");
    op0(
        "isstarted", [kit](py::handle self) { return hvx::get_attr(self, kit->isstarted); }, nullptr);
    op0(
        "isstopped", [kit](py::handle self) { return hvx::get_attr(self, kit->isstopped); }, nullptr);
    op0(
        "get_logging_mode", [kit](py::handle self) { return get_logging_mode(*kit, self); },
        "The logging mode of the nearest element on the parent chain that carries one.");
    op1(
        "start_logfile", "filepath",
        [kit](py::handle self, py::handle filepath) {
            start_logfile(*kit, self, filepath);
            return py::object(py::none());
        },
        "Point the log-file reference at `filepath` and record where the element's part begins.");
    op0(
        "stop_logfile",
        [kit](py::handle self) {
            stop_logfile(*kit, self);
            return py::object(py::none());
        },
        "Record how many bytes the element's part of the log spans.");
    op0(
        "get_logfile", [kit](py::handle self) { return get_logfile(*kit, self); },
        "The element's log-file reference, or None.");
    op0(
        "get_logfilepath", [kit](py::handle self) { return get_logfilepath(*kit, self); },
        "The path of the element's log file, or ''.");
    op1(
        "__lt__", "other",
        [kit](py::handle self, py::handle other) {
            py::object mine = hvx::get_attr(self, kit->starttime);
            py::object theirs = hvx::get_attr(other, kit->starttime);
            return hvx::steal_or_throw(PyObject_RichCompare(mine.ptr(), theirs.ptr(), Py_LT));
        },
        nullptr);

    building->ops.emplace(Kit::Ops{
        hvx::BaseOp(cls, "get_tag"),
        hvx::BaseOp(cls, "get_attrs"),
        hvx::BaseOp(cls, "get_children"),
        hvx::BaseOp(cls, "get_unicode_attrs"),
        hvx::BaseOp(cls, "generate_dom"),
        hvx::BaseOp(cls, "generate_simple_elt_dom"),
        hvx::BaseOp(cls, "get_parent"),
        hvx::BaseOp(cls, "get_logfile"),
        hvx::BaseOp(cls, "_get_type_as_str"),
    });
}
