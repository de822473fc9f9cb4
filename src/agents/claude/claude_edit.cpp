/*
 * Renames, forks and deletes session files that hold one JSON record per line. A rename appends to
 * the file, a fork builds its whole text in memory before a new file is written, and a delete
 * unlinks the file through its open folder. Both fork entry points pass fork_with a callback that
 * turns the source text into the fork's text, while fork_with finds, reads and checks the source
 * and writes the result. Rename and delete have validate_history_path accept the path before they
 * change anything. No state is kept between calls, and failures come back as values carrying a
 * message.
 */
#include "agents/claude/claude_edit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "agents/claude/claude_projects.hpp"
#include "agents/claude/claude_record.hpp"
#include "agents/model/prompt_mentions.hpp"
#include "util/dirs.hpp"
#include "util/file_write.hpp"
#include "util/history_path.hpp"
#include "util/json_value.hpp"
#include "util/json_writer.hpp"
#include "util/jsonl_reader.hpp"
#include "util/regular_file.hpp"
#include "util/text.hpp"
#include "util/text_session.hpp"
#include "util/uuid.hpp"

namespace tallow {

namespace fs = std::filesystem;

namespace {

// Used for every refusal by fork_place, so a source outside the projects root reads the same to
// the caller as a missing one.
constexpr std::string_view kForkSourceMissing = "源会话文件不存在，无法 fork";

// The members are written in the order given here, so `key` must sort before "sessionId" for the
// record to have sorted keys like the rewritten ones; "customTitle" and "agentName" both do.
std::string title_record(std::string_view key, std::string_view title, std::string_view sessionId,
                         std::string_view type) {
    JsonWriter w;
    w.begin_object().key(key).string(title).key("sessionId").string(sessionId).key("type").string(type).end_object();
    return w.take();
}

// Call this once per record in file order with the same `ids`, which maps each old uuid to its new
// one and grows as records pass.
void rewrite_record(JsonWriter& w, simdjson::dom::element record, const std::string& newId,
                    std::unordered_map<std::string, std::string>& ids) {
    simdjson::dom::object object;
    // A line may be valid JSON without being an object, such as a number or an array; it has no
    // ids to change and is written back as it is.
    if (record.get(object) != simdjson::SUCCESS) {
        write_json_value(w, record);
        return;
    }
    // A repeated key counts by its last value, as after a round trip through a map.
    std::map<std::string_view, simdjson::dom::element> members;
    // The map also gives the sorted key order of the output. Its keys and values point into the
    // parser's document, so they must be used before the next line is parsed.
    for (auto field : object) members.insert_or_assign(field.key, field.value);
    std::map<std::string_view, std::string> replaced;
    // Looked up before this record's own uuid is added, so a reference to itself or to a later
    // record keeps the old id. A null or other non-string value is left alone too.
    for (std::string_view key : {"parentUuid", "leafUuid"}) {
        auto it = members.find(key);
        std::string_view old;
        if (it == members.end() || it->second.get(old) != simdjson::SUCCESS) continue;
        if (auto mapped = ids.find(std::string(old)); mapped != ids.end()) replaced[key] = mapped->second;
    }
    if (auto it = members.find("uuid"); it != members.end()) {
        std::string_view old;
        if (it->second.get(old) == simdjson::SUCCESS) {
            // The fork's own id came from the same generator just before, so
            // it does not fail here.
            std::string fresh = random_uuid_v4().value();
            // When a uuid occurs twice, the second record gets another new id, and references
            // after it follow that later one.
            ids[std::string(old)] = fresh;
            replaced["uuid"] = std::move(fresh);
        }
    }
    // Replaced whatever its type, but not added to a record that lacks it.
    if (members.contains("sessionId")) replaced["sessionId"] = newId;
    // With "a" already mapped to "x", {"uuid":"b","parentUuid":"a"} comes out as
    // {"parentUuid":"x","uuid":fresh}, and "b" is now mapped for the records that follow.
    w.begin_object();
    for (const auto& [key, value] : members) {
        w.key(key);
        if (auto it = replaced.find(key); it != replaced.end())
            w.string(it->second);
        else
            write_json_value(w, value);
    }
    w.end_object();
}

// The session file of a fork's source and the folder its copy goes to, both
// canonical and inside the projects root; none when either would lie outside
// it or the source does not exist.
struct ForkPlace {
    fs::path source;
    fs::path folder;
};

std::optional<ForkPlace> fork_place(const std::string& projectDir, const std::string& sessionId) {
    auto root = claude_projects_dir();
    if (!root) return std::nullopt;
    std::error_code ec;
    // The root is resolved as well, because a root reached through a link would otherwise not
    // match the resolved paths compared with it.
    const fs::path canonical_root = fs::canonical(*root, ec);
    if (ec) return std::nullopt;
    // An absolute projectDir would replace the root in this join and one with ".." could climb out
    // of it, which is why the checks below work on the resolved paths and not on these.
    const fs::path folder_path = *root / projectDir;
    const fs::path source_path = folder_path / (sessionId + ".jsonl");
    const fs::path source = fs::canonical(source_path, ec);
    if (ec || !is_path_inside(canonical_root, source)) return std::nullopt;
    // Resolved from projectDir and not taken from `source`, which may be a link into another
    // project's folder; the copy goes to the project that was named.
    const fs::path folder = fs::canonical(folder_path, ec);
    if (ec || !is_path_inside(canonical_root, folder)) return std::nullopt;
    return ForkPlace{source, folder};
}

Result<std::string> fork_with(const std::string& projectDir, const std::string& sessionId,
                              const std::function<Result<std::string>(std::string_view, const std::string&)>& make) {
    auto place = fork_place(projectDir, sessionId);
    if (!place) return std::unexpected(std::string(kForkSourceMissing));
    // Made before the text is built, since the same id goes into the records and becomes the new
    // file's name.
    const std::optional<std::string> fresh = random_uuid_v4();
    if (!fresh) return std::unexpected(std::string("写入 fork 会话失败: no random bytes for a session id"));
    const std::string& newId = *fresh;

    auto file = open_regular_file(place->source);
    if (!file) return std::unexpected("读取源会话失败: " + os_error_text(file.error().err));
    std::string text;
    // The size is only a hint for the allocation; the loop reads until the end of the file, so
    // bytes added since the open are taken too.
    text.reserve(static_cast<size_t>(file->st.st_size));
    char buf[1 << 16];
    while (true) {
        const ssize_t n = ::read(file->fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected("读取源会话失败: " + os_error_text(errno));
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    // One bad byte anywhere refuses the whole fork, rather than a single line being dropped or
    // altered.
    if (!is_valid_utf8(text)) return std::unexpected(std::string("读取源会话失败: stream did not contain valid UTF-8"));

    // Runs before anything is written, so a callback's error, such as a prompt that is not found,
    // leaves no file behind.
    auto fork = make(text, newId);
    if (!fork) return std::unexpected(fork.error());
    // The mask passes on the source's permission bits, so a source with mode 0600 asks for 0600 on
    // the copy, and drops the file type and set-id bits.
    auto written = write_new_file(place->folder, newId + ".jsonl", *fork, file->st.st_mode & 0777);
    if (!written) return std::unexpected("写入 fork 会话失败: " + written.error());
    return newId;
}

// Sets "name" in every registry file of the session; files that cannot be
// read, parsed or written are passed over.
void update_registry(const std::string& sessionId, const std::string& name) {
    auto home = home_dir();
    if (!home) return;
    const fs::path dir = *home / ".claude" / "sessions";
    std::error_code ec;
    // The error_code forms keep a missing or unreadable folder from throwing; the loop then just
    // ends.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path path = it->path();
        if (path.extension() != ".json") continue;
        // Only the registry's own files: a link could lead anywhere.
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        auto file = open_regular_file(path);
        if (!file) continue;
        std::string text;
        char buf[1 << 14];
        ssize_t n;
        while ((n = ::read(file->fd.get(), buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
        // After a failed read the text may be cut short, and it must not be written back over the
        // file.
        if (n < 0) continue;
        auto value = nlohmann::json::parse(text, nullptr, false);
        if (value.is_discarded() || !value.is_object()) continue;
        auto id = value.find("sessionId");
        // The type is tested before get_ref, which throws when the value is not a string.
        if (id == value.end() || !id->is_string() || id->get_ref<const std::string&>() != sessionId) continue;
        // Adds the member or overwrites it; the other members are kept when the file is written
        // back.
        value["name"] = name;
        (void)replace_regular_file(path, json_compact_sorted(value));
    }
}

}  // namespace

std::string custom_title_record(std::string_view title, std::string_view sessionId) {
    return title_record("customTitle", title, sessionId, "custom-title");
}

std::string agent_name_record(std::string_view title, std::string_view sessionId) {
    return title_record("agentName", title, sessionId, "agent-name");
}

// "a.jsonl.jsonl" gives "a", and a file named just ".jsonl" gives an empty id as well.
std::string claude_session_id_of(const std::string& path) {
    std::string name = fs::path(path).filename().native();
    if (name.empty() || !is_valid_utf8(name)) return {};
    while (name.ends_with(".jsonl")) name.resize(name.size() - 6);
    return name;
}

std::string write_claude_fork(std::string_view text, const std::string& newId, std::string_view title) {
    simdjson::dom::parser parser;
    std::unordered_map<std::string, std::string> ids;
    JsonWriter w;
    for (std::string_view line : text_lines(text)) {
        if (trim_white_space(line).empty()) continue;
        // The parser is reused for each line, so a record has to be written out before the next
        // one is parsed.
        auto record = parse_record_line(parser, line, false);
        if (record.error()) {
            w.raw_bytes(line);
        } else {
            rewrite_record(w, record.value_unsafe(), newId, ids);
        }
        // Written even if the source's last line had no line feed, so the title records below
        // start on a line of their own.
        w.raw_bytes("\n");
    }
    // Title records copied from the source stand earlier in the text, so a reader that takes the
    // last title finds the fork's.
    const std::string name = validate_session_name(title).value_or("fork");
    w.raw_bytes(custom_title_record(name, newId));
    w.raw_bytes("\n");
    w.raw_bytes(agent_name_record(name, newId));
    w.raw_bytes("\n");
    return w.take();
}

Status claude_rename_session(const std::string& path, const std::string& name) {
    auto trimmed = validate_session_name(name);
    if (!trimmed) return std::unexpected(trimmed.error());
    if (auto guard = validate_history_path("claude", path); !guard) return std::unexpected(guard.error());
    // The id comes from the file's name, not from the records inside it.
    const std::string id = claude_session_id_of(path);
    const std::string title = custom_title_record(*trimmed, id);
    const std::string agent = agent_name_record(*trimmed, id);
    // Both records in one append: either the session gets both, or neither.
    if (auto appended = append_jsonl_entries(path, {title, agent}); !appended)
        return std::unexpected(appended.error());
    if (auto home = home_dir(); !home) return std::unexpected(home.error());
    // Comes after the append, so the registry does not take a name that the session file refused.
    update_registry(id, *trimmed);
    return {};
}

// Unlike a rename, a title that does not validate is no error here, because write_claude_fork
// falls back to its default.
Result<std::string> claude_fork_session(const std::string& projectDir, const std::string& sessionId,
                                        const std::string& title) {
    return fork_with(projectDir, sessionId, [&](std::string_view text, const std::string& newId) -> Result<std::string> {
        return write_claude_fork(text, newId, title);
    });
}

// promptIndex counts from 0. With two prompts, 1 keeps everything before the second, 0 keeps only
// what precedes the first, and 2 is an error.
Result<std::string> claude_fork_at_prompt(const std::string& projectDir, const std::string& sessionId,
                                          const std::string& title, uint64_t promptIndex) {
    return fork_with(projectDir, sessionId, [&](std::string_view text, const std::string& newId) -> Result<std::string> {
        simdjson::dom::parser parser;
        std::string prefix;
        uint64_t prompts = 0;
        for (std::string_view line : text_lines(text)) {
            if (auto record = parse_record_line(parser, line, false); !record.error()) {
                auto msg = claude_record_to_msg(record.value_unsafe());
                if (msg && is_real_prompt(*msg, false)) {
                    // Returns before this line joins the prefix, so the chosen prompt itself is
                    // left out of the fork.
                    if (prompts == promptIndex) return write_claude_fork(prefix, newId, title);
                    ++prompts;
                }
            }
            // Lines that do not parse or are no prompt still reach this point and are kept; only
            // blank ones are dropped.
            if (trim_white_space(line).empty()) continue;
            prefix += line;
            prefix += '\n';
        }
        return std::unexpected(std::string("源会话中找不到要编辑的用户提问"));
    });
}

Status claude_check_editable(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(std::string("Session file does not exist"));
    if (fs::path(path).extension() != ".jsonl") return std::unexpected(std::string("Not a JSONL file"));
    return validate_history_path("claude", path);
}

// Changes nothing on disk. claude_delete_session makes its own plan, so the checks run again at
// the time of deletion.
Result<DeletePlan> claude_delete_plan(const std::string& path) {
    if (auto ok = claude_check_editable(path); !ok) return std::unexpected(ok.error());
    return DeletePlan{path, {}, false};
}

Status claude_delete_session(const std::string& path) {
    auto plan = claude_delete_plan(path);
    if (!plan) return std::unexpected(plan.error());
    auto root = claude_projects_dir();
    if (!root) return std::unexpected(root.error());
    std::error_code ec;
    const fs::path canonical_root = fs::canonical(*root, ec);
    if (ec) return std::unexpected("History directory unavailable: " + os_error_text(ec));
    // The file is removed through its canonical folder, so that what is
    // checked is what goes; the session itself must be a regular file, not a
    // link (the link's target was checked, the link is what would go).
    const fs::path given(plan->sessionPath);
    // Only the parent is resolved; resolving the whole path would follow a link in the last part
    // and hide it from the check below. A bare file name has no parent and means the current
    // folder.
    const fs::path folder = fs::canonical(given.has_parent_path() ? given.parent_path() : fs::path("."), ec);
    if (ec) return std::unexpected("Failed to delete session: " + os_error_text(ec));
    if (!is_path_inside(canonical_root, folder))
        return std::unexpected(std::string("Session is outside this agent's history root"));
    // The check and the unlink both go through this descriptor, so they act on the same folder
    // even if its path is renamed or replaced in between.
    const int dirfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return std::unexpected("Failed to delete session: " + os_error_text(errno));
    const std::string name = given.filename().native();
    struct stat st {};
    // The failing branches set this instead of returning, so the descriptor is closed on every
    // path and errno is read before the close can change it.
    Status result;
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        result = std::unexpected("Failed to delete session: " + os_error_text(errno));
    else if (!S_ISREG(st.st_mode))
        result = std::unexpected(std::string("Failed to delete session: Not a regular file"));
    else if (::unlinkat(dirfd, name.c_str(), 0) != 0)
        result = std::unexpected("Failed to delete session: " + os_error_text(errno));
    ::close(dirfd);
    if (!result) return result;
    // A project folder left empty goes too, but never the projects root.
    if (folder != canonical_root) ::rmdir(folder.c_str());
    return {};
}

}  // namespace tallow
