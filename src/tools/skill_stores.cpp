/*
 * Finds the Skill stores of the agents and the shared ones under the home folder, and reports the
 * state of their entries. discover_skill_stores merges candidate folders by path, drops those
 * outside the allowed roots, then lists each remaining store and sorts its entries. A real folder
 * must pass the installed-Skill check to be listed, while a link is kept even when it is broken,
 * with the reason in its health. The write_json functions render the result.
 */
#include "tools/skill_stores.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "tools/skill_guards.hpp"
#include "util/dirs.hpp"

namespace tallow {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxHops = 16;

struct Candidate {
    fs::path path;
    std::vector<std::string> agents;
    ConfigScope scope;
    ConfigOrigin origin;
};

// A folder named twice becomes one candidate with both agents; the first caller's scope stays.
// Origin can only change to `own`, and that bars the store from being main, since canBeMain needs
// `shared`. A null agent marks a store that belongs to no agent.
void add_store_candidate(std::vector<Candidate>& list, const fs::path& path, const char* agent, ConfigScope scope,
                         ConfigOrigin origin) {
    for (auto& c : list) {
        if (!same_managed_path(c.path.native(), path.native())) continue;
        if (agent != nullptr && std::find(c.agents.begin(), c.agents.end(), agent) == c.agents.end())
            c.agents.emplace_back(agent);
        if (origin == ConfigOrigin::own) c.origin = ConfigOrigin::own;
        return;
    }
    list.push_back({path, agent ? std::vector<std::string>{agent} : std::vector<std::string>{}, scope, origin});
}

bool is_link(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// True for a dangling link too, as the entry itself is there. A hop's `exists` therefore speaks of
// that one destination, not of the rest of the chain.
bool own_metadata(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

bool is_folder_following(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

// An unreadable or missing folder gives an empty list, which the caller shows as a store without
// entries. "." and ".." are included.
std::vector<std::string> list_names(const fs::path& dir) {
    std::vector<std::string> names;
    std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
    if (!d) return names;
    while (dirent* e = ::readdir(d.get())) names.emplace_back(e->d_name);
    return names;
}

// Follows a link entry hop by hop and gives its state.
void classify_link(SkillRef& ref, const fs::path& entry, const std::vector<fs::path>& roots) {
    std::vector<fs::path> targets;
    fs::path current = entry;
    std::optional<fs::path> final;
    // `final` is set only on reaching something that exists and is not a link. A hop that cannot
    // be resolved or a missing destination leaves it empty, which means "broken" below.
    while (targets.size() < kMaxHops) {
        if (is_link(current)) {
            auto next = resolve_link_hop(current, roots);
            if (!next) break;
            targets.push_back(*next);
            current = *next;
            continue;
        }
        struct stat st {};
        if (::stat(current.c_str(), &st) == 0) final = current;
        break;
    }
    // `from` points into `targets`, which must not grow any more at this stage.
    const fs::path* from = &entry;
    for (const auto& t : targets) {
        ref.hops.push_back({path_text(*from), path_text(t), own_metadata(t)});
        from = &t;
    }
    // Sixteen hops count as a cycle without looking for a repeated path: a -> b -> a fills the
    // list, and so does a straight chain of 16 links. With 15 links the end is still found.
    if (targets.size() == kMaxHops) {
        ref.health = {"cyclic", std::nullopt};
        return;
    }
    // The detail names the first destination that is absent: for a -> b -> gone it is "gone", as b
    // itself exists. If all recorded hops exist, the entry's own path is used.
    if (!final) {
        std::string detail = ref.path;
        for (const auto& h : ref.hops)
            if (!h.exists) {
                detail = h.to;
                break;
            }
        ref.health = {"broken", detail};
        return;
    }
    if (!is_folder_following(*final)) {
        ref.health = {"notADirectory", canonical_text(*final)};
        return;
    }
    // The end is an existing folder here, yet it still reads "broken" when the check refuses it;
    // the detail then gives the folder, not a missing path.
    if (!check_installed_skill(*final, roots)) {
        ref.health = {"broken", canonical_text(*final)};
        return;
    }
    ref.health = {"linked", std::nullopt};
    ref.resolved = canonical_text(*final);
}

}  // namespace

// A path that does not resolve comes back as given, so the result is not proof that it exists.
std::string canonical_text(const fs::path& p) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(p.c_str(), nullptr), &std::free);
    return path_text(real ? fs::path(real.get()) : p);
}

std::expected<fs::path, std::string> default_main_store() {
    auto home = home_dir();
    if (!home) return home;
    return *home / ".agents" / "skills";
}

// Stops at the first store that is refused; the later ones are not looked at.
std::expected<void, std::string> check_extra_stores(const ToolScope& scope, const std::vector<std::string>& extras) {
    const auto roots = tool_scope_roots(scope);
    for (const auto& text : extras) {
        auto path = resolve_user_path(text);
        if (!path) return std::unexpected(std::string("Invalid Skill store"));
        if (auto ok = check_store_in_scope(*path, roots); !ok) return ok;
    }
    return {};
}

DiscoveredStores discover_skill_stores(const ToolScope& scope) {
    // Agents go first and shared folders second, so a folder an agent already named keeps that
    // agent's scope and origin. This order is also the order of the stores in the result.
    std::vector<Candidate> candidates;
    for (const char* agent : {"claude", "codex"}) {
        auto stores = tool_paths_for(agent)->skill_stores(scope.project);
        if (!stores) continue;
        for (const auto& s : *stores) add_store_candidate(candidates, s.path, agent, s.scope, s.origin);
    }
    std::vector<fs::path> shared;
    if (extend_home_joined(shared, {".agents/skills", ".skills-manager/skills", ".cc-switch/skills"}))
        for (const auto& p : shared) add_store_candidate(candidates, p, nullptr, ConfigScope::user, ConfigOrigin::shared);

    const auto roots = tool_scope_roots(scope);
    DiscoveredStores out;
    for (const auto& c : candidates) {
        // A store that is a link, or is reached through one, is left out.
        if (!check_store_in_scope(c.path, roots)) continue;
        SkillStore store;
        store.path = path_text(c.path);
        store.agents = c.agents;
        store.scope = c.scope;
        store.origin = c.origin;
        // A store whose folder is missing is still reported, with exists false and zero counts.
        store.exists = is_folder_following(c.path);
        store.canBeMain = c.scope == ConfigScope::user && c.origin == ConfigOrigin::shared;
        std::vector<SkillRef> refs;
        for (const auto& name : list_names(c.path)) {
            if (name.starts_with('.')) continue;  // ".", "..", ".git", ".DS_Store"
            const fs::path entry = join_relative(c.path, name);
            if (!check_store_path(entry, roots, true)) continue;
            SkillRef ref;
            ref.path = path_text(entry);
            ref.store = store.path;
            ref.agents = c.agents;
            ref.reachedBy = c.agents;
            if (is_link(entry)) {
                classify_link(ref, entry, roots);
            } else {
                // Plain files and folders that are no Skill are left out before counting, unlike
                // links, which are counted in any state.
                if (!check_installed_skill(entry, roots)) continue;
                ref.health = {"realDir", std::nullopt};
                ref.resolved = canonical_text(entry);
            }
            // total is links plus realDirs, and broken is a part of links that includes "cyclic"
            // and "notADirectory". Two real folders, two good links and one cyclic link give 5, 3,
            // 2 and 1.
            ++store.total;
            if (ref.health.state == "realDir") {
                ++store.realDirs;
            } else {
                ++store.links;
                if (ref.health.state != "linked") ++store.broken;
            }
            refs.push_back(std::move(ref));
        }
        // Listing order is arbitrary; sorting by path keeps the result the same from one run to
        // the next.
        std::stable_sort(refs.begin(), refs.end(), [](const SkillRef& a, const SkillRef& b) { return a.path < b.path; });
        out.stores.push_back(std::move(store));
        for (auto& r : refs) out.refs.push_back(std::move(r));
    }
    return out;
}

namespace {

void strings(JsonWriter& w, const std::vector<std::string>& v) {
    w.begin_array();
    for (const auto& s : v) w.string(s);
    w.end_array();
}

}  // namespace

void write_json(JsonWriter& w, const SkillStore& v) {
    w.begin_object();
    w.key("path").string(v.path);
    w.key("agents");
    strings(w, v.agents);
    w.key("scope").string(json_name(v.scope));
    w.key("origin").string(json_name(v.origin));
    w.key("exists").boolean(v.exists);
    w.key("total").uint(v.total);
    w.key("links").uint(v.links);
    w.key("realDirs").uint(v.realDirs);
    w.key("broken").uint(v.broken);
    w.key("canBeMain").boolean(v.canBeMain);
    w.end_object();
}

// An absent detail is left out altogether, while an absent `resolved` is written as null.
void write_json(JsonWriter& w, const SkillRef& v) {
    w.begin_object();
    w.key("path").string(v.path);
    w.key("store").string(v.store);
    w.key("agents");
    strings(w, v.agents);
    w.key("reachedBy");
    strings(w, v.reachedBy);
    w.key("health").begin_object();
    w.key("state").string(v.health.state);
    if (v.health.detail) w.key("detail").string(*v.health.detail);
    w.end_object();
    w.key("hops").begin_array();
    for (const auto& h : v.hops) {
        w.begin_object();
        w.key("from").string(h.from);
        w.key("to").string(h.to);
        w.key("exists").boolean(h.exists);
        w.end_object();
    }
    w.end_array();
    w.key("resolved");
    if (v.resolved) w.string(*v.resolved);
    else w.null();
    w.end_object();
}

}  // namespace tallow
