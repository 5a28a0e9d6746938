// The XML report files: see xmlwriter.hpp.
#include "hvx/xmlwriter.hpp"

#include "hvx/fastpath.hpp"
#include "hvx/pyclass.hpp"
#include "hvx/pyops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace hvx {

// ---------------------------------------------------------------------------
// Byte chunks.

namespace {

// A report starts in a small chunk and moves to large ones as it grows, so
// that a summary of a few hundred bytes does not take megabytes.
constexpr std::size_t kFirstChunk = std::size_t(1) << 16;
constexpr std::size_t kLargestChunk = std::size_t(1) << 22;
// A report that streams out goes through one chunk of this size.
constexpr std::size_t kSpillChunk = std::size_t(1) << 20;

}  // namespace

// Makes room for at least n more bytes. Without a spill it starts a fresh chunk and keeps the old
// ones; with a spill it first sends every held byte out and then reuses the last chunk, or
// replaces it when it is too small.
void Utf8Chunks::grow(std::size_t n) {
    if (spill_) {
        // Everything held goes to the spill, in order; the last chunk is
        // used again when it is large enough.
        hand_over();
        // When the reused chunk is big enough, cur_ already points at its start and end_ at its
        // end, so nothing more is needed. A spilling report then keeps cycling through one
        // kSpillChunk buffer.
        if (!chunks_.empty() && n <= chunks_.back().capacity) {
            return;
        }
        chunks_.clear();
    } else if (!chunks_.empty()) {
        // pieces() reads only the last chunk's length from cur_. The chunk that is about to stop
        // being last must record its own used count here, or its bytes would be lost.
        chunks_.back().used = static_cast<std::size_t>(cur_ - chunks_.back().data.get());
    }
    // Without a spill the size doubles per chunk already held. With 0 chunks held it is 64 KiB,
    // with 1 it is 128 KiB, and with 6 or more it stays at 4 MiB, because 64 KiB << 6 equals
    // kLargestChunk.
    std::size_t capacity =
        spill_ ? kSpillChunk
               : std::min(kLargestChunk, kFirstChunk << std::min<std::size_t>(chunks_.size(), 6));
    // A single request larger than the planned size still gets one chunk that holds it whole,
    // which escape's room() slices rely on.
    capacity = std::max(capacity, n);
    chunks_.push_back(Chunk{std::unique_ptr<char[]>(new char[capacity]), capacity, 0});
    cur_ = chunks_.back().data.get();
    end_ = cur_ + capacity;
}

// Passes each filled piece to the spill in order. It then drops every chunk but the last and
// empties that one, so the next bytes overwrite data already handed over.
void Utf8Chunks::hand_over() {
    for (const auto &[start, length] : pieces()) {
        spill_(start, length);
    }
    if (!chunks_.empty()) {
        // The last chunk is kept because end_ still points into it, and grow may reuse it.
        chunks_.erase(chunks_.begin(), chunks_.end() - 1);
        chunks_.back().used = 0;
        cur_ = chunks_.back().data.get();
    }
}

// Copies n bytes across as many chunks as needed. A fresh object has cur_ == end_ == nullptr, so
// its first put finds no free room and calls grow.
void Utf8Chunks::put(const char *data, std::size_t n) {
    while (n > 0) {
        std::size_t free = static_cast<std::size_t>(end_ - cur_);
        if (free == 0) {
            // The request is capped at kLargestChunk so one huge put does not force a single chunk
            // of that size. The loop copies the rest into later chunks.
            grow(std::min(n, kLargestChunk));
            continue;
        }
        std::size_t part = std::min(free, n);
        std::memcpy(cur_, data, part);
        cur_ += part;
        data += part;
        n -= part;
    }
}

// Lists the filled (pointer, length) spans in write order and skips empty chunks. Under a spill
// this covers only bytes not yet handed over.
std::vector<std::pair<const char *, std::size_t>> Utf8Chunks::pieces() const {
    std::vector<std::pair<const char *, std::size_t>> out;
    for (std::size_t i = 0; i < chunks_.size(); ++i) {
        const Chunk &c = chunks_[i];
        // The last chunk is still being filled, so its length comes from cur_. Earlier chunks had
        // their used count fixed when grow moved past them.
        std::size_t used = i + 1 == chunks_.size() ? static_cast<std::size_t>(cur_ - c.data.get()) : c.used;
        if (used > 0) {
            out.emplace_back(c.data.get(), used);
        }
    }
    return out;
}

// Sums pieces(), so under a spill it counts only the bytes still held, not everything written.
std::size_t Utf8Chunks::size() const {
    std::size_t total = 0;
    for (const auto &piece : pieces()) {
        total += piece.second;
    }
    return total;
}

// Once set, every grow and flush hands bytes to this callback instead of keeping them.
void Utf8Chunks::spill_to(std::function<void(const char *, std::size_t)> spill) {
    spill_ = std::move(spill);
}

// Sends out whatever the current chunk holds. With no spill set it does nothing and the bytes stay
// held.
void Utf8Chunks::flush() {
    if (spill_) {
        hand_over();
    }
}

// Drops all bytes and the counters text_of needs. A spill callback that was set stays set.
void Utf8Chunks::clear() {
    chunks_.clear();
    cur_ = end_ = nullptr;
    continuation = 0;
    max_char = 0;
}

