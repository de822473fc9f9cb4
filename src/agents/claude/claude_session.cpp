#include "agents/claude/claude_session.hpp"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <filesystem>
#include <unordered_map>
#include <unordered_set>
#include <type_traits>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "agents/claude/claude_record.hpp"
#include "agents/claude/claude_session_read.hpp"
#include "agents/claude/claude_subagents.hpp"
#include "agents/model/identity.hpp"
#include "agents/model/image_placeholders.hpp"
#include "util/cpu_features.hpp"
#include "util/history_path.hpp"
#include "util/huge_pages.hpp"
#include "util/json_line_kind.hpp"
#include "util/jsonl_reader.hpp"
#include "util/line_blocks.hpp"
#include "util/parallel_ranges.hpp"
#include "util/regular_file.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tallow {

namespace claude_read {

bool is_blank_line(std::string_view line) {
    if (line.empty()) return true;
    unsigned char c = static_cast<unsigned char>(line.front());
    if (c > 0x20 && c < 0x80) return false;  // the usual "{" answers at once
    return trim_white_space(line).empty();
}

namespace {

bool ends_turn_with_text(const Msg& m) {
    bool text = false;
    for (const Block& b : m.blocks) {
        if (b.kind == "tool_use") return false;
        text = text || b.kind == "text";
    }
    return text;
}

// The turn of each message: the first real prompt up its parents, itself when
// it is one. What a walk learns is kept for every record it passed.
void assign_turn_ids(std::vector<Msg>& msgs, UuidGraph& graph, bool subagentFile) {
    constexpr uint32_t kNone = UuidGraph::kNone;
    // Nearly every message's uuid is a record of the graph already: those are
    // looked up, and the prompts told, side by side over ranges of a long
    // list; the few uuids the graph lacks are added after, in order.
    std::vector<uint32_t> own(msgs.size(), kNone);
    std::vector<uint8_t> prompt(msgs.size(), 0);
    for_ranges(msgs.size(), [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
            if (!msgs[i].uuid) continue;
            own[i] = graph.find(*msgs[i].uuid);
            prompt[i] = is_real_prompt(msgs[i], subagentFile);
        }
    });
    for (size_t i = 0; i < msgs.size(); ++i)
        if (msgs[i].uuid && own[i] == kNone) own[i] = graph.intern(*msgs[i].uuid);
    std::vector<uint8_t> realPrompt(graph.size(), 0);
    for (size_t i = 0; i < msgs.size(); ++i)
        if (prompt[i]) realPrompt[own[i]] = 1;
    // Per text: the turn its walk found (kNone: none), kUnknown before one passed it.
    constexpr uint32_t kUnknown = kNone - 1;
    std::vector<uint32_t> memo(graph.size(), kUnknown);
    // The message whose walk last passed a text, which tells a loop.
    std::vector<size_t> seenBy(graph.size(), SIZE_MAX);
    std::vector<uint32_t> visited;
    std::unordered_map<uint32_t, SharedText> turnTexts;  // one text per turn, shared by its messages
    for (size_t i = 0; i < msgs.size(); ++i) {
        if (own[i] == kNone) continue;
        visited.clear();
        uint32_t cur = own[i];
        uint32_t turn = kNone;
        for (;;) {
            if (realPrompt[cur]) {
                turn = cur;
                break;
            }
            if (memo[cur] != kUnknown) {
                turn = memo[cur];
                break;
            }
            if (seenBy[cur] == i) break;
            seenBy[cur] = i;
            if (!graph.is_record(cur)) break;
            visited.push_back(cur);
            if (graph.parent(cur) == kNone) break;
            cur = graph.parent(cur);
        }
        for (uint32_t v : visited) memo[v] = turn;
        if (turn == kNone) msgs[i].turnId.reset();
        else msgs[i].turnId = turnTexts.try_emplace(turn, graph.text(turn)).first->second;
    }
}

bool record_parent(ParentTable& parents, std::string_view uuid, std::optional<std::string_view> parent) {
    return parents.try_emplace(std::string(uuid), parent ? std::optional<std::string>(std::string(*parent)) : std::nullopt)
        .second;
}

bool record_parent(UuidGraph& parents, std::string_view uuid, std::optional<std::string_view> parent) {
    return parents.add(uuid, parent);
}

// For a read that needs no parent links (they only make turns).
struct NoParents {};
bool record_parent(NoParents&, std::string_view, std::optional<std::string_view>) { return true; }

// The one tool result of a message that has exactly one, with a tool id.
const Block* single_tool_result(const Msg& m) {
    const Block* found = nullptr;
    for (const Block& b : m.blocks) {
        if (b.kind != "tool_result") continue;
        if (found) return nullptr;
        found = &b;
    }
    return found && found->toolId ? found : nullptr;
}

// Adds `agentId` to the child ids of the message's one tool result, named by
// the sub-agent's sidecar label when its call gave no description.
void link_child(Msg& result, std::string agentId, bool described, const std::string& sessionPath) {
    for (Block& b : result.blocks) {
        if (b.kind != "tool_result") continue;
        // The call names the sub-agent itself when it describes it; otherwise
        // the label Claude Code kept beside the sub-agent's transcript does.
        if (!described)
            if (auto label = subagent_sidecar_label(sessionPath, agentId)) b.rare().childLabel = std::move(*label);
        b.rare().childThreadIds.push_back(std::move(agentId));
        return;
    }
}

}  // namespace

bool launch_has_description(const Msg& launch, std::string_view toolId) {
    for (const Block& b : launch.blocks)
        if (b.kind == "tool_use" && b.toolId == toolId && (b.toolName == "Task" || b.toolName == "Agent"))
            return task_call_has_description(b);
    return false;
}

void link_subagent_results(std::vector<Msg>& msgs, const std::vector<AgentLink>& links, const std::string& sessionPath,
                           const LaunchFinder& describedLaunch) {
    struct Accepted {
        size_t position;
        std::string agentId;
        bool described;
    };
    std::vector<Accepted> accepted;
    for (const AgentLink& link : links) {
        const Msg& result = msgs[link.position];
        const Block* block = single_tool_result(result);
        if (!block) continue;
        const auto described = describedLaunch(result, *block->toolId, link.position);
        if (!described || !is_valid_agent_id(link.agentId)) continue;
        accepted.push_back({link.position, link.agentId, *described});
    }
    for (Accepted& a : accepted) link_child(msgs[a.position], std::move(a.agentId), a.described, sessionPath);
}

