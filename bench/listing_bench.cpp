// Times the Claude Code listings inside one process, where the summary cache
// lives: list_projects and one page of list_sessions, each called once with
// cold caches and then five times warm (the median is reported). The home comes from the environment (TALLOWMERE_TEST_HOME
// or HOME, CLAUDE_CONFIG_DIR), as for tallowmere-call.
//
//     tm-listing-bench [--project KEY] [--limit N]
//
// Without --project the project with the most sessions is paged. Prints one
// JSON object per line: {"command", "cold", "warm"} with seconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "agents/adapter.hpp"

namespace {

template <class F>
double seconds(F&& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

template <class F>
double median_seconds(F&& f) {
    std::vector<double> runs;
    for (int i = 0; i < 5; ++i) runs.push_back(seconds(f));
    std::sort(runs.begin(), runs.end());
    return runs[2];
}

void report(const char* command, double cold, double warm) {
    std::printf("{\"command\":\"%s\",\"cold\":%.6f,\"warm\":%.6f,\"warmShare\":%.4f}\n", command, cold, warm,
                cold > 0 ? warm / cold : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    std::string project;
    uint64_t limit = 1000;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view a = argv[i];
        if (a == "--project") project = argv[i + 1];
        if (a == "--limit") limit = std::strtoull(argv[i + 1], nullptr, 10);
    }
    const tallow::AgentAdapter& claude = **tallow::agent_for("claude");
    tallow::Result<std::vector<tallow::ProjectSummary>> projects;
    const double coldProjects = seconds([&] { projects = claude.list_projects(false, false); });
    const double warmProjects = median_seconds([&] { projects = claude.list_projects(false, false); });
    if (!projects) {
        std::fprintf(stderr, "list_projects: %s\n", projects.error().c_str());
        return 1;
    }
    report("list_projects", coldProjects, warmProjects);
    if (project.empty()) {
        uint64_t most = 0;
        for (const auto& p : *projects)
            if (p.sessionCount > most) most = p.sessionCount, project = p.dirName;
    }
    tallow::Result<tallow::SessionList> page;
    const double coldPage = seconds([&] { page = claude.list_sessions(project, 0, limit, false, false); });
    const double warmPage = median_seconds([&] { page = claude.list_sessions(project, 0, limit, false, false); });
    if (!page) {
        std::fprintf(stderr, "list_sessions: %s\n", page.error().c_str());
        return 1;
    }
    report("list_sessions", coldPage, warmPage);
    std::fprintf(stderr, "project %s: %llu sessions, page of %zu\n", project.c_str(),
                 static_cast<unsigned long long>(page->total), page->sessions.size());
    return 0;
}