// Builds a str from the chunks in one allocation, sized from counters kept while writing rather
// than by scanning the bytes twice.
py::object text_of(const Utf8Chunks &bytes) {
    const auto pieces = bytes.pieces();
    std::size_t total = 0;
    for (const auto &piece : pieces) {
        total += piece.second;
    }
    // continuation counts the bytes after the first of each multi-byte sequence. For example, "aé"
    // is 3 bytes with continuation 1, which gives a length of 2 characters.
    const Py_ssize_t length = static_cast<Py_ssize_t>(total - bytes.continuation);
    const Py_UCS4 max_char = std::max<Py_UCS4>(bytes.max_char, 127);
    py::object text = steal_or_throw(PyUnicode_New(length, max_char));
    // Only pure ASCII has max_char 127 here, and then each byte is one character, so a plain copy
    // fills the string.
    if (max_char == 127) {
        auto *data = reinterpret_cast<char *>(PyUnicode_1BYTE_DATA(text.ptr()));
        for (const auto &piece : pieces) {
            std::memcpy(data, piece.first, piece.second);
            data += piece.second;
        }
        return text;
    }
    // The bytes were made here, so they are valid UTF-8; a sequence may
    // straddle two chunks, hence the state kept across pieces.
    const int kind = PyUnicode_KIND(text.ptr());
    void *data = PyUnicode_DATA(text.ptr());
    Py_ssize_t at = 0;
    Py_UCS4 code = 0;
    int pending = 0;
    for (const auto &piece : pieces) {
        const auto *p = reinterpret_cast<const unsigned char *>(piece.first);
        const auto *end = p + piece.second;
        for (; p < end; ++p) {
            unsigned char b = *p;
            // Each lead byte sets how many continuation bytes follow. For example, C3 A9: 0xC3
            // gives code 0x03 and pending 1; then A9 gives (0x03 << 6) | 0x29 = 0xE9, which is
            // written once pending reaches 0.
            if (pending > 0) {
                code = (code << 6) | (b & 0x3Fu);
                if (--pending == 0) {
                    PyUnicode_WRITE(kind, data, at++, code);
                }
            } else if (b < 0x80) {
                PyUnicode_WRITE(kind, data, at++, b);
            } else if (b < 0xE0) {
                code = b & 0x1Fu;
                pending = 1;
            } else if (b < 0xF0) {
                code = b & 0x0Fu;
                pending = 2;
            } else {
                code = b & 0x07u;
                pending = 3;
            }
        }
    }
    return text;
}

// ---------------------------------------------------------------------------
// Whole-file replacement.

namespace {

// Turns a saved errno into an OSError naming the caller's path, not the resolved or temporary
// name.
[[noreturn]] void raise_os_error(int err, py::handle path) {
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    throw py::error_already_set();
}

// Encodes a path object the way the OS expects and copies it out. `bytes` owns the converted
// object, so it is released on return.
std::string fs_path(py::handle path) {
    PyObject *converted = nullptr;
    if (PyUnicode_FSConverter(path.ptr(), &converted) == 0) {
        throw py::error_already_set();
    }
    py::object bytes = py::reinterpret_steal<py::object>(converted);
    return std::string(PyBytes_AS_STRING(converted), static_cast<std::size_t>(PyBytes_GET_SIZE(converted)));
}

// A name for the new file in the target's directory that no one else uses:
// hidden, the target's name (shortened, to stay within the name limit),
// this process and the clock.
std::string temporary_name(const std::string &target, int attempt) {
    // For "out/report.xml", process 42 and attempt 0, the result is
    // "out/.report.xml.42.<seconds><nanoseconds in hex>.0.tmp". Keeping it in the target's
    // directory lets rename replace the target in one step.
    std::size_t slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? std::string(".") : target.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    // The name is cut to 180 bytes so the prefix dot plus the suffix stay under the usual 255-byte
    // name limit.
    if (base.size() > 180) {
        base.resize(180);
    }
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    char suffix[80];
    std::snprintf(suffix, sizeof suffix, ".%ld.%lx%lx.%d.tmp", static_cast<long>(getpid()),
                  static_cast<unsigned long>(now.tv_sec), static_cast<unsigned long>(now.tv_nsec), attempt);
    if (slash == std::string::npos) {
        return "." + base + suffix;
    }
    return dir + "." + base + suffix;
}

}  // namespace

// Resolves the target, rejects directories, and creates a uniquely named empty file next to the
// target. The target itself is not touched until commit.
FileReplacement::FileReplacement(py::handle path) : path_(py::reinterpret_borrow<py::object>(path)) {
    target_ = fs_path(path);
    struct stat st {};
    // Through a symbolic link: the file it names is replaced, the link stays.
    if (lstat(target_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        // realpath failing leaves target_ as the link itself. The rename would then replace the
        // link rather than the file it names.
        std::unique_ptr<char, decltype(&std::free)> resolved(realpath(target_.c_str(), nullptr), &std::free);
        if (resolved) {
            target_ = resolved.get();
        }
    }
    // This stat follows links, so it judges the final file.
    const bool found = stat(target_.c_str(), &st) == 0;
    if (found && S_ISDIR(st.st_mode)) {
        // As opening it for writing would say.
        raise_os_error(EISDIR, path_);
    }
    // Only an existing regular file passes its permissions on. A new file keeps 0666 as masked by
    // the umask.
    const bool existed = found && S_ISREG(st.st_mode);
    int err = 0;
    {
        py::gil_scoped_release unlocked;
        // O_EXCL makes creation fail if the name is taken. The attempt number changes the name, so
        // up to 100 collisions are tried.
        for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
            temporary_ = temporary_name(target_, attempt);
            fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            // Any error other than "already exists" (missing directory, no permission) will not go
            // away on retry.
            if (fd_ < 0 && errno != EEXIST) {
                break;
            }
        }
        // errno is read inside the released block, straight after the failed open, before
        // reacquiring the interpreter lock can run other code.
        if (fd_ < 0) {
            err = errno;
        } else if (existed) {
            // Best effort: the old file's permissions, as rewriting it in
            // place would have kept them.
            (void)fchmod(fd_, st.st_mode & 07777);
        }
    }
    if (fd_ < 0) {
        raise_os_error(err, path_);
    }
}

// Without a successful commit the temporary file is removed, so a failed report leaves the target
// as it was.
FileReplacement::~FileReplacement() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    if (!done_) {
        ::unlink(temporary_.c_str());
    }
}

// Writes all n bytes with the interpreter lock released. Partial writes are resumed and EINTR is
// retried.
void FileReplacement::write(const char *data, std::size_t n) {
    int err = 0;
    {
        py::gil_scoped_release unlocked;
        while (n > 0) {
            // Each call is capped at 1 GiB so the count stays well within what one write call can
            // report.
            ssize_t written = ::write(fd_, data, std::min<std::size_t>(n, std::size_t(1) << 30));
            if (written < 0) {
                if (errno == EINTR) {
                    continue;
                }
                err = errno;
                break;
            }
            data += written;
            n -= static_cast<std::size_t>(written);
        }
    }
    if (err != 0) {
        raise_os_error(err, path_);
    }
}

// Empties the temporary file and moves back to its start, so a report can be started again after
// bytes were already spilled into it.
void FileReplacement::rewind() {
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) {
        raise_os_error(errno, path_);
    }
}

