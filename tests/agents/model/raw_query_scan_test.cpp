// The byte scan of session files: every way a JSON file can write a query
// piece is seen, wherever a read cuts the file, plain or zstd-compressed; the
// marks of reader edits and the joins around taken-out paths are reported.
#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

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
        {"a\\b", R"({"t":"{\"u\":\"a\\\\b\"}"})", true},  // a backslash two deep
        {"a\\\\b", R"({"t":"{\"u\":\"a\\\\\\\\b\"}"})", true},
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

std::string utf8(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

std::u32string code_points(std::string_view s) {
    std::u32string out;
    for (size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        const size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        char32_t c = n == 1 ? b : b & (0x7F >> n);
        for (size_t k = 1; k < n; ++k) c = c << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out += c;
        i += n;
    }
    return out;
}

// One character as a JSON string can hold it, in the ways a file writes text.
enum class Way { Raw, Capital, Escaped, EscapedCapitalUpperHex, EscapedTwice };

std::string written(char32_t c, Way way) {
    const char32_t capital = static_cast<char32_t>(u_toupper(static_cast<UChar32>(c)));
    const char32_t shown = way == Way::Raw || way == Way::Escaped ? c : capital;
    if (way == Way::Raw || way == Way::Capital) {
        if (shown == '"') return "\\\"";
        if (shown == '\\') return "\\\\";
        return utf8(shown);
    }
    std::vector<unsigned> units;
    if (shown < 0x10000) {
        units = {static_cast<unsigned>(shown)};
    } else {
        units = {0xD800 + ((shown - 0x10000) >> 10), 0xDC00 + ((shown - 0x10000) & 0x3FF)};
    }
    std::string out;
    for (unsigned u : units) {
        char buf[16];
        std::snprintf(buf, sizeof buf, way == Way::EscapedCapitalUpperHex ? "\\u%04X" : "\\u%04x", u);
        out += way == Way::EscapedTwice ? "\\" + std::string(buf) : std::string(buf);
    }
    return out;
}

// Each character of each piece in each way it can be written, with the piece at
// every place in a block of bytes looked at together, also at the very end of
// the bytes; and with one character changed, not seen. Queries with up to
// eleven pieces, whose patterns share the scan's groups.
TEST(RawQueryScan, SeesEachCharacterInEachWayAtEachPlace) {
    const char* queries[] = {
        "quillfeather-2265b1f5",
        "clipboard-x",
        "](x",
        "\u00fcn\u00efcode",
        "k\u00f6ln \u00e9t\u00e9",
        "\U0001F600ok",
        "x \u00e9 k",  // pieces of one character: a match can be the buffer's last byte
        "say \"hi\" a\\b",
        "one two three four five six seven eight nine ten eleven",
    };
    const Way ways[] = {Way::Raw, Way::Capital, Way::Escaped, Way::EscapedCapitalUpperHex, Way::EscapedTwice};
    const size_t leads[] = {0, 1, 28, 29, 30, 31, 32, 33};
    for (const char* query : queries) {
        const RawQuery q(query);
        std::vector<std::u32string> pieces;
        for (const std::string& p : q.pieces()) pieces.push_back(code_points(p));
        auto text = [&](size_t piece, size_t at, const std::string& instead) {
            std::string out;
            for (size_t p = 0; p < pieces.size(); ++p) {
                if (p != 0) out += ' ';
                for (size_t c = 0; c < pieces[p].size(); ++c)
                    out += p == piece && c == at ? instead : written(pieces[p][c], Way::Raw);
            }
            return out;
        };
        for (size_t p = 0; p < pieces.size(); ++p)
            for (size_t c = 0; c < pieces[p].size(); ++c) {
                for (Way way : ways) {
                    const std::string t = text(p, c, written(pieces[p][c], way));
                    for (size_t lead : leads)
                        for (size_t tail = 0; tail <= 4; ++tail) {
                            RawScan scan(q);
                            scan.add_bytes(std::string(lead, ' ') + t + std::string(tail, ' '));
                            EXPECT_TRUE(scan.all_pieces_seen())
                                << query << ": " << t << " after " << lead << " before " << tail;
                        }
                }
                const std::string t = text(p, c, "#");
                for (size_t lead : leads) {
                    RawScan scan(q);
                    scan.add_bytes(std::string(lead, ' ') + t);
                    EXPECT_FALSE(scan.all_pieces_seen()) << query << ": " << t << " after " << lead;
                }
            }
    }
}

// A scan fed run by run, one piece in each, in either order, and one that
// takes in what another saw half way: it sees every piece only at the end.
TEST(RawQueryScan, SeesPiecesSpreadOverRuns) {
    const char* queries[] = {"one two three four five six seven eight nine ten eleven", "x \u00e9 k", "quill feather"};
    for (const char* query : queries) {
        const RawQuery q(query);
        std::vector<std::string> pieces = q.pieces();
        for (bool reversed : {false, true}) {
            if (reversed) std::reverse(pieces.begin(), pieces.end());
            RawScan scan(q), other(q);
            for (size_t i = 0; i < pieces.size(); ++i) {
                EXPECT_FALSE(scan.all_pieces_seen()) << query << " before " << pieces[i];
                // The second half of the pieces goes through the other scan, taken in at once.
                if (i >= pieces.size() / 2) {
                    other.add_bytes(" {\"t\":\"" + pieces[i] + "\"} ");
                } else {
                    scan.add_bytes(" {\"t\":\"" + pieces[i] + "\"} ");
                }
                if (i + 1 == pieces.size()) scan.merge(other);
            }
            EXPECT_TRUE(scan.all_pieces_seen()) << query;
        }
    }
}

TEST(RawQueryScan, SeesAPieceWhereverAReadCutsTheFile) {
    struct Case {
        const char* query;
        std::string written;  // how the file holds the piece or the mark
        enum { Piece, Link, Clipboard } seen;
    };
    const Case cases[] = {
        {"needleax", R"(needle\u0041x)", Case::Piece},
        {"needleax", R"(NEEDLE\\u0041X)", Case::Piece},  // two deep
        {"needleax", R"(\\u004eeedleax)", Case::Piece},  // escaped where a match begins
        {"\u00fcber", R"(\u00DCBER)", Case::Piece},
        {"absent", R"(\u005d\u0028)", Case::Link},
        {"absent", "CLIPBOARD-", Case::Clipboard},
    };
    tmtest::TempDir dir;
    const size_t read = 256 * 1024;
    for (const Case& c : cases)
        for (bool compressed : {false, true}) {
            // Reads come in windows of 256 KiB: the form stands before, across
            // and after the first cut.
            const size_t n = c.written.size();
            for (size_t back : {size_t{0}, size_t{1}, n / 2, n - 1, n, n + 1}) {
                std::string bytes(read + 1000, 'z');
                bytes.replace(read - back, n, c.written);
                const fs::path p = dir.path() / (compressed ? "s.jsonl.zst" : "s.jsonl");
                write_bytes(p, compressed ? zstd_compress(bytes) : bytes);
                const RawQuery q(c.query);
                RawScan scan(q);
                ASSERT_TRUE(scan.add_file(p.string(), compressed));
                EXPECT_EQ(scan.all_pieces_seen(), c.seen == Case::Piece) << c.written << " " << compressed << " " << back;
                EXPECT_EQ(scan.saw_link(), c.seen == Case::Link) << c.written << " " << compressed << " " << back;
                EXPECT_EQ(scan.saw_clipboard(), c.seen == Case::Clipboard) << c.written << " " << compressed << " " << back;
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

// Fed line by line and told to forget the edit marks after each line that
// held one, a scan says which lines hold one, and still keeps the pieces.
TEST(RawQueryScan, TellsWhichLinesHoldEditMarks) {
    struct Line {
        const char* text;
        bool mark;
    };
    const Line lines[] = {
        {R"x({"t":"see [a](b)"})x", true},
        {R"({"t":"plain"})", false},
        // A piece and then a mark on one line.
        {R"x({"t":"xy then [c](d)"})x", true},
        {R"x({"t":"]( again"})x", true},
        {R"x({"t":"call(/tmp/t.py)"})x", true},
        {R"({"t":"/tmp/clipboard-2.png"})", true},
        {R"({"t":"zw"})", false},
    };
    for (size_t lead : kLeads) {
        const RawQuery q("xy zw call()twice", true);
        RawScan scan(q);
        for (const Line& l : lines) {
            scan.add_bytes(padded(l.text, lead));
            EXPECT_EQ(scan.saw_edit_mark(), l.mark) << l.text << " after " << lead;
            scan.forget_edit_marks();
            EXPECT_FALSE(scan.saw_edit_mark());
        }
        EXPECT_FALSE(scan.all_pieces_seen());  // "call()twice" was never there whole
        scan.add_bytes(padded(R"({"t":"call()twice"})", lead));
        EXPECT_TRUE(scan.all_pieces_seen()) << lead;
    }
}

// Lines fed at once with a test of which lines count: what the scan takes in
// is what scanning each counted line on its own gives, and the test is asked
// only of lines that hold something, once each. Lines that do not count hold
// the pieces many times over and across the scan's blocks, so that skipping
// their rest is tried at every place.
TEST(RawQueryScan, TakesInOnlyTheLinesThatCount) {
    const std::string filler(70, 'q');
    const std::string noisy = "N " + filler + " xy xy " + filler + " zw ](a) clipboard- call( xy" + filler;
    struct Case {
        const char* name;
        std::vector<std::string> lines;  // a line counts when it starts with "U"
    };
    const Case cases[] = {
        {"none count", {noisy, noisy, "N xy zw"}},
        {"one piece counts", {noisy, "U xy", noisy}},
        {"both pieces in counted lines", {noisy, "U xy " + filler, noisy, "U zw"}},
        {"marks only in counted lines", {noisy, "U see [a](b) and /tmp/clipboard-1.png", "U call(/x)"}},
        {"a piece after a long line that does not count", {noisy + noisy + noisy, "U zw", "U xy"}},
        {"no line feed after the last", {noisy, "U xy zw"}},
        {"nothing at all", {"U plain", "N plain", ""}},
    };
    for (const Case& c : cases)
        for (size_t lead : kLeads) {
            const RawQuery q("xy zw call()twice", true);
            std::string bytes;
            for (size_t i = 0; i < c.lines.size(); ++i) {
                bytes += (c.lines[i].starts_with('U') ? c.lines[i].substr(0, 2) + std::string(lead, ' ') +
                                                            c.lines[i].substr(2)
                                                      : std::string(lead, ' ') + c.lines[i]);
                if (i + 1 < c.lines.size() || std::string_view(c.name) != "no line feed after the last") bytes += '\n';
            }
            RawScan expected(q);
            for (size_t from = 0; from < bytes.size();) {
                size_t end = bytes.find('\n', from);
                end = end == std::string::npos ? bytes.size() : end + 1;
                const std::string line = bytes.substr(from, end - from);
                from = end;
                if (!line.starts_with('U')) continue;
                RawScan probe(q);
                probe.add_bytes(line);
                expected.merge(probe);
                if (expected.all_pieces_seen()) break;
            }
            std::vector<size_t> asked;  // where the lines asked about begin
            RawScan scan(q);
            scan.add_lines(bytes, [&](std::string_view line) {
                asked.push_back(static_cast<size_t>(line.data() - bytes.data()));
                EXPECT_EQ(line.find("plain"), std::string_view::npos) << "asked of a line holding nothing";
                EXPECT_TRUE(line.ends_with('\n') || line.data() + line.size() == bytes.data() + bytes.size());
                return line.starts_with('U');
            });
            const std::string where = std::string(c.name) + " after " + std::to_string(lead);
            EXPECT_EQ(scan.all_pieces_seen(), expected.all_pieces_seen()) << where;
            if (!expected.all_pieces_seen()) {
                EXPECT_EQ(scan.saw_link(), expected.saw_link()) << where;
                EXPECT_EQ(scan.saw_clipboard(), expected.saw_clipboard()) << where;
                EXPECT_EQ(scan.missing_piece_can_span_path(), expected.missing_piece_can_span_path()) << where;
            }
            EXPECT_EQ(std::set<size_t>(asked.begin(), asked.end()).size(), asked.size()) << "a line asked twice: " << where;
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

// A pasted paragraph: its many pieces, repeated ones among them, are looked
// for by the longest few, so a file holding the paragraph passes, one whose
// text lacks any of those few does not, and one lacking only a short word
// passes on to the full test.
TEST(RawQueryScan, ALongQueryIsDecidedByItsLongestPieces) {
    std::string paragraph;
    for (int i = 0; paragraph.size() < 3900; ++i)
        paragraph += "word" + std::string(static_cast<size_t>(i % 23), 'x') + "y" + std::to_string(i % 61) + " the ";
    const RawQuery q(paragraph);
    ASSERT_LE(q.pieces().size(), 16u);
    ASSERT_GE(q.pieces().size(), 2u);
    EXPECT_EQ(std::set<std::string>(q.pieces().begin(), q.pieces().end()).size(), q.pieces().size());
    for (const std::string& piece : q.pieces()) EXPECT_GE(piece.size(), q.pieces().back().size());
    auto seen = [&](const std::string& text) {
        RawScan scan(q);
        scan.add_bytes("{\"message\":\"" + text + "\"}");
        return scan.all_pieces_seen();
    };
    EXPECT_TRUE(seen(paragraph));
    std::string without_longest = paragraph;
    for (size_t at; (at = without_longest.find(q.pieces().front())) != std::string::npos;)
        without_longest.replace(at, q.pieces().front().size(), "-");
    EXPECT_FALSE(seen(without_longest));
    std::string without_the = paragraph;
    for (size_t at; (at = without_the.find(" the ")) != std::string::npos;) without_the.replace(at, 5, " ");
    EXPECT_TRUE(seen(without_the));
}
