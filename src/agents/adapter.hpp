// The one interface through which every history operation reaches an agent.
// Implementations are stateless singletons shared by every thread; any cache an
// implementation keeps sits behind its own lock.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "agents/model/input_line.hpp"
#include "agents/model/listing.hpp"
#include "agents/model/live_run.hpp"
#include "agents/model/prompt_mentions.hpp"
#include "agents/model/search_text.hpp"
#include "agents/model/transcript.hpp"
#include "agents/model/usage.hpp"
#include "util/history_path.hpp"

namespace tallow {

template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

// A command line of an agent's own command-line program.
struct CliCommand {
    std::string program;
    std::vector<std::string> args;
    std::string extra;  // left empty by every command line built here
    // Appends one argument and gives the command back, so command lines chain.
    [[nodiscard]] CliCommand arg(std::string a) && {
        args.push_back(std::move(a));
        return std::move(*this);
    }
    [[nodiscard]] CliCommand arg(std::string a) const& { return CliCommand(*this).arg(std::move(a)); }
    bool operator==(const CliCommand&) const = default;
};

inline constexpr std::string_view kNoSessionEditing = "Session editing is not available for this agent";

// What deleting a session would remove: its file, a second path (empty where
// the agent keeps a session as one file) and whether the session is a folder.
struct DeletePlan {
    std::string sessionPath;
    std::string secondPath;
    bool folder = false;
    bool operator==(const DeletePlan&) const = default;
};

// What the calls of one long request (a search asks about every session of an
// agent in turn) may share: one view of the agent's storage, taken when the
// batch is opened. A thread holds it through BatchScope; calls made on a thread
// that holds none read the storage afresh.
class AgentBatch {
public:
    virtual ~AgentBatch() = default;
    // Whether the search looks at the sessions' texts (one of ids only does
    // not): reads made ahead for its tests are wasted otherwise.
    bool reads_texts = true;
    // Called once the search's answer is settled, before the batch is let
    // go of (which may be never in a one-shot process): what the search
    // learned for later ones is kept here.
    virtual void finish() const {}
    // The history folders the batch's path checks resolved: every file a
    // search reads is checked, and most lie in a few folders.
    mutable CanonicalFolders canonicalFolders;
    // What the prompts' path probes found, for the same reason.
    mutable ProbedPaths probedPaths;
};

// Makes a batch the current one of this thread while the scope lives.
class BatchScope {
public:
    explicit BatchScope(const AgentBatch* batch)
        : previous_(current_),
          folders_(batch ? &batch->canonicalFolders : nullptr),
          probed_(batch ? &batch->probedPaths : nullptr) {
        current_ = batch;
    }
    ~BatchScope() { current_ = previous_; }
    BatchScope(const BatchScope&) = delete;
    BatchScope& operator=(const BatchScope&) = delete;
    static const AgentBatch* current() { return current_; }

private:
    static inline thread_local const AgentBatch* current_ = nullptr;
    const AgentBatch* previous_;
    CanonicalFolders::Scope folders_;
    ProbedPaths::Scope probed_;
};

// Follows one session file as it grows: what a full read learnt is kept, so
// that a later read converts only the bytes appended since and gives exactly
// the messages and title a full read would give then.
class SessionFollower {
public:
    virtual ~SessionFollower() = default;
    struct Step {
        std::vector<Msg> added;  // the messages after the ones known, in order
        std::optional<std::string> title;
    };
    // Reads what was appended since the last read. None when the files changed
    // in any other way, or the appended bytes change what was read before:
    // the follower is then spent and the session must be read in full.
    virtual std::optional<Step> advance() = 0;
    // The same, told the session's storage files as the caller listed them
    // just now, so that the follower need not list them again.
    virtual std::optional<Step> advance(const std::vector<std::string>& files) {
        (void)files;
        return advance();
    }
    // What the follower keeps between reads, in bytes (an estimate).
    virtual uint64_t kept_bytes() const = 0;
};

// A full read of a session with its title, and the follower that goes on from
// it (none when the session cannot be followed from what was read).
struct FollowStart {
    std::vector<Msg> messages;
    std::optional<std::string> title;
    std::unique_ptr<SessionFollower> follower;
};

class AgentAdapter {
public:
    virtual ~AgentAdapter() = default;

