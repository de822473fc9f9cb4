// The byte scan of session files: every way a JSON file can write a query
// piece is seen, wherever a read cuts the file, plain or zstd-compressed; the
// marks of reader edits and the joins around taken-out paths are reported.
#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdio>
#include <string>

#include <unicode/uchar.h>

#include "agents/model/raw_query_scan.hpp"
#include "support/test_support.hpp"

using namespace tallow;
namespace fs = std::filesystem;

namespace {

using tmtest::write_bytes;
using tmtest::zstd_compress;

bool seen_in(std::string_view query, const std::string& bytes) {
    const RawQuery q(query);
    RawScan scan(q);
    scan.add_bytes(bytes);
    return scan.all_pieces_seen();
}

// The file's bytes after `lead` spaces and before a few more: the scan looks
// at blocks of bytes at once, so a form is tried at every place in a block.
std::string padded(std::string_view file, size_t lead) {
    return std::string(lead, ' ') + std::string(file) + std::string(40, ' ');
}
constexpr size_t kLeads[] = {0, 1, 15, 31, 32, 33, 63, 64, 70};

TEST(RawQueryScan, SeesEveryWayAFileWritesAPiece) {
    struct Case {
        const char* query;  // prepared: lower case
        std::string file;
        bool seen;
    };
    const Case cases[] = {
        {"parser", R"({"t":"fix the PaRsEr"})", true},
        {"parser", R"({"t":"fix the pars"})", false},
        {"parser", R"({"t":"\u0070arser"})", true},             // an escaped ASCII letter
        {"parser", R"({"t":"{\"u\":\"\\u0050ARSER\"}"})", true},  // escaped twice, inside a JSON text
        {"say \"hi\"", R"({"t":"say \"hi\""})", true},
        {"say \"hi\"", R"({"t":"{\"q\":\"say \\\"hi\\\"\"}"})", true},
        {"a\\b", R"({"t":"a\\b"})", true},
        {"a/b", R"({"t":"a\/b"})", true},
        {"k", "{\"t\":\"\u212A\"}", true},                   // KELVIN SIGN lower-cases to k
        {"i\u0307stanbul", "{\"t\":\"\u0130STANBUL\"}", true},  // U+0130 gives i and a dot
        {"istanbul", "{\"t\":\"\u0130stanbul\"}", true},        // the dot may be left out
        {"\u0307st", "{\"t\":\"\u0130st\"}", true},             // a piece may begin with the dot
        {"caf\u00e9", R"({"t":"CAF\u00C9"})", true},
        {"\u65e5\u672c", R"({"t":"\u65e5\u672c"})", true},
        {"\U0001F600", R"({"t":"\ud83d\ude00"})", true},          // a pair of escapes
        {"\u03c2", "{\"t\":\"\u03a3\"}", true},                 // a capital sigma may end a word
        {"tab\there", R"({"t":"tab\there"})", true},
        // Each of the first three characters in each of its forms.
        {"quill", R"({"t":"\u0051UILL"})", true},
        {"quill", R"({"t":"{\"u\":\"\\u0071uill\"}"})", true},
        {"quill", R"({"t":"q\u0075ill"})", true},
        {"quill", R"({"t":"Q\u0055\u0049LL"})", true},
        {"quill", R"({"t":"qU\u0069ll"})", true},
        {"quill", R"({"t":"{\"u\":\"q\\u0055ill\"}"})", true},
        {"quill", R"({"t":"{\"u\":\"qu\\u0049ll\"}"})", true},
        {"quill", R"({"t":"qu\u0130ll"})", true},  // U+0130 lower-cases to i
        {"qi\u0307x", "{\"t\":\"Q\u0130X\"}", true},
        {"quill", R"({"t":"quell quilt"})", false},
        {"\u00e9t\u00e9", R"({"t":"\u00C9T\u00c9"})", true},
        {"\ua641xy", R"({"t":"\uA640XY"})", true},  // hex digits in either case
        {"two words", R"({"t":"words and two"})", true},         // pieces are looked for apart
        {"two words", R"({"t":"two only"})", false},
        // More pieces than the one-pass scan takes at once.
        {"one two three four five six", R"({"t":"SIX Five four three two one"})", true},
        {"one two three four five six", R"({"t":"six five four three two"})", false},
    };
    for (const Case& c : cases)
        for (size_t lead : kLeads)
            EXPECT_EQ(seen_in(c.query, padded(c.file, lead)), c.seen) << c.query << " in " << c.file << " after " << lead;
}

