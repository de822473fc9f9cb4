#include "agents/claude/claude_follow.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "agents/claude/claude_listing.hpp"
#include "agents/claude/claude_record.hpp"
#include "agents/claude/claude_session.hpp"
#include "agents/claude/claude_session_read.hpp"
#include "agents/claude/claude_subagents.hpp"
#include "agents/model/image_placeholders.hpp"
#include "util/jsonl_reader.hpp"
#include "util/parallel_ranges.hpp"
#include "util/regular_file.hpp"
#include "util/text.hpp"

namespace tallow {

namespace {

using namespace claude_read;

// How many bytes before the end of the last line read must still be there
// unchanged for the file to count as only grown.
constexpr uint64_t kEndCheckBytes = 128;

// What the follower knows of one text of its uuid graph besides its parent.
struct Node {
    uint32_t turn = UuidGraph::kNone;  // the text naming its turn, valid once turnKnown
    bool turnKnown = false;
    bool realPrompt = false;    // a message carrying this uuid is a real prompt
    uint32_t messages = 0;      // messages carrying this uuid
    uint64_t firstMessage = 0;  // position, in reading order, of the first
};

// A reply that launched sub-agents: what a later result needs to be linked to it.
struct Launch {
    uint64_t position;
    std::optional<std::string> turnId;
    std::vector<std::string> toolIds;  // of its Task/Agent calls
    std::vector<bool> described;       // whether each of them describes its sub-agent
};

std::optional<Launch> launch_of(const Msg& m, uint64_t position) {
    if (m.role != "assistant") return std::nullopt;
    Launch l{position, m.turnId, {}, {}};
    for (const Block& b : m.blocks)
        if (b.kind == "tool_use" && b.toolId && (b.toolName == "Task" || b.toolName == "Agent")) {
            l.toolIds.emplace_back(*b.toolId);
            l.described.push_back(task_call_has_description(b));
        }
    if (l.toolIds.empty()) return std::nullopt;
    return l;
}

// Whether the launch's call `toolId` describes its sub-agent (the first call
// with that id, as launch_has_description finds it).
bool launch_described(const Launch& l, std::string_view toolId) {
    auto it = std::find(l.toolIds.begin(), l.toolIds.end(), toolId);
    return it != l.toolIds.end() && l.described[static_cast<size_t>(it - l.toolIds.begin())];
}

// is_subagent_launch for a reply known only by its launch facts.
bool launches_for(const Msg& result, std::string_view toolId, const Launch& l) {
    if (result.turnId && l.turnId && *result.turnId != *l.turnId) return false;
    return std::find(l.toolIds.begin(), l.toolIds.end(), toolId) != l.toolIds.end();
}

// Also for boxed texts (the box itself is not counted).
template <typename OptionalText>
uint64_t text_bytes(const OptionalText& s) {
    return s ? s->capacity() + 1 : 0;
}

class ClaudeFollower final : public SessionFollower {
public:
    explicit ClaudeFollower(std::string path) : path_(std::move(path)), subagentFile_(is_subagent_file(path_)) {}

    // Learns from a full read's messages (reading order, sub-agents linked).
    void learn(Seed& seed, const std::vector<Msg>& msgs);
    // Takes the rest of the seed and the title; false when the file cannot be
    // followed from there.
    bool adopt(Seed& seed, const std::optional<ClaudeTitleScan>& title);

    std::optional<Step> advance() override;
    uint64_t kept_bytes() const override;

private:
    std::optional<std::string> turn_of(std::string_view uuid);
    std::optional<Step> step();
    // Whether a record of the file carried this uuid.
    bool is_record(std::string_view uuid) const;
    // The node of a message's uuid, made a record when it was none.
    Node& message_node(std::string_view uuid);
    Node& node(uint32_t n);

    SharedText path_;  // shared by the locators of the messages it reads
    bool subagentFile_;
    bool spent_ = false;

