// The request line and headers of one remote call: RequestHandler's
// parse_request.
//
// The platform's parse_request hands the header lines to the email parser,
// which costs more than the rest of a small request's serving. The requests
// this server gets are plain: a well-formed request line and header lines
// "Name: value". For those, this parse_request builds the header object
// itself, field for field as the parser leaves it. Anything else goes the
// platform's way:
//   - a request line that is not three ASCII words ending in HTTP/1.0 or
//     HTTP/1.1: the base's parse_request runs, unchanged (nothing of the
//     request has been read yet, so it sees what it would have seen);
//   - header lines that are not plain (continuation lines, a line without a
//     name, bytes outside printable ASCII, a multipart or message body
//     type...): the lines already read go to the email parser, as the
//     platform's parse_headers gives them to it.
// The header reading helpers, the email parser and the header class are read
// from their modules on each request: when a test (or a caller) replaced one,
// its replacement is what runs.
#include "frame.hpp"

#include "hvx/fastcall.hpp"

#include <iterator>
#include <string_view>
#include <vector>

namespace molvane {
namespace {

struct ParsingNames {
    // The handler's fields.
    hvx::Name raw_requestline{"raw_requestline"};
    hvx::Name requestline{"requestline"};
    hvx::Name command{"command"};
    hvx::Name path{"path"};
    hvx::Name request_version{"request_version"};
    hvx::Name default_request_version{"default_request_version"};
    hvx::Name protocol_version{"protocol_version"};
    hvx::Name close_connection{"close_connection"};
    hvx::Name rfile{"rfile"};
    hvx::Name message_class{"MessageClass"};
    hvx::Name headers{"headers"};
    hvx::Name parse_request{"parse_request"};
    hvx::Name send_error{"send_error"};
    hvx::Name handle_expect_100{"handle_expect_100"};
    // Files, texts and the email parser.
    hvx::Name readline{"readline"};
    hvx::Name join{"join"};
    hvx::Name get{"get"};
    hvx::Name lower{"lower"};
    hvx::Name parsestr{"parsestr"};
    hvx::Name init{"__init__"};
    hvx::Name header_fields_too_large{"REQUEST_HEADER_FIELDS_TOO_LARGE"};
    // The fields of a new message, in the order its constructor sets them.
    hvx::Name policy{"policy"};
    hvx::Name headers_list{"_headers"};
    hvx::Name unixfrom{"_unixfrom"};
    hvx::Name payload{"_payload"};
    hvx::Name charset{"_charset"};
    hvx::Name preamble{"preamble"};
    hvx::Name epilogue{"epilogue"};
    hvx::Name defects{"defects"};
    hvx::Name default_type{"_default_type"};
    // Texts compared with or given to the interpreter.
    hvx::Name http10{"HTTP/1.0"};
    hvx::Name http11{"HTTP/1.1"};
    hvx::Name connection{"Connection"};
    hvx::Name expect{"Expect"};
    hvx::Name close{"close"};
    hvx::Name keep_alive{"keep-alive"};
    hvx::Name continue_100{"100-continue"};
    hvx::Name empty{""};
    hvx::Name text_plain{"text/plain"};
    hvx::Name header_line{"header line"};
    hvx::Name line_too_long{"Line too long"};
    hvx::Name too_many_headers{"Too many headers"};
};

struct ParsingKit {
    ParsingNames s;
    py::weakref handler_cls;  // RequestHandler, for super(); the class holds this kit
    py::object super_type;

    // Read on each request: what the base's parse_request reads.
    hvx::ModuleAttr parse_headers{"http.client", "parse_headers"};
    hvx::ModuleAttr read_headers{"http.client", "_read_headers"};
    hvx::ModuleAttr max_line{"http.client", "_MAXLINE"};
    hvx::ModuleAttr max_headers{"http.client", "_MAXHEADERS"};
    hvx::ModuleAttr line_too_long{"http.client", "LineTooLong"};
    hvx::ModuleAttr http_exception{"http.client", "HTTPException"};
    hvx::ModuleAttr parser{"email.parser", "Parser"};
    hvx::ModuleAttr http_status{"http.server", "HTTPStatus"};