    virtual std::string agent_id() const = 0;
    virtual Result<std::vector<ProjectSummary>> list_projects(bool includeInternal, bool includeArchived) const = 0;
    virtual Result<SessionList> list_sessions(const std::string& projectKey, uint64_t offset, uint64_t limit,
                                              bool includeInternal, bool includeArchived) const = 0;
    virtual Result<std::vector<Msg>> read_session(const std::string& path) const = 0;
    virtual Result<SessionTranscript> read_child_session(const std::string& parentPath,
                                                         const std::string& childThreadId) const = 0;
    // The start of read_session, to show while the whole session is read: the
    // messages of the storage's first `bytes` bytes, read as if the session
    // ended there; an agent that cannot read a part reads it whole.
    virtual Result<std::vector<Msg>> read_session_head(const std::string& path, uint64_t bytes) const {
        (void)bytes;
        return read_session(path);
    }
    // The leaf id does not change what is read.
    virtual Result<std::vector<Msg>> read_session_at(const std::string& path,
                                                     const std::optional<std::string>& leafId) const;
    virtual Result<std::string> session_tree(const std::string& path) const;
    virtual Result<std::string> export_raw_session() const;
    // Session editing. Nothing in the program calls these yet; each changes
    // the agent's files only inside its history root, and a failure leaves the
    // session as it was. An agent that does not offer one fails with
    // kNoSessionEditing.
    virtual Status rename_session(const std::string& path, const std::string& name) const;
    virtual Result<std::string> fork_session(const std::string& projectDir, const std::string& sessionId,
                                             const std::string& title) const;
    virtual Result<std::string> fork_at_prompt(const std::string& projectDir, const std::string& sessionId,
                                               const std::string& title, uint64_t promptIndex) const;
    // The operations below up to user_input_line describe running the agent's
    // own program; nothing runs it yet. The defaults say nothing: no title, the
    // bare program, no commands, every line ignored, no image.
    virtual std::string display_title(const std::string& path) const;
    virtual CliCommand resume_command(const std::string& sessionId) const;
    virtual std::optional<std::string> missing_history_notice(const std::string& a, const std::string& b) const;
    virtual CliCommand cli_program() const;
    virtual Result<std::vector<CommandEntry>> list_commands(const std::string& cwd) const;
    virtual std::optional<CliCommand> live_run_args(const std::optional<std::string>& sessionId,
                                                    const std::string& permissionMode,
                                                    const std::optional<std::string>& model,
                                                    const std::optional<std::string>& effort, bool fork) const;
    virtual std::optional<CliCommand> exec_args(const std::optional<std::string>& sessionId, const std::string& prompt,
                                                const std::string& mode, const std::optional<std::string>& model,
                                                const std::optional<std::string>& effort) const;
    // The image source of one content item of the agent's own input format.
    virtual std::optional<std::string> image_block(simdjson::dom::element item) const;
    virtual LiveRunEvent parse_stream_event(const std::string& line) const;
    virtual int input_mode() const = 0;
    virtual std::string user_input_line(const std::string& text, const std::vector<InputImage>& images) const;
    virtual Result<TokenUsage> session_usage(const std::string& path) const = 0;
    virtual TokenUsage message_usage(const std::string& path) const;
    virtual Result<std::optional<std::string>> last_prompt(const std::string& path) const = 0;
    virtual Result<std::vector<UsageTurn>> usage_records(const std::string& path) const = 0;
    virtual Result<std::vector<SessionSummary>> list_all_sessions(const std::string& projectKey) const;
    virtual std::vector<SessionSummary> list_subagent_summaries(const std::string& path) const;
    virtual uint64_t change_stamp(const std::string& path) const = 0;
    virtual bool contains_any(const std::string& path, const std::string& needle) const = 0;
    // The searchable texts of the session's messages as read_session gives
    // them; an agent may read them without building the rest of each message.
    virtual Result<std::vector<SearchTextEntry>> read_search_texts(const std::string& path) const;
    // For a session that a search found `q` (prepared) in: read_search_texts,
    // or, where the agent can tell that nothing after it changes the messages
    // before it, only the texts up to the first that holds `q` (`complete`
    // false: such a list answers no other query).
    virtual Result<SearchTexts> read_search_hit_texts(const std::string& path, std::string_view q) const;
    virtual std::vector<std::string> storage_files(const std::string& path) const = 0;
    virtual std::optional<std::string> session_title(const std::string& path) const = 0;
    // Folders whose trees, at any depth, decide which storage files the session
    // has: while no entry in them is created, removed or renamed, its list stays
    // what it was. Empty: the list can change otherwise, and is asked for anew.
    virtual std::vector<std::filesystem::path> storage_file_trees(const std::string& path) const {
        (void)path;
        return {};
    }
    // Whether a file created in those trees is written far enough to be listed
    // as it will stay.
    virtual bool storage_file_settled(const std::filesystem::path& created) const {
        (void)created;
        return true;
    }
    // read_session and session_title together, plus a follower; none when the
    // agent cannot follow its sessions (then read_session is the way).
    virtual std::optional<Result<FollowStart>> start_follow(const std::string& path) const {
        (void)path;
        return std::nullopt;
    }
    virtual Status check_editable(const std::string& path) const;
    virtual Result<DeletePlan> delete_plan(const std::string& path) const;
    virtual Status validate_restore_target(const std::string& target, const std::string& expected, bool flag) const;
    virtual Status delete_session(const std::string& path) const;
    // Within a search batch, list_sessions may answer rows that only name the
    // session file (path, id, size and time), so that sessions a search never
    // gets to cost nothing; the search completes each row it tests through this.
    // None: the row is complete as listed.
    virtual std::optional<SessionSummary> complete_session_row(const SessionSummary& row) const {
        (void)row;
        return std::nullopt;
    }
    // Within a search batch, list_projects may answer rows whose displayPath
    // and exists are not resolved yet (resolving reads a session file of every
    // project); the search completes the rows of the projects it answers hits
    // in through this. None: the row is complete as listed.
    virtual std::optional<ProjectSummary> complete_project_row(const ProjectSummary& row) const {
        (void)row;
        return std::nullopt;
    }
    // A batch for the calls of one search for `query` (prepared), or none when
    // the agent has nothing worth sharing between them.
    virtual std::shared_ptr<AgentBatch> open_batch(std::string_view query) const {
        (void)query;
        return nullptr;
    }
};

// "claude" or "codex", exactly; anything else fails with "Unknown agent: {name}".
Result<const AgentAdapter*> agent_for(const std::string& name);

}  // namespace tallow
