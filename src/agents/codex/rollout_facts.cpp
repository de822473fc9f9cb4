#include "agents/codex/rollout_facts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include <immintrin.h>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agents/codex/items/json_parse.hpp"
#include "agents/codex/items/prompt_text.hpp"
#include "agents/codex/items/values.hpp"
#include "agents/codex/storage/kept_rollouts.hpp"
#include "agents/codex/storage/rollout_access.hpp"
#include "agents/codex/storage/rollout_meta.hpp"
#include "agents/codex/storage/stamped_cache.hpp"
#include "agents/codex/token_counts.hpp"
#include "util/cpu_features.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace fs = std::filesystem;

namespace tallow {

namespace {

using T = simdjson::dom::element_type;

bool is_str(std::optional<std::string_view> s, std::string_view want) { return s && *s == want; }

StampedCache<RolloutSummary>& summary_cache() {
    static StampedCache<RolloutSummary> cache;
    return cache;
}

struct Activity {
    bool found = false;
    uint64_t ms = 0;
};

StampedCache<Activity>& activity_cache() {
    static StampedCache<Activity> cache;
    return cache;
}

// ---- The strict decoder of the four activity records ----
//
// Each record is an object of known field names (other members skipped, a known
// name twice is an error) or an array of exactly as many elements as fields.
// A null or missing field is absent; a value of another type is an error.

// Held in place: the records have at most seven fields, and the walk decodes
// one or two records of every file.
struct Fields {
    static constexpr size_t kMost = 8;
    std::array<std::optional<cj::Json>, kMost> values;
};

std::optional<Fields> record_fields(cj::Json v, std::initializer_list<std::string_view> names) {
    Fields f;
    if (names.size() > Fields::kMost) return std::nullopt;
    if (v.type() == T::OBJECT) {
        unsigned seen = 0;
        simdjson::dom::object obj = v.get_object().value_unsafe();
        for (auto field : obj) {
            size_t i = 0;
            for (std::string_view n : names) {
                if (field.key == n) {
                    if (seen >> i & 1) return std::nullopt;
                    seen |= 1u << i;
                    if (field.value.type() != T::NULL_VALUE) f.values[i] = field.value;
                    break;
                }
                ++i;
            }
        }
        return f;
    }
    if (v.type() == T::ARRAY) {
        auto arr = v.get_array().value_unsafe();
        if (arr.size() != names.size()) return std::nullopt;
        size_t i = 0;
        for (cj::Json el : arr) {
            if (el.type() != T::NULL_VALUE) f.values[i] = el;
            ++i;
        }
        return f;
    }
    return std::nullopt;
}

// Reads an optional string field; false when present with another type.
bool read_str(const std::optional<cj::Json>& v, std::optional<std::string_view>& out) {
    if (!v) return true;
    if (v->type() != T::STRING) return false;
    out = cj::as_str(*v);
    return true;
}

// Reads an optional array field as its length.
bool read_len(const std::optional<cj::Json>& v, std::optional<size_t>& out) {
    if (!v) return true;
    if (v->type() != T::ARRAY) return false;
    out = v->get_array().value_unsafe().size();
    return true;
}

struct ActivityItem {
    std::optional<std::string_view> type;
    bool has_content = false;
    bool content_has_text = false;
};

std::optional<ActivityItem> decode_item(cj::Json v) {
    auto f = record_fields(v, {"type", "content"});
    if (!f) return std::nullopt;
    ActivityItem item;
    if (!read_str(f->values[0], item.type)) return std::nullopt;
    if (const auto& c = f->values[1]) {
        if (c->type() != T::ARRAY) return std::nullopt;
        item.has_content = true;
        simdjson::dom::array parts = c->get_array().value_unsafe();
        for (cj::Json part : parts) {
            auto pf = record_fields(part, {"type", "text"});
            if (!pf) return std::nullopt;
            std::optional<std::string_view> type, text;
            if (!read_str(pf->values[0], type) || !read_str(pf->values[1], text)) return std::nullopt;
            bool text_kind = is_str(type, "text") || is_str(type, "Text") || is_str(type, "output_text") ||
                             is_str(type, "input_text");
            if (text_kind && text && !is_blank(*text)) item.content_has_text = true;
        }
    }
    return item;
}

bool non_empty(const std::optional<size_t>& n) { return n && *n > 0; }

}  // namespace

namespace {

bool has_bytes(std::string_view line, std::string_view token) {
    return ::memmem(line.data(), line.size(), token.data(), token.size()) != nullptr;
}

// What the bytes ending at p[k] (k >= 1) say for the summary: a \u escape, or
// the end of a whole string that is a payload type name that counts
// ("\"user_message\"", "\"agent_message\"", "\"item_completed\"",
// "\"thread_name_updated\""), or "\"message\"". Without a \u escape, a JSON
// string that decodes to one of these names stands in the line exactly so
// (none holds a character that another escape gives), quotes included; a key
// such as "last_agent_message" is no mark.
enum class Mark { None, Counts, Message };

Mark mark_ending_at(const char* p, std::size_t k) {
    auto ends_with = [&](std::string_view word) {
        return k >= word.size() && std::memcmp(p + k - word.size(), word.data(), word.size()) == 0;
    };
    if (p[k] == 'u') return p[k - 1] == '\\' ? Mark::Counts : Mark::None;
    if (p[k] != '"') return Mark::None;
    if (p[k - 1] == 'd')
        return ends_with("\"item_completed") || ends_with("\"thread_name_updated") ? Mark::Counts : Mark::None;
    if (p[k - 1] != 'e' || !ends_with("message")) return Mark::None;
    if (ends_with("\"user_message") || ends_with("\"agent_message")) return Mark::Counts;
    return ends_with("\"message") ? Mark::Message : Mark::None;
}

// The marks of a line, looked for where a quote follows "e" or "d", or "u"
// follows a backslash: 32 places at a time, then one by one.
__attribute__((target("avx2"))) Mark line_mark_avx2(std::string_view line) {
    const char* p = line.data();
    const std::size_t n = line.size();
    Mark found = Mark::None;
    std::size_t k = 1;
    for (; k + 32 <= n; k += 32) {
        __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k));
        __m256i before = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k - 1));
        __m256i quote = _mm256_and_si256(_mm256_cmpeq_epi8(here, _mm256_set1_epi8('"')),
                                         _mm256_or_si256(_mm256_cmpeq_epi8(before, _mm256_set1_epi8('e')),
                                                         _mm256_cmpeq_epi8(before, _mm256_set1_epi8('d'))));
        __m256i escape = _mm256_and_si256(_mm256_cmpeq_epi8(here, _mm256_set1_epi8('u')),
                                          _mm256_cmpeq_epi8(before, _mm256_set1_epi8('\\')));
        for (unsigned bits = unsigned(_mm256_movemask_epi8(_mm256_or_si256(quote, escape))); bits != 0;
             bits &= bits - 1) {
            Mark m = mark_ending_at(p, k + unsigned(__builtin_ctz(bits)));
            if (m == Mark::Counts) return m;
            if (m == Mark::Message) found = m;
        }
    }
    for (; k < n; ++k) {
        Mark m = mark_ending_at(p, k);
        if (m == Mark::Counts) return m;
        if (m == Mark::Message) found = m;
    }
    return found;
}

