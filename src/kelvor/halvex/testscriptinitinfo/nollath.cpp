// A handler that a test script declares to the report: the handler
// procedure's name, whether it applies to testcases or to sections, and the
// condition on which it runs.
//
// A declaration is no context: nothing starts, stops or pushes it. It is
// written where the script's init information writes its handler list.
#include "hvx/fields.hpp"
#include "hvx/pyclass.hpp"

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
    hvx::get_field(hvx::get_field(self, kit.log), kit.error)(hvx::percent(kBadType, py::make_tuple(value)));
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
    kit.spec.append(hvx::rule("name", 0, str_type));
    kit.spec.append(hvx::rule("criteria", 0, str_type));
    kit.spec.append(hvx::rule("type", 0, str_type));
    kit.stored_first = hvx::names({"name", "criteria"});
    kit.log = hvx::name("log");
    kit.tag = hvx::name("tag");
    kit.name = hvx::name("name");
    kit.type = hvx::name("type");
    kit.criteria = hvx::name("criteria");
    kit.children = hvx::name("children");
    kit.error = hvx::name("error");
    kit.tag_qohandler = hvx::name("qohandler");
    kit.empty = hvx::name("");
    kit.testcase = hvx::name("testcase");
    kit.section = hvx::name("section");

    py::object cls = hvx::make_class(m, "Nollath", py::make_tuple(base), {}, kDoc);

    hvx::def_keywords_init(cls, "Nollath.__init__", [kit](py::object self, py::dict kwargs) {
        hvx::set_field(self, kit.log, kit.get_logger(kit.logger_name));
        hvx::set_field(self, kit.tag, kit.tag_qohandler);
        hvx::set_field(self, kit.name, hvx::value_or(kwargs, kit.name, kit.empty));
        py::handle type = hvx::lookup(kwargs, kit.type);
        if (type) {
            check_type(kit, self, type);
            hvx::set_field(self, kit.type, type);
        } else {
            hvx::set_field(self, kit.type, kit.testcase);
        }
        hvx::set_field(self, kit.criteria, hvx::value_or(kwargs, kit.criteria, kit.empty));
        py::list children;
        for (const py::str &child : {kit.name, kit.type, kit.criteria}) {
            children.append(child);
        }
        hvx::set_field(self, kit.children, children);
    });

    hvx::def_keywords(
        cls, "set_args", "Nollath.set_args",
        [kit](py::object self, py::dict kwargs) {
            hvx::validate(kit.validate, kit.spec, kwargs);
            // Name and criteria stay stored even when the type is then refused.
            hvx::store_present(self, kwargs, kit.stored_first);
            py::handle type = hvx::lookup(kwargs, kit.type);
            if (type) {
                check_type(kit, self, type);
                hvx::set_field(self, kit.type, type);
            }
        },
        "set_args(**kwargs)\n\nSet `name`, `criteria` and `type` (text), each when given; a type other than\n"
        "'testcase' or 'section' is logged and refused with InvalidOptionError.");
}
