// A handler that a test script declares to the report: the handler
// procedure's name, whether it applies to testcases or to sections, and the
// condition on which it runs.
//
// A declaration is no context: nothing starts, stops or pushes it. It is
// written where the script's init information writes its handler list.
#include "../element_args.hpp"
#include "hvx/pyclass.hpp"

namespace ea = elementargs;

namespace {

constexpr const char *kDoc = R"doc(A handler declared by a test script.

Class based on the following schema definition

    <xs:element name="qohandler">
      <xs:complexType>
        <xs:sequence>
          <xs:element name="name" type="xs:string"/>
          <xs:element name="type" type="xs:string"/>
          <xs:element name="criteria" type="xs:string"/>
        </xs:sequence>
      </xs:complexType>
    </xs:element>

Attributes
----------
name : str
    Name of the handler procedure.
type : str
    'testcase' or 'section': what the handler applies to.
criteria : str
    Regular-expression condition on which the handler runs.
)doc";

constexpr const char *kBadType =
    "type of qohandler in a testscript should be testcase or section. %s is not a valid value";

struct Kit {
    py::object validate;
    py::object get_logger;
    py::object invalid_option;
    py::str logger_name;
    py::list spec;
    std::vector<py::str> stored_first;
    py::str log, tag, name, type, criteria, children, error, tag_qohandler, empty, testcase, section;
};

// Accepts "testcase" or "section" exactly; anything else is logged on the
// element's logger and refused with the fault the script handler request
// hands back to its caller.
void check_type(const Kit &kit, py::handle self, py::handle value) {
    for (const py::str &accepted : {kit.testcase, kit.section}) {
        int eq = PyObject_RichCompareBool(value.ptr(), accepted.ptr(), Py_EQ);
        if (eq < 0) {
            throw py::error_already_set();
        }
        if (eq != 0) {
            return;
        }
    }
    ea::get_field(ea::get_field(self, kit.log), kit.error)(hvx::percent(kBadType, py::make_tuple(value)));
    hvx::raise(kit.invalid_option());
}

}  // namespace

PYBIND11_MODULE(nollath, m) {
    py::object base = py::module_::import("kelvor.halvex.toplevel.brastel").attr("Brastel");
    py::options options;
    options.disable_function_signatures();

    Kit kit;
    kit.validate = hvx::import_attr("kelvor.halvex.utils.lunteg", "Lunteg").attr("validate");
    kit.get_logger = hvx::import_attr("logging", "getLogger");
    kit.invalid_option = hvx::import_attr("kelvor.halvex.exceptions.fennore", "InvalidOptionError");
    kit.logger_name = m.attr("__name__");
    py::object str_type = py::module_::import("builtins").attr("str");
    kit.spec.append(ea::rule("name", 0, str_type));
    kit.spec.append(ea::rule("criteria", 0, str_type));
    kit.spec.append(ea::rule("type", 0, str_type));
    kit.stored_first = ea::names({"name", "criteria"});
    kit.log = ea::name("log");
    kit.tag = ea::name("tag");
    kit.name = ea::name("name");
    kit.type = ea::name("type");
    kit.criteria = ea::name("criteria");
    kit.children = ea::name("children");
    kit.error = ea::name("error");
    kit.tag_qohandler = ea::name("qohandler");
    kit.empty = ea::name("");
    kit.testcase = ea::name("testcase");
    kit.section = ea::name("section");

    py::object cls = hvx::make_class(m, "Nollath", py::make_tuple(base), {}, kDoc);

    ea::def_keywords_init(cls, "Nollath.__init__", [kit](py::object self, py::dict kwargs) {
        ea::set_field(self, kit.log, kit.get_logger(kit.logger_name));
        ea::set_field(self, kit.tag, kit.tag_qohandler);
        ea::set_field(self, kit.name, ea::value_or(kwargs, kit.name, kit.empty));
        py::handle type = ea::lookup(kwargs, kit.type);
        if (type) {
            check_type(kit, self, type);
            ea::set_field(self, kit.type, type);
        } else {
            ea::set_field(self, kit.type, kit.testcase);
        }
        ea::set_field(self, kit.criteria, ea::value_or(kwargs, kit.criteria, kit.empty));
        py::list children;
        for (const py::str &child : {kit.name, kit.type, kit.criteria}) {
            children.append(child);
        }
        ea::set_field(self, kit.children, children);
    });

    ea::def_keywords(
        cls, "set_args", "Nollath.set_args",
        [kit](py::object self, py::dict kwargs) {
            ea::validate(kit.validate, kit.spec, kwargs);
            // Name and criteria stay stored even when the type is then refused.
            ea::store_present(self, kwargs, kit.stored_first);
            py::handle type = ea::lookup(kwargs, kit.type);
            if (type) {
                check_type(kit, self, type);
                ea::set_field(self, kit.type, type);
            }
        },
        "set_args(**kwargs)\n\nSet `name`, `criteria` and `type` (text), each when given; a type other than\n"
        "'testcase' or 'section' is logged and refused with InvalidOptionError.");
}
