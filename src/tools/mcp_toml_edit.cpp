// The TOML server editor: a small lossless scanner finds where each statement,
// key and value of the document sits, and every change is a splice of those
// byte ranges, so everything outside the touched entries keeps its bytes.
// toml++ only decides validity and the kinds of entries; the scanner may
// therefore assume a document that parses.
#include <algorithm>

#include <toml++/toml.h>

#include "agents/codex/codex_live.hpp"
#include "tools/mcp_write.hpp"

namespace tallow {

namespace {

using Path = std::vector<std::string>;

// Equal paths count: a.b has the prefixes a.b and a, but a has no prefix a.b. The size test must
// come first, because std::equal reads as many elements of `p` as `prefix` holds.
bool has_prefix(const Path& p, const Path& prefix) {
    return p.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), p.begin());
}
// The shorter path is the first argument here, the reverse of has_prefix. Equal paths fail, so a
// is a proper prefix of a.b while a.b is not one of itself.
bool proper_prefix(const Path& p, const Path& of) { return p.size() < of.size() && has_prefix(of, p); }
Path joined(Path a, const Path& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One `key = value` inside an inline table.
struct Member {
    Path key;  // dotted key relative to the table
    // Half-open byte offsets into the scanned text. From `begin` to `value_end` is the member as
    // written, without the commas and blanks around it, so that slice can be copied into a
    // rewritten table.
    size_t begin = 0, key_end = 0, value_begin = 0, value_end = 0;
    bool inline_table = false;
    // Filled when the value is itself an inline table; each nested key is relative to this member,
    // not to the document.
    std::vector<Member> members;
};

// A statement is one header or one key with its value, in document order. After `[mcp_servers]`,
// the line `a.command = "x"` has key a.command, section mcp_servers and path
// mcp_servers.a.command. Blank lines and comment lines make no statement, so edits that work from
// statements leave them alone unless they lie inside a wider range.
struct Stmt {
    enum Kind { header, array_header, keyval } kind = keyval;
    // Paths hold decoded keys, so `"a"` and `a` compare equal. An array header carries no index:
    // each repeated `[[x]]` has the same path x.
    Path path;       // header: the table's path; keyval: section path + key
    Path key;        // keyval: its own dotted key
    Path section;    // keyval: the path of the section it sits in
    bool in_header = false;  // keyval: its section has a [header] (not the root)
    // Whole lines, from the indentation through the newline and any trailing comment; a value
    // spanning several lines is included. Cutting this range leaves no empty line behind.
    size_t line_begin = 0, line_end = 0;
    // The value alone, without the blanks or comment after it, so replacing this range keeps a
    // trailing comment. Both stay 0 for headers.
    size_t value_begin = 0, value_end = 0;
    bool inline_table = false;
    std::vector<Member> members;
};

// Encodes one code point in one to four bytes, six bits to each continuation byte. U+2022 takes
// the three-byte branch: 0xE0 | 2, 0x80 | 0, 0x80 | 0x22 gives E2 80 A2.
void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// A single forward pass with `p_` as the cursor: each helper starts at `p_` and leaves it just
// after what it took. A false return means the text could not be followed, and the cursor is then
// of no further use. The text is viewed, not copied, so it must outlive the scanner.
class Scanner {
public:
    explicit Scanner(std::string_view t) : t_(t) {}

    // Appends statements as it goes, so after a false return `out` may hold the part already read.
    // `section` carries the last header's path forward, because a key line's full path depends on
    // it.
    bool run(std::vector<Stmt>& out) {
        Path section;
        bool in_header = false;
        while (p_ < t_.size()) {
            const size_t line_begin = p_;
            skip_ws();
            if (p_ >= t_.size()) break;
            const char c = t_[p_];
            if (c == '#' || c == '\n' || c == '\r') {
                if (!end_line()) return false;
                continue;
            }
            Stmt s;
            s.line_begin = line_begin;
            if (c == '[') {
                // Two brackets must touch to open an array header, and the closing pair is
                // likewise eaten with no blank between.
                const bool array = p_ + 1 < t_.size() && t_[p_ + 1] == '[';
                p_ += array ? 2 : 1;
                skip_ws();
                if (!key(s.path)) return false;
                skip_ws();
                if (!eat(']') || (array && !eat(']'))) return false;
                s.kind = array ? Stmt::array_header : Stmt::header;
                // Headers name their full path from the root, so this replaces the section instead
                // of extending the previous one.
                section = s.path;
                in_header = true;
            } else {
                if (!key(s.key)) return false;
                skip_ws();
                if (!eat('=')) return false;
                skip_ws();
                s.value_begin = p_;
                // value() reports an inline table and its members through a Member, so a temporary
                // one receives them and its results move into the statement.
                Member m;
                if (!value(m)) return false;
                s.value_end = p_;
                s.inline_table = m.inline_table;
                s.members = std::move(m.members);
                s.section = section;
                s.in_header = in_header;
                s.path = joined(section, s.key);
            }
            skip_ws();
            if (!end_line()) return false;
            s.line_end = p_;
            out.push_back(std::move(s));
        }
        return true;
    }

private:
    void skip_ws() {
        while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\t')) ++p_;
    }
    // Blank space, newlines and comments, as allowed inside arrays.
    void skip_ws_lines() {
        // Loops because a comment can be followed by more blank lines and comments. It stops on
        // the first other character, or at the end of the text without an error; the caller's next
        // eat() or value() then fails.
        for (;;) {
            skip_ws();
            if (p_ >= t_.size()) return;
            if (t_[p_] == '\n' || t_[p_] == '\r') ++p_;
            else if (t_[p_] == '#') {
                while (p_ < t_.size() && t_[p_] != '\n') ++p_;
            } else return;
        }
    }
    // The cursor moves only on a match, so a failed eat() can be followed by a try for another
    // character, as the array and table loops do with the closing bracket and the comma.
    bool eat(char c) {
        if (p_ >= t_.size() || t_[p_] != c) return false;
        ++p_;
        return true;
    }
    // An optional comment, then the line's end (or the text's).
    bool end_line() {
        // The comment loop stops at the newline and takes a carriage return with it, so the
        // optional '\r' below matters for lines without a comment. Anything else left on the line
        // makes the final eat() fail.
        if (p_ < t_.size() && t_[p_] == '#')
            while (p_ < t_.size() && t_[p_] != '\n') ++p_;
        if (p_ < t_.size() && t_[p_] == '\r') ++p_;
        if (p_ >= t_.size()) return true;
        return eat('\n');
    }
    static bool bare(char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    }
    // Reads a dotted key of bare, basic and literal parts and appends the decoded parts to `out`.
    // `a . "b.c"` gives the two parts a and b.c: a dot inside quotes does not split. Blanks after
    // the last part are consumed too.
    bool key(Path& out) {
        for (;;) {
            std::string part;
            if (p_ < t_.size() && t_[p_] == '"') {
                if (!basic_string(&part)) return false;
            } else if (p_ < t_.size() && t_[p_] == '\'') {
                // A literal string has no escapes, so the next single quote ends it and the bytes
                // between are the key.
                const size_t e = t_.find('\'', p_ + 1);
                if (e == std::string_view::npos) return false;
                part = std::string(t_.substr(p_ + 1, e - p_ - 1));
                p_ = e + 1;
            } else {
                const size_t b = p_;
                while (p_ < t_.size() && bare(t_[p_])) ++p_;
                // No bare character taken means an empty part, as in `a..b` or `= 1`.
                if (p_ == b) return false;
                part = std::string(t_.substr(b, p_ - b));
            }
            out.push_back(std::move(part));
            skip_ws();
            if (p_ >= t_.size() || t_[p_] != '.') return true;
            ++p_;
            skip_ws();
        }
    }
    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    // A "..." string from p_; decoded into `out` when given.
    bool basic_string(std::string* out) {
        ++p_;
        while (p_ < t_.size()) {
            const char c = t_[p_++];
            if (c == '"') return true;
            if (c != '\\') {
                if (out) out->push_back(c);
                continue;
            }
            if (p_ >= t_.size()) return false;
            const char e = t_[p_++];
            // Simple escapes set `cp` directly and leave `digits` at 0, so the loop below does
            // nothing for them. The numeric ones set `digits` and build `cp` from 0.
            uint32_t cp = 0;
            int digits = 0;
            switch (e) {
                case 'b': cp = '\b'; break;
                case 't': cp = '\t'; break;
                case 'n': cp = '\n'; break;
                case 'f': cp = '\f'; break;
                case 'r': cp = '\r'; break;
                case 'e': cp = 0x1B; break;
                case '"': cp = '"'; break;
                case '\\': cp = '\\'; break;
                case 'u': digits = 4; break;
                case 'U': digits = 8; break;
                case 'x': digits = 2; break;
                default: return false;
            }
            for (int i = 0; i < digits; ++i) {
                if (p_ >= t_.size() || hex(t_[p_]) < 0) return false;
                cp = cp * 16 + static_cast<uint32_t>(hex(t_[p_++]));
            }
            if (out) append_utf8(*out, cp);
        }
        return false;
    }
    // A multi-line string opened by three `q`; up to two more quotes may
    // close it.
    bool multiline(char q) {
        p_ += 3;
        while (p_ < t_.size()) {
            // Skips the escaped character as well, so an escaped quote never counts toward the
            // closing three. Literal strings have no escapes, hence the test on `q`.
            if (q == '"' && t_[p_] == '\\') {
                p_ += 2;
                continue;
            }
            if (t_.compare(p_, 3, std::string(3, q)) == 0) {
                p_ += 3;
                // Quotes may stand right before the closing delimiter, so a run of five is two
                // content quotes and the closing three. Without this step the extra ones would be
                // taken for text after the value.
                for (int i = 0; i < 2 && p_ < t_.size() && t_[p_] == q; ++i) ++p_;
                return true;
            }
            ++p_;
        }
        return false;
    }
    // Moves past one value of any kind and fills `m` only for an inline table. Strings are
    // measured, not decoded, since edits need their byte range and not their content.
    bool value(Member& m) {
        if (p_ >= t_.size()) return false;
        const char c = t_[p_];
        // The three-quote forms must be tried before the single quote, or `"""` would be read as
        // an empty string followed by a stray quote. At the end of the text compare() just sees
        // fewer characters and does not match.
        if (t_.compare(p_, 3, "\"\"\"") == 0) return multiline('"');
        if (t_.compare(p_, 3, "'''") == 0) return multiline('\'');
        if (c == '"') return basic_string(nullptr);
        if (c == '\'') {
            const size_t e = t_.find('\'', p_ + 1);
            if (e == std::string_view::npos) return false;
            p_ = e + 1;
            return true;
        }
        if (c == '[') {
            ++p_;
            for (;;) {
                skip_ws_lines();
                // Testing for the bracket before an element accepts both an empty array and a
                // trailing comma.
                if (eat(']')) return true;
                // Inline tables inside an array are passed over without being recorded: they have
                // no key path, so no lookup by path should find them.
                Member ignored;
                if (!value(ignored)) return false;
                skip_ws_lines();
                if (eat(']')) return true;
                if (!eat(',')) return false;
            }
        }
        if (c == '{') {
            ++p_;
            m.inline_table = true;
            for (;;) {
                skip_ws_lines();
                // Newlines, comments and a trailing comma are let through here; toml++ has already
                // decided whether the document may contain them.
                if (eat('}')) return true;
                Member sub;
                sub.begin = p_;
                if (!key(sub.key)) return false;
                sub.key_end = p_;
                while (sub.key_end > sub.begin && (t_[sub.key_end - 1] == ' ' || t_[sub.key_end - 1] == '\t'))
                    --sub.key_end;
                skip_ws();
                if (!eat('=')) return false;
                skip_ws();
                sub.value_begin = p_;
                if (!value(sub)) return false;
                sub.value_end = p_;
                m.members.push_back(std::move(sub));
                skip_ws_lines();
                if (eat('}')) return true;
                if (!eat(',')) return false;
            }
        }
        // Any other value runs up to a blank, line end, comma, closing bracket or comment. At
        // least one character must be taken, so `a =` with nothing after it fails.
        const size_t b = p_;
        while (p_ < t_.size() && !std::string_view(" \t\r\n,]}#").contains(t_[p_])) ++p_;
        return p_ > b;
    }

    std::string_view t_;
    size_t p_ = 0;
};

// ---- writing TOML ----

// Bare when it can be, else a basic string.
std::string toml_key(std::string_view k) {
    // An empty key cannot be bare, and all_of is true for an empty range, so emptiness is tested
    // separately.
    if (!k.empty() && std::all_of(k.begin(), k.end(), [](char c) {
            return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        }))
        return std::string(k);
    return toml_basic_string(k);
}

std::string toml_string(std::string_view s) { return toml_basic_string(s); }

// Each part is quoted by itself, so a server named a.b becomes `mcp_servers."a.b"` and not a path
// of three parts.
std::string dotted(const Path& p) {
    std::string out;
    for (const auto& part : p) {
        if (!out.empty()) out.push_back('.');
        out += toml_key(part);
    }
    return out;
}

// The managed keys of a server, each with its value text in inline form; env
// also as the lines of its own section.
struct FreshTable {
    // `inline_text` is used wherever the entry must fit on one line. `env` holds the same pairs
    // for a section of their own and is empty for every key but env.
    struct Entry {
        std::string key;
        std::string inline_text;
        std::vector<std::pair<std::string, std::string>> env;  // key, value text
    };
    std::vector<Entry> entries;
    // Null means the definition has no such key, which the callers turn into removing it from the
    // document.
    const Entry* find(std::string_view k) const {
        for (const auto& e : entries)
            if (e.key == k) return &e;
        return nullptr;
    }
};

// Entries come out as command, args, cwd, env, and an absent or empty field yields no entry. No
// entry is made for url or enabled.
FreshTable toml_server_table(const McpServerInput& def) {
    FreshTable t;
    if (def.command) t.entries.push_back({"command", toml_string(*def.command), {}});
    if (!def.args.empty()) {
        std::string a = "[";
        for (size_t i = 0; i < def.args.size(); ++i) a += (i ? ", " : "") + toml_string(def.args[i]);
        t.entries.push_back({"args", a + "]", {}});
    }
    if (def.cwd) t.entries.push_back({"cwd", toml_string(*def.cwd), {}});
    if (!def.env.empty()) {
        FreshTable::Entry e{"env", "", {}};
        for (const auto& kv : def.env) {
            // A TOML table may not repeat a key, so a repeated name keeps its first place and
            // takes the last value: A=1, B=2, A=3 gives A=3, B=2.
            auto it = std::find_if(e.env.begin(), e.env.end(), [&](const auto& p) { return p.first == kv.key; });
            if (it != e.env.end()) it->second = toml_string(kv.value);
            else e.env.emplace_back(kv.key, toml_string(kv.value));
        }
        std::string text = "{ ";
        for (size_t i = 0; i < e.env.size(); ++i) text += (i ? ", " : "") + toml_key(e.env[i].first) + " = " + e.env[i].second;
        e.inline_text = text + " }";
        t.entries.push_back(std::move(e));
    }
    return t;
}

std::string inline_server(const FreshTable& t) {
    if (t.entries.empty()) return "{}";
    std::string out = "{ ";
    for (size_t i = 0; i < t.entries.size(); ++i)
        out += (i ? ", " : "") + t.entries[i].key + " = " + t.entries[i].inline_text;
    return out + " }";
}

// ---- the document being edited ----

constexpr std::string_view kServers = "mcp_servers";
// The keys a written definition owns. toml_server_table yields neither url nor enabled, so writing
// a definition over an existing server table removes both; keys outside this list stay as they
// are.
const std::vector<std::string_view> kManagedKeys = {"command", "args", "cwd", "env", "url", "enabled"};

// Replaces bytes [begin, end) with `text`. Equal offsets insert, and empty text removes. Offsets
// refer to the text as last scanned, so a splice must be applied before any other edit.
struct Splice {
    size_t begin, end;
    std::string text;
};

// Owns the text and the statements scanned from it, which must describe the same bytes. Lookups
// return offsets or pointers into that state, removal() and the *_at helpers build splices without
// changing anything, and apply() carries them out and scans again. Statement pointers and InlineAt
// results are therefore stale after each apply().
class Doc {
public:
    // Does not scan: lookups find nothing until rescan() has run.
    explicit Doc(std::string text) : text_(std::move(text)) {}

    bool rescan() {
        stmts_.clear();
        return Scanner(text_).run(stmts_);
    }
    const std::string& text() const { return text_; }
    std::string take() { return std::move(text_); }

    // Carries out one batch of splices that all refer to the current text. False means either that
    // they conflict, with the text unchanged, or that the edited text can no longer be scanned.
    bool apply(std::vector<Splice> splices) {
        std::sort(splices.begin(), splices.end(), [](const Splice& a, const Splice& b) { return a.begin < b.begin; });
        // Merge overlapping removals (a section and its own lines).
        std::vector<Splice> merged;
        for (auto& s : splices) {
            // Sorting puts a section before the key lines inside it. Removing 10-50 and 20-30
            // becomes one removal of 10-50; max() keeps the wider end. Overlaps are accepted only
            // between pure removals, since replacement text would have no clear place.
            if (!merged.empty() && s.begin < merged.back().end) {
                if (!s.text.empty() || !merged.back().text.empty()) return false;
                merged.back().end = std::max(merged.back().end, s.end);
            } else {
                merged.push_back(std::move(s));
            }
        }
        // Working from the back keeps earlier offsets valid, as a change at 40 does not move the
        // bytes at 10.
        for (auto it = merged.rbegin(); it != merged.rend(); ++it) text_.replace(it->begin, it->end - it->begin, it->text);
        return rescan();
    }

    // Where an inline table with this full path sits.
    struct InlineAt {
        size_t value_begin = 0, value_end = 0;
        const std::vector<Member>* members = nullptr;
    };
    // For `mcp_servers = { a = { command = "x" } }` and the path mcp_servers.a, the statement's
    // path is a proper prefix, so the search goes down into its members. Tables written as
    // sections or dotted keys are not found here.
    std::optional<InlineAt> find_inline(const Path& path) const {
        for (const auto& s : stmts_) {
            if (s.kind != Stmt::keyval || !s.inline_table) continue;
            if (s.path == path) return InlineAt{s.value_begin, s.value_end, &s.members};
            if (proper_prefix(s.path, path))
                if (auto m = find_member(s.members, s.path, path)) return m;
        }
        return std::nullopt;
    }

    // Everything at or below `prefix`: lines of keys, sections with their keys,
    // and members of inline tables above it (those tables written again).
    std::vector<Splice> removal(const Path& prefix) const {
        // Removing mcp_servers.a takes `[mcp_servers.a]`, `[mcp_servers.a.env]` and any `a.x =
        // ...` line under `[mcp_servers]`. A section and its own key lines both match and overlap,
        // which apply() merges.
        std::vector<Splice> out;
        for (size_t i = 0; i < stmts_.size(); ++i) {
            const Stmt& s = stmts_[i];
            if (has_prefix(s.path, prefix)) {
                size_t begin = s.line_begin, end = s.line_end;
                if (s.kind != Stmt::keyval) {
                    // Extends the range to the section's last key line. Comments between the keys
                    // go with it, while comments above the header or after the last key stay.
                    for (size_t j = i + 1; j < stmts_.size() && stmts_[j].kind == Stmt::keyval; ++j) end = stmts_[j].line_end;
                    // A removed section takes the blank line that set it off.
                    if (begin >= 2 && text_[begin - 1] == '\n' && text_[begin - 2] == '\n') --begin;
                    else if (begin == 0 && end < text_.size() && text_[end] == '\n') ++end;
                }
                out.push_back({begin, end, {}});
            } else if (s.kind == Stmt::keyval && s.inline_table && proper_prefix(s.path, prefix) &&
                       touches(s.members, s.path, prefix)) {
                out.push_back({s.value_begin, s.value_end, render_without(s.members, s.path, prefix)});
            }
        }
        return out;
    }

    // The [header] of a table path, if written.
    const Stmt* header_of(const Path& p) const {
        // Only plain headers count. A table that exists merely because a deeper section or a
        // dotted key names it has none, and the result is null.
        for (const auto& s : stmts_)
            if (s.kind == Stmt::header && s.path == p) return &s;
        return nullptr;
    }
    // End of the last key line of a section (the header's line when it has none).
    size_t section_keys_end(const Stmt* header) const {
        // Stops at the next header of any kind, so a line inserted here still belongs to this
        // section and not to a deeper one that follows.
        size_t end = header->line_end;
        bool inside = false;
        for (const auto& s : stmts_) {
            if (&s == header) {
                inside = true;
                continue;
            }
            if (!inside) continue;
            if (s.kind != Stmt::keyval) break;
            end = s.line_end;
        }
        return end;
    }
    // Key lines with this prefix written as dotted keys of a shorter section.
    const Stmt* last_dotted_under(const Path& p) const {
        // With `[mcp_servers]` followed by `a.command = "x"`, the path mcp_servers.a finds that
        // line. A key under `[mcp_servers.a]` does not count, as its section is not shorter than
        // the path.
        const Stmt* last = nullptr;
        for (const auto& s : stmts_)
            if (s.kind == Stmt::keyval && has_prefix(s.path, p) && proper_prefix(s.section, p)) last = &s;
        return last;
    }
    // Would also match the table's own header; set_table_key asks only after header_of found none.
    const Stmt* first_section_under(const Path& p) const {
        for (const auto& s : stmts_)
            if (s.kind != Stmt::keyval && has_prefix(s.path, p)) return &s;
        return nullptr;
    }
    const std::vector<Stmt>& stmts() const { return stmts_; }

    // Where new server sections go: after the last section of mcp_servers, else
    // at the end of the text.
    size_t new_section_point() const {
        // Keeps the servers together. The first path part is compared, so both `[mcp_servers]` and
        // `[mcp_servers.a.env]` count.
        const Stmt* last = nullptr;
        for (const auto& s : stmts_)
            if (s.kind != Stmt::keyval && !s.path.empty() && s.path[0] == kServers) last = &s;
        return last ? section_keys_end(last) : text_.size();
    }
    // A section (header and lines) inserted at `at`, set off by a blank line.
    Splice section_at(size_t at, const std::string& body) const {
        std::string text;
        // The first newline ends an unfinished last line and the second makes the blank line. At
        // the start of the text neither is added.
        if (at > 0 && text_[at - 1] != '\n') text += "\n";
        if (at > 0) text += "\n";
        text += body;
        // `body` ends in a newline, so one more sets it off from the text that follows, unless a
        // blank line already stands there.
        if (at < text_.size() && text_[at] != '\n' && text_[at] != '\r') text += "\n";
        return {at, at, text};
    }
    // A line inserted at `at` (a line start, or the end of the text).
    Splice line_at(size_t at, const std::string& line) const {
        std::string text;
        if (at > 0 && text_[at - 1] != '\n') text += "\n";
        return {at, at, text + line + "\n"};
    }
    // A view into the text, valid until the next apply(); callers copy it into strings before
    // editing.
    std::string_view slice(size_t b, size_t e) const { return std::string_view(text_).substr(b, e - b); }

private:
    static std::optional<InlineAt> find_member(const std::vector<Member>& ms, const Path& base, const Path& path) {
        for (const auto& m : ms) {
            if (!m.inline_table) continue;
            Path full = joined(base, m.key);
            if (full == path) return InlineAt{m.value_begin, m.value_end, &m.members};
            if (proper_prefix(full, path))
                if (auto r = find_member(m.members, full, path)) return r;
        }
        return std::nullopt;
    }
    // Tells whether anything would be dropped, so an inline table that does not hold the prefix is
    // not written again and keeps its spacing.
    static bool touches(const std::vector<Member>& ms, const Path& base, const Path& prefix) {
        for (const auto& m : ms) {
            Path full = joined(base, m.key);
            if (has_prefix(full, prefix)) return true;
            if (m.inline_table && proper_prefix(full, prefix) && touches(m.members, full, prefix)) return true;
        }
        return false;
    }
    // Drops members at or below `prefix` and goes down only into tables that contain it; others
    // are copied byte for byte. Removing s.a from `s = { a = 1, b = {c=2} }` gives `{ b = {c=2}
    // }`.
    std::string render_without(const std::vector<Member>& ms, const Path& base, const Path& prefix) const {
        std::vector<std::string> kept;
        for (const auto& m : ms) {
            Path full = joined(base, m.key);
            if (has_prefix(full, prefix)) continue;
            if (m.inline_table && proper_prefix(full, prefix) && touches(m.members, full, prefix))
                kept.push_back(std::string(slice(m.begin, m.value_begin)) + render_without(m.members, full, prefix));
            else
                kept.push_back(std::string(slice(m.begin, m.value_end)));
        }
        return render_members(kept);
    }

public:
    static std::string render_members(const std::vector<std::string>& kept) {
        if (kept.empty()) return "{}";
        std::string out = "{ ";
        for (size_t i = 0; i < kept.size(); ++i) out += (i ? ", " : "") + kept[i];
        return out + " }";
    }

private:
    std::string text_;
    std::vector<Stmt> stmts_;
};

using Fail = std::unexpected<std::string>;

// The server entry's new inline text: existing members kept in their places,
// managed keys replaced where they stand or appended, or dropped.
std::string edit_inline(const Doc& doc, const Doc::InlineAt& at,
                        const std::vector<std::pair<std::string, std::optional<std::string>>>& keys) {
    struct Out {
        Path key;
        std::string text;
    };
    std::vector<Out> members;
    for (const auto& m : *at.members) members.push_back({m.key, std::string(doc.slice(m.begin, m.value_end))});
    for (const auto& [k, value] : keys) {
        // A one-part path, so has_prefix also catches dotted members such as `env.A` when the key
        // is env.
        const Path kp{k};
        size_t exact = 0, under = 0;
        for (const auto& m : members) {
            if (m.key == kp) ++exact;
            if (has_prefix(m.key, kp)) ++under;
        }
        // Replacing in place needs one member that holds the whole key. With `env.A = "1", env.B =
        // "2"` there is no exact match and two below it, so both are dropped and a single env is
        // appended at the end.
        if (value && exact == 1 && under == 1) {
            for (auto& m : members)
                if (m.key == kp) {
                    // Keep the key's own spelling and the spacing around "=".
                    const size_t eq = m.text.find('=');
                    size_t v = eq + 1;
                    while (v < m.text.size() && (m.text[v] == ' ' || m.text[v] == '\t')) ++v;
                    m.text = m.text.substr(0, v) + *value;
                }
            continue;
        }
        std::erase_if(members, [&](const Out& m) { return has_prefix(m.key, kp); });
        if (value) members.push_back({kp, toml_key(k) + " = " + *value});
    }
    std::vector<std::string> texts;
    for (auto& m : members) texts.push_back(std::move(m.text));
    return Doc::render_members(texts);
}

// Sets one managed key of a server kept as a table; `value` none removes it.
bool set_table_key(Doc& doc, const Path& server, const std::string& k, const FreshTable::Entry* value,
                   const std::optional<std::string>& scalar) {
    // `under` counts each statement at or below the key. One exact key line and nothing else is
    // replaced where it stands, keeping its place and trailing comment. Any other form, such as an
    // `[….env]` section, is removed and written anew below.
    const Path kp = joined(server, {k});
    const Stmt* exact = nullptr;
    size_t under = 0;
    for (const auto& s : doc.stmts()) {
        if (!has_prefix(s.path, kp)) continue;
        ++under;
        if (s.kind == Stmt::keyval && s.path == kp) exact = &s;
    }
    // The value comes from `value` for a definition's entry or from `scalar` for the enabled flag.
    // With neither, the key is only removed.
    const bool present = value != nullptr || scalar.has_value();
    const std::string inline_text = value ? value->inline_text : scalar.value_or("");
    if (present && exact != nullptr && under == 1)
        return doc.apply({{exact->value_begin, exact->value_end, inline_text}});
    // This apply() makes `exact` stale, so the code below looks everything up again. The removal
    // may also have taken the last line that named the server.
    if (under > 0 && !doc.apply(doc.removal(kp))) return false;
    if (!present) return true;

    const bool is_table = value != nullptr && !value->env.empty();
    std::string env_lines;
    if (is_table)
        for (const auto& [ek, ev] : value->env) env_lines += toml_key(ek) + " = " + ev + "\n";
    // A plain key joins the header's own keys. Env becomes a section after them; later plain keys
    // still land above it, because section_keys_end stops at the next header.
    if (const Stmt* h = doc.header_of(server)) {
        const size_t at = doc.section_keys_end(h);
        if (is_table) return doc.apply({doc.section_at(at, "[" + dotted(kp) + "]\n" + env_lines)});
        return doc.apply({doc.line_at(at, toml_key(k) + " = " + inline_text)});
    }
    if (const Stmt* d = doc.last_dotted_under(server)) {
        // Written relative to the section of the dotted line: under `[mcp_servers]` with
        // `a.command`, the path mcp_servers.a.args loses one part and becomes `a.args`. TOML does
        // not allow a table made by dotted keys to get a header later, so the key joins these
        // lines, env in inline form.
        const Path rel(kp.begin() + static_cast<std::ptrdiff_t>(d->section.size()), kp.end());
        return doc.apply({doc.line_at(d->line_end, dotted(rel) + " = " + inline_text)});
    }
    // Here the server has neither a header nor dotted keys: it is known only through deeper
    // sections, or nothing of it is left. Env is a section of its own and needs no server header.
    if (is_table) {
        const Stmt* first = doc.first_section_under(server);
        const size_t at = first ? first->line_begin : doc.new_section_point();
        if (first) return doc.apply({{at, at, "[" + dotted(kp) + "]\n" + env_lines + "\n"}});
        return doc.apply({doc.section_at(at, "[" + dotted(kp) + "]\n" + env_lines)});
    }
    // A plain key needs the server's header, which goes before its first deeper section if one is
    // left. A server with only `[mcp_servers.a.tools]` gets `[mcp_servers.a]` and the key above
    // it, and the next key then finds that header.
    const std::string body = "[" + dotted(server) + "]\n" + toml_key(k) + " = " + inline_text + "\n";
    if (const Stmt* first = doc.first_section_under(server))
        return doc.apply({{first->line_begin, first->line_begin, body + "\n"}});
    return doc.apply({doc.section_at(doc.new_section_point(), body)});
}

std::string new_server_sections(const Path& server, const FreshTable& t) {
    std::string out = "[" + dotted(server) + "]\n";
    // Collected apart and added last, since any key line written after the `[….env]` header would
    // belong to env.
    std::string env;
    for (const auto& e : t.entries) {
        if (e.key != "env") {
            out += e.key + " = " + e.inline_text + "\n";
            continue;
        }
        env = "\n[" + dotted(joined(server, {"env"})) + "]\n";
        for (const auto& [k, v] : e.env) env += toml_key(k) + " = " + v + "\n";
    }
    return out + env;
}

// Applies one change to the text the earlier changes left behind. toml++ tells what kind of node
// the server is, and that picks the edit: members for an inline table, lines and sections for
// others.
std::expected<void, std::string> apply_change(Doc& doc, const McpServerChange& change) {
    toml::table parsed;
    try {
        parsed = toml::parse(doc.text());
    } catch (const toml::parse_error&) {
        return Fail("not TOML");
    }
    const toml::node* servers = parsed.get(kServers);
    if (servers != nullptr && !servers->is_table()) return Fail("mcp_servers is not a table");
    // An inline table cannot be extended by a later section, so a new server must then become a
    // member of it.
    const bool servers_inline = servers != nullptr && servers->as_table()->is_inline();
    const toml::node* entry = servers ? servers->as_table()->get(change.name) : nullptr;
    const bool entry_table = entry != nullptr && entry->is_table();
    const Path server{std::string(kServers), change.name};
    // Scans after the parse succeeded, since the scanner relies on valid TOML. Every lookup below
    // depends on this call.
    if (!doc.rescan()) return Fail("cannot follow the document");

    if (std::holds_alternative<McpServerChange::Remove>(change.action)) {
        // Removing a server that is not there succeeds and changes nothing.
        if (entry == nullptr) return {};
        if (!doc.apply(doc.removal(server))) return Fail("cannot remove");
        return {};
    }
    if (const auto* on = std::get_if<McpServerChange::SetEnabled>(&change.action)) {
        if (!entry_table) return Fail("no such server");
        const std::string v = on->on ? "true" : "false";
        if (entry->as_table()->is_inline()) {
            auto at = doc.find_inline(server);
            if (!at) return Fail("cannot find the server");
            return doc.apply({{at->value_begin, at->value_end, edit_inline(doc, *at, {{"enabled", v}})}})
                       ? std::expected<void, std::string>()
                       : Fail("cannot edit");
        }
        if (!set_table_key(doc, server, "enabled", nullptr, v)) return Fail("cannot edit");
        return {};
    }
    const FreshTable fresh = toml_server_table(std::get<McpServerInput>(change.action));
    // Every managed key is passed, those absent from the definition with no value, so edit_inline
    // drops them. The whole table is replaced in one splice, and unmanaged members keep their
    // text.
    if (entry_table && entry->as_table()->is_inline()) {
        auto at = doc.find_inline(server);
        if (!at) return Fail("cannot find the server");
        std::vector<std::pair<std::string, std::optional<std::string>>> keys;
        for (auto k : kManagedKeys) {
            const auto* e = fresh.find(k);
            keys.emplace_back(std::string(k), e ? std::optional<std::string>(e->inline_text) : std::nullopt);
        }
        if (!doc.apply({{at->value_begin, at->value_end, edit_inline(doc, *at, keys)}})) return Fail("cannot edit");
        return {};
    }
    if (entry_table) {
        // Each call edits and scans again, so one key sees the layout the previous one left.
        // `fresh` must stay alive through the loop, as find() returns pointers into it.
        for (auto k : kManagedKeys)
            if (!set_table_key(doc, server, std::string(k), fresh.find(k), std::nullopt)) return Fail("cannot edit");
        return {};
    }
    // An entry that is not a table, such as `a = 1`, is cleared first, or the new table would
    // define the same key twice.
    if (entry != nullptr && !doc.apply(doc.removal(server))) return Fail("cannot remove");
    if (servers_inline) {
        // Looked up after the removal above, which may have rewritten this same table and moved
        // its offsets.
        auto at = doc.find_inline({std::string(kServers)});
        if (!at) return Fail("cannot find mcp_servers");
        std::vector<std::string> kept;
        for (const auto& m : *at->members) kept.push_back(std::string(doc.slice(m.begin, m.value_end)));
        kept.push_back(toml_key(change.name) + " = " + inline_server(fresh));
        if (!doc.apply({{at->value_begin, at->value_end, Doc::render_members(kept)}})) return Fail("cannot edit");
        return {};
    }
    if (!doc.apply({doc.section_at(doc.new_section_point(), new_server_sections(server, fresh))}))
        return Fail("cannot edit");
    return {};
}

}  // namespace

// Changes run in order and the first failure ends the call. Edits are made on a copy, so a caller
// gets either the text with every change applied or an error, never a partly edited text.
std::expected<std::string, std::string> edit_toml_servers(std::string_view text,
                                                          const std::vector<McpServerChange>& changes) {
    // Parsed up front so that invalid text fails even with no changes, which also lets the parse
    // for an empty list below run without its own handler.
    try {
        (void)toml::parse(text);
    } catch (const toml::parse_error&) {
        return Fail("not TOML");
    }
    Doc doc{std::string(text)};
    for (const auto& c : changes)
        if (auto ok = apply_change(doc, c); !ok) return Fail(ok.error());
    if (changes.empty()) {
        // mcp_servers of another kind fails even when nothing changes.
        toml::table parsed = toml::parse(text);
        if (const toml::node* s = parsed.get(kServers); s != nullptr && !s->is_table()) return Fail("mcp_servers is not a table");
    }
    return doc.take();
}

}  // namespace tallow
