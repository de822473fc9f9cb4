#include "agents/codex/storage/rollout_access.hpp"
#include "util/history_path.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zstd.h>

#include "support/test_support.hpp"
#include "storage_test_util.hpp"

namespace fs = std::filesystem;
using namespace tallow;

TEST(CodexLocator, ParsesOnlyWellFormedIdentities) {
    struct Case {
        std::string text;
        std::optional<std::string> id;
    };
    const std::string id128(128, 'a');
    const std::vector<Case> cases = {
        {"codex://", std::nullopt},
        {"codex://a.b", std::nullopt},
        {"codex://ab cd", std::nullopt},
        {"CODEX://abc", std::nullopt},
        {"codex://\xc3\xa9", std::nullopt},
        {"codex:/abc", std::nullopt},
        {"/x/rollout.jsonl", std::nullopt},
        {"codex://" + id128 + "a", std::nullopt},
        {"codex://a", "a"},
        {"codex://Thread_01-x", "Thread_01-x"},
        {"codex://" + id128, id128},
    };
    for (const auto& c : cases) {
        auto got = parse_codex_locator(c.text);
        if (c.id) {
            ASSERT_TRUE(got.has_value()) << c.text;
            EXPECT_EQ(*got, *c.id);
        } else {
            ASSERT_FALSE(got.has_value()) << c.text;
            EXPECT_EQ(got.error(), "Invalid Codex history path");
        }
    }
}

TEST(RolloutAccess, ResolvesThePlainFormFirst) {
    tmtest::TempDir dir;
    const fs::path base = dir.path();
    dir.write("both/x.jsonl", "plain\n");
    dir.write("both/x.jsonl.zst", "z");
    dir.write("zonly/x.jsonl.zst", "z");
    fs::create_directories(base / "dirplain/x.jsonl");
    dir.write("dirplain/x.jsonl.zst", "z");
    dir.write("upper/x.JSONL.ZST", "z");

    EXPECT_EQ(resolve_rollout_path(base / "both/x.jsonl"), base / "both/x.jsonl");
    EXPECT_EQ(resolve_rollout_path(base / "both/x.jsonl.zst"), base / "both/x.jsonl");
    EXPECT_EQ(resolve_rollout_path(base / "zonly/x.jsonl"), base / "zonly/x.jsonl.zst");
    EXPECT_EQ(resolve_rollout_path(base / "zonly/x.jsonl.zst"), base / "zonly/x.jsonl.zst");
    EXPECT_EQ(resolve_rollout_path(base / "dirplain/x.jsonl"), base / "dirplain/x.jsonl.zst");
    EXPECT_EQ(resolve_rollout_path(base / "upper/x.JSONL.ZST"), base / "upper/x.JSONL.ZST");
    EXPECT_FALSE(is_compressed_rollout(base / "upper/x.JSONL.ZST"));
    EXPECT_EQ(resolve_rollout_path(base / "missing/x.jsonl"), std::nullopt);

    auto missing = open_codex_rollout(base / "missing/x.jsonl");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().not_found);
    EXPECT_EQ(missing.error().text, "Codex rollout not found");
}

TEST(RolloutAccess, ReadsPlainAndCompressedLinesAlike) {
    tmtest::TempDir dir;
    std::string text = "first\r\nsecond\n\n";
    text += std::string(200000, 'x');  // a line longer than every buffer
    text += "\nlast-without-newline";
    dir.write("p/r.jsonl", text);
    dir.write("z/r.jsonl.zst", tmtest::zstd_compress(text));
    // Two concatenated frames read as one stream.
    dir.write("m/r.jsonl.zst", tmtest::zstd_compress("a\nb") + tmtest::zstd_compress("c\n"));

    for (const fs::path& p : {dir.path() / "p/r.jsonl", dir.path() / "z/r.jsonl"}) {
        auto reader = open_codex_rollout(p);
        ASSERT_TRUE(reader.has_value()) << p;
        std::vector<std::string> lines;
        std::string line;
        for (;;) {
            auto more = (*reader)->read_line(line);
            ASSERT_TRUE(more.has_value()) << more.error();
            if (!*more) break;
            lines.push_back(line);
        }
        ASSERT_EQ(lines.size(), 5u) << p;
        EXPECT_EQ(lines[0], "first\r\n");
        EXPECT_EQ(strip_line_ending(lines[0]), "first");
        EXPECT_EQ(lines[2], "\n");
        EXPECT_EQ(lines[3].size(), 200001u);
        EXPECT_EQ(lines[4], "last-without-newline");
    }
    EXPECT_EQ(tmtest::read_rollout_lines(dir.path() / "m/r.jsonl.zst"),
              (std::vector<std::string>{"a\n", "bc\n"}));
}

