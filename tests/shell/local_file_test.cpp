// Which local files the page may show by address, and the parameter decoding.
#include "shell/local_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/test_support.hpp"

namespace tallow {
namespace {

TEST(LocalFile, ServesOnlyRegularPicturesAndVideosByAbsolutePath) {
    tmtest::TempDir dir;
    const auto root = dir.path();
    std::ofstream(root / "a.PNG", std::ios::binary) << "png-bytes";
    std::ofstream(root / "clip.mp4", std::ios::binary) << "mp4";
    std::ofstream(root / "page.svg") << "<svg onload=alert(1)>";
    std::ofstream(root / "id_rsa") << "key";
    std::filesystem::create_directory(root / "folder.png");
    ASSERT_EQ(::mkfifo((root / "pipe.png").c_str(), 0600), 0);
    std::filesystem::create_symlink(root / "a.PNG", root / "link.png");

    struct Case {
        std::string path;
        const char* type;  // nullptr: not served
    } cases[] = {
        {(root / "a.PNG").string(), "image/png"},
        {(root / "clip.mp4").string(), "video/mp4"},
        {(root / "link.png").string(), "image/png"},
        {(root / "page.svg").string(), nullptr},      // could run script on our origin
        {(root / "id_rsa").string(), nullptr},        // no picture extension
        {(root / "folder.png").string(), nullptr},
        {(root / "pipe.png").string(), nullptr},      // must not block
        {(root / "missing.png").string(), nullptr},
        {"a.PNG", nullptr},                           // relative to nothing we know
        {std::string((root / "a.PNG").string() + std::string("\0.png", 5)), nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto got = serve_local_file(c.path);
        if (!c.type) {
            EXPECT_FALSE(got.has_value());
            continue;
        }
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->content_type, c.type);
    }
    EXPECT_EQ(serve_local_file((root / "a.PNG").string())->body, "png-bytes");
}

TEST(LocalFile, ReadsThePathParameter) {
    EXPECT_EQ(local_file_query_path("path=%2Ftmp%2Fa%20b.png"), "/tmp/a b.png");
    EXPECT_EQ(local_file_query_path("x=1&path=%2Fp.png&y"), "/p.png");
    EXPECT_EQ(local_file_query_path("paths=%2Fp.png"), std::nullopt);
    EXPECT_EQ(local_file_query_path(""), std::nullopt);
}

}  // namespace
}  // namespace tallow
