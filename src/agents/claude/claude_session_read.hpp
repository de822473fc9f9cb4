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

// The passes over the whole list that come after the lines, in the order a
// full read runs them.
void link_subagents(std::vector<Msg>& msgs, const std::vector<AgentLink>& links);
// The one tool result of a message that has exactly one, with a tool id.
const Block* single_tool_result(const Msg& m);
void order_after_compaction(std::vector<Msg>& msgs);
bool is_subagent_file(const std::string& path);

// What a full read of a session file leaves for following it on.
struct Seed {
    // Shown the messages after the sub-agent links, before the reordering.
    std::function<void(const std::vector<Msg>&)> onLinked;
    ParentTable parents;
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

// read_claude_session, filling `seed` when given.
Result<std::vector<Msg>> read_session(const std::string& path, Seed* seed);

}  // namespace tallow::claude_read
