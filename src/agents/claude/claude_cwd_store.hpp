// What the project listing learned of each session file's last recorded
// working folder, kept in the program's data folder so that a new process
// lists an unchanged home without reading its sessions again. Each entry is
// valid for the file state it was read at (path, size, times, identity); for
// a file that only grew since, it also says where to go on reading from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/bounded_cache.hpp"  // FileState

namespace tallow {

// The forward reading of a file's whole lines, up to its last line feed.
struct ClaudeCwdFacts {
    uint64_t wholeEnd = 0;  // just after the last line feed read
    bool stopped = false;   // a line before wholeEnd is not UTF-8: the reading ended there
    std::optional<std::string> cwd;  // the last one found until then
    std::string mark;  // grown_mark of the bytes before wholeEnd
};

struct ClaudeCwdEntry {
    FileState state;  // taken before the file was read
    ClaudeCwdFacts facts;
    std::optional<std::string> result;  // the file's last recorded working folder
};

// The entry of a file (by its path cache key), loading the kept ones from the
// data folder on first use.
std::optional<ClaudeCwdEntry> find_claude_cwd(const std::string& key);
void remember_claude_cwd(std::string key, ClaudeCwdEntry entry);
// Writes the entries to the data folder when one changed since the last write
// (through a temporary file and a rename); failures leave the old file.
void save_claude_cwds();
// Forgets every entry in memory and reads the data folder again on next use.
// For tests.
void reload_claude_cwds();

}  // namespace tallow
