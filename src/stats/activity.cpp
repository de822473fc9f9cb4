/*
 * Sorts a prompt, or a whole turn with its tool calls, into one activity category by fixed rules.
 * A turn's tool names choose the branch first, and the prompt's wording then refines it or, where
 * no rule on tools applies, decides alone. The wording is tested with regular expressions, but
 * each search goes through Prompt, which scans the text once, looks its words up in a shared table
 * and skips the patterns that cannot match. The word lists in that table and the expressions
 * therefore have to be changed together. The order of the tests is part of the result, since the
 * first rule that applies wins.
 */
#include "stats/activity.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "util/regex.hpp"

namespace tallow {

namespace {

// Compiled once on first use, shared by every thread (function-local statics).
const Regex& feature_re() {
    static const Regex re(
        R"((?i)\b(add|create|implement|new|build|feature|introduce|set\s*up|scaffold|generate|make\s+(?:a|me|the)|write\s+(?:a|me|the))\b)");
    return re;
}
const Regex& install_re() {
    // Used only beside build_deploy_re, and for the same category, so it does no harm that "pip
    // install" is in both.
    static const Regex re(R"((?i)\b(npm\s+install|pip\s+install|brew\s+install|apt\s+install|cargo\s+add)\b)");
    return re;
}
const Regex& refactor_re() {
    static const Regex re(
        R"((?i)\b(refactor|clean\s*up|rename|reorganize|simplify|extract|restructure|move|migrate|split)\b)");
    return re;
}
const Regex& research_re() {
    static const Regex re(
        R"((?i)\b(research|investigate|look\s+into|find\s+out|check|search|analyze|review|understand|explain|how\s+does|what\s+is|show\s+me|list|compare)\b)");
    return re;
}
const Regex& brainstorm_re() {
    static const Regex re(
        R"((?i)\b(brainstorm|idea|what\s+if|explore|think\s+about|approach|strategy|design|consider|how\s+should|what\s+would|opinion|suggest|recommend)\b)");
    return re;
}
const Regex& git_re() {
    // A subcommand has to follow: "git commit" matches, while a bare "git" or "commit this" does
    // not.
    static const Regex re(
        R"((?i)\bgit\s+(push|pull|commit|merge|rebase|checkout|branch|stash|log|diff|status|add|reset|cherry-pick|tag)\b)");
    return re;
}
const Regex& url_re() {
    // With no word boundary in front, a match may begin inside a longer word. That is why its
    // starting place is taken from "://" and not from the word table.
    static const Regex re(R"((?i)https?://\S+)");
    return re;
}
const Regex& file_ext_re() {
    static const Regex re(
        R"((?i)\.(py|js|ts|tsx|jsx|json|yaml|yml|toml|sql|sh|go|rs|java|rb|php|css|html|md|csv|xml)\b)");
    return re;
}
const Regex& test_re() {
    // Whole words only: "test" and "pytest" match, "tests" and "testing" do not.
    static const Regex re(
        R"((?i)\b(test|pytest|vitest|jest|mocha|spec|coverage|npm\s+test|npx\s+vitest|npx\s+jest)\b)");
    return re;
}
const Regex& build_deploy_re() {
    static const Regex re(
        R"((?i)\b(npm\s+run\s+build|npm\s+publish|pip\s+install|docker|deploy|make\s+build|npm\s+run\s+dev|npm\s+start|pm2|systemctl|brew|cargo\s+build)\b)");
    return re;
}
const Regex& debug_re() {
    // The numbers match wherever they stand alone as words, so "print 500 rows" counts as
    // debugging too.
    static const Regex re(
        R"((?i)\b(fix|bug|error|broken|failing|crash|issue|debug|traceback|exception|stack\s*trace|not\s+working|wrong|unexpected|status\s+code|404|500|401|403)\b)");
    return re;
}
const Regex& run_script_re() {
    // The optional p lets "scrit" through, so the word table lists both spellings. A new
    // alternative in any of the word patterns needs its first word in that table as well;
    // otherwise prompts holding only that word are never searched.
    static const Regex re(
        R"((?i)\b(run\s+\S+\.\w+|execute|scrip?t|curl|api\s+\S+|endpoint|request\s+url|fetch\s+\S+|query|database|db\s+\S+)\b)");
    return re;
}

// Every pattern above but the address one matches only from the start of a
// word (a run of ASCII letters, digits and "_", the characters \w and \b go
// by) that is, ignoring ASCII case, one of a few words in full: the first
// word of one of its alternatives ("setup", "cleanup" and "stacktrace" where
// the space in between is left out). The file-name one matches only from a
// "." right before one of its names, the address one no earlier than five
// bytes before the first "://". So a pattern with no such place in a prompt
// has no match there (most prompts have none for most patterns), and a search
// from its first such place finds what a search from the start finds, with
// far less of the prompt looked at.
enum Pattern : uint8_t {
    // The values serve both as bit positions in the 16-bit masks and as indexes into Prompt's
    // starts_, so they must stay consecutive from 0, with kPatternCount last and no more than 16
    // patterns.
    kFeature,
    kInstall,
    kRefactor,
    kResearch,
    kBrainstorm,
    kGit,
    kTest,
    kBuildDeploy,
    kDebug,
    kRunScript,
    kFileExt,
    kUrl,
    kPatternCount
};

// A word of at most 16 bytes, ASCII lower-cased, as two numbers.
struct WordKey {
    uint64_t lo = 0, hi = 0;
    uint8_t size = 0;
    bool operator==(const WordKey&) const = default;
    // The multiplications carry differences up into the high bits, which are the ones the table
    // takes as the slot index.
    uint64_t hash() const { return ((lo ^ (hi * 0x9E3779B97F4A7C15u)) + size) * 0xD6E8FEB86659FD93u; }
};

// The word must not exceed 16 bytes, or the copy runs past the buffer; PatternWords::mask checks
// this before calling. Shorter words are padded with zero bytes, so equal words give equal keys
// whatever their case.
WordKey word_key(std::string_view word) {
    char lower[16] = {};
    for (size_t k = 0; k < word.size(); ++k) {
        const char c = word[k];
        lower[k] = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
    }
    WordKey key;
    std::memcpy(&key.lo, lower, 8);
    std::memcpy(&key.hi, lower + 8, 8);
    key.size = static_cast<uint8_t>(word.size());
    return key;
}

// The patterns each word can start, by bit: a prompt's every word is looked
// up, so the table is a small open-addressed one on the packed word.
class PatternWords {
public:
    static constexpr size_t kLongest = 16;  // longer than every word listed

