// Which local files the page may show by address, and the parameter decoding.
#include "shell/local_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_support.hpp"

namespace tallow {
namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;

// The first bytes of each format, padded as a real file would be.
const std::string kPng = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s;
const std::string kJpeg = "\xff\xd8\xff\xe0\0\x10JFIF\0"s;
const std::string kGif = "GIF89a\x01\0\x01\0"s;
const std::string kWebp = "RIFF\x24\0\0\0WEBPVP8 "s;
const std::string kBmp = "BM\x3a\0\0\0\0\0\0\0\x36\0\0\0\x28\0\0\0\x01\0\0\0"s;
const std::string kIco = "\0\0\1\0\1\0\x10\x10\0\0\1\0\x20\0\x68\4\0\0\x16\0\0\0"s;
const std::string kMp4 = "\0\0\0\x20" "ftypisom\0\0\2\0isomiso2avc1mp41"s;
const std::string kAvif = "\0\0\0\x1c" "ftypavif\0\0\0\0avifmif1miaf"s;
const std::string kHeic = "\0\0\0\x18" "ftypheic\0\0\0\0mif1heic"s;
const std::string kWebm = "\x1a\x45\xdf\xa3\x9f\x42\x86\x81\x01"s;

// The file read the way it is answered, chunk by chunk; "<none>" when refused.
std::string whole(const std::expected<LocalFile, LocalFileRefusal>& file) {
    if (!file) return "<none>";
    std::string out, chunk;
    for (uint64_t at = 0;; at += chunk.size()) {
        read_local_file_chunk(*file, at, SIZE_MAX, chunk);
        if (chunk.empty()) break;
        EXPECT_LE(chunk.size(), kLocalFileChunkBytes);
        out += chunk;
    }
    return out;
}

TEST(LocalFile, ServesOnlyRegularPicturesAndVideosByAbsolutePath) {
    tmtest::TempDir dir;
    const auto root = dir.path();
    const struct {
        const char* name;
        std::string bytes;
    } files[] = {
        {"a.PNG", kPng},          {"photo.jpg", kJpeg},     {"anim.gif", kGif},       {"shot.webp", kWebp},
        {"old.bmp", kBmp},        {"fav.ico", kIco},        {"clip.mp4", kMp4},       {"pic.avif", kAvif},
        {"clip.webm", kWebm},     {"jpeg-named.png", kJpeg}, {"phone.heic", kHeic},   {"phone-as.avif", kHeic},
        {"scan.tif", "II*\0\x08\0\0\0"s},                    {"page.svg", "<svg onload=alert(1)>"},
        {"id_rsa", "-----BEGIN OPENSSH PRIVATE KEY-----"},   {"id_rsa.png", "-----BEGIN OPENSSH PRIVATE KEY-----"},
        {"passwd.jpg", "root:x:0:0:root:/root:/bin/bash\n"}, {"bm-text.bmp", "BM is a text, not a bitmap header"},
        {"cut.png", kPng.substr(0, 5)},                      {"empty.png", ""},
    };
    for (const auto& f : files) tmtest::write_bytes(root / f.name, f.bytes);
    std::filesystem::create_directory(root / "folder.png");
    ASSERT_EQ(::mkfifo((root / "pipe.png").c_str(), 0600), 0);
    std::filesystem::create_symlink(root / "a.PNG", root / "link.png");
    std::filesystem::create_symlink(root / "id_rsa", root / "key-link.png");
    std::filesystem::create_hard_link(root / "a.PNG", root / "hard.png");

    struct Case {
        std::string path;
        const char* type;  // nullptr: not served
    } cases[] = {
        {(root / "a.PNG").string(), "image/png"},
        {(root / "photo.jpg").string(), "image/jpeg"},
        {(root / "anim.gif").string(), "image/gif"},
        {(root / "shot.webp").string(), "image/webp"},
        {(root / "old.bmp").string(), "image/bmp"},
        {(root / "fav.ico").string(), "image/x-icon"},
        {(root / "clip.mp4").string(), "video/mp4"},
        {(root / "pic.avif").string(), "image/avif"},
        {(root / "clip.webm").string(), "video/webm"},
        {(root / "jpeg-named.png").string(), "image/jpeg"},  // the bytes say what it is
        {(root / "hard.png").string(), "image/png"},         // a second name of a picture
        {(root / "phone.heic").string(), nullptr},           // the page cannot show it
        {(root / "phone-as.avif").string(), nullptr},
        {(root / "scan.tif").string(), nullptr},
        {(root / "page.svg").string(), nullptr},             // could run script on our origin
        {(root / "id_rsa").string(), nullptr},
        {(root / "id_rsa.png").string(), nullptr},           // a picture's name only
        {(root / "passwd.jpg").string(), nullptr},
        {(root / "bm-text.bmp").string(), nullptr},
        {(root / "cut.png").string(), nullptr},
        {(root / "empty.png").string(), nullptr},
        {(root / "link.png").string(), nullptr},             // never through a link
        {(root / "key-link.png").string(), nullptr},
        {(root / "folder.png").string(), nullptr},
        {(root / "pipe.png").string(), nullptr},             // must not block
        {(root / "missing.png").string(), nullptr},
        {"a.PNG", nullptr},                                  // relative to nothing we know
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
    EXPECT_EQ(whole(serve_local_file((root / "a.PNG").string())), kPng);
    // A file longer than the first bytes looked at comes whole, in chunks of
    // at most the bound.
    const std::string long_clip = kMp4 + std::string(3 * tallow::kLocalFileChunkBytes + 7, 'x');
    tmtest::write_bytes(root / "long.mp4", long_clip);
    EXPECT_EQ(whole(serve_local_file((root / "long.mp4").string())), long_clip);
    // Up to the size limit and not one byte past it, where the refusal says
    // so (and the limit); only of a picture: anything else is not found.
    for (const uint64_t size : {uint64_t(tallow::kLocalFileMaxBytes), uint64_t(tallow::kLocalFileMaxBytes) + 1}) {
        SCOPED_TRACE(size);
        tmtest::write_bytes(root / "huge.png", kPng);
        tmtest::write_bytes(root / "huge-text.png", "not a picture");
        fs::resize_file(root / "huge.png", size);  // sparse: costs no disk
        fs::resize_file(root / "huge-text.png", size);
        auto picture = serve_local_file((root / "huge.png").string());
        EXPECT_EQ(picture.has_value(), size == tallow::kLocalFileMaxBytes);
        if (!picture) EXPECT_EQ(picture.error(), LocalFileRefusal::tooLarge);
        auto text = serve_local_file((root / "huge-text.png").string());
        ASSERT_FALSE(text.has_value());
        EXPECT_EQ(text.error(), LocalFileRefusal::notFound);
    }
    EXPECT_EQ(local_file_refused(LocalFileRefusal::tooLarge).status, 413);
    EXPECT_EQ(local_file_refused(LocalFileRefusal::tooLarge).body, "268435456");
    EXPECT_EQ(local_file_refused(LocalFileRefusal::notFound).status, 404);
}

TEST(LocalFile, ReadsThePathParameter) {
    EXPECT_EQ(local_file_query_path("path=%2Ftmp%2Fa%20b.png"), "/tmp/a b.png");
    EXPECT_EQ(local_file_query_path("x=1&path=%2Fp.png&y"), "/p.png");
    EXPECT_EQ(local_file_query_path("paths=%2Fp.png"), std::nullopt);
    EXPECT_EQ(local_file_query_path(""), std::nullopt);
}

}  // namespace
}  // namespace tallow