// Decoders are kept from file to file: readers open at the same time each
// decode their own file, and a file left half read or cut short leaves
// nothing behind for the next, small (a window the size of the file) or large.
TEST(RolloutAccess, CompressedReadersNeverShareADecoder) {
    tmtest::TempDir dir;
    std::string noise;  // packs to well over 64 KiB
    for (uint32_t x = 7; noise.size() < 300000;) {
        x = x * 1103515245u + 12345u;
        noise += static_cast<char>('a' + (x >> 16) % 26);
        if (noise.size() % 1000 == 0) noise += '\n';
    }
    const std::vector<std::string> texts = {"s1\ns1b\n", "s2\n", noise + "\nL1\n", "L2\n" + noise + "\n"};
    for (std::size_t i = 0; i < texts.size(); ++i)
        dir.write("r" + std::to_string(i) + ".jsonl.zst", tmtest::zstd_compress(texts[i]));
    ASSERT_GT(fs::file_size(dir.path() / "r2.jsonl.zst"), 64u * 1024);
    std::string frame = tmtest::zstd_compress(noise);
    dir.write("cut.jsonl.zst", frame.substr(0, frame.size() / 2));
    dir.write("small-cut.jsonl.zst", tmtest::zstd_compress("x\ny\n").substr(0, 12));

    for (int round = 0; round < 2; ++round) {
        // Left half read, and cut short.
        for (const char* name : {"r2.jsonl.zst", "cut.jsonl.zst", "small-cut.jsonl.zst", "r0.jsonl.zst"}) {
            auto reader = open_rollout_reader(dir.path() / name);
            ASSERT_TRUE(reader.has_value());
            std::string line;
            for (int i = 0; i < 3 && (*reader)->read_line(line).value_or(false); ++i) {
            }
        }
        std::vector<std::unique_ptr<RolloutReader>> readers;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            auto reader = open_rollout_reader(dir.path() / ("r" + std::to_string(i) + ".jsonl.zst"));
            ASSERT_TRUE(reader.has_value());
            readers.push_back(std::move(*reader));
        }
        // A line from each in turn, until all have ended.
        std::vector<std::string> read(texts.size());
        for (bool more = true; more;) {
            more = false;
            for (std::size_t i = 0; i < readers.size(); ++i) {
                std::string line;
                auto got = readers[i]->read_line(line);
                ASSERT_TRUE(got.has_value()) << got.error();
                if (!*got) continue;
                read[i] += line;
                more = true;
            }
        }
        EXPECT_EQ(read, texts);
    }
}

TEST(RolloutAccess, CompressedFailuresSurfaceAsReadErrors) {
    tmtest::TempDir dir;
    std::string frame = tmtest::zstd_compress(std::string(100000, 'q') + "\n");
    dir.write("cut.jsonl.zst", frame.substr(0, frame.size() / 2));
    dir.write("plain.jsonl.zst", "not zstd at all\n");
    for (const char* name : {"cut.jsonl.zst", "plain.jsonl.zst"}) {
        auto reader = open_rollout_reader(dir.path() / name);
        ASSERT_TRUE(reader.has_value());
        std::string line;
        Result<bool> r = true;
        while (r && *r) r = (*reader)->read_line(line);
        EXPECT_FALSE(r.has_value()) << name;
    }
    // A compressed file named ".jsonl" is read as plain bytes.
    dir.write("named-plain.jsonl", frame);
    auto reader = open_rollout_reader(dir.path() / "named-plain.jsonl");
    ASSERT_TRUE(reader.has_value());
    std::string line;
    EXPECT_TRUE((*reader)->read_line(line).value());
    EXPECT_TRUE(line.starts_with("(\xb5/\xfd"));
}

TEST(RolloutAccess, OnlyRegularFilesAreOpened) {
    tmtest::TempDir dir;
    fs::path fifo = dir.path() / "f.jsonl";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto r = open_rollout_reader(fifo);  // must not block waiting for a writer
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(resolve_rollout_path(fifo), std::nullopt);
    auto missing = open_rollout_reader(dir.path() / "none.jsonl");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");
}

