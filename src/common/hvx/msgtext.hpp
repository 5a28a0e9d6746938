// Composing message texts through the interpreter.
//
// Messages are built from interpreter texts, never through std::string: a
// round trip through UTF-8 would fail on texts holding lone surrogates (host
// names and keys decoded with surrogateescape, for instance), which the
// interpreter's own concatenation keeps as they are.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace py = pybind11;

namespace hvx {

// One piece of a message: a literal (ASCII/UTF-8) or any interpreter value,
// which goes in by the interpreter's str().
class TextPart {
  public:
    TextPart(const char *literal);  // NOLINT(google-explicit-constructor)
    TextPart(py::handle value);     // NOLINT(google-explicit-constructor)
    py::object str() const;

  private:
    const char *literal_ = nullptr;
    py::handle value_;
};

// ''.join(str(part) for part in parts)
py::str concat_text(std::initializer_list<TextPart> parts);

// sep.join(items) through the interpreter: a non-text item fails with the
// interpreter's TypeError.
py::str join_text(const char *sep, py::handle items);

}  // namespace hvx