Mark line_mark_plain(std::string_view line) {
    Mark found = Mark::None;
    for (std::size_t k = 1; k < line.size(); ++k) {
        Mark m = mark_ending_at(line.data(), k);
        if (m == Mark::Counts) return m;
        if (m == Mark::Message) found = m;
    }
    return found;
}

Mark line_mark(std::string_view line) { return has_avx2() ? line_mark_avx2(line) : line_mark_plain(line); }

// The places of a part from p on (p[-2] readable) where the summary's scan must
// look: a quote after "ge" or "ed" (the ends of the marked words), a "u" after
// a backslash, a line feed; as bits, `width` places at a time.
struct Avx2Places {
    static constexpr std::size_t width = 32;
    __attribute__((target("avx2"))) static uint64_t at(const char* p) {
        const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i before = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p - 1));
        const __m256i before2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p - 2));
        const __m256i word_end =
            _mm256_or_si256(_mm256_and_si256(_mm256_cmpeq_epi8(before, _mm256_set1_epi8('e')),
                                             _mm256_cmpeq_epi8(before2, _mm256_set1_epi8('g'))),
                            _mm256_and_si256(_mm256_cmpeq_epi8(before, _mm256_set1_epi8('d')),
                                             _mm256_cmpeq_epi8(before2, _mm256_set1_epi8('e'))));
        const __m256i quote = _mm256_and_si256(_mm256_cmpeq_epi8(here, _mm256_set1_epi8('"')), word_end);
        const __m256i escape = _mm256_and_si256(_mm256_cmpeq_epi8(here, _mm256_set1_epi8('u')),
                                                _mm256_cmpeq_epi8(before, _mm256_set1_epi8('\\')));
        const __m256i feed = _mm256_cmpeq_epi8(here, _mm256_set1_epi8('\n'));
        return unsigned(_mm256_movemask_epi8(_mm256_or_si256(_mm256_or_si256(quote, escape), feed)));
    }
};

struct Avx512Places {
    static constexpr std::size_t width = 64;
    __attribute__((target("avx512bw"))) static uint64_t at(const char* p) {
        const __m512i here = _mm512_loadu_si512(p);
        const __m512i before = _mm512_loadu_si512(p - 1);
        const __m512i before2 = _mm512_loadu_si512(p - 2);
        const __mmask64 ge = _mm512_mask_cmpeq_epi8_mask(_mm512_cmpeq_epi8_mask(before, _mm512_set1_epi8('e')),
                                                         before2, _mm512_set1_epi8('g'));
        const __mmask64 ed = _mm512_mask_cmpeq_epi8_mask(_mm512_cmpeq_epi8_mask(before, _mm512_set1_epi8('d')),
                                                         before2, _mm512_set1_epi8('e'));
        const __mmask64 quote = _mm512_mask_cmpeq_epi8_mask(ge | ed, here, _mm512_set1_epi8('"'));
        const __mmask64 escape = _mm512_mask_cmpeq_epi8_mask(_mm512_cmpeq_epi8_mask(before, _mm512_set1_epi8('\\')),
                                                             here, _mm512_set1_epi8('u'));
        return quote | escape | _mm512_cmpeq_epi8_mask(here, _mm512_set1_epi8('\n'));
    }
};

}  // namespace

