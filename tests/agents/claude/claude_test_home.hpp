// A private home with a Claude Code projects root for the reader tests; the
// environment points nowhere near the real home while it lives.
#pragma once

#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace tmtest {

struct ClaudeTestHome {
    TempDir dir;
    ScopedEnv home{"TALLOWMERE_TEST_HOME", dir.path().c_str()};
    ScopedEnv h{"HOME", dir.path().c_str()};
    ScopedEnv data{"TALLOWMERE_DATA_DIR", (dir.path() / "data").c_str()};
    ScopedEnv c1{"CLAUDE_CONFIG_DIR", nullptr};
    ScopedEnv c2{"CODEX_HOME", nullptr};
    ScopedEnv c3{"CODEX_ROLLOUT_TRACE_ROOT", nullptr};
    ScopedEnv c4{"OTEL_LOG_RAW_API_BODIES", nullptr};
    std::filesystem::path projects = dir.path() / ".claude" / "projects";

    // Writes a file below the projects root from its lines; gives its path.
    std::string session(const std::string& rel, const std::vector<std::string>& lines) const {
        std::string body;
        for (const auto& l : lines) body += l + "\n";
        return dir.write(".claude/projects/" + rel, body).string();
    }
};

}  // namespace tmtest
