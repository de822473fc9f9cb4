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

// What the joined filter looks for in place of a rule whose pattern opens with
// a class of characters allowed before its word: the same pattern without that
// opening. It matches wherever the rule does (on the same line), so no line a
// rule matches is skipped; and a filter whose every branch opens with a
// literal lets the regex engine skip ahead to the places worth trying instead
// of trying at nearly every byte.
struct FilterText {
    const char* id;
    const char* pattern;
};

constexpr std::array<FilterText, 5> kFilterTexts{{
    {"privilege-escalation", R"(sudo\s)"},
    {"dynamic-exec", R"((eval\s|os\.system\(|shell\s*=\s*True|new\s+Function\())"},
    {"shell-exec", R"((shell\s*:\s*true|(exec|execSync)\s*\(\s*[\x60\x22'][^\n\x60\x22']*(\$\{|[\x22']\s*\+|\x60\s*\+)))"},
    {"network-access", R"((curl|wget|nc|ncat)\s)"},
    {"subprocess-spawn", R"((spawnSync|spawn|execFileSync|execFile|fork)\s*\()"},
}};

const char* filter_pattern(const RuleText& r) {
    for (const auto& f : kFilterTexts)
        if (std::string_view(f.id) == r.id) return f.pattern;
    return r.pattern;
}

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

struct CompiledRules {
    std::vector<std::pair<const RuleText*, std::unique_ptr<Regex>>> rules;
    std::unique_ptr<Regex> filter;  // every rule joined: a line it misses matches none
};

const CompiledRules& compiled_rules() {
    static const CompiledRules rules = [] {
        CompiledRules c;
        std::string joined;
        for (const auto& r : kRules) {
            try {
                c.rules.emplace_back(&r, std::make_unique<Regex>(r.pattern));
            } catch (const std::exception&) {
                continue;
            }
            if (!joined.empty()) joined += '|';
            joined += std::string("(?:") + filter_pattern(r) + ")";
        }
        try {
            c.filter = std::make_unique<Regex>(joined);
        } catch (const std::exception&) {
        }
        return c;
    }();
    return rules;
}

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

bool ancillary_path(std::string_view p) {
    static constexpr std::array<std::string_view, 9> kDirs{"test/",     "tests/",    "__tests__/",    "spec/",  "examples/",
                                                           "example/", "fixtures/", "node_modules/", "vendor/"};
    for (auto d : kDirs)
        if (p.starts_with(d) || p.find("/" + std::string(d)) != std::string_view::npos) return true;
    size_t slash = p.rfind('/');
    std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
    return last.find(".test.") != std::string_view::npos || last.find(".spec.") != std::string_view::npos;
}

bool executable_file(std::string_view p, std::string_view content) {
    if (content.starts_with("#!")) return true;
    for (std::string_view ext : {".sh", ".bash", ".zsh", ".fish", ".ps1", ".py", ".rb", ".pl", ".js", ".mjs", ".cjs", ".ts"})
        if (p.ends_with(ext)) return true;
    return p.starts_with("scripts/") || p.starts_with("bin/") || p.starts_with("hooks/");
}

// At most 200 characters (not bytes), then "…".
std::string excerpt_of(std::string_view line) {
    std::string_view t = trim_white_space(line);
    size_t chars = 0, pos = 0;
    while (pos < t.size()) {
        if (chars == 200) return std::string(t.substr(0, pos)) + "\u2026";
        auto lead = static_cast<unsigned char>(t[pos]);
        pos += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        ++chars;
    }
    return std::string(t);
}

}  // namespace

std::string_view json_name(RiskLevel v) {
    static constexpr std::array<std::string_view, 5> kNames{"none", "low", "medium", "high", "critical"};
    return kNames[static_cast<size_t>(v)];
}

std::string_view json_name(RiskContext v) {
    static constexpr std::array<std::string_view, 5> kNames{"executable", "comment", "codeBlock", "prose", "ancillary"};
    return kNames[static_cast<size_t>(v)];
}

