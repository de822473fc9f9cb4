// The registration function of each command group. A group's file defines its
// function; command_table.cpp calls every one of them.
#pragma once

namespace tallow {

class CommandTable;

// cancel_search, data_directory, local_video_poster, window_exit_app.
void register_sync_commands(CommandTable& table);

// read_session, read_child_session, list_projects, list_sessions, session_usage,
// session_last_prompt.
void register_history_commands(CommandTable& table);

// search_sessions.
void register_search_commands(CommandTable& table);

// pricing_status, refresh_pricing.
void register_pricing_commands(CommandTable& table);

// watch_session, unwatch_session, check_watched_session.
void register_watch_commands(CommandTable& table);

// tool_surfaces, tools_scan_skills, tools_skill_detail, tools_scan_mcp,
// tools_apply_mcp.
void register_tool_commands(CommandTable& table);

// start_agent_stats, cancel_stats.
void register_stats_commands(CommandTable& table);

// tools_list_skill_files, tools_read_skill_file, tools_write_skill_file,
// tools_unlink_ref, tools_delete_body, tools_delete_skill, tools_toggle_skill,
// tools_adopt_skills, tools_repair_links.
void register_skill_change_commands(CommandTable& table);

// read_llm_trace.
void register_trace_commands(CommandTable& table);

// review_start, review_preview, review_detail, review_history, review_progress,
// review_cancel, review_background, get_review_model_config,
// save_review_model_config, test_review_model_connection,
// save_benchmark_comparison, benchmark_history, benchmark_review,
// review_history_metadata.
void register_review_runtime_commands(CommandTable& table);

// review_selection_preview, capture_review_evidence.
void register_review_material_commands(CommandTable& table);

// Calls every group's registration function above.
void register_all_command_groups(CommandTable& table);

}  // namespace tallow
