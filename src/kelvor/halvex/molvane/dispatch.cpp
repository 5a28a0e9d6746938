// The answer to one remote call: the server's _marshaled_dispatch.
//
// It runs the platform dispatcher's steps (read the call, run the request,
// write the answer) and then hands the records that the request left with
// held log handlers to `flush`, so that they are on file before the answer
// goes out.
//
// Reading the call with the platform's XML reader is the largest single
// cost of a request in the serving process, so the call is read here,
// straight from the bytes, for the form the platform's client sends: the
// XML declaration (UTF-8 only), whitespace between tags, the method name and
// values of the types that client writes for text, integers, truth values,
// floats, none, dictionaries and lists. The reader yields what the
// platform's reader yields for such a body, to the type, the key order and
// the newline handling of the text. Anything else (other value types,
// comments, sections of raw text, other encodings, a body that is not
// well-formed, an integer or float text the interpreter would read in a way
// not checked here, deep nesting) makes it give up before anything ran, and
// the call goes to the platform's _marshaled_dispatch whole, so unusual and
// faulty calls are answered exactly as the platform answers them. The
// common answer, None, is bytes made once at load by the platform's writer.
#include "frame.hpp"

#include "hvx/fastcall.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace molvane {
namespace {

// ---------------------------------------------------------------------------
// The call reader.

// Containers nested deeper than this are left to the platform's reader, so
// that a hostile body cannot exhaust the C stack.
constexpr int kMaxDepth = 64;

// Integer texts of at most this many digits fit a long long.
constexpr std::size_t kMaxIntDigits = 18;

enum class Tag {
    Other,
    MethodCall,
    MethodName,
    Params,
    Param,
    Value,
    String,
    Int,
    I4,
    I8,
    Boolean,
    Double,
    Nil,
    Struct,
    Member,
    Name,
    Array,
    Data,
};

bool is_space(unsigned char c) {
    return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

// The characters an XML document may hold, raw or by reference.
bool is_xml_char(std::uint32_t c) {
    if (c < 0x20) {
        return c == 0x9 || c == 0xA || c == 0xD;
    }
    return c <= 0xD7FF || (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

void put_utf8(std::string &out, std::uint32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Character data between two tags, once references are replaced and line
// ends normalised: either a slice of the body (nothing to replace) or the
// reader's scratch text.
struct Chars {
    const char *data;
    std::size_t size;
    bool ascii;
};

// Reads one methodCall body. read() returns false, with no interpreter
// error left set, when it gives up.
class CallReader {
  public:
    CallReader(const char *data, std::size_t size)
        : p_(reinterpret_cast<const unsigned char *>(data)), end_(p_ + size) {}

    bool read(py::object &params, py::object &method) {
        if (!prolog() || !open_exact(Tag::MethodCall, false)) {
            return false;
        }
        skip_space();
        Open name;
        if (!read_open(name) || name.tag != Tag::MethodName || !text_element(name, "methodName", method)) {
            return false;
        }
        skip_space();
        std::vector<py::object> values;
        if (!at_close()) {
            Open list;
            if (!read_open(list) || list.tag != Tag::Params || !read_params(list, values)) {
                return false;
            }
            skip_space();
        }
        if (!close("methodCall")) {
            return false;
        }
        skip_space();
        if (p_ != end_) {
            return false;
        }
        PyObject *tuple = PyTuple_New(static_cast<Py_ssize_t>(values.size()));
        if (tuple == nullptr) {
            return false;
        }
        for (std::size_t i = 0; i < values.size(); ++i) {
            PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), values[i].release().ptr());
        }
        params = py::reinterpret_steal<py::object>(tuple);
        return true;
    }

  private:
    struct Open {
        Tag tag = Tag::Other;
        bool empty = false;  // <tag/>
    };

    std::size_t left() const {
        return static_cast<std::size_t>(end_ - p_);
    }

    void skip_space() {
        while (p_ < end_ && is_space(*p_)) {
            ++p_;
        }
    }

    bool starts_with(const char *text, std::size_t n) const {
        return left() >= n && std::memcmp(p_, text, n) == 0;
    }

    // An optional declaration naming version 1.0 and at most the UTF-8
    // encoding, then optional whitespace. Without a declaration the body may
    // start with whitespace; with one, the declaration comes first.
    bool prolog() {
        static constexpr char kDecl[] = "<?xml";
        if (starts_with(kDecl, 5) && left() > 5 && is_space(p_[5])) {
            p_ += 5;
            skip_space();
            std::string value;
            if (!pseudo_attribute("version", value) || value != "1.0") {
                return false;
            }
            bool spaced = p_ < end_ && is_space(*p_);
            skip_space();
            if (spaced && p_ < end_ && *p_ == 'e') {
                if (!pseudo_attribute("encoding", value) || !is_utf8_name(value)) {
                    return false;
                }
                skip_space();
            }
            if (!starts_with("?>", 2)) {
                return false;
            }
            p_ += 2;
        }
        skip_space();
        return true;
    }

    static bool is_utf8_name(const std::string &name) {
        static constexpr char kUtf8[] = "utf-8";
        if (name.size() != 5) {
            return false;
        }
        for (std::size_t i = 0; i < 5; ++i) {
            char c = name[i];
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
            if (c != kUtf8[i]) {
                return false;
            }
        }
        return true;
    }

    // name S? '=' S? quoted value, of ASCII letters, digits, '.' and '-'.
    bool pseudo_attribute(const char *name, std::string &value) {
        std::size_t n = std::strlen(name);
        if (!starts_with(name, n)) {
            return false;
        }
        p_ += n;
        skip_space();
        if (p_ == end_ || *p_ != '=') {
            return false;
        }
        ++p_;
        skip_space();
        if (p_ == end_ || (*p_ != '\'' && *p_ != '"')) {
            return false;
        }
        unsigned char quote = *p_++;
        value.clear();
        while (p_ < end_ && *p_ != quote) {
            unsigned char c = *p_++;
            bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         c == '.' || c == '-';
            if (!plain) {
                return false;
            }
            value.push_back(static_cast<char>(c));
        }
        if (p_ == end_) {
            return false;
        }
        ++p_;
        return true;
    }

    static Tag classify(const unsigned char *name, std::size_t n) {
        struct Known {
            const char *text;
            Tag tag;
        };
        static constexpr Known kKnown[] = {
            {"value", Tag::Value},
            {"string", Tag::String},
            {"member", Tag::Member},
            {"name", Tag::Name},
            {"int", Tag::Int},
            {"i4", Tag::I4},
            {"i8", Tag::I8},
            {"boolean", Tag::Boolean},
            {"double", Tag::Double},
            {"nil", Tag::Nil},
            {"struct", Tag::Struct},
            {"array", Tag::Array},
            {"data", Tag::Data},
            {"param", Tag::Param},
            {"params", Tag::Params},
            {"methodName", Tag::MethodName},
            {"methodCall", Tag::MethodCall},
        };
        for (const Known &k : kKnown) {
            if (std::strlen(k.text) == n && std::memcmp(k.text, name, n) == 0) {
                return k.tag;
            }
        }
        return Tag::Other;
    }

    // At '<' of a start tag: its name, and whether it closes itself. A tag
    // with attributes, or of a name not listed, gives up.
    bool read_open(Open &out) {
        if (p_ == end_ || *p_ != '<') {
            return false;
        }
        const unsigned char *name = ++p_;
        while (p_ < end_ && !is_space(*p_) && *p_ != '/' && *p_ != '>') {
            ++p_;
        }
        out.tag = classify(name, static_cast<std::size_t>(p_ - name));
        if (out.tag == Tag::Other) {
            return false;
        }
        skip_space();
        if (p_ < end_ && *p_ == '>') {
            ++p_;
            out.empty = false;
            return true;
        }
        if (left() >= 2 && p_[0] == '/' && p_[1] == '>') {
            p_ += 2;
            out.empty = true;
            return true;
        }
        return false;
    }

    // A start tag of the given name that does not close itself (or may,
    // when allowed).
    bool open_exact(Tag tag, bool may_be_empty) {
        Open o;
        return read_open(o) && o.tag == tag && (may_be_empty || !o.empty);
    }

    bool at_close() const {
        return left() >= 2 && p_[0] == '<' && p_[1] == '/';
    }

    // '</' name S? '>'
    bool close(const char *name) {
        std::size_t n = std::strlen(name);
        if (!at_close() || left() < 2 + n || std::memcmp(p_ + 2, name, n) != 0) {
            return false;
        }
        p_ += 2 + n;
        skip_space();
        if (p_ == end_ || *p_ != '>') {
            return false;
        }
        ++p_;
        return true;
    }

    // One UTF-8 sequence at p_ (its first byte at or above 0x80), checked as
    // the platform's decoder and XML reader check it: shortest form, no
    // surrogates, nothing above U+10FFFF, and not U+FFFE or U+FFFF.
    bool skip_utf8() {
        unsigned char c = p_[0];
        std::size_t n;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            n = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 3;
            if (c == 0xE0) {
                lo = 0xA0;
            } else if (c == 0xED) {
                hi = 0x9F;
            }
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 4;
            if (c == 0xF0) {
                lo = 0x90;
            } else if (c == 0xF4) {
                hi = 0x8F;
            }
        } else {
            return false;
        }
        if (left() < n || p_[1] < lo || p_[1] > hi) {
            return false;
        }
        for (std::size_t i = 2; i < n; ++i) {
            if (p_[i] < 0x80 || p_[i] > 0xBF) {
                return false;
            }
        }
        if (c == 0xEF && p_[1] == 0xBF && (p_[2] == 0xBE || p_[2] == 0xBF)) {
            return false;
        }
        p_ += n;
        return true;
    }

    // At '&': one of the five predefined entities or a character reference.
    bool reference(std::uint32_t &code) {
        ++p_;
        struct Entity {
            const char *text;
            std::size_t size;
            char value;
        };
        static constexpr Entity kEntities[] = {
            {"amp;", 4, '&'}, {"lt;", 3, '<'}, {"gt;", 3, '>'}, {"quot;", 5, '"'}, {"apos;", 5, '\''}};
        for (const Entity &e : kEntities) {
            if (starts_with(e.text, e.size)) {
                p_ += e.size;
                code = static_cast<unsigned char>(e.value);
                return true;
            }
        }
        if (p_ == end_ || *p_ != '#') {
            return false;
        }
        ++p_;
        bool hex = p_ < end_ && *p_ == 'x';
        if (hex) {
            ++p_;
        }
        std::uint32_t value = 0;
        const unsigned char *digits = p_;
        while (p_ < end_ && *p_ != ';') {
            unsigned char c = *p_;
            std::uint32_t d;
            if (c >= '0' && c <= '9') {
                d = c - '0';
            } else if (hex && c >= 'a' && c <= 'f') {
                d = c - 'a' + 10;
            } else if (hex && c >= 'A' && c <= 'F') {
                d = c - 'A' + 10;
            } else {
                return false;
            }
            value = value * (hex ? 16 : 10) + d;
            if (value > 0x10FFFF) {
                return false;
            }
            ++p_;
        }
        if (p_ == end_ || p_ == digits || !is_xml_char(value)) {
            return false;
        }
        ++p_;
        code = value;
        return true;
    }

    // Character data up to the next '<'. The platform's XML reader turns a
    // raw "\r\n" or lone "\r" into "\n" (a "\r" by reference stays), and its
    // value reader joins the pieces it reports into one text.
    bool read_chars(Chars &out) {
        const unsigned char *start = p_;
        bool ascii = true;
        bool rewrite = false;
        while (true) {
            if (p_ == end_) {
                return false;
            }
            unsigned char c = *p_;
            if (c == '<') {
                break;
            }
            if (c >= 0x80) {
                ascii = false;
                if (!skip_utf8()) {
                    return false;
                }
            } else if (c == '&') {
                rewrite = true;
                std::uint32_t code;
                if (!reference(code)) {
                    return false;
                }
                ascii = ascii && code < 0x80;
            } else if (c == ']') {
                if (left() >= 3 && p_[1] == ']' && p_[2] == '>') {
                    return false;
                }
                ++p_;
            } else if (c >= 0x20 || c == '\t' || c == '\n') {
                ++p_;
            } else if (c == '\r') {
                rewrite = true;
                ++p_;
            } else {
                return false;
            }
        }
        if (!rewrite) {
            out = {reinterpret_cast<const char *>(start), static_cast<std::size_t>(p_ - start), ascii};
            return true;
        }
        // Checked above: a second pass replaces references and line ends.
        const unsigned char *stop = p_;
        text_.clear();
        for (p_ = start; p_ < stop;) {
            unsigned char c = *p_;
            if (c == '&') {
                std::uint32_t code = 0;
                reference(code);
                put_utf8(text_, code);
            } else if (c == '\r') {
                text_.push_back('\n');
                ++p_;
                if (p_ < stop && *p_ == '\n') {
                    ++p_;
                }
            } else {
                text_.push_back(static_cast<char>(c));
                ++p_;
            }
        }
        out = {text_.data(), text_.size(), ascii};
        return true;
    }

    static bool make_str(const Chars &chars, py::object &out) {
        PyObject *text;
        if (chars.ascii) {
            text = PyUnicode_New(static_cast<Py_ssize_t>(chars.size), 127);
            if (text != nullptr && chars.size > 0) {
                std::memcpy(PyUnicode_1BYTE_DATA(text), chars.data, chars.size);
            }
        } else {
            text = PyUnicode_DecodeUTF8(chars.data, static_cast<Py_ssize_t>(chars.size), nullptr);
        }
        out = py::reinterpret_steal<py::object>(text);
        return text != nullptr;
    }

    // After the start tag `open` of an element holding text only: its text
    // as a new str, then its end tag.
    bool text_element(const Open &open, const char *name, py::object &out) {
        Chars chars{"", 0, true};
        if (!open.empty && !read_chars(chars)) {
            return false;
        }
        if (!make_str(chars, out)) {
            return false;
        }
        return open.empty || close(name);
    }

    bool read_params(const Open &open, std::vector<py::object> &values) {
        if (open.empty) {
            return true;
        }
        while (true) {
            skip_space();
            if (at_close()) {
                return close("params");
            }
            py::object value;
            if (!open_exact(Tag::Param, false)) {
                return false;
            }
            skip_space();
            if (!read_value(value, 0)) {
                return false;
            }
            skip_space();
            if (!close("param")) {
                return false;
            }
            values.push_back(std::move(value));
        }
    }

    // A value element: '<value>', the value, '</value>'. A value without a
    // type element is text, its whitespace kept; whitespace around a type
    // element is not part of the value.
    bool read_value(py::object &out, int depth) {
        Open open;
        if (!read_open(open) || open.tag != Tag::Value) {
            return false;
        }
        if (open.empty) {
            out = py::reinterpret_steal<py::object>(PyUnicode_New(0, 127));
            return static_cast<bool>(out);
        }
        const unsigned char *start = p_;
        skip_space();
        if (p_ == end_) {
            return false;
        }
        if (*p_ != '<' || at_close()) {
            p_ = start;
            Chars chars;
            return read_chars(chars) && make_str(chars, out) && close("value");
        }
        Open type;
        if (!read_open(type) || !typed(type, out, depth)) {
            return false;
        }
        skip_space();
        return close("value");
    }

    bool typed(const Open &type, py::object &out, int depth) {
        switch (type.tag) {
            case Tag::String:
                return text_element(type, "string", out);
            case Tag::Int:
                return integer(type, "int", out);
            case Tag::I4:
                return integer(type, "i4", out);
            case Tag::I8:
                return integer(type, "i8", out);
            case Tag::Boolean:
                return boolean(type, out);
            case Tag::Double:
                return real(type, out);
            case Tag::Nil:
                if (!type.empty && !close("nil")) {
                    return false;
                }
                out = py::none();
                return true;
            case Tag::Struct:
                return depth < kMaxDepth && structure(type, out, depth + 1);
            case Tag::Array:
                return depth < kMaxDepth && array(type, out, depth + 1);
            default:
                return false;
        }
    }

    // The text of an element whose text the platform's reader converts
    // (never empty for the types read here).
    bool scalar_text(const Open &type, const char *name, Chars &chars) {
        return !type.empty && read_chars(chars) && close(name);
    }

    // The interpreter's int() of a sign and digits; other texts it accepts
    // (spaces, underscores, other digits) and long ones are left to it.
    bool integer(const Open &type, const char *name, py::object &out) {
        Chars chars;
        if (!scalar_text(type, name, chars)) {
            return false;
        }
        const char *s = chars.data;
        const char *e = s + chars.size;
        bool negative = false;
        if (s < e && (*s == '-' || *s == '+')) {
            negative = *s == '-';
            ++s;
        }
        if (s == e || static_cast<std::size_t>(e - s) > kMaxIntDigits) {
            return false;
        }
        long long value = 0;
        for (; s < e; ++s) {
            if (*s < '0' || *s > '9') {
                return false;
            }
            value = value * 10 + (*s - '0');
        }
        out = py::reinterpret_steal<py::object>(PyLong_FromLongLong(negative ? -value : value));
        return static_cast<bool>(out);
    }

    bool boolean(const Open &type, py::object &out) {
        Chars chars;
        if (!scalar_text(type, "boolean", chars) || chars.size != 1 ||
            (chars.data[0] != '0' && chars.data[0] != '1')) {
            return false;
        }
        out = py::bool_(chars.data[0] == '1');
        return true;
    }

    // The interpreter's float() of an ASCII text without spaces or
    // underscores is the platform's text-to-double conversion of the whole
    // text.
    bool real(const Open &type, py::object &out) {
        Chars chars;
        if (!scalar_text(type, "double", chars) || !chars.ascii || chars.size == 0) {
            return false;
        }
        for (std::size_t i = 0; i < chars.size; ++i) {
            char c = chars.data[i];
            if (c == '_' || c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                return false;
            }
        }
        number_.assign(chars.data, chars.size);
        char *stop = nullptr;
        double value = PyOS_string_to_double(number_.c_str(), &stop, nullptr);
        if (PyErr_Occurred() != nullptr || stop != number_.c_str() + number_.size()) {
            PyErr_Clear();
            return false;
        }
        out = py::reinterpret_steal<py::object>(PyFloat_FromDouble(value));
        return static_cast<bool>(out);
    }

    // <struct> of <member><name>key</name><value>..</value></member>: a
    // dictionary filled in member order (a repeated key keeps its first
    // place and takes the last value, as the platform's reader does).
    bool structure(const Open &open, py::object &out, int depth) {
        PyObject *dict = PyDict_New();
        if (dict == nullptr) {
            return false;
        }
        out = py::reinterpret_steal<py::object>(dict);
        if (open.empty) {
            return true;
        }
        while (true) {
            skip_space();
            if (at_close()) {
                return close("struct");
            }
            if (!open_exact(Tag::Member, false)) {
                return false;
            }
            skip_space();
            Open name;
            py::object key;
            py::object value;
            if (!read_open(name) || name.tag != Tag::Name || !text_element(name, "name", key)) {
                return false;
            }
            skip_space();
            if (!read_value(value, depth)) {
                return false;
            }
            skip_space();
            if (!close("member") || PyDict_SetItem(dict, key.ptr(), value.ptr()) != 0) {
                return false;
            }
        }
    }

    // <array> with one optional <data> of values: a list.
    bool array(const Open &open, py::object &out, int depth) {
        PyObject *list = PyList_New(0);
        if (list == nullptr) {
            return false;
        }
        out = py::reinterpret_steal<py::object>(list);
        if (open.empty) {
            return true;
        }
        skip_space();
        if (!at_close()) {
            Open data;
            if (!read_open(data) || data.tag != Tag::Data) {
                return false;
            }
            if (!data.empty) {
                while (true) {
                    skip_space();
                    if (at_close()) {
                        if (!close("data")) {
                            return false;
                        }
                        break;
                    }
                    py::object value;
                    if (!read_value(value, depth) || PyList_Append(list, value.ptr()) != 0) {
                        return false;
                    }
                }
            }
            skip_space();
        }
        return close("array");
    }

    const unsigned char *p_;
    const unsigned char *end_;
    std::string text_;
    std::string number_;
};

// Decodes `data` (bytes) into (params, method); false, with no error set,
// when the body is left to the platform's reader.
bool decode_call(py::handle data, py::object &params, py::object &method) {
    CallReader reader(PyBytes_AS_STRING(data.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr())));
    if (reader.read(params, method)) {
        return true;
    }
    PyErr_Clear();
    return false;
}

// ---------------------------------------------------------------------------
// Running the call and writing the answer.

py::object steal(PyObject *p) {
    return py::reinterpret_steal<py::object>(p);
}

struct DispatchNames {
    hvx::Name use_builtin_types{"use_builtin_types"};
    hvx::Name allow_none{"allow_none"};
    hvx::Name encoding{"encoding"};
    hvx::Name dispatch{"_dispatch"};
    hvx::Name encode{"encode"};
    hvx::Name xmlcharrefreplace{"xmlcharrefreplace"};
    hvx::Name utf_8{"utf-8"};
    hvx::Name loads{"loads"};
    hvx::Name dumps{"dumps"};
    hvx::Name fault{"Fault"};
    hvx::Name methodresponse{"methodresponse"};
};

struct DispatchKit {
    DispatchNames n;
    // The platform dispatcher's module: it reads loads, dumps and Fault
    // from there on every call, and so does this one.
    py::object server_ns = py::module_::import("xmlrpc.server").attr("__dict__");
    // The reader and writer the module had at load. While the reader is
    // still the one bound, the call reader here stands for it; while the
    // writer is, the stored answer below stands for its answer to None.
    py::object loads_at_load = py::reinterpret_borrow<py::dict>(server_ns)[n.loads.str()];
    py::object dumps_at_load = py::reinterpret_borrow<py::dict>(server_ns)[n.dumps.str()];
    // The keyword names of the platform dispatcher's dumps calls, in its
    // order; they are also the names of the attributes they pass.
    py::tuple answer_keys = py::make_tuple(n.methodresponse.str(), n.allow_none.str(), n.encoding.str());
    py::tuple fault_keys = py::make_tuple(n.allow_none.str(), n.encoding.str());
    py::tuple error_keys = py::make_tuple(n.encoding.str(), n.allow_none.str());
    py::object one = py::int_(1);
    // The answer to a request that returned None, with none values allowed
    // and the UTF-8 encoding, as the platform's dumps writes it.
    py::object none_answer;
};
using DispatchKitRef = hvx::Kit<DispatchKit>;

DispatchKitRef make_dispatch_kit() {
    auto kit = std::make_shared<DispatchKit>();
    py::object text = hvx::vectorcall(
        kit->dumps_at_load, {py::make_tuple(py::none()).ptr(), kit->one.ptr(), Py_True, kit->n.utf_8.ptr()},
        kit->answer_keys);
    kit->none_answer = hvx::call_method(text, kit->n.encode, kit->n.utf_8, kit->n.xmlcharrefreplace);
    return kit;
}

// The module's current binding of `name` (borrowed), or null with the
// interpreter's NameError set.
PyObject *server_global(const DispatchKit &k, const hvx::Name &name) {
    PyObject *value = PyDict_GetItemWithError(k.server_ns.ptr(), name.ptr());
    if (value == nullptr && PyErr_Occurred() == nullptr) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
    }
    return value;
}

