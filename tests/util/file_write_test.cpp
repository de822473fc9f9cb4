// Whole-file writes through a temporary file: whichever step fails, the
// target keeps what it had and no temporary file stays behind; the caller's
// last check runs before the rename, and permission bits come out as asked.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "support/test_support.hpp"
#include "util/file_write.hpp"

namespace fs = std::filesystem;

namespace {

size_t files_in_folder(const fs::path& dir) { return std::distance(fs::directory_iterator(dir), {}); }

unsigned permission_bits(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

struct FailingStep {
    explicit FailingStep(std::string step) {
        tallow::set_staged_write_fault([step](std::string_view s) { return s == step ? EIO : 0; });
    }
    ~FailingStep() { tallow::set_staged_write_fault(nullptr); }
};

}  // namespace

TEST(StagedFileWrite, AFailedStepLeavesTheTargetAndNoTemporaryFile) {
    tmtest::TempDir dir;
    const fs::path target = dir.path() / "t.json";
    const fs::path fresh = dir.path() / "fresh.json";
    struct Writer {
        const char* name;
        std::function<std::expected<void, std::string>()> write;
    } writers[] = {
        {"replace_regular_file", [&] { return tallow::replace_regular_file(target, "new"); }},
        {"put_private_file", [&] { return tallow::put_private_file(target, "new"); }},
        {"write_new_file", [&] { return tallow::write_new_file(dir.path(), "fresh.json", "new", 0644); }},
    };
    for (const auto& w : writers) {
        for (const char* step : {"write", "mode", "flush", "rename"}) {
            tmtest::write_bytes(target, "old");
            FailingStep fault(step);
            auto r = w.write();
            ASSERT_FALSE(r) << w.name << " " << step;
            EXPECT_EQ(r.error(), "Input/output error (os error 5)") << w.name << " " << step;
            EXPECT_EQ(tmtest::read_file(target), "old") << w.name << " " << step;
            EXPECT_FALSE(fs::exists(fresh)) << w.name << " " << step;
            EXPECT_EQ(files_in_folder(dir.path()), 1u) << w.name << " " << step;
        }
    }
}

TEST(StagedFileWrite, RecheckRenameTextAndModes) {
    tmtest::TempDir dir;
    const fs::path target = dir.path() / "c.toml";
    tmtest::write_bytes(target, "old");

    // A last check that refuses ends the write before the rename.
    tallow::StagedWriteSteps refused;
    refused.recheck = [] { return std::expected<void, std::string>(std::unexpected(std::string("changed"))); };
    EXPECT_EQ(tallow::staged_write(dir.path(), "c.toml", "new", refused).error(), "changed");
    EXPECT_EQ(tmtest::read_file(target), "old");
    EXPECT_EQ(files_in_folder(dir.path()), 1u);

    // A failed rename (a folder in the name's place) gives the caller's text.
    fs::create_directories(dir.path() / "folder/inside");
    tallow::StagedWriteSteps named;
    named.renameError = [](int err) { return "rename failed: " + std::to_string(err); };
    EXPECT_EQ(tallow::staged_write(dir.path(), "folder", "new", named).error(), "rename failed: " + std::to_string(EISDIR));
    EXPECT_TRUE(fs::is_directory(dir.path() / "folder/inside"));
    EXPECT_EQ(files_in_folder(dir.path()), 2u);

    // Without a mode the creation mode less the umask; with one, exactly it.
    const mode_t old_umask = ::umask(027);
    tallow::StagedWriteSteps created;
    created.createMode = 0666;
    auto plain = tallow::staged_write(dir.path(), "plain", "x", created);
    created.mode = 0604;
    auto exact = tallow::staged_write(dir.path(), "exact", "x", created);
    ::umask(old_umask);
    ASSERT_TRUE(plain && exact);
    EXPECT_EQ(permission_bits(dir.path() / "plain"), 0640u);
    EXPECT_EQ(permission_bits(dir.path() / "exact"), 0604u);
}
