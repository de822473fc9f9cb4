// Shared helpers for tests: scratch folders that clean up after themselves and an
// environment that never points at the real home.
#pragma once

#include <filesystem>
#include <string>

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

std::string read_file(const std::filesystem::path& p);

// Path of the shared real-agent homes, or empty when they are not beside the repo.
std::filesystem::path real_homes_dir();

}  // namespace tmtest