std::optional<uint64_t> line_activity_ms(std::string_view line) {
    // The payload types of the records ("user_message", "agent_message",
    // "item_completed") stand in the line as they read unless it holds a \u
    // escape: a line without such a mark is none, and is not parsed.
    if (line_mark(line) != Mark::Counts) return std::nullopt;
    // The line is copied for its padding into a buffer kept per thread (the
    // walk asks this of the last lines of every file); one widened past
    // kKeptCopyBytes by a long line is not kept.
    constexpr size_t kKeptCopyBytes = 1 << 20;
    thread_local std::string copy;
    copy.assign(line);
    LineParser parser(ParserSlot::Scan, copy.size());
    auto parsed = parse_json_in(parser.get(), copy, copy);
    struct Release {
        ~Release() {
            if (copy.capacity() > kKeptCopyBytes) std::string().swap(copy);
        }
    } release;
    if (!parsed) return std::nullopt;
    auto rec = record_fields(*parsed, {"type", "timestamp", "payload"});
    if (!rec) return std::nullopt;
    std::optional<std::string_view> type, timestamp;
    if (!read_str(rec->values[0], type) || !read_str(rec->values[1], timestamp)) return std::nullopt;
    if (!rec->values[2]) return std::nullopt;
    auto pf = record_fields(*rec->values[2],
                            {"type", "message", "images", "local_images", "text_elements", "completed_at_ms", "item"});
    if (!pf) return std::nullopt;
    std::optional<std::string_view> ptype, message;
    std::optional<size_t> images, local_images, text_elements;
    if (!read_str(pf->values[0], ptype) || !read_str(pf->values[1], message) || !read_len(pf->values[2], images) ||
        !read_len(pf->values[3], local_images) || !read_len(pf->values[4], text_elements))
        return std::nullopt;
    std::optional<uint64_t> completed;
    if (pf->values[5]) {
        completed = json_u64(*pf->values[5]);
        if (!completed) return std::nullopt;
    }
    std::optional<ActivityItem> item;
    if (pf->values[6]) {
        item = decode_item(*pf->values[6]);
        if (!item) return std::nullopt;
    }
    if (!is_str(type, "event_msg")) return std::nullopt;

    bool conversational = false;
    if (is_str(ptype, "user_message")) {
        conversational = (message && !is_blank(*message)) || non_empty(images) || non_empty(local_images) ||
                         non_empty(text_elements);
    } else if (is_str(ptype, "agent_message")) {
        conversational = message && !is_blank(*message);
    } else if (is_str(ptype, "item_completed") && item) {
        conversational = is_str(item->type, "UserMessage") ||
                         (is_str(item->type, "AgentMessage") && item->has_content && item->content_has_text);
    }
    if (!conversational) return std::nullopt;
    if (timestamp) {
        auto ms = parse_timestamp_ms(*timestamp);
        if (ms && *ms >= 0) return uint64_t(*ms);
    }
    return completed;
}

namespace {

// Lines of `block` from the last to the one starting at `first_start`.
std::optional<uint64_t> last_activity_in(std::string_view block, size_t first_start) {
    size_t end = block.size();
    while (true) {
        const void* nl = ::memrchr(block.data(), '\n', end);
        size_t start = nl ? size_t(static_cast<const char*>(nl) - block.data()) + 1 : 0;
        if (start < first_start) start = first_start;
        if (auto t = line_activity_ms(block.substr(start, end - start))) return t;
        if (start <= first_start) return std::nullopt;
        end = start - 1;
    }
}

Activity scan_backwards(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {};
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
    off_t length = ::lseek(fd, 0, SEEK_END);
    if (length < 0) return {};
    constexpr uint64_t kBlock = 65536;
    uint64_t position = uint64_t(length);
    // The blocks of a line that runs on past the block in hand, the last one
    // first: a long line is put together once, when its start is found, not
    // copied again for every block read before it.
    std::vector<std::string> tail;
    std::string block, joined;
    while (position > 0) {
        uint64_t start = position > kBlock ? position - kBlock : 0;
        size_t want = size_t(position - start);
        block.resize(want);
        size_t got = 0;
        while (got < want) {
            ssize_t n = ::pread(fd, block.data() + got, want - got, off_t(start + got));
            if (n <= 0) return {};
            got += size_t(n);
        }
        position = start;
        const void* last_nl = ::memrchr(block.data(), '\n', block.size());
        if (!last_nl && start > 0) {
            tail.push_back(std::move(block));
            block = std::string();
            continue;
        }
        // The last line that starts in this block, with the blocks it runs on into.
        const size_t cut = last_nl ? size_t(static_cast<const char*>(last_nl) - block.data()) + 1 : 0;
        std::string_view last = std::string_view(block).substr(cut);
        if (!tail.empty()) {
            joined.assign(last);
            for (auto piece = tail.rbegin(); piece != tail.rend(); ++piece) joined += *piece;
            tail.clear();
            last = joined;
        }
        if (auto t = line_activity_ms(last)) return {true, *t};
        if (!last_nl) return {};
        // The lines before it: whole ones from the first line feed on; at the
        // file's start, all of them.
        const std::string_view before = std::string_view(block).substr(0, cut - 1);
        if (start == 0) {
            auto t = last_activity_in(before, 0);
            return t ? Activity{true, *t} : Activity{};
        }
        const size_t first_nl = before.find('\n');
        if (first_nl != std::string_view::npos) {
            if (auto t = last_activity_in(before, first_nl + 1)) return {true, *t};
            block.resize(first_nl);
        } else {
            block.resize(before.size());
        }
        tail.push_back(std::move(block));
        block = std::string();
    }
    return {};
}

Activity scan_compressed(const fs::path& path) {
    auto reader = open_codex_rollout(path);
    if (!reader) return {};
    Activity out;
    for_each_text_line(**reader, [&](std::string&, std::string_view text) {
        if (auto t = line_activity_ms(text)) out = {true, *t};
    });
    return out;
}

}  // namespace

namespace {

// The time a file's activity gives: its last message's, else the meta's
// start, else the file's own.
int64_t last_message_ms_of(const Activity& outcome, int64_t modified_ms, const CodexSessionMeta& meta) {
    if (outcome.found) return int64_t(outcome.ms);
    if (meta.timestamp) {
        auto ms = parse_timestamp_ms(*meta.timestamp);
        if (ms && *ms >= 0) return *ms;
    }
    return modified_ms;
}

}  // namespace

