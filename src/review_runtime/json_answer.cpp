/*
 * Parses a JSON text strictly and writes it out again in one form: no white space between tokens,
 * object members in key order, the last of equal keys kept. Rewriter descends recursively over in_
 * and appends to out_ as it goes, so parts are known by their offsets in out_ and no tree is
 * built. For a top-level array it also records where each element lies in the output, and for a
 * top-level object, or an object directly in that array, the string under promptVersion. A false
 * from a step abandons the whole parse.
 */
#include "review_runtime/json_answer.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <utility>

#include "util/json_writer.hpp"

namespace tallow {
namespace {

struct Member {
    std::string key;
    size_t begin, end;  // `"key":value` in the output
};

// Good for a single run, as pos_ is not reset and out_ is moved away at the end. The input is only
// viewed, so the caller's bytes must outlive the run.
class Rewriter {
public:
    Rewriter(std::string_view in, size_t max_depth) : in_(in), max_depth_(max_depth) {}

    std::optional<AnswerJson> run() {
        AnswerJson a;
        out_.reserve(in_.size());
        skip_ws();
        // Looks ahead without moving on, to decide what to collect; a top-level scalar sets
        // neither pointer.
        const char first = pos_ < in_.size() ? in_[pos_] : '\0';
        if (first == '[') {
            a.kind = AnswerJson::Kind::Array;
            elements_ = &a.elements;
        } else if (first == '{') {
            a.kind = AnswerJson::Kind::Object;
            top_prompt_ = &a.promptVersion;
        }
        // Depth starts at 1, so with a max_depth_ of 1 "[1]" passes and "[[1]]" fails. Scalars are
        // not checked against it.
        if (!value(1)) return std::nullopt;
        skip_ws();
        if (pos_ != in_.size()) return std::nullopt;
        a.text = std::move(out_);
        return a;
    }

private:
    void skip_ws() {
        while (pos_ < in_.size() && (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r'))
            ++pos_;
    }
    bool literal(std::string_view word) {
        // What follows the word is not looked at: in "truex" the x is refused by the caller, which
        // expects a comma, a closing bracket or the end.
        if (in_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        out_.append(word);
        return true;
    }

    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    bool hex4(uint32_t& v) {
        if (pos_ + 4 > in_.size()) return false;
        v = 0;
        for (int i = 0; i < 4; ++i) {
            const int h = hex(in_[pos_ + i]);
            if (h < 0) return false;
            v = v * 16 + static_cast<uint32_t>(h);
        }
        pos_ += 4;
        return true;
    }
    // The size of cp picks the byte count: 0x20AC takes the three-byte branch and gives E2 82 AC.
    // Surrogates are not checked here; string_value has to keep them out.
    static void put_utf8(std::string& s, uint32_t cp) {
        if (cp < 0x80) {
            s += static_cast<char>(cp);
        } else if (cp < 0x800) {
            s += static_cast<char>(0xC0 | (cp >> 6));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            s += static_cast<char>(0xE0 | (cp >> 12));
            s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            s += static_cast<char>(0xF0 | (cp >> 18));
            s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    // One UTF-8 sequence starting at pos_ (well formed, shortest form, no
    // surrogates); its length, 0 when bad.
    size_t utf8_length() const {
        const auto b = [this](size_t i) { return static_cast<unsigned char>(in_[pos_ + i]); };
        const size_t left = in_.size() - pos_;
        const unsigned char c = b(0);
        // Tests the bound before the byte, so a sequence cut off by the end of the input is bad
        // instead of being read past.
        auto cont = [&](size_t i) { return i < left && (b(i) & 0xC0) == 0x80; };
        if (c < 0x80) return 1;
        if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
        if (c >= 0xE0 && c <= 0xEF) {
            if (!cont(1) || !cont(2)) return 0;
            // The second byte settles the special cases: after E0 below A0 is overlong, after ED
            // from A0 on is a surrogate, after F0 below 90 is overlong, and after F4 from 90 on
            // lies beyond 10FFFF.
            if (c == 0xE0 && b(1) < 0xA0) return 0;
            if (c == 0xED && b(1) >= 0xA0) return 0;
            return 3;
        }
        if (c >= 0xF0 && c <= 0xF4) {
            if (!cont(1) || !cont(2) || !cont(3)) return 0;
            if (c == 0xF0 && b(1) < 0x90) return 0;
            if (c == 0xF4 && b(1) >= 0x90) return 0;
            return 4;
        }
        return 0;
    }

    // A string at pos_ (its quote), decoded into `text`.
    bool string_value(std::string& text) {
        ++pos_;
        const size_t start = pos_;
        // Until an escape comes nothing is copied, and the text is taken in one piece at the end.
        // The first backslash copies what came before it, and from there characters are added one
        // by one.
        bool plain = true;
        for (;;) {
            if (pos_ >= in_.size()) return false;
            const unsigned char c = static_cast<unsigned char>(in_[pos_]);
            if (c == '"') break;
            if (c < 0x20) return false;
            if (c == '\\') {
                if (plain) {
                    text.assign(in_.substr(start, pos_ - start));
                    plain = false;
                }
                ++pos_;
                if (pos_ >= in_.size()) return false;
                const char e = in_[pos_++];
                switch (e) {
                    case '"': text += '"'; break;
                    case '\\': text += '\\'; break;
                    case '/': text += '/'; break;
                    case 'b': text += '\b'; break;
                    case 'f': text += '\f'; break;
                    case 'n': text += '\n'; break;
                    case 'r': text += '\r'; break;
                    case 't': text += '\t'; break;
                    case 'u': {
                        uint32_t cp = 0;
                        if (!hex4(cp)) return false;
                        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
                        if (cp >= 0xD800 && cp <= 0xDBFF) {
                            uint32_t low = 0;
                            if (in_.substr(pos_, 2) != "\\u") return false;
                            pos_ += 2;
                            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                            // For D83D and DE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        }
                        put_utf8(text, cp);
                        break;
                    }
                    default:
                        return false;
                }
                continue;
            }
            const size_t n = utf8_length();
            if (n == 0) return false;
            if (!plain) text.append(in_.substr(pos_, n));
            pos_ += n;
        }
        if (plain) text.assign(in_.substr(start, pos_ - start));
        ++pos_;
        return true;
    }

    // Walks the JSON grammar by hand first, because from_chars alone is laxer, for instance about
    // leading zeros.
    bool number() {
        const size_t start = pos_;
        if (in_[pos_] == '-') ++pos_;
        auto digits = [this] {
            const size_t s = pos_;
            while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') ++pos_;
            return pos_ - s;
        };
        if (pos_ >= in_.size()) return false;
        // A leading 0 stands alone: in "012" the number ends after it and the caller refuses the
        // 1.
        if (in_[pos_] == '0') {
            ++pos_;
        } else if (digits() == 0) {
            return false;
        }
        bool integral = true;
        if (pos_ < in_.size() && in_[pos_] == '.') {
            ++pos_;
            integral = false;
            if (digits() == 0) return false;
        }
        if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
            ++pos_;
            integral = false;
            if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
            if (digits() == 0) return false;
        }
        const std::string_view text = in_.substr(start, pos_ - start);
        // Integers that fit 64 bits stay exact; 9007199254740993 would change as a double. One
        // beyond the range, such as 18446744073709551616, goes on to the double below.
        if (integral) {
            if (text.front() == '-') {
                int64_t v = 0;
                auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
                if (ec == std::errc() && p == text.data() + text.size()) {
                    append_json_int(out_, v);
                    return true;
                }
            } else {
                uint64_t v = 0;
                auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
                if (ec == std::errc() && p == text.data() + text.size()) {
                    append_json_uint(out_, v);
                    return true;
                }
            }
        }
        double d = 0;
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
        if (p != text.data() + text.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) return false;
        if (ec == std::errc::result_out_of_range) return false;  // as a parser that refuses infinities
        append_json_double(out_, d);
        return true;
    }

    bool value(size_t depth) {
        skip_ws();
        if (pos_ >= in_.size()) return false;
        switch (in_[pos_]) {
            case '{': return object(depth);
            case '[': return array(depth);
            case '"': {
                std::string text;
                if (!string_value(text)) return false;
                append_json_string(out_, text);
                return true;
            }
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            // Whatever is neither a digit nor a minus sign fails in number, including the ] after
            // a trailing comma.
            default: return number();
        }
    }

    bool array(size_t depth) {
        // Bounds the recursion, and with it the use of the stack.
        if (depth > max_depth_) return false;
        std::vector<AnswerJson::Element>* elements = std::exchange(elements_, nullptr);
        std::optional<std::string>* top_prompt = std::exchange(top_prompt_, nullptr);
        (void)top_prompt;
        ++pos_;
        out_ += '[';
        skip_ws();
        if (pos_ < in_.size() && in_[pos_] == ']') {
            ++pos_;
            out_ += ']';
            return true;
        }
        for (bool first = true;; first = false) {
            if (!first) out_ += ',';
            const size_t begin = out_.size();
            std::optional<std::string> prompt;
            if (elements) {
                skip_ws();
                // The object takes this pointer on entry, so objects nested inside the element do
                // not fill prompt.
                if (pos_ < in_.size() && in_[pos_] == '{') top_prompt_ = &prompt;
            }
            if (!value(depth + 1)) return false;
            top_prompt_ = nullptr;
            // The end is read after value returns, since an object may shrink when its duplicates
            // are dropped. The offsets hold in the final text, as no enclosing object can reorder
            // a top-level array.
            if (elements) elements->push_back({begin, out_.size(), std::move(prompt)});
            skip_ws();
            if (pos_ >= in_.size()) return false;
            if (in_[pos_] == ']') break;
            if (in_[pos_] != ',') return false;
            ++pos_;
        }
        ++pos_;
        out_ += ']';
        return true;
    }

    bool object(size_t depth) {
        if (depth > max_depth_) return false;
        std::optional<std::string>* prompt = std::exchange(top_prompt_, nullptr);
        elements_ = nullptr;
        ++pos_;
        const size_t open = out_.size();
        out_ += '{';
        std::vector<Member> members;
        bool ordered = true;
        skip_ws();
        if (pos_ < in_.size() && in_[pos_] == '}') {
            ++pos_;
            out_ += '}';
            return true;
        }
        for (;;) {
            skip_ws();
            if (pos_ >= in_.size() || in_[pos_] != '"') return false;
            std::string key;
            if (!string_value(key)) return false;
            skip_ws();
            if (pos_ >= in_.size() || in_[pos_] != ':') return false;
            ++pos_;
            if (!members.empty()) out_ += ',';
            const size_t begin = out_.size();
            append_json_string(out_, key);
            out_ += ':';
            const size_t value_begin = out_.size();
            if (!value(depth + 1)) return false;
            // Runs for each member of this name, so the last one decides, in step with the rule
            // for equal keys below: a later value that is not a string clears an earlier one.
            if (prompt && key == "promptVersion") {
                // The value as written is a JSON string: read it back.
                if (out_[value_begin] == '"') {
                    // string_value reads from in_ at pos_, so both are turned to the output for
                    // one call and then put back. It does not write to out_; growth there could
                    // leave the view dangling.
                    std::string_view saved = in_;
                    const size_t saved_pos = pos_;
                    in_ = std::string_view(out_).substr(value_begin);
                    pos_ = 0;
                    std::string text;
                    if (string_value(text)) *prompt = std::move(text);
                    in_ = saved;
                    pos_ = saved_pos;
                } else {
                    prompt->reset();
                }
            }
            // Equal keys count as out of order, so duplicates take the sorting path too. Members
            // already in strict order skip it and are not copied again.
            if (!members.empty() && !(members.back().key < key)) ordered = false;
            members.push_back({std::move(key), begin, out_.size()});
            skip_ws();
            if (pos_ >= in_.size()) return false;
            if (in_[pos_] == '}') break;
            if (in_[pos_] != ',') return false;
            ++pos_;
        }
        ++pos_;
        if (!ordered) {
            // Sorted by key, the last of equal keys kept.
            std::vector<size_t> order(members.size());
            for (size_t i = 0; i < order.size(); ++i) order[i] = i;
            // Stability keeps equal keys in input order, so the last of a run is the latest in the
            // input.
            std::stable_sort(order.begin(), order.end(),
                             [&](size_t a, size_t b) { return members[a].key < members[b].key; });
            // The spans are read from a copy because out_ is overwritten meanwhile. For
            // {"b":1,"a":2,"b":3} the order is a, b, b; the first b is skipped and {"a":2,"b":3}
            // remains.
            std::string body = out_.substr(open + 1);
            out_.resize(open + 1);
            bool first = true;
            for (size_t i = 0; i < order.size(); ++i) {
                if (i + 1 < order.size() && members[order[i + 1]].key == members[order[i]].key) continue;
                if (!first) out_ += ',';
                first = false;
                const Member& m = members[order[i]];
                // The offsets count from the start of out_, but body starts one past the brace:
                // with open at 0, the member "a" above begins at 7 in out_ and at 6 in body.
                out_.append(body, m.begin - open - 1, m.end - m.begin);
            }
        }
        out_ += '}';
        return true;
    }

    std::string_view in_;
    size_t pos_ = 0;
    size_t max_depth_;
    std::string out_;
    // Both pointers are meant for the next container only: array and object take or clear them on
    // entry, so deeper levels find null and collect nothing.
    std::vector<AnswerJson::Element>* elements_ = nullptr;
    std::optional<std::string>* top_prompt_ = nullptr;
};

}  // namespace

// Gives nothing for empty or malformed input, for data after the value and for nesting beyond
// max_depth; partial output is not handed out.
std::optional<AnswerJson> answer_json(std::string_view bytes, size_t max_depth) {
    return Rewriter(bytes, max_depth).run();
}

}  // namespace tallow
