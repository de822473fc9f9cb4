/*
 * Gathers what is known about one Skill and writes it as JSON. Entries with the name are picked
 * from the discovered stores, the health analysis groups them into refs and bodies, and one
 * primary body is chosen. Only that body is listed, scanned for risks and read for its
 * frontmatter.
 */
#include "tools/skill_detail.hpp"

#include <algorithm>

#include "tools/skill_guards.hpp"
#include "util/dirs.hpp"

namespace tallow {

std::expected<SkillDetail, std::string> skill_detail(const std::string& name, const std::optional<std::string>& cwd,
                                                     const std::vector<std::string>& extra) {
    // The name first: a bad name is refused before the workspace is looked at.
    if (auto ok = check_skill_dir_name(name); !ok) return std::unexpected(ok.error());
    auto scope = resolve_tool_scope(cwd);
    if (!scope) return std::unexpected(scope.error());
    if (auto ok = check_extra_stores(*scope, extra); !ok) return std::unexpected(ok.error());
    auto found = discover_skill_stores(*scope);
    std::vector<SkillRef> kept;
    // The chosen refs are moved out, so found.refs must not be used after this loop; the stores
    // remain intact.
    for (auto& r : found.refs)
        if (entry_name_text(r.path) == name) kept.push_back(std::move(r));
    const std::string none = "No skill named " + name;
    if (kept.empty()) return std::unexpected(none);
    std::vector<std::string> store_texts;
    for (const auto& s : found.stores) store_texts.push_back(s.path);
    // Every kept ref has the same name, so only the first result is used.
    auto skills = analyze_skill_health(kept, store_texts);
    if (skills.empty()) return std::unexpected(none);

    SkillDetail d;
    d.name = std::move(skills[0].name);
    d.refs = std::move(skills[0].refs);
    d.bodies = std::move(skills[0].bodies);
    d.primary = primary_body(d.refs, d.bodies);
    // Without a primary body there is nothing to scan: the answer keeps its refs and bodies, and
    // the other fields stay at their defaults.
    if (!d.primary) return d;
    const std::filesystem::path body(*d.primary);
    list_body_files(body, body, 0, d.files, d.truncated);
    // Sorted before the scan, so the findings follow path order too.
    std::stable_sort(d.files.begin(), d.files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    for (const auto& f : d.files) {
        auto scan = scan_file_risk(f.path, join_relative(body, f.path));
        // A file the scan skipped makes the result incomplete, just like a cut listing.
        if (scan.skipped) d.truncated = true;
        for (auto& finding : scan.findings) {
            d.risk = std::max(d.risk, finding.level);
            d.findings.push_back(std::move(finding));
        }
    }
    d.frontmatter = read_skill_frontmatter(body);
    return d;
}

void write_json(JsonWriter& w, const SkillDetail& v) {
    w.begin_object();
    write_name_refs_bodies(w, v.name, v.refs, v.bodies);
    w.key("primary");
    // Absent values are written as null, so the key is present either way.
    if (v.primary) w.string(*v.primary);
    else w.null();
    w.key("frontmatter");
    if (v.frontmatter) write_json(w, *v.frontmatter);
    else w.null();
    w.key("files").begin_array();
    for (const auto& f : v.files) write_json(w, f);
    w.end_array();
    w.key("findings").begin_array();
    for (const auto& f : v.findings) write_json(w, f);
    w.end_array();
    w.key("risk").string(json_name(v.risk));
    w.key("truncated").boolean(v.truncated);
    w.key("git").null();
    w.end_object();
}

}  // namespace tallow