int64_t rollout_last_message_ms(const std::string& path, int64_t modified_ms, uint64_t size,
                                const CodexSessionMeta& meta) {
    // What the data folder keeps of the file comes first, and is not copied
    // into this process's cache: a new process finds every file's activity
    // there (its walk took the records whole), and its cache empty.
    std::optional<Activity> outcome;
    if (auto kept = kept_rollout_activity(path, modified_ms, size)) outcome = Activity{kept->found, kept->ms};
    else outcome = activity_cache().get_text(path, modified_ms, size);
    if (!outcome) {
        const fs::path file(path);
        auto resolved = resolve_rollout_path(file);
        if (resolved && is_compressed_rollout(*resolved)) outcome = scan_compressed(file);
        else outcome = scan_backwards(file);
        keep_rollout_activity(path, modified_ms, size, KeptActivity{outcome->found, outcome->ms});
        activity_cache().put_text(path, modified_ms, size, *outcome);
    }
    return last_message_ms_of(*outcome, modified_ms, meta);
}


bool summary_may_use_line(std::string_view line) {
    // Without a \u escape anywhere, a JSON string that decodes to one of the
    // payload types that count stands in the line exactly as it reads.
    Mark mark = line_mark(line);
    if (mark == Mark::Counts) return true;
    // Else only a user's "message" record can count.
    return mark == Mark::Message && has_bytes(line, "\"user\"") && has_bytes(line, "\"response_item\"");
}

namespace {

// ---- A quick exact reading of the lines that are only counted ----
//
// Of most lines the summary parses (prompt events once the title is known,
// agent messages), it takes only that they are JSON and their payload's "type"
// and "phase". A line in a plain form of JSON is read here without building its
// value: objects and arrays at most 64 deep, strings without a \u escape,
// numbers without an exponent and with at most 18 digits before and after the
// point, true, false and null. simdjson takes every such line as JSON; like
// json_member, the last member of a name counts. A key or string with an
// escape cannot be a name looked for here (none holds a character that an
// escape other than \u gives). Any other line is left to simdjson.

// The first quote, backslash or control character in [p, end), or end.
__attribute__((target("avx2"))) const char* string_stop(const char* p, const char* end) {
    for (; end - p >= 32; p += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i control = _mm256_cmpeq_epi8(_mm256_max_epu8(v, _mm256_set1_epi8(0x1f)), _mm256_set1_epi8(0x1f));
        const __m256i stop = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')),
                                                             _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\'))),
                                             control);
        if (const unsigned bits = unsigned(_mm256_movemask_epi8(stop))) return p + __builtin_ctz(bits);
    }
    while (p < end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
    return p;
}

struct QuickPayload {
    std::string_view type;    // the payload's last "type", a string
    bool commentary = false;  // its last "phase" is the string "commentary"
};

class QuickRecord {
public:
    // The payload's facts when the line is a record of the plain form whose
    // last payload is an object with a string "type" last; none otherwise.
    static std::optional<QuickPayload> read(std::string_view line) {
        QuickRecord r(line);
        r.skip_white();
        if (r.p_ == r.end_ || *r.p_ != '{' || !r.object(1, Role::Record)) return std::nullopt;
        r.skip_white();
        if (r.p_ != r.end_ || !r.payload_object_ || !r.type_) return std::nullopt;
        return QuickPayload{*r.type_, r.commentary_};
    }

private:
    enum class Role { Record, Payload, Other };  // of an object's members
    enum class Name { Other, Payload, Type, Phase };
    static constexpr int kMaxDepth = 64;

    explicit QuickRecord(std::string_view line) : p_(line.data()), end_(line.data() + line.size()) {}

    void skip_white() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }
    bool take(char c) {
        if (p_ == end_ || *p_ != c) return false;
        ++p_;
        return true;
    }
    // At a quote: the string's bytes as they stand, and whether they hold an
    // escape; false for a \u escape or what is not a string.
    bool string(std::string_view& raw, bool& escaped) {
        const char* start = ++p_;
        escaped = false;
        while (true) {
            p_ = string_stop(p_, end_);
            if (p_ == end_) return false;
            if (*p_ == '"') break;
            if (*p_ != '\\' || end_ - p_ < 2) return false;
            const char c = p_[1];
            if (c != '"' && c != '\\' && c != '/' && c != 'b' && c != 'f' && c != 'n' && c != 'r' && c != 't')
                return false;
            escaped = true;
            p_ += 2;
        }
        raw = std::string_view(start, std::size_t(p_ - start));
        ++p_;
        return true;
    }
    bool digits(std::size_t at_least) {
        const char* start = p_;
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        const std::size_t n = std::size_t(p_ - start);
        return n >= at_least && n <= 18;
    }
    bool number() {
        take('-');
        if (p_ == end_) return false;
        if (*p_ == '0') ++p_;
        else if (!digits(1)) return false;
        if (take('.') && !digits(1)) return false;
        return p_ == end_ || (*p_ != 'e' && *p_ != 'E');
    }
    bool word(std::string_view w) {
        if (std::size_t(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0) return false;
        p_ += w.size();
        return true;
    }
    // One value (white space before it skipped), the member `name` of an
    // object of `role`.
    bool value(int depth, Role role, Name name) {
        skip_white();
        if (p_ == end_) return false;
        switch (*p_) {
            case '{': {
                const bool payload = role == Role::Record && name == Name::Payload;
                if (payload) payload_object_ = true;
                return object(depth + 1, payload ? Role::Payload : Role::Other);
            }
            case '[':
                return array(depth + 1);
            case '"': {
                std::string_view raw;
                bool escaped;
                if (!string(raw, escaped)) return false;
                if (role == Role::Payload && name == Name::Type && !escaped) type_ = raw;
                if (role == Role::Payload && name == Name::Phase) commentary_ = !escaped && raw == "commentary";
                return true;
            }
            case 't':
                return word("true");
            case 'f':
                return word("false");
            case 'n':
                return word("null");
            default:
                return number();
        }
    }
    bool object(int depth, Role role) {
        if (depth > kMaxDepth) return false;
        ++p_;
        skip_white();
        if (take('}')) return true;
        while (true) {
            skip_white();
            if (p_ == end_ || *p_ != '"') return false;
            std::string_view key;
            bool escaped;
            if (!string(key, escaped)) return false;
            Name name = Name::Other;
            if (!escaped && role == Role::Record && key == "payload") {
                name = Name::Payload;
                // A later payload member replaces what an earlier one gave.
                payload_object_ = false;
                type_.reset();
                commentary_ = false;
            } else if (!escaped && role == Role::Payload && key == "type") {
                name = Name::Type;
                type_.reset();
            } else if (!escaped && role == Role::Payload && key == "phase") {
                name = Name::Phase;
                commentary_ = false;
            }
            skip_white();
            if (!take(':') || !value(depth, role, name)) return false;
            skip_white();
            if (take('}')) return true;
            if (!take(',')) return false;
        }
    }
    bool array(int depth) {
        if (depth > kMaxDepth) return false;
        ++p_;
        skip_white();
        if (take(']')) return true;
        while (true) {
            if (!value(depth, Role::Other, Name::Other)) return false;
            skip_white();
            if (take(']')) return true;
            if (!take(',')) return false;
        }
    }

    const char* p_;
    const char* end_;
    bool payload_object_ = false;
    std::optional<std::string_view> type_;
    bool commentary_ = false;
};

// The summary of one rollout, fed its lines in file order; the lines of a
// file can also be fed in consecutive parts, one builder each, and the
// builders joined in file order.
class SummaryBuilder {
public:
    // One line: `text` (without its ending) lies in `buffer`, which parsing may
    // grow to hold simdjson's padding.
    void add(std::string& buffer, std::string_view text) {
        if (is_blank(text)) return;
        add_marked(buffer, text, line_mark(text));
    }

