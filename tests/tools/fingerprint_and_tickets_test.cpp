// Tree fingerprints (what the walk feeds, what changes a value, the budgets)
// and the preview-ticket registry (lifetime, single use, capacity, a broken
// registry).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>

#include "support/test_support.hpp"
#include "tools/fingerprint.hpp"
#include "tools/preview_tickets.hpp"
#include "util/sha256.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Copies the eight bytes of v as they lie in memory, so 11 becomes 0x0b and seven zero bytes. The
// length is given because a C string would end at the first zero.
std::string u64(uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }  // little-endian host

// Puts both outcomes into one string so that a single comparison covers them. The prefix keeps an
// error from being taken for a digest of 64 hex digits.
std::string fp(const fs::path& p) {
    auto r = tallow::fingerprint_tree(p);
    return r ? *r : "error: " + r.error();
}

// ftruncate sets the length without writing data, so a file of nearly 256 MiB takes little time or
// disc space and reads as zeros. The ASSERT macros need a void function, and a failure leaves only
// this helper, not the calling test.
void sparse_file(const fs::path& p, off_t size) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
}

}  // namespace

TEST(Fingerprint, StreamsOfEachKind) {
    tmtest::TempDir dir;
    const fs::path R = dir.path();
    tmtest::write_bytes(R / "empty", "");
    fs::create_directories(R / "folder");
    tmtest::write_bytes(R / "tree/b", "bee");
    tmtest::write_bytes(R / "tree/A", "");
    fs::create_symlink("some/target", R / "link");
    ASSERT_EQ(::mkfifo((R / "fifo").c_str(), 0600), 0);

    // A path that does not exist has a value of its own instead of an error, so a file that
    // appears later changes the fingerprint.
    EXPECT_EQ(fp(R / "missing"), tallow::sha256_hex("missing"));
    EXPECT_EQ(fp(R / "empty"), tallow::sha256_hex("file" + u64(0)));
    EXPECT_EQ(fp(R / "folder"), tallow::sha256_hex("dir" + u64(0) + "enddir"));
    // The link's target does not exist. What is hashed is its text, preceded by its length:
    // "some/target" has 11 bytes.
    EXPECT_EQ(fp(R / "link"), tallow::sha256_hex("link" + u64(11) + "some/target"));
    // Upper case sorts before lower case; names carry their length.
    EXPECT_EQ(fp(R / "tree"), tallow::sha256_hex("dir" + u64(2) + u64(1) + "A" + "file" + u64(0) + u64(1) + "b" + "file" +
                                                 u64(3) + "bee" + "enddir"));
    // A FIFO counts by its metadata and is never opened (it would wait).
    EXPECT_EQ(fp(R / "fifo"), tallow::sha256_hex("file" + u64(0)));
    EXPECT_EQ(tallow::fingerprint_tree("relative").error(), "Expected an absolute path within the selected tool scope");
    // The link stands in the middle of the path, and the message names the link itself, not the
    // whole path that was asked for.
    EXPECT_EQ(tallow::fingerprint_tree(R / "link/x").error(),
              "Symbolic link is outside the managed path boundary: " + (R / "link").string());
}

TEST(Fingerprint, WhatChangesAFolderValue) {
    tmtest::TempDir dir;
    const fs::path R = dir.path();
    tmtest::write_bytes(R / "d/sub/f.txt", "content");
    tmtest::write_bytes(R / "target", "one");
    fs::create_symlink(R / "target", R / "d/link");
    const std::string before = fp(R / "d");

    // Sets the time back by an hour; times are not part of the stream, so the value must stay.
    fs::last_write_time(R / "d/sub/f.txt", fs::last_write_time(R / "d/sub/f.txt") - 1h);
    EXPECT_EQ(fp(R / "d"), before) << "a touched time";
    tmtest::write_bytes(R / "target", "two");
    EXPECT_EQ(fp(R / "d"), before) << "what a link points at";

    tmtest::write_bytes(R / "d/sub/f.txt", "contenT");
    EXPECT_NE(fp(R / "d"), before) << "one byte";
    tmtest::write_bytes(R / "d/sub/f.txt", "content");
    // The old content brings back the old value although the file was written again, so nothing
    // but content, names and structure counts here.
    EXPECT_EQ(fp(R / "d"), before);
    fs::rename(R / "d/sub/f.txt", R / "d/sub/g.txt");
    EXPECT_NE(fp(R / "d"), before) << "a rename";
}