// Close comes before rename so an error the OS reports only on close still stops the replacement.
// Rename then swaps in the new file atomically.
void FileReplacement::commit() {
    int err = 0;
    {
        py::gil_scoped_release unlocked;
        if (::close(fd_) != 0) {
            err = errno;
        }
        // Cleared even on failure, so the destructor never closes the descriptor a second time.
        fd_ = -1;
        if (err == 0 && ::rename(temporary_.c_str(), target_.c_str()) != 0) {
            err = errno;
        }
    }
    if (err != 0) {
        raise_os_error(err, path_);
    }
    // Set only after the rename succeeds. Any failure before this leaves the destructor to delete
    // the temporary file.
    done_ = true;
}

// Writes the spans in order into a new file and swaps it in. An exception part way leaves the old
// file unchanged.
void replace_file(py::handle path, const std::vector<std::pair<const char *, std::size_t>> &pieces) {
    FileReplacement file(path);
    for (const auto &[start, length] : pieces) {
        file.write(start, length);
    }
    file.commit();
}

void replace_file(py::handle path, const Utf8Chunks &bytes) {
    replace_file(path, bytes.pieces());
}

// Only str is accepted. Encoding fails, and nothing is written, for text the strict UTF-8 codec
// rejects, such as a lone surrogate.
void write_text_file(py::handle path, py::handle text) {
    if (!PyUnicode_Check(text.ptr())) {
        PyErr_Format(PyExc_TypeError, "a report file is written from text, not %s",
                     Py_TYPE(text.ptr())->tp_name);
        throw py::error_already_set();
    }
    // A plain encoding: no UTF-8 copy is left attached to the text.
    py::object bytes = steal_or_throw(PyUnicode_AsUTF8String(text.ptr()));
    replace_file(path,
                 {{PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr()))}});
}

// ---------------------------------------------------------------------------
// Escaping.

namespace {

// No code point reaches this value (all are at most 0x10FFFF), so it can mean "every character was
// written".
constexpr std::uint32_t kAllCarried = 0xFFFFFFFFu;

// Text and Attribute escape markup; Raw only encodes to UTF-8 and refuses what XML 1.0 cannot
// hold.
enum class Mode { Text, Attribute, Raw };

// What an ASCII character needs: 0 nothing, 1 an escape (or a line-end
// change), 2 refusal (a control XML 1.0 cannot carry).
struct AsciiClasses {
    // Class of each ASCII code when writing element text or tails.
    unsigned char text[128];
    // Class of each ASCII code inside a double-quoted attribute value.
    unsigned char attribute[128];
    // Class of each ASCII code where nothing is escaped: names, comments, CDATA.
    unsigned char raw[128];
};

// Built at compile time, so escape looks up each ASCII character with one array read.
constexpr AsciiClasses make_classes() {
    AsciiClasses c{};
    for (int i = 0; i < 128; ++i) {
        // C0 controls other than TAB, LF and CR are refused in every mode, since XML 1.0 has no
        // way to carry them.
        unsigned char cls = i < 0x20 && i != '\t' && i != '\n' && i != '\r' ? 2 : 0;
        c.text[i] = cls;
        c.attribute[i] = cls;
        c.raw[i] = cls;
    }
    // '>' is escaped too, so "]]>" can never appear in text. CR is marked so escape can fold line
    // ends.
    for (char ch : {'&', '<', '>', '\r'}) {
        c.text[static_cast<int>(ch)] = 1;
    }
    // Tab, LF and CR become character references because a parser would turn them into blanks in
    // an attribute value.
    for (char ch : {'&', '<', '>', '"', '\r', '\n', '\t'}) {
        c.attribute[static_cast<int>(ch)] = 1;
    }
    return c;
}

// Evaluated at compile time; all three tables are fixed.
constexpr AsciiClasses kClasses = make_classes();

// Writes s[0..n) escaped for `mode` as UTF-8. Returns kAllCarried, or the
// first character XML 1.0 cannot carry (nothing after it is written).
template <typename CharT, Mode M>
std::uint32_t escape(const CharT *s, Py_ssize_t n, Utf8Chunks &out) {
    // Chooses the table once per call; M is a template parameter, so the choice has no cost per
    // character.
    const unsigned char *classes = M == Mode::Text        ? kClasses.text
                                   : M == Mode::Attribute ? kClasses.attribute
                                                          : kClasses.raw;
    const CharT *q = s;
    const CharT *const send = s + n;
    std::uint32_t max_char = out.max_char;
    // Counted locally and added to out.continuation only at the end.
    std::size_t continuation = 0;
    std::uint32_t refused = kAllCarried;
    // Stops at the end of input or at the first refused character. Everything before the refused
    // character is still committed.
    while (q < send && refused == kAllCarried) {
        // At most six bytes per character (&quot;), in slices that fit a chunk.
        const CharT *qend = send - q > 65536 ? q + 65536 : send;
        // Asks for enough bytes for the whole slice in the worst case, so the inner loop writes
        // through p with no bounds checks.
        char *p = out.room(static_cast<std::size_t>(qend - q) * 6);
        while (q < qend) {
            const Py_UCS4 c = *q;
            if (c < 0x80) {
                const unsigned char cls = classes[c];
                if (cls == 0) {
                    *p++ = static_cast<char>(c);
                    ++q;
                    continue;
                }
                // The refused code is returned to the caller, which names it in the error, for
                // example U+0001.
                if (cls == 2) {
                    refused = c;
                    break;
                }
                switch (c) {
                    case '&':
                        std::memcpy(p, "&amp;", 5);
                        p += 5;
                        break;
                    case '<':
                        std::memcpy(p, "&lt;", 4);
                        p += 4;
                        break;
                    case '>':
                        std::memcpy(p, "&gt;", 4);
                        p += 4;
                        break;
                    case '"':
                        std::memcpy(p, "&quot;", 6);
                        p += 6;
                        break;
                    case '\n':
                        std::memcpy(p, "&#10;", 5);
                        p += 5;
                        break;
                    case '\t':
                        std::memcpy(p, "&#9;", 4);
                        p += 4;
                        break;
                    case '\r':
                        if (M == Mode::Attribute) {
                            std::memcpy(p, "&#13;", 5);
                            p += 5;
                        } else {
                            // A text's line end reads back as one LF.
                            *p++ = '\n';
                            // A CR directly followed by LF yields a single LF, with the LF
                            // skipped. This checks against send, so a pair split across two slices
                            // is still joined.
                            if (q + 1 < send && q[1] == '\n') {
                                ++q;
                            }
                        }
                        break;
                    default:
                        break;
                }
                ++q;
                continue;
            }
            // Example: U+00E9 becomes C3 A9 (continuation +1), and U+20AC becomes E2 82 AC
            // (continuation +2).
            if (c < 0x800) {
                *p++ = static_cast<char>(0xC0 | (c >> 6));
                *p++ = static_cast<char>(0x80 | (c & 0x3F));
                continuation += 1;
            } else if (c < 0x10000) {
                // Lone surrogates and U+FFFE and U+FFFF are not XML characters, so they are
                // refused before any byte is written.
                if ((c >= 0xD800 && c <= 0xDFFF) || c >= 0xFFFE) {
                    refused = c;
                    break;
                }
                *p++ = static_cast<char>(0xE0 | (c >> 12));
                *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                *p++ = static_cast<char>(0x80 | (c & 0x3F));
                continuation += 2;
            } else {
                *p++ = static_cast<char>(0xF0 | (c >> 18));
                *p++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
                *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                *p++ = static_cast<char>(0x80 | (c & 0x3F));
                continuation += 3;
            }
            // Only non-ASCII characters raise max_char. text_of uses it to pick the width of the
            // string it builds.
            max_char = std::max<std::uint32_t>(max_char, c);
            ++q;
        }
        // Moves the chunk's write position to p, keeping only the bytes actually produced rather
        // than the whole reserved slice.
        out.commit(p);
    }
    out.max_char = max_char;
    // Added to the running total, since one buffer collects many escaped strings.
    out.continuation += continuation;
    return refused;
}

// Dispatches on the string's storage width, so each width gets its own instance of the loop.
template <Mode M>
std::uint32_t put_escaped(PyObject *text, Utf8Chunks &out) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    const void *data = PyUnicode_DATA(text);
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND:
            return escape<Py_UCS1, M>(static_cast<const Py_UCS1 *>(data), n, out);
        case PyUnicode_2BYTE_KIND:
            return escape<Py_UCS2, M>(static_cast<const Py_UCS2 *>(data), n, out);
        default:
            return escape<Py_UCS4, M>(static_cast<const Py_UCS4 *>(data), n, out);
    }
}