    // The lines of `part` (which lies in `buffer`) as the line reader gives
    // them; false once a line is not UTF-8, where reading stops. `utf8`: the
    // caller has already found all these bytes UTF-8.
    bool add_lines(std::string& buffer, std::string_view part, bool utf8 = false) {
        // Line feeds and carriage returns are ASCII: the part is UTF-8 when
        // each of its lines is.
        if (has_avx2() && (utf8 || is_valid_utf8(part))) {
            // With room for the padding, no parse moves the buffer: the lines
            // kept for later can be kept in place until the run ends.
            in_place_ = buffer.capacity() >= buffer.size() + simdjson::SIMDJSON_PADDING;
            if (has_avx512bw()) add_valid_lines_avx512(buffer, part);
            else add_valid_lines_avx2(buffer, part);
            for (std::string_view line : kept_in_place_) keep_copy(line);
            kept_in_place_.clear();
            in_place_ = false;
            return true;
        }
        for (std::size_t start = 0; start < part.size();) {
            std::size_t nl = part.find('\n', start);
            std::size_t end = nl == std::string_view::npos ? part.size() : nl + 1;
            std::string_view text = strip_line_ending(part.substr(start, end - start));
            if (!is_valid_utf8(text)) return false;
            add(buffer, text);
            start = end;
        }
        return true;
    }

private:
    // add() of each line of a part that is UTF-8, in one pass that finds the
    // line ends and the lines' marks together. No mark ends at a line's first
    // byte (a line feed before it is no backslash, "e" or "d") nor holds a
    // line feed, so the marks found across the part are those of its lines.
    template <class Places>
    [[gnu::always_inline]] void add_valid_lines_with(std::string& buffer, std::string_view part) {
        const char* p = part.data();
        const std::size_t n = part.size();
        std::size_t line_start = 0;
        Mark mark = Mark::None;
        // The line from line_start up to `end` (its line feed, or the part's end).
        auto end_line = [&](std::size_t end) {
            if (mark != Mark::None)
                add_marked(buffer, strip_line_ending(part.substr(line_start, std::min(end + 1, n) - line_start)), mark);
            line_start = end + 1;
            mark = Mark::None;
        };
        // A line that counts is looked at no further: on to its end; gives
        // where the next line starts.
        auto end_counted_line = [&](std::size_t from) {
            mark = Mark::Counts;
            const void* nl = std::memchr(p + from, '\n', n - from);
            const std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - p) : n;
            end_line(end);
            return end + 1;
        };
        // One place looked at alone; gives the next place to look at.
        auto step = [&](std::size_t at) {
            if (p[at] == '\n') {
                end_line(at);
                return at + 1;
            }
            const Mark m = mark_ending_at(p, at);
            if (m == Mark::Counts) return end_counted_line(at);
            if (m == Mark::Message) mark = m;
            return at + 1;
        };
        if (n > 0 && p[0] == '\n') end_line(0);
        std::size_t k = n > 1 ? step(1) : 1;
        // Many places at a time from the third on.
        while (k + Places::width <= n) {
            uint64_t bits = Places::at(p + k);
            std::size_t next = k + Places::width;
            for (; bits != 0; bits &= bits - 1) {
                const std::size_t at = k + unsigned(__builtin_ctzll(bits));
                if (p[at] == '\n') {
                    end_line(at);
                    continue;
                }
                const Mark m = mark_ending_at(p, at);
                if (m == Mark::Counts) {
                    next = end_counted_line(at);
                    break;
                }
                if (m == Mark::Message) mark = m;
            }
            k = next;
        }
        while (k < n) k = step(k);
        if (line_start < n) end_line(n);
    }
    __attribute__((target("avx2"))) void add_valid_lines_avx2(std::string& buffer, std::string_view part) {
        add_valid_lines_with<Avx2Places>(buffer, part);
    }
    __attribute__((target("avx512bw"))) void add_valid_lines_avx512(std::string& buffer, std::string_view part) {
        add_valid_lines_with<Avx512Places>(buffer, part);
    }