    // The platform's own, as found at load: a replaced one is not ours to
    // reproduce.
    py::object own_parse_headers, own_read_headers, own_parser, own_message_class, own_message_init;
    py::object compat32;         // the parser's default policy
    py::object empty_bytes;      // b""
    py::object terminators;      // (b"\r\n", b"\n", b""): the end of the header block
    py::tuple class_kwnames;     // ("_class",)
    bool message_build = false;  // a new header object has exactly the fields build_message sets
};
using ParsingKitRef = std::shared_ptr<const ParsingKit>;

bool is_name_char(unsigned char c) {
    // The email parser's header name: printable ASCII but the colon.
    return c >= 0x21 && c <= 0x7e && c != ':';
}

bool is_value_char(unsigned char c) {
    return (c >= 0x20 && c <= 0x7e) || c == '\t';
}

bool is_word_char(unsigned char c) {
    return c >= 0x21 && c <= 0x7e;
}

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_nocase(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) {
        return false;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        if (ascii_lower(text[i]) != lower[i]) {
            return false;
        }
    }
    return true;
}

bool contains_nocase(std::string_view text, std::string_view lower) {
    if (lower.size() > text.size()) {
        return false;
    }
    for (size_t i = 0; i + lower.size() <= text.size(); ++i) {
        if (equal_nocase(text.substr(i, lower.size()), lower)) {
            return true;
        }
    }
    return false;
}

std::string_view bytes_view(PyObject *bytes) {
    return {PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes))};
}

py::object ascii_text(std::string_view text) {
    return hvx::steal_or_throw(
        PyUnicode_DecodeASCII(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
}

// The request line in the one form the fast path takes: "COMMAND PATH
// HTTP/1.x" in printable ASCII, single spaces, ending in line breaks only.
struct RequestLine {
    std::string_view line;  // without its line breaks
    std::string_view command, path;
    bool http11 = false;
};

bool plain_request_line(std::string_view raw, RequestLine &out) {
    while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) {
        raw.remove_suffix(1);
    }
    out.line = raw;
    std::string_view words[3];
    size_t count = 0, start = 0;
    for (size_t i = 0; i <= raw.size(); ++i) {
        if (i == raw.size() || raw[i] == ' ') {
            if (i == start || count == 3) {
                return false;
            }
            words[count++] = raw.substr(start, i - start);
            start = i + 1;
        } else if (!is_word_char(static_cast<unsigned char>(raw[i]))) {
            return false;
        }
    }
    if (count != 3) {
        return false;
    }
    if (words[2] == "HTTP/1.1") {
        out.http11 = true;
    } else if (words[2] != "HTTP/1.0") {
        return false;
    }
    out.command = words[0];
    out.path = words[1];
    return true;
}

// One header line "Name: value" ending in "\r\n" or "\n", as the email
// parser splits it: the value without the blanks after the colon.
bool plain_header_line(std::string_view line, std::string_view &name, std::string_view &value) {
    if (line.empty() || line.back() != '\n') {
        return false;
    }
    line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    size_t colon = 0;
    while (colon < line.size() && is_name_char(static_cast<unsigned char>(line[colon]))) {
        ++colon;
    }
    if (colon == 0 || colon == line.size() || line[colon] != ':') {
        return false;
    }
    size_t start = colon + 1;
    for (size_t i = start; i < line.size(); ++i) {
        if (!is_value_char(static_cast<unsigned char>(line[i]))) {
            return false;
        }
    }
    while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) {
        ++start;
    }
    name = line.substr(0, colon);
    value = line.substr(start);
    // A multipart or message body type makes the parser look for parts
    // (and record defects when there are none).
    if (equal_nocase(name, "content-type") &&
        (contains_nocase(value, "multipart/") || contains_nocase(value, "message/"))) {
        return false;
    }
    return true;
}

// A plain integer limit of http.client, or false.
bool limit_of(py::handle value, Py_ssize_t &out) {
    if (!PyLong_CheckExact(value.ptr())) {
        return false;
    }
    out = PyLong_AsSsize_t(value.ptr());
    if (out == -1 && PyErr_Occurred() != nullptr) {
        PyErr_Clear();
        return false;
    }
    return out >= 0 && out < PY_SSIZE_T_MAX;
}

py::object base_parse_request(const ParsingKit &k, py::handle self) {
    py::object parent = hvx::call(k.super_type, k.handler_cls(), self);
    return hvx::call(hvx::get_attr(parent, k.s.parse_request));
}