// Indentation: two blanks per level.
void put_indent(Utf8Chunks &out, int depth) {
    // The chunk of blanks is copied as many times as needed. For example, depth 3 puts 6 blanks.
    static constexpr char kBlanks[] = "                                                                ";
    std::size_t want = static_cast<std::size_t>(depth) * 2;
    while (want > 0) {
        std::size_t part = std::min(want, sizeof kBlanks - 1);
        out.put(kBlanks, part);
        want -= part;
    }
}

// Used for fixed markup only; the text must not need escaping.
void put_literal(Utf8Chunks &out, const char *text) {
    out.put(text, std::strlen(text));
}

// A name already found to be an XML name: nothing in it needs escaping.
void put_name(PyObject *name, Utf8Chunks &out) {
    // Names reach here only after check_name. ASCII ones are copied as they are; others still need
    // UTF-8 encoding, which Raw mode gives.
    if (PyUnicode_IS_ASCII(name)) {
        out.put(reinterpret_cast<const char *>(PyUnicode_1BYTE_DATA(name)),
                static_cast<std::size_t>(PyUnicode_GET_LENGTH(name)));
    } else {
        put_escaped<Mode::Raw>(name, out);
    }
}

// The tree needs the interpreter's own route (comments, processing
// instructions, qualified names): thrown by the walk, caught by build.
struct NeedsStandardRoute {};

// Plain names are written directly. Qualified ones switch to the interpreter's route. AskParser
// names are tested against the parser. Invalid names fail.
enum class NameKind { Plain, Qualified, Invalid, AskParser };

// ASCII part of the name rules: letters, digits, '-', '.', '_', and not a
// digit, '-' or '.' first. A colon or a brace makes a qualified name, which
// the interpreter's route judges; any other non-ASCII character is left to
// the parser's own tables.
NameKind classify_name(PyObject *name) {
    // Examples: "item" and "a-1.b" give Plain, "1a" and "-x" give Invalid, "ns:a" and "{uri}a"
    // give Qualified, and "café" gives AskParser.
    const Py_ssize_t n = PyUnicode_GET_LENGTH(name);
    if (n == 0) {
        return NameKind::Invalid;
    }
    const int kind = PyUnicode_KIND(name);
    const void *data = PyUnicode_DATA(name);
    bool other = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= 0x80) {
            other = true;
            continue;
        }
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        if (letter) {
            continue;
        }
        if (c == ':' || c == '{') {
            return NameKind::Qualified;
        }
        const bool follower = (c >= '0' && c <= '9') || c == '-' || c == '.';
        // Any other ASCII code, such as a blank or '/', makes the name invalid anywhere in it, as
        // does a digit, '-' or '.' in first place.
        if (!follower || i == 0) {
            return NameKind::Invalid;
        }
    }
    // Non-ASCII codes are not judged here. A name with only allowed ASCII and some non-ASCII codes
    // goes to the parser.
    return other ? NameKind::AskParser : NameKind::Plain;
}

