/*
 * Keeps what was learned of each session file as five small JSON texts under the file's key in one
 * shared table. remember_claude_cwd writes them in a fixed order and find_claude_cwd reads them
 * back by position, so the two must change together. Remembering only puts an entry in the table;
 * save_claude_cwds has to be called as well.
 */
#include "agents/claude/claude_cwd_store.hpp"

#include <simdjson.h>

#include "util/json_writer.hpp"
#include "util/kept_file_facts.hpp"

namespace tallow {

namespace {

// Facts of a row: wholeEnd, stopped, cwd or null, mark, result or null.
KeptFileFacts& store() {
    // Built on the first call. The 5 matches the facts pushed in remember_claude_cwd and the
    // indices 0 to 4 read in find_claude_cwd.
    static KeptFileFacts s("claude-cwd-v2.json", 5);
    return s;
}

std::string text_or_null(const std::optional<std::string>& text) {
    JsonWriter w;
    if (text) w.string(*text);
    else w.null();
    return w.take();
}

// The value of one fact's JSON text; false when it is not of the kind wanted.
bool parse_fact(const std::string& json, simdjson::dom::element& out) {
    // An element points into its parser's document, so the next parse on this thread invalidates
    // it. Callers must take their value out first.
    thread_local simdjson::dom::parser parser;
    return !parser.parse(json).get(out);
}

bool read_text_or_null(const std::string& json, std::optional<std::string>& out) {
    simdjson::dom::element v;
    if (!parse_fact(json, v)) return false;
    if (v.is_null()) return true;
    std::string_view s;
    if (v.get_string().get(s)) return false;
    out = std::string(s);
    return true;
}

}  // namespace

std::optional<ClaudeCwdEntry> find_claude_cwd(const std::string& key) {
    auto kept = store().find(key);
    if (!kept) return std::nullopt;
    ClaudeCwdEntry e;
    e.state = kept->state;
    simdjson::dom::element v;
    std::string_view mark;
    // simdjson's get returns an error code that is true on failure. One fact of the wrong kind
    // discards the whole entry, as if none were kept.
    if (!parse_fact(kept->facts[0], v) || v.get_uint64().get(e.facts.wholeEnd)) return std::nullopt;
    if (!parse_fact(kept->facts[1], v) || v.get_bool().get(e.facts.stopped)) return std::nullopt;
    if (!read_text_or_null(kept->facts[2], e.facts.cwd)) return std::nullopt;
    if (!parse_fact(kept->facts[3], v) || v.get_string().get(mark)) return std::nullopt;
    // The copy must be made before the next line, which parses again and would leave the view
    // dangling.
    e.facts.mark = std::string(mark);
    if (!read_text_or_null(kept->facts[4], e.result)) return std::nullopt;
    return e;
}

void remember_claude_cwd(std::string key, ClaudeCwdEntry entry) {
    KeptFileFacts::Record r{entry.state, {}};
    r.facts.push_back(std::to_string(entry.facts.wholeEnd));
    r.facts.push_back(entry.facts.stopped ? "true" : "false");
    r.facts.push_back(text_or_null(entry.facts.cwd));
    r.facts.push_back(text_or_null(entry.facts.mark));
    r.facts.push_back(text_or_null(entry.result));
    store().put(std::move(key), std::move(r));
}

void save_claude_cwds() { store().save(); }

void reload_claude_cwds() { store().reload(); }

}  // namespace tallow
