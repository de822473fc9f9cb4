// Rows of the project list and the session list, filled the same way by every agent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/json_writer.hpp"

namespace tallow {

struct ProjectSummary {
    std::string dirName;
    std::string displayPath;
    uint64_t sessionCount = 0;
    uint64_t lastModified = 0;
    bool exists = false;
    bool bookmarked = false;
    std::optional<std::string> parentDirName;  // omitted when absent
    std::optional<std::string> worktreeName;   // omitted when absent
};

struct SessionSummary {
    std::string id;
    std::string fileName;
    std::string path;
    std::string title;
    std::optional<std::string> cwd;      // null when absent
    std::optional<std::string> created;  // null when absent
    uint64_t modified = 0;
    uint64_t size = 0;
    uint64_t messageCount = 0;
    std::optional<uint64_t> codexAppListRank;  // null in every row
    uint64_t codexAppListScanned = 0;
    uint64_t codexAppFirstPageSize = 50;
    uint64_t codexAppFirstPagePosition = 0;
    bool codexInternal = false;
    bool codexArchived = false;
};

struct SessionList {
    uint64_t total = 0;
    std::vector<SessionSummary> sessions;
};

// Compact JSON, keys in field order. cwd, created and codexAppListRank are
// written as null when absent; parentDirName and worktreeName are left out.
void write_json(JsonWriter& w, const ProjectSummary& v);
void write_json(JsonWriter& w, const SessionSummary& v);
void write_json(JsonWriter& w, const SessionList& v);
// The reply of list_projects: an array of rows.
void write_json(JsonWriter& w, const std::vector<ProjectSummary>& v);

}  // namespace tallow