// True only for an exact match with the ASCII literal.
bool text_equals(PyObject *text, const char *literal) {
    return PyUnicode_CompareWithASCIIString(text, literal) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// The walk.

struct XmlReport::Impl {
    // The element type's own accessors, used on elements of exactly that type.
    PyTypeObject *element_type = nullptr;
    // Getters taken from the element type's own table. All of them are null unless the constructor
    // found a complete set.
    const PyGetSetDef *tag_get = nullptr;
    const PyGetSetDef *text_get = nullptr;
    const PyGetSetDef *tail_get = nullptr;
    // The element type's no-argument items method, called directly on elements of exactly that
    // type.
    PyCFunction items_fn = nullptr;

    // Attribute names used when the fast accessors do not apply.
    Name tag{"tag"}, text{"text"}, tail{"tail"}, items{"items"};
    py::str xmlns{"xmlns"};
    py::object comment, pi, qname;  // markers of the nodes only the interpreter's route writes

    // The interpreter's route.
    py::object tostring, parse_string;
    // Passed to vectorcall as the keyword names, so tostring gets encoding="utf-8".
    py::tuple encoding_kw = py::make_tuple(Name("encoding").str());
    py::str utf8{"utf-8"};
    Name node_type{"nodeType"}, child_nodes{"childNodes"}, tag_name{"tagName"}, data{"data"},
        target{"target"}, attributes{"attributes"}, unlink{"unlink"};

    // The parser, for names with characters beyond ASCII.
    py::object parser_create;
    // Used as the parser's namespace separator, so the test parse handles names with namespace
    // processing on.
    py::str separator{" "};
    Name parse{"Parse"};

    void standard_route(py::handle root, Utf8Chunks &out) const;
    void dom_node(py::handle node, int depth, Utf8Chunks &out) const;
};

namespace {

class Walk {
  public:
    // Holds references to the shared tables and the output. One Walk serves one document, and its
    // name cache lives only as long as it does.
    Walk(const XmlReport::Impl &w, Utf8Chunks &out) : w_(w), out_(out) {}

    // Writes the declaration and the root element. The root's tail is then checked but never
    // written.
    void document(py::handle root) {
        put_literal(out_, "<?xml version=\"1.0\" ?>\n");
        element(root.ptr(), 0);
        // The serialiser writes the root's tail too; the parse takes white
        // space there and refuses anything else.
        path_.push_back(root.ptr());
        py::object tail = tail_of(root.ptr());
        if (content(tail, "tail")) {
            Utf8Chunks scratch;
            // The tail is escaped into a scratch buffer only to check it, and that buffer is then
            // discarded. Any character other than blank, tab, LF or CR fails with ValueError.
            if (std::uint32_t c = put_escaped<Mode::Raw>(tail.ptr(), scratch); c != kAllCarried) {
                refuse_character(c, py::str("tail"));
            }
            for (const auto &piece : scratch.pieces()) {
                for (std::size_t i = 0; i < piece.second; ++i) {
                    char ch = piece.first[i];
                    if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r') {
                        fail(PyExc_ValueError, py::str("text after the root element cannot be written: {!r}")
                                                   .attr("format")(tail));
                    }
                }
            }
        }
        // The root was pushed so an error about its tail names the root's path.
        path_.pop_back();
    }

  private:
    // Only the exact type: a subclass may override attributes, so it goes through the normal
    // lookup.
    bool fast(PyObject *e) const {
        return Py_TYPE(e) == w_.element_type;
    }

    // Calls the type's getter directly when it applies, skipping attribute lookup. Otherwise it
    // uses ordinary getattr.
    py::object get(PyObject *e, const PyGetSetDef *def, const Name &name) const {
        if (def != nullptr && fast(e)) {
            return steal_or_throw(def->get(e, def->closure));
        }
        return steal_or_throw(PyObject_GetAttr(e, name.ptr()));
    }
    py::object tag_of(PyObject *e) const {
        return get(e, w_.tag_get, w_.tag);
    }
    py::object text_of(PyObject *e) const {
        return get(e, w_.text_get, w_.text);
    }
    py::object tail_of(PyObject *e) const {
        return get(e, w_.tail_get, w_.tail);
    }
    py::object items_of(PyObject *e) const {
        if (w_.items_fn != nullptr && fast(e)) {
            return steal_or_throw(w_.items_fn(e, nullptr));
        }
        return steal_or_throw(PyObject_CallMethodNoArgs(e, w_.items.ptr()));
    }
    Py_ssize_t length_of(PyObject *e) const {
        // The sequence slots were checked in the constructor before element_type could be set, so
        // fast(e) implies they exist.
        Py_ssize_t n = fast(e) ? w_.element_type->tp_as_sequence->sq_length(e) : PyObject_Size(e);
        if (n < 0) {
            throw py::error_already_set();
        }
        return n;
    }
    py::object child_of(PyObject *e, Py_ssize_t i) const {
        if (fast(e)) {
            return steal_or_throw(w_.element_type->tp_as_sequence->sq_item(e, i));
        }
        return steal_or_throw(PySequence_GetItem(e, i));
    }

    // The path of the element being written, for error messages:
    // "/halvex/testsuite/grenvik/testscript[2]/...", an index where the
    // parent holds several children of that tag.
    py::str where() const {
        // Used only while building an error. Any lookup that fails yields "?" or stops counting
        // instead of raising over the real error.
        py::list parts;
        for (std::size_t k = 0; k < path_.size(); ++k) {
            PyObject *e = path_[k];
            py::object tag = py::reinterpret_steal<py::object>(PyObject_GetAttr(e, w_.tag.ptr()));
            // Missing tag: the part reads "?".
            if (!tag) {
                PyErr_Clear();
                tag = py::str("?");
            }
            py::str part = PyUnicode_Check(tag.ptr()) ? py::reinterpret_borrow<py::str>(tag) : py::repr(tag);
            if (k > 0) {
                PyObject *parent = path_[k - 1];
                Py_ssize_t n = PyObject_Size(parent);
                Py_ssize_t same = 0;
                Py_ssize_t position = 0;
                for (Py_ssize_t i = 0; i < n; ++i) {
                    py::object sibling = py::reinterpret_steal<py::object>(PySequence_GetItem(parent, i));
                    if (!sibling) {
                        break;
                    }
                    py::object sibling_tag =
                        py::reinterpret_steal<py::object>(PyObject_GetAttr(sibling.ptr(), w_.tag.ptr()));
                    if (sibling_tag && PyObject_RichCompareBool(sibling_tag.ptr(), tag.ptr(), Py_EQ) == 1) {
                        ++same;
                        if (sibling.ptr() == e) {
                            position = same;
                        }
                    }
                }
                // Clears errors left by the sibling scan, such as a failed size, getattr or
                // comparison, so the message can still be raised.
                PyErr_Clear();
                // The index is 1-based among siblings with an equal tag, and is shown only when
                // there are two or more. For example, the second of three "case" children shows as
                // "case[2]".
                if (same > 1 && position > 0) {
                    part = py::str(py::str("{}[{}]").attr("format")(part, position));
                }
            }
            parts.append(part);
        }
        return py::str("/" + py::str("/").attr("join")(parts).cast<std::string>());
    }

    // Prefixes the detail with where(), so every refusal reads "/root/child: detail".
    [[noreturn]] void fail(PyObject *type, const py::object &detail) const {
        py::str message = py::str("{}: {}").attr("format")(where(), detail);
        PyErr_SetObject(type, message.ptr());
        throw py::error_already_set();
    }

    // Formats the code point as at least four hex digits; for example, 0x1 becomes "U+0001" and
    // 0x1F600 becomes "U+1F600".
    [[noreturn]] void refuse_character(std::uint32_t c, const py::object &what) const {
        char code[16];
        std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
        fail(PyExc_ValueError,
             py::str("the {} holds the character {}, which XML 1.0 cannot carry").attr("format")(what, code));
    }

    [[noreturn]] void refuse_type(const py::object &what, py::handle value) const {
        fail(PyExc_TypeError, py::str("cannot write the {} {!r} (type {}): it is not text")
                                  .attr("format")(what, value, Py_TYPE(value.ptr())->tp_name));
    }

    // Text, tail: absent when none or false (as the serialiser skips them),
    // written when non-empty text, refused otherwise.
    bool content(const py::object &value, const char *what) const {
        // None, "" or another false value such as 0 is absent. Non-empty str is written. A true
        // non-str such as 5 fails with TypeError.
        if (value.is_none()) {
            return false;
        }
        if (PyUnicode_Check(value.ptr())) {
            return PyUnicode_GET_LENGTH(value.ptr()) > 0;
        }
        // Checking truth may itself raise, and that error propagates.
        int truth = PyObject_IsTrue(value.ptr());
        if (truth < 0) {
            throw py::error_already_set();
        }
        if (truth == 0) {
            return false;
        }
        refuse_type(py::str(what), value);
    }

    // Escapes straight into the output. On a refused character, the bytes already written stay in
    // out_, but the exception ends the report.
    void put_text(const py::object &text, const char *what) {
        if (std::uint32_t c = put_escaped<Mode::Text>(text.ptr(), out_); c != kAllCarried) {
            refuse_character(c, py::str(what));
        }
    }

    // An isinstance failure raises; a true result means a QName, which only the interpreter's
    // route can write.
    bool is_qname(py::handle value) const {
        int r = PyObject_IsInstance(value.ptr(), w_.qname.ptr());
        if (r < 0) {
            throw py::error_already_set();
        }
        return r == 1;
    }

    // A tag only the interpreter's route writes: none (the element's content
    // without the element), a comment, a processing instruction, a QName.
    bool is_marker(py::handle value) const {
        return value.is_none() || value.is(w_.comment) || value.is(w_.pi) || is_qname(value);
    }

    // Asks the parser whether a non-ASCII name is valid by parsing "<name/>". Answers are cached
    // per UTF-8 spelling for the rest of the walk.
    bool parser_accepts(PyObject *name) {
        py::str key = py::reinterpret_borrow<py::str>(name);
        std::string cache_key;
        {
            Utf8Chunks bytes;
            put_escaped<Mode::Raw>(name, bytes);
            for (const auto &piece : bytes.pieces()) {
                cache_key.append(piece.first, piece.second);
            }
        }
        auto found = names_.find(cache_key);
        if (found != names_.end()) {
            return found->second;
        }
        bool ok = true;
        try {
            // A new parser for each uncached name, because one parser cannot parse a second
            // document.
            py::object parser = call(w_.parser_create, py::none(), w_.separator);
            py::str document = py::str("<{}/>").attr("format")(key);
            call_method(parser, w_.parse, document, py::bool_(true));
        } catch (py::error_already_set &e) {
            // Only an Exception counts as a rejection; a KeyboardInterrupt or similar still
            // propagates.
            if (!e.matches(PyExc_Exception)) {
                throw;
            }
            ok = false;
        }
        names_.emplace(std::move(cache_key), ok);
        return ok;
    }

    // Returns only for a name the writer can emit as it stands. Qualified names restart through
    // the interpreter's route; anything else fails with ValueError.
    void check_name(PyObject *name, const char *what) {
        switch (classify_name(name)) {
            case NameKind::Plain:
                return;
            case NameKind::Qualified:
                throw NeedsStandardRoute{};
            case NameKind::AskParser:
                if (parser_accepts(name)) {
                    return;
                }
                break;
            case NameKind::Invalid:
                break;
        }
        fail(PyExc_ValueError,
             py::str("the {} {!r} is not an XML name").attr("format")(what, py::handle(name)));
    }

    // A namespace declaration the parse takes as it stands ("xmlns" or
    // "xmlns:prefix" with a plain prefix, bound to a usable address); any
    // other goes the interpreter's route, which accepts or refuses it.
    bool is_declaration(PyObject *key, PyObject *value) {
        // Examples: "xmlns" with "urn:a" gives true. "xmlns:p" with "urn:a" gives true. "xmlnsx"
        // gives false and is judged as a plain name. "xmlns:xml", an empty value for a prefix, or
        // a reserved address restarts through the interpreter's route.
        static constexpr const char *kReserved[] = {"http://www.w3.org/XML/1998/namespace",
                                                    "http://www.w3.org/2000/xmlns/"};
        const Py_ssize_t n = PyUnicode_GET_LENGTH(key);
        // Tests that the key starts with "xmlns", comparing the first five characters against the
        // "xmlns" string.
        if (n < 5 || PyUnicode_Tailmatch(key, w_.xmlns.ptr(), 0, 5, -1) != 1) {
            return false;
        }
        for (const char *reserved : kReserved) {
            if (text_equals(value, reserved)) {
                throw NeedsStandardRoute{};
            }
        }
        // The parse splits qualified names at a blank, so an address
        // holding one is refused there.
        if (PyUnicode_FindChar(value, ' ', 0, PyUnicode_GET_LENGTH(value), 1) != -1) {
            throw NeedsStandardRoute{};
        }
        // A bare "xmlns" may take an empty value, which undeclares the default namespace.
        if (n == 5) {
            return true;
        }
        if (PyUnicode_READ_CHAR(key, 5) != ':') {
            return false;
        }
        // The prefix is what follows "xmlns:". If it is not a plain name, is empty, or is a
        // reserved prefix, the route changes.
        py::object prefix = steal_or_throw(PyUnicode_Substring(key, 6, n));
        if (classify_name(prefix.ptr()) != NameKind::Plain || text_equals(prefix.ptr(), "xml") ||
            text_equals(prefix.ptr(), "xmlns") || PyUnicode_GET_LENGTH(value) == 0) {
            throw NeedsStandardRoute{};
        }
        return true;
    }

    // Writes ` key="value"` with the value escaped for a double-quoted attribute.
    void put_attribute(PyObject *key, PyObject *value) {
        out_.put(' ');
        put_name(key, out_);
        out_.put("=\"", 2);
        if (std::uint32_t c = put_escaped<Mode::Attribute>(value, out_); c != kAllCarried) {
            refuse_character(c, py::str("value of the attribute {!r}").attr("format")(py::handle(key)));
        }
        out_.put('"');
    }

    // Reads items() once and checks every pair before writing any attribute. Namespace
    // declarations then come first, followed by the other attributes, each group in items order.
    void attributes(PyObject *e) {
        py::object items = items_of(e);
        py::object seq = steal_or_throw(PySequence_Fast(items.ptr(), "items() gave no sequence"));
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
        if (n == 0) {
            return;
        }
        PyObject **pairs = PySequence_Fast_ITEMS(seq.ptr());
        std::vector<std::pair<PyObject *, PyObject *>> plain;
        std::vector<std::pair<PyObject *, PyObject *>> declarations;
        // Owns the tuples made by unpacking, because key and value below are borrowed from them.
        std::vector<py::object> held;
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *pair = pairs[i];
            PyObject *key = nullptr;
            PyObject *value = nullptr;
            // The common case, a 2-tuple, is read without making a copy.
            if (PyTuple_Check(pair) && PyTuple_GET_SIZE(pair) == 2) {
                key = PyTuple_GET_ITEM(pair, 0);
                value = PyTuple_GET_ITEM(pair, 1);
            } else {
                py::object unpacked = steal_or_throw(PySequence_Tuple(pair));
                if (PyTuple_GET_SIZE(unpacked.ptr()) != 2) {
                    fail(PyExc_TypeError, py::str("an attribute is no name and value pair"));
                }
                key = PyTuple_GET_ITEM(unpacked.ptr(), 0);
                value = PyTuple_GET_ITEM(unpacked.ptr(), 1);
                held.push_back(std::move(unpacked));
            }
            py::handle k(key);
            py::handle v(value);
            if (!PyUnicode_Check(key)) {
                if (is_qname(k)) {
                    throw NeedsStandardRoute{};
                }
                refuse_type(py::str("attribute name"), k);
            }
            if (!PyUnicode_Check(value)) {
                if (is_qname(v)) {
                    throw NeedsStandardRoute{};
                }
                refuse_type(py::str("value of the attribute {!r}").attr("format")(k), v);
            }
            // Declarations skip check_name because a bare "xmlns" or "xmlns:p" key passes
            // is_declaration's own checks.
            if (is_declaration(key, value)) {
                declarations.emplace_back(key, value);
                continue;
            }
            check_name(key, "attribute name");
            plain.emplace_back(key, value);
        }
        // Declarations are written ahead of the attributes whose prefixes they may bind.
        for (const auto &[key, value] : declarations) {
            put_attribute(key, value);
        }
        for (const auto &[key, value] : plain) {
            put_attribute(key, value);
        }
    }

    // Writes one element and its subtree at the given depth, two blanks per level. Each child's
    // tail follows that child on its own line.
    void element(PyObject *e, int depth) {
        RecursionLevel level(" while writing an XML report");
        // Pops this element from path_ on every exit, including thrown ones, so path_ matches the
        // recursion.
        struct Leave {
            std::vector<PyObject *> &path;
            ~Leave() {
                path.pop_back();
            }
        };
        path_.push_back(e);
        Leave leave{path_};

        py::object tag = tag_of(e);
        if (!PyUnicode_Check(tag.ptr())) {
            if (is_marker(tag)) {
                throw NeedsStandardRoute{};
            }
            refuse_type(py::str("tag"), tag);
        }
        // The tag is checked before anything is written for this element.
        check_name(tag.ptr(), "tag");
        put_indent(out_, depth);
        out_.put('<');
        put_name(tag.ptr(), out_);
        attributes(e);

        py::object text = text_of(e);
        const bool has_text = content(text, "text");
        const Py_ssize_t n = length_of(e);
        // With no children, the element is `<tag/>` or `<tag>text</tag>` on one line.
        if (n == 0) {
            if (!has_text) {
                out_.put("/>\n", 3);
                return;
            }
            out_.put('>');
            put_text(text, "text");
            out_.put("</", 2);
            put_name(tag.ptr(), out_);
            out_.put(">\n", 2);
            return;
        }
        // Mixed or element content: one node per line, a level deeper.
        out_.put(">\n", 2);
        if (has_text) {
            put_indent(out_, depth + 1);
            put_text(text, "text");
            out_.put('\n');
        }
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::object child = child_of(e, i);
            element(child.ptr(), depth + 1);
            // The tail belongs to the child but is written at the parent's inner depth, after the
            // child's closing line.
            py::object tail = tail_of(child.ptr());
            // The child is pushed again so an error in its tail names the child, not the parent.
            path_.push_back(child.ptr());
            if (content(tail, "tail")) {
                put_indent(out_, depth + 1);
                put_text(tail, "tail");
                out_.put('\n');
            }
            path_.pop_back();
        }
        put_indent(out_, depth);
        out_.put("</", 2);
        put_name(tag.ptr(), out_);
        out_.put(">\n", 2);
    }

    const XmlReport::Impl &w_;
    Utf8Chunks &out_;
    // The elements from the root to the one being written (borrowed: each is
    // held by the walk's frame that reached it).
    std::vector<PyObject *> path_;
    // Names with characters beyond ASCII, as the parser judged them.
    std::unordered_map<std::string, bool> names_;
};

}  // namespace

