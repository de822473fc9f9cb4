// Helpers for the Codex storage tests: compressed fixtures, reading a rollout
// back, and SQLite databases built through the sqlite3 API.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace tmtest {

// Every line of a rollout (line feeds kept), read through open_codex_rollout.
std::vector<std::string> read_rollout_lines(const std::filesystem::path& path);

// The first line of a rollout: a session_meta record of that thread id, with a
// payload timestamp when given (no line feed).
std::string meta_line(const std::string& id, const std::string& timestamp = "", const std::string& cwd = "/w");

// Runs SQL statements on a database file (created when missing).
void sql_exec(const std::filesystem::path& db, const std::string& sql);

}  // namespace tmtest
