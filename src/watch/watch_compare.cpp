/*
 * Walks the messages with one running digest in two stretches, reading it at the known count to
 * judge the prefix and again at the end to fill the new state.
 */
#include "watch/watch_compare.hpp"

#include <algorithm>

#include "agents/model/digest.hpp"

namespace tallow {

WatchComparison compare_watch_digest(const KnownState& known, std::span<const Msg> messages) {
    WatchDigester digester;
    return compare_watch_digest(known, messages, digester);
}

WatchComparison compare_watch_digest(const KnownState& known, std::span<const Msg> messages, WatchDigester& digester) {
    const uint64_t n = messages.size();
    const uint64_t m = std::min<uint64_t>(known.count, n);
    for (uint64_t i = 0; i < m; ++i) digester.add(messages[i]);
    bool prefixHolds;
    // With 5 known and 3 read the prefix fails by count alone.
    if (known.count > n)
        prefixHolds = false;
    else if (known.count == 0)
        prefixHolds = true;
    else
        prefixHolds = known.digest && *known.digest == digester.current();
    // The prefix is judged above because these additions move the digest past it.
    for (uint64_t i = m; i < n; ++i) digester.add(messages[i]);

    WatchComparison out;
    out.state = KnownState{n, digester.current()};
    out.startIndex = known.count;
    if (!prefixHolds)
        out.verdict = WatchVerdict::Reset;
    else
        out.verdict = known.count == n ? WatchVerdict::Unchanged : WatchVerdict::Appended;
    return out;
}

}  // namespace tallow