// ---------------------------------------------------------------------------
// The interpreter's route, for the trees the walk leaves to it: serialise,
// parse, then write the parsed document in the report text form.

void XmlReport::Impl::dom_node(py::handle node, int depth, Utf8Chunks &out) const {
    // These are the DOM node type numbers. Any other type, such as a document type node, is
    // skipped.
    constexpr long kElement = 1, kText = 3, kCdata = 4, kInstruction = 7, kComment = 8;
    const long type = PyLong_AsLong(get_attr(node, node_type).ptr());
    if (type == -1 && PyErr_Occurred() != nullptr) {
        throw py::error_already_set();
    }
    auto raw = [&out](const py::object &text) {
        put_escaped<Mode::Raw>(text.ptr(), out);
    };
    switch (type) {
        case kElement: {
            py::object name = get_attr(node, tag_name);
            put_indent(out, depth);
            out.put('<');
            raw(name);
            py::object pairs = call_method(get_attr(node, attributes), items);
            for (py::handle pair : pairs) {
                out.put(' ');
                raw(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(pair.ptr(), 0)));
                out.put("=\"", 2);
                put_escaped<Mode::Attribute>(PyTuple_GET_ITEM(pair.ptr(), 1), out);
                out.put('"');
            }
            py::object children = get_attr(node, child_nodes);
            const Py_ssize_t n = PyObject_Size(children.ptr());
            if (n < 0) {
                throw py::error_already_set();
            }
            if (n == 0) {
                out.put("/>\n", 3);
                return;
            }
            out.put('>');
            py::object first = steal_or_throw(PySequence_GetItem(children.ptr(), 0));
            const long first_type = PyLong_AsLong(get_attr(first, node_type).ptr());
            // A single text child stays on the tag's line as `<a>text</a>`.
            if (n == 1 && first_type == kText) {
                put_escaped<Mode::Text>(get_attr(first, data).ptr(), out);
            } else if (n == 1 && first_type == kCdata) {
                // A lone CDATA child is written inline, right after the start tag.
                dom_node(first, 0, out);
            } else {
                out.put('\n');
                for (py::handle child : children) {
                    dom_node(child, depth + 1, out);
                }
                put_indent(out, depth);
            }
            out.put("</", 2);
            raw(name);
            out.put(">\n", 2);
            return;
        }
        case kText:
            put_indent(out, depth);
            put_escaped<Mode::Text>(get_attr(node, data).ptr(), out);
            out.put('\n');
            return;
        case kCdata:
            // Written as the pretty printer writes it: no indentation, no line end.
            put_literal(out, "<![CDATA[");
            raw(get_attr(node, data));
            put_literal(out, "]]>");
            return;
        case kComment: {
            py::object text = get_attr(node, data);
            // The comment is refused if it holds "--", which cannot appear inside an XML comment.
            if (PySequence_Contains(text.ptr(), py::str("--").ptr()) == 1) {
                PyErr_SetString(PyExc_ValueError, "'--' is not allowed in a comment node");
                throw py::error_already_set();
            }
            put_indent(out, depth);
            put_literal(out, "<!--");
            raw(text);
            put_literal(out, "-->\n");
            return;
        }
        case kInstruction:
            put_indent(out, depth);
            put_literal(out, "<?");
            raw(get_attr(node, target));
            out.put(' ');
            raw(get_attr(node, data));
            put_literal(out, "?>\n");
            return;
        // Other node types add nothing to the report.
        default:
            return;
    }
}

