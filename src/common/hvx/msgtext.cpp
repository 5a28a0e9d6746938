/*
 * Builds interpreter text from a mix of C literals and objects. A TextPart holds one or the other,
 * and its str() makes a new text from whichever it holds, checking the literal first. concat_text
 * joins all parts with an empty separator through join_text.
 */
#include "hvx/msgtext.hpp"

namespace hvx {

TextPart::TextPart(const char *literal) : literal_(literal) {}

TextPart::TextPart(py::handle value) : value_(value) {}

py::object TextPart::str() const {
    PyObject *text = literal_ != nullptr ? PyUnicode_FromString(literal_) : PyObject_Str(value_.ptr());
    if (text == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(text);
}

py::str concat_text(std::initializer_list<TextPart> parts) {
    py::list pieces(parts.size());
    Py_ssize_t i = 0;
    for (const TextPart &part : parts) {
        pieces[i++] = part.str();
    }
    return join_text("", pieces);
}

py::str join_text(const char *sep, py::handle items) {
    // PyUnicode_Join raises TypeError when an item is not text.
    PyObject *result = PyUnicode_Join(py::str(sep).ptr(), items.ptr());
    if (result == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(result);
}

}  // namespace hvx