    dev_t device_ = 0;
    ino_t inode_ = 0;
    uint64_t offset_ = 0;     // just after the last line read
    std::string endBytes_;    // the bytes before offset_, as read
    uint64_t lines_ = 0;      // lines before offset_
    bool stopped_ = false;    // invalid UTF-8 ended the reading: later lines give no messages

    uint64_t count_ = 0;  // messages read so far
    // The parent links of the records (the full read's graph, grown by each
    // step) and what is known of each of its texts, by number.
    UuidGraph graph_;
    std::vector<Node> nodes_;
    // Parents named by records but not (yet) in the file: a record that brings
    // one changes what came before it.
    std::unordered_set<std::string> dangling_;
    std::vector<Launch> launches_;
    std::unique_ptr<MessageIdAssigner> ids_;
    std::optional<Msg> lastRaw_;
    bool allTimed_ = true, anyCompact_ = false;
    std::string maxTime_;

    std::optional<std::string> title_;
    uint64_t titleLine_ = 0;
};

void ClaudeFollower::learn(Seed& seed, const std::vector<Msg>& msgs) {
    // The read's own graph, taken over whole.
    graph_ = std::move(seed.parents);
    nodes_.assign(graph_.size(), Node{});
    // The texts a message names are looked up in the graph, and its prompt
    // told, side by side over ranges of a long list; the pass below, in order,
    // then looks up only what the graph did not hold yet. A text's number
    // never changes once given, while whether it is a record may: that is
    // asked in order.
    constexpr uint32_t kNone = UuidGraph::kNone;
    struct Found {
        uint32_t uuid = kNone, turn = kNone, parent = kNone;
        bool realPrompt = false;
    };
    std::vector<Found> found(msgs.size());
    for_ranges(msgs.size(), [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
            const Msg& m = msgs[i];
            Found& f = found[i];
            if (m.uuid) {
                f.uuid = graph_.find(*m.uuid);
                if (m.turnId) f.turn = graph_.find(*m.turnId);
                f.realPrompt = is_real_prompt(m, subagentFile_);
            }
            if (m.parentUuid) f.parent = graph_.find(*m.parentUuid);
        }
    });
    for (size_t i = 0; i < msgs.size(); ++i) {
        const Msg& m = msgs[i];
        const Found& f = found[i];
        if (m.uuid) {
            const uint32_t turn = !m.turnId ? kNone : f.turn != kNone ? f.turn : graph_.intern(*m.turnId);
            // A record already: adding it again would change nothing.
            Node& n = f.uuid != kNone && graph_.is_record(f.uuid) ? node(f.uuid) : message_node(*m.uuid);
            if (n.messages++ == 0) n.firstMessage = i;
            n.turn = turn;
            n.turnKnown = true;
            if (f.realPrompt) n.realPrompt = true;
        }
        if (auto l = launch_of(m, i)) launches_.push_back(std::move(*l));
        allTimed_ = allTimed_ && m.timestamp.has_value();
        anyCompact_ = anyCompact_ || m.metaKind == "compact";
        if (m.timestamp && *m.timestamp > maxTime_) maxTime_ = *m.timestamp;
        if (m.parentUuid && !(f.parent != kNone ? graph_.is_record(f.parent) : is_record(*m.parentUuid)))
            dangling_.insert(*m.parentUuid);
    }
    for (uint32_t n = 0; n < graph_.size(); ++n) {
        if (!graph_.is_record(n)) continue;
        const uint32_t p = graph_.parent(n);
        if (p != UuidGraph::kNone && !graph_.is_record(p)) dangling_.emplace(graph_.text(p));
    }
    count_ = msgs.size();
}

bool ClaudeFollower::is_record(std::string_view uuid) const {
    const uint32_t n = graph_.find(uuid);
    return n != UuidGraph::kNone && graph_.is_record(n);
}

Node& ClaudeFollower::node(uint32_t n) {
    if (n >= nodes_.size()) nodes_.resize(graph_.size());
    return nodes_[n];
}

Node& ClaudeFollower::message_node(std::string_view uuid) {
    graph_.add(uuid, std::nullopt);
    return node(graph_.find(uuid));
}

bool ClaudeFollower::adopt(Seed& seed, const std::optional<ClaudeTitleScan>& title) {
    if (seed.failed || seed.unterminatedTail || !seed.ids || !title) return false;
    if (title->device != seed.device || title->inode != seed.inode) return false;
    // A title from beyond the lines read is left to a full read.
    if (title->title && title->lineStart >= seed.endOffset) return false;
    auto file = open_regular_file(path_.str());
    if (!file || file->st.st_dev != seed.device || file->st.st_ino != seed.inode) return false;
    const uint64_t keep = std::min(seed.endOffset, kEndCheckBytes);
    std::string end(keep, '\0');
    uint64_t got = 0;
    if (!pread_fully(file->fd.get(), end.data(), keep, seed.endOffset - keep, got) || got != keep) return false;
    device_ = seed.device;
    inode_ = seed.inode;
    offset_ = seed.endOffset;
    endBytes_ = std::move(end);
    lines_ = seed.lines;
    stopped_ = seed.stopped;
    ids_ = std::move(seed.ids);
    lastRaw_ = std::move(seed.lastRaw);
    title_ = title->title;
    titleLine_ = title->lineStart;
    return true;
}

std::optional<std::string> ClaudeFollower::turn_of(std::string_view uuid) {
    // The walk of the full read: up the parents to the first real prompt, taking
    // a turn already found on the way; a loop or a missing parent gives none.
    constexpr uint32_t kNone = UuidGraph::kNone;
    std::vector<uint32_t> visited;
    std::unordered_set<uint32_t> seen;
    uint32_t cur = graph_.find(uuid);
    uint32_t turn = kNone;
    while (cur != kNone) {
        const Node& n = node(cur);
        if (n.realPrompt) {
            turn = cur;
            break;
        }
        const bool record = graph_.is_record(cur);
        if (record && n.turnKnown) {
            turn = n.turn;
            break;
        }
        if (!seen.insert(cur).second || !record) break;
        visited.push_back(cur);
        cur = graph_.parent(cur);
    }
    for (uint32_t v : visited) {
        nodes_[v].turn = turn;
        nodes_[v].turnKnown = true;
    }
    if (turn == kNone) return std::nullopt;
    return std::string(graph_.text(turn));
}

std::optional<SessionFollower::Step> ClaudeFollower::advance() {
    if (spent_) return std::nullopt;
    auto out = step();
    if (!out) spent_ = true;
    return out;
}

std::optional<SessionFollower::Step> ClaudeFollower::step() {
    auto file = open_regular_file(path_.str());
    if (!file) return std::nullopt;
    const uint64_t size = static_cast<uint64_t>(file->st.st_size);
    if (file->st.st_dev != device_ || file->st.st_ino != inode_ || size < offset_) return std::nullopt;

    // The bytes the last read ended on, then everything after them, with the
    // parser's padding behind.
    const uint64_t from = offset_ - endBytes_.size();
    const uint64_t want = size - from;
    std::unique_ptr<char[]> buf(new char[want + simdjson::SIMDJSON_PADDING]);
    std::memset(buf.get() + want, 0, simdjson::SIMDJSON_PADDING);
    uint64_t got = 0;
    if (!pread_fully(file->fd.get(), buf.get(), want, from, got) || got < endBytes_.size()) return std::nullopt;
    if (std::memcmp(buf.get(), endBytes_.data(), endBytes_.size()) != 0) return std::nullopt;
    std::memset(buf.get() + got, 0, static_cast<size_t>(want - got));
    const std::string_view fresh(buf.get() + endBytes_.size(), got - endBytes_.size());
    const uint64_t readEnd = offset_ + fresh.size();

    const size_t lastFeed = fresh.rfind('\n');
    const size_t whole = lastFeed == std::string_view::npos ? 0 : lastFeed + 1;
    thread_local simdjson::dom::parser parser;

    // A line still being written counts in a full read only if it already
    // parses or names a title; either way that read is left to the full path.
    const std::string_view tail = fresh.substr(whole);
    if (!tail.empty()) {
        if (claude_title_of_line(tail)) return std::nullopt;
        std::string_view t = tail;
        if (!stopped_ && !is_blank_line(t) && is_valid_utf8(t) && !parse_record_line(parser, t).error())
            return std::nullopt;
    }

    std::vector<Msg> added;
    ParentTable parents;
    std::vector<AgentLink> links;
    LineNotes notes;
    std::optional<std::string> newTitle;
    uint64_t newTitleLine = 0;
    bool stopped = stopped_;
    uint64_t lines = lines_;
    for (size_t pos = 0; pos < whole;) {
        const size_t feed = fresh.find('\n', pos);
        std::string_view line = fresh.substr(pos, feed - pos);
        const uint64_t lineStart = offset_ + pos;
        pos = feed + 1;
        if (auto t = claude_title_of_line(line); t && claude_title_line_in_tail(lineStart, readEnd)) {
            newTitle = std::move(t);
            newTitleLine = lineStart;
        }
        ++lines;
        if (stopped) continue;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!is_valid_utf8(line)) {
            stopped = true;
            continue;
        }
        if (is_blank_line(line)) continue;
        take_line(parser, line, lines, path_, added, lastRaw_ ? &*lastRaw_ : nullptr, parents, links, &notes);
        if (notes.joinedEarlier) return std::nullopt;
    }
    let_go_of_large_room(parser);