const Msg* sole_launch_before(const std::vector<Msg>& msgs, size_t end, const Msg& result, std::string_view toolId,
                              size_t& found) {
    const Msg* launch = nullptr;
    for (size_t i = 0; i < end && found < 2; ++i)
        if (is_subagent_launch(result, toolId, msgs[i])) {
            ++found;
            launch = &msgs[i];
        }
    return launch;
}

void link_subagents(std::vector<Msg>& msgs, const std::vector<AgentLink>& links, const std::string& sessionPath) {
    if (links.empty()) return;
    // uuid -> (first position, how many messages carry it)
    std::unordered_map<std::string_view, std::pair<size_t, size_t>> byUuid;
    for (size_t i = 0; i < msgs.size(); ++i) {
        if (!msgs[i].uuid) continue;
        auto [it, fresh] = byUuid.try_emplace(*msgs[i].uuid, i, 0);
        ++it->second.second;
    }
    link_subagent_results(msgs, links, sessionPath,
                          [&](const Msg& result, std::string_view toolId, size_t position) -> std::optional<bool> {
                              const Msg* launch = nullptr;
                              auto parent = result.parentUuid ? byUuid.find(*result.parentUuid) : byUuid.end();
                              if (parent != byUuid.end()) {
                                  const Msg& candidate = msgs[parent->second.first];
                                  if (parent->second.second == 1 && is_subagent_launch(result, toolId, candidate))
                                      launch = &candidate;
                              } else {
                                  size_t found = 0;
                                  launch = sole_launch_before(msgs, position, result, toolId, found);
                                  if (found != 1) launch = nullptr;
                              }
                              if (!launch) return std::nullopt;
                              return launch_has_description(*launch, toolId);
                          });
}

namespace {

// The positions of a list's messages in the order a compaction leaves them
// (by time text, stably), when every message has a time and one is a
// compaction summary; none otherwise.
template <class TimeOf, class IsCompact>
std::optional<std::vector<size_t>> compaction_order(size_t n, TimeOf time_of, IsCompact is_compact) {
    if (n < 2) return std::nullopt;
    bool compact = false;
    for (size_t i = 0; i < n; ++i) {
        if (!time_of(i)) return std::nullopt;
        compact = compact || is_compact(i);
    }
    if (!compact) return std::nullopt;
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return *time_of(a) < *time_of(b); });
    return order;
}

}  // namespace

void order_after_compaction(std::vector<Msg>& msgs) {
    auto sorted = compaction_order(
        msgs.size(), [&](size_t i) -> const InlineText& { return msgs[i].timestamp; },
        [&](size_t i) { return msgs[i].metaKind == "compact"; });
    if (!sorted) return;
    // Moved into place cycle by cycle: no second list.
    std::vector<size_t>& order = *sorted;
    for (size_t start = 0; start < order.size(); ++start) {
        if (order[start] == start) continue;
        Msg held = std::move(msgs[start]);
        size_t at = start;
        while (order[at] != start) {
            const size_t from = order[at];
            msgs[at] = std::move(msgs[from]);
            order[at] = at;
            at = from;
        }
        msgs[at] = std::move(held);
        order[at] = at;
    }
}

bool is_subagent_file(const std::string& path) {
    return std::filesystem::path(path).parent_path().filename() == "subagents";
}

namespace {

// What one record gives, worked out from the record alone: the lines of a
// large file are worked out side by side and then taken in file order.
struct RecordOutcome {
    InlineText uuid;
    InlineText parentRef;
    // A file attachment, which joins the message before it or gives nothing.
    bool fileAttachment = false;
    std::optional<Block> attachment;
    InlineText attachmentTime;
    std::optional<Msg> msg;  // its source line still to be set
    std::optional<std::string> agentId;
};

// `bareTools`: for the search, which looks at prompts' texts only.
RecordOutcome examine_record(JsonElement record, bool bareTools) {
    RecordOutcome o;
    const auto parentRef = json_string_member(record, "parentUuid");
    o.parentRef = parentRef;
    o.uuid = json_string_member(record, "uuid");
    if (json_string_member(record, "type") == "attachment") {
        auto att = json_member(record, "attachment");
        if (att && json_string_member(*att, "type") == "file") {
            o.fileAttachment = true;
            o.attachment = file_attachment_block(record);
            o.attachmentTime = json_string_member(record, "timestamp");
            return o;
        }
    }
    o.msg = claude_record_to_msg(record, bareTools);
    if (!o.msg) return o;
    if (parentRef) o.msg->parentUuid = std::string(*parentRef);
    if (o.msg->role == "assistant") {
        auto message = json_member(record, "message");
        if (message && json_string_member(*message, "stop_reason") == "end_turn" && ends_turn_with_text(*o.msg))
            o.msg->phase = "final";
    }
    if (auto tur = json_member(record, "toolUseResult"))
        if (auto agentId = json_string_member(*tur, "agentId")) o.agentId = std::string(*agentId);
    return o;
}

// The record's outcome, taken at line lineNo after the messages before it.
template <class Parents>
void take_outcome(RecordOutcome&& o, uint64_t lineNo, const SharedText& path, std::vector<Msg>& msgs, Msg* before,
                  Parents& parents, std::vector<AgentLink>& links, LineNotes* notes) {
    const std::optional<std::string_view> parentRef =
        o.parentRef ? std::optional<std::string_view>(*o.parentRef) : std::nullopt;
    if (o.uuid) {
        const bool added = record_parent(parents, *o.uuid, parentRef);
        if (notes) {
            (added ? notes->addedUuids : notes->repeatedUuids).emplace_back(*o.uuid);
            if (parentRef) notes->parentRefs.emplace_back(*parentRef);
        }
    }
    if (o.fileAttachment) {
        Msg* last = msgs.empty() ? before : &msgs.back();
        Msg* target = recent_user_message(last, o.attachmentTime.optional());
        // The file joins the prompt it came with, once.
        if (o.attachment && target && !target->metaKind && !user_message_has_file(*target, *o.attachment->filePath())) {
            if (msgs.empty() && notes) {
                notes->joinedEarlier = true;
                return;
            }
            target->blocks.push_back(std::move(*o.attachment));
        }
        return;
    }
    if (!o.msg) return;
    if (parentRef && notes && !o.uuid) notes->parentRefs.emplace_back(*parentRef);
    o.msg->sourceLocator = JsonlLocator{path, lineNo};
    if (o.agentId) links.push_back({msgs.size(), std::move(*o.agentId)});
    msgs.push_back(std::move(*o.msg));
}

template <class Parents>
void take_record_into(JsonElement record, uint64_t lineNo, const SharedText& path, std::vector<Msg>& msgs, Msg* before,
                      Parents& parents, std::vector<AgentLink>& links, LineNotes* notes) {
    take_outcome(examine_record(record, std::is_same_v<Parents, NoParents>), lineNo, path, msgs, before, parents,
                 links, notes);
}

template <class Parents>
void take_line_into(simdjson::dom::parser& parser, std::string_view line, uint64_t lineNo, const SharedText& path,
                    std::vector<Msg>& msgs, Msg* before, Parents& parents, std::vector<AgentLink>& links,
                    LineNotes* notes) {
    auto parsed = parse_record_line(parser, line);
    if (parsed.error()) return;
    JsonElement record = parsed.value_unsafe();
    if (!record.is_object()) return;
    take_record_into(record, lineNo, path, msgs, before, parents, links, notes);
}

}  // namespace