// self.send_error(HTTPStatus.REQUEST_HEADER_FIELDS_TOO_LARGE, message,
// str(err)), as the base answers a header block it cannot read.
py::object refuse_headers(const ParsingKit &k, py::handle self, const hvx::Name &message, py::handle err) {
    py::object status = hvx::get_attr(k.http_status.get(), k.s.header_fields_too_large);
    py::object explain = hvx::steal_or_throw(PyObject_Str(err.ptr()));
    hvx::call_method(self, k.s.send_error, status, message, explain);
    return py::bool_(false);
}

// Whether `cls(policy=compat32)` makes exactly the object build_message
// makes: the platform's header class, its constructor and attribute setting
// untouched.
bool builds_plain_message(const ParsingKit &k, py::handle cls) {
    if (!k.message_build || cls.ptr() != k.own_message_class.ptr()) {
        return false;
    }
    auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    return type->tp_new == PyBaseObject_Type.tp_new && type->tp_setattro == PyObject_GenericSetAttr &&
           _PyType_Lookup(type, k.s.init.ptr()) == k.own_message_init.ptr();
}

// The header object of plain header lines, as the email parser leaves it:
// the constructor's fields, the (name, value) pairs and an empty payload.
py::object build_message(const ParsingKit &k, py::handle cls, py::object pairs) {
    const ParsingNames &s = k.s;
    auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    py::tuple no_args;
    py::object msg = hvx::steal_or_throw(type->tp_new(type, no_args.ptr(), nullptr));
    hvx::set_attr(msg, s.policy, k.compat32);
    hvx::set_attr(msg, s.headers_list, pairs);
    hvx::set_attr(msg, s.unixfrom, py::none());
    hvx::set_attr(msg, s.payload, s.empty);
    hvx::set_attr(msg, s.charset, py::none());
    hvx::set_attr(msg, s.preamble, py::none());
    hvx::set_attr(msg, s.epilogue, py::none());
    hvx::set_attr(msg, s.defects, py::list());
    hvx::set_attr(msg, s.default_type, s.text_plain);
    return msg;
}

bool at_least_http11(const ParsingKit &k, py::handle version) {
    int ge = PyObject_RichCompareBool(version.ptr(), k.s.http11.ptr(), Py_GE);
    if (ge < 0) {
        throw py::error_already_set();
    }
    return ge == 1;
}

bool text_equal(py::handle a, py::handle b) {
    int eq = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (eq < 0) {
        throw py::error_already_set();
    }
    return eq == 1;
}

// The base's rules for the Connection header: "close" closes, and
// "keep-alive" keeps the connection open from HTTP/1.1 on.
void apply_connection(const ParsingKit &k, py::handle self, bool close, bool keep_alive) {
    const ParsingNames &s = k.s;
    if (close) {
        hvx::set_attr(self, s.close_connection, py::bool_(true));
    } else if (keep_alive && at_least_http11(k, hvx::get_attr(self, s.protocol_version))) {
        hvx::set_attr(self, s.close_connection, py::bool_(false));
    }
}

// An "Expect: 100-continue" request, from HTTP/1.1 on both sides, goes on
// only when handle_expect_100 lets it.
bool continue_accepted(const ParsingKit &k, py::handle self) {
    const ParsingNames &s = k.s;
    if (!at_least_http11(k, hvx::get_attr(self, s.protocol_version)) ||
        !at_least_http11(k, hvx::get_attr(self, s.request_version))) {
        return true;
    }
    py::object accepted = hvx::call_method(self, s.handle_expect_100);
    int truth = PyObject_IsTrue(accepted.ptr());
    if (truth < 0) {
        throw py::error_already_set();
    }
    return truth == 1;
}

// The Connection and Expect headers, read through the header object as the
// base reads them. False when handle_expect_100 refused the request.
bool connection_and_expect(const ParsingKit &k, py::handle self) {
    const ParsingNames &s = k.s;
    py::object conntype = hvx::call_method(hvx::get_attr(self, s.headers), s.get, s.connection, s.empty);
    bool close = text_equal(hvx::call_method(conntype, s.lower), s.close);
    apply_connection(k, self, close, !close && text_equal(hvx::call_method(conntype, s.lower), s.keep_alive));
    py::object expect = hvx::call_method(hvx::get_attr(self, s.headers), s.get, s.expect, s.empty);
    return !text_equal(hvx::call_method(expect, s.lower), s.continue_100) || continue_accepted(k, self);
}