TEST(RolloutAccess, CanonicalPathWithinKeepsTheResolvedPath) {
    tmtest::TempDir dir;
    fs::path home = dir.path() / "home";
    dir.write("home/sessions/r.jsonl.zst", "z");
    dir.write("outside/o.jsonl", "x\n");
    fs::create_directory_symlink(dir.path() / "outside", home / "link");
    fs::path root = fs::canonical(home);
    EXPECT_EQ(canonical_path_within(root, home / "sessions/r.jsonl"), home / "sessions/r.jsonl.zst");
    EXPECT_EQ(canonical_path_within(root, home / "link/o.jsonl"), std::nullopt);
    EXPECT_EQ(canonical_path_within(root, home / "nothing.jsonl"), std::nullopt);
    EXPECT_TRUE(is_path_inside("/a/b", "/a/b/c"));
    EXPECT_TRUE(is_path_inside("/a/b", "/a/b"));
    EXPECT_FALSE(is_path_inside("/a/b", "/a/bc"));
    EXPECT_FALSE(is_path_inside("/a/b/c", "/a/b"));
}

// A rollout read once from start to end comes in runs of whole lines that
// together are the file; the last run holds at least the file's last 64 KiB
// from a line start. Compressed files give the same runs' bytes; a broken one,
// a FIFO or a missing file gives nothing.
namespace {

// `n` numbered lines of `width` filler bytes.
std::string lines(std::size_t n, std::size_t width) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += std::to_string(i) + ":" + std::string(width, 'x') + "\n";
    return out;
}

}  // namespace

TEST(RolloutAccess, ReadsWholeFilesInRunsOfLines) {
    tmtest::TempDir dir;
    const std::vector<std::string> contents = {
        "",
        "one line without its end",
        "a\r\nb\n\nc",
        lines(3000, 300),                               // several windows
        lines(2, 700000) + "tail",                      // lines longer than a window
        lines(1, 300000) + lines(1000, 10) + "end",     // a long line, then short ones
        std::string(600000, 'y'),                       // one long line without an end
    };
    int n = 0;
    for (const std::string& content : contents) {
        for (bool compressed : {false, true}) {
            fs::path p = dir.write("r" + std::to_string(n++) + (compressed ? ".jsonl.zst" : ".jsonl"),
                                   compressed ? tmtest::zstd_compress(content) : content);
            std::string joined;
            std::size_t lasts = 0;
            std::size_t last_size = 0;
            bool line_starts = true;
            auto st = read_rollout_runs(
                p, [](const struct stat&) { return true; },
                [&](std::string& buffer, std::string_view run, bool last) {
                    EXPECT_GE(buffer.capacity(), std::size_t(run.data() - buffer.data()) + run.size() + 64);
                    if (!joined.empty() && joined.back() != '\n') line_starts = false;
                    if (!last && !run.ends_with('\n')) line_starts = false;
                    joined += run;
                    lasts += last;
                    last_size = run.size();
                });
            ASSERT_TRUE(st) << n;
            EXPECT_EQ(joined, content) << n;
            EXPECT_TRUE(line_starts) << n;
            EXPECT_EQ(lasts, 1u) << n;
            EXPECT_GE(last_size, std::min<std::size_t>(content.size(), 64 * 1024)) << n;
        }
    }
    std::string frame = tmtest::zstd_compress(lines(100, 100));
    dir.write("cut.jsonl.zst", frame.substr(0, frame.size() / 2));
    fs::path fifo = dir.path() / "f.jsonl";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const fs::path& p : {dir.path() / "cut.jsonl.zst", fifo, dir.path() / "none.jsonl"}) {
        auto st = read_rollout_runs(
            p, [](const struct stat&) { return true; }, [](std::string&, std::string_view, bool) {});
        EXPECT_FALSE(st) << p;
    }
    // A stream cut short leaves nothing behind for the next compressed file.
    for (const std::string& content : {lines(3000, 300), std::string("x\ny")}) {
        dir.write("cut.jsonl.zst", frame.substr(0, frame.size() / 2));
        EXPECT_FALSE(read_rollout_runs(dir.path() / "cut.jsonl.zst", [](const struct stat&) { return true; },
                                       [](std::string&, std::string_view, bool) {}));
        fs::path again = dir.write("again.jsonl.zst", tmtest::zstd_compress(content));
        std::string got;
        EXPECT_TRUE(read_rollout_runs(again, [](const struct stat&) { return true; },
                                      [&](std::string&, std::string_view run, bool) { got += run; }));
        EXPECT_EQ(got, content);
    }
}

