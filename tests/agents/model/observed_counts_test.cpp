#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "agents/model/usage.hpp"

using namespace tallow;

namespace {

constexpr Observed kAll[] = {Observed::Input,           Observed::Output,    Observed::CacheRead, Observed::CacheCreation,
                             Observed::CacheCreation1h, Observed::Reasoning, Observed::Total};

// The counts share one byte of presence: setting or clearing one, to any
// value a file may report (zero and the largest included), leaves the
// others as they were.
TEST(ObservedCounts, EachCountIsSetAndClearedAlone) {
    for (Observed f : kAll) {
        for (uint64_t v : {uint64_t(0), uint64_t(1), std::numeric_limits<uint64_t>::max()}) {
            UsageRecord r;
            uint64_t other = 10;
            for (Observed g : kAll)
                if (g != f) r.set_observed(g, other++);
            const UsageRecord before = r;
            r.set_observed(f, v);
            EXPECT_EQ(r.observed(f), std::optional<uint64_t>(v));
            for (Observed g : kAll)
                if (g != f) EXPECT_EQ(r.observed(g), before.observed(g));
            r.set_observed(f, std::nullopt);
            EXPECT_FALSE(r.has_observed(f));
            EXPECT_EQ(r.observed(f), std::nullopt);
            for (Observed g : kAll)
                if (g != f) EXPECT_TRUE(r.has_observed(g));
        }
    }
    const UsageRecord fresh;
    for (Observed f : kAll) EXPECT_FALSE(fresh.has_observed(f));
}

// A call's reported counts leave out the total and the one-hour part of cache
// creation, which a file gives only beside the others.
TEST(ObservedCounts, ReportedCountsLeaveOutTheTotalAndTheHourPart) {
    UsageRecord r;
    r.set_observed(Observed::Total, 5);
    r.set_observed(Observed::CacheCreation1h, 0);
    EXPECT_EQ(r.reported_counts(), 0u);
    unsigned n = 0;
    for (Observed f : {Observed::Input, Observed::Output, Observed::CacheRead, Observed::CacheCreation,
                       Observed::Reasoning}) {
        r.set_observed(f, 0);
        EXPECT_EQ(r.reported_counts(), ++n);
    }
}

}  // namespace