void take_line(simdjson::dom::parser& parser, std::string_view line, uint64_t lineNo, const SharedText& path,
               std::vector<Msg>& msgs, Msg* before, ParentTable& parents, std::vector<AgentLink>& links,
               LineNotes* notes) {
    take_line_into(parser, line, lineNo, path, msgs, before, parents, links, notes);
}

void take_line(simdjson::dom::parser& parser, std::string_view line, uint64_t lineNo, const SharedText& path,
               std::vector<Msg>& msgs, Msg* before, UuidGraph& parents, std::vector<AgentLink>& links,
               LineNotes* notes) {
    take_line_into(parser, line, lineNo, path, msgs, before, parents, links, notes);
}

namespace {

size_t text_hash(std::string_view text) { return std::hash<std::string_view>{}(text); }

}  // namespace

size_t UuidGraph::slot_of(std::string_view text, size_t hash) const {
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        const uint32_t n = slots_[i];
        if (n == kNone || this->text(n) == text) return i;
    }
}

void UuidGraph::grow() { rehash(slots_.empty() ? 1024 : slots_.size() * 2); }

void UuidGraph::rehash(size_t slots) {
    std::vector<uint32_t> bigger(slots, kNone);
    const size_t mask = bigger.size() - 1;
    for (uint32_t n : slots_) {
        if (n == kNone) continue;
        size_t i = text_hash(text(n)) & mask;
        while (bigger[i] != kNone) i = (i + 1) & mask;
        bigger[i] = n;
    }
    slots_ = std::move(bigger);
}

uint32_t UuidGraph::find(std::string_view text) const {
    if (slots_.empty()) return kNone;
    return slots_[slot_of(text, text_hash(text))];
}

uint32_t UuidGraph::intern(std::string_view text) {
    // At most half full, so that probes stay short.
    if ((nodes_.size() + 1) * 2 > slots_.size()) grow();
    const size_t slot = slot_of(text, text_hash(text));
    if (slots_[slot] != kNone) return slots_[slot];
    const auto n = static_cast<uint32_t>(nodes_.size());
    nodes_.push_back({buffer_.size(), static_cast<uint32_t>(text.size()), kNone, false});
    buffer_.append(text);
    slots_[slot] = n;
    return n;
}

void UuidGraph::reserve(size_t records) {
    if (records <= nodes_.capacity() / 2) return;
    // A record names itself and usually its parent: two texts each.
    nodes_.reserve(2 * records);
    buffer_.reserve(2 * records * 36);
    size_t slots = slots_.empty() ? 1024 : slots_.size();
    while (slots < 4 * records) slots *= 2;
    if (slots > slots_.size()) rehash(slots);
}

bool UuidGraph::add(std::string_view uuid, std::optional<std::string_view> parent) {
    const uint32_t n = intern(uuid);
    if (nodes_[n].record) return false;
    // Named before the node is touched: naming may move the list.
    const uint32_t p = parent ? intern(*parent) : kNone;
    nodes_[n].record = true;
    nodes_[n].parent = p;
    ++records_;
    return true;
}

ParentTable UuidGraph::to_table() const {
    ParentTable table;
    table.reserve(records_);
    for_each_record([&](std::string_view uuid, std::optional<std::string_view> parent) {
        table.try_emplace(std::string(uuid), parent ? std::optional<std::string>(*parent) : std::nullopt);
    });
    return table;
}

}  // namespace claude_read

using namespace claude_read;

