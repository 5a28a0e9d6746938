// The pattern from which a new report element module is started: copy it,
// rename the class and its tag, and fill in the documentation.
#include "hvx/pyclass.hpp"

namespace {

constexpr const char *kModuleDoc = R"doc(template

Synopsis: the starting point of a new report element module.

Authors: Name Surname <name.surname@example.com>

Holds one report element class, SampleClass, derived from the base report
element Brastel: a constructor that sets the element's tag and one method
showing how methods are documented. Copy the module, rename the class and
its tag, and describe the XML the element implements.
)doc";

constexpr const char *kClassDoc = R"doc(A report element of the sample kind.

Class based on the following schema definition

    <some xml>

Examples
--------
    >>> elt = SampleClass()
    >>> elt.get_tag()
    'sometag'

Attributes
----------
tag : str
    XML tag
attrs : dict
    Default = None. Written as the attributes of the XML start tag.
)doc";

constexpr const char *kMethodDoc = R"doc(Get the tag of the calling instance

Parameters
----------
par1 : int
    description of the first parameter
par2 : str
    description of the second parameter

Returns
-------
xml_str : str
    tag of the element. Default = 'notag'
)doc";

}  // namespace

PYBIND11_MODULE(template, m) {
    py::object brastel = py::module_::import("kelvor.halvex.toplevel.brastel");
    // Documentation texts read as written, without generated signatures.
    py::options options;
    options.disable_function_signatures();
    m.doc() = kModuleDoc;
    m.attr("Brastel") = brastel.attr("Brastel");

    py::object cls =
        hvx::make_class(m, "SampleClass", py::make_tuple(brastel.attr("Brastel")), {}, kClassDoc);
    // Brastel has no constructor to call.
    hvx::def_init(cls, [](py::object self) { self.attr("tag") = py::str("sometag"); });
    hvx::def(
        cls, "some_method", [](py::object self) {}, kMethodDoc);

    // An extension module is never run as the main program, so the closing
    // main-program block of an element module has no counterpart here.
}
