// Skill store discovery: every store the two agents read for the workspace and
// the shared home stores, each store's entries with their state, and link
// chains followed one hop at a time. Only reads; never fails: what does not
// qualify is left out.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tools/guards.hpp"
#include "tools/tool_paths.hpp"
#include "util/json_writer.hpp"

namespace tallow {

struct SkillStore {
    std::string path;
    std::vector<std::string> agents;
    ConfigScope scope = ConfigScope::user;
    ConfigOrigin origin = ConfigOrigin::own;
    bool exists = false;
    uint64_t total = 0;
    uint64_t links = 0;
    uint64_t realDirs = 0;
    uint64_t broken = 0;
    bool canBeMain = false;
    bool operator==(const SkillStore&) const = default;
};

// "realDir", "linked", "broken", "cyclic", "notADirectory" (and the copy states,
// never produced); detail only for the states that carry one.
struct RefHealth {
    std::string state;
    std::optional<std::string> detail;
    bool operator==(const RefHealth&) const = default;
};

struct LinkHop {
    std::string from;
    std::string to;
    bool exists = false;
    bool operator==(const LinkHop&) const = default;
};

struct SkillRef {
    std::string path;
    std::string store;
    std::vector<std::string> agents;
    std::vector<std::string> reachedBy;
    RefHealth health;
    std::vector<LinkHop> hops;
    std::optional<std::string> resolved;
    bool operator==(const SkillRef&) const = default;
};

struct DiscoveredStores {
    std::vector<SkillStore> stores;
    std::vector<SkillRef> refs;  // store by store, each store's in path order
};

DiscoveredStores discover_skill_stores(const ToolScope& scope);

// Store paths typed by the user: each must be one of the allowed stores.
std::expected<void, std::string> check_extra_stores(const ToolScope& scope, const std::vector<std::string>& extras);

// home/".agents"/"skills".
std::expected<std::filesystem::path, std::string> default_main_store();

// The canonical path's text, or the path's own text when it cannot be made.
std::string canonical_text(const std::filesystem::path& p);

void write_json(JsonWriter& w, const SkillStore& v);
void write_json(JsonWriter& w, const SkillRef& v);

}  // namespace tallow