TEST(RawQueryScan, SeesAPieceWhereverAReadCutsTheFile) {
    tmtest::TempDir dir;
    const std::string piece = "needle\\u0041x";  // the query "needleax" with one escaped letter
    const size_t read = 256 * 1024;
    for (bool compressed : {false, true}) {
        // Reads come in windows of 256 KiB: the piece stands before, across and
        // after the first cut.
        for (size_t back = 0; back <= piece.size() + 1; ++back) {
            std::string bytes(read + 1000, 'z');
            bytes.replace(read - back, piece.size(), piece);
            const fs::path p = dir.path() / (compressed ? "s.jsonl.zst" : "s.jsonl");
            write_bytes(p, compressed ? zstd_compress(bytes) : bytes);
            const RawQuery q("needleax");
            RawScan scan(q);
            ASSERT_TRUE(scan.add_file(p.string(), compressed));
            EXPECT_TRUE(scan.all_pieces_seen()) << compressed << " " << back;
            EXPECT_FALSE(scan.incomplete());
        }
    }
}

TEST(RawQueryScan, ReportsFilesItCannotReadToTheirEnd) {
    tmtest::TempDir dir;
    const RawQuery q("absent");
    RawScan missing(q);
    EXPECT_FALSE(missing.add_file((dir.path() / "none.jsonl").string(), false));
    EXPECT_FALSE(missing.add_file(dir.path().string(), false));  // a folder is no regular file

    std::string packed = zstd_compress(std::string(100000, 'a'));
    packed.resize(packed.size() / 2);
    write_bytes(dir.path() / "cut.jsonl.zst", packed);
    RawScan cut(q);
    EXPECT_TRUE(cut.add_file((dir.path() / "cut.jsonl.zst").string(), true));
    EXPECT_TRUE(cut.incomplete());
}

TEST(RawQueryScan, NotesReaderEditsAndJoinsAroundPaths) {
    struct Case {
        const char* query;
        const char* file;
        bool link, clipboard, span;
    };
    const Case cases[] = {
        {"xy", R"x({"t":"see [a](docs/a.md)"})x", true, false, false},
        {"xy", R"({"t":"/tmp/CLIPBOARD-1.png"})", false, true, false},
        {"xy", R"({"t":"plain"})", false, false, false},
        // "call(" may stand before a path that the reader takes out.
        {"call()twice", R"x({"t":"call(/tmp/t.py)twice"})x", false, false, true},
        {"call()twice", R"({"t":"recall nothing"})", false, false, false},
        // Word characters, . @ / : = - never stand before a taken-out path.
        {"ab-cd", R"({"t":"ab-/x.py cd"})", false, false, false},
        {"\u4e2d\u56fd", R"({"t":"\u4e2d/x.py"})", false, false, true},
        {"\u4e2d\u56fd", R"({"t":"\u65e5\u672c"})", false, false, false},
        {"xy", R"x({"t":["a"], (b) clipboarb "]\u0029"})x", false, false, false},
        {"xy", R"x({"t":"]\u0028 \u0043LIPBOARD-"})x", true, true, false},
    };
    for (const Case& c : cases)
        for (size_t lead : kLeads) {
            const RawQuery q(c.query, true);
            RawScan scan(q);
            scan.add_bytes(padded(c.file, lead));
            EXPECT_FALSE(scan.all_pieces_seen()) << c.query;
            EXPECT_EQ(scan.saw_link(), c.link) << c.query << " in " << c.file << " after " << lead;
            EXPECT_EQ(scan.saw_clipboard(), c.clipboard) << c.query << " in " << c.file << " after " << lead;
            EXPECT_EQ(scan.missing_piece_can_span_path(), c.span) << c.query << " in " << c.file << " after " << lead;
        }
}

}  // namespace

// The capitals of a query character are found from that character alone; they
// must be exactly those a look at every code point finds.
TEST(RawQueryScan, LowerPreimagesMatchEveryCodePoint) {
    std::vector<std::vector<char32_t>> want(0x110000);
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        const auto lower = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
        if (lower != c) want[lower].push_back(c);
    }
    want[0x03C2].push_back(0x03A3);
    want[0x0307].push_back(0x0130);
    size_t mismatches = 0;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        if (lower_preimages(c) != want[c] && ++mismatches <= 5) ADD_FAILURE() << "U+" << std::hex << uint32_t(c);
    }
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(lower_preimages(U'k'), (std::vector<char32_t>{U'K', 0x212A}));
    EXPECT_EQ(lower_preimages(U'i'), (std::vector<char32_t>{U'I', 0x0130}));
}
