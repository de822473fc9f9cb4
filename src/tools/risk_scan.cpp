/*
 * Looks for dangerous commands in a file, line by line, and returns at most one finding per line.
 * scan_file_risk reads the file within a size limit and passes the text to scan_text_risk, which
 * can also be called directly. There a cheap byte-pair search picks the rules that could match a
 * line, and only those run their regex. The line's context then lowers the level, and a final sort
 * keeps the worst finding of each line. The rule tables are built on first use and shared by later
 * scans; a rule's index in kRules ties them together.
 */
#include "tools/risk_scan.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

#include "util/regex.hpp"
#include "util/regular_file.hpp"
#include "util/text.hpp"

namespace tallow {

namespace {

struct RuleText {
    const char* id;
    const char* pattern;
    RiskLevel level;
};

// The index of a rule is also its row in kRequiredTexts and its bit in the 32-bit masks, so a rule
// inserted here needs its row at the same place there. Rules may overlap: "rm -rf /" matches both
// the first rule and recursive-delete, while "rm -rf /tmp" matches only the latter, because a
// letter follows the slash.
constexpr std::array<RuleText, 17> kRules{{
    {"destructive-recursive-delete", R"(rm\s+-[a-zA-Z]*[rR][a-zA-Z]*\s+(/($|[^a-zA-Z0-9_.\-])|~|\$HOME|\$\{HOME\}))",
     RiskLevel::critical},
    {"remote-code-execution", R"((curl|wget)[^\n|]*\|\s*(sudo\s+)?(ba|z|k)?sh)", RiskLevel::critical},
    {"obfuscated-exec", R"(base64\s+(-d|-D|--decode)[^\n|]*\|\s*(ba|z)?sh)", RiskLevel::critical},
    {"disk-overwrite", R"((mkfs[\s.]|dd\s+if=[^\n]*of=/dev/))", RiskLevel::critical},
    {"credential-access", R"((\.ssh/id_[a-z]|\.aws/credentials|security\s+find-generic-password|\.config/gh/hosts\.yml))",
     RiskLevel::critical},
    {"privilege-escalation", R"((^|[\s;&|(`])sudo\s)", RiskLevel::high},
    {"dynamic-exec", R"(((^|[\s;&|(`])eval\s|os\.system\(|shell\s*=\s*True|new\s+Function\())", RiskLevel::high},
    {"shell-exec", R"((shell\s*:\s*true|((^|[^\w.])exec|execSync)\s*\(\s*[\x60\x22'][^\n\x60\x22']*(\$\{|[\x22']\s*\+|\x60\s*\+)))",
     RiskLevel::high},
    {"permission-widening", R"(chmod\s+(-[a-zA-Z]+\s+)*(777|a\+rwx))", RiskLevel::high},
    {"data-exfiltration", R"(curl[^\n]*(--upload-file|-d\s*@|--data-binary\s*@|-F\s+[\x22']?[a-zA-Z_]+=@))", RiskLevel::high},
    {"recursive-delete", R"(rm\s+-[a-zA-Z]*[rR])", RiskLevel::medium},
    {"force-push", R"(git\s+push[^\n]*(--force|\s-f($|\s)))", RiskLevel::medium},
    {"package-install", R"((npm\s+(i|install)[^\n]*\s-g|pnpm\s+add\s+-g|pip3?\s+install|brew\s+install|cargo\s+install|go\s+install))",
     RiskLevel::medium},
    {"process-kill", R"((pkill|killall|kill\s+-9))", RiskLevel::medium},
    {"writes-home", R"(>>?\s*(~|\$HOME|\$\{HOME\})/)", RiskLevel::medium},
    {"network-access", R"((^|[\s;&|(`])(curl|wget|nc|ncat)\s)", RiskLevel::low},
    {"subprocess-spawn", R"((^|[^\w])(spawnSync|spawn|execFileSync|execFile|fork)\s*\()", RiskLevel::low},
}};

// Bytes each rule cannot match without, in the order of kRules: a line holding
// none of a rule's texts cannot match it, so one cheap pass over the line picks
// the few rules worth running the regex engine for (most lines: none).
constexpr std::array<std::array<std::string_view, 4>, 17> kRequiredTexts{{
    {"rm"},
    {"curl", "wget"},
    {"base64"},
    {"mkfs", "of=/dev/"},
    {".ssh/id_", ".aws/credentials", "find-generic-password", ".config/gh/hosts.yml"},
    {"sudo"},
    {"eval", "os.system(", "True", "Function("},
    {"true", "exec"},
    {"chmod"},
    {"curl"},
    {"rm"},
    {"push"},
    {"npm", "install"},
    {"kill"},
    {"~/", "HOME/", "HOME}/"},
    {"curl", "wget", "nc"},
    {"spawn", "execFile", "fork"},
}};
// This checks the count only. A row in the wrong place, or a text missing from a row, would make a
// rule silently pass over lines it should match.
static_assert(kRequiredTexts.size() == kRules.size());

// Where each required text is looked for: a pair of its bytes that is rare in
// prose and code ("fork" by its "rk", since "fo" opens every "for"), found by
// the bit of that pair, then the whole text compared. Others: their first two.
constexpr std::array<std::pair<std::string_view, size_t>, 25> kAnchors{{
    {"curl", 0},     {"wget", 0},      {"base64", 4},  {"mkfs", 0},      {"of=/dev/", 2},  {".ssh/id_", 6},
    {".aws/credentials", 0}, {"find-generic-password", 3}, {".config/gh/hosts.yml", 9}, {"sudo", 1},
    {"eval", 0},     {"os.system(", 2}, {"True", 0},    {"Function(", 7}, {"true", 2},      {"exec", 1},
    {"chmod", 1},    {"push", 0},       {"npm", 1},     {"install", 1},   {"spawn", 2},     {"execFile", 3},
    {"fork", 2},     {"HOME/", 3},      {"HOME}/", 4},
}};

constexpr bool anchors_fit() {
    // pair_at reads the bytes at the offset and just after it, so each offset must leave two bytes
    // inside its text.
    for (const auto& [t, at] : kAnchors)
        if (at + 2 > t.size()) return false;
    return true;
}
static_assert(anchors_fit());

constexpr size_t anchor_of(std::string_view text) {
    // A text must be spelled here exactly as in kRequiredTexts to get its anchor; "rm" and "kill"
    // have no entry and use offset 0.
    for (const auto& [t, at] : kAnchors)
        if (t == text) return at;
    return 0;  // the text's first two bytes
}

constexpr uint32_t pair_at(std::string_view text, size_t at) {
    // The first byte goes in the low half: "rm" is 0x72 and 0x6d, giving 0x6d72.
    // rules_worth_trying builds its pairs the same way, and the two must agree. The unsigned casts
    // keep bytes above 0x7f from turning negative.
    return static_cast<unsigned char>(text[at]) | (uint32_t(static_cast<unsigned char>(text[at + 1])) << 8);
}

// The required texts merged, each with the rules that need it and the pair of
// bytes it is found by; a position whose two bytes are no text's pair is
// passed over.
struct RequiredText {
    std::string_view text;
    size_t anchor = 0;
    uint32_t pair = 0;
    // One bit for each rule that needs this text.
    uint32_t rules = 0;
};

struct RequiredTexts {
    std::vector<RequiredText> texts;
    // 1024 words of 64 bits cover all 65,536 values of two bytes.
    std::array<uint64_t, 1024> pairs{};  // one bit per pair of bytes
};

const RequiredTexts& required_texts() {
    static const RequiredTexts table = [] {
        RequiredTexts t;
        for (size_t rule = 0; rule < kRequiredTexts.size(); ++rule)
            for (std::string_view text : kRequiredTexts[rule]) {
                // Rows with fewer than four texts are padded with empty views, which have no pair
                // to look up.
                if (text.size() < 2) continue;
                auto it = std::find_if(t.texts.begin(), t.texts.end(), [&](const auto& e) { return e.text == text; });
                if (it == t.texts.end()) {
                    const size_t at = anchor_of(text);
                    it = t.texts.insert(t.texts.end(), {text, at, pair_at(text, at), 0});
                    // For "rm", 0x6d72 is 28018, which lands in word 437, bit 50.
                    t.pairs[it->pair >> 6] |= uint64_t(1) << (it->pair & 63);
                }
                // Runs for texts already in the table too: "rm" serves rules 0 and 10, so its mask
                // ends as 1025.
                it->rules |= uint32_t(1) << rule;
            }
        return t;
    }();
    return table;
}

// The rules (bits by their place in kRules) whose required texts the line holds.
uint32_t rules_worth_trying(std::string_view line) {
    const auto& t = required_texts();
    uint32_t rules = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(line.data());
    // Written as i + 1 < size, not i < size - 1, so that an empty line does not wrap around.
    for (size_t i = 0; i + 1 < line.size(); ++i) {
        const uint32_t pair = p[i] | (uint32_t(p[i + 1]) << 8);
        // The usual exit: one bit test rejects a position before any text is compared.
        if (!((t.pairs[pair >> 6] >> (pair & 63)) & 1)) continue;
        for (const auto& e : t.texts) {
            // The pair sits `anchor` bytes into the text, so the text starts that much earlier.
            // "fork" is found by "rk" at offset 2: a hit at i = 7 means a start at 5. With i below
            // the anchor the subtraction would wrap.
            if (e.pair != pair || i < e.anchor) continue;
            const size_t start = i - e.anchor;
            if (line.size() - start >= e.text.size() && line.compare(start, e.text.size(), e.text) == 0) rules |= e.rules;
        }
    }
    return rules;
}

// Each rule with its place in kRules; a rule that does not compile is left out.
const std::vector<std::pair<size_t, std::unique_ptr<Regex>>>& compiled_rules() {
    static const auto rules = [] {
        std::vector<std::pair<size_t, std::unique_ptr<Regex>>> c;
        for (size_t i = 0; i < kRules.size(); ++i) {
            try {
                // The index is stored beside the regex, so leaving one out does not shift the bits
                // of the rules after it.
                c.emplace_back(i, std::make_unique<Regex>(kRules[i].pattern));
            } catch (const std::exception&) {
            }
        }
        return c;
    }();
    return rules;
}

// How many levels a context takes off: critical in a comment becomes high, and in prose medium.
constexpr int lowering(RiskContext c) {
    switch (c) {
        case RiskContext::executable: return 0;
        case RiskContext::comment:
        case RiskContext::codeBlock: return 1;
        case RiskContext::prose:
        case RiskContext::ancillary: return 2;
    }
    return 0;
}

// Expects a lower-case path. A directory counts at the start or after a slash, so "src/tests/a.sh"
// is ancillary but "latest/a.sh" is not.
bool ancillary_path(std::string_view p) {
    static constexpr std::array<std::string_view, 9> kDirs{"test/",     "tests/",    "__tests__/",    "spec/",  "examples/",
                                                           "example/", "fixtures/", "node_modules/", "vendor/"};
    for (auto d : kDirs)
        if (p.starts_with(d) || p.find("/" + std::string(d)) != std::string_view::npos) return true;
    size_t slash = p.rfind('/');
    std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
    // Looks at the file name alone, so a directory called "a.test.d" does not count.
    return last.find(".test.") != std::string_view::npos || last.find(".spec.") != std::string_view::npos;
}

bool executable_file(std::string_view p, std::string_view content) {
    // A "#!" opening makes a file executable whatever its name. The directories below count only
    // at the top of the path.
    if (content.starts_with("#!")) return true;
    for (std::string_view ext : {".sh", ".bash", ".zsh", ".fish", ".ps1", ".py", ".rb", ".pl", ".js", ".mjs", ".cjs", ".ts"})
        if (p.ends_with(ext)) return true;
    return p.starts_with("scripts/") || p.starts_with("bin/") || p.starts_with("hooks/");
}

// At most 200 characters (not bytes), then "…".
std::string excerpt_of(std::string_view line) {
    std::string_view t = trim_white_space(line);
    const std::string_view kept = first_chars(t, 200);
    // first_chars returns a leading part of the line, so a shorter byte length means something was
    // cut.
    if (kept.size() < t.size()) return std::string(kept) + "\u2026";
    return std::string(t);
}

}  // namespace

std::string_view json_name(RiskLevel v) {
    // Indexed by the enum's value, so the names must stay in the order of the enumerators.
    static constexpr std::array<std::string_view, 5> kNames{"none", "low", "medium", "high", "critical"};
    return kNames[static_cast<size_t>(v)];
}

std::string_view json_name(RiskContext v) {
    static constexpr std::array<std::string_view, 5> kNames{"executable", "comment", "codeBlock", "prose", "ancillary"};
    return kNames[static_cast<size_t>(v)];
}

std::vector<RiskFinding> scan_text_risk(std::string_view rel, std::string_view content) {
    // Lower case is for classifying only; findings carry `rel` as it was given.
    const std::string lower = unicode_lower(rel);
    const bool ancillary = ancillary_path(lower);
    const bool executable = executable_file(lower, content);
    const bool markdown = lower.ends_with(".md");
    const auto& rules = compiled_rules();
    std::vector<RiskFinding> findings;
    bool in_fence = false;
    uint64_t number = 0;
    size_t pos = 0;
    while (pos < content.size()) {
        size_t nl = content.find('\n', pos);
        std::string_view line = content.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        // A last line without a newline is still scanned, and a newline at the very end adds no
        // empty line after it.
        pos = nl == std::string_view::npos ? content.size() : nl + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        ++number;
        const std::string_view t = trim_white_space(line);  // leading white space is what matters
        if (markdown && (t.starts_with("```") || t.starts_with("~~~"))) {
            // Fence markers are counted as lines but not matched themselves.
            in_fence = !in_fence;
            continue;
        }
        const uint32_t worth = rules_worth_trying(line);
        // Skips the context checks and the regexes for a line that cannot match any rule.
        if (worth == 0) continue;
        RiskContext context;
        if (ancillary) {
            context = RiskContext::ancillary;
        } else {
            const bool comment = (t.starts_with('#') && !t.starts_with("#!")) || t.starts_with("//") || t.starts_with("<!--") ||
                                 t.starts_with("* ");
            // Outside a fence in Markdown, a leading "#" or "* " is a heading or list item, so the
            // line counts as prose and drops two levels instead of one.
            if (comment) context = in_fence ? RiskContext::comment : markdown ? RiskContext::prose : RiskContext::comment;
            else context = executable ? RiskContext::executable : (markdown && !in_fence) ? RiskContext::prose : RiskContext::codeBlock;
        }
        for (const auto& [index, regex] : rules) {
            if (!((worth >> index) & 1) || !regex->is_match(line)) continue;
            const RuleText* rule = &kRules[index];
            // Clamped at none, and such findings are dropped: a low rule in a comment, 1 - 1,
            // leaves nothing.
            const int level = std::max(0, static_cast<int>(rule->level) - lowering(context));
            if (level == 0) continue;
            findings.push_back({rule->id, rule->level, static_cast<RiskLevel>(level), context, std::string(rel), number,
                                excerpt_of(line)});
        }
    }
    // Puts the highest level first within each line, which the loop below depends on. Being
    // stable, it leaves equal levels in kRules order, so the earlier rule wins a tie.
    std::stable_sort(findings.begin(), findings.end(), [](const RiskFinding& a, const RiskFinding& b) {
        if (a.file != b.file) return a.file < b.file;
        if (a.line != b.line) return a.line < b.line;
        return a.level > b.level;
    });
    std::vector<RiskFinding> kept;
    for (auto& f : findings)
        if (kept.empty() || kept.back().file != f.file || kept.back().line != f.line) kept.push_back(std::move(f));
    return kept;
}

FileRiskScan scan_file_risk(std::string_view rel, const std::filesystem::path& path) {
    FileRiskScan out;
    // Regular files only, opened without waiting: anything else is skipped.
    auto file = open_regular_file(path, O_RDONLY | O_NOFOLLOW);
    // A file of exactly kRiskScanLimit bytes is still scanned; one byte more is skipped.
    if (!file || static_cast<uint64_t>(file->st.st_size) > kRiskScanLimit) {
        out.skipped = true;
        return out;
    }
    std::string content;
    // Room for the size measured plus one byte, to notice a file that grew.
    content.resize(static_cast<size_t>(file->st.st_size) + 1);
    size_t have = 0;
    while (true) {
        if (have == content.size()) {
            // Growth stops at one byte over the limit. Filling that byte is enough to prove the
            // file too large, so memory stays bounded however fast it grows.
            if (content.size() > kRiskScanLimit) break;
            content.resize(std::min<size_t>(content.size() * 2, kRiskScanLimit + 1));
        }
        const ssize_t n = ::read(file->fd.get(), content.data() + have, content.size() - have);
        // A signal interrupted the read before any data came, so it is simply tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // A failed read discards what was read so far; no findings from part of a file are
            // returned.
            out.skipped = true;
            return out;
        }
        if (n == 0) break;
        have += static_cast<size_t>(n);
    }
    if (have > kRiskScanLimit) {  // grew since it was measured
        out.skipped = true;
        return out;
    }
    // Cuts off the unused room first, since resize filled it with zero bytes that the next check
    // would take for binary content.
    content.resize(have);
    // Binary or non-UTF-8 content returns no findings, with `skipped` left false.
    if (content.find('\0') != std::string::npos || !is_valid_utf8(content)) return out;
    out.findings = scan_text_risk(rel, content);
    return out;
}

void write_json(JsonWriter& w, const RiskFinding& v) {
    w.begin_object();
    w.key("rule").string(v.rule);
    // Both levels are written, so a reader can tell how far the context lowered the finding.
    w.key("baseLevel").string(json_name(v.baseLevel));
    w.key("level").string(json_name(v.level));
    w.key("context").string(json_name(v.context));
    w.key("file").string(v.file);
    w.key("line").uint(v.line);
    w.key("excerpt").string(v.excerpt);
    w.end_object();
}

}  // namespace tallow
