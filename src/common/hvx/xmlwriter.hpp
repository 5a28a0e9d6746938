// The XML report files: the report text form of an element tree, built in
// one walk into UTF-8, and whole-file writers that replace a file only once
// its new content is complete.
//
// Report text form: what the interpreter's route gives (serialise the tree,
// parse it back, pretty-print the document with two blanks per level), in
// the target interpreter's escaping:
//
//   <?xml version="1.0" ?>             first line, nothing else named
//   <root xmlns="..." a="v">           attributes in order, namespace
//     <empty/>                         declarations first; no content (an
//     <one>text</one>                  empty text included) as <a/>; one
//     <mixed>                          text on one line; any other content
//       leading text                   one node per line, a level deeper
//       <child/>
//       tail text
//     </mixed>
//   </root>                            LF after every line, the last too
//
// Texts escape & < >, and their CR LF or lone CR come out as LF (what the
// parse gives back); attribute values also escape " and write CR, LF and tab
// as &#13; &#10; &#9;, so that they read back unchanged.
//
// The walk refuses what the interpreter's route refuses, before any byte is
// written to a file, naming the element's path: a tag, attribute name, text,
// tail or attribute value that is not text (TypeError); a character XML 1.0
// cannot carry, or a name that is not an XML name (ValueError). Trees with
// comments, processing instructions or namespace-qualified names ("{uri}x",
// prefixed names) are handed to the interpreter's route itself, whose
// document is then written in the same form.
//
// Example, in a module's init:
//
//     auto writer = std::make_shared<const hvx::XmlReport>();
//     hvx::def_function(m, "write_report", [writer](py::object root, py::object path) {
//         writer->write(root, path);
//     });
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace hvx {

// A growing run of UTF-8 bytes held in large chunks: a report of hundreds of
// megabytes grows without ever being moved to a bigger block (no doubled
// peak) and is written to its file chunk by chunk.
class Utf8Chunks {
  public:
    // At least `n` contiguous writable bytes at the returned position; the
    // caller writes some of them and hands back the end with commit().
    char *room(std::size_t n) {
        if (static_cast<std::size_t>(end_ - cur_) < n) {
            grow(n);
        }
        return cur_;
    }
    void commit(char *end) {
        cur_ = end;
    }
    void put(const char *data, std::size_t n);
    void put(char c) {
        *room(1) = c;
        ++cur_;
    }

    // From now on, a full chunk is handed to `spill` and then used again, so
    // the bytes stream out through one chunk's memory; flush() hands over
    // what is left. The counts below still cover every byte.
    void spill_to(std::function<void(const char *, std::size_t)> spill);
    void flush();

    // The bytes held (not yet spilled), as (start, length) pieces in order.
    std::vector<std::pair<const char *, std::size_t>> pieces() const;
    std::size_t size() const;
    // Drops the bytes held and the counts; a spill stays attached.
    void clear();

    // What the text holds beyond its bytes, counted as it is written: the
    // number of UTF-8 continuation bytes and the largest code point.
    std::size_t continuation = 0;
    std::uint32_t max_char = 0;

  private:
    void grow(std::size_t n);
    void hand_over();

    struct Chunk {
        std::unique_ptr<char[]> data;
        std::size_t capacity;
        std::size_t used;
    };
    std::vector<Chunk> chunks_;
    std::function<void(const char *, std::size_t)> spill_;
    char *cur_ = nullptr;
    char *end_ = nullptr;
};

// The interpreter text holding the bytes (which are valid UTF-8).
py::object text_of(const Utf8Chunks &bytes);

// The new content of the file at `path` (text, bytes or path-like), written
// to a new file beside it and renamed over it by commit(): until then, and
// for good when the object goes without commit(), the file stays as it was.
// Failures raise the interpreter's OSError for `path`. The new file gets the
// old file's permissions, or the usual ones (0666 less the umask) when there
// was none; a symbolic link is followed, so the file it names is replaced.
class FileReplacement {
  public:
    explicit FileReplacement(py::handle path);
    ~FileReplacement();
    FileReplacement(const FileReplacement &) = delete;
    FileReplacement &operator=(const FileReplacement &) = delete;

    void write(const char *data, std::size_t n);
    void rewind();  // empties the new content
    void commit();

  private:
    py::object path_;
    std::string target_;
    std::string temporary_;
    int fd_ = -1;
    bool done_ = false;
};

// Replace the file at `path` with `bytes`, by a FileReplacement.
void replace_file(py::handle path, const Utf8Chunks &bytes);
void replace_file(py::handle path, const std::vector<std::pair<const char *, std::size_t>> &pieces);

// replace_file with the text `text` encoded as UTF-8, whatever the locale. A
// text that UTF-8 cannot carry (a lone surrogate) fails before the file is
// touched.
void write_text_file(py::handle path, py::handle text);

class XmlReport {
  public:
    // Made when the module loads: takes the element type's own accessors
    // and the interpreter's route (serialiser, parser) used for unusual trees.
    XmlReport();
    ~XmlReport();
    XmlReport(const XmlReport &) = delete;
    XmlReport &operator=(const XmlReport &) = delete;

    // The report text form of the tree under `root`, as UTF-8 bytes.
    void build(py::handle root, Utf8Chunks &out) const;
    // ... as interpreter text.
    py::object text(py::handle root) const;
    // ... written to `path` by a FileReplacement as it is made; the file is
    // replaced only when the whole text is written, never touched on failure.
    void write(py::handle root, py::handle path) const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace hvx