TEST(Fingerprint, Budgets) {
    tmtest::TempDir dir;
    const fs::path R = dir.path();
    // 4,096 paths with the root: one folder of 4,095 entries.
    fs::create_directories(R / "many");
    for (int i = 0; i < 4095; ++i) tmtest::write_bytes(R / "many" / std::to_string(i), "");
    // 64 characters mean a digest. fp() returns errors as strings too, so the length tells success
    // from failure.
    EXPECT_EQ(fp(R / "many").size(), 64u);
    tmtest::write_bytes(R / "many/one-more", "");
    EXPECT_EQ(fp(R / "many"), "error: Too many files in the change preview");
    // Nested folders count every level.
    fs::create_directories(R / "deep/a");
    // The budget allows two paths: deep and deep/a use them up, and the file f is the third.
    tallow::WalkBudget small{2, 100};
    tallow::Sha256 h;
    tmtest::write_bytes(R / "deep/a/f", "");
    EXPECT_EQ(tallow::hash_tree_entry(R / "deep", small, h).error(), "Too many files in the change preview");

    // Exactly 256 MiB of content pass; one byte more does not.
    fs::create_directories(R / "big");
    // 268,435,446 bytes here and 10 in b make exactly 268,435,456. The limit holds for the sum
    // over the folder, as neither file reaches it alone.
    sparse_file(R / "big/a", 268'435'456 - 10);
    tmtest::write_bytes(R / "big/b", std::string(10, 'x'));
    EXPECT_EQ(fp(R / "big").size(), 64u);
    tmtest::write_bytes(R / "big/b", std::string(11, 'x'));
    EXPECT_EQ(fp(R / "big"), "error: Files exceed the change preview size limit");
}

TEST(PreviewTickets, LifetimeSingleUseAndCapacity) {
    // The registry's clock is a lambda that reads this variable by reference, so adding to now
    // moves its time on without any waiting.
    auto now = std::chrono::steady_clock::time_point{} + 1000h;
    tallow::PreviewRegistry reg([&] { return now; });
    const std::string stale(tallow::kPreviewStaleError);

    auto t = reg.issue("digest");
    ASSERT_TRUE(t);
    // The ticket has the text form of a version 4 UUID: groups of 8, 4, 4, 4 and 12 digits,
    // hyphens between them, and the version digit at index 14.
    EXPECT_EQ(t->size(), 36u);
    EXPECT_EQ((*t)[14], '4');
    for (size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ((*t)[i], '-');
    now += 299900ms;
    EXPECT_TRUE(reg.redeem(*t, "digest"));
    EXPECT_EQ(reg.redeem(*t, "digest").error(), stale) << "a second redemption";

    t = reg.issue("digest");
    // Exactly 300 s is already too late, while 299.9 s above still passed.
    now += 300s;
    EXPECT_EQ(reg.redeem(*t, "digest").error(), stale) << "at 300 s";

    t = reg.issue("digest");
    // A wrong digest uses the ticket up, so the right digest fails afterwards. Each refusal gives
    // the same stale error, which does not tell the caller the cause.
    EXPECT_EQ(reg.redeem(*t, "other").error(), stale);
    EXPECT_EQ(reg.redeem(*t, "digest").error(), stale) << "spent by the wrong digest";
    EXPECT_EQ(reg.redeem(std::nullopt, "digest").error(), stale);
    EXPECT_EQ(reg.redeem(std::string("not-a-ticket"), "digest").error(), stale);

    // The 33rd live ticket pushes out the oldest.
    std::vector<std::string> tickets;
    // The steps of 1 ms give each ticket its own issue time, so "oldest" is well defined; 33 ms in
    // all is far from the lifetime, so only capacity can remove one.
    for (int i = 0; i < 33; ++i) {
        tickets.push_back(*reg.issue("d" + std::to_string(i)));
        now += 1ms;
    }
    EXPECT_EQ(reg.size(), 32u);
    EXPECT_EQ(reg.redeem(tickets[0], "d0").error(), stale);
    EXPECT_TRUE(reg.redeem(tickets[1], "d1"));
    EXPECT_TRUE(reg.redeem(tickets[32], "d32"));
    EXPECT_EQ(std::set<std::string>(tickets.begin(), tickets.end()).size(), 33u);

    // Expired entries go at the next issue.
    now += 300s;
    (void)reg.issue("fresh");
    // Two of the 32 were redeemed and the other 30 are past their lifetime, so only the fresh
    // ticket is left.
    EXPECT_EQ(reg.size(), 1u);
}

TEST(PreviewTickets, FaultUnderTheLockBreaksTheRegistry) {
    tallow::PreviewRegistry reg;
    auto t = reg.issue("d");
    ASSERT_TRUE(t);
    // Unlike the tool-change lock, run_locked lets the exception out to the caller, but it still
    // leaves the registry unusable for good.
    EXPECT_THROW(reg.run_locked([] { throw std::runtime_error("fault"); }), std::runtime_error);
    const std::string unavailable(tallow::kPreviewUnavailableError);
    EXPECT_EQ(reg.issue("d").error(), unavailable);
    // The ticket was valid before the fault, so the error has to be "unavailable" and not "stale".
    EXPECT_EQ(reg.redeem(*t, "d").error(), unavailable);
}
