// Times, in one process, what review material spends on a session's background:
// the full-text traces of its history files turned into contexts, and the
// context references of every segment of a whole-session selection (one
// piece per message, 200 messages a segment), beside the trace the interface's
// own command loads of the same session.
//
//     tm-context-bench AGENT SESSION [--contexts-only]
//
// With --contexts-only the two traces timed for comparison are left out, so
// that bench/run can time the process beside the read_llm_trace command.
//
// Prints {"ok":true,"value":{"messages","contexts","items","segments",
// "references","traceCpuSeconds","sessionCpuSeconds","fullTraceCpuSeconds",
// "contextCpuSeconds","referenceCpuSeconds"}} or {"ok":false,"error":…}: the
// process CPU time of each step (the trace the interface loads, the session
// read again, the full-text trace alone, the contexts, every segment's
// context references).
#include <chrono>
#include <ctime>
#include <cstdio>
#include <string>

#include "llm_trace/load_trace.hpp"
#include "review/history_context.hpp"
#include "review/review_plan.hpp"
#include "review/review_references.hpp"
#include "util/huge_pages.hpp"
#include "util/json_writer.hpp"

int main(int argc, char** argv) {
    tallow::restart_with_huge_page_malloc(argv);
    const bool only = argc == 4 && std::string(argv[3]) == "--contexts-only";
    if (argc != 3 && !only) {
        std::fprintf(stderr, "usage: tm-context-bench AGENT SESSION [--contexts-only]\n");
        return 2;
    }
    const std::string agent = argv[1], path = argv[2];
    auto fail = [](const std::string& error) {
        std::string out = "{\"ok\":false,\"error\":";
        tallow::append_json_string(out, error);
        std::printf("%s}\n", out.c_str());
        return 1;
    };
    // Process CPU time: on a busy machine the wall clock says more about the
    // neighbours than about this code.
    struct clock {
        using time_point = double;
        static double now() {
            timespec ts;
            clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
            return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
        }
    };
    auto seconds = [](double a, double b) { return b - a; };

    const auto t0 = clock::now();
    if (!only)
        if (auto trace = tallow::load_llm_trace(agent, path, false); !trace) return fail(trace.error());
    const auto t1 = clock::now();
    auto messages = tallow::read_review_session(agent, path);
    if (!messages) return fail(messages.error());
    const auto t1a = clock::now();
    const auto t1b = t1a;
    // The full-text trace alone, which the contexts are made from.
    if (!only)
        if (auto full = tallow::load_llm_trace(agent, path, true); !full) return fail(full.error());
    const auto t2 = clock::now();
    auto contexts = tallow::load_history_contexts(agent, path, *messages);
    const auto t3 = clock::now();
    size_t items = 0;
    for (const auto& c : contexts) items += c.items.size();
    tallow::ContextTokenMemo memo;
    size_t segments = 0, references = 0;
    std::vector<tallow::SegmentPiece> pieces;
    for (uint64_t i = 0; i < messages->size(); ++i) {
        pieces.push_back(tallow::SegmentPiece{i, 0, 0, 0, 1});
        if (pieces.size() == 200 || i + 1 == messages->size()) {
            references += tallow::segment_context_references(contexts, *messages, pieces, ++segments, &memo)
                              .references.size();
            pieces.clear();
        }
    }
    const auto t4 = clock::now();
    std::printf("{\"ok\":true,\"value\":{\"messages\":%zu,\"contexts\":%zu,\"items\":%zu,\"segments\":%zu,"
                "\"references\":%zu,\"traceCpuSeconds\":%.4f,\"sessionCpuSeconds\":%.4f,\"fullTraceCpuSeconds\":%.4f,"
                "\"contextCpuSeconds\":%.4f,\"referenceCpuSeconds\":%.4f}}\n",
                messages->size(), contexts.size(), items, segments, references, seconds(t0, t1), seconds(t1, t1a),
                seconds(t1b, t2), seconds(t2, t3), seconds(t3, t4));
    return 0;
}
