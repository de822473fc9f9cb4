#include "agents/codex/codex_follow.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "agents/codex/items/json_parse.hpp"
#include "agents/codex/post_passes.hpp"
#include "agents/codex/session_read.hpp"
#include "agents/codex/storage/codex_db.hpp"
#include "agents/codex/storage/rollout_access.hpp"
#include "agents/codex/storage/state_db.hpp"
#include "agents/codex/storage/storage_files.hpp"
#include "agents/codex/storage/rollout_discovery.hpp"
#include "util/dirs.hpp"
#include "util/regular_file.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tallow {

namespace fs = std::filesystem;

std::optional<std::string> codex_state_title(const fs::path& codex_home, const std::string& path) {
    auto row = find_state_thread(codex_home, path);
    if (!row || !*row || (*row)->title.empty()) return std::nullopt;
    return (*row)->title;
}

namespace {

// How many bytes before the end of the last line read must still be there
// unchanged for the file to count as only grown.
constexpr uint64_t kEndCheckBytes = 64;

constexpr std::string_view kQuestionTool = "request_user_input_async";
constexpr std::string_view kReplyOpen = "<send_user_message_question_reply>";

// A file as one metadata read sees it; absent files compare equal to each other.
struct FileId {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    uint64_t size = 0;
    int64_t modified_ns = 0;
    bool operator==(const FileId&) const = default;
};

FileId file_id(const fs::path& p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return {};
    return FileId{true, st.st_dev, st.st_ino, static_cast<uint64_t>(st.st_size),
                  int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// The newest state database and its write-ahead log: the title is asked of
// the database again only when one of them changed.
std::vector<FileId> state_db_ids(const fs::path& home) {
    std::vector<FileId> out;
    if (auto db = find_latest_db(home, kStateDbPrefix)) {
        out.push_back(file_id(*db));
        out.push_back(file_id(fs::path(db->native() + "-wal")));
    }
    return out;
}

// Whether a message takes part in the linking of question replies.
bool touches_questions(const Msg& m) {
    for (const Block& b : m.blocks) {
        if (b.kind == "tool_use" && b.toolName && *b.toolName == kQuestionTool) return true;
        if (b.text && b.text->find(kReplyOpen) != std::string::npos) return true;
    }
    return false;
}

class CodexFollower final : public SessionFollower {
public:
    CodexFollower(std::string path, CodexReadSeed seed) : path_(std::move(path)), seed_(std::move(seed)) {}

    // Takes the state of the files after the read; false when it cannot be
    // followed from there.
    bool adopt(const FileId& lastBefore, const FileId& index, std::vector<FileId> db, std::optional<std::string> title);

    std::optional<Step> advance() override {
        std::vector<std::string> files;
        for (const fs::path& p : session_storage_files(seed_.home, path_)) files.push_back(p.string());
        return advance(files);
    }
    std::optional<Step> advance(const std::vector<std::string>& files) override {
        if (spent_) return std::nullopt;
        auto out = step(files);
        if (!out) spent_ = true;
        return out;
    }
    uint64_t kept_bytes() const override;

private:
    std::optional<Step> step(const std::vector<std::string>& files);
    fs::path index_path() const { return seed_.home / "session_index.jsonl"; }

    std::string path_;
    CodexReadSeed seed_;
    bool spent_ = false;
    std::vector<FileId> earlierIds_;  // the files before the last
    FileId index_;
    std::vector<FileId> db_;
    std::optional<std::string> title_;
    std::optional<std::string> threadId_;
    std::optional<int64_t> startMs_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    uint64_t offset_ = 0;   // just after the last whole line read
    std::string endBytes_;  // the bytes before offset_, as read
};

// The thread's facts over all its files: the earlier files' first, else the last's.
RolloutConversion merged_header(const RolloutConversion& earlier, const RolloutConversion& last) {
    RolloutConversion h = conversion_header(earlier);
    if (!h.thread_id) h.thread_id = last.thread_id;
    if (!h.session_start_ms) h.session_start_ms = last.session_start_ms;
    if (h.prompt_title.empty()) h.prompt_title = last.prompt_title;
    h.inline_title_reminder = h.inline_title_reminder || last.inline_title_reminder;
    return h;
}

bool CodexFollower::adopt(const FileId& lastBefore, const FileId& index, std::vector<FileId> db,
                          std::optional<std::string> title) {
    if (!seed_.usable || !seed_.stream || seed_.files.empty() || !lastBefore.exists) return false;
    for (size_t i = 0; i + 1 < seed_.files.size(); ++i) earlierIds_.push_back(file_id(seed_.files[i]));
    auto file = open_regular_file(seed_.files.back());
    if (!file || file->st.st_dev != lastBefore.device || file->st.st_ino != lastBefore.inode) return false;
    if (static_cast<uint64_t>(file->st.st_size) < seed_.last_bytes) return false;
    const uint64_t keep = std::min(seed_.last_bytes, kEndCheckBytes);
    std::string end(keep, '\0');
    uint64_t got = 0;
    if (!pread_fully(file->fd.get(), end.data(), keep, seed_.last_bytes - keep, got) || got != keep) return false;
    const RolloutConversion header = merged_header(seed_.earlier, seed_.stream->conversion());
    threadId_ = header.thread_id;
    startMs_ = header.session_start_ms;
    device_ = lastBefore.device;
    inode_ = lastBefore.inode;
    offset_ = seed_.last_bytes;
    endBytes_ = std::move(end);
    index_ = index;
    db_ = std::move(db);
    title_ = std::move(title);
    return true;
}

std::optional<SessionFollower::Step> CodexFollower::step(const std::vector<std::string>& files) {
    // The same files, the earlier ones untouched, the title index unchanged.
    if (files.size() != seed_.files.size()) return std::nullopt;
    for (size_t i = 0; i < files.size(); ++i)
        if (files[i] != seed_.files[i].string()) return std::nullopt;
    for (size_t i = 0; i < earlierIds_.size(); ++i)
        if (!(file_id(seed_.files[i]) == earlierIds_[i])) return std::nullopt;
    if (!(file_id(index_path()) == index_)) return std::nullopt;

    auto file = open_regular_file(seed_.files.back());
    if (!file) return std::nullopt;
    const uint64_t size = static_cast<uint64_t>(file->st.st_size);
    if (file->st.st_dev != device_ || file->st.st_ino != inode_ || size < offset_) return std::nullopt;
    // The bytes the last read ended on, then everything after them.
    const uint64_t from = offset_ - endBytes_.size();
    const uint64_t want = size - from;
    std::string buf(want, '\0');
    uint64_t got = 0;
    if (!pread_fully(file->fd.get(), buf.data(), want, from, got) || got < endBytes_.size()) return std::nullopt;
    buf.resize(got);
    if (std::memcmp(buf.data(), endBytes_.data(), endBytes_.size()) != 0) return std::nullopt;
    const std::string_view fresh = std::string_view(buf).substr(endBytes_.size());
    const size_t lastFeed = fresh.rfind('\n');
    const size_t whole = lastFeed == std::string_view::npos ? 0 : lastFeed + 1;

    // A last line still being written counts in a full read when it already
    // holds a record: that is left to the full path. One that does not parse
    // (cut inside a value or a character) is skipped there too.
    const std::string_view tail = fresh.substr(whole);
    if (!trim_white_space(tail).empty() && parse_json_line(scratch_parser(ParserSlot::Line), trim_white_space(tail)))
        return std::nullopt;

    RolloutStream& stream = *seed_.stream;
    std::string line;
    for (size_t pos = 0; pos < whole;) {
        const size_t feed = fresh.find('\n', pos);
        line.assign(fresh.substr(pos, feed + 1 - pos));
        pos = feed + 1;
        const bool record = stream.take_line(line);
        // The held-back user message closed the list: a record after it may
        // change it or go before it.
        if (record && seed_.pending) return std::nullopt;
    }
    if (stream.changed_taken()) return std::nullopt;

    const RolloutConversion& conv = stream.conversion();
    const RolloutConversion header = merged_header(seed_.earlier, conv);
    // The identities of every message hang on the thread id; the reminder on
    // the thread's facts.
    if (header.thread_id != threadId_ || header.session_start_ms != startMs_) return std::nullopt;
    SessionIndex one;
    if (header.thread_id && seed_.index_entry) one.emplace(*header.thread_id, *seed_.index_entry);
    if (title_reminder_time(header, one) != seed_.reminder_at) return std::nullopt;

    std::vector<Msg> batch = stream.take_messages();
    const bool grew = !batch.empty();  // before the held-back message, as the reminder sees them
    if (seed_.reminder_at && seed_.reminder_last && !batch.empty()) {
        // The reminder stays last unless the first new message comes after it.
        std::optional<int64_t> t;
        if (batch.front().timestamp) t = parse_timestamp_ms(*batch.front().timestamp);
        if (!t || *t <= *seed_.reminder_at) return std::nullopt;
    }
    bool pendingNow = seed_.pending;
    if (!seed_.pending && conv.pending_user) {
        Msg m;
        m.role = "user";
        m.blocks = conv.pending_blocks;
        m.uuid = conv.pending_user->uuid;
        m.sourceLocator = conv.pending_user->sourceLocator;
        batch.push_back(std::move(m));
        pendingNow = true;
    }
    for (const Msg& m : batch)
        if (touches_questions(m)) return std::nullopt;
    for (const Msg& m : batch)
        for (const Block& b : m.blocks)
            if (!b.childThreadIds().empty()) return std::nullopt;

    // Reasoning recorded twice: a copy of one read before goes, unless it
    // would have replaced that one's unavailable text.
    std::map<std::pair<std::string, std::optional<std::string>>, size_t> local;
    std::vector<Msg> added;
    added.reserve(batch.size());
    for (Msg& m : batch) {
        if (is_merged_reasoning(m)) {
            auto key = std::make_pair(std::string(*m.uuid), m.turnId);
            if (auto it = seed_.reasoning.find(key); it != seed_.reasoning.end()) {
                if (it->second && m.blocks[0].text) return std::nullopt;
                continue;
            }
            if (auto it = local.find(key); it != local.end()) {
                Msg& kept = added[it->second];
                if (kept.blocks[0].thinkingUnavailable == std::optional<bool>(true) && m.blocks[0].text) {
                    kept.blocks = std::move(m.blocks);
                    kept.sourceLocator = std::move(m.sourceLocator);
                }
                continue;
            }
            local.emplace(std::move(key), added.size());
        }
        added.push_back(std::move(m));
    }

    // From here on the step succeeds: fold the lines in.
    for (auto& [key, at] : local)
        seed_.reasoning.emplace(key, added[at].blocks[0].thinkingUnavailable == std::optional<bool>(true));
    if (seed_.reminder_at && grew) seed_.reminder_last = false;
    seed_.pending = pendingNow;
    for (Msg& m : added) seed_.ids->assign(m);
    enrich_each_message(added);

    std::vector<FileId> db = state_db_ids(seed_.home);
    if (db != db_) {
        title_ = codex_state_title(seed_.home, path_);
        db_ = std::move(db);
    }

    const uint64_t newOffset = offset_ + whole;
    const uint64_t keep = std::min<uint64_t>(newOffset, kEndCheckBytes);
    endBytes_.assign(buf.data() + (newOffset - keep - from), keep);
    offset_ = newOffset;
    return Step{std::move(added), title_};
}

uint64_t CodexFollower::kept_bytes() const {
    uint64_t total = sizeof(*this) + endBytes_.capacity() + path_.capacity() + seed_.identity.capacity();
    for (const fs::path& p : seed_.files) total += sizeof(p) + p.native().capacity();
    if (seed_.stream) total += seed_.stream->kept_bytes();
    if (seed_.ids) total += seed_.ids->kept_bytes();
    for (const auto& [key, v] : seed_.reasoning)
        total += 64 + sizeof(key) + key.first.capacity() + (key.second ? key.second->capacity() : 0);
    if (title_) total += title_->capacity();
    return total;
}

}  // namespace

Result<FollowStart> start_codex_follow(const std::string& path) {
    CodexReadSeed seed;
    auto home = codex_home();
    // What the follower compares later is taken before the read, so that a
    // change during the read shows then.
    FileId index, lastBefore;
    std::vector<FileId> db;
    // One walk of the home (every rollout's first line) finds the thread's
    // files for this and for the read: a click on a session waited on two.
    std::optional<CodexHomeSnapshot> snapshot;
    if (home) {
        index = file_id(*home / "session_index.jsonl");
        db = state_db_ids(*home);
        if (!has_codex_locator_prefix(path)) {
            snapshot.emplace(*home);
            if (auto files = snapshot->thread_rollout_files(path); files && !files->empty())
                lastBefore = file_id(files->back());
        }
    }
    auto messages = read_codex_session_for_display(path, snapshot ? &*snapshot : nullptr, nullptr, nullptr, &seed);
    if (!messages) return std::unexpected(messages.error());
    FollowStart out;
    out.messages = std::move(*messages);
    if (!home) return out;
    out.title = codex_state_title(*home, path);
    auto follower = std::make_unique<CodexFollower>(path, std::move(seed));
    if (follower->adopt(lastBefore, index, std::move(db), out.title)) out.follower = std::move(follower);
    return out;
}

}  // namespace tallow
