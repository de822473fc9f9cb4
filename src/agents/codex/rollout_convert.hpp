// One Codex rollout file (JSON Lines, plain or zstd) converted into transcript
// messages, record by record: turns and models, user and assistant messages
// (texts taken from the "event_msg" copies only), reasoning, plans, sub-agent
// activity, renames, tool calls paired with their results by call id, executed
// tools and applied patches. What a following file of the same thread
// continues from comes back with the messages.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "agents/adapter.hpp"
#include "agents/codex/items/json_access.hpp"
#include "agents/model/transcript.hpp"

namespace tallow {

// A user message held back until the prompt event that claims its images.
struct PendingUser {
    std::optional<std::string> uuid;
    TranscriptLocator sourceLocator;
};

struct RolloutConversion {
    std::optional<int64_t> session_start_ms;
    std::vector<Msg> messages;
    std::string prompt_title;
    std::vector<Block> pending_blocks;
    std::optional<std::string> thread_id;
    std::optional<PendingUser> pending_user;
    bool inline_title_reminder = false;
};

// Errors: "Failed to open session: {}" and "Failed to decode Codex session: {}".
// With `user_text_only`, the lines that give the user messages' texts nothing
// are passed over unparsed: those texts come out as in a full conversion, the
// rest of the list does not.
// With `limit`, only the lines that begin within the file's first `limit`
// bytes (uncompressed) are read, as if the file ended after them.
// A plain file read whole is read in blocks of about `block_bytes` (0: 1 MiB
// blocks from a file of 4 MiB on, a smaller one line by line on this thread),
// its lines parsed on the pool's threads; the result is the same.
Result<RolloutConversion> convert_rollout(const std::string& path, bool user_text_only = false,
                                          uint64_t limit = UINT64_MAX, std::size_t block_bytes = 0);

// What a rollout line can give the user messages' texts, read off its bytes.
enum class UserTextPart {
    // Nothing: tool calls and output, reasoning, assistant messages, metadata
    // (most of a rollout's bytes); no later line takes a user text from them.
    None,
    // No text of its own, but what the user texts need: a user-role message
    // (its texts are taken from the prompt event after it, its images join
    // that prompt), and the session's meta (the thread and start that a
    // reminder of a title given later in the title index goes by).
    Context,
    // Texts: a prompt, a completed item, a rename, or a line whose bytes do
    // not settle its kind.
    Text,
};
UserTextPart rollout_line_user_part(std::string_view line);

// Whether a rollout line, read off its bytes, is one the conversion passes
// over without a change (a line that is not JSON may be either). False when
// the bytes do not settle its kind, and when its first kinds are ones the
// conversion takes: a later repeat of a key that makes it one that changes
// nothing is then parsed, and changes nothing there.
bool rollout_line_changes_nothing(std::string_view line);

// A rollout converted line by line and kept going, for a file that grows: the
// messages are handed out as they come, and the converter's state (pending
// calls, the held-back user message, turns) stays for the lines after.
class RolloutStream {
public:
    explicit RolloutStream(const std::string& path);
    ~RolloutStream();
    RolloutStream(const RolloutStream&) = delete;
    RolloutStream& operator=(const RolloutStream&) = delete;

    // One line as read, its line ending included (the buffer may grow to hold
    // the parser's padding), numbered after the lines before; true when it
    // held a record (a blank line or one that does not parse is skipped).
    bool take_line(std::string& line);
    // The conversion's state; its messages are those not yet handed out.
    RolloutConversion& conversion();
    std::vector<Msg> take_messages();
    // A line taken since would have changed a message handed out before it
    // (a patch result or an executed tool on an earlier call, an image joining
    // an earlier path): the stream no longer matches a full conversion.
    bool changed_taken() const;
    // What the stream keeps, in bytes (an estimate).
    uint64_t kept_bytes() const;

private:
    friend Result<RolloutConversion> convert_rollout_into(const std::string&, RolloutStream&, uint64_t&, bool&,
                                                           std::size_t);
    friend RolloutConversion handed_out(RolloutStream&);
    struct State;
    std::unique_ptr<State> state_;
};

// convert_rollout through `stream`, which goes on after the file's lines: the
// bytes read, and whether the file's last line, without a line feed, held a
// record. `block_bytes` as for convert_rollout.
Result<RolloutConversion> convert_rollout_into(const std::string& path, RolloutStream& stream, uint64_t& read_bytes,
                                               bool& open_tail, std::size_t block_bytes = 0);

// Attributes tool runs inside a Code Mode cell (a call of the tool "exec") to
// that cell's call.
class CodeModeTracker {
public:
    void record_call(const std::string& call_id, std::string_view tool_name);
    void close_call(const std::string& call_id);
    void clear();

    std::unordered_set<std::string> open_exec_calls;
    std::unordered_set<std::string> exec_call_ids;
    std::unordered_set<std::string> open_other_calls;
};

std::optional<std::string> code_mode_parent_of(const CodeModeTracker& tracker, cj::Json object,
                                               std::string_view own_call_id);

// A tool call's input: a JSON text that parses is shown pretty-printed.
std::string tool_input_text(std::optional<cj::Json> value);
// A tool output: a text as it stands, any other value as compact JSON.
std::string output_value_text(std::optional<cj::Json> value);
bool patch_output_failed(std::string_view text);
// The quoted value after the first "path" and ":" of a tool input.
std::optional<std::string> quoted_path_arg(std::string_view text);

}  // namespace tallow
