// The text of a simple value written into the XML report.
//
// Every element's plain fields go through this rule, so the common kinds
// (text, numbers, date-times in the default format) are turned into text
// without leaving C++; everything else goes where the interpreter would send
// it, so the text never differs.
#pragma once

#include <pybind11/pybind11.h>

#include "hvx/fastpath.hpp"

namespace py = pybind11;

namespace hvx {

// str() of a float: the same text, made without the interpreter's own
// conversion.
py::object float_text(double value);

class ValueText {
  public:
    // Made at load: looks up the date-time and duration types and the
    // package's duration formatter (read again at each use, replaceable).
    ValueText();

    // The text of `value`, first matching kind wins: a boolean "1"/"0";
    // text, integer or real number (subclasses too) its text form; a
    // date-time through datetime_text with `owner`'s date_format (read only
    // for date-times); a duration through format_timedelta; none the empty
    // text; anything else its text form, or its printed form when that fails.
    py::object operator()(py::handle value, py::handle owner) const;

    // A date-time in `date_format`. The default format on a plain date-time
    // with a year from 1000 to 9999 is formatted from its fields; any other
    // format, date-time subclass or year goes through value.strftime.
    py::object datetime_text(py::handle value, py::handle date_format) const;

    // The default format "%Y-%m-%dT%H:%M:%S".
    const Name &default_format() const {
        return default_format_;
    }

  private:
    PyTypeObject *datetime_type_;
    PyTypeObject *timedelta_type_;
    py::object datetime_class_;
    py::object timedelta_class_;
    ModuleAttr format_timedelta_;
    Name date_format_;
    Name default_format_;
    Name strftime_;
    py::str one_;
    py::str zero_;
    py::str empty_;
};

}  // namespace hvx
