// The base report element.
//
// Every element of the detailed report derives from Brastel. The class has no
// constructor: elements get their fields from their own constructors or from
// the operations below, and until then every read falls back to the class
// fields. All element state sits in the instance __dict__, whose
// first-assignment order is the order in which the generic XML rule writes
// the fields as child nodes.
//
// Operations that a subclass may replace are always called by name on the
// element, so that the subclass's version takes part.
#include "hvx/pyclass.hpp"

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

// Names that describe the element itself rather than its content; they are
// never written as child nodes.
constexpr const char *kExcluded[] = {"tag", "attrs", "_isstarted", "_isstopped", "_parent"};

// The outside helpers (clock, file-size query, duration text, logging mode)
// are read from their modules on every use, with hvx::import_attr, so that a
// replaced one (in a test, say) is the one that runs.

py::object without_microseconds(py::handle when) {
    py::dict change;
    change["microsecond"] = 0;
    return hvx::call_with_mapping(when.attr("replace"), change);
}

bool is_exception(const py::error_already_set &e) {
    return e.matches(PyExc_Exception);
}

// The interpreter modules and classes the XML rule works with, looked up once
// when the module loads.
struct XmlKit {
    py::object element_class;  // Brastel
    py::object sub_element;
    py::object datetime_class;
    py::object timedelta_class;
    py::object shallow_copy;
};

py::object text_of_value(const XmlKit &kit, py::handle self, py::handle value) {
    PyObject *v = value.ptr();
    // Booleans first: a boolean is an integer too.
    if (PyBool_Check(v)) {
        return py::str(v == Py_True ? "1" : "0");
    }
    if (PyUnicode_Check(v) || PyLong_Check(v) || PyFloat_Check(v)) {
        return py::str(value);
    }
    if (py::isinstance(value, kit.datetime_class)) {
        return value.attr("strftime")(self.attr("date_format"));
    }
    if (py::isinstance(value, kit.timedelta_class)) {
        return hvx::import_attr("kelvor.halvex.utils", "format_timedelta")(value);
    }
    if (value.is_none()) {
        return py::str("");
    }
    try {
        return py::str(value);
    } catch (py::error_already_set &e) {
        if (!is_exception(e)) {
            throw;
        }
        return py::repr(value);
    }
}

py::object add_text_node(const XmlKit &kit, py::handle parent, py::handle name, py::handle text) {
    py::object node = kit.sub_element(parent, name);
    node.attr("text") = text;
    return node;
}

void generate_dom(const XmlKit &kit, py::object self, py::object parent) {
    py::object attrs = self.attr("get_unicode_attrs")();
    py::object node = kit.sub_element(parent, self.attr("get_tag")(), attrs);
    for (py::handle name : self.attr("get_children")()) {
        py::object value = py::getattr(self, name);
        if (value.is_none()) {
            continue;
        }
        if (py::isinstance(value, kit.element_class)) {
            value.attr("generate_dom")(node);
        } else if (PyList_Check(value.ptr())) {
            for (py::handle item : value) {
                if (py::isinstance(item, kit.element_class)) {
                    item.attr("generate_dom")(node);
                } else {
                    // A plain item has no tag of its own: it is written under
                    // the name of the list that holds it.
                    add_text_node(kit, node, name, text_of_value(kit, self, item));
                }
            }
        } else {
            self.attr("generate_simple_elt_dom")(node, name);
        }
    }
}

py::object get_children(py::object self) {
    if (hvx::has_field(self, "children")) {
        return self.attr("children");
    }
    py::dict fields = py::reinterpret_borrow<py::dict>(self.attr("__dict__")).attr("copy")();
    for (const char *name : kExcluded) {
        if (fields.contains(name)) {
            PyDict_DelItemString(fields.ptr(), name);
        }
    }
    return fields;
}

py::object get_unicode_attrs(const XmlKit &kit, py::object self) {
    py::object attrs = kit.shallow_copy(self.attr("get_attrs")());
    if (!py::bool_(attrs)) {
        return py::dict();
    }
    for (py::handle key : py::list(attrs)) {
        attrs[key] = py::str(attrs[key]);
    }
    return attrs;
}

void start(py::object self) {
    if (hvx::has_field(self, "starttime")) {
        self.attr("starttime") = without_microseconds(hvx::import_attr("kelvor.utils.utils", "get_time")());
    }
    self.attr("_isstarted") = true;
}

void stop(py::object self) {
    if (hvx::has_field(self, "stoptime")) {
        self.attr("stoptime") = hvx::import_attr("kelvor.utils.utils", "get_time")();
        if (hvx::has_field(self, "runtime")) {
            py::object stopped = without_microseconds(self.attr("stoptime"));
            py::object started = without_microseconds(self.attr("starttime"));
            self.attr("runtime") = stopped - started;
        }
    }
    self.attr("_isstopped") = true;
}

py::object get_logging_mode(py::object self) {
    py::object element = self;
    while (true) {
        if (hvx::has_field(element, "_logging")) {
            return element.attr("_logging");
        }
        py::object parent = element.attr("get_parent")();
        if (parent.is_none()) {
            break;
        }
        element = parent;
    }
    return hvx::import_attr("kelvor.halvex", "LoggingMode").attr("SingleFile");
}

py::object get_logfile(py::object self) {
    if (hvx::has_field(self, "logfile")) {
        return self.attr("logfile");
    }
    if (hvx::has_field(self, "initinfo")) {
        return hvx::get_field(self.attr("initinfo"), "logfile", py::none());
    }
    return py::none();
}