    // Nothing read before may depend on these lines: no uuid of theirs was
    // there already or named as a parent by an earlier record.
    for (const std::string& u : notes.addedUuids)
        if (is_record(u) || dangling_.contains(u)) return std::nullopt;

    // The order after a compaction: the new messages must all sort after the
    // ones known, else older messages move.
    const uint64_t base = count_;
    bool allTimed = allTimed_, anyCompact = anyCompact_;
    std::string maxTime = maxTime_;
    for (const Msg& m : added) {
        allTimed = allTimed && m.timestamp.has_value();
        anyCompact = anyCompact || m.metaKind == "compact";
    }
    const bool orderedBefore = base >= 2 && allTimed_ && anyCompact_;
    const bool orderedAfter = base + added.size() >= 2 && allTimed && anyCompact;
    if (orderedAfter) {
        if (base >= 2 && !orderedBefore) return std::nullopt;
        for (const Msg& m : added)
            if (base > 0 && *m.timestamp < maxTime_) return std::nullopt;
    } else if (orderedBefore) {
        return std::nullopt;
    }
    for (const Msg& m : added)
        if (m.timestamp && *m.timestamp > maxTime) maxTime = *m.timestamp;

    // From here on the step succeeds: fold the lines in.
    for (const auto& [uuid, parent] : parents) graph_.add(uuid, parent);
    for (const std::string& p : notes.parentRefs)
        if (!is_record(p)) dangling_.insert(p);
    std::optional<Msg> lastRaw;
    if (!added.empty()) lastRaw = added.back();

