/*
 * Turns texts and JSON values into bounded previews, or into whole texts when a trace is in full
 * mode. Two limits apply: cuts at the smaller one end with a worded marker, cuts at the larger one
 * with a bare ellipsis. A cut either steps back to a character boundary or replaces the character
 * it splits. JSON passes through one writer per thread whose buffer is reused, so results are
 * copied out before the next value is written.
 */
#include "llm_trace/previews.hpp"

#include <vector>

#include "util/json_member.hpp"
#include "util/json_value.hpp"
#include "util/json_writer.hpp"
#include "util/text.hpp"

namespace tallow {

namespace {

constexpr std::string_view kEllipsis = "…";

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Appends texts joined with line feeds while they fit in kPreviewBytes, as
// cap_joined_text describes; false once the marker was written.
class CappedJoin {
public:
    bool add(std::string_view text) {
        if (done_) return false;
        // Counting texts, rather than testing for an empty buffer, gives an empty first text its
        // line feed too. A full buffer gets none, so it cannot pass kPreviewBytes before the
        // marker. With 8190 bytes held, the line feed makes 8191 and leaves room for 1; a text
        // starting with a two-byte character is then cut to nothing and the marker follows the
        // line feed.
        if (count_++ > 0 && out_.size() < kPreviewBytes) out_.push_back('\n');
        const std::size_t room = kPreviewBytes - std::min(kPreviewBytes, out_.size());
        if (text.size() <= room) {
            out_.append(text);
            return true;
        }
        out_.append(text.substr(0, utf8_floor(text, room)));
        out_.append(kPreviewMarker);
        done_ = true;
        return false;
    }
    std::string take() { return std::move(out_); }

private:
    std::string out_;
    std::size_t count_ = 0;
    bool done_ = false;
};

// Cuts `text` to `limit` bytes at a character boundary, with `tail` appended
// when it was cut.
std::string cut_at_boundary(std::string text, std::size_t limit, std::string_view tail) {
    // The limit leaves out the tail, so a cut result can be longer than `limit`.
    if (text.size() <= limit) return text;
    text.resize(utf8_floor(text, limit));
    text.append(tail);
    return text;
}

// One pretty writer per thread for previews, whose texts are copied out at
// their exact size: a trace keeps tens of thousands of them.
JsonWriter& preview_writer() {
    // The reference is good until the next call on this thread, which clears the buffer.
    thread_local JsonWriter w(2);
    w.clear();
    return w;
}

}  // namespace

std::size_t utf8_floor(std::string_view text, std::size_t at) {
    // The bytes of "a€" are 61 E2 82 AC: with at = 3 the loop passes AC and 82, stops on E2 and
    // returns 1, so the cut falls before the whole character.
    if (at >= text.size()) return text.size();
    while (at > 0 && is_continuation(text[at])) --at;
    return at;
}

std::string cap_text(std::string_view text) {
    if (text.size() <= kPreviewBytes) return std::string(text);
    // Copies 4 bytes beyond the limit instead of the whole text. The surplus keeps the size above
    // the limit, without which cut_at_boundary would return early with no marker, and gives
    // utf8_floor the byte at the limit to test.
    return cut_at_boundary(std::string(text.substr(0, kPreviewBytes + 4)), kPreviewBytes, kPreviewMarker);
}

std::string cap_joined_text(std::span<const std::string_view> texts) {
    CappedJoin join;
    for (std::string_view text : texts)
        if (!join.add(text)) break;
    return join.take();
}

std::string truncate_preview_text(std::string_view text) {
    if (text.size() <= kPreviewBytes) return std::string(text);
    std::string out = utf8_lossy(text.substr(0, kPreviewBytes));
    out.append(kPreviewMarker);
    return out;
}

std::string truncate_preview(simdjson::dom::element value) {
    if (value.is_string()) return truncate_preview_text(std::string_view(value));
    JsonWriter& w = preview_writer();
    const bool whole = write_json_value_prefix(w, value, kPreviewBytes);
    const std::string& text = w.str();
    if (whole && text.size() <= kPreviewBytes) return text;
    std::string out = utf8_lossy(std::string_view(text).substr(0, kPreviewBytes));
    out.append(kPreviewMarker);
    return out;
}

std::string preview_json_text(simdjson::dom::element value) {
    if (value.is_string()) {
        std::string_view text(value);
        if (text.size() <= kSectionPreviewBytes) return std::string(text);
        return cut_at_boundary(std::string(text.substr(0, kSectionPreviewBytes + 4)), kSectionPreviewBytes, kEllipsis);
    }
    // Written a few bytes past the limit, so that the character at the limit
    // is known whole; copied out of the thread's buffer at its exact size.
    JsonWriter& w = preview_writer();
    write_json_value_prefix(w, value, kSectionPreviewBytes + 4);
    const std::string& text = w.str();
    // The writer's own limit lies 4 bytes further on, so the length alone tells whether to cut and
    // the returned flag is not needed.
    if (text.size() <= kSectionPreviewBytes) return text;
    std::string out(std::string_view(text).substr(0, utf8_floor(text, kSectionPreviewBytes)));
    out.append(kEllipsis);
    return out;
}

std::string evidence_text(const LlmTrace& trace, simdjson::dom::element value) {
    if (!trace.full) return preview_json_text(value);
    if (value.is_string()) return std::string(std::string_view(value));
    return json_pretty_sorted(value);
}

std::string evidence_text(const LlmTrace& trace, std::string_view text) {
    if (trace.full || text.size() <= kSectionPreviewBytes) return std::string(text);
    return cut_at_boundary(std::string(text.substr(0, kSectionPreviewBytes + 4)), kSectionPreviewBytes, kEllipsis);
}

std::optional<std::string> content_text_preview(simdjson::dom::element content) {
    if (content.is_string()) return cap_text(std::string_view(content));
    if (!content.is_array()) return std::nullopt;
    CappedJoin join;
    for (simdjson::dom::element item : simdjson::dom::array(content)) {
        std::string_view text;
        // Plain strings are joined even when blank, while blank "text" members are passed over.
        if (item.is_string()) {
            text = std::string_view(item);
        } else if (auto t = json_string_member(item, "text"); t && !trim_white_space(*t).empty()) {
            text = *t;
        } else {
            continue;
        }
        if (!join.add(text)) break;
    }
    std::string out = join.take();
    // The array [""] joins to nothing and gives none, whereas an empty string as the whole content
    // gives an empty preview.
    if (out.empty()) return std::nullopt;
    return out;
}

std::optional<std::string_view> message_role(simdjson::dom::element item) {
    auto role = json_string_member(item, "role");
    if (!role || trim_white_space(*role).empty()) return std::nullopt;
    return role;
}

}  // namespace tallow
