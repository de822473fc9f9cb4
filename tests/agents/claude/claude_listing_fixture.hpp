// A scratch Claude Code projects root for the listing, summary and usage tests:
// an isolated home whose ".claude/projects" gets project folders and session
// files written in the test, with modification times set explicitly.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/test_support.hpp"

namespace tmclaude {

class ProjectsRoot {
public:
    std::filesystem::path root() const { return env_.home() / ".claude" / "projects"; }
    // Writes projects/<rel> and gives its path as text.
    std::string write(const std::string& rel, const std::string& content) const {
        auto p = root() / rel;
        std::filesystem::create_directories(p.parent_path());
        std::FILE* f = std::fopen(p.c_str(), "wb");
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
        return p.string();
    }
    const std::filesystem::path& home() const { return env_.home(); }

private:
    tmtest::IsolatedEnv env_;
};

// Sets a file's modification time to `ms` milliseconds since 1970 (may be
// negative) without following links.
inline void set_mtime(const std::filesystem::path& p, int64_t ms) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    int64_t sec = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    times[1].tv_sec = static_cast<time_t>(sec);
    times[1].tv_nsec = static_cast<long>((ms - sec * 1000) * 1000000);
    ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

}  // namespace tmclaude