bool is_valid_agent_id(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    for (char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

const Msg* recent_user_message(const Msg* last, const std::optional<std::string>& timestamp) {
    if (!last || last->role != "user" || !last->timestamp || !timestamp) return nullptr;
    auto a = parse_timestamp_ms(*last->timestamp);
    auto b = parse_timestamp_ms(*timestamp);
    if (!a || !b) return nullptr;
    const int64_t diff = *a > *b ? *a - *b : *b - *a;
    return diff <= 1000 ? last : nullptr;
}

Msg* recent_user_message(Msg* last, const std::optional<std::string>& timestamp) {
    return const_cast<Msg*>(recent_user_message(static_cast<const Msg*>(last), timestamp));
}

bool has_file_block(const std::vector<Block>& blocks, const std::string& path) {
    return std::any_of(blocks.begin(), blocks.end(),
                       [&](const Block& b) { return b.kind == "file" && b.filePath() == path; });
}

bool user_message_has_file(const Msg& msg, const std::string& path) {
    return msg.role == "user" && !msg.metaKind && has_file_block(msg.blocks, path);
}

bool is_subagent_launch(const Msg& result, std::string_view toolId, const Msg& candidate) {
    if (candidate.role != "assistant") return false;
    if (result.turnId && candidate.turnId && *result.turnId != *candidate.turnId) return false;
    return std::any_of(candidate.blocks.begin(), candidate.blocks.end(), [&](const Block& b) {
        return b.kind == "tool_use" && b.toolId == toolId && (b.toolName == "Task" || b.toolName == "Agent");
    });
}

namespace claude_read {

namespace {

// The session file's lines, once its path passes the history check.
Result<JsonlLineReader> open_session_lines(const std::string& path,
                                           JsonlLineReader::Utf8 utf8 = JsonlLineReader::Utf8::StopAtInvalid) {
    if (auto ok = validate_history_path("claude", path); !ok) return std::unexpected(ok.error());
    auto reader = JsonlLineReader::open(path, utf8);
    if (!reader) return std::unexpected("Failed to open session: " + reader.error());
    return std::move(*reader);
}

}  // namespace

namespace {

// What the lines of one block give, worked out on one of the pool's threads.
struct BlockOutcomes {
    struct Line {
        // Provided, so that a line made in its list's room is not zeroed first.
        Line() {}
        uint64_t end = 0;  // file offset just after it
        bool terminated = true;
        bool record = false;  // a JSON object, whose outcome follows
        RecordOutcome outcome;
    };
    std::vector<Line> lines;
    // Set at a line that is not UTF-8, which ends the reading (the lines
    // before it are taken): whether that line ended with a line feed.
    std::optional<bool> invalidTerminated;
};

BlockOutcomes examine_block(const LineBlock& block) {
    thread_local simdjson::dom::parser parser;
    BlockOutcomes out;
    // Room for the usual count of lines (a session's records take a KiB or
    // more each), so that the outcomes are not moved as the list grows.
    out.lines.reserve(block.size / 1024 + 8);
    for_each_block_line(block, [&](const BlockLine& l) {
        if (!simdjson::validate_utf8(l.text.data(), l.text.size())) {
            out.invalidTerminated = l.terminated;
            return false;
        }
        BlockOutcomes::Line& line = out.lines.emplace_back();
        line.end = l.end;
        line.terminated = l.terminated;
        if (is_blank_line(l.text)) return true;
        auto parsed = parse_record_line(parser, l.text);
        if (parsed.error() || !parsed.value_unsafe().is_object()) return true;
        line.outcome = examine_record(parsed.value_unsafe(), false);
        line.record = true;
        return true;
    });
    // A block with one huge line leaves the thread's parser as large; let it go.
    let_go_of_large_room(parser);
    return out;
}

}  // namespace

Result<std::vector<Msg>> read_session(const std::string& path, Seed* seed, uint64_t limit, size_t blockBytes) {
    if (auto ok = validate_history_path("claude", path); !ok) return std::unexpected(ok.error());
    auto reader = LineBlockReader::open(path);
    if (!reader) return std::unexpected("Failed to open session: " + reader.error());

    std::vector<Msg> msgs;
    // Room for the usual count of messages, so that the list is not moved while
    // it grows (address space only: untouched room costs nothing).
    msgs.reserve(std::min<uint64_t>(reader->size_at_open(), limit) / 512 + 16);
    advise_huge_pages(msgs.data(), msgs.capacity() * sizeof(Msg));
    PagesAhead msgPages(msgs.data(), msgs.capacity() * sizeof(Msg));
    UuidGraph parents;
    parents.reserve(std::min<uint64_t>(reader->size_at_open(), limit) / 2048);
    std::vector<AgentLink> links;
    // One path for every message's locator.
    const SharedText sharedPath(path);
    uint64_t lineNo = 0;
    bool lastTerminated = true, invalidUtf8 = false;
    // The lines are parsed and converted block by block on the pool's threads;
    // what ties a record to those before it (its parent, the message a file
    // joins, its place) is taken here in file order.
    const auto examine = [&](const LineBlock& block) {
        msgPages.fault_in();
        return examine_block(block);
    };
    // Where the next line begins: lines from `limit` on are left unread.
    uint64_t lineStart = 0;
    read_line_blocks(*reader, blockBytes, examine, [&](BlockOutcomes&& block, const LineBlock&) {
        // The reserved room does not move while the list stays within it.
        if (msgs.size() < msgs.capacity()) msgPages.filled(msgs.size() * sizeof(Msg));
        for (BlockOutcomes::Line& line : block.lines) {
            if (lineStart >= limit) return false;
            lineStart = line.end;
            ++lineNo;
            lastTerminated = line.terminated;
            if (seed && line.terminated) seed->endOffset = line.end;
            if (line.record)
                take_outcome(std::move(line.outcome), lineNo, sharedPath, msgs, nullptr, parents, links, nullptr);
        }
        if (!block.invalidTerminated) return true;
        if (lineStart >= limit) return false;
        lastTerminated = *block.invalidTerminated;
        invalidUtf8 = true;
        return false;
    });

    if (seed) {
        seed->lines = lineNo;
        seed->unterminatedTail = !lastTerminated;
        if (invalidUtf8 || reader->error()) {
            seed->stopped = true;
            seed->failed = !invalidUtf8;
        }
        seed->device = reader->device();
        seed->inode = reader->inode();
        if (!msgs.empty()) seed->lastRaw = msgs.back();
        seed->ids = std::make_unique<MessageIdAssigner>("claude", path);
        seed->ids->assign_all(msgs);
    } else {
        assign_message_ids("claude", path, msgs);
    }
    assign_turn_ids(msgs, parents, is_subagent_file(path));
    link_subagents(msgs, links, path);
    if (seed) {
        seed->parents = std::move(parents);
        seed->onLinked(msgs);
    }
    order_after_compaction(msgs);
    enrich_user_messages(msgs, true, true);
    return msgs;
}

namespace {

// Without parent links, a line gives a search something only as a message or
// as a file attachment: lines of any other kind (progress notes, snapshots
// of files, most of a session's lines) need no parsing.
//
// Telling a line's kind walks the whole line, and the lines that give
// messages are parsed anyway: a line whose first "type" names such a kind
// (or "message", which a reply's message holds before the reply's own type)
// goes to the parse at once, which decides as it would after the walk.
bool gives_nothing_to_search(std::string_view line) {
    constexpr std::string_view kType = "\"type\":\"";
    const std::string_view head = line.substr(0, 2048);
    if (const void* at = ::memmem(head.data(), head.size(), kType.data(), kType.size())) {
        const std::string_view value = line.substr(static_cast<size_t>(static_cast<const char*>(at) - line.data()) + kType.size());
        for (std::string_view kind : {"user\"", "assistant\"", "message\"", "system\"", "attachment\""})
            if (value.starts_with(kind)) return false;
    }
    const JsonLineKind t = json_line_kind(line);
    if (!t.known) return false;
    return !t.type || (*t.type != "user" && *t.type != "assistant" && *t.type != "system" && *t.type != "attachment");
}

// Whether place `k` of a line (a quote or a backslash) may begin a string
// that reads as a kind of record giving a message: the kind quoted whole, or
// an escape, which could spell any of its letters.
bool message_kind_at(std::string_view line, size_t k) {
    const std::string_view rest = line.substr(k);
    if (rest[0] == '\\') return rest.size() < 2 || rest[1] == 'u';
    for (std::string_view kind : {"\"user\"", "\"assistant\"", "\"system\"", "\"attachment\""})
        if (rest.starts_with(kind)) return true;
    return false;
}

bool may_name_message_kind_from(std::string_view line, size_t k) {
    for (; k < line.size(); ++k)
        if ((line[k] == '"' || line[k] == '\\') && message_kind_at(line, k)) return true;
    return false;
}

// One pass over the line for a quote before "u", "a" or "s", and "\u", each
// place found then compared in full.
__attribute__((target("avx2"))) bool may_name_message_kind_avx2(std::string_view line) {
    const char* p = line.data();
    size_t k = 0;
    for (; k + 33 <= line.size(); k += 32) {
        const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k));
        const __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k + 1));
        const __m256i u = _mm256_cmpeq_epi8(second, _mm256_set1_epi8('u'));
        const __m256i letter = _mm256_or_si256(
            u, _mm256_or_si256(_mm256_cmpeq_epi8(second, _mm256_set1_epi8('a')),
                               _mm256_cmpeq_epi8(second, _mm256_set1_epi8('s'))));
        const __m256i quoted = _mm256_and_si256(_mm256_cmpeq_epi8(first, _mm256_set1_epi8('"')), letter);
        const __m256i escape = _mm256_and_si256(_mm256_cmpeq_epi8(first, _mm256_set1_epi8('\\')), u);
        for (auto bits = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_or_si256(quoted, escape))); bits != 0;
             bits &= bits - 1)
            if (message_kind_at(line, k + static_cast<size_t>(__builtin_ctz(bits)))) return true;
    }
    return may_name_message_kind_from(line, k);
}