    PatternWords() {
        const std::pair<Pattern, std::vector<std::string_view>> lists[] = {
            {kFeature, {"add", "create", "implement", "new", "build", "feature", "introduce", "set", "setup",
                        "scaffold", "generate", "make", "write"}},
            {kInstall, {"npm", "pip", "brew", "apt", "cargo"}},
            {kRefactor, {"refactor", "clean", "cleanup", "rename", "reorganize", "simplify", "extract", "restructure",
                         "move", "migrate", "split"}},
            {kResearch, {"research", "investigate", "look", "find", "check", "search", "analyze", "review",
                         "understand", "explain", "how", "what", "show", "list", "compare"}},
            {kBrainstorm, {"brainstorm", "idea", "what", "explore", "think", "approach", "strategy", "design",
                           "consider", "how", "opinion", "suggest", "recommend"}},
            {kGit, {"git"}},
            {kTest, {"test", "pytest", "vitest", "jest", "mocha", "spec", "coverage", "npm", "npx"}},
            {kBuildDeploy, {"npm", "pip", "docker", "deploy", "make", "pm2", "systemctl", "brew", "cargo"}},
            {kDebug, {"fix", "bug", "error", "broken", "failing", "crash", "issue", "debug", "traceback", "exception",
                      "stack", "stacktrace", "not", "wrong", "unexpected", "status", "404", "500", "401", "403"}},
            {kRunScript, {"run", "execute", "script", "scrit", "curl", "api", "endpoint", "request", "fetch", "query",
                          "database", "db"}},
            {kFileExt, {"py", "js", "ts", "tsx", "jsx", "json", "yaml", "yml", "toml", "sql", "sh", "go", "rs", "java",
                        "rb", "php", "css", "html", "md", "csv", "xml"}},
        };
        // A word listed for several patterns collects their bits in one slot: "npm" gets kInstall
        // (2), kTest (64) and kBuildDeploy (128), hence mask 194.
        for (const auto& [pattern, list] : lists)
            for (std::string_view w : list) slot(word_key(w)).mask |= uint16_t(1u << pattern);
    }

