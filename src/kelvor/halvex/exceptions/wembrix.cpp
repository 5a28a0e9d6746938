// Errors of the argument validator (kelvor.halvex.utils.lunteg).
//
// Ordinary exceptions, not remote-call faults: when one escapes a remote
// request, the XML-RPC service turns it into its generic fault, whose text is
// the error's type and text form. The exception arguments are the positional
// constructor arguments only (set by the exception base when the object is
// made), so the printed form lists exactly those, while the message shows
// keyword arguments as well.
#include <string>
#include <vector>

#include "hvx/fastcall.hpp"
#include "hvx/msgtext.hpp"
#include "hvx/pyclass.hpp"
#include "hvx/signature.hpp"

namespace {

using Values = std::vector<py::object>;

// The collections that the messages join default to none; a missing
// collection reads as an empty one instead of failing inside the message.
py::str join_names(py::handle names) {
    if (names.is_none()) {
        return py::str("");
    }
    return hvx::join_text(", ", names);
}

// Every error prints as its standard exception form, then its message.
py::str error_text(py::handle self) {
    return hvx::concat_text({py::repr(self), ": ", py::object(self.attr("message"))});
}

// Declares the error class; f(values) composes its message.
template <typename F>
void declare(py::module_ &m, const char *name, const char *doc, std::vector<hvx::Signature::Param> params,
             F &&f) {
    py::object cls = hvx::make_class(m, name, py::make_tuple(py::handle(PyExc_Exception)), {}, doc);
    hvx::def_bound_init(
        cls, hvx::Signature(std::string(name) + ".__init__", std::move(params)),
        [f = std::forward<F>(f)](py::object self, const Values &v) { self.attr("message") = f(v); });
    hvx::def(cls, "__str__", &error_text);
}

}  // namespace

PYBIND11_MODULE(wembrix, m) {
    const py::str empty("");
    const py::object none = py::none();

    declare(m, "MissingArgError", "A mandatory argument was not provided.", {{"arg", empty}},
            [](const Values &v) { return hvx::percent("Argument %s not provided", py::make_tuple(v[0])); });

    declare(m, "TypeMismatchError", "An argument is of none of its permitted types.",
            {{"expecting", empty}, {"got", empty}, {"var_name", empty}}, [](const Values &v) {
                return hvx::concat_text({"Expecting ", v[0], ", Got ", v[1], ", for ", v[2]});
            });

    declare(m, "DictInvalidKeyError", "A dictionary argument holds a key outside its permitted keys.",
            {{"k", empty}, {"dict_name", empty}, {"valid_keys", none}}, [](const Values &v) {
                return hvx::concat_text({"The provided key '", v[0], "' is not valid.\nDictionary '", v[1],
                                         "' can only accept ", join_names(v[2])});
            });

    declare(
        m, "StrInvalidOptionError", "A text argument is outside its permitted values.",
        {{"k", empty}, {"str_name", empty}, {"valid_keys", none}}, [](const Values &v) {
            return hvx::concat_text({"The provided value '", v[0], "' is not valid.\nThe value of string '",
                                     v[1], "' should be in {", join_names(v[2]), "}"});
        });

    declare(m, "DictMissingMandatoryKeyError", "A dictionary argument lacks one of its mandatory keys.",
            {{"k", empty}, {"dict_name", empty}, {"mand_keys", none}}, [](const Values &v) {
                return hvx::concat_text({"Keys ", join_names(v[2]), " are mandatory for dictionary ", v[1],
                                         ".\nKey ", v[0], " was not provided."});
            });

    declare(
        m, "InvalidArgumentError", "An argument outside the accepted ones was given.",
        {{"arg_name", py::object()}, {"accepted_args", py::object()}}, [](const Values &v) {
            return hvx::concat_text({"API accepts only the following arguments: [",
                                     hvx::join_text(", ", v[1]), "].\nArgument '", v[0], "' is invalid."});
        });
}