// Whether some string of the line may read as "user", "assistant", "system"
// or "attachment". A line where none can gives nothing once parsed, whatever
// its record's shape, and most lines of a session (progress notes) hold none
// of them: this pass over the bytes settles them, where telling a line's kind
// walks its structure.
bool may_name_message_kind(std::string_view line) {
    return has_avx2() ? may_name_message_kind_avx2(line) : may_name_message_kind_from(line, 0);
}

// What times_not_before looks at, place `k` of the line: a quote after "p",
// which may end a "timestamp" key, or a "u" after a backslash, which may
// start an escaped letter. False when the place may hide an earlier time.
// With `latest`, a time found there that is later than it is put there.
bool time_mark_in_order(std::string_view line, size_t k, std::string_view floor, std::string_view* latest) {
    if (line[k] == 'u') return !(k + 3 >= line.size() || (line[k + 1] == '0' && line[k + 2] == '0' &&
                                                          (line[k + 3] == '6' || line[k + 3] == '7')));
    constexpr std::string_view kKey = "\"timestamp\"";
    if (k + 1 < kKey.size() || line.substr(k + 1 - kKey.size(), kKey.size()) != kKey) return true;
    auto blanks = [&](size_t i) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n')) ++i;
        return i;
    };
    size_t i = blanks(k + 1);
    if (i >= line.size() || line[i] != ':') return true;
    i = blanks(i + 1);
    if (i >= line.size() || line[i] != '"') return true;  // not a text: no time
    const size_t end = line.find_first_of("\"\\", i + 1);
    if (end == std::string_view::npos || line[end] != '"') return false;
    const std::string_view value = line.substr(i + 1, end - i - 1);
    if (value < floor) return false;
    if (latest && value > *latest) *latest = value;
    return true;
}

// times_not_before from place `k` on, one place at a time.
bool times_not_before_from(std::string_view line, size_t k, std::string_view floor, std::string_view* latest) {
    for (; k < line.size(); ++k)
        if (((line[k] == '"' && line[k - 1] == 'p') || (line[k] == 'u' && line[k - 1] == '\\')) &&
            !time_mark_in_order(line, k, floor, latest))
            return false;
    return true;
}

__attribute__((target("avx2"))) bool times_not_before_avx2(std::string_view line, std::string_view floor,
                                                           std::string_view* latest) {
    const char* p = line.data();
    size_t k = 1;
    for (; k + 32 <= line.size(); k += 32) {
        const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k));
        const __m256i before = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k - 1));
        const __m256i quote = _mm256_and_si256(_mm256_cmpeq_epi8(here, _mm256_set1_epi8('"')),
                                               _mm256_cmpeq_epi8(before, _mm256_set1_epi8('p')));
        const __m256i escape = _mm256_and_si256(_mm256_cmpeq_epi8(here, _mm256_set1_epi8('u')),
                                                _mm256_cmpeq_epi8(before, _mm256_set1_epi8('\\')));
        for (auto bits = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_or_si256(quote, escape))); bits != 0;
             bits &= bits - 1)
            if (!time_mark_in_order(line, k + static_cast<size_t>(__builtin_ctz(bits)), floor, latest)) return false;
    }
    return times_not_before_from(line, k, floor, latest);
}

// Whether no message a line can give has a time before `floor`: every
// "timestamp" key the line holds, at any depth, has a text value not below
// it (another value is no time). False where the bytes cannot tell: a key
// may hold an escaped letter, or a value an escape. With `latest`, the line's
// times later than it are put there (all of them only when the answer is true).
bool times_not_before(std::string_view line, std::string_view floor, std::string_view* latest) {
    return has_avx2() ? times_not_before_avx2(line, floor, latest) : times_not_before_from(line, 1, floor, latest);
}

// Whether place `k` of a line may begin the marks of a compaction summary
// (or, for the key, its second byte): the key "isCompactSummary", the
// sentence a summary starts with, or "\u00" before 2 to 7, which may spell
// a letter or a space of either (an escape cut by the line's end counts).
bool compaction_mark_at(std::string_view line, size_t k) {
    constexpr std::string_view kKey = "isCompactSummary";
    constexpr std::string_view kText = "This session is being continued from a previous conversation";
    const std::string_view rest = line.substr(k);
    if (rest[0] == '\\') {
        if (rest.size() < 5) return rest.size() < 2 || rest[1] == 'u';
        return rest[1] == 'u' && rest[2] == '0' && rest[3] == '0' && rest[4] >= '2' && rest[4] <= '7';
    }
    if (rest[0] == 'T') return rest.starts_with(kText);
    return rest[0] == 's' && k >= 1 && line.substr(k - 1).starts_with(kKey);
}

bool may_mark_compaction_from(std::string_view line, size_t k) {
    for (; k < line.size(); ++k)
        if (compaction_mark_at(line, k)) return true;
    return false;
}

