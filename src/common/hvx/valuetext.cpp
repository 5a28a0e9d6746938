#include "hvx/valuetext.hpp"

// Only the struct layout and its field macros are used, not the module's
// capsule, which the header declares for every file that includes it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-variable"
#include <datetime.h>
#pragma GCC diagnostic pop

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace hvx {

namespace {

bool is_instance(py::handle value, py::handle cls) {
    int r = PyObject_IsInstance(value.ptr(), cls.ptr());
    if (r < 0) {
        throw py::error_already_set();
    }
    return r != 0;
}

// `value` as `width` decimal digits with leading zeros.
void put_digits(char *out, int value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

}  // namespace

// The interpreter's printed form of a finite float, laid out as its repr
// lays it out: the shortest digits that read back as the same value, in
// positional form for decimal exponents from -4 to 16 (with ".0" on whole
// numbers) and in exponent form ("1e+16", "1.5e-05") beyond. The shortest
// digits come from the standard library's conversion, which finds the same
// digits as the interpreter's own (shortest, then nearest); it is several
// times faster, and report fields are full of durations and ratios.
py::object float_text(double value) {
    char sci[40];
    std::to_chars_result made{sci, std::errc::invalid_argument};
    if (std::isfinite(value)) {
        made = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
    }
    if (made.ec != std::errc()) {
        // Infinities and NaN: the interpreter's own text.
        return steal_or_throw(PyObject_Str(steal_or_throw(PyFloat_FromDouble(value)).ptr()));
    }
    const char *sci_end = made.ptr;
    const char *p = sci;
    char out[48];
    int o = 0;
    if (*p == '-') {
        out[o++] = '-';
        ++p;
    }
    char digits[24];
    int count = 0;
    for (; p < sci_end && *p != 'e'; ++p) {
        if (*p != '.') {
            digits[count++] = *p;
        }
    }
    // The conversion writes no terminating zero: the exponent ends at sci_end.
    int exponent = 0;
    const char *exp_start = p + 1;
    if (exp_start < sci_end && *exp_start == '+') {
        ++exp_start;
    }
    std::from_chars(exp_start, sci_end, exponent);
    int point = exponent + 1;  // digits before the decimal point
    if (point <= -4 || point > 16) {
        out[o++] = digits[0];
        if (count > 1) {
            out[o++] = '.';
            for (int i = 1; i < count; ++i) {
                out[o++] = digits[i];
            }
        }
        out[o++] = 'e';
        out[o++] = exponent < 0 ? '-' : '+';
        int magnitude = std::abs(exponent);
        if (magnitude < 10) {
            out[o++] = '0';
        }
        char exp_digits[8];
        auto [exp_end, exp_ec] = std::to_chars(exp_digits, exp_digits + sizeof exp_digits, magnitude);
        for (const char *q = exp_digits; q < exp_end; ++q) {
            out[o++] = *q;
        }
    } else if (point <= 0) {
        out[o++] = '0';
        out[o++] = '.';
        for (int i = 0; i < -point; ++i) {
            out[o++] = '0';
        }
        for (int i = 0; i < count; ++i) {
            out[o++] = digits[i];
        }
    } else if (point < count) {
        for (int i = 0; i < count; ++i) {
            if (i == point) {
                out[o++] = '.';
            }
            out[o++] = digits[i];
        }
    } else {
        for (int i = 0; i < count; ++i) {
            out[o++] = digits[i];
        }
        for (int i = count; i < point; ++i) {
            out[o++] = '0';
        }
        out[o++] = '.';
        out[o++] = '0';
    }
    PyObject *text = PyUnicode_New(o, 127);
    if (text == nullptr) {
        throw py::error_already_set();
    }
    std::memcpy(PyUnicode_DATA(text), out, static_cast<size_t>(o));
    return py::reinterpret_steal<py::object>(text);
}

ValueText::ValueText()
    : datetime_class_(py::module_::import("datetime").attr("datetime")),
      timedelta_class_(py::module_::import("datetime").attr("timedelta")),
      format_timedelta_("kelvor.halvex.utils", "format_timedelta"),
      date_format_("date_format"),
      default_format_("%Y-%m-%dT%H:%M:%S"),
      strftime_("strftime"),
      one_("1"),
      zero_("0"),
      empty_("") {
    datetime_type_ = reinterpret_cast<PyTypeObject *>(datetime_class_.ptr());
    timedelta_type_ = reinterpret_cast<PyTypeObject *>(timedelta_class_.ptr());
}

py::object ValueText::datetime_text(py::handle value, py::handle date_format) const {
    PyObject *v = value.ptr();
    bool plain = Py_TYPE(v) == datetime_type_;
    bool default_format = date_format.ptr() == default_format_.ptr() ||
                          (PyUnicode_CheckExact(date_format.ptr()) &&
                           PyUnicode_Compare(date_format.ptr(), default_format_.ptr()) == 0);
    if (plain && default_format) {
        // The struct layout is public; the fields need no module state.
        int year = PyDateTime_GET_YEAR(v);
        if (year >= 1000 && year <= 9999) {
            py::object made = steal_or_throw(PyUnicode_New(19, 127));
            auto *text = static_cast<char *>(PyUnicode_DATA(made.ptr()));
            put_digits(text, year, 4);
            text[4] = '-';
            put_digits(text + 5, PyDateTime_GET_MONTH(v), 2);
            text[7] = '-';
            put_digits(text + 8, PyDateTime_GET_DAY(v), 2);
            text[10] = 'T';
            put_digits(text + 11, PyDateTime_DATE_GET_HOUR(v), 2);
            text[13] = ':';
            put_digits(text + 14, PyDateTime_DATE_GET_MINUTE(v), 2);
            text[16] = ':';
            put_digits(text + 17, PyDateTime_DATE_GET_SECOND(v), 2);
            return made;
        }
    }
    return call_method(value, strftime_, date_format);
}

py::object ValueText::operator()(py::handle value, py::handle owner) const {
    PyObject *v = value.ptr();
    // Booleans first: a boolean is an integer too.
    if (PyBool_Check(v)) {
        return v == Py_True ? one_ : zero_;
    }
    if (PyUnicode_CheckExact(v)) {
        return py::reinterpret_borrow<py::object>(value);
    }
    if (PyFloat_CheckExact(v)) {
        return float_text(PyFloat_AS_DOUBLE(v));
    }
    if (PyUnicode_Check(v) || PyLong_Check(v) || PyFloat_Check(v)) {
        return steal_or_throw(PyObject_Str(v));
    }
    if (Py_TYPE(v) == datetime_type_ || is_instance(value, datetime_class_)) {
        return datetime_text(value, get_attr(owner, date_format_));
    }
    if (Py_TYPE(v) == timedelta_type_ || is_instance(value, timedelta_class_)) {
        return format_timedelta_(value);
    }
    if (v == Py_None) {
        return empty_;
    }
    PyObject *text = PyObject_Str(v);
    if (text != nullptr) {
        return py::reinterpret_steal<py::object>(text);
    }
    // Only ordinary errors fall back to the printed form; interrupts go on.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) {
        throw py::error_already_set();
    }
    PyErr_Clear();
    return steal_or_throw(PyObject_Repr(v));
}

}  // namespace hvx
