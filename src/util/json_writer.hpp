// A small exact JSON writer for everything this program answers or hashes.
//
// Keys come out in the order they are written (callers write record fields in
// declaration order); strings use the minimal escaping that the transcript
// reply and the watch digest share, so the same record always gives the same
// bytes. Output goes to a growable buffer, or, with a sink, is handed on in
// bounded pieces (e.g. into a SHA-256 state) so that no whole document has to
// sit in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tallow {

// Appends `s` as a JSON string (quotes included) with the minimal escaping:
// `"` and `\` get a backslash; 0x08 0x09 0x0A 0x0C 0x0D become \b \t \n \f \r;
// every other byte below 0x20 becomes \u00XX (lower-case hex); every other
// byte, including '/', 0x7F and all non-ASCII UTF-8, is copied unchanged.
void append_json_string(std::string& out, std::string_view s);

// The same escaping without the surrounding quotes.
void append_json_escaped(std::string& out, std::string_view s);

// Appends a decimal integer.
void append_json_uint(std::string& out, uint64_t v);
void append_json_int(std::string& out, int64_t v);

// Appends a double the way serde_json re-serialises an f64 (shortest
// round-trip digits; "1.0" for integral values; exponent form "1e30",
// "1.5e-7" outside the plain range). Non-finite values are written as null.
void append_json_double(std::string& out, double v);

class JsonWriter {
public:
    using Sink = std::function<void(std::string_view)>;

    // Writes into the internal buffer (see str()/take()). `indent` > 0 gives the
    // pretty form with that many spaces per level (serde_json's layout: one
    // member per line, "key": value, empty containers as {} and []).
    explicit JsonWriter(int indent = 0);
    // Streams into `sink`: the buffer is handed on whenever it exceeds
    // `flush_at` bytes (never, with SIZE_MAX) and at flush(). Call flush() when
    // done.
    explicit JsonWriter(Sink sink, std::size_t flush_at = 64 * 1024, int indent = 0);

    JsonWriter(const JsonWriter&) = delete;
    JsonWriter& operator=(const JsonWriter&) = delete;

    JsonWriter& begin_object();
    JsonWriter& end_object();
    JsonWriter& begin_array();
    JsonWriter& end_array();
    // The key of the next member; must be inside an object.
    JsonWriter& key(std::string_view k);

    JsonWriter& string(std::string_view s);
    JsonWriter& uint(uint64_t v);
    JsonWriter& int64(int64_t v);
    JsonWriter& dbl(double v);
    JsonWriter& boolean(bool v);
    JsonWriter& null();
    // A value already in JSON form (trusted, written unchanged).
    JsonWriter& raw(std::string_view json);

    // Writes bytes outside the JSON structure (e.g. the line feed that ends
    // each message of the digest). Only valid at top level between values.
    JsonWriter& raw_bytes(std::string_view bytes);

    // Hands the buffer to the sink (no-op without a sink).
    void flush();

    // The text written so far (buffer mode).
    const std::string& str() const { return buf_; }
    std::string take();
    // Starts over with an empty buffer and no open containers.
    void clear();

    std::string& buffer() { return buf_; }
    // Spaces per level; 0 for the compact form.
    int indent() const { return indent_; }

private:
    void before_value();
    void after_value();
    void newline_indent(std::size_t depth);

    std::string buf_;
    Sink sink_;
    std::size_t flush_at_ = 0;
    int indent_ = 0;
    // One entry per open container: 0 = nothing written yet, 1 = has members.
    std::vector<uint8_t> stack_;
    bool after_key_ = false;
};

}  // namespace tallow
