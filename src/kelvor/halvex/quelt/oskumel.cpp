// One global attribute of the suite's results-service record.
#include "hvx/elements.hpp"

namespace {

constexpr const char *kDoc = R"doc(A global attribute of the results-service record.

The record builder takes the "name" entry of `attrs` and the `value` of each
one. Written as one element whose attribute "name" holds the name and whose
text is the value:

    <attribute name="platform">x86</attribute>

Attributes
----------
tag : str
    'attribute'
attrs : dict
    {'name': <name of the attribute>}, the empty text by default.
value : str
    The value; the empty text by default.
)doc";

}  // namespace

PYBIND11_MODULE(oskumel, m) {
    py::options options;
    options.disable_function_signatures();
    // Apart from the tag name and the docstring, everything comes from make_named_value_class.
    // This module defines no fields or methods of its own, so any change to attrs or value belongs
    // in that maker.
    hvx::make_named_value_class(m, "QueltAttribute", "attribute", kDoc);
}
