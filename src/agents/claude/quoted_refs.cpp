/*
 * Finds the @"path" references in a prompt, turns each into a file block and returns the remaining
 * text tidied. The matches are gathered first, because their spans decide what is cut from the
 * edges; white space is cleaned up only after that.
 */
#include "agents/claude/quoted_refs.hpp"

#include <filesystem>

#include "agents/model/prompt_mentions.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"

namespace tallow {

namespace fs = std::filesystem;

namespace {

const Regex& quoted_ref_re() {
    static const Regex re(R"re(@"([^"]+)")re");
    return re;
}

bool names_directory(const std::string& path_text, const std::optional<std::string>& cwd) {
    fs::path p(path_text);
    // A relative path without a known cwd is tested against the process's own working directory.
    if (!p.is_absolute() && cwd) p = fs::path(*cwd) / p;
    return is_existing_directory(p);
}

}  // namespace

QuotedRefs split_quoted_file_refs(std::string_view text, const std::optional<std::string>& cwd) {
    QuotedRefs res;
    std::vector<TextSpan> spans;
    for (const RegexMatch& m : quoted_ref_re().find_all(text)) {
        Block b;
        b.kind = "file";
        b.rare().filePath = std::string(m.group(1)->of(text));
        if (names_directory(*b.filePath(), cwd)) b.isDir = true;
        res.blocks.push_back(std::move(b));
        spans.emplace_back(m.whole().start, m.whole().end);
    }
    const std::string stripped = strip_edge_spans(text, spans);

    // Trailing white space off every line, then at most one blank line in a row.
    std::string tidy;
    size_t newlines = 0;
    size_t pos = 0;
    while (true) {
        const size_t lf = stripped.find('\n', pos);
        std::string_view line = std::string_view(stripped).substr(pos, lf == std::string::npos ? lf : lf - pos);
        line = trim_white_space_end(line);
        if (!line.empty()) {
            // Line feeds are held back until text follows: four in a row come out as two, which is
            // one blank line, and those at the end are never written.
            tidy.append(std::min<size_t>(newlines, 2), '\n');
            newlines = 0;
            tidy.append(line);
        }
        if (lf == std::string::npos) break;
        ++newlines;
        pos = lf + 1;
    }
    res.rest = std::string(trim_white_space(tidy));
    return res;
}

}  // namespace tallow
