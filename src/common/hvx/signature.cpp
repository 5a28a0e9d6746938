/*
 * Binds a call's positional and keyword arguments to a fixed list of named parameters, raising
 * TypeError in the interpreter's wording. The constructor counts each parameter without a default
 * as required. bind fills slots from positional arguments, then from keywords matched by name,
 * then checks for too many positionals, then fills the remaining slots from defaults or names them
 * as missing. Keywords that match no parameter are kept for **kwargs only when var_keyword is set.
 */
#include "hvx/signature.hpp"

namespace hvx {

Signature::Signature(std::string qualname, std::vector<Param> params, bool var_keyword, int implicit)
    : qualname_(qualname), var_keyword_(var_keyword), implicit_(implicit), required_(0) {
    for (auto &param : params) {
        if (!param.dflt) {
            ++required_;
        }
        params_.emplace_back(py::str(param.name), std::move(param.dflt));
    }
}

void Signature::fail(const char *fmt, py::handle detail) const {
    // If building the message fails, its own error stays set and is the one thrown.
    PyObject *msg = PyUnicode_FromFormat(fmt, qualname_.ptr(), detail.ptr());
    if (msg != nullptr) {
        PyErr_SetObject(PyExc_TypeError, msg);
        Py_DECREF(msg);
    }
    throw py::error_already_set();
}

std::vector<py::object> Signature::bind(const py::args &args, const py::kwargs &kwargs,
                                        py::dict *rest) const {
    const Py_ssize_t count = static_cast<Py_ssize_t>(params_.size());
    const Py_ssize_t given = PyTuple_GET_SIZE(args.ptr());
    std::vector<py::object> values(params_.size());
    // Positionals beyond the parameter count are not stored; they are reported below.
    for (Py_ssize_t i = 0; i < given && i < count; ++i) {
        values[i] = args[i];
    }

    // Keywords first, in the caller's order, as the interpreter checks them.
    // Those that no parameter takes are kept aside for *rest.
    bool taken = false;
    py::dict left;
    for (auto item : kwargs) {
        Py_ssize_t index = 0;
        while (index < count) {
            // Compared by value, not identity, so an equal text from the caller finds its
            // parameter.
            int eq = PyObject_RichCompareBool(params_[index].first.ptr(), item.first.ptr(), Py_EQ);
            if (eq < 0) {
                throw py::error_already_set();
            }
            if (eq != 0) {
                break;
            }
            ++index;
        }
        if (index == count) {
            if (!var_keyword_) {
                fail("%U() got an unexpected keyword argument '%S'", item.first);
            }
            left[item.first] = item.second;
            continue;
        }
        // A slot already filled, by position or by an earlier keyword, means the argument came
        // twice.
        if (values[index]) {
            fail("%U() got multiple values for argument '%S'", item.first);
        }
        values[index] = py::reinterpret_borrow<py::object>(item.second);
        taken = true;
    }

    if (given > count) {
        // With two parameters, one of them defaulted, implicit 1 and four given: most 3, least 2,
        // giving "takes from 2 to 3 positional arguments but 5 were given".
        const Py_ssize_t most = count + implicit_;
        const Py_ssize_t least = required_ + implicit_;
        py::str sig = least == most
                          ? py::str(std::to_string(most))
                          : py::str("from " + std::to_string(least) + " to " + std::to_string(most));
        std::string tail = std::string(" positional argument") + (least == most && most == 1 ? "" : "s") +
                           " but " + std::to_string(given + implicit_) +
                           (given + implicit_ == 1 ? " was given" : " were given");
        fail(("%U() takes %U" + tail).c_str(), sig);
    }

    py::list missing;
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (values[i]) {
            continue;
        }
        if (params_[i].second) {
            values[i] = params_[i].second;
        } else {
            missing.append(py::str("'") + params_[i].first + py::str("'"));
        }
    }
    if (!missing.empty()) {
        const Py_ssize_t n = static_cast<Py_ssize_t>(missing.size());
        py::str names;
        if (n == 1) {
            names = missing[0];
        } else if (n == 2) {
            names = py::str(" and ").attr("join")(missing);
        } else {
            // Three or more missing names read "'a', 'b', and 'c'".
            names = py::str(", ").attr("join")(missing[py::slice(0, n - 1, 1)]) + py::str(", and ") +
                    missing[n - 1];
        }
        std::string head = "%U() missing " + std::to_string(n) + " required positional argument" +
                           (n == 1 ? "" : "s") + ": %U";
        fail(head.c_str(), names);
    }

    if (rest != nullptr) {
        *rest = taken ? left : py::dict(kwargs);
    }
    return values;
}

}  // namespace hvx
