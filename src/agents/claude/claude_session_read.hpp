// The pieces of reading a Claude Code session that a reader of the whole file
// and a reader of what was appended to it share: taking one line, the turn of a
// message, and the seed that a full read leaves for following the file on.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <simdjson.h>

#include "agents/adapter.hpp"
#include "agents/model/identity.hpp"
#include "agents/model/transcript.hpp"

namespace tallow::claude_read {

using ParentTable = std::unordered_map<std::string, std::optional<std::string>>;

// The parent links of a whole file's records, for the full read: each text
// (a record's uuid or a parent it names) is kept once in one buffer and known
// by its number, so that a file of a million records costs neither a heap
// block per uuid nor a string copy per step of the walk up the parents.
class UuidGraph {
public:
    static constexpr uint32_t kNone = UINT32_MAX;

    // The record `uuid` with its parent (none: null or missing). The first
    // record of a uuid keeps it; true when this one was the first.
    bool add(std::string_view uuid, std::optional<std::string_view> parent);
    // The number of a text, kNone when it was never named.
    uint32_t find(std::string_view text) const;
    // The number of a text, named now when it was not.
    uint32_t intern(std::string_view text);
    // Room for about this many records (address space until it is used).
    void reserve(size_t records);
    std::string_view text(uint32_t n) const { return {buffer_.data() + nodes_[n].offset, nodes_[n].size}; }
    size_t size() const { return nodes_.size(); }
    // Whether a record carried this uuid, and the parent that first one named.
    bool is_record(uint32_t n) const { return nodes_[n].record; }
    uint32_t parent(uint32_t n) const { return nodes_[n].parent; }
    // Calls f(uuid, parent) for each record, parent none when null or missing.
    template <class F>
    void for_each_record(F&& f) const {
        for (uint32_t n = 0; n < nodes_.size(); ++n) {
            if (!nodes_[n].record) continue;
            const uint32_t p = nodes_[n].parent;
            f(text(n), p == kNone ? std::nullopt : std::optional<std::string_view>(text(p)));
        }
    }
    size_t records() const { return records_; }
    // Bytes held for the texts and links.
    size_t kept_bytes() const {
        return buffer_.capacity() + nodes_.capacity() * sizeof(Node) + slots_.capacity() * sizeof(uint32_t);
    }
    // The same links as a table of texts.
    ParentTable to_table() const;

private:
    struct Node {
        uint64_t offset = 0;
        uint32_t size = 0;
        uint32_t parent = kNone;
        bool record = false;
    };
    size_t slot_of(std::string_view text, size_t hash) const;
    void grow();
    void rehash(size_t slots);  // a power of two
    std::string buffer_;
    std::vector<Node> nodes_;
    std::vector<uint32_t> slots_;  // node numbers, kNone for free; a power of two long
    size_t records_ = 0;
};

struct AgentLink {
    size_t position;  // in the list the line's message went to
    std::string agentId;
};

// What one line did besides giving a message, for a reader that must know
// whether it touched what was read before it.
struct LineNotes {
    // A file attachment joined the message that preceded the list.
    bool joinedEarlier = false;
    // uuids this line added to the parent table, and one it found there already.
    std::vector<std::string> addedUuids;
    std::vector<std::string> repeatedUuids;
    // The parentUuid of a record that has a uuid or gives a message.
    std::vector<std::string> parentRefs;
};

bool is_blank_line(std::string_view line);

// Takes one line that is not blank, read at line number lineNo of `path`: its
// parent entry, a file attachment joining the last message (the list's last,
// or `before` while the list is empty), or its message with phase, source line
// and sub-agent link. `notes`, when given, learns what the line touched.
void take_line(simdjson::dom::parser& parser, std::string_view line, uint64_t lineNo, const SharedText& path,
               std::vector<Msg>& msgs, Msg* before, ParentTable& parents, std::vector<AgentLink>& links,
               LineNotes* notes);
// The same for the full read, its parents kept in a UuidGraph.
void take_line(simdjson::dom::parser& parser, std::string_view line, uint64_t lineNo, const SharedText& path,
               std::vector<Msg>& msgs, Msg* before, UuidGraph& parents, std::vector<AgentLink>& links,
               LineNotes* notes);

// The passes over the whole list that come after the lines, in the order a
// full read runs them.
void link_subagents(std::vector<Msg>& msgs, const std::vector<AgentLink>& links, const std::string& sessionPath);
// Whether the Task/Agent call `toolId` of the launching message describes its sub-agent.
bool launch_has_description(const Msg& launch, std::string_view toolId);
// For the result at `position` whose one tool result answers `toolId`: whether
// the one call that launched its sub-agent describes it; none when no call or
// more than one qualifies.
using LaunchFinder =
    std::function<std::optional<bool>(const Msg& result, std::string_view toolId, size_t position)>;
// What link_subagents does with the launches found by `describedLaunch`, for
// a reader that knows earlier launches its own way: each result of `links`
// with a valid agent id and a launch gets its sub-agent as a child, named by
// the sub-agent's sidecar label when its call gave no description.
void link_subagent_results(std::vector<Msg>& msgs, const std::vector<AgentLink>& links, const std::string& sessionPath,
                           const LaunchFinder& describedLaunch);
// The last launch of `toolId` for `result` among msgs[0, end), counting each
// into `found` until it reaches two (the result is then ambiguous).
const Msg* sole_launch_before(const std::vector<Msg>& msgs, size_t end, const Msg& result, std::string_view toolId,
                              size_t& found);
void order_after_compaction(std::vector<Msg>& msgs);
bool is_subagent_file(const std::string& path);

// What a full read of a session file leaves for following it on.
struct Seed {
    // Shown the messages after the sub-agent links, before the reordering.
    std::function<void(const std::vector<Msg>&)> onLinked;
    UuidGraph parents;
    std::unique_ptr<MessageIdAssigner> ids;
    std::optional<Msg> lastRaw;  // the last message as read, before any pass
    uint64_t lines = 0;
    uint64_t endOffset = 0;         // just after the last line ended by a line feed
    bool unterminatedTail = false;  // the file ends in a line without a line feed
    bool stopped = false;           // invalid UTF-8 ended the reading
    bool failed = false;            // a read error ended it
    dev_t device = 0;
    ino_t inode = 0;
};

// The lines of a session are parsed in blocks of about this many bytes, side
// by side.
constexpr size_t kSessionBlockBytes = size_t{1} << 20;

// read_claude_session, filling `seed` when given, of the lines that begin
// within the first `limit` bytes.
Result<std::vector<Msg>> read_session(const std::string& path, Seed* seed, uint64_t limit = UINT64_MAX,
                                      size_t blockBytes = kSessionBlockBytes);

}  // namespace tallow::claude_read
