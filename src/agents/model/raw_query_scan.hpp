// The search's quick look at a session's raw bytes: whether a file (plain or
// zstd-compressed) can hold a prepared query at all, before anything is parsed.
//
// The search matches its query against the lower-cased texts of user messages,
// which a session file holds as JSON strings, possibly escaped twice (a JSON
// text inside a JSON string). A query character can therefore stand in the file
// as itself, as one of its capitals (U+212A KELVIN SIGN for "k", U+0130 for
// "i"...), raw or as a JSON escape at either depth. Texts are joined and tidied
// at white space, so each white-space separated piece of the query is looked
// for on its own. A scan notes which pieces it saw, in any of these forms.
//
// Readers also edit prompts: they take Markdown links to files and paths out
// of the running text, which joins the text around them, and put image labels
// in place of clipboard image paths. A scan therefore also notes whether the
// file holds the start of such an edit ("](" or "clipboard-"), so that an agent
// can leave a session to the full test when a piece was not seen as it is.
//
// Files are streamed through one reused buffer per thread; nothing is parsed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tallow {

// The characters other than `c` whose lower case is `c` (the simple mapping;
// the full one differs only for U+0130, whose "i" is "i" and whose dot is
// U+0307), and U+03A3 for final sigma, which a capital sigma at a word's end
// becomes. In ascending order, the two additions last.
std::vector<char32_t> lower_preimages(char32_t c);

class RawQuery {
public:
    // `q`: the prepared query (trimmed, lower-cased); empty gives no pieces.
    // With `path_joins`, scans also look for what a piece must leave in the
    // file when it spans a path that the reader took out of running text.
    explicit RawQuery(std::string_view q, bool path_joins = false);
    ~RawQuery();
    RawQuery(const RawQuery&) = delete;
    RawQuery& operator=(const RawQuery&) = delete;

    const std::string& text() const { return text_; }
    // The white-space separated pieces of the query that scans look for, as
    // texts, longest first: each once, and at most the sixteen longest.
    const std::vector<std::string>& pieces() const { return texts_; }

    struct Pattern;

private:
    friend class RawScan;
    std::string text_;
    std::vector<std::string> texts_;
    // The pieces in the order of texts_, the two edit marks, then the join
    // prefixes of the pieces that have one.
    std::vector<Pattern*> patterns_;
    std::vector<size_t> join_of_;  // per piece: its join prefix's pattern, or 0 for none
    size_t overlap_ = 0;              // longest possible raw form of a pattern, less one
    // For the one-pass scan: up to eight groups of the ways the patterns can
    // begin. A group's bit is set, for each of the first kFingerprint bytes of
    // a match, in the entries for the low and high half of every byte that can
    // stand there in a match of the group. Groups of several patterns are
    // joined where that costs least, so that all fit.
    static constexpr size_t kFingerprint = 4;
    struct Tables {
        unsigned char low[kFingerprint][16]{}, high[kFingerprint][16]{};
    };
    struct NibbleSets : Tables {
        std::vector<std::vector<size_t>> patterns;  // per group: the patterns it stands for
        // The halves of each byte a group's pattern may begin with, as bits
        // per place, so that a scan can make tables without patterns it has
        // seen.
        struct Part {
            size_t group, pattern;
            uint16_t low[kFingerprint], high[kFingerprint];
        };
        std::vector<Part> parts;
    };
    NibbleSets nibbles_;
};

class RawScan {
public:
    explicit RawScan(const RawQuery& query);

    // Streams one file through the scan. A plain file is read as it is; with
    // `compressed`, as a zstd stream. False when the file could not be opened
    // as a regular file; a read or decoding failure part of the way sets
    // incomplete(). Stops reading early once every piece has been seen.
    bool add_file(const std::string& path, bool compressed);
    // Scans bytes held in memory (one whole file).
    void add_bytes(std::string_view bytes);
    // Scans whole lines held in memory (each ended by a line feed, but perhaps
    // the last), taking in what a line holds only when `counts` accepts that
    // line. `counts` is asked only of lines that hold something the scan looks
    // for, and once per line: most lines of a session hold nothing, and
    // telling a line's kind costs more than scanning it.
    using LineTest = std::function<bool(std::string_view line)>;
    void add_lines(std::string_view lines, const LineTest& counts);
    // Takes in what another scan of the same query saw: the same session's
    // bytes, read elsewhere.
    void merge(const RawScan& other);

    // Once every piece is seen, nothing more is looked for: the marks and
    // joins below only matter for a file that may lack a piece.
    bool all_pieces_seen() const;
    // Whether a piece that was not seen can still be in a prompt read with
    // paths taken out of running text: a path is taken out only after white
    // space, a non-ASCII character or ASCII punctuation other than . @ / : = -
    // and _, so such a piece holds one of those before its last character, and
    // the file holds the piece up to the first of them. (Queries built with
    // path_joins only.)
    bool missing_piece_can_span_path() const;
    // "](" in any form: the reader may take a Markdown link out of a prompt.
    bool saw_link() const { return seen(query_.texts_.size()); }
    // "clipboard-" in any form and any case: the reader may put image labels in.
    bool saw_clipboard() const { return seen(query_.texts_.size() + 1); }
    // Whether anything the scan looks for was seen: a piece, a mark or a join.
    bool saw_any() const;
    // Whether an edit mark or a join prefix was seen (since the last
    // forget_edit_marks): what lets a piece appear only once a prompt is read.
    bool saw_edit_mark() const;
    // Starts looking for the edit marks and join prefixes afresh, keeping the
    // pieces seen: a scan fed line by line can so tell which lines hold one.
    void forget_edit_marks();
    // A file stopped before its end (read error, broken compressed data).
    bool incomplete() const { return incomplete_; }
    // For bytes fed through add_bytes: the file they came from was cut short.
    void mark_incomplete() { incomplete_ = true; }

private:
    void scan(std::string_view window);
    // The same for all patterns in one pass; false when it cannot be used here.
    bool scan_together(std::string_view window, const LineTest* counts = nullptr);

    bool seen(size_t pattern) const { return (seen_ >> pattern & 1) != 0; }
    void note_seen(size_t pattern) { seen_ |= uint64_t{1} << pattern; }
    // The bits of the patterns below `end`.
    static uint64_t below(size_t end) { return end >= 64 ? ~uint64_t{0} : (uint64_t{1} << end) - 1; }

    const RawQuery& query_;
    // One bit per pattern seen: at most sixteen pieces, the two marks and a
    // join prefix per piece fit one word, so a scan made for every file of a
    // search allocates nothing.
    uint64_t seen_ = 0;
    bool incomplete_ = false;
    // Once a pattern is seen: the one-pass tables without the patterns seen,
    // made when `tables_seen_` patterns were.
    RawQuery::Tables tables_;
    size_t tables_seen_ = 0;
};

}  // namespace tallow
