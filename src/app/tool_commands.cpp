// The tool commands: each takes its arguments by name and hands them to one
// body of src/tools, answering its value as JSON or its error text unchanged.
// This layer holds no lock and checks no path; the bodies decide.
#include "app/command_groups.hpp"
#include "app/dispatcher.hpp"
#include "tools/skill_detail.hpp"
#include "tools/skill_inventory.hpp"
#include "tools/tool_surfaces.hpp"
#include "util/json_writer.hpp"

namespace tallow {

namespace {

Reply tool_surfaces(CommandCall& call) {
    TM_TRY_ARG(cwd, call.optional_arg<std::string>("cwd"));
    auto surfaces = list_tool_surfaces(cwd);
    if (!surfaces) return Reply::error(surfaces.error());
    JsonWriter w;
    write_json(w, *surfaces);
    return Reply::value(w.take());
}

Reply tools_scan_skills(CommandCall& call) {
    TM_TRY_ARG(cwd, call.optional_arg<std::string>("cwd"));
    TM_TRY_ARG(extra, call.arg<std::vector<std::string>>("extra"));
    auto scan = scan_skills(cwd, extra);
    if (!scan) return Reply::error(scan.error());
    JsonWriter w;
    write_json(w, *scan);
    return Reply::value(w.take());
}

Reply tools_skill_detail(CommandCall& call) {
    TM_TRY_ARG(name, call.arg<std::string>("name"));
    TM_TRY_ARG(cwd, call.optional_arg<std::string>("cwd"));
    TM_TRY_ARG(extra, call.arg<std::vector<std::string>>("extra"));
    auto detail = skill_detail(name, cwd, extra);
    if (!detail) return Reply::error(detail.error());
    JsonWriter w;
    write_json(w, *detail);
    return Reply::value(w.take());
}

}  // namespace

void register_tool_commands(CommandTable& table) {
    table.add("tool_surfaces", CommandKind::Task, tool_surfaces);
    table.add("tools_scan_skills", CommandKind::Task, tools_scan_skills);
    table.add("tools_skill_detail", CommandKind::Task, tools_skill_detail);
}

}  // namespace tallow
