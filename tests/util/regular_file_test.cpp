/*
 * Opens files, folders, fifos and links to them through the path and the folder-relative function,
 * and checks which are refused and with what error. A table of cases drives both functions, so
 * they must give the same answers. A second test appends to a large file through one descriptor
 * and reads it back through another.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/test_support.hpp"
#include "util/regular_file.hpp"

namespace {

// The err and not_regular fields are compared only when opens is false; a case that opens leaves
// them at 0 and false.
struct OpenCase {
    const char* name;
    int flags;
    bool opens;
    int err;
    bool not_regular;
};

}  // namespace

// Nothing holds the other end of the fifo, so a plain blocking open of it would hang the test
// instead of failing it.
TEST(OpenRegularFile, OpensOnlyRegularFilesWithoutWaitingOnAFifo) {
    tmtest::TempDir dir;
    dir.write("file", "hello");
    std::filesystem::create_directory(dir.path() / "folder");
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink(dir.path() / "fifo", dir.path() / "link-to-fifo");
    std::filesystem::create_symlink(dir.path() / "file", dir.path() / "link-to-file");
    const OpenCase cases[] = {
        {"file", O_RDONLY, true, 0, false},
        {"link-to-file", O_RDONLY, true, 0, false},
        {"file", O_WRONLY | O_APPEND, true, 0, false},
        {"folder", O_RDONLY, false, EISDIR, true},
        {"fifo", O_RDONLY, false, EINVAL, true},
        {"fifo", O_WRONLY | O_APPEND, false, ENXIO, false},  // no reader: refused by the open itself
        {"link-to-fifo", O_RDONLY, false, EINVAL, true},
        {"missing", O_RDONLY, false, ENOENT, false},
    };
    // By path, and by name in the folder held open: the same answers.
    const tallow::UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Without a valid folder descriptor the second round would fail for a reason unrelated to the
    // cases.
    ASSERT_GE(folder.get(), 0);
    for (const bool in_folder : {false, true})
        for (const OpenCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.flags) + (in_folder ? " in folder" : ""));
            auto file = in_folder ? tallow::open_regular_file_at(folder.get(), c.name, c.flags)
                                  : tallow::open_regular_file(dir.path() / c.name, c.flags);
            // Asserted because the lines below read either the error or the opened file, depending
            // on this result.
            ASSERT_EQ(file.has_value(), c.opens);
            if (!c.opens) {
                EXPECT_EQ(file.error().err, c.err);
                EXPECT_EQ(file.error().not_regular, c.not_regular);
                continue;
            }
            EXPECT_TRUE(S_ISREG(file->st.st_mode));
            // The five bytes of "hello" are still there after the case that opens for appending,
            // so opening does not truncate.
            EXPECT_EQ(file->st.st_size, 5);
            EXPECT_NE(::fcntl(file->fd.get(), F_GETFD) & FD_CLOEXEC, 0);
        }
}

TEST(OpenRegularFile, ReadsAndAppendsWhole) {
    tmtest::TempDir dir;
    const std::string body(300000, 'x');
    auto path = dir.write("big", body);
    {
        auto out = tallow::open_regular_file(path, O_WRONLY | O_APPEND);
        ASSERT_TRUE(out);
        ASSERT_EQ(::write(out->fd.get(), "end", 3), 3);
    }
    auto in = tallow::open_regular_file(path);
    ASSERT_TRUE(in);
    // Ten bytes more than the body, while only three are appended, so surplus bytes would show up
    // in the comparison.
    std::string got(body.size() + 10, '\0');
    size_t n = 0;
    // A read may return less than asked, so each one continues at n until a read gives 0 or fails.
    for (ssize_t r; (r = ::read(in->fd.get(), got.data() + n, got.size() - n)) > 0;) n += static_cast<size_t>(r);
    got.resize(n);
    EXPECT_EQ(got, body + "end");
}