// Restarts the report from scratch: the tree is serialised by the library, parsed back into a DOM,
// and that DOM is written in the walk's layout.
void XmlReport::Impl::standard_route(py::handle root, Utf8Chunks &out) const {
    // Drops whatever the walk wrote before it gave up.
    out.clear();
    // tostring with encoding="utf-8" returns bytes that start with their own declaration. Only the
    // parsed nodes are kept, under this writer's own declaration.
    py::object bytes = vectorcall(tostring, {root.ptr(), utf8.ptr()}, encoding_kw);
    py::object document = call(parse_string, bytes);
    put_literal(out, "<?xml version=\"1.0\" ?>\n");
    try {
        for (py::handle node : get_attr(document, child_nodes)) {
            dom_node(node, 0, out);
        }
    } catch (...) {
        // The DOM is unlinked on failure too, then the error is rethrown.
        call_method(document, unlink);
        throw;
    }
    // The document's nodes refer to each other; undone here rather than
    // left to the collector.
    call_method(document, unlink);
}

// Loads the library objects once. When the element type exposes a full set of getters and an items
// method, those are kept for direct calls.
XmlReport::XmlReport() : impl_(std::make_unique<Impl>()) {
    Impl &w = *impl_;
    py::module_ et = py::module_::import("xml.etree.ElementTree");
    py::object element = et.attr("Element");
    auto *type = reinterpret_cast<PyTypeObject *>(element.ptr());
    // The direct getters are used only when attribute lookup is the generic one, so calling a
    // getter gives what getattr would.
    if (PyType_Check(element.ptr()) && type->tp_as_sequence != nullptr &&
        type->tp_as_sequence->sq_length != nullptr && type->tp_as_sequence->sq_item != nullptr &&
        type->tp_getattro == PyObject_GenericGetAttr) {
        for (const PyGetSetDef *g = type->tp_getset; g != nullptr && g->name != nullptr; ++g) {
            const std::string name = g->name;
            if (g->get == nullptr) {
                continue;
            }
            if (name == "tag") {
                w.tag_get = g;
            } else if (name == "text") {
                w.text_get = g;
            } else if (name == "tail") {
                w.tail_get = g;
            }
        }
        for (const PyMethodDef *m = type->tp_methods; m != nullptr && m->ml_name != nullptr; ++m) {
            // METH_NOARGS matters because items_of calls the function with a null argument.
            if (std::string(m->ml_name) == "items" && (m->ml_flags & METH_NOARGS) != 0) {
                w.items_fn = m->ml_meth;
            }
        }
        // The type's own table is used only when it is complete; else every
        // element is read through the ordinary attribute lookup.
        if (w.tag_get != nullptr && w.text_get != nullptr && w.tail_get != nullptr && w.items_fn != nullptr) {
            w.element_type = type;
        } else {
            w.tag_get = w.text_get = w.tail_get = nullptr;
            w.items_fn = nullptr;
        }
    }
    w.comment = et.attr("Comment");
    w.pi = et.attr("ProcessingInstruction");
    w.qname = et.attr("QName");
    w.tostring = et.attr("tostring");
    // The DOM parser used by the interpreter's route.
    w.parse_string = import_attr("xml.dom.minidom", "parseString");
    // The parser factory used to judge names with non-ASCII characters.
    w.parser_create = import_attr("pyexpat", "ParserCreate");
}