// dumps(value, **dict(zip(keys, kwvalues))): a new text, or null with the
// error set.
PyObject *call_dumps(const DispatchKit &k, PyObject *value, std::initializer_list<PyObject *> kwvalues,
                     PyObject *keys) {
    py::object dumps = py::reinterpret_borrow<py::object>(server_global(k, k.n.dumps));
    if (!dumps) {
        return nullptr;
    }
    PyObject *argv[5] = {nullptr, value};
    std::copy(kwvalues.begin(), kwvalues.end(), argv + 2);
    return PyObject_Vectorcall(dumps.ptr(), argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, keys);
}

// The platform dispatcher's handlers of an error raised by the request or
// by writing its answer: a Fault is written as it is, any other error
// becomes Fault(1, "<type>:<error>"). The error is the handled one while
// they run, as inside an except clause, so that an error of theirs has it
// as its context. Takes the pending error; returns the answer text, or
// null with the handlers' own error set.
PyObject *fault_text(const DispatchKit &k, PyObject *self) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr) {
        PyException_SetTraceback(value, traceback);
    }
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    py::object error = steal(value);
    py::object outer = steal(PyErr_GetHandledException());
    PyErr_SetHandledException(error.ptr());

    PyObject *text = nullptr;
    PyObject *fault = server_global(k, k.n.fault);
    if (fault != nullptr && PyErr_GivenExceptionMatches(error.ptr(), fault)) {
        py::object allow_none = steal(PyObject_GetAttr(self, k.n.allow_none.ptr()));
        py::object encoding = allow_none ? steal(PyObject_GetAttr(self, k.n.encoding.ptr())) : py::object();
        if (encoding) {
            text = call_dumps(k, error.ptr(), {allow_none.ptr(), encoding.ptr()}, k.fault_keys.ptr());
        }
    } else if (fault != nullptr) {
        py::object hold = py::reinterpret_borrow<py::object>(fault);
        py::object message = steal(
            PyUnicode_FromFormat("%S:%S", reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr()));
        py::object made;
        if (message) {
            PyObject *argv[] = {nullptr, k.one.ptr(), message.ptr()};
            made = steal(PyObject_Vectorcall(fault, argv + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        }
        py::object encoding = made ? steal(PyObject_GetAttr(self, k.n.encoding.ptr())) : py::object();
        py::object allow_none = encoding ? steal(PyObject_GetAttr(self, k.n.allow_none.ptr())) : py::object();
        if (allow_none) {
            text = call_dumps(k, made.ptr(), {encoding.ptr(), allow_none.ptr()}, k.error_keys.ptr());
        }
    }
    PyErr_SetHandledException(outer.ptr());
    return text;
}

// The steps of the platform's _marshaled_dispatch after loads: run the
// request, write its answer (or the fault an error becomes) and encode it.
// A new bytes object, or null with the error set.
PyObject *answer_call(const DispatchKit &k, PyObject *self, PyObject *dispatch_method, PyObject *method,
                      PyObject *params) {
    py::object response;
    if (dispatch_method != Py_None) {
        PyObject *argv[] = {nullptr, method, params};
        response = steal(
            PyObject_Vectorcall(dispatch_method, argv + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    } else {
        PyObject *argv[] = {self, method, params};
        response = steal(PyObject_VectorcallMethod(k.n.dispatch.ptr(), argv, 3, nullptr));
    }
    py::object text;
    if (response) {
        py::object allow_none = steal(PyObject_GetAttr(self, k.n.allow_none.ptr()));
        py::object encoding = allow_none ? steal(PyObject_GetAttr(self, k.n.encoding.ptr())) : py::object();
        if (encoding) {
            if (response.ptr() == Py_None && allow_none.ptr() == Py_True &&
                PyDict_GetItemWithError(k.server_ns.ptr(), k.n.dumps.ptr()) == k.dumps_at_load.ptr() &&
                (encoding.ptr() == k.n.utf_8.ptr() ||
                 (PyUnicode_CheckExact(encoding.ptr()) &&
                  PyUnicode_Compare(encoding.ptr(), k.n.utf_8.ptr()) == 0))) {
                return k.none_answer.inc_ref().ptr();
            }
            if (PyErr_Occurred() == nullptr) {
                py::object single = steal(PyTuple_Pack(1, response.ptr()));
                if (single) {
                    text = steal(call_dumps(k, single.ptr(), {k.one.ptr(), allow_none.ptr(), encoding.ptr()},
                                            k.answer_keys.ptr()));
                }
            }
        }
    }
    if (!text) {
        text = steal(fault_text(k, self));
        if (!text) {
            return nullptr;
        }
    }
    py::object encoding = steal(PyObject_GetAttr(self, k.n.encoding.ptr()));
    if (!encoding) {
        return nullptr;
    }
    PyObject *argv[] = {text.ptr(), encoding.ptr(), k.n.xmlcharrefreplace.ptr()};
    return PyObject_VectorcallMethod(k.n.encode.ptr(), argv, 3, nullptr);
}

// The answer to a call this module reads itself: a new bytes object, or
// null with the error set; `decoded` is false (and nothing ran) when the
// call is left to the platform's _marshaled_dispatch.
PyObject *answer_decoded(const DispatchKit &k, py::handle self, const hvx::FastArgs &args, bool &decoded) {
    decoded = false;
    if (args.keyword_count() != 0 || args.size() < 1 || args.size() > 3 ||
        !PyBytes_CheckExact(args.args[0])) {
        return nullptr;
    }
    if (PyDict_GetItemWithError(k.server_ns.ptr(), k.n.loads.ptr()) != k.loads_at_load.ptr()) {
        PyErr_Clear();
        return nullptr;
    }
    // The platform reads the flag before the body; the values read here
    // are the same for either setting of it.
    py::object flag = steal(PyObject_GetAttr(self.ptr(), k.n.use_builtin_types.ptr()));
    if (!flag) {
        PyErr_Clear();
        return nullptr;
    }
    py::object params, method;
    if (!decode_call(args[0], params, method)) {
        return nullptr;
    }
    decoded = true;
    return answer_call(k, self.ptr(), args.size() >= 2 ? args.args[1] : Py_None, method.ptr(), params.ptr());
}

}  // namespace

void define_marshaled_dispatch(const KitRef &kit, py::handle cls, std::function<void(py::handle)> flush) {
    py::object base = py::reinterpret_borrow<py::object>(cls).attr("__bases__")[py::int_(0)];
    py::object base_dispatch = base.attr("_marshaled_dispatch");
    hvx::def_fast(cls, "_marshaled_dispatch",
                  [k = make_dispatch_kit(), base_dispatch, flush = std::move(flush)](py::handle self,
                                                                                     hvx::FastArgs args) {
                      bool decoded = false;
                      PyObject *answer = answer_decoded(*k, self, args, decoded);
                      if (!decoded) {
                          Py_ssize_t count = args.size() + args.keyword_count();
                          std::vector<PyObject *> values;
                          values.reserve(count + 1);
                          values.push_back(self.ptr());
                          values.insert(values.end(), args.args, args.args + count);
                          answer = PyObject_Vectorcall(base_dispatch.ptr(), values.data(), args.size() + 1,
                                                       args.kwnames);
                      }
                      if (answer == nullptr) {
                          py::error_already_set error;
                          flush(self);
                          throw error;
                      }
                      py::object result = steal(answer);
                      flush(self);
                      return result;
                  });
}

}  // namespace molvane
