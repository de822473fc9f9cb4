#include "app/command_groups.hpp"
#include "app/dispatcher.hpp"

namespace tallow {

// One line per command group; a group adds its commands when their bodies exist.
void register_all_command_groups(CommandTable& table) {
    register_sync_commands(table);
    register_history_commands(table);
    register_search_commands(table);
    register_watch_commands(table);
    register_tool_commands(table);
    register_pricing_commands(table);
    register_stats_commands(table);
    register_skill_change_commands(table);
    register_trace_commands(table);
    register_review_runtime_commands(table);
    register_review_material_commands(table);
}

}  // namespace tallow