    // A line (not blank) with its mark.
    void add_marked(std::string& buffer, std::string_view text, Mark mark) {
        if (mark == Mark::Counts) {
            add_record(buffer, text);
        } else if (mark == Mark::Message && !user_counted() && has_bytes(text, "\"user\"") &&
                   has_bytes(text, "\"response_item\"")) {
            // Only a user's message record, which matters only when the file
            // has no user prompt event nor user item: kept unparsed until
            // that is known.
            keep_maybe_fallback(text);
        }
    }

    void keep_maybe_fallback(std::string_view text) {
        if (in_place_) kept_in_place_.push_back(text);
        else keep_copy(text);
    }
    // With room for simdjson's padding: finish() parses the copy where it is
    // rather than moving it to a larger block first.
    void keep_copy(std::string_view text) {
        std::string& kept = maybe_fallback_.emplace_back();
        kept.reserve(text.size() + simdjson::SIMDJSON_PADDING);
        kept.assign(text);
    }
    void drop_maybe_fallback() {
        maybe_fallback_.clear();
        kept_in_place_.clear();
    }

    // Whether a user prompt event or user item was seen: the file's count
    // and title then come from these, and user message records cannot matter.
    bool user_counted() const { return user_events_ > 0 || items_without_id_ > 0 || !seen_items_.empty(); }

    // One line that may count, parsed.
    void add_record(std::string& buffer, std::string_view text) {
        // A line that is only counted needs no parse.
        if (has_avx2())
            if (std::optional<QuickPayload> quick = QuickRecord::read(text)) {
                if (quick->type == "agent_message") {
                    if (!quick->commentary) ++agent_events_;
                    return;
                }
                if (quick->type == "user_message" && !title_.empty()) {
                    ++user_events_;
                    drop_maybe_fallback();
                    return;
                }
            }
        LineParser parser(ParserSlot::Line, text.size());
        auto rec = parse_json_in(parser.get(), buffer, text);

        if (!rec) return;
        auto payload = cj::member(*rec, "payload");
        if (!payload) return;
        auto ptype = cj::str(*payload, "type");
        auto item = cj::member(*payload, "item");
        auto item_type = item ? cj::str(*item, "type") : std::nullopt;
        if (is_str(ptype, "user_message")) {
            ++user_events_;
            drop_maybe_fallback();
            title_step(*rec);
            return;
        }
        if (is_str(ptype, "agent_message") && !is_str(cj::str(*payload, "phase"), "commentary")) {
            ++agent_events_;
            return;
        }
        if (is_str(ptype, "item_completed") && is_str(item_type, "UserMessage")) {
            // An item counts once per id; one without an id always counts.
            if (auto id = cj::str(*item, "id")) seen_items_.insert(std::string(*id));
            else ++items_without_id_;
            drop_maybe_fallback();
            title_step(*rec);
            return;
        }
        if (is_str(ptype, "item_completed") && is_str(item_type, "AgentMessage") &&
            !is_str(cj::str(*item, "phase"), "commentary")) {
            ++agent_items_;
            return;
        }
        if (is_str(ptype, "thread_name_updated")) {
            auto name = cj::str(*payload, "thread_name");
            if (name && !is_blank(*name)) {
                recorded_name_ = std::string(trim_white_space(*name));
                return;
            }
        }
        // Kept whole, in file order with the unparsed ones, to be read again
        // when the file turns out to need it.
        if (!user_counted() && is_fallback_record(*rec, *payload)) keep_maybe_fallback(text);
    }

    static bool is_fallback_record(cj::Json rec, cj::Json payload) {
        return is_str(cj::str(rec, "type"), "response_item") && is_str(cj::str(payload, "type"), "message") &&
               is_str(cj::str(payload, "role"), "user");
    }

public:
    // Takes in the builder fed the lines right after this one's.
    void join(SummaryBuilder&& later) {
        if (title_.empty()) title_ = std::move(later.title_);
        if (later.recorded_name_) recorded_name_ = std::move(later.recorded_name_);
        user_events_ += later.user_events_;
        agent_events_ += later.agent_events_;
        agent_items_ += later.agent_items_;
        items_without_id_ += later.items_without_id_;
        seen_items_.merge(later.seen_items_);
        if (user_counted()) drop_maybe_fallback();
        else
            maybe_fallback_.insert(maybe_fallback_.end(), std::make_move_iterator(later.maybe_fallback_.begin()),
                                   std::make_move_iterator(later.maybe_fallback_.end()));
    }

    RolloutSummary finish() {
        RolloutSummary summary;
        summary.prompt_title = std::move(title_);
        summary.recorded_name = std::move(recorded_name_);
        const uint64_t user_items = seen_items_.size() + items_without_id_;
        if (user_items > 0) {
            summary.message_count = user_items + agent_items_;
        } else if (user_events_ > 0) {
            summary.message_count = user_events_ + agent_events_;
        } else {
            // The user message records, the lines that do not parse left out.
            for (std::string& line : maybe_fallback_) {
                LineParser parser(ParserSlot::Line, line.size());
                auto rec = parse_json_in(parser.get(), line, line);
                if (!rec) continue;
                auto payload = cj::member(*rec, "payload");
                if (!payload || !is_fallback_record(*rec, *payload)) continue;
                auto text = user_text_of_record(*rec);
                if (!text) continue;
                ++summary.message_count;
                if (summary.prompt_title.empty()) summary.prompt_title = prompt_title(*text);
            }
        }
        return summary;
    }

private:
    // The title is the first prompt that gives one.
    void title_step(cj::Json record) {
        if (!title_.empty()) return;
        if (auto text = user_text_of_record(record)) title_ = prompt_title(*text);
    }