    for (size_t j = 0; j < added.size(); ++j) {
        Msg& m = added[j];
        ids_->assign(m);
        if (!m.uuid) continue;
        Node& n = message_node(*m.uuid);
        if (n.messages++ == 0) n.firstMessage = base + j;
        if (is_real_prompt(m, subagentFile_)) n.realPrompt = true;
    }
    for (Msg& m : added)
        if (m.uuid) m.turnId = turn_of(*m.uuid);

    link_subagent_results(added, links, path_, [&](const Msg& result, std::string_view toolId, size_t position) {
        // The launching call, as a message of this step or as an earlier launch.
        const Msg* launchMsg = nullptr;
        const Launch* launch = nullptr;
        size_t count = 0;
        const uint32_t p = result.parentUuid ? graph_.find(*result.parentUuid) : UuidGraph::kNone;
        const Node* parent = p != UuidGraph::kNone && graph_.is_record(p) ? &node(p) : nullptr;
        if (parent && parent->messages > 0) {
            if (parent->messages == 1) {
                const uint64_t at = parent->firstMessage;
                if (at >= base) {
                    if (is_subagent_launch(result, toolId, added[at - base])) launchMsg = &added[at - base];
                } else {
                    auto l = std::lower_bound(launches_.begin(), launches_.end(), at,
                                              [](const Launch& x, uint64_t p) { return x.position < p; });
                    if (l != launches_.end() && l->position == at && launches_for(result, toolId, *l)) launch = &*l;
                }
            }
        } else {
            for (const Launch& l : launches_) {
                if (count >= 2) break;
                if (launches_for(result, toolId, l)) {
                    ++count;
                    launch = &l;
                }
            }
            launchMsg = sole_launch_before(added, position, result, toolId, count);
            if (count != 1) launch = nullptr, launchMsg = nullptr;
        }
        if (launchMsg) return std::optional<bool>(launch_has_description(*launchMsg, toolId));
        if (launch) return std::optional<bool>(launch_described(*launch, toolId));
        return std::optional<bool>();
    });
    for (size_t j = 0; j < added.size(); ++j)
        if (auto l = launch_of(added[j], base + j)) launches_.push_back(std::move(*l));