// Parts of a plain file start at line starts, read back to the whole file in
// order, and only the file's last run is flagged, holding at least its last
// 64 KiB; a file that turns out shorter than its status is not read whole.
TEST(RolloutAccess, ReadsPlainFilesInPartsAtLineStarts) {
    tmtest::TempDir dir;
    const std::vector<std::string> contents = {
        "",
        "one line without its end",
        "a\r\nb\n\nc\n",
        lines(3000, 300),                                      // several windows per part
        lines(3, 700000) + "tail",                             // lines spanning several cuts
        lines(1, 300000) + lines(4000, 10) + "end",            // a long line, then short ones
        std::string(600000, 'y'),                              // one line without an end
        lines(200, 10) + std::string(100000, 'z') + "\n",      // a last line longer than the held tail
    };
    int n = 0;
    for (const std::string& content : contents) {
        fs::path p = dir.write("p" + std::to_string(n++) + ".jsonl", content);
        std::optional<PlainRollout> file = PlainRollout::open(p);
        ASSERT_TRUE(file) << n;
        EXPECT_EQ(static_cast<std::size_t>(file->status().st_size), content.size());
        for (std::size_t parts : {1, 2, 3, 7, 40}) {
            std::optional<std::vector<uint64_t>> cuts = file->line_cuts(parts);
            ASSERT_TRUE(cuts) << n;
            ASSERT_GE(cuts->size(), 2u) << n;
            ASSERT_LE(cuts->size(), parts + 1) << n;
            EXPECT_EQ(cuts->front(), 0u);
            EXPECT_EQ(cuts->back(), content.size());
            // Long lines aside, the parts are as many as asked for.
            if (content == lines(3000, 300)) EXPECT_EQ(cuts->size(), parts + 1);
            std::string joined;
            std::size_t lasts = 0, last_size = 0;
            const std::size_t made = cuts->size() - 1;
            for (std::size_t k = 0; k < made; ++k) {
                const uint64_t begin = (*cuts)[k], end = (*cuts)[k + 1];
                ASSERT_TRUE(begin < end || content.empty()) << n << " " << parts;
                EXPECT_TRUE(begin == 0 || begin == content.size() || content[begin - 1] == '\n') << n << " " << begin;
                std::string part;
                bool whole_lines = true;
                EXPECT_TRUE(file->read_part(begin, end, [&](std::string& buffer, std::string_view run, bool last) {
                    EXPECT_GE(buffer.capacity(), std::size_t(run.data() - buffer.data()) + run.size() + 64);
                    if (!part.empty() && part.back() != '\n') whole_lines = false;
                    part += run;
                    lasts += last;
                    if (last) last_size = run.size();
                }));
                EXPECT_TRUE(whole_lines) << n;
                EXPECT_EQ(part, content.substr(begin, end - begin)) << n << " " << parts << " " << k;
                joined += part;
            }
            EXPECT_EQ(joined, content) << n;
            EXPECT_EQ(lasts, 1u) << n << " " << parts;
            EXPECT_GE(last_size, std::min<std::size_t>(content.size() - (*cuts)[made - 1], 64 * 1024)) << n;
        }
    }
    // Cut short after it was opened: the status no longer describes it.
    fs::path p = dir.write("short.jsonl", lines(3000, 300));
    std::optional<PlainRollout> file = PlainRollout::open(p);
    ASSERT_TRUE(file);
    fs::resize_file(p, 1000);
    const auto size = static_cast<uint64_t>(file->status().st_size);
    EXPECT_FALSE(file->read_part(0, size, [](std::string&, std::string_view, bool) {}));
    EXPECT_FALSE(file->read_part(size / 2, size, [](std::string&, std::string_view, bool) {}));
    EXPECT_FALSE(read_rollout_runs(p, [&](const struct stat&) { fs::resize_file(p, 10); return true; },
                                   [](std::string&, std::string_view, bool) {}));
    fs::path fifo = dir.path() / "f.jsonl";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(PlainRollout::open(fifo));
}

