// The pure pieces of live watching: how inotify masks count, path and stamp
// equality, and the exact JSON of the events.
#include <gtest/gtest.h>
#include <sys/inotify.h>

#include "agents/model/digest.hpp"
#include "support/test_support.hpp"
#include "watch/folder_watcher.hpp"
#include "watch/watch.hpp"

using namespace tallow;
namespace fs = std::filesystem;

// A rename counts by its direction: arriving is Create, leaving is Remove. Attribute changes count
// as Modify, as content writes do, while closing after a write is mere Access.
TEST(WatchParts, InotifyMasksAsNotificationKinds) {
    struct Case {
        uint32_t mask;
        FolderEventKind kind;
    } cases[] = {
        {IN_CREATE, FolderEventKind::Create},      {IN_MOVED_TO, FolderEventKind::Create},
        {IN_MODIFY, FolderEventKind::Modify},      {IN_ATTRIB, FolderEventKind::Modify},
        {IN_DELETE, FolderEventKind::Remove},      {IN_MOVED_FROM, FolderEventKind::Remove},
        {IN_DELETE_SELF, FolderEventKind::Remove}, {IN_CLOSE_WRITE, FolderEventKind::Access},
        {IN_OPEN, FolderEventKind::Access},        {IN_IGNORED, FolderEventKind::Other},
    };
    for (const Case& c : cases) EXPECT_EQ(folder_event_kind(c.mask), c.kind) << c.mask;
}

TEST(WatchParts, PathsAndStamps) {
    EXPECT_TRUE(same_path("/a/b/c.jsonl", "/a//b/./c.jsonl"));
    EXPECT_TRUE(same_path("/a/b/", "/a/b"));
    // Single dots, doubled and trailing slashes are ignored, but `..` is not folded away, since
    // through a symbolic link it can lead elsewhere.
    EXPECT_FALSE(same_path("/a/b/c.jsonl", "/a/b/../b/c.jsonl"));
    EXPECT_FALSE(same_path("/a/b", "/a/bc"));

    tmtest::TempDir dir;
    const std::string a = dir.write("a.jsonl", "12345").string();
    // A path given twice is stamped twice; duplicates are not merged.
    auto stamps = stamp_storage_files({a, a});
    ASSERT_TRUE(stamps);
    ASSERT_EQ(stamps->size(), 2u);
    EXPECT_EQ((*stamps)[0].size, 5u);
    // One missing file voids the whole result, so callers never get a shorter list that looks
    // complete.
    EXPECT_EQ(stamp_storage_files({a, (dir.path() / "missing").string()}), std::nullopt);

    auto other = *stamps;
    EXPECT_TRUE(same_file_stamps(*stamps, other));
    // Paths in stamps compare as same_path does, so another spelling is no change.
    other[1].path = dir.path() / "." / "a.jsonl";
    EXPECT_TRUE(same_file_stamps(*stamps, other));
    other[1].modified += 1;
    EXPECT_FALSE(same_file_stamps(*stamps, other));
    // Restores the modification time, so the size alone makes the difference.
    other = *stamps;
    other[0].size = 6;
    EXPECT_FALSE(same_file_stamps(*stamps, other));
}

TEST(WatchParts, EventPayloads) {
    EXPECT_EQ(session_path_event_json("/p/\"s\".jsonl"), R"({"path":"/p/\"s\".jsonl"})");
    SessionAppend a;
    a.path = "codex://t";
    a.startIndex = 3;
    a.watchDigest = watch_digest({});
    // The digest is written as an array of decimal bytes without spaces.
    const std::string zero_bytes_digest =
        "[227,176,196,66,152,252,28,20,154,251,244,200,153,111,185,36,39,174,65,228,100,155,147,76,164,149,153,27,120,"
        "82,184,85]";
    // Whole strings are compared, which fixes member order as well. An unset previous digest
    // appears as null instead of being left out.
    EXPECT_EQ(session_append_json(a), R"({"path":"codex://t","startIndex":3,"previousWatchDigest":null,"watchDigest":)" +
                                          zero_bytes_digest + R"(,"messages":[]})");
    a.previousWatchDigest = a.watchDigest;
    EXPECT_NE(session_append_json(a).find(R"("previousWatchDigest":[227,)"), std::string::npos);
}