// One pass over the line for two bytes of each mark ("sC", "Th", "\u"),
// each place found then compared in full.
__attribute__((target("avx2"))) bool may_mark_compaction_avx2(std::string_view line) {
    const char* p = line.data();
    size_t k = 0;
    for (; k + 33 <= line.size(); k += 32) {
        const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k));
        const __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k + 1));
        const __m256i key = _mm256_and_si256(_mm256_cmpeq_epi8(first, _mm256_set1_epi8('s')),
                                             _mm256_cmpeq_epi8(second, _mm256_set1_epi8('C')));
        const __m256i text = _mm256_and_si256(_mm256_cmpeq_epi8(first, _mm256_set1_epi8('T')),
                                              _mm256_cmpeq_epi8(second, _mm256_set1_epi8('h')));
        const __m256i escape = _mm256_and_si256(_mm256_cmpeq_epi8(first, _mm256_set1_epi8('\\')),
                                                _mm256_cmpeq_epi8(second, _mm256_set1_epi8('u')));
        const __m256i hits = _mm256_or_si256(_mm256_or_si256(key, text), escape);
        for (auto bits = static_cast<unsigned>(_mm256_movemask_epi8(hits)); bits != 0; bits &= bits - 1)
            if (compaction_mark_at(line, k + static_cast<size_t>(__builtin_ctz(bits)))) return true;
    }
    return may_mark_compaction_from(line, k);
}

bool may_mark_compaction(std::string_view line) {
    return has_avx2() ? may_mark_compaction_avx2(line) : may_mark_compaction_from(line, 0);
}

// Whether every line of the open file that starts at or after `begin` and
// before `end` passes `passes` (`to_end`: every line from `begin` on, however
// far the file has grown). A line started before `begin` is the part before's.
// The lines are read in blocks small enough to stay in the core's cache. A
// read error fails.
bool part_passes(int fd, uint64_t from, uint64_t begin, uint64_t end, bool to_end,
                 const std::function<bool(std::string_view)>& passes) {
    constexpr size_t kBlock = size_t{256} << 10;
    // Reading from the byte before `begin` tells whether a line starts there:
    // the first line read is then the part before's, or empty.
    bool skip = begin > from;
    uint64_t at = skip ? begin - 1 : begin;  // the file offset of data[0]
    std::string data;
    size_t searched = 0;  // data holds no line feed before this
    for (bool more = true; more;) {
        // Read into the room without clearing it first.
        const size_t held = data.size();
        uint64_t got = 0;
        bool read = true;
        data.resize_and_overwrite(held + kBlock, [&](char* p, size_t) {
            read = pread_fully(fd, p + held, kBlock, at + held, got);
            return held + static_cast<size_t>(got);
        });
        if (!read) return false;
        more = got > 0;
        size_t start = 0;
        for (;;) {
            const size_t lf = data.find('\n', std::max(start, searched));
            if (lf == std::string::npos && more) break;
            const size_t stop = lf == std::string::npos ? data.size() : lf;
            if (lf == std::string::npos && stop == start) return true;  // the end of the file
            if (!to_end && at + start >= end) return true;
            std::string_view line(data.data() + start, stop - start);
            if (line.ends_with('\r')) line.remove_suffix(1);
            if (!skip && !passes(line)) return false;
            skip = false;
            if (lf == std::string::npos) return true;
            start = lf + 1;
        }
        searched = data.size() - start;
        data.erase(0, start);
        at += start;
    }
    return true;
}

// Whether every line of the file from `from` on passes `passes`, looked at in
// parts side by side: after a hit near its start, the rest of a large session
// is one thread's read otherwise. False when the file is no longer the one
// read (device and inode) or a read fails.
bool later_lines_pass(const std::string& path, dev_t device, ino_t inode, uint64_t from,
                      const std::function<bool(std::string_view)>& passes) {
    auto file = open_regular_file(path);
    if (!file || file->st.st_dev != device || file->st.st_ino != inode) return false;
    constexpr uint64_t kPart = uint64_t{4} << 20;
    const uint64_t size = std::max<uint64_t>(static_cast<uint64_t>(file->st.st_size), from);
    const size_t parts = static_cast<size_t>(std::max<uint64_t>(1, (size - from) / kPart));
    // One line that fails ends every part.
    std::atomic<bool> failed{false};
    const std::function<bool(std::string_view)> passes_while_none_failed = [&](std::string_view line) {
        return !failed.load(std::memory_order_relaxed) && passes(line);
    };
    tbb::this_task_arena::isolate([&] {
        tbb::parallel_for(size_t(0), parts, [&](size_t i) {
            const uint64_t begin = from + (size - from) * i / parts, end = from + (size - from) * (i + 1) / parts;
            if (!part_passes(file->fd.get(), from, begin, end, i + 1 == parts, passes_while_none_failed))
                failed.store(true);
        });
    });
    return !failed.load();
}

}  // namespace

// The search read, whole or, given a query, up to the first text holding it
// where nothing later can change the texts before it.
//
// Only the order after a compaction can: it sorts the messages by time when
// every one has a time and one is a compaction summary, so that a later
// message could come before the hit. It cannot when a message up to the hit
// has no time, or when the messages up to the hit are in time order and no
// later line holds an earlier time; the rest of the file is then only looked
// at for its times. Otherwise the file is read whole.
Result<SearchTexts> read_search_texts(const std::string& path, std::string_view q) {
    auto reader = open_session_lines(path, JsonlLineReader::Utf8::PassBytes);
    if (!reader) return std::unexpected(reader.error());
    ClaudeSearchTextRead read(path, q, reader->device(), reader->inode());
    while (auto line = reader->next()) {
        if (!read.take(*line, reader->offset())) break;
        // After a hit, the rest of a large session is looked at in parts side
        // by side rather than line by line here.
        if (read.checking()) {
            if (!read.checked(later_lines_pass(path, reader->device(), reader->inode(), reader->offset(),
                                               [&](std::string_view l) { return read.time_line_passes(l); })))
                break;
        }
    }
    auto texts = read.finish();
    if (!texts) return std::unexpected<std::string>("Failed to read session");
    return std::move(*texts);
}

}  // namespace claude_read

namespace {

// The search read's own parser: a line fed to it may come from another
// reading that parses with its own.
thread_local simdjson::dom::parser search_text_parser;

}  // namespace

