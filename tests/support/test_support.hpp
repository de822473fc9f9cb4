// Shared helpers for tests: scratch folders that clean up after themselves and an
// environment that never points at the real home.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tmtest {

// A fresh folder under the system temp folder, removed (without following links)
// when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    // Writes a file (creating parent folders) and returns its path.
    std::filesystem::path write(const std::string& rel, const std::string& content) const;

private:
    std::filesystem::path path_;
};

// Sets (or, with nullptr, clears) an environment variable for the lifetime of
// the object and puts back the previous value afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    bool had_ = false;
    std::string old_;
};

// A home and a data folder of their own for one test: HOME, TALLOWMERE_TEST_HOME
// and TALLOWMERE_DATA_DIR point into a fresh TempDir, the agents' own
// variables are cleared and both price catalogues point at a closed loopback
// port, all restored afterwards.
class IsolatedEnv {
public:
    IsolatedEnv();
    const std::filesystem::path& home() const { return home_; }
    const std::filesystem::path& root() const { return dir_.path(); }

private:
    TempDir dir_;
    std::filesystem::path home_;
    std::filesystem::path data_;
    ScopedEnv home_env_, test_home_env_, data_env_;
    ScopedEnv claude_env_, codex_env_, trace_env_, otel_env_;
    ScopedEnv primary_prices_env_, secondary_prices_env_;
};

// `argv` (a program and its arguments) made to be ended by the kernel with
// SIGKILL once the thread that starts it ends, the test process's own end
// included. A test killed from outside (a ctest time-out, a signal) runs no
// destructor, and a daemon it started would outlive it: a bus or a keyring,
// an X server. Run through util-linux's setpriv, which sets the signal and
// then becomes the program (same process id); as it is when setpriv is missing.
std::vector<std::string> ended_with_this_process(std::vector<std::string> argv);

// A catalogue address where nothing listens, so that a price refresh a test
// starts by the way fails at once instead of reaching the network.
inline constexpr const char* kClosedCatalogBase = "http://127.0.0.1:1";

std::string read_file(const std::filesystem::path& p);

// Writes `bytes` to `p`, creating its folders.
void write_bytes(const std::filesystem::path& p, const std::string& bytes);

// The bytes of one zstd frame holding `text`.
std::string zstd_compress(const std::string& text);

// The decoded bytes of a Codex payload shard holding the records in order:
// each a 2-byte id length, an 8-byte body length (both little-endian), the id
// and the body.
std::string payload_shard_records(const std::vector<std::pair<std::string, std::string>>& records);

// The records above compressed as one zstd frame, ready to be written as
// "payloads/NNNNNN.zst".
std::string payload_shard(const std::vector<std::pair<std::string, std::string>>& records);

// Everything reading a tree could change, one line per entry in path order:
// type, mode, size, modification time (nanoseconds) and the bytes' hash (a
// link's target), folders included. Links are not followed.
std::string tree_state(const std::filesystem::path& root);

// What a change of a tree must keep or make, one line per entry in path
// order, hidden ones included: its path and a link's target or a file's
// bytes (folders end with "/"). Times and modes are left out, so a tree that
// was changed and put back compares equal to the untouched one.
std::vector<std::string> tree_contents(const std::filesystem::path& root);

// Path of the shared real-agent homes, or empty when they are not beside the repo.
std::filesystem::path real_homes_dir();

// Copies the real-agent homes to `to` (links copied as links) and makes the copy
// writable by its owner, so that it can be removed afterwards. False when the
// real homes are absent.
bool copy_real_homes(const std::filesystem::path& to);

// Writes `bytes` again into the empty file `path` piece by piece, as a writer
// leaves a file between two writes: about 40 stops at line ends (every line
// end for a short file), one stop in three first halting halfway into the next
// line. After each piece `grown` learns how many bytes are written, a text
// saying where, and whether the piece ended inside a line.
void grow_in_pieces(const std::string& path, std::string_view bytes,
                    const std::function<void(std::size_t written, const std::string& where, bool inside)>& grown);

}  // namespace tmtest
