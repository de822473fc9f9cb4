/*
 * Turns a review plan into per-segment figures in two passes that meet in one accumulator per
 * segment. The first walks the pieces, tallies tool calls and notes which segment holds each
 * selected message; the second places recorded model calls on messages and uses that map to find
 * their segment, so it has to run second. The accumulators then become sorted lists and token
 * sums, where an unknown figure stays empty instead of reading as zero. The writers at the end put
 * the result out as JSON.
 */
#include "review/review_stats.hpp"

#include <algorithm>
#include <filesystem>
#include <unordered_map>
#include <unordered_set>

#include "agents/adapter.hpp"
#include "agents/usage/pricing.hpp"
#include "agents/usage/shell_programs.hpp"
#include "util/text.hpp"

namespace tallow {
namespace {

namespace fs = std::filesystem;

// Blank: empty or only Unicode White_Space (no-break spaces included).
// Also for boxed texts.
template <typename OptionalText>
bool blank(const OptionalText& s) {
    return !s || trim_white_space(*s).empty();
}

using Counts = std::unordered_map<std::string, uint64_t>;

// Highest count first, ties by name, so the order does not depend on the hash map: b=2, a=2, c=5
// comes out as c, a, b.
std::vector<NameCount> sorted(const Counts& c) {
    std::vector<NameCount> out;
    out.reserve(c.size());
    for (const auto& [name, count] : c) out.push_back(NameCount{name, count});
    std::sort(out.begin(), out.end(), [](const NameCount& a, const NameCount& b) {
        return a.count != b.count ? a.count > b.count : a.name < b.name;
    });
    return out;
}

// "mcp__server__tool" with both parts non-empty: the server and the tool.
std::optional<std::pair<std::string, std::string>> mcp_name(std::string_view name) {
    constexpr std::string_view prefix = "mcp__";
    if (!name.starts_with(prefix)) return std::nullopt;
    std::string_view rest = name.substr(prefix.size());
    size_t sep = rest.find("__");
    // The first separator after the prefix splits the name: "mcp__git__log" gives "git" and "log",
    // "mcp__a__b__c" gives "a" and "b__c". "mcp____x" has an empty server and "mcp__git__" an
    // empty tool, so both give none.
    if (sep == std::string_view::npos || sep == 0 || sep + 2 >= rest.size()) return std::nullopt;
    return std::pair{std::string(rest.substr(0, sep)), std::string(rest.substr(sep + 2))};
}

// None stands for unknown and sticks: once one operand is missing or a sum overflows, further
// additions to it stay none. A sum is therefore complete or absent, not silently too low.
std::optional<uint64_t> checked_add(std::optional<uint64_t> a, std::optional<uint64_t> b) {
    if (!a || !b) return std::nullopt;
    uint64_t s;
    if (__builtin_add_overflow(*a, *b, &s)) return std::nullopt;
    return s;
}

// hash_value agrees with path equality, so spellings that compare equal as paths, such as "a//b"
// and "a/b", reach the same entry.
struct PathHash {
    size_t operator()(const fs::path& p) const { return fs::hash_value(p); }
};

// Null when the piece points outside the messages or the message's blocks; callers skip such a
// piece. The pointer is into `messages` and lives as long as they do unchanged.
const Block* block_of(const std::vector<Msg>& messages, const SegmentPiece& p) {
    if (p.messageIndex >= messages.size()) return nullptr;
    const auto& blocks = messages[p.messageIndex].blocks;
    return p.blockIndex < blocks.size() ? &blocks[p.blockIndex] : nullptr;
}

}  // namespace

// The result has one entry per segment in plan order, empty segments included. `selected` limits
// what is counted, not which segments are listed.
std::vector<SegmentDetail> segment_statistics_from(const std::string& agent, const std::vector<UsageTurn>& turns,
                                                   const std::vector<Msg>& messages,
                                                   const std::vector<std::vector<SegmentPiece>>& segments,
                                                   const std::set<uint64_t>& selected, PriceRecord price) {
    // Code-mode parents whose inner calls are selected: counted through those.
    std::unordered_set<std::string> parents;
    // This needs its own pass before any counting, because a parent's block may come earlier than
    // the inner calls that decide whether it is skipped.
    for (const auto& seg : segments)
        for (const auto& p : seg) {
            if (!selected.contains(p.messageIndex)) continue;
            const Block* b = block_of(messages, p);
            if (!b || b->kind != "tool_use" || blank(b->toolName)) continue;
            // A block that names itself as parent does not count as one; otherwise an exec call
            // would be dropped below with no inner call standing in for it.
            if (b->codeModeParentId() && !b->codeModeParentId()->empty() && b->codeModeParentId() != b->toolId)
                parents.insert(*b->codeModeParentId());
        }

    // `records` points into the caller's `turns`, so it is good only during this call.
    struct Acc {
        Counts tools, core, shell, services, mcpTools;
        std::vector<const UsageRecord*> records;
    };
    std::vector<Acc> acc(segments.size());
    // Both sets span all segments. A block cut into pieces counts once, in the first segment where
    // a selected piece of it appears, and a tool id met again in another block is not counted a
    // second time.
    std::set<std::pair<uint64_t, uint64_t>> blocks_seen;
    std::unordered_set<std::string> tool_ids_seen;
    std::unordered_map<uint64_t, size_t> segment_of_message;
    for (size_t s = 0; s < segments.size(); ++s) {
        Acc& a = acc[s];
        for (const auto& p : segments[s]) {
            if (!selected.contains(p.messageIndex)) continue;
            // Set before the tool checks, so messages holding just text are mapped too. A message
            // whose pieces reach from segment 1 into segment 2 ends up mapped to 2, the last one
            // written.
            segment_of_message[p.messageIndex] = s;
            const Block* b = block_of(messages, p);
            if (!b || b->kind != "tool_use") continue;
            if (!blocks_seen.insert({p.messageIndex, p.blockIndex}).second) continue;
            if (blank(b->toolName)) continue;
            const std::string& name = *b->toolName;
            // The inner calls are counted in place of this one; counting both would double the
            // work shown.
            if (name == "exec" && b->toolId && parents.contains(std::string(*b->toolId))) continue;
            // Calls with a missing or empty id cannot be matched with each other, so each such
            // block counts.
            if (b->toolId && !b->toolId->empty() && !tool_ids_seen.emplace(*b->toolId).second) continue;
            a.tools[name] += 1;
            auto parsed = mcp_name(name);
            std::optional<std::string> server;
            // A service given on the block wins over the one parsed from the name. Having either
            // makes this an MCP call, which keeps it out of the shell and core lists.
            if (!blank(b->mcpService())) server = *b->mcpService();
            else if (parsed) server = parsed->first;
            if (server) {
                a.services[!blank(b->mcpApp()) ? *b->mcpApp() : *server] += 1;
                // With server "git", "mcp__git__log" becomes "git.log", a name that already has a
                // dot such as "git.log" is kept, and a bare "log" becomes "git.log". One tool thus
                // gets one key however it was spelled.
                std::string key = parsed                                   ? *server + "." + parsed->second
                                  : name.find('.') != std::string::npos ? name
                                                                          : *server + "." + name;
                a.mcpTools[key] += 1;
            } else if (name == "Bash" || name == "BashTool" || name == "shell" || name == "exec_command") {
                // The program found in the input names the entry; without input or a recognised
                // program the tool's own name is used, so the call still shows up here.
                std::optional<std::string> program;
                if (b->toolInput) program = shell_program(*b->toolInput);
                a.shell[program ? *program : name] += 1;
            } else {
                a.core[name] += 1;
            }
        }
    }

    // Records to messages. A call written over several lines (thinking, then
    // text, then tool use under one message id) belongs to the message of its
    // last line that has a piece: its first line is usually thinking alone,
    // which has nothing to review. A call none of whose lines has a piece
    // goes to the next message with one in the same turn.
    std::vector<bool> has_piece(messages.size(), false);
    // Pieces of unselected messages are marked as well. A model call is first placed on its true
    // message and then dropped if that one is not selected, rather than sliding on to a selected
    // neighbour.
    for (const auto& seg : segments)
        for (const auto& p : seg)
            if (p.messageIndex < messages.size()) has_piece[p.messageIndex] = true;
    // For each source file, pairs of line number and message index. Messages without a line-based
    // locator are left out, so no record can be matched to them directly.
    std::unordered_map<fs::path, std::vector<std::pair<uint64_t, uint64_t>>, PathHash> lines;
    for (size_t i = 0; i < messages.size(); ++i) {
        const auto& loc = messages[i].sourceLocator;
        if (!loc) continue;
        if (const auto* j = std::get_if<JsonlLocator>(&*loc)) lines[fs::path(j->path.str())].push_back({j->line, i});
        else if (const auto* z = std::get_if<ZstdJsonlLocator>(&*loc)) lines[fs::path(z->path.str())].push_back({z->line, i});
    }
    // The binary search in message_of needs this order; messages from one line sort by index.
    for (auto& [_, list] : lines) std::sort(list.begin(), list.end());
    // The message that holds the call: the messages at or before each of its
    // lines, the last line first; then those after its last line in its turn.
    const auto message_of = [&](const std::vector<std::pair<uint64_t, uint64_t>>& list,
                                const UsageSource& src) -> std::optional<uint64_t> {
        std::optional<uint64_t> last_seen;
        for (size_t k = src.laterLines.size() + 1; k-- > 0;) {
            const uint64_t line = k == 0 ? src.line : src.laterLines[k - 1];
            // The largest possible index as second member puts the bound behind every message of
            // `line`. A bound at the start means no message lies at or before that line.
            auto up = std::upper_bound(list.begin(), list.end(), std::pair{line, UINT64_MAX});
            if (up == list.begin()) continue;
            // The messages of that very line, last first; for the first line
            // the ones of the greatest line not above it.
            const uint64_t at = std::prev(up)->first;
            // Remembers the message nearest the call's end, with or without a piece, as the start
            // of the forward search.
            if (!last_seen) last_seen = std::prev(up)->second;
            for (auto it = up; it != list.begin() && std::prev(it)->first == at; --it)
                if (has_piece[std::prev(it)->second]) return std::prev(it)->second;
        }
        if (!last_seen) return std::nullopt;
        const auto& turn = messages[*last_seen].turnId;
        if (!turn) return std::nullopt;
        for (uint64_t m = *last_seen + 1; m < messages.size(); ++m) {
            if (!messages[m].turnId || messages[m].turnId->str() != turn->str()) break;
            if (has_piece[m]) return m;
        }
        return std::nullopt;
    };
    std::unordered_set<std::string> ids_taken;
    for (const auto& turn : turns)
        for (const auto& r : turn.records) {
            if (r.calls == 0 || r.model == "<synthetic>" || !r.source || !r.source->path) continue;
            auto it = lines.find(fs::path(*r.source->path));
            if (it == lines.end()) continue;
            const auto message = message_of(it->second, *r.source);
            if (!message || !selected.contains(*message)) continue;
            auto seg = segment_of_message.find(*message);
            if (seg == segment_of_message.end()) continue;
            // Checked last, so a record that could not be placed does not use up its id and a
            // later one with the same id can still count. Records without an id are not compared.
            if (r.messageId && !ids_taken.insert(*r.messageId).second) continue;
            acc[seg->second].records.push_back(&r);
        }

    std::vector<SegmentDetail> out;
    out.reserve(segments.size());
    for (size_t s = 0; s < segments.size(); ++s) {
        SegmentDetail d;
        d.number = s + 1;
        // An empty segment keeps 0 for both. The numbers come from the first and last piece, so
        // they form a range only if the pieces are in message order.
        if (!segments[s].empty()) {
            d.firstMessage = segments[s].front().messageIndex;
            d.lastMessage = segments[s].back().messageIndex;
        }
        SegmentStatistics& st = d.statistics;
        const auto& recs = acc[s].records;
        // With no records the model figures stay empty and are written as null, which tells
        // "nothing recorded" from a real zero.
        if (!recs.empty()) {
            uint64_t calls = 0;
            // The sums start at 0, not none, since checked_add would keep none for good.
            std::optional<uint64_t> in = 0, outp = 0, read = 0, write = 0;
            for (const UsageRecord* r : recs) {
                calls += r->calls;
                in = checked_add(in, r->observed(Observed::Input));
                outp = checked_add(outp, r->observed(Observed::Output));
                read = checked_add(read, r->observed(Observed::CacheRead));
                write = checked_add(write, r->observed(Observed::CacheCreation));
            }
            st.modelCalls = calls;
            st.inputTokens = in;
            st.outputTokens = outp;
            st.cacheReadTokens = read;
            // For codex the cache writes are set to zero whatever the records hold. A missing
            // value here would also empty the total, the hit rate and the cost.
            st.cacheWriteTokens = agent == "codex" ? std::optional<uint64_t>(0) : write;
            st.totalTokens = checked_add(checked_add(checked_add(st.inputTokens, st.cacheReadTokens),
                                                     st.cacheWriteTokens),
                                         st.outputTokens);
            // Share of cached reads in everything sent in, output excluded: input 100, read 300,
            // write 0 gives 300 / 400 = 0.75. A known denominator implies known reads, so the
            // dereference below holds.
            auto denom = checked_add(checked_add(st.inputTokens, st.cacheReadTokens), st.cacheWriteTokens);
            if (denom && *denom != 0) st.cacheHit = double(*st.cacheReadTokens) / double(*denom);
            if (st.totalTokens) {
                double cost = 0;
                bool priced = true;
                for (const UsageRecord* r : recs) {
                    auto c = price(r->model, r->usage);
                    // One record without a price drops the whole estimate, since a partial sum
                    // would look like the full cost.
                    if (!c) {
                        priced = false;
                        break;
                    }
                    cost += *c;
                }
                if (priced) st.estimatedCost = cost;
            }
        }
        st.tools = sorted(acc[s].tools);
        st.coreTools = sorted(acc[s].core);
        st.shellCommands = sorted(acc[s].shell);
        st.mcpServices = sorted(acc[s].services);
        st.mcpTools = sorted(acc[s].mcpTools);
        out.push_back(std::move(d));
    }
    return out;
}

std::vector<SegmentDetail> segment_statistics(const std::string& agent, const std::string& path,
                                              const std::vector<Msg>& messages,
                                              const std::vector<std::vector<SegmentPiece>>& segments,
                                              const std::set<uint64_t>& selected) {
    std::vector<UsageTurn> turns;
    // For other agents, or when the adapter or the read fails, `turns` stays empty: tool counts
    // are still filled and the model figures stay null.
    if (agent == "claude" || agent == "codex") {
        if (auto adapter = agent_for(agent)) {
            if (auto read = (*adapter)->usage_records(path)) turns = std::move(*read);
        }
    }
    return segment_statistics_from(agent, turns, messages, segments, selected, &resolve_model_costs);
}

namespace {

void write_counts(JsonWriter& w, const std::vector<NameCount>& list) {
    w.begin_array();
    for (const auto& c : list) {
        w.begin_object();
        w.key("name").string(c.name);
        w.key("count").uint(c.count);
        w.end_object();
    }
    w.end_array();
}

}  // namespace

void write_opt(JsonWriter& w, const std::optional<uint64_t>& v) {
    if (v) w.uint(*v);
    else w.null();
}

void write_opt(JsonWriter& w, const std::optional<double>& v) {
    if (v) w.dbl(*v);  // not finite: written as null
    else w.null();
}

// Writes a key first, so the writer must be inside an open object.
void write_segment_details(JsonWriter& w, std::string_view name, const std::vector<SegmentDetail>& details) {
    w.key(name).begin_array();
    for (const auto& d : details) {
        const auto& s = d.statistics;
        w.begin_object();
        w.key("number").uint(d.number);
        w.key("firstMessage").uint(d.firstMessage);
        w.key("lastMessage").uint(d.lastMessage);
        w.key("statistics").begin_object();
        w.key("modelCalls");
        write_opt(w, s.modelCalls);
        w.key("tools");
        write_counts(w, s.tools);
        w.key("toolDistribution").begin_object();
        w.key("coreTools");
        write_counts(w, s.coreTools);
        w.key("shellCommands");
        write_counts(w, s.shellCommands);
        w.key("mcpServices");
        write_counts(w, s.mcpServices);
        w.key("mcpTools");
        write_counts(w, s.mcpTools);
        w.end_object();
        // The pairs hold pointers into `s`, which outlives the loop; their order here is the key
        // order in the output.
        for (const auto& [key, value] : {std::pair{"inputTokens", &s.inputTokens},
                                         std::pair{"outputTokens", &s.outputTokens},
                                         std::pair{"cacheReadTokens", &s.cacheReadTokens},
                                         std::pair{"cacheWriteTokens", &s.cacheWriteTokens},
                                         std::pair{"totalTokens", &s.totalTokens}}) {
            w.key(key);
            write_opt(w, *value);
        }
        w.key("cacheHit");
        write_opt(w, s.cacheHit);
        w.key("estimatedCost");
        write_opt(w, s.estimatedCost);
        w.end_object();
        w.end_object();
    }
    w.end_array();
}

}  // namespace tallow
