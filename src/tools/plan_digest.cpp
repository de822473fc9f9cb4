/*
 * Builds one SHA-256 from a planned tool change by writing it as a JSON array and hashing the
 * text. The four functions at the end each wrap their own arguments in a lambda, the subject, and
 * pass it to skill_plan_digest, which writes all the parts in a fixed order into one
 * DigestDocument. Text from callers is checked as it is written, but a bad byte is reported only
 * when digest() is called. Any change to the order, the key names or the operation words gives the
 * same plan a different digest.
 */
#include "tools/plan_digest.hpp"

#include "util/sha256.hpp"
#include "util/text.hpp"

namespace tallow {

namespace fs = std::filesystem;

DigestDocument::DigestDocument() { w_.buffer().reserve(128); }

DigestDocument& DigestDocument::text(std::string_view s) {
    // The flag is never cleared, and the text is still written, so chained calls go on and the
    // failure shows up once, in digest().
    if (!is_valid_utf8(s)) spoiled_ = true;
    w_.string(s);
    return *this;
}

// Hashes the path as it is stored, without normalizing: "a/b" and "a//b" give different digests.
DigestDocument& DigestDocument::path(const fs::path& p) { return text(p.native()); }

DigestDocument& DigestDocument::optional_path(const std::optional<fs::path>& p) {
    if (p) return path(*p);
    // A missing path still fills its place in the array or object, and null stays distinct from an
    // empty path, which is written as "".
    w_.null();
    return *this;
}

DigestDocument& DigestDocument::paths(const std::vector<fs::path>& ps) {
    w_.begin_array();
    // Written in the order given, so the same paths in another order give another digest.
    for (const auto& p : ps) path(p);
    w_.end_array();
    return *this;
}

DigestDocument& DigestDocument::fingerprints(const std::map<std::string, std::string>& fps) {
    w_.begin_object();
    for (const auto& [k, v] : fps) {
        // Keys go straight to the writer and not through text(), so they need their own check.
        if (!is_valid_utf8(k)) spoiled_ = true;
        w_.key(k);
        text(v);
    }
    w_.end_object();
    return *this;
}

std::expected<std::string, std::string> DigestDocument::digest() {
    // Must come before hashing, or a document with unwritable text would still yield a
    // valid-looking digest.
    if (spoiled_) return std::unexpected(std::string(kCannotPrepareError));
    return sha256_hex(w_.str());
}

void write_plan_step(DigestDocument& doc, const PlanStep& step) {
    JsonWriter& w = doc.json();
    w.begin_object();
    w.key("kind");
    doc.text(step.kind);
    w.key("path");
    doc.path(step.path);
    w.key("target");
    doc.optional_path(step.target);
    w.key("note");
    // Like a missing target, a missing note becomes null, so each step has the same five members.
    if (step.note) doc.text(*step.note);
    else w.null();
    w.key("done").boolean(step.done);
    w.end_object();
}

std::expected<std::string, std::string> skill_plan_digest(const std::function<void(DigestDocument&)>& subject,
                                                          const std::vector<fs::path>& roots,
                                                          const std::vector<PlanStep>& steps,
                                                          const std::function<void(DigestDocument&)>& conflicts,
                                                          const std::map<std::string, std::string>& fingerprints) {
    DigestDocument doc;
    JsonWriter& w = doc.json();
    w.begin_array();
    // The callback must write exactly one complete value; an unclosed array here would swallow the
    // roots and everything after them. Unlinking /a with nothing else to record gives
    // [["unlink","/a"],[],[],[],{}].
    subject(doc);
    doc.paths(roots);
    w.begin_array();
    for (const auto& s : steps) write_plan_step(doc, s);
    w.end_array();
    conflicts(doc);
    doc.fingerprints(fingerprints);
    w.end_array();
    return doc.digest();
}

namespace {

// Writes an empty array instead of nothing, which keeps the fingerprints in fifth place.
void no_conflicts(DigestDocument& doc) { doc.json().begin_array().end_array(); }

}  // namespace

std::expected<std::string, std::string> unlink_plan_digest(const fs::path& link, const std::vector<fs::path>& roots,
                                                           const std::vector<PlanStep>& steps,
                                                           const std::map<std::string, std::string>& fingerprints) {
    auto subject = [&](DigestDocument& d) {
        // The leading word keeps operations apart whose other values might be equal.
        d.json().begin_array().string("unlink");
        d.path(link);
        d.json().end_array();
    };
    return skill_plan_digest(subject, roots, steps, no_conflicts, fingerprints);
}

std::expected<std::string, std::string> delete_body_plan_digest(std::string_view name, const fs::path& body,
                                                                const std::vector<fs::path>& roots,
                                                                const std::vector<PlanStep>& steps,
                                                                const std::map<std::string, std::string>& fingerprints) {
    auto subject = [&](DigestDocument& d) {
        d.json().begin_array().string("deleteBody");
        d.text(name).path(body);
        d.json().end_array();
    };
    return skill_plan_digest(subject, roots, steps, no_conflicts, fingerprints);
}

std::expected<std::string, std::string> toggle_plan_digest(std::string_view name, const fs::path& store,
                                                           const std::optional<fs::path>& body, bool on,
                                                           const std::vector<fs::path>& roots,
                                                           const std::vector<PlanStep>& steps,
                                                           const std::map<std::string, std::string>& fingerprints) {
    auto subject = [&](DigestDocument& d) {
        d.json().begin_array().string("toggle");
        // Without a body and with `on` true the subject reads ["toggle",name,store,null,true].
        d.text(name).path(store).optional_path(body);
        d.json().boolean(on).end_array();
    };
    return skill_plan_digest(subject, roots, steps, no_conflicts, fingerprints);
}

std::expected<std::string, std::string> delete_plan_digest(std::string_view name, bool keep_bodies,
                                                           const std::vector<fs::path>& roots,
                                                           const std::vector<PlanStep>& steps,
                                                           const std::map<std::string, std::string>& fingerprints) {
    auto subject = [&](DigestDocument& d) {
        d.json().begin_array().string("delete");
        d.text(name);
        d.json().boolean(keep_bodies).end_array();
    };
    return skill_plan_digest(subject, roots, steps, no_conflicts, fingerprints);
}

}  // namespace tallow