std::vector<RiskFinding> scan_text_risk(std::string_view rel, std::string_view content) {
    const std::string lower = unicode_lower(rel);
    const bool ancillary = ancillary_path(lower);
    const bool executable = executable_file(lower, content);
    const bool markdown = lower.ends_with(".md");
    const auto& rules = compiled_rules();
    std::vector<RiskFinding> findings;
    // The joined filter runs over the whole content to find the lines worth
    // trying the rules on: a match that begins at a line feed stands for the
    // next line. Every rule that can match at a line's start also matches the
    // line feed before it, and every one that can match at its end also
    // matches the line end that follows, so no line a rule matches is missed.
    std::vector<size_t> candidates;  // start offsets of lines, ascending
    const bool filtered = rules.filter != nullptr;
    if (filtered) {
        size_t from = 0;
        while (from < content.size()) {
            auto m = rules.filter->find(content, from);
            if (!m) break;
            size_t p = m->whole().start;
            if (content[p] == '\n') ++p;
            const size_t start = p == 0 ? 0 : content.rfind('\n', p - 1) + 1;  // npos + 1 == 0
            if (candidates.empty() || candidates.back() != start) candidates.push_back(start);
            const size_t end = content.find('\n', p);
            if (end == std::string_view::npos) break;
            from = end;  // the line feed may begin the next line's match
        }
    }
    size_t next_candidate = 0;
    bool in_fence = false;
    uint64_t number = 0;
    size_t pos = 0;
    while (pos < content.size()) {
        const size_t line_start = pos;
        size_t nl = content.find('\n', pos);
        std::string_view line = content.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? content.size() : nl + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        ++number;
        const std::string_view t = trim_white_space(line);  // leading white space is what matters
        if (markdown && (t.starts_with("```") || t.starts_with("~~~"))) {
            in_fence = !in_fence;
            continue;
        }
        if (filtered) {
            while (next_candidate < candidates.size() && candidates[next_candidate] < line_start) ++next_candidate;
            if (next_candidate == candidates.size() || candidates[next_candidate] != line_start) continue;
        }
        RiskContext context;
        if (ancillary) {
            context = RiskContext::ancillary;
        } else {
            const bool comment = (t.starts_with('#') && !t.starts_with("#!")) || t.starts_with("//") || t.starts_with("<!--") ||
                                 t.starts_with("* ");
            if (comment) context = in_fence ? RiskContext::comment : markdown ? RiskContext::prose : RiskContext::comment;
            else context = executable ? RiskContext::executable : (markdown && !in_fence) ? RiskContext::prose : RiskContext::codeBlock;
        }
        for (const auto& [rule, regex] : rules.rules) {
            if (!regex->is_match(line)) continue;
            const int level = std::max(0, static_cast<int>(rule->level) - lowering(context));
            if (level == 0) continue;
            findings.push_back({rule->id, rule->level, static_cast<RiskLevel>(level), context, std::string(rel), number,
                                excerpt_of(line)});
        }
    }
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
            if (content.size() > kRiskScanLimit) break;
            content.resize(std::min<size_t>(content.size() * 2, kRiskScanLimit + 1));
        }
        const ssize_t n = ::read(file->fd.get(), content.data() + have, content.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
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
    content.resize(have);
    if (content.find('\0') != std::string::npos || !is_valid_utf8(content)) return out;
    out.findings = scan_text_risk(rel, content);
    return out;
}

void write_json(JsonWriter& w, const RiskFinding& v) {
    w.begin_object();
    w.key("rule").string(v.rule);
    w.key("baseLevel").string(json_name(v.baseLevel));
    w.key("level").string(json_name(v.level));
    w.key("context").string(json_name(v.context));
    w.key("file").string(v.file);
    w.key("line").uint(v.line);
    w.key("excerpt").string(v.excerpt);
    w.end_object();
}

}  // namespace tallow
