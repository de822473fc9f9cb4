// The session rows of sub-agent transcripts, for the statistics: those of one
// session, and those of a whole project together with its sessions. Listings
// never enter a link; every path passes the history path check first.
#include <sys/stat.h>

#include <filesystem>

#include "agents/claude/claude_listing.hpp"
#include "agents/claude/claude_subagents.hpp"
#include "util/dirs.hpp"
#include "util/history_path.hpp"
#include "util/text.hpp"

namespace tallow {

namespace fs = std::filesystem;

namespace {

// Neither a folder nor a link, judged from the listing entry.
bool is_listed_file(const fs::directory_entry& e) {
    std::error_code ec;
    const fs::file_status st = e.symlink_status(ec);
    return !ec && !fs::is_directory(st) && !fs::is_symlink(st);
}

bool is_jsonl(const fs::path& p) { return p.extension() == ".jsonl"; }

// The path check of the files listed in one folder, made once for all of
// them: a file that is no link, named in a folder whose canonical path lies in
// the canonical history root, lies there too. What is left to each file is
// its name (a whole UTF-8 path ending in ".jsonl"). A whole project's rows
// are listed before a statistics run's first progress, and two canonical
// paths a file cost more than the rest of its row.
class FolderCheck {
public:
    explicit FolderCheck(const fs::path& folder) {
        auto root = agent_history_root("claude");
        if (!root) return;
        std::error_code ec;
        const fs::path canonicalRoot = fs::canonical(*root, ec);
        if (ec) return;
        const fs::path canonicalFolder = fs::canonical(folder, ec);
        inside_ = !ec && is_path_inside(canonicalRoot, canonicalFolder);
    }
    // Whether the listed file `p` (neither a folder nor a link) passes
    // validate_history_path.
    bool passes(const fs::path& p) const {
        return inside_ && is_jsonl(p) && is_valid_utf8(p.native());
    }

private:
    bool inside_ = false;
};

// Appends the row of a listed transcript when the path check lets it through.
void append_checked(std::vector<SessionSummary>& rows, const fs::path& p, const FolderCheck& check) {
    if (check.passes(p)) rows.push_back(summarize_claude_session(p.native()));
}

void append_subagent_rows(std::vector<SessionSummary>& rows, const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    const FolderCheck check(folder);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (is_listed_file(*it) && is_jsonl(it->path())) append_checked(rows, it->path(), check);
    }
}

}  // namespace

std::vector<SessionSummary> claude_subagent_summaries(const std::string& sessionPath) {
    std::vector<SessionSummary> rows;
    const fs::path sessionFolder = fs::path(sessionPath).replace_extension();
    const fs::path subagents = sessionFolder / "subagents";
    if (!is_real_folder(sessionFolder) || !is_real_folder(subagents)) return rows;
    append_subagent_rows(rows, subagents);
    return rows;
}

Result<std::vector<SessionSummary>> claude_all_sessions(const std::string& projectKey) {
    auto root = agent_history_root("claude");
    if (!root) return std::unexpected(root.error());
    std::error_code ec;
    const fs::path folder = join_relative(*root, projectKey);
    fs::directory_iterator it(folder, ec);
    if (ec) return std::unexpected("Failed to read session directory: " + os_error_text(ec));
    const FolderCheck check(folder);
    std::vector<SessionSummary> rows;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code sec;
        const fs::file_status st = it->symlink_status(sec);
        if (sec || fs::is_symlink(st)) continue;
        if (fs::is_directory(st)) {
            const fs::path subagents = it->path() / "subagents";
            if (is_real_folder(subagents)) append_subagent_rows(rows, subagents);
        } else if (is_jsonl(it->path())) {
            append_checked(rows, it->path(), check);
        }
    }
    return rows;
}

}  // namespace tallow