    std::string title_;
    std::optional<std::string> recorded_name_;
    uint64_t user_events_ = 0, agent_events_ = 0, agent_items_ = 0, items_without_id_ = 0;
    std::unordered_set<std::string> seen_items_;
    // Until a user prompt event or item is seen: the lines that may be user
    // message records, in file order.
    std::vector<std::string> maybe_fallback_;
    // Those of the run being read after the ones above, while it is read.
    std::vector<std::string_view> kept_in_place_;
    bool in_place_ = false;
};

}  // namespace

namespace {

// The summary of a file neither cached nor kept, read for it and then cached
// and kept (cached empty when the file cannot be opened); `each`, when given,
// sees every line on the way, and whether it is UTF-8 (the summary stops at
// the first that is not), read from `resolved` (given with `each`). Whether
// the read reached the end.
bool read_summary(const std::string& path, int64_t modified_ms, uint64_t size, RolloutSummary& summary,
                  const std::function<void(std::string_view, bool)>* each, const fs::path* resolved) {
    SummaryBuilder builder;
    bool whole = false;
    if (each) {
        // The lines are handed on where they lie in the read's runs (room for
        // the parser's padding after each run), none copied out first.
        // A plain file's last run also gives its last activity, as the
        // listing's reading of a whole file does (RolloutFactsReading), so
        // that its end is not read again for it.
        const bool plain = !is_compressed_rollout_text(path) && !is_compressed_rollout(*resolved);
        bool opened = false, building = true, earlier_runs = false;
        std::optional<Activity> activity;
        const std::optional<struct stat> read = read_rollout_runs(
            *resolved, [&](const struct stat&) { return opened = true; },
            [&](std::string& buffer, std::string_view lines, bool last) {
                // A run that is UTF-8 has every line UTF-8: it is checked once.
                const bool utf8 = is_valid_utf8(lines);
                for_each_run_line(lines, [&](std::string_view text) { (*each)(text, utf8 || is_valid_utf8(text)); });
                if (building) building = builder.add_lines(buffer, lines, utf8);
                if (last && plain) {
                    if (std::optional<uint64_t> found = last_activity_in(lines, 0)) activity = Activity{true, *found};
                    else if (!earlier_runs) activity = Activity{};
                }
                earlier_runs = true;
            });
        if (!opened) {
            summary_cache().put_text(path, modified_ms, size, summary);
            return false;
        }
        whole = read.has_value();
        if (whole && activity) {
            keep_rollout_activity(path, modified_ms, size, KeptActivity{activity->found, activity->ms});
            activity_cache().put_text(path, modified_ms, size, *activity);
        }
    } else {
        auto reader = open_codex_rollout(fs::path(path));
        if (!reader) {
            summary_cache().put_text(path, modified_ms, size, summary);
            return false;
        }
        for_each_text_line(**reader, [&](std::string& line, std::string_view text) { builder.add(line, text); });
    }
    summary = builder.finish();
    keep_rollout_summary(path, modified_ms, size, summary);
    summary_cache().put_text(path, modified_ms, size, summary);
    return whole;
}

}  // namespace

RolloutSummary summarize_rollout(const std::string& path, int64_t modified_ms, uint64_t size) {
    if (auto hit = summary_cache().get_text(path, modified_ms, size)) return *hit;
    RolloutSummary summary;
    if (std::optional<RolloutSummary> kept = kept_rollout_summary(path, modified_ms, size)) {
        summary = std::move(*kept);
        summary_cache().put_text(path, modified_ms, size, summary);
    } else {
        read_summary(path, modified_ms, size, summary, nullptr, nullptr);
    }
    return summary;
}

bool summarize_rollout_reading(const std::string& path, const fs::path& resolved, int64_t modified_ms, uint64_t size,
                               const std::function<void(std::string_view, bool)>& each) {
    if (summary_cache().get_text(path, modified_ms, size)) return false;
    if (std::optional<RolloutSummary> kept = kept_rollout_summary(path, modified_ms, size)) {
        summary_cache().put_text(path, modified_ms, size, std::move(*kept));
        return false;
    }
    RolloutSummary summary;
    return read_summary(path, modified_ms, size, summary, &each, &resolved);
}

struct RolloutFactsReading::State {
    SummaryBuilder summary;
    bool summary_stopped = false;  // at a line that is not UTF-8
    bool earlier_runs = false;
    std::optional<Activity> activity;
    // The bytes right after this state's lines that were left unread, and
    // the state of the lines after them.
    uint64_t gap_from = 0, gap_to = 0;
    std::unique_ptr<State> next;

    // Takes in the state of the lines right after this one's.
    void join(State& l) {
        // Reading stops at the first line that is not UTF-8.
        if (!summary_stopped) {
            summary.join(std::move(l.summary));
            summary_stopped = l.summary_stopped;
        }
        // The later part's last run shows the last activity when it holds one;
        // that it holds none says nothing of the earlier parts.
        activity = l.activity && l.activity->found ? l.activity : std::nullopt;
        earlier_runs = true;
    }
};

RolloutFactsReading::RolloutFactsReading() : state_(std::make_unique<State>()), last_(state_.get()) {}
RolloutFactsReading::RolloutFactsReading(RolloutFactsReading&&) noexcept = default;
RolloutFactsReading& RolloutFactsReading::operator=(RolloutFactsReading&&) noexcept = default;
RolloutFactsReading::~RolloutFactsReading() = default;