XmlReport::~XmlReport() = default;

// Fills out with the whole report. If the walk meets a node it does not handle, standard_route
// starts over in the same buffer.
void XmlReport::build(py::handle root, Utf8Chunks &out) const {
    out.clear();
    try {
        Walk(*impl_, out).document(root);
    } catch (const NeedsStandardRoute &) {
        impl_->standard_route(root, out);
    }
}

// Returns the report as a str.
py::object XmlReport::text(py::handle root) const {
    Utf8Chunks out;
    build(root, out);
    return text_of(out);
}

// Streams the report into a temporary file that replaces path only at commit. On any exception the
// FileReplacement destructor deletes the temporary, so the old file survives.
void XmlReport::write(py::handle root, py::handle path) const {
    FileReplacement file(path);
    Utf8Chunks out;
    // Written as it is made, through one chunk used again and again: the
    // bytes of a large report never sit in memory whole.
    out.spill_to([&file](const char *data, std::size_t n) { file.write(data, n); });
    try {
        Walk(*impl_, out).document(root);
    } catch (const NeedsStandardRoute &) {
        // Bytes may already be in the file by now, so both the buffer and the file are reset
        // before the second route writes.
        out.clear();
        file.rewind();
        impl_->standard_route(root, out);
    }
    // Sends the last partly filled chunk to the file before the commit closes it.
    out.flush();
    // The rename happens only after every byte was written without error.
    file.commit();
}

}  // namespace hvx
