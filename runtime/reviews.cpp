/*
 * Stores review material under its SHA-256 and has a model grade it segment by segment while other
 * threads follow the run. import checks and saves a snapshot, load turns it back into a Material,
 * and start checks a request, registers a Run and hands it to work on a thread of its own. work
 * merges each usable answer into the Run, passes a row to the store and pushes event lines, which
 * next_line hands to the streams. A Run's own mutex guards its progress; the mutex of Reviews
 * guards the cache and the table of active runs. Stored rows let a later start skip the segments
 * already graded.
 */
#include "reviews.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "review/review_plan.hpp"
#include "store.hpp"
#include "util/file_write.hpp"
#include "util/json_writer.hpp"
#include "util/sha256.hpp"
#include "util/utc_text.hpp"
#include "util/uuid.hpp"

namespace tallow::runtime {

namespace {

using Fail = std::unexpected<Problem>;

// One model request may take this long; a long segment can be slow to grade.
constexpr std::chrono::seconds kModelLimit{600};

// Lower-case hex only. import and load build a file name from such a text, so this check also
// keeps slashes and dots out of the path.
bool is_digest(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// A missing member, a negative number, a fraction and a string all give none, while 0 is a value
// like any other; callers must test the optional, not the number.
std::optional<uint64_t> unsigned_member(const Json& doc, const char* key) {
    if (!doc.contains(key) || !doc[key].is_number_unsigned()) return std::nullopt;
    return doc[key].get<uint64_t>();
}

struct Prompts {
    std::string version;
    std::string instructions;
    std::string questionInstructions;
};

// Parsed on first use and kept for the life of the process, so callers may hold references into
// it, as work() does.
const Prompts& prompts() {
    static const Prompts p = [] {
        Prompts out;
        try {
            const YAML::Node review = YAML::Load(std::string(builtin_review_prompt()))["tallowmere"]["review"];
            out.version = review["version"].as<std::string>();
            out.instructions = review["instructions"].as<std::string>();
            out.questionInstructions = review["question-instructions"].as<std::string>();
        } catch (const std::exception&) {
            // The exception is caught inside the initializer: if it escaped, the static would stay
            // unset and the next call would parse and throw again.
            out.version = "execution-2";
        }
        return out;
    }();
    return p;
}

// Says where a cited reference lies, without its span or hash. Optional members are left out when
// unset rather than written as null.
Json progress_reference(const Reference& r) {
    Json j;
    j["id"] = r.id;
    j["label"] = r.label;
    j["messageIndex"] = r.messageIndex;
    j["blockIndex"] = r.blockIndex;
    j["msgId"] = r.msgId;
    if (r.blockId) j["blockId"] = *r.blockId;
    if (r.traceLine) j["traceLine"] = *r.traceLine;
    if (r.callId) j["callId"] = *r.callId;
    if (r.tracePath) j["tracePath"] = *r.tracePath;
    return j;
}

// Takes zero-based indexes and does not check them, so the caller must keep them in range. The
// result is JSON text, which the callers parse back into a document.
std::string pending_material(const Material& m, const std::vector<size_t>& segments) {
    JsonWriter w;
    w.begin_object();
    w.key("agent").string(m.agent);
    w.key("sessionPath").string(m.sessionPath);
    w.key("segments").begin_array();
    for (size_t i : segments) {
        w.begin_array();
        for (const auto& r : m.segments[i]) write_json(w, r);
        w.end_array();
    }
    w.end_array();
    w.end_object();
    return w.take();
}

// One event is one line: dump() without indentation escapes line breaks inside strings, so the
// only raw one is the one added at the end.
std::string line(const Json& event) { return event.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n"; }

}  // namespace

// Static because a reference is returned. start() compares the request's prompt version with this
// text and the question one, so a new version in the prompt file makes earlier previews stale.
const std::string& review_prompt_version() {
    static const std::string v = prompts().version + "-review";
    return v;
}

const std::string& question_prompt_version() {
    static const std::string v = prompts().version + "-question";
    return v;
}

// Problems in the head of the document give INVALID_CAPTURE, problems in its segments
// REVIEW_INVALID_PLAN. Both import() and load() come through here, so a snapshot read back from
// disk meets the same rules as a new one.
std::expected<Material, Problem> parse_material(const std::string& id, std::string_view bytes) {
    const Problem capture{422, "INVALID_CAPTURE"};
    const Problem plan{422, "REVIEW_INVALID_PLAN"};
    Json doc = Json::parse(bytes, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return Fail(capture);
    const auto schema = unsigned_member(doc, "schemaVersion");
    if (!schema || (*schema != 2 && *schema != 3)) return Fail(capture);
    Material m;
    m.id = id;
    if (!doc.contains("agent") || !doc["agent"].is_string() || !doc.contains("sessionPath") ||
        !doc["sessionPath"].is_string())
        return Fail(capture);
    m.agent = doc["agent"].get<std::string>();
    m.sessionPath = doc["sessionPath"].get<std::string>();
    const auto limit = unsigned_member(doc, "materialLimit");
    const auto tokens = unsigned_member(doc, "inputTokens");
    const auto omitted = unsigned_member(doc, "omittedBlocks");
    // The three numbers must be present, but 0 is accepted for each.
    if (!limit || !tokens || !omitted) return Fail(capture);
    m.materialLimit = *limit;
    m.inputTokens = *tokens;
    m.omittedBlocks = *omitted;
    if (doc.contains("historyScope") && !doc["historyScope"].is_null()) {
        if (!doc["historyScope"].is_object()) return Fail(capture);
        m.historyScope = doc["historyScope"];
    }
    // An empty list stands for missing details; message_at() then works the message numbers out
    // from the references.
    m.segmentDetails = Json::array();
    if (doc.contains("segmentDetails")) {
        if (!doc["segmentDetails"].is_array()) return Fail(capture);
        m.segmentDetails = doc["segmentDetails"];
    }
    // A snapshot belongs to version 3 and version 3 to a snapshot.
    const bool has_snapshot = doc.contains("executionSnapshot") && !doc["executionSnapshot"].is_null();
    // A null snapshot counts as absent. Version 2 with a snapshot compares true with false and
    // version 3 without one false with true, so both are refused.
    if (has_snapshot != (*schema == 3) || (has_snapshot && !doc["executionSnapshot"].is_object()))
        return Fail(capture);
    if (has_snapshot) m.executionSnapshot = doc["executionSnapshot"];

    if (!doc.contains("segments") || !doc["segments"].is_array() || doc["segments"].empty()) return Fail(plan);
    // One set for all segments, so an id used again in another segment is refused too: texts and
    // citations are looked up by id alone, across the whole material.
    std::set<std::string> ids;
    for (const auto& segment : doc["segments"]) {
        auto refs = read_references(nlohmann::json(segment));
        if (!refs || refs->empty()) return Fail(plan);
        // An empty span passes, one that runs backwards does not: start() compares end minus start
        // with the size of the text sent for it.
        for (const auto& r : *refs)
            if (r.end < r.start || !is_digest(r.sha256) || !ids.insert(r.id).second) return Fail(plan);
        m.segments.push_back(std::move(*refs));
    }
    return m;
}

// All or nothing: one malformed assessment or task rejects the whole answer, and work() may then
// ask again. In question mode tasks are ignored even when the model sends them.
std::optional<SegmentAnswer> parse_segment_answer(std::string_view text, bool question_mode) {
    const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && ws(text.front())) text.remove_prefix(1);
    while (!text.empty() && ws(text.back())) text.remove_suffix(1);
    Json doc = Json::parse(text, nullptr, false);
    if (doc.is_discarded()) {
        // Models like to fence their JSON or say a word around it.
        const size_t open = text.find('{');
        const size_t close = text.rfind('}');
        if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
        // Takes the text from the first opening brace to the last closing one. In 'Here: {"a":1}.'
        // they stand at 6 and 12, so seven characters are parsed. If that fails as well, the value
        // is no object and the next test refuses it.
        doc = Json::parse(text.substr(open, close - open + 1), nullptr, false);
    }
    if (!doc.is_object() || !doc.contains("assessments") || !doc["assessments"].is_array() ||
        doc["assessments"].empty())
        return std::nullopt;
    // A missing or null member gives "" when optional and none when required; a member of another
    // type gives none in both cases, which rejects the answer.
    const auto text_or = [](const Json& o, const char* key, bool required) -> std::optional<std::string> {
        if (!o.contains(key) || o[key].is_null()) return required ? std::nullopt : std::optional<std::string>("");
        if (!o[key].is_string()) return std::nullopt;
        return o[key].get<std::string>();
    };
    // A missing list counts as an empty one. Every entry is proved to be a string here, and
    // known_ids() relies on that when it reads them.
    const auto ids_of = [](const Json& o) -> std::optional<Json> {
        if (!o.contains("evidenceIds") || o["evidenceIds"].is_null()) return Json::array();
        if (!o["evidenceIds"].is_array()) return std::nullopt;
        for (const auto& id : o["evidenceIds"])
            if (!id.is_string()) return std::nullopt;
        return o["evidenceIds"];
    };
    SegmentAnswer out{Json::array(), Json::array()};
    for (const auto& a : doc["assessments"]) {
        if (!a.is_object()) return std::nullopt;
        const auto dimension = text_or(a, "dimension", true);
        const auto rating = text_or(a, "rating", false);
        const auto comment = text_or(a, "comment", true);
        const auto ids = ids_of(a);
        if (!dimension || dimension->empty() || !rating || !comment || !ids) return std::nullopt;
        // Built anew from the known members, so that extra ones in the model's answer do not reach
        // the stored progress or the report.
        Json item;
        item["dimension"] = *dimension;
        item["rating"] = *rating;
        item["comment"] = *comment;
        item["evidenceIds"] = *ids;
        out.assessments.push_back(std::move(item));
    }
    if (question_mode || !doc.contains("tasks") || doc["tasks"].is_null()) return out;
    if (!doc["tasks"].is_array()) return std::nullopt;
    for (const auto& t : doc["tasks"]) {
        if (!t.is_object()) return std::nullopt;
        const auto title = text_or(t, "title", true);
        const auto rating = text_or(t, "rating", false);
        const auto comment = text_or(t, "comment", false);
        const auto goal = text_or(t, "goalEvidenceId", false);
        const auto task_id = text_or(t, "taskId", false);
        const auto ids = ids_of(t);
        if (!title || title->empty() || !rating || !comment || !goal || !task_id || !ids) return std::nullopt;
        Json item;
        item["taskId"] = *task_id;
        item["title"] = *title;
        // Unlike the other members this one is left out when the model does not give it as a
        // string, so the merge in work() keeps the requirement a task already has.
        if (t.contains("requirement") && t["requirement"].is_string()) item["requirement"] = t["requirement"];
        item["rating"] = *rating;
        item["comment"] = *comment;
        item["goalEvidenceId"] = *goal;
        item["evidenceIds"] = *ids;
        out.tasks.push_back(std::move(item));
    }
    return out;
}

// One review run: what the worker grades and what the stream and the
// progress route read, under `mutex`.
class Run {
public:
    // The members down to the model call are set by start() before the worker thread exists and
    // not reassigned later, so work() reads them without the mutex. The call has a lock of its
    // own.
    std::string id;
    std::string captureId;
    uint64_t modelVersion = 0;
    std::string promptVersion;
    std::optional<std::string> question;
    std::shared_ptr<const Material> material;
    ModelEndpoint endpoint;
    // Span texts by reference id; start() has checked those of the pending segments for size and
    // hash.
    std::map<std::string, std::string> texts;
    // Zero-based indexes of the segments still to grade, whereas the "number" in the progress
    // counts from one.
    std::vector<size_t> todo;
    ModelCall call;

    std::mutex mutex;
    std::condition_variable changed;
    // Starts as PENDING; cancel() sets CANCELLING, and the end of the run COMPLETE, CANCELLED or
    // FAILED.
    std::string state = "PENDING";
    std::optional<std::string> failureCode;
    // Includes the segments graded by an earlier run of the same id when this one resumes it.
    uint64_t completed = 0;
    Json segments = Json::array();
    Json tasks = Json::array();
    Json evidence = Json::array();
    // The ids already listed in evidence, so that a reference cited several times is listed once.
    std::set<std::string> cited;
    // Grows only at its end. Readers keep their own position in it, so several streams can read
    // the same run from its first line.
    std::vector<std::string> lines;
    // Set once no further line will come; next_line() still hands out the lines left over.
    bool ended = false;
    bool cancel = false;

    // An empty question counts as none, and the run is then a normal review.
    bool question_mode() const { return question && !question->empty(); }
    uint64_t total() const { return material->segments.size(); }

    // The caller holds the mutex once the run is shared. Tasks are not part of it; they go into
    // the stored row and the report.
    Json extraction() const {
        Json e;
        e["completed"] = completed;
        e["total"] = total();
        e["segments"] = segments;
        e["evidence"] = evidence;
        return e;
    }
    // Needs the mutex like extraction(). The progress text holds the three lists under the names
    // that start() reads back when a run is resumed.
    RunRow row() const {
        Json progress;
        progress["segments"] = segments;
        progress["tasks"] = tasks;
        progress["evidence"] = evidence;
        return RunRow{id,    captureId,   modelVersion, promptVersion,    question,
                      state, failureCode, completed,    total(), progress.dump()};
    }
    // Wakes all waiters, since more than one stream may follow the run. The caller holds the
    // mutex, except in start(), where no other thread knows the run yet.
    void push(const Json& event) {
        lines.push_back(line(event));
        changed.notify_all();
    }
};

Reviews::Reviews(std::filesystem::path evidence, Store& store) : snapshots_(evidence / "snapshots"), store_(store) {}

Reviews::~Reviews() = default;

std::expected<Json, Problem> Reviews::import(const std::string& digest, const std::string& bytes) {
    // The name must be the hash of the bytes, because it becomes the capture's id and its file
    // name, and load() repeats the comparison.
    if (!is_digest(digest) || sha256_hex(bytes) != digest) return Fail(Problem{400, "INVALID_REQUEST"});
    if (bytes.size() > kMaxMaterialBytes) return Fail(Problem{413, "REVIEW_TOO_LARGE"});
    // Parsed before anything touches the disk, so refused material leaves neither a file nor a row
    // behind.
    auto material = parse_material(digest, bytes);
    if (!material) return Fail(material.error());
    const Problem storage{500, "EVIDENCE_STORAGE_ERROR"};
    if (::mkdir(snapshots_.c_str(), 0700) != 0 && errno != EEXIST) return Fail(storage);
    struct stat st {};
    // mkdir() also reports EEXIST for a link or a plain file of that name; lstat() does not follow
    // links, so only a real folder passes.
    if (::lstat(snapshots_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fail(storage);
    // Content-addressed: a file of that name holds these very bytes already.
    const std::string name = digest + ".json";
    if (auto w = write_new_file(snapshots_, name, bytes, 0600); !w) {
        // A second import of the same material comes through here and succeeds when a regular file
        // has that name.
        if (::lstat((snapshots_ / name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Fail(storage);
    }
    // The row follows the file, so a capture is not recorded before its snapshot is in place.
    if (!store_.add_capture(CaptureRow{digest, material->agent, material->sessionPath})) return Fail(storage);
    Json receipt;
    receipt["captureId"] = digest;
    receipt["tokenCount"] = material->inputTokens;
    receipt["missingLocations"] = Json::array();
    std::lock_guard lock(mutex_);
    cache_.insert_or_assign(digest, std::make_shared<const Material>(std::move(*material)));
    return receipt;
}

// The lock is not held while the file is read and parsed. Two threads may therefore load the same
// capture at once; the later one replaces the entry with equal content.
std::expected<std::shared_ptr<const Material>, Problem> Reviews::load(const std::string& captureId) {
    if (!is_digest(captureId)) return Fail(Problem{400, "INVALID_REQUEST"});
    {
        std::lock_guard lock(mutex_);
        if (auto it = cache_.find(captureId); it != cache_.end()) return it->second;
    }
    const Problem storage{500, "EVIDENCE_STORAGE_ERROR"};
    const std::filesystem::path file = snapshots_ / (captureId + ".json");
    // O_NOFOLLOW refuses a link, and O_NONBLOCK keeps open() from waiting for a writer if the name
    // is a FIFO, which the S_ISREG test below then turns away.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Fail(errno == ENOENT ? Problem{404, "REVIEW_CAPTURE_NOT_FOUND"} : storage);
    struct stat st {};
    std::string bytes;
    // The size is tested before memory is reserved for it.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && size_t(st.st_size) <= kMaxMaterialBytes;
    if (ok) {
        bytes.resize(size_t(st.st_size));
        size_t got = 0;
        // read() may return less than asked for, so it is repeated until the size is reached. A 0
        // before that means the file became shorter, and the count below then fails.
        while (got < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += size_t(n);
        }
        ok = got == bytes.size();
    }
    ::close(fd);
    // A snapshot that no longer hashes to its name is damaged, not stale.
    if (!ok || sha256_hex(bytes) != captureId) return Fail(storage);
    auto material = parse_material(captureId, bytes);
    // The caller sent only an id, so a snapshot that does not parse is reported as a storage
    // problem, not as the caller's invalid capture.
    if (!material) return Fail(storage);
    auto shared = std::make_shared<const Material>(std::move(*material));
    std::lock_guard lock(mutex_);
    // At eight entries the whole cache is emptied instead of choosing one to drop. Runs and
    // callers hold shared pointers, so material in use stays alive.
    if (cache_.size() >= 8) cache_.clear();
    cache_.insert_or_assign(captureId, shared);
    return shared;
}

// The model version and prompt versions given here are what start() expects back; if either has
// changed by then, it answers REVIEW_PREVIEW_STALE.
std::expected<Json, Problem> Reviews::preview(const std::string& captureId, uint64_t modelVersion,
                                              const std::string& modelId) {
    auto m = load(captureId);
    if (!m) return Fail(m.error());
    const Material& material = **m;
    Json p;
    p["captureId"] = captureId;
    p["agent"] = material.agent;
    p["sessionPath"] = material.sessionPath;
    if (!material.historyScope.is_null()) p["scope"] = material.historyScope;
    p["segmentCount"] = material.segments.size();
    p["inputTokens"] = material.inputTokens;
    p["materialLimit"] = material.materialLimit;
    p["omittedBlocks"] = material.omittedBlocks;
    p["segmentDetails"] = material.segmentDetails;
    p["modelVersion"] = modelVersion;
    p["modelId"] = modelId;
    p["promptVersion"] = review_prompt_version();
    p["questionPromptVersion"] = question_prompt_version();
    if (!material.executionSnapshot.is_null()) p["executionSnapshot"] = material.executionSnapshot;
    return p;
}

namespace {
// Gives one-based segment numbers. Progress that cannot be read gives an empty set, so those
// segments count as not graded; a number listed twice counts once.
std::set<uint64_t> done_segments(const std::string& progress) {
    std::set<uint64_t> done;
    const Json p = Json::parse(progress, nullptr, false);
    if (p.is_object() && p.contains("segments") && p["segments"].is_array())
        for (const auto& s : p["segments"])
            if (s.is_object() && s.contains("number") && s["number"].is_number_unsigned())
                done.insert(s["number"].get<uint64_t>());
    return done;
}
}  // namespace

std::expected<Json, Problem> Reviews::material(const std::string& captureId, const std::string& requestId,
                                               bool resume) {
    const auto id = canonical_uuid(requestId);
    if (!id) return Fail(Problem{400, "INVALID_REQUEST"});
    auto m = load(captureId);
    if (!m) return Fail(m.error());
    std::set<uint64_t> done;
    if (resume) {
        auto run = store_.run(*id);
        if (!run) return Fail(Problem{500, "EVIDENCE_STORAGE_ERROR"});
        // An unknown run, or one of another capture, leaves the set empty, and the whole material
        // is returned.
        if (*run && (*run)->captureId == captureId) done = done_segments((*run)->progress);
    }
    // Indexes start at 0 and numbers at 1: with three segments and 1 and 3 done, only index 1
    // remains.
    std::vector<size_t> segments;
    for (size_t i = 0; i < (*m)->segments.size(); ++i)
        if (!done.contains(i + 1)) segments.push_back(i);
    return Json::parse(pending_material(**m, segments));
}

std::expected<Json, Problem> Reviews::background(const std::string& captureId, uint64_t segment) {
    auto m = load(captureId);
    if (!m) return Fail(m.error());
    // The segment counts from one. Zero must be refused before the subtraction below, which would
    // wrap around.
    if (segment == 0 || segment > (*m)->segments.size()) return Fail(Problem{400, "INVALID_REQUEST"});
    return Json::parse(pending_material(**m, {size_t(segment - 1)}));
}

// The checks run from the request alone to the stored state, and the run is shared only after the
// last of them. A refusal therefore leaves no active entry and no worker thread.
std::expected<std::shared_ptr<Run>, Problem> Reviews::start(ReviewRequest request, const ModelEndpoint& endpoint,
                                                            uint64_t version) {
    const auto id = canonical_uuid(request.requestId);
    if (!id || !is_digest(request.captureId)) return Fail(Problem{400, "INVALID_REQUEST"});
    auto material = load(request.captureId);
    if (!material) return Fail(material.error());
    // Version 0 stands for no configured model, so it is told apart from a version that merely
    // differs.
    if (version == 0) return Fail(Problem{409, "REVIEW_MODEL_NOT_CONFIGURED"});
    if (request.modelVersion != version ||
        (request.promptVersion != review_prompt_version() && request.promptVersion != question_prompt_version()))
        return Fail(Problem{409, "REVIEW_PREVIEW_STALE"});

    // Held from the test of the active runs to the insertion, so that two starts with one id
    // cannot both pass. load() takes the same mutex and therefore has to come before this.
    std::lock_guard lock(mutex_);
    if (active_.contains(*id)) return Fail(Problem{409, "REVIEW_IN_PROGRESS"});
    auto stored = store_.run(*id);
    if (!stored) return Fail(Problem{500, "EVIDENCE_STORAGE_ERROR"});
    // A stored id may be used again only to resume, and only for the same capture; otherwise one
    // review would overwrite another's row.
    if (*stored && (!request.resume || (*stored)->captureId != request.captureId))
        return Fail(Problem{409, "REVIEW_REQUEST_CONFLICT"});

    auto run = std::make_shared<Run>();
    run->id = *id;
    run->captureId = request.captureId;
    run->modelVersion = request.modelVersion;
    run->promptVersion = request.promptVersion;
    run->question = request.question;
    run->material = *material;
    run->endpoint = endpoint;
    std::set<uint64_t> done;
    if (*stored) {
        const Json progress = Json::parse((*stored)->progress, nullptr, false);
        if (progress.is_object()) {
            // Only lists are taken over, so a damaged member leaves its list empty and the others
            // intact.
            for (const char* key : {"segments", "tasks", "evidence"})
                if (progress.contains(key) && progress[key].is_array()) {
                    Json& into = key == std::string_view("segments") ? run->segments
                                 : key == std::string_view("tasks")  ? run->tasks
                                                                     : run->evidence;
                    into = progress[key];
                }
        }
        // Rebuilt from the stored evidence, so that a resumed run does not list a reference a
        // second time.
        for (const auto& e : run->evidence)
            if (e.is_object() && e.contains("id") && e["id"].is_string()) run->cited.insert(e["id"].get<std::string>());
        done = done_segments((*stored)->progress);
        run->completed = done.size();
        if ((*stored)->state == "COMPLETE") {
            // Nothing left to grade: the stream only says so.
            run->state = "COMPLETE";
            run->push(Json{{"extraction", run->extraction()}});
            run->push(Json{{"completed", run->id}});
            // The run never enters the active table and gets no worker: a reader receives the two
            // lines above and then the end.
            run->ended = true;
            return run;
        }
    }
    for (size_t i = 0; i < (*material)->segments.size(); ++i)
        if (!done.contains(i + 1)) run->todo.push_back(i);
    // Every text the model will read must be the very span the capture named.
    for (size_t i : run->todo)
        for (const auto& r : (*material)->segments[i]) {
            // The text must be present, have the span's exact length and match its hash: a span
            // from 10 to 25 needs 15 bytes. Only pending segments are checked, so a resumed
            // request need not send the texts of graded ones.
            auto it = request.texts.find(r.id);
            if (it == request.texts.end() || it->second.size() != r.end - r.start || sha256_hex(it->second) != r.sha256)
                return Fail(Problem{409, "REVIEW_MATERIAL_MISMATCH"});
        }
    // Moved only now, because the loop above still reads the request's texts.
    run->texts = std::move(request.texts);
    // Stored before the worker starts, so a run whose row cannot be written does not begin.
    if (!store_.put_run(run->row())) return Fail(Problem{500, "EVIDENCE_STORAGE_ERROR"});
    // Pushed before the thread starts, so the state at the outset is the first line of the stream.
    run->push(Json{{"extraction", run->extraction()}});
    active_[run->id] = run;
    // The thread shares ownership of the run, so the run lives on when its readers are gone. It
    // also uses this object, which must outlive it.
    std::thread([this, run] { work(run); }).detach();
    return run;
}

namespace {

// Prefers the number in the capture's own details and otherwise takes the lowest or highest
// message index of the references: with 4, 7 and 5 the first message is 4 and the last 7.
uint64_t message_at(const Json& details, size_t index, const char* key, const std::vector<Reference>& refs,
                    bool last) {
    if (index < details.size() && details[index].is_object() && details[index].contains(key) &&
        details[index][key].is_number_unsigned())
        return details[index][key].get<uint64_t>();
    uint64_t v = last ? 0 : UINT64_MAX;
    for (const auto& r : refs) v = last ? std::max(v, r.messageIndex) : std::min(v, r.messageIndex);
    // The largest value is the start of the search for a minimum; if it is still there, nothing
    // was found and 0 is returned.
    return v == UINT64_MAX ? 0 : v;
}

// Drops ids that the material does not have, keeping the order of the others. Entries must be
// strings, as parse_segment_answer() ensures.
Json known_ids(const Json& ids, const std::map<std::string, const Reference*>& refs) {
    Json out = Json::array();
    for (const auto& id : ids)
        if (refs.contains(id.get<std::string>())) out.push_back(id);
    return out;
}

}  // namespace

// Grades the pending segments one after another, since each question of a normal review carries
// the tasks found so far. A model error ends the run, but the segments graded before it have
// already been passed to the store, where a resume can find them.
void Reviews::work(std::shared_ptr<Run> run) {
    const Material& material = *run->material;
    // Covers the whole material and not just the current segment, so an answer may cite a
    // reference seen earlier. The pointers stay valid because the run holds the material.
    std::map<std::string, const Reference*> refs;
    for (const auto& segment : material.segments)
        for (const auto& r : segment) refs.emplace(r.id, &r);
    const bool question_mode = run->question_mode();
    const std::string& system = question_mode ? prompts().questionInstructions : prompts().instructions;

    // Without a code the run succeeded, but it can still become a failure here when the report
    // cannot be stored. The report is stored before the "completed" line goes out, so a reader who
    // sees that line can fetch it.
    auto end = [&](std::optional<std::string> code) {
        if (!code) {
            Json report;
            Json entry;
            {
                std::lock_guard lock(run->mutex);
                const auto created = format_utc_millis(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                           std::chrono::system_clock::now().time_since_epoch())
                                                           .count());
                entry["id"] = run->id;
                entry["sourceAgent"] = material.agent;
                entry["sessionPath"] = material.sessionPath;
                entry["captureId"] = run->captureId;
                if (!material.historyScope.is_null()) entry["scope"] = material.historyScope;
                if (question_mode) entry["question"] = *run->question;
                entry["createdAt"] = created.value_or("");
                entry["modelId"] = run->endpoint.modelId;
                entry["promptVersion"] = run->promptVersion;
                // The report starts as a copy of the short entry, so a member meant for both must
                // be set above this line.
                report = entry;
                report["modelVersion"] = run->modelVersion;
                if (!question_mode) report["tasks"] = run->tasks;
                report["segments"] = run->segments;
                report["segmentDetails"] = material.segmentDetails;
                if (!material.executionSnapshot.is_null()) report["executionSnapshot"] = material.executionSnapshot;
                report["evidence"] = run->evidence;
                // Set before the row is built, so that the row stored with the report says
                // COMPLETE. If storing fails, the state is changed to FAILED below.
                run->state = "COMPLETE";
            }
            RunRow row;
            {
                std::lock_guard lock(run->mutex);
                row = run->row();
            }
            // Called without the run's mutex, so readers do not wait for the store.
            if (store_.finish_run(row, material.agent, material.sessionPath, entry.dump(), report.dump()))
                code.reset();
            else
                code = "EVIDENCE_STORAGE_ERROR";
        }
        {
            std::lock_guard lock(run->mutex);
            if (code) {
                // Only the code of a stopped call counts as cancelled; any other one is a failure.
                run->state = *code == "REVIEW_CANCELLED" ? "CANCELLED" : "FAILED";
                run->failureCode = *code;
                (void)store_.put_run(run->row());
                run->push(Json{{"error", *code}});
            } else {
                run->push(Json{{"completed", run->id}});
            }
            // Set under the same lock as the last line, so a reader cannot see the end without
            // that line being there to take first.
            run->ended = true;
            run->changed.notify_all();
        }
        std::lock_guard lock(mutex_);
        // Removed last, after the final row was handed to the store, so that progress() can find
        // the run in one place or the other.
        active_.erase(run->id);
    };

    for (size_t index : run->todo) {
        Json ask;
        {
            std::lock_guard lock(run->mutex);
            if (run->cancel) return end("REVIEW_CANCELLED");
            ask["segment"] = index + 1;
            ask["totalSegments"] = run->total();
            if (question_mode) ask["question"] = *run->question;
            if (!question_mode) {
                // The stored "id" is offered to the model as "taskId", the name its answer uses.
                // When it returns T1, the merge below updates task T1 instead of adding another.
                Json previous = Json::array();
                for (const auto& t : run->tasks) {
                    Json p = t;
                    p.erase("id");
                    Json with_id;
                    with_id["taskId"] = t["id"];
                    with_id.update(p);
                    previous.push_back(std::move(with_id));
                }
                ask["previousTasks"] = std::move(previous);
            }
        }
        Json items = Json::array();
        for (const auto& r : material.segments[index])
            items.push_back(Json{{"id", r.id}, {"label", r.label}, {"text", run->texts[r.id]}});
        ask["material"] = std::move(items);
        const std::string user = ask.dump(-1, ' ', false, Json::error_handler_t::replace);

        // One more try after an answer that is not the JSON asked for.
        std::optional<SegmentAnswer> answer;
        for (int attempt = 0; attempt < 2 && !answer; ++attempt) {
            // No lock is held while the model works, so progress() and cancel() get through. An
            // error of the call itself is not tried again, only an unusable answer.
            auto reply = run->call.complete(run->endpoint, system, user, kModelLimit);
            if (!reply) return end(reply.error());
            answer = parse_segment_answer(*reply, question_mode);
        }
        if (!answer) return end("REVIEW_INVALID_OUTPUT");

        // The whole answer is merged under one lock, so readers see a segment either complete or
        // not at all.
        std::lock_guard lock(run->mutex);
        for (auto& a : answer->assessments) a["evidenceIds"] = known_ids(a["evidenceIds"], refs);
        std::vector<std::string> cites;
        for (const auto& a : answer->assessments)
            for (const auto& id : a["evidenceIds"]) cites.push_back(id.get<std::string>());
        for (auto& t : answer->tasks) {
            t["evidenceIds"] = known_ids(t["evidenceIds"], refs);
            for (const auto& id : t["evidenceIds"]) cites.push_back(id.get<std::string>());
            // A goal that names no reference of the material is no citation:
            // the model echoed an example id or made one up.
            const std::string goal = t["goalEvidenceId"].get<std::string>();
            if (refs.contains(goal))
                cites.push_back(goal);
            else
                t["goalEvidenceId"] = "";
            // Read and then erased, because the stored task carries its id as "id".
            const std::string task_id = t["taskId"].get<std::string>();
            t.erase("taskId");
            Json* existing = nullptr;
            for (auto& have : run->tasks)
                if (have["id"] == task_id) existing = &have;
            if (existing) {
                // Overwrites member by member and leaves the rest, among them the id, which the
                // new task does not contain.
                for (auto& [k, v] : t.items()) (*existing)[k] = v;
            } else {
                Json task;
                // An empty or unknown task id gets the next free number rather than the model's
                // text: with two tasks present the new one is T3. Tasks are only appended, so the
                // number is not given twice.
                task["id"] = "T" + std::to_string(run->tasks.size() + 1);
                task.update(t);
                run->tasks.push_back(std::move(task));
            }
        }
        // at() finds every id, since the citations were filtered through the same map above.
        for (const auto& id : cites)
            if (run->cited.insert(id).second) run->evidence.push_back(progress_reference(*refs.at(id)));
        Json review;
        review["number"] = index + 1;
        review["firstMessage"] = message_at(material.segmentDetails, index, "firstMessage", material.segments[index], false);
        review["lastMessage"] = message_at(material.segmentDetails, index, "lastMessage", material.segments[index], true);
        review["assessments"] = answer->assessments;
        run->segments.push_back(review);
        // A resumed run may fill a gap: with 1 and 3 stored, 2 is appended last and sorted back to
        // 1, 2, 3.
        std::sort(run->segments.begin(), run->segments.end(),
                  [](const Json& a, const Json& b) { return a["number"].get<uint64_t>() < b["number"].get<uint64_t>(); });
        ++run->completed;
        (void)store_.put_run(run->row());
        // These lines go out after the row was passed to the store. The assessments come one by
        // one, then the new overall state.
        for (const auto& a : answer->assessments) run->push(Json{{"assessment", a}});
        run->push(Json{{"extraction", run->extraction()}});
    }
    end(std::nullopt);
}

// Returns shared ownership, so the run stays usable after the lock is released, even if the worker
// removes it from the table meanwhile.
std::shared_ptr<Run> Reviews::running(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = active_.find(id);
    return it == active_.end() ? nullptr : it->second;
}

// The caller keeps the count of lines taken, starting at 0: with a count of 2 and three lines it
// gets the third, and the count becomes 3. An empty text means the run has ended and nothing is
// left.
std::string Reviews::next_line(Run& run, size_t& seen, std::chrono::milliseconds wait) {
    std::unique_lock lock(run.mutex);
    run.changed.wait_for(lock, wait, [&] { return run.lines.size() > seen || run.ended; });
    if (run.lines.size() > seen) return run.lines[seen++];
    if (run.ended) return {};
    // Nothing new within the wait: the current state is sent so that the stream does not fall
    // silent. It is not one of the kept lines, so the count stays as it is.
    return line(Json{{"extraction", run.extraction()}});
}

std::expected<Json, Problem> Reviews::progress(const std::string& requestId) {
    const Problem unknown{404, "REVIEW_NOT_FOUND"};
    const auto id = canonical_uuid(requestId);
    // A malformed id gets the same answer as an unknown one.
    if (!id) return Fail(unknown);
    // The live run is preferred, as its state may be ahead of the stored row.
    const std::shared_ptr<Run> active = running(*id);
    RunRow row;
    if (active) {
        std::lock_guard lock(active->mutex);
        row = active->row();
    } else {
        auto stored = store_.run(*id);
        if (!stored) return Fail(Problem{500, "EVIDENCE_STORAGE_ERROR"});
        if (!*stored) return Fail(unknown);
        row = **stored;
    }
    // Both sources deliver the lists as the row's text, so one reading serves a live and a stored
    // run alike.
    const Json done = Json::parse(row.progress, nullptr, false);
    const auto list = [&](const char* key) {
        return done.is_object() && done.contains(key) && done[key].is_array() ? done[key] : Json::array();
    };
    // Failing to load the capture is no error here: the progress is still reported, with empty
    // segment details.
    auto material = load(row.captureId);
    Json p;
    p["requestId"] = row.id;
    p["captureId"] = row.captureId;
    p["state"] = row.state;
    if (row.failureCode) p["failureCode"] = *row.failureCode;
    p["completed"] = row.completed;
    p["total"] = row.total;
    p["segmentDetails"] = material ? (*material)->segmentDetails : Json::array();
    Json extraction;
    extraction["completed"] = row.completed;
    extraction["total"] = row.total;
    extraction["segments"] = list("segments");
    extraction["evidence"] = list("evidence");
    p["extraction"] = std::move(extraction);
    if (material && !(*material)->executionSnapshot.is_null()) p["executionSnapshot"] = (*material)->executionSnapshot;
    return p;
}

std::expected<void, Problem> Reviews::cancel(const std::string& requestId) {
    const Problem unknown{404, "REVIEW_NOT_FOUND"};
    const auto id = canonical_uuid(requestId);
    if (!id) return Fail(unknown);
    const std::shared_ptr<Run> active = running(*id);
    if (!active) {
        auto stored = store_.run(*id);
        if (!stored) return Fail(Problem{500, "EVIDENCE_STORAGE_ERROR"});
        if (!*stored) return Fail(unknown);
        return {};  // already over
    }
    {
        std::lock_guard lock(active->mutex);
        // Cancelling twice, or after the end, succeeds without doing anything more.
        if (active->ended || active->cancel) return {};
        active->cancel = true;
        active->state = "CANCELLING";
        (void)store_.put_run(active->row());
    }
    // Comes after the CANCELLING row, so that the row the worker writes when its stopped call
    // returns is the later one. The stop also lasts: a second attempt at the same segment is
    // refused at once.
    active->call.stop();
    return {};
}

}  // namespace tallow::runtime