void RolloutFactsReading::run(std::string& buffer, std::string_view lines, bool last) {
    State& s = *last_;
    if (!s.summary_stopped) s.summary_stopped = !s.summary.add_lines(buffer, lines);
    if (last) {
        // Read backwards from the end, the last run gives the last activity
        // when it holds one, or when it is the whole file.
        std::optional<uint64_t> found = last_activity_in(lines, 0);
        if (found) s.activity = Activity{true, *found};
        else if (!s.earlier_runs) s.activity = Activity{};
    }
    s.earlier_runs = true;
}

void RolloutFactsReading::skipped(uint64_t from, uint64_t to) {
    State& s = *last_;
    s.gap_from = from;
    s.gap_to = to;
    s.next = std::make_unique<State>();
    last_ = s.next.get();
    last_->earlier_runs = true;
}

bool RolloutFactsReading::read_whole() const { return !state_->next; }

void RolloutFactsReading::join(RolloutFactsReading& later) {
    State& s = *last_;
    State& l = *later.state_;
    s.join(l);
    if (l.next) {
        s.gap_from = l.gap_from;
        s.gap_to = l.gap_to;
        s.next = std::move(l.next);
        last_ = later.last_;
        later.last_ = later.state_.get();
    }
}

void RolloutFactsReading::store(const std::string& path, int64_t modified_ms, uint64_t size) {
    // What goes to the caches is what a listing's own reading gives, so it is
    // kept for later processes too.
    if (read_whole()) {
        RolloutSummary summary = state_->summary.finish();
        keep_rollout_summary(path, modified_ms, size, summary);
        summary_cache().put_text(path, modified_ms, size, std::move(summary));
    }
    const State& s = *last_;
    if (s.activity && !is_compressed_rollout_text(path)) {
        keep_rollout_activity(path, modified_ms, size, KeptActivity{s.activity->found, s.activity->ms});
        activity_cache().put_text(path, modified_ms, size, *s.activity);
    }
}

struct PartialRolloutFacts::Kept {
    int64_t modified_ms;
    uint64_t size;
    RolloutFactsReading reading;
};

struct PartialRolloutFacts::Shared {
    std::mutex mu;
    std::unordered_map<std::string, Kept> kept;
};

PartialRolloutFacts::PartialRolloutFacts() : shared_(std::make_unique<Shared>()) {}
PartialRolloutFacts::~PartialRolloutFacts() = default;

void PartialRolloutFacts::keep(const std::string& path, int64_t modified_ms, uint64_t size, RolloutFactsReading reading) {
    std::lock_guard lock(shared_->mu);
    shared_->kept.insert_or_assign(path, Kept{modified_ms, size, std::move(reading)});
}

std::optional<RolloutSummary> PartialRolloutFacts::summary(const std::string& path, int64_t modified_ms,
                                                           uint64_t size) const {
    if (auto hit = summary_cache().get_text(path, modified_ms, size)) return *hit;
    // A summary kept by an earlier process for this state of the file spares
    // reading what the walk left.
    if (std::optional<RolloutSummary> kept = kept_rollout_summary(path, modified_ms, size)) {
        summary_cache().put_text(path, modified_ms, size, *kept);
        return kept;
    }
    std::optional<RolloutFactsReading> reading;
    {
        // Taken out: a second caller reads the file the usual way.
        std::lock_guard lock(shared_->mu);
        auto it = shared_->kept.find(path);
        if (it == shared_->kept.end()) return std::nullopt;
        if (it->second.modified_ms == modified_ms && it->second.size == size)
            reading.emplace(std::move(it->second.reading));
        shared_->kept.erase(it);
    }
    if (!reading) return std::nullopt;
    std::optional<PlainRollout> file = PlainRollout::open(path.c_str());
    if (!file) return std::nullopt;
    const FileStamp now = stamp_of(file->status());
    if (now.modified_ms != modified_ms || now.size != size) return std::nullopt;
    // The parts left unread, read now and joined in file order.
    using State = RolloutFactsReading::State;
    State& whole = *reading->state_;
    std::unique_ptr<State> next = std::move(whole.next);
    uint64_t from = whole.gap_from, to = whole.gap_to;
    while (next) {
        RolloutFactsReading middle;
        if (!file->read_part(from, to, [&](std::string& buffer, std::string_view lines, bool last) {
                middle.run(buffer, lines, last);
            }))
            return std::nullopt;
        whole.join(*middle.state_);
        whole.join(*next);
        from = next->gap_from;
        to = next->gap_to;
        next = std::move(next->next);
    }
    RolloutSummary made = whole.summary.finish();
    keep_rollout_summary(path, modified_ms, size, made);
    summary_cache().put_text(path, modified_ms, size, made);
    return made;
}

RolloutSummary CodexRolloutFacts::summarize_rollout(const std::string& path, int64_t modified_ms, uint64_t size) const {
    if (partial_)
        if (std::optional<RolloutSummary> made = partial_->summary(path, modified_ms, size)) return *made;
    return tallow::summarize_rollout(path, modified_ms, size);
}

int64_t CodexRolloutFacts::rollout_last_message_ms(const std::string& path, int64_t modified_ms, uint64_t size,
                                                   const CodexSessionMeta& meta) const {
    return tallow::rollout_last_message_ms(path, modified_ms, size, meta);
}

int64_t CodexRolloutFacts::entry_last_message_ms(const RolloutEntry& f) const {
    // What the walk took from the data folder is what the look-up by path
    // would find there first, for the same state.
    if (f.kept_activity) return last_message_ms_of(Activity{f.kept_activity->found, f.kept_activity->ms}, f.modified_ms, f.meta);
    return tallow::rollout_last_message_ms(f.path, f.modified_ms, f.size, f.meta);
}

}  // namespace tallow
