/*
 * Builds the Skill list for a workspace from the stores and entries that discovery returns.
 * Entries are grouped by their last path component, the real folders behind them are pooled, and
 * each distinct folder is walked and risk-scanned in parallel. The summaries then go back to the
 * groups, which get their badges, risk, description and the agents that reach each entry; totals
 * and the suggested main store come last. The worker threads write to one shared vector, each to
 * its own slot. The write_json functions turn the finished result into JSON.
 */
#include "tools/skill_inventory.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>

#include <tbb/parallel_for.h>

#include "tools/skill_frontmatter.hpp"
#include "tools/skill_guards.hpp"
#include "util/dirs.hpp"

namespace tallow {

namespace fs = std::filesystem;

namespace {

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

bool leads_to_folder(const std::string& text) {
    struct stat st {};
    return ::stat(text.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The canonical parent joined with the name; the text itself without both.
std::string entry_identity(const std::string& text) {
    // Only the parent is made canonical: resolving the whole path would turn a link into its
    // target, and the hops of a chain could no longer be told apart.
    fs::path p(text);
    if (!p.has_parent_path() || !p.has_filename() || p.parent_path() == p) return path_text(p);
    return path_text(fs::path(canonical_text(p.parent_path())) / p.filename());
}

bool body_reaching(const SkillRef& r) {
    return (r.health.state == "realDir" || r.health.state == "linked") && r.resolved.has_value();
}

}  // namespace

// Trailing slashes are dropped first, so "/a/b/" gives "b". For "/" nothing follows the slash and
// the whole text comes back.
std::string entry_name_text(const std::string& text) {
    size_t end = text.size();
    while (end > 1 && text[end - 1] == '/') --end;
    size_t slash = text.rfind('/', end - 1);
    if (slash == std::string::npos) return text.substr(0, end);
    std::string name = text.substr(slash + 1, end - slash - 1);
    return name.empty() ? text : name;
}

void list_body_files(const fs::path& root, const fs::path& folder, size_t depth, std::vector<SkillFileEntry>& files,
                     bool& truncated) {
    // The body itself is depth 0, so a folder at depth 8 is still read and one at depth 9 marks
    // the list as cut short.
    if (depth > kBodyDepthLimit || files.size() >= kBodyFileLimit) {
        truncated = true;
        return;
    }
    std::unique_ptr<DIR, DirCloser> d(::opendir(folder.c_str()));
    if (!d) {
        truncated = true;
        return;
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d.get())) {
        std::string_view n(e->d_name);
        if (n != "." && n != "..") names.emplace_back(n);
    }
    // The names are held in memory and the handle closed before going deeper, so the walk keeps
    // one folder open at a time whatever the depth.
    d.reset();
    for (const auto& name : names) {
        // Exactly 400 files do not count as truncated by themselves; the flag is set when one more
        // name, even a link, is still waiting.
        if (files.size() >= kBodyFileLimit) {
            truncated = true;
            return;
        }
        const fs::path entry = folder / name;
        struct stat st {};
        if (::lstat(entry.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
        if (S_ISDIR(st.st_mode)) {
            if (name != ".git") list_body_files(root, entry, depth + 1, files, truncated);
            continue;
        }
        const std::string& r = root.native();
        std::string rel = entry.native();
        // With root "/s/a", "/s/a/x/y.md" becomes "x/y.md". The slash test keeps a sibling such as
        // "/s/ab/y.md" from losing part of its name.
        if (rel.size() > r.size() + 1 && rel.starts_with(r) && rel[r.size()] == '/') rel = rel.substr(r.size() + 1);
        files.push_back({path_text(rel), static_cast<uint64_t>(st.st_size)});
    }
}

SkillBody summarize_skill_body(const std::vector<std::string>& stores, const std::string& body) {
    SkillBody out;
    std::vector<SkillFileEntry> files;
    list_body_files(body, body, 0, files, out.truncated);
    std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    out.files = files.size();
    uint64_t latest = 0;
    for (const auto& f : files) {
        out.bytes += f.bytes;
        const fs::path full = join_relative(body, f.path);
        struct stat st {};
        // Newest file time in whole milliseconds: 5 s and 250,000,000 ns give 5250. Times before
        // 1970 are passed over because the result is unsigned.
        if (::stat(full.c_str(), &st) == 0 && st.st_mtim.tv_sec >= 0)
            latest = std::max<uint64_t>(latest, uint64_t(st.st_mtim.tv_sec) * 1000 + uint64_t(st.st_mtim.tv_nsec) / 1'000'000);
        auto scan = scan_file_risk(f.path, full);
        // A file the scan skipped could hide a risk, so the body is reported as incomplete even
        // when its list is whole.
        if (scan.skipped) out.truncated = true;
        for (const auto& finding : scan.findings) out.risk = std::max(out.risk, finding.level);
    }
    if (latest > 0) out.modified = latest;
    out.path = path_text(body);
    // Only a body whose parent text equals a store text gets a store; one deeper inside a store,
    // or outside them, is left without.
    const fs::path p(body);
    if (p.has_parent_path()) {
        const std::string parent = path_text(p.parent_path());
        for (const auto& s : stores)
            if (s == parent) {
                out.store = s;
                break;
            }
    }
    return out;
}

std::vector<std::string> skill_bodies_of(const std::vector<SkillRef>& refs) {
    std::vector<std::string> out;
    for (const auto& r : refs)
        if (body_reaching(r) && leads_to_folder(*r.resolved) && std::find(out.begin(), out.end(), *r.resolved) == out.end())
            out.push_back(*r.resolved);
    std::sort(out.begin(), out.end());
    return out;
}

// Picks the body that most entries resolve to, then the one with more files, then the smaller
// path. Two bodies with 2 entries each and 3 against 5 files give the second. The path as last
// test makes the choice independent of the order of bodies.
std::optional<std::string> primary_body(const std::vector<SkillRef>& refs, const std::vector<SkillBody>& bodies) {
    const SkillBody* best = nullptr;
    size_t best_count = 0;
    for (const auto& b : bodies) {
        size_t count = 0;
        for (const auto& r : refs)
            if (r.resolved && *r.resolved == b.path) ++count;
        const bool better = best == nullptr || count > best_count ||
                            (count == best_count && (b.files > best->files || (b.files == best->files && b.path < best->path)));
        if (better) {
            best = &b;
            best_count = count;
        }
    }
    if (best == nullptr) return std::nullopt;
    return best->path;
}

std::vector<SkillHealth> analyze_skill_health(const std::vector<SkillRef>& refs, const std::vector<std::string>& stores) {
    std::map<std::string, std::vector<SkillRef>> groups;  // byte order of the names
    for (const auto& r : refs) groups[entry_name_text(r.path)].push_back(r);

    std::vector<std::string> all_bodies;
    std::map<std::string, std::vector<std::string>> group_bodies;
    for (const auto& [name, entries] : groups) {
        auto bodies = skill_bodies_of(entries);
        all_bodies.insert(all_bodies.end(), bodies.begin(), bodies.end());
        group_bodies[name] = std::move(bodies);
    }
    // Entries with different names may lead to one folder, so the list is made unique across
    // groups before the costly walk.
    std::sort(all_bodies.begin(), all_bodies.end());
    all_bodies.erase(std::unique(all_bodies.begin(), all_bodies.end()), all_bodies.end());
    // Sized up front so each task writes its own slot without a lock. The vector must not be
    // resized later, because by_text keeps pointers into it.
    std::vector<SkillBody> summaries(all_bodies.size());
    tbb::parallel_for(size_t(0), all_bodies.size(), [&](size_t i) { summaries[i] = summarize_skill_body(stores, all_bodies[i]); });
    std::map<std::string, const SkillBody*> by_text;
    for (size_t i = 0; i < all_bodies.size(); ++i) by_text[all_bodies[i]] = &summaries[i];

    std::vector<SkillHealth> out;
    for (auto& [name, entries] : groups) {
        // Who reaches each entry: its own agents, then those of the entries
        // whose chain passes through it or ends at it.
        std::vector<std::pair<const SkillRef*, std::vector<std::string>>> targets;
        // targets points into entries, so entries must stay in place until the agents have been
        // worked out.
        for (const auto& r : entries) {
            if (!body_reaching(r)) continue;
            std::vector<std::string> t;
            for (const auto& h : r.hops) t.push_back(entry_identity(h.to));
            t.push_back(*r.resolved);
            targets.emplace_back(&r, std::move(t));
        }
        std::vector<std::vector<std::string>> reached(entries.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            // If claude's entry links to a real folder that is codex's own entry, the folder's
            // entry gets codex and then claude, while the link keeps claude alone. Own agents come
            // first and no agent is added twice.
            auto& by = reached[i];
            by = entries[i].agents;
            const std::string identity = entry_identity(entries[i].path);
            for (const auto& [r, t] : targets) {
                if (std::find(t.begin(), t.end(), identity) == t.end()) continue;
                for (const auto& a : r->agents)
                    if (std::find(by.begin(), by.end(), a) == by.end()) by.push_back(a);
            }
        }
        for (size_t i = 0; i < entries.size(); ++i) entries[i].reachedBy = std::move(reached[i]);

        SkillHealth h;
        h.name = name;
        for (const auto& b : group_bodies[name]) h.bodies.push_back(*by_text[b]);
        auto any = [&](auto pred) { return std::any_of(entries.begin(), entries.end(), pred); };
        // Counts distinct real folders, so two links to one folder are no duplicate.
        if (h.bodies.size() >= 2) h.badges.emplace_back("duplicate");
        if (any([](const SkillRef& r) { return r.hops.size() > 1; })) h.badges.emplace_back("twoHop");
        if (any([](const SkillRef& r) { return r.health.state == "cyclic"; })) h.badges.emplace_back("cyclic");
        if (any([](const SkillRef& r) { return r.health.state == "broken"; })) h.badges.emplace_back("broken");
        if (any([](const SkillRef& r) { return r.health.state.starts_with("copy"); })) h.badges.emplace_back("copyStale");
        for (const auto& b : h.bodies) {
            h.risk = std::max(h.risk, b.risk);
            h.truncated = h.truncated || b.truncated;
        }
        // The description comes from the front matter of the primary body alone; without such a
        // body or a readable block it stays unset.
        if (auto primary = primary_body(entries, h.bodies))
            if (auto fm = read_skill_frontmatter(*primary)) h.description = fm->description;
        h.refs = std::move(entries);
        out.push_back(std::move(h));
    }
    return out;
}

SkillScan skill_inventory(const ToolScope& scope) {
    auto found = discover_skill_stores(scope);
    std::vector<std::string> store_texts;
    for (const auto& s : found.stores) store_texts.push_back(s.path);
    SkillScan scan;
    scan.skills = analyze_skill_health(found.refs, store_texts);
    for (const auto& s : scan.skills) {
        auto has = [&](std::string_view b) { return std::find(s.badges.begin(), s.badges.end(), b) != s.badges.end(); };
        ++scan.summary.total;
        // A true test adds 1. A Skill with several badges counts once under each, so these counts
        // can add up to more than total.
        scan.summary.broken += has("broken");
        scan.summary.twoHop += has("twoHop");
        scan.summary.duplicate += has("duplicate");
        scan.summary.cyclic += has("cyclic");
        scan.summary.copyStale += has("copyStale");
    }
    auto home = home_dir();
    auto main_store = default_main_store();
    scan.home = home ? path_text(*home) : std::string();
    scan.defaultMain = main_store ? path_text(*main_store) : std::string();
    const SkillStore* best = nullptr;
    for (const auto& s : found.stores) {
        // A store that is missing, cannot be main or holds no real folder is no candidate. With 4
        // real folders in each of two stores the smaller path wins; with no candidate the default
        // store is suggested.
        if (!s.exists || !s.canBeMain || s.realDirs == 0) continue;
        if (best == nullptr || s.realDirs > best->realDirs || (s.realDirs == best->realDirs && s.path < best->path)) best = &s;
    }
    scan.suggestedMain = best ? best->path : scan.defaultMain;
    // Moved after suggestedMain is set, because best points into found.stores.
    scan.stores = std::move(found.stores);
    return scan;
}

std::expected<SkillScan, std::string> scan_skills(const std::optional<std::string>& cwd, const std::vector<std::string>& extra) {
    auto scope = resolve_tool_scope(cwd);
    if (!scope) return std::unexpected(scope.error());
    if (auto ok = check_extra_stores(*scope, extra); !ok) return std::unexpected(ok.error());
    return skill_inventory(*scope);
}

void write_json(JsonWriter& w, const SkillBody& v) {
    w.begin_object();
    w.key("path").string(v.path);
    // An unset store or time is written as null, so readers find the same keys in each body.
    w.key("store");
    if (v.store) w.string(*v.store);
    else w.null();
    w.key("files").uint(v.files);
    w.key("bytes").uint(v.bytes);
    w.key("modified");
    if (v.modified) w.uint(*v.modified);
    else w.null();
    w.key("risk").string(json_name(v.risk));
    w.key("truncated").boolean(v.truncated);
    w.end_object();
}

// Writes members without opening or closing an object; the caller must have one open around the
// call.
void write_name_refs_bodies(JsonWriter& w, const std::string& name, const std::vector<SkillRef>& refs,
                            const std::vector<SkillBody>& bodies) {
    w.key("name").string(name);
    w.key("refs").begin_array();
    for (const auto& r : refs) write_json(w, r);
    w.end_array();
    w.key("bodies").begin_array();
    for (const auto& b : bodies) write_json(w, b);
    w.end_array();
}

void write_json(JsonWriter& w, const SkillHealth& v) {
    w.begin_object();
    write_name_refs_bodies(w, v.name, v.refs, v.bodies);
    w.key("badges").begin_array();
    for (const auto& b : v.badges) w.string(b);
    w.end_array();
    w.key("risk").string(json_name(v.risk));
    w.key("truncated").boolean(v.truncated);
    w.key("description");
    if (v.description) w.string(*v.description);
    else w.null();
    w.key("git").null();
    w.end_object();
}

// The home and main store texts are written as strings even when unknown, in which case they are
// empty rather than null.
void write_json(JsonWriter& w, const SkillScan& v) {
    w.begin_object();
    w.key("home").string(v.home);
    w.key("defaultMain").string(v.defaultMain);
    w.key("stores").begin_array();
    for (const auto& s : v.stores) write_json(w, s);
    w.end_array();
    w.key("suggestedMain").string(v.suggestedMain);
    w.key("skills").begin_array();
    for (const auto& s : v.skills) write_json(w, s);
    w.end_array();
    const auto& t = v.summary;
    w.key("summary").begin_object();
    w.key("total").uint(t.total).key("broken").uint(t.broken).key("twoHop").uint(t.twoHop);
    w.key("duplicate").uint(t.duplicate).key("cyclic").uint(t.cyclic).key("copyStale").uint(t.copyStale);
    w.key("fromGit").uint(t.fromGit);
    w.end_object();
    w.end_object();
}

}  // namespace tallow

namespace tallow {

void write_json(JsonWriter& w, const SkillFileEntry& v) {
    w.begin_object().key("path").string(v.path).key("bytes").uint(v.bytes).end_object();
}

}  // namespace tallow