    // The patterns a word of the prompt can start; 0 for most words.
    uint16_t mask(std::string_view word) const {
        if (word.size() > kLongest) return 0;
        const WordKey key = word_key(word);
        // Linear probing, wrapping at the end of the table. An empty slot ends the search with
        // mask 0, so the table must never become full, or an unknown word would loop forever.
        for (size_t i = key.hash() >> kShift;; i = (i + 1) & (kSlots - 1)) {
            const Slot& s = slots_[i];
            if (s.mask == 0 || s.key == key) return s.mask;
        }
    }

private:
    static constexpr size_t kSlots = 512;  // a quarter full at most
    // Keeps the top 9 bits of the hash, an index from 0 to 511. It must change together with
    // kSlots, which has to stay a power of two for the wrap-around mask.
    static constexpr int kShift = 64 - 9;
    struct Slot {
        WordKey key;
        // Zero marks the slot as empty, whatever its key holds.
        uint16_t mask = 0;
    };
    // Finds the word's slot or claims the first empty one on its probe path. The caller has to set
    // a mask bit at once, because a slot with mask 0 still counts as empty.
    Slot& slot(const WordKey& key) {
        for (size_t i = key.hash() >> kShift;; i = (i + 1) & (kSlots - 1))
            if (slots_[i].mask == 0 || slots_[i].key == key) {
                slots_[i].key = key;
                return slots_[i];
            }
    }
    std::array<Slot, kSlots> slots_{};
};

const PatternWords& pattern_words() {
    static const PatternWords words;
    return words;
}

constexpr size_t kNowhere = std::string_view::npos;

bool word_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A prompt and, worked out on first use, where each pattern can first match.
class Prompt {
public:
    // Keeps only a view, so the text must outlive this object. The lazy scan changes members
    // without a lock, so each classification makes a Prompt of its own.
    explicit Prompt(std::string_view text) : text_(text) {}
    std::string_view text() const { return text_; }

    // The first match of a pattern, or none.
    std::optional<RegexMatch> find(const Regex& re, Pattern p) {
        const size_t from = start(p);
        if (from == kNowhere) return std::nullopt;
        // Hands over the whole text with an offset instead of a cut-off piece: Earliest compares
        // the starts of different patterns' matches, which must be counted from the same origin.
        return re.find(text_, from);
    }
    bool is_match(const Regex& re, Pattern p) { return find(re, p).has_value(); }

private:
    size_t start(Pattern p) {
        if (!looked_) look();
        return starts_[p];
    }