// A part read with a skip that is always taken: after its first run, the rest
// of a part that does not end the file goes unread, and of one that does, all
// but a last run that holds its last 64 KiB from a line start on; what was read
// and what was left unread make up the part, each at line starts.
TEST(RolloutAccess, ReadsOnlyAHeadAndATailWhenSkipping) {
    struct Always final : RunSkip {
        bool may_skip() override { return true; }
        void skipped(uint64_t from, uint64_t to) override { gaps.emplace_back(from, to); }
        std::vector<std::pair<uint64_t, uint64_t>> gaps;
    };
    tmtest::TempDir dir;
    const std::vector<std::string> contents = {
        "a\nb\n",
        lines(300, 300),                                    // read whole: too short to leave anything
        lines(3000, 300),                                   // a head, a gap, a tail
        lines(1, 300000) + lines(4000, 10) + "end",         // a first line longer than the first window
        lines(200, 300) + std::string(200000, 'z') + "\n",  // a last line longer than the held tail
        // Last lines that start just at, inside and just before the 16 KiB
        // looked at first for the tail's line start.
        lines(1000, 300) + std::string(64 * 1024 - 1, 'w') + "\n",
        lines(1000, 300) + std::string(80 * 1024 - 2, 'w') + "\n",
        lines(1000, 300) + std::string(80 * 1024 - 1, 'w') + "\n",
        lines(1000, 300) + std::string(80 * 1024, 'w') + "\n",
    };
    int n = 0;
    for (const std::string& content : contents) {
        fs::path p = dir.write("s" + std::to_string(n++) + ".jsonl", content);
        std::optional<PlainRollout> file = PlainRollout::open(p);
        ASSERT_TRUE(file);
        for (std::size_t parts : {1, 3}) {
            std::optional<std::vector<uint64_t>> cuts = file->line_cuts(parts);
            ASSERT_TRUE(cuts);
            for (std::size_t k = 0; k + 1 < cuts->size(); ++k) {
                const uint64_t begin = (*cuts)[k], end = (*cuts)[k + 1];
                const bool ends_file = end == content.size();
                Always skip;
                uint64_t pos = begin;
                std::size_t runs = 0, lasts = 0, last_size = 0;
                uint64_t last_at = 0;
                EXPECT_TRUE(file->read_part(
                    begin, end,
                    [&](std::string&, std::string_view run, bool last) {
                        for (const auto& [from, to] : skip.gaps)
                            if (from == pos) pos = to;
                        if (last) last_at = pos;
                        EXPECT_EQ(run, std::string_view(content).substr(pos, run.size())) << n << " " << k;
                        EXPECT_TRUE(pos == 0 || content[pos - 1] == '\n') << n << " " << pos;
                        pos += run.size();
                        ++runs;
                        lasts += last;
                        if (last) last_size = run.size();
                    },
                    &skip));
                for (const auto& [from, to] : skip.gaps)
                    if (from == pos) pos = to;
                EXPECT_EQ(pos, end) << n << " " << k;
                EXPECT_GE(runs, 1u);
                EXPECT_EQ(lasts, ends_file ? 1u : 0u) << n << " " << k;
                if (ends_file) {
                    EXPECT_GE(last_size, std::min<std::size_t>(end - begin, 64 * 1024)) << n;
                }
                // After a gap, the tail starts at the last line start at or
                // before the file's last 64 KiB.
                if (ends_file && !skip.gaps.empty() && skip.gaps.back().second > begin) {
                    EXPECT_EQ(last_at, content.rfind('\n', end - 64 * 1024 - 1) + 1) << n << " " << k;
                }
                for (const auto& [from, to] : skip.gaps) {
                    EXPECT_LT(from, to);
                    EXPECT_TRUE(content[from - 1] == '\n' && (to == content.size() || content[to - 1] == '\n'));
                }
                // A part long enough leaves most of itself unread.
                if (content == lines(3000, 300) && parts == 1) {
                    ASSERT_EQ(skip.gaps.size(), 1u);
                    EXPECT_GT(skip.gaps[0].second - skip.gaps[0].first, content.size() / 2);
                }
                if (content.size() < 128 * 1024) {
                    EXPECT_TRUE(skip.gaps.empty()) << n;
                }
            }
        }
        // Compressed: decoding stops after a run, the rest not known; a file
        // within the first window and its held-back tail is decoded whole.
        fs::path z = dir.write("s" + std::to_string(n) + ".jsonl.zst", tmtest::zstd_compress(content));
        Always skip;
        std::string got;
        std::size_t lasts = 0;
        ASSERT_TRUE(read_rollout_runs(
            z, [](const struct stat&) { return true; },
            [&](std::string&, std::string_view run, bool last) {
                EXPECT_TRUE(got.empty() || got.back() == '\n') << n;
                got += run;
                lasts += last;
            },
            &skip));
        EXPECT_EQ(got, content.substr(0, got.size())) << n;
        if (skip.gaps.empty()) {
            EXPECT_EQ(got, content) << n;
            EXPECT_EQ(lasts, 1u) << n;
        } else {
            EXPECT_EQ(skip.gaps.size(), 1u);
            EXPECT_EQ(skip.gaps[0].first, got.size()) << n;
            EXPECT_EQ(lasts, 0u) << n;
        }
        if (content.size() < 96 * 1024) {
            EXPECT_TRUE(skip.gaps.empty()) << n;
        }
        if (content == lines(3000, 300)) {
            EXPECT_LT(got.size(), content.size() / 2);
        }
    }
}