// As connection_and_expect, from the plain header lines themselves: the
// header object's get would find the first line of the name and give its
// value unchanged.
bool plain_connection_and_expect(const ParsingKit &k, py::handle self, std::string_view conntype,
                                 std::string_view expect) {
    bool close = equal_nocase(conntype, "close");
    apply_connection(k, self, close, !close && equal_nocase(conntype, "keep-alive"));
    return !equal_nocase(expect, "100-continue") || continue_accepted(k, self);
}

py::object parse_request(const ParsingKit &k, py::handle self) {
    const ParsingNames &s = k.s;
    py::object raw = hvx::get_attr(self, s.raw_requestline);
    RequestLine req;
    Py_ssize_t max_line = 0, max_headers = 0;
    if (!PyBytes_CheckExact(raw.ptr()) || !plain_request_line(bytes_view(raw.ptr()), req) ||
        k.parse_headers.get().ptr() != k.own_parse_headers.ptr() ||
        k.read_headers.get().ptr() != k.own_read_headers.ptr() || !limit_of(k.max_line.get(), max_line) ||
        !limit_of(k.max_headers.get(), max_headers)) {
        return base_parse_request(k, self);
    }

    // The request line, with the base's steps in the base's order.
    hvx::set_attr(self, s.command, py::none());
    hvx::set_attr(self, s.request_version, hvx::get_attr(self, s.default_request_version));
    hvx::set_attr(self, s.close_connection, py::bool_(true));
    hvx::set_attr(self, s.requestline, ascii_text(req.line));
    if (req.http11 && at_least_http11(k, hvx::get_attr(self, s.protocol_version))) {
        hvx::set_attr(self, s.close_connection, py::bool_(false));
    }
    hvx::set_attr(self, s.request_version, req.http11 ? s.http11 : s.http10);
    hvx::set_attr(self, s.command, ascii_text(req.command));
    std::string_view path = req.path;
    if (path.size() >= 2 && path[0] == '/' && path[1] == '/') {
        // A path starting "//" would read as a host name: one slash.
        while (path.size() > 1 && path[1] == '/') {
            path.remove_prefix(1);
        }
    }
    hvx::set_attr(self, s.path, ascii_text(path));

    // The header lines, read as http.client's _read_headers reads them.
    py::object rfile = hvx::get_attr(self, s.rfile);
    py::object cls = hvx::get_attr(self, s.message_class);
    py::object limit = hvx::steal_or_throw(PyLong_FromSsize_t(max_line + 1));
    py::list lines;
    bool plain = true;
    while (true) {
        py::object line = hvx::call_method(rfile, s.readline, limit);
        bool last = false;
        if (PyBytes_CheckExact(line.ptr())) {
            std::string_view text = bytes_view(line.ptr());
            if (static_cast<Py_ssize_t>(text.size()) > max_line) {
                py::object err = hvx::call(k.line_too_long.get(), s.header_line);
                return refuse_headers(k, self, s.line_too_long, err);
            }
            last = text.empty() || text == "\n" || text == "\r\n";
        } else {
            Py_ssize_t size = PyObject_Size(line.ptr());
            if (size < 0) {
                throw py::error_already_set();
            }
            if (size > max_line) {
                py::object err = hvx::call(k.line_too_long.get(), s.header_line);
                return refuse_headers(k, self, s.line_too_long, err);
            }
            int found = PySequence_Contains(k.terminators.ptr(), line.ptr());
            if (found < 0) {
                throw py::error_already_set();
            }
            last = found == 1;
            plain = false;
        }
        lines.append(line);
        if (static_cast<Py_ssize_t>(PyList_GET_SIZE(lines.ptr())) > max_headers) {
            py::object text =
                hvx::steal_or_throw(PyUnicode_FromFormat("got more than %zd headers", max_headers));
            py::object err = hvx::call(k.http_exception.get(), text);
            return refuse_headers(k, self, s.too_many_headers, err);
        }
        if (last) {
            break;
        }
    }

    py::object parser = k.parser.get();
    if (plain && parser.ptr() == k.own_parser.ptr() && builds_plain_message(k, cls)) {
        Py_ssize_t count = PyList_GET_SIZE(lines.ptr()) - 1;
        py::list pairs(count);
        std::string_view conntype, expect;
        bool has_conntype = false, has_expect = false;
        for (Py_ssize_t i = 0; i < count && plain; ++i) {
            std::string_view name, value;
            if (!plain_header_line(bytes_view(PyList_GET_ITEM(lines.ptr(), i)), name, value)) {
                plain = false;
                break;
            }
            if (!has_conntype && equal_nocase(name, "connection")) {
                conntype = value;
                has_conntype = true;
            } else if (!has_expect && equal_nocase(name, "expect")) {
                expect = value;
                has_expect = true;
            }
            py::tuple pair = py::make_tuple(ascii_text(name), ascii_text(value));
            PyList_SET_ITEM(pairs.ptr(), i, pair.release().ptr());
        }
        if (plain) {
            hvx::set_attr(self, s.headers, build_message(k, cls, std::move(pairs)));
            return py::bool_(plain_connection_and_expect(k, self, conntype, expect));
        }
    }

    // Not plain: the email parser reads the lines already read.
    py::object block = hvx::call_method(k.empty_bytes, s.join, lines);
    py::object text = hvx::steal_or_throw(
        PyUnicode_DecodeLatin1(PyBytes_AS_STRING(block.ptr()), PyBytes_GET_SIZE(block.ptr()), nullptr));
    PyObject *argv[] = {nullptr, cls.ptr()};
    py::object made = hvx::steal_or_throw(PyObject_Vectorcall(
        parser.ptr(), argv + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, k.class_kwnames.ptr()));
    hvx::set_attr(self, s.headers, hvx::call_method(made, s.parsestr, text));
    return py::bool_(connection_and_expect(k, self));
}