    if (orderedAfter)
        std::stable_sort(added.begin(), added.end(),
                         [](const Msg& a, const Msg& b) { return *a.timestamp < *b.timestamp; });
    enrich_user_messages(added, true, true);

    allTimed_ = allTimed;
    anyCompact_ = anyCompact;
    maxTime_ = std::move(maxTime);
    if (lastRaw) lastRaw_ = std::move(lastRaw);
    count_ += added.size();
    stopped_ = stopped;
    lines_ = lines;
    const uint64_t newOffset = offset_ + whole;
    const uint64_t keep = std::min<uint64_t>(newOffset, kEndCheckBytes);
    // The kept end bytes lie in what was just read: it began with the old ones.
    endBytes_.assign(buf.get() + (newOffset - keep - from), keep);
    offset_ = newOffset;
    if (newTitle) {
        title_ = std::move(newTitle);
        titleLine_ = newTitleLine;
    } else if (title_ && !claude_title_line_in_tail(titleLine_, readEnd)) {
        title_.reset();
    }
    return Step{std::move(added), title_};
}

uint64_t ClaudeFollower::kept_bytes() const {
    constexpr uint64_t kEntry = 64;  // hash node, bucket and allocation overhead
    uint64_t total = sizeof(*this);
    total += graph_.kept_bytes() + nodes_.capacity() * sizeof(Node);
    for (const std::string& s : dangling_) total += kEntry + sizeof(s) + s.capacity();
    for (const Launch& l : launches_) {
        total += sizeof(Launch) + text_bytes(l.turnId);
        for (const std::string& t : l.toolIds) total += sizeof(t) + t.capacity();
    }
    if (ids_) total += ids_->kept_bytes();
    if (lastRaw_) {
        total += sizeof(Msg);
        for (const Block& b : lastRaw_->blocks)
            total += sizeof(Block) + text_bytes(b.text) + text_bytes(b.toolInput) + text_bytes(b.imageSrc()) +
                     text_bytes(b.filePath());
    }
    return total + endBytes_.capacity() + maxTime_.capacity() + text_bytes(title_);
}

}  // namespace

Result<FollowStart> start_claude_follow(const std::string& path) {
    auto follower = std::make_unique<ClaudeFollower>(path);
    claude_read::Seed seed;
    seed.onLinked = [&](const std::vector<Msg>& msgs) { follower->learn(seed, msgs); };
    auto messages = claude_read::read_session(path, &seed);
    if (!messages) return std::unexpected(messages.error());
    auto title = claude_session_title_scan(path);
    FollowStart out;
    out.messages = std::move(*messages);
    if (title) out.title = title->title;
    if (follower->adopt(seed, title)) out.follower = std::move(follower);
    return out;
}

}  // namespace tallow