py::object get_logfilepath(py::object self) {
    py::object logfile = self.attr("get_logfile")();
    if (logfile.is_none()) {
        return py::str("");
    }
    return logfile.attr("filepath");
}

// A size query that fails leaves the log slice usable: the element's report
// must not be lost over a log file that vanished or cannot be read. Reaching
// the query (its module, the reference's path) counts as part of it.
template <typename Query>
py::object size_or(py::object fallback, Query query) {
    try {
        return query();
    } catch (py::error_already_set &e) {
        if (!is_exception(e)) {
            throw;
        }
        return fallback;
    }
}

void start_logfile(py::object self, py::object filepath) {
    py::object logfile = self.attr("get_logfile")();
    if (logfile.is_none()) {
        return;
    }
    logfile.attr("filepath") = filepath;
    py::object begin = size_or(
        py::int_(0), [&] { return hvx::import_attr("kelvor.halvex.utils", "get_file_size")(filepath); });
    logfile.attr("attrs")[py::str("begin")] = begin;
}

void stop_logfile(py::object self) {
    py::object logfile = self.attr("get_logfile")();
    if (logfile.is_none()) {
        return;
    }
    py::object size = size_or(py::int_(-1), [&] {
        return hvx::import_attr("kelvor.halvex.utils", "get_file_size")(logfile.attr("filepath"));
    });
    py::object attrs = logfile.attr("attrs");
    py::object begin = py::module_::import("builtins").attr("int")(attrs[py::str("begin")]);
    attrs[py::str("size")] = size - begin;
}

py::object type_as_str(py::object self) {
    py::str qualname = py::type::handle_of(self).attr("__qualname__");
    return qualname.attr("rpartition")(".")[py::int_(2)];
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
    const XmlKit kit{
        cls,
        hvx::import_attr("xml.etree.ElementTree", "SubElement"),
        hvx::import_attr("datetime", "datetime"),
        hvx::import_attr("datetime", "timedelta"),
        hvx::import_attr("copy", "copy"),
    };

    hvx::def(
        cls, "get_tag", [](py::object self) { return self.attr("tag"); }, "The element's XML tag.");
    hvx::def(
        cls, "get_attrs", [](py::object self) { return self.attr("attrs"); },
        "The mapping written as the start-tag attributes, or None.");
    hvx::def(cls, "get_children", &get_children,
             "Names of the fields written as child nodes, in writing order: the `children` list\n"
             "when the element has one, else the instance fields in first-assignment order.");
    hvx::def(
        cls, "set_parent", [](py::object self, py::object parent) { self.attr("_parent") = parent; },
        py::arg("parent"), "Link the element to its parent element.");
    hvx::def(
        cls, "get_parent", [](py::object self) { return self.attr("_parent"); },
        "The parent element, or None.");
    hvx::def(
        cls, "get_unicode_attrs", [kit](py::object self) { return get_unicode_attrs(kit, self); },
        "A copy of the start-tag attributes with every value as text.");
    hvx::def(
        cls, "generate_dom", [kit](py::object self, py::object parent) { generate_dom(kit, self, parent); },
        py::arg("parent"), "Append the element's XML sub-tree to the node `parent`.");
    hvx::def(
        cls, "generate_simple_elt_dom",
        [kit](py::object self, py::object parent, py::object child) {
            return add_text_node(kit, parent, child, text_of_value(kit, self, py::getattr(self, child)));
        },
        py::arg("parent"), py::arg("child"), "Append one node named `child` holding the text of that value.");
    hvx::def(cls, "_get_type_as_str", &type_as_str, "The element's class name, without its module path.");
    hvx::def(
        cls, "ctx_name", [](py::object self) { return self.attr("_get_type_as_str")(); },
        "The element's class name.");
    hvx::def(cls, "__repr__", [](py::object self) { return self.attr("_get_type_as_str")(); });
    hvx::def(cls, "start", &start, "Stamp the start time (whole seconds) where the element keeps one.");
    hvx::def(cls, "stop", &stop, "Stamp the stop time and the run time where the element keeps them.");
    hvx::def(cls, "isstarted", [](py::object self) { return self.attr("_isstarted"); });
    hvx::def(cls, "isstopped", [](py::object self) { return self.attr("_isstopped"); });
    hvx::def(cls, "get_logging_mode", &get_logging_mode,
             "The logging mode of the nearest element on the parent chain that carries one.");
    hvx::def(cls, "start_logfile", &start_logfile, py::arg("filepath"),
             "Point the log-file reference at `filepath` and record where the element's part begins.");
    hvx::def(cls, "stop_logfile", &stop_logfile,
             "Record how many bytes the element's part of the log spans.");
    hvx::def(cls, "get_logfile", &get_logfile, "The element's log-file reference, or None.");
    hvx::def(cls, "get_logfilepath", &get_logfilepath, "The path of the element's log file, or ''.");
    hvx::def(
        cls, "__lt__",
        [](py::object self, py::object other) {
            py::object mine = self.attr("starttime");
            PyObject *less =
                PyObject_RichCompare(mine.ptr(), py::object(other.attr("starttime")).ptr(), Py_LT);
            if (less == nullptr) {
                throw py::error_already_set();
            }
            return py::reinterpret_steal<py::object>(less);
        },
        py::arg("other"));
}
