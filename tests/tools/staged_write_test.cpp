// Staged writes: folders made, modes kept or 0600, the guard and stamp checks
// before the rename, and no temporary file left after any failure. Failures
// come from links, folders, stamps and injected faults (tests run as root).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "support/test_support.hpp"
#include "tools/staged_write.hpp"
#include "util/json_writer.hpp"
#include "util/sha256.hpp"

namespace fs = std::filesystem;

namespace {

// lstat reports the mode of the name itself, not that of a link's target. The mask drops the file
// type bits and keeps setuid, setgid and sticky; if lstat fails, the zeroed struct gives 0.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Names in the folder that look like our temporary files.
int temp_files(const fs::path& dir) {
    int n = 0;
    // Direct entries only, so callers must ask about the very folder the destination lies in.
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with(".tallowmere-") && name.ends_with(".tmp")) ++n;
    }
    return n;
}

// The stamp is taken at the moment of the call, so a test must call this before the change it
// wants noticed.
tallow::StampCheck check_of(const fs::path& p) { return {p, *tallow::mcp_file_stamp(p), p.string()}; }

// Makes one named step of a staged write fail with EIO while the others go on. The destructor
// removes the hook even when a failed ASSERT leaves the test early; otherwise later writes would
// fail too.
struct FaultScope {
    explicit FaultScope(std::string step) {
        tallow::set_staged_write_fault([step](std::string_view s) { return s == step ? EIO : 0; });
    }
    ~FaultScope() { tallow::set_staged_write_fault(nullptr); }
};

}  // namespace

TEST(StagedWrite, WritesKeepsModeAndChecksStamp) {
    tmtest::TempDir dir;
    const fs::path R = dir.path();

    // New file in folders that do not exist yet: created, 0600.
    const fs::path fresh = R / "a/b/config.toml";
    ASSERT_TRUE(tallow::stage_file_write(fresh, "new", false, check_of(fresh)));
    EXPECT_EQ(tmtest::read_file(fresh), "new");
    EXPECT_EQ(mode_of(fresh), 0600u);

    // A rewrite keeps a read-only file read-only; a backup stays 0600.
    const fs::path ro = R / "ro.json";
    tmtest::write_bytes(ro, "old");
    fs::permissions(ro, fs::perms(0444));
    // One check guards both writes below, and it describes ro.json, not the backup. The backup has
    // to be written first: rewriting ro.json changes its stamp, and the same check would then
    // refuse.
    const auto check = check_of(ro);
    tmtest::write_bytes(R / "ro.json.bak", "older");
    // Starting from 0644 shows that a backup does not keep the old mode, as a plain write would.
    fs::permissions(R / "ro.json.bak", fs::perms(0644));
    ASSERT_TRUE(tallow::stage_file_write(R / "ro.json.bak", "old", true, check));
    EXPECT_EQ(mode_of(R / "ro.json.bak"), 0600u);
    ASSERT_TRUE(tallow::stage_file_write(ro, "rewritten", false, check));
    EXPECT_EQ(tmtest::read_file(ro), "rewritten");
    EXPECT_EQ(mode_of(ro), 0444u);

    // Changed since the plan: refused at the last moment, target untouched.
    const fs::path cfg = R / "cfg.json";
    tmtest::write_bytes(cfg, "v1");
    auto planned = check_of(cfg);
    planned.label = "the label";
    tmtest::write_bytes(cfg, "v2 by someone else");
    EXPECT_EQ(tallow::stage_file_write(cfg, "mine", false, planned).error(), "MCP contents changed while preparing the label");
    // The backup is refused because of a change to cfg.json, the file its check names, and must
    // not come into being.
    EXPECT_EQ(tallow::stage_file_write(R / "cfg.json.bak", "v1", true, planned).error(),
              "MCP contents changed while preparing the label");
    EXPECT_EQ(tmtest::read_file(cfg), "v2 by someone else");
    EXPECT_FALSE(fs::exists(R / "cfg.json.bak"));
    // A missing file stays "missing" until written.
    const fs::path later = R / "later.toml";
    tallow::StampCheck missing{later, "missing", "later"};
    EXPECT_EQ(*tallow::mcp_file_stamp(later), "missing");
    ASSERT_TRUE(tallow::stage_file_write(later, "x", false, missing));
    // Once written, the stamp is the hash of the contents, so the check that expects "missing" no
    // longer describes the file.
    EXPECT_EQ(*tallow::mcp_file_stamp(later), tallow::sha256_hex("x"));
    EXPECT_EQ(temp_files(R), 0);
}