struct ClaudeSearchTextRead::State {
    // Of every message settled so far, what the order after a compaction needs.
    struct Placed {
        InlineText timestamp;
        bool compact = false, text = false;
    };
    std::string path;
    std::string_view q;
    dev_t device = 0;
    ino_t inode = 0;
    std::vector<Placed> placed;
    std::vector<SearchTextEntry> entries;
    // Of the messages settled so far: whether one has no time, and whether the
    // times run in order, up to the latest.
    bool untimed = false, in_order = true;
    // Known to hold no compaction summary: the order is the file's.
    bool never_sorted = false;
    // The order a whole read of the file learned; and, after a whole read,
    // the order this one learned.
    std::optional<ClaudeMessageOrder> known, learned;
    // With the order known, after a text that holds the query: the number of
    // messages to settle before the hit is known, and the entries of the
    // texts that hold the query so far.
    std::optional<uint64_t> until;
    std::vector<size_t> holders;
    std::string latest;
    // Settling a text that holds the query: whether the read can end there.
    enum class Hit { None, Stop, Check } hit = Hit::None;
    // The list's last message: a file attachment joins only that one, and the
    // user messages' own tidying waits for it.
    std::vector<Msg> last;
    claude_read::NoParents parents;
    std::vector<claude_read::AgentLink> links;
    SharedText sharedPath;
    uint64_t lineNo = 0;
    // Where the reading stands: taking lines; looking at the lines after a hit
    // for their times only (from the offset checkFrom); or done, the texts
    // settled (stopped: at a line that is not UTF-8, or the file given up).
    enum class Phase { Reading, Checking, Done } phase = Phase::Reading;
    uint64_t checkFrom = 0;
    bool partial = false, failed = false;

    State(std::string p, std::string_view query, dev_t dev, ino_t ino)
        : path(std::move(p)), q(query), device(dev), inode(ino), sharedPath(path) {}

    void settle(Msg& m) {
        settle_one(m);
        if (until && placed.size() >= *until) end_at_known_hit();
    }

    void settle_one(Msg& m) {
        const uint64_t index = placed.size();
        if (!m.timestamp) {
            untimed = true;
        } else if (!untimed) {
            in_order = in_order && *m.timestamp >= latest;
            if (*m.timestamp > latest) latest = *m.timestamp;
        }
        placed.push_back({std::move(m.timestamp), m.metaKind == "compact"});
        if (m.role != "user") return;
        std::vector<Msg> one;
        one.push_back(std::move(m));
        enrich_user_messages(one, true, true);
        auto text = searchable_text(one.front());
        if (!text) return;
        placed.back().text = true;
        if (!q.empty() && lowered_contains(*text, q)) {
            if (known && known->sorted) {
                holders.push_back(entries.size());
                if (!until) until = known_hit_end(index);
            } else if (known) {
                hit = Hit::Stop;
            } else {
                hit = untimed || never_sorted ? Hit::Stop : in_order ? Hit::Check : Hit::None;
                // Out of order: the file is read whole.
                if (hit == Hit::None) q = {};
            }
        }
        entries.push_back({index, std::move(one.front().uuid), std::move(*text)});
    }

    // The messages to read, in a file whose sorted order is known, once the
    // one at `index` is the first to hold the query: a later message can come
    // before it in the sorted list only with an earlier time, so only the
    // messages out of time order that give a text and have an earlier time
    // are read on to; every other later message either comes after it or
    // gives no text.
    uint64_t known_hit_end(uint64_t index) const {
        uint64_t end = index + 1;
        const InlineText& time = placed[index].timestamp;
        if (!time) return end;
        for (const ClaudeMessageOrder::Early& e : known->early)
            if (e.index > index && e.text && e.time < *time) end = std::max(end, e.index + 1);
        return end;
    }

    // The messages up to every one that could come before the first hit are
    // read: of those holding the query, the one the sorted list has first is
    // the hit, placed after every message read with an earlier time (or the
    // same and an earlier place in the file) and every message not read
    // with an earlier time, each of which is out of time order.
    void end_at_known_hit() {
        until.reset();
        // The file is not the one whose order is known: it is read whole.
        for (const Placed& p : placed)
            if (!p.timestamp) {
                holders.clear();
                q = {};
                return;
            }
        auto time_of = [&](size_t holder) { return *placed[entries[holder].index].timestamp; };
        size_t first = holders.front();
        for (size_t holder : holders)
            if (time_of(holder) < time_of(first)) first = holder;
        const std::string_view time = time_of(first);
        const uint64_t at = entries[first].index;
        uint64_t place = 0;
        for (uint64_t j = 0; j < placed.size(); ++j) {
            const std::string_view t = *placed[j].timestamp;
            if (t < time || (t == time && j < at)) ++place;
        }
        for (const ClaudeMessageOrder::Early& e : known->early)
            if (e.index >= placed.size() && e.time < time) ++place;
        SearchTextEntry hit_entry = std::move(entries[first]);
        hit_entry.index = place;
        entries.clear();
        entries.push_back(std::move(hit_entry));
        hit = Hit::Stop;
    }

    // After a whole read: what the placed messages tell of their order.
    void learn_order() {
        // Few messages are out of time order in a session (results of tools
        // run side by side); past this many, the order is not kept.
        constexpr size_t kMostEarly = 256;
        auto& out = learned.emplace();
        out.sorted = placed.size() >= 2;
        bool compact = false;
        for (const Placed& p : placed) {
            out.sorted = out.sorted && p.timestamp.has_value();
            compact = compact || p.compact;
        }
        out.sorted = out.sorted && compact;
        if (!out.sorted) return;
        std::string_view top;
        for (uint64_t j = 0; j < placed.size(); ++j) {
            const std::string_view time = *placed[j].timestamp;
            if (time < top) {
                if (out.early.size() == kMostEarly) {
                    learned.reset();
                    return;
                }
                out.early.push_back({j, std::string(time), placed[j].text});
            } else {
                top = time;
            }
        }
    }

    // One line of the reading proper; `end` is the offset just after it.
    void read_line(std::string_view line, uint64_t end) {
        // The reader stops at a line that is not UTF-8.
        if (!simdjson::validate_utf8(line.data(), line.size())) {
            phase = Phase::Done;
            return;
        }
        ++lineNo;
        if (claude_read::is_blank_line(line) || !claude_read::may_name_message_kind(line) ||
            claude_read::gives_nothing_to_search(line))
            return;
        LongLineParser parser(search_text_parser, line.size());
        make_line_room(parser.get(), line.size());
        auto parsed = parse_record_line(parser.get(), line);
        if (parsed.error() || !parsed.value_unsafe().is_object()) return;
        const JsonElement record = parsed.value_unsafe();
        // A reply or a user record of tool results alone holds no prompt
        // text: only its place counts, and nothing of it is built.
        if (auto textless = claude_textless_message(record)) {
            if (!textless->gives) return;
            Msg& m = last.emplace_back();
            m.role = textless->role;
            m.timestamp = textless->timestamp;
            if (textless->compact) m.metaKind = "compact";
        } else {
            claude_read::take_record_into(record, lineNo, sharedPath, last, nullptr, parents, links, nullptr);
            links.clear();
        }
        if (last.size() > 1) {
            settle(last.front());
            last.erase(last.begin());
        }
        if (hit == Hit::None) return;
        if (hit == Hit::Stop) {
            partial = true;
            phase = Phase::Done;
            return;
        }
        const Msg& next = last.front();
        if (next.timestamp && *next.timestamp < latest) {
            // A later message comes first: the file is read whole.
            give_up_hit();
            return;
        }
        phase = Phase::Checking;
        checkFrom = end;
    }

