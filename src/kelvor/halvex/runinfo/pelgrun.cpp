// A user-defined datum of run information: a name and a value that the
// report schema has no element of its own for.
#include "hvx/elements.hpp"

namespace {

constexpr const char *kDoc = R"doc(A user-defined value of run information.

Written as one element whose attribute "name" names the datum and whose text
is the value:

    <pelgrun name="ios">15.2</pelgrun>

Attributes
----------
tag : str
    'pelgrun'
attrs : dict
    {'name': <name of the datum>}, the empty text by default.
value : str
    The value; the empty text by default.
)doc";

}  // namespace

PYBIND11_MODULE(pelgrun, m) {
    py::options options;
    options.disable_function_signatures();
    hvx::make_named_value_class(m, "Pelgrun", "pelgrun", kDoc);
}