TEST(StagedWrite, RefusalsAndFaultsLeaveNothingBehind) {
    tmtest::TempDir dir;
    const fs::path R = dir.path();
    fs::create_directories(R / "folder.json");
    fs::create_directories(R / "real");
    tmtest::write_bytes(R / "real/config.toml", "kept");
    fs::create_directory_symlink(R / "real", R / "linked");
    fs::create_symlink(R / "real/config.toml", R / "file-link.toml");

    // For a path that runs through a link, the message names the link: "linked" for
    // linked/config.toml, not the file below it.
    struct Case {
        fs::path dest;
        std::string error;
    } refusals[] = {
        {R / "folder.json", "Expected a regular file at " + (R / "folder.json").string()},
        {R / "linked/config.toml", "Symbolic link is outside the managed path boundary: " + (R / "linked").string()},
        {R / "file-link.toml", "Symbolic link is outside the managed path boundary: " + (R / "file-link.toml").string()},
        {"relative.toml", "Expected an absolute path within the selected tool scope"},
        {"/", "Expected a file destination"},
    };
    for (const auto& c : refusals) {
        // The stamp "x" cannot equal a SHA-256 in hex, so the guard would refuse too; getting the
        // path errors instead shows that the destination is judged first.
        auto r = tallow::stage_file_write(c.dest, "new", false, {R / "real/config.toml", "x", "l"});
        EXPECT_EQ(r ? std::string("written") : r.error(), c.error) << c.dest;
    }
    EXPECT_EQ(tmtest::read_file(R / "real/config.toml"), "kept");

    const fs::path target = R / "real/config.toml";
    const std::string path = target.string();
    for (const char* step : {"write", "mode", "flush", "rename"}) {
        FaultScope fault(step);
        // Each round stamps a target that still holds "kept", so the stamp check passes and the
        // injected fault is what fails the write.
        auto r = tallow::stage_file_write(target, "new", false, check_of(target));
        ASSERT_FALSE(r) << step;
        const std::string io = "Input/output error (os error 5)";
        // Of the four steps, rename alone puts the destination in its message; the others give the
        // bare system error.
        EXPECT_EQ(r.error(), std::string(step) == "rename" ? "Failed to replace " + path + ": " + io : io) << step;
        EXPECT_EQ(tmtest::read_file(target), "kept") << step;
        EXPECT_EQ(temp_files(R / "real"), 0) << step;
    }
    EXPECT_EQ(temp_files(R), 0);
}

TEST(FileRev, RevisionsAndJson) {
    tmtest::TempDir dir;
    const fs::path R = dir.path();
    auto json = [](const tallow::FileRev& r) {
        tallow::JsonWriter w;
        tallow::write_json(w, r);
        return w.take();
    };
    // Values that are absent are written as null and their keys stay.
    EXPECT_EQ(json(tallow::file_rev(R / "missing")), R"({"exists":false,"bytes":0,"modifiedMs":null,"sha256":null})");

    tmtest::write_bytes(R / "f", "abc");
    // The file clock may count from another epoch than Unix time, hence from_sys. 1700000000 s
    // plus 123 ms must come out as 1700000000123.
    fs::last_write_time(R / "f", fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1700000000)) +
                                                                     std::chrono::milliseconds(123)));
    EXPECT_EQ(json(tallow::file_rev(R / "f")), R"({"exists":true,"bytes":3,"modifiedMs":1700000000123,"sha256":")" +
                                                   tallow::sha256_hex("abc") + "\"}");
    // Too large to hash, or not a regular file: no sha256, still a revision.
    tmtest::write_bytes(R / "big", std::string(1'048'577, 'x'));
    // One byte past 1 MiB (1048576 + 1): the size is still reported.
    auto big = tallow::file_rev(R / "big");
    EXPECT_TRUE(big.exists);
    EXPECT_EQ(big.bytes, 1'048'577u);
    EXPECT_FALSE(big.sha256);
    fs::create_symlink(R / "f", R / "link");
    // The link points at f, which was hashed above, so a missing hash here shows that the link is
    // not followed.
    EXPECT_FALSE(tallow::file_rev(R / "link").sha256);
    EXPECT_TRUE(tallow::file_rev(R / "link").exists);
    // Before 1970: no time.
    tmtest::write_bytes(R / "old", "");
    // Five seconds before the epoch would be -5000 ms; the field is left empty instead.
    fs::last_write_time(R / "old", fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(-5))));
    EXPECT_FALSE(tallow::file_rev(R / "old").modifiedMs);
}