    // Walks the text word by word and keeps the first candidate place for each pattern. In "fix
    // main.py", "fix" sets kDebug to 0, and "py" at 9 follows a dot, so kFileExt becomes 8. A
    // candidate is only a lower bound; the expression still decides whether there is a match.
    void look() {
        looked_ = true;
        starts_.fill(kNowhere);
        const PatternWords& words = pattern_words();
        const size_t n = text_.size();
        for (size_t i = 0; i < n;) {
            if (!word_byte(text_[i])) {
                ++i;
                continue;
            }
            const size_t begin = i;
            while (i < n && word_byte(text_[i])) ++i;
            const uint16_t mask = words.mask(text_.substr(begin, i - begin));
            for (unsigned bit = 0; mask != 0 && bit < kPatternCount; ++bit) {
                if (!(mask & (1u << bit)) || starts_[bit] != kNowhere) continue;
                if (bit == kFileExt) {
                    // Without the dot the entry stays unset, so a later ".go" can still fill it
                    // after a plain "go".
                    if (begin > 0 && text_[begin - 1] == '.') starts_[bit] = begin - 1;
                } else {
                    starts_[bit] = begin;
                }
            }
        }
        // Five bytes are the length of "https": with "://" at 9 the search begins at 4. For "http"
        // it begins one byte early, which costs nothing. If the first "://" belongs to another
        // scheme, the search simply runs on from there.
        const size_t scheme_end = text_.find("://");
        if (scheme_end != kNowhere) starts_[kUrl] = scheme_end > 5 ? scheme_end - 5 : 0;
    }