// The fields of a new header object, names and values in order, match what
// build_message sets (checked once: another platform version may differ).
bool message_fields_known(const ParsingKit &k) {
    const ParsingNames &s = k.s;
    py::dict fields = k.own_message_class().attr("__dict__");
    const hvx::Name *names[] = {&s.policy,   &s.headers_list, &s.unixfrom, &s.payload,     &s.charset,
                                &s.preamble, &s.epilogue,     &s.defects,  &s.default_type};
    if (py::len(fields) != std::size(names)) {
        return false;
    }
    size_t i = 0;
    for (auto item : fields) {
        if (!text_equal(item.first, *names[i++])) {
            return false;
        }
    }
    py::list empty;
    return fields[s.policy.str()].ptr() == k.compat32.ptr() &&
           text_equal(fields[s.headers_list.str()], empty) && fields[s.unixfrom.str()].is_none() &&
           fields[s.payload.str()].is_none() && fields[s.charset.str()].is_none() &&
           fields[s.preamble.str()].is_none() && fields[s.epilogue.str()].is_none() &&
           text_equal(fields[s.defects.str()], empty) &&
           text_equal(fields[s.default_type.str()], s.text_plain);
}

}  // namespace

void define_request_parsing(const KitRef & /*kit*/, py::handle handler_cls) {
    auto made = std::make_shared<ParsingKit>();
    ParsingKit &k = *made;
    k.handler_cls = py::weakref(handler_cls);
    k.super_type = py::module_::import("builtins").attr("super");
    k.own_parse_headers = k.parse_headers.get();
    k.own_read_headers = k.read_headers.get();
    k.own_parser = k.parser.get();
    k.own_message_class = py::module_::import("http.client").attr("HTTPMessage");
    PyObject *init =
        _PyType_Lookup(reinterpret_cast<PyTypeObject *>(k.own_message_class.ptr()), k.s.init.ptr());
    k.own_message_init = py::reinterpret_borrow<py::object>(init);
    k.compat32 = py::module_::import("email._policybase").attr("compat32");
    k.empty_bytes = py::bytes("");
    k.terminators = py::make_tuple(py::bytes("\r\n"), py::bytes("\n"), py::bytes(""));
    k.class_kwnames = py::make_tuple(py::str("_class"));
    k.message_build = PyType_Check(k.own_message_class.ptr()) && init != nullptr && message_fields_known(k);
    ParsingKitRef kit = made;
    hvx::def_fast(
        handler_cls, "parse_request",
        [kit](py::handle self, hvx::FastArgs args) {
            args.expect_none("RequestHandler.parse_request");
            return parse_request(*kit, self);
        },
        "Parse the request line and headers, as the platform's handler does.");
}

}  // namespace molvane