    void give_up_hit() {
        hit = Hit::None;
        q = {};
    }

    bool time_line_passes(std::string_view l) const {
        return claude_read::is_blank_line(l) || claude_read::times_not_before(l, latest, nullptr) ||
               claude_read::gives_nothing_to_search(l);
    }

    // A line after the hit holds an earlier time: the lines after the hit are
    // read after all, from the same file.
    void read_on_from_hit() {
        give_up_hit();
        phase = Phase::Reading;
        auto reader = JsonlLineReader::open(path, JsonlLineReader::Utf8::PassBytes);
        if (!reader || reader->device() != device || reader->inode() != inode || !reader->start_at(checkFrom)) {
            failed = true;
            phase = Phase::Done;
            return;
        }
        while (phase == Phase::Reading) {
            auto line = reader->next();
            if (!line) break;
            read_line(*line, reader->offset());
        }
        if (reader->error()) failed = true;
        phase = Phase::Done;
    }
};

void ClaudeOrderFacts::take(std::string_view line) {
    if ((!in_order_ && !compaction_free_) || claude_read::is_blank_line(line)) return;
    std::string_view top = latest_;
    const bool passes = in_order_ && claude_read::times_not_before(line, latest_, &top);
    const bool marked = compaction_free_ && claude_read::may_mark_compaction(line);
    const bool raises = passes && top != latest_;
    if (!(in_order_ && !passes) && !marked && !raises) return;
    // A line that gives no message is never looked at for its times, and
    // its times (a snapshot of files is stamped after the prompt it follows)
    // are no message's; telling one walks the line, so only a line that
    // would change an answer is looked at.
    if (claude_read::gives_nothing_to_search(line)) return;
    if (in_order_ && !passes) in_order_ = false;
    if (raises) latest_.assign(top);
    if (marked) compaction_free_ = false;
}

ClaudeSearchTextRead::ClaudeSearchTextRead(std::string path, std::string_view q, dev_t device, ino_t inode)
    : s_(std::make_unique<State>(std::move(path), q, device, inode)) {}

ClaudeSearchTextRead::~ClaudeSearchTextRead() = default;
ClaudeSearchTextRead::ClaudeSearchTextRead(ClaudeSearchTextRead&&) noexcept = default;
ClaudeSearchTextRead& ClaudeSearchTextRead::operator=(ClaudeSearchTextRead&&) noexcept = default;

bool ClaudeSearchTextRead::take(std::string_view line, uint64_t end) {
    State& s = *s_;
    if (s.phase == State::Phase::Reading)
        s.read_line(line, end);
    else if (s.phase == State::Phase::Checking && !s.time_line_passes(line))
        s.read_on_from_hit();
    return s.phase != State::Phase::Done;
}

bool ClaudeSearchTextRead::checking() const { return s_->phase == State::Phase::Checking; }

bool ClaudeSearchTextRead::time_line_passes(std::string_view line) const { return s_->time_line_passes(line); }

bool ClaudeSearchTextRead::checked(bool passed) {
    State& s = *s_;
    if (passed) {
        s.partial = true;
        s.phase = State::Phase::Done;
    } else {
        // A later message may come first: the file is read whole, on from here.
        s.give_up_hit();
        s.phase = State::Phase::Reading;
    }
    return s.phase != State::Phase::Done;
}

void ClaudeSearchTextRead::never_sorted() { s_->never_sorted = true; }

void ClaudeSearchTextRead::know_order(ClaudeMessageOrder order) { s_->known = std::move(order); }

std::optional<ClaudeMessageOrder> ClaudeSearchTextRead::learned_order() const { return s_->learned; }

void ClaudeSearchTextRead::fail() { s_->failed = true; }

std::optional<SearchTexts> ClaudeSearchTextRead::finish() {
    State& s = *s_;
    let_go_of_large_room(search_text_parser);
    if (s.failed) return std::nullopt;
    if (s.partial || s.phase == State::Phase::Checking) return SearchTexts{std::move(s.entries), false};
    // A hit in the last message: the whole file is read, and sorted as ever
    // (its place is the file's until the sort below).
    s.q = {};
    s.until.reset();
    if (!s.last.empty()) s.settle(s.last.front());
    s.learn_order();
    auto sorted = compaction_order(
        s.placed.size(), [&](size_t i) -> const InlineText& { return s.placed[i].timestamp; },
        [&](size_t i) { return s.placed[i].compact; });
    if (sorted) {
        std::vector<uint64_t> place(sorted->size());
        for (size_t k = 0; k < sorted->size(); ++k) place[(*sorted)[k]] = k;
        for (SearchTextEntry& e : s.entries) e.index = place[e.index];
        std::sort(s.entries.begin(), s.entries.end(),
                  [](const SearchTextEntry& a, const SearchTextEntry& b) { return a.index < b.index; });
    }
    return SearchTexts{std::move(s.entries), true};
}

Result<ClaudeSearchTextRead> open_claude_search_text_read(const std::string& path, std::string_view q, dev_t device,
                                                          ino_t inode) {
    if (auto ok = validate_history_path("claude", path); !ok) return std::unexpected(ok.error());
    return ClaudeSearchTextRead(path, q, device, inode);
}

namespace claude_read {

}  // namespace claude_read

Result<std::vector<Msg>> read_claude_session(const std::string& path) { return claude_read::read_session(path, nullptr); }

Result<std::vector<Msg>> read_claude_session_head(const std::string& path, uint64_t bytes) {
    return claude_read::read_session(path, nullptr, bytes);
}

Result<std::vector<SearchTextEntry>> read_claude_search_texts(const std::string& path) {
    auto texts = claude_read::read_search_texts(path, {});
    if (!texts) return std::unexpected(texts.error());
    return std::move(texts->entries);
}

Result<SearchTexts> read_claude_search_hit_texts(const std::string& path, std::string_view q) {
    return claude_read::read_search_texts(path, q);
}

}  // namespace tallow