    std::string_view text_;
    bool looked_ = false;
    std::array<size_t, kPatternCount> starts_{};
};

// The category of the match that starts first, offered one after the other.
struct Earliest {
    std::optional<ActivityCategory> best;
    // Has a meaning only once best is set.
    size_t start = 0;
    void offer(const std::optional<RegexMatch>& m, ActivityCategory category) {
        // Strictly earlier only: on a tie the match offered first keeps its place.
        if (m && (!best || m->whole().start < start)) {
            best = category;
            start = m->whole().start;
        }
    }
};

struct Candidate {
    const Regex* re;
    Pattern pattern;
    ActivityCategory category;
};

// earliest_category_match over a prompt's patterns.
std::optional<ActivityCategory> earliest_in(Prompt& prompt, std::initializer_list<Candidate> candidates) {
    Earliest e;
    for (const Candidate& c : candidates) e.offer(prompt.find(*c.re, c.pattern), c.category);
    return e.best;
}

bool in(std::string_view name, std::initializer_list<std::string_view> set) {
    return std::find(set.begin(), set.end(), name) != set.end();
}
// Tool names are compared exactly, case included; a name in none of these sets only records that
// some tool ran.
bool is_edit(std::string_view n) {
    return in(n, {"Edit", "Write", "cursor:edit", "FileEditTool", "NotebookEdit", "FileWriteTool"});
}
bool is_read(std::string_view n) { return in(n, {"Read", "Grep", "Glob", "GrepTool", "GlobTool", "FileReadTool"}); }
bool is_shell(std::string_view n) { return in(n, {"Bash", "BashTool", "PowerShellTool"}); }
bool is_task(std::string_view n) {
    return in(n, {"TaskGet", "TaskList", "TaskStop", "TodoWrite", "TaskCreate", "TaskUpdate", "TaskOutput"});
}
bool is_web(std::string_view n) {
    return in(n, {"WebFetch", "WebSearch", "ToolSearch"}) || (n.size() >= 5 && n.starts_with("mcp__"));
}

// The word that comes first in the prompt decides, not the order of the list: "fix the new parser"
// has "fix" at 0 and "new" at 8, so it is Debugging.
ActivityCategory refine_coding(Prompt& prompt) {
    return earliest_in(prompt, {{&refactor_re(), kRefactor, ActivityCategory::Refactoring},
                                {&feature_re(), kFeature, ActivityCategory::Feature},
                                {&debug_re(), kDebug, ActivityCategory::Debugging}})
        .value_or(ActivityCategory::Coding);
}

// The research test matters only because it comes before the debugging one: "check the error"
// stays Exploration, while "error at startup" becomes Debugging.
ActivityCategory refine_exploration(Prompt& prompt) {
    if (prompt.is_match(research_re(), kResearch)) return ActivityCategory::Exploration;
    if (prompt.is_match(debug_re(), kDebug)) return ActivityCategory::Debugging;
    return ActivityCategory::Exploration;
}

// Broad wording is tried before the narrower kinds, so "add a list view" is Exploration because of
// "list", although refine_coding would call it Feature. An empty prompt matches nothing and ends
// as Conversation.
ActivityCategory classify_prompt_text(Prompt& prompt) {
    if (prompt.is_match(brainstorm_re(), kBrainstorm)) return ActivityCategory::Brainstorming;
    if (prompt.is_match(research_re(), kResearch)) return ActivityCategory::Exploration;
    if (auto c = earliest_in(prompt, {{&feature_re(), kFeature, ActivityCategory::Feature},
                                      {&debug_re(), kDebug, ActivityCategory::Debugging}}))
        return *c;
    // Comes before the address test, so a lone address ending in ".html" counts as Coding.
    if (prompt.is_match(file_ext_re(), kFileExt)) return ActivityCategory::Coding;
    if (prompt.is_match(run_script_re(), kRunScript)) return ActivityCategory::Coding;
    if (prompt.is_match(url_re(), kUrl)) return ActivityCategory::Exploration;
    return ActivityCategory::Conversation;
}

}  // namespace

std::string_view activity_key(ActivityCategory c) {
    static constexpr std::array<std::string_view, 13> kKeys = {
        "coding",   "debugging",  "feature", "refactoring",  "testing",       "exploration", "planning",
        "delegation", "git", "build_deploy", "conversation", "brainstorming", "general",
    };
    // The enum value is the index, so the keys must stand in the order in which ActivityCategory
    // declares its values.
    return kKeys[static_cast<size_t>(c)];
}

// Searches the full text for each pattern, since a caller's own expressions have no entry in the
// word table. The pointers must not be null; an empty list gives no category.
std::optional<ActivityCategory> earliest_category_match(
    std::string_view text, const std::vector<std::pair<const Regex*, ActivityCategory>>& patterns) {
    Earliest e;
    for (const auto& [re, category] : patterns) e.offer(re->find(text), category);
    return e.best;
}

ActivityCategory classify_prompt(std::string_view text) {
    Prompt prompt(text);
    return classify_prompt_text(prompt);
}

ActivityCategory classify_turn(const UsageTurn& turn) {
    Prompt prompt(turn.prompt);
    bool any_tool = false, planned = false, delegated = false;
    bool edit = false, read = false, shell = false, task = false, web = false, skill = false;
    // The flags gather over all records before anything is decided, so the order of the tool calls
    // within a turn has no influence.
    for (const UsageRecord& r : turn.records) {
        planned = planned || r.planExit;
        delegated = delegated || r.delegation;
        for (const std::string& n : r.toolNames) {
            any_tool = true;
            edit = edit || is_edit(n);
            read = read || is_read(n);
            shell = shell || is_shell(n);
            task = task || is_task(n);
            web = web || is_web(n);
            skill = skill || n == "Skill";
        }
    }
    // Comes before the planned and delegated flags, which therefore count only in a turn that
    // names at least one tool.
    if (!any_tool) return classify_prompt_text(prompt);
    if (planned) return ActivityCategory::Planning;
    if (delegated) return ActivityCategory::Delegation;
    // One edit outweighs any shell use, so a turn that edits files and also runs tests is never
    // Testing.
    if (edit) return refine_coding(prompt);
    if (shell) {
        // Tests are looked for before git: "git commit after the test" is Testing.
        if (prompt.is_match(test_re(), kTest)) return ActivityCategory::Testing;
        if (prompt.is_match(git_re(), kGit)) return ActivityCategory::Git;
        if (prompt.is_match(build_deploy_re(), kBuildDeploy) || prompt.is_match(install_re(), kInstall))
            return ActivityCategory::BuildDeploy;
        // A shell turn whose prompt names no such task counts as exploring if it also read files,
        // and as coding otherwise.
        return read ? refine_exploration(prompt) : refine_coding(prompt);
    }
    if (read || web) return refine_exploration(prompt);
    if (task) return ActivityCategory::Planning;
    if (skill) return ActivityCategory::General;
    // Reached when tools ran but none of them belongs to a known group.
    return classify_prompt_text(prompt);
}

}  // namespace tallow
