// The commands through which the interface uses the local review runtime:
// reviews (start with progress, preview, detail, history, progress, cancel,
// background), the review model's settings and benchmark comparisons. Each
// takes its arguments, makes its own checks, accepts the call only from the
// program's main window, then runs its body (review_runtime/requests.hpp).
// A refusal before the body reaches no runtime. Also review_history_metadata,
// which labels stored reviews with their session's title and project.
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "agents/adapter.hpp"
#include "app/command_groups.hpp"
#include "app/dispatcher.hpp"
#include "app/request_checks.hpp"
#include "review_runtime/codes.hpp"
#include "review_runtime/requests.hpp"
#include "util/json_value.hpp"
#include "util/json_writer.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace tallow {

// Accepts a draft as an object or as an array of four. All fields are read and the action parsed
// before anything is put into the draft, so a caller gets a whole draft or the first error met.
template <>
struct ArgDecode<ModelDraft> {
    static std::expected<ModelDraft, std::string> decode(const Json& v) {
        static constexpr std::string_view kKeys[] = {"baseUrl", "modelId", "keyAction", "apiKey"};
        // The array form has no way to leave out apiKey: three elements are refused with "invalid
        // length 3", and a draft without a key needs null in the last place.
        if (v.is_array() && v.size() != 4)
            return std::unexpected("invalid length " + std::to_string(v.size()) +
                                   ", expected struct ModelDraft with 4 elements");
        if (v.is_object())
            for (const auto& [key, value] : v.items()) {
                (void)value;
                // A misspelt key is reported by name here, before the reads below could report the
                // proper one as missing.
                if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys))
                    return std::unexpected("unknown field `" + key +
                                           "`, expected one of `baseUrl`, `modelId`, `keyAction`, `apiKey`");
            }
        auto f = RecordFields::of(v, "struct ModelDraft");
        if (!f) return std::unexpected(f.error());
        ModelDraft d;
        auto base = f->required<std::string>(0, "baseUrl");
        if (!base) return std::unexpected(base.error());
        auto model = f->required<std::string>(1, "modelId");
        if (!model) return std::unexpected(model.error());
        auto action = f->required<std::string>(2, "keyAction");
        if (!action) return std::unexpected(action.error());
        // Absent or null is no error and leaves the draft without a key.
        auto key = f->optional<std::string>(3, "apiKey");
        if (!key) return std::unexpected(key.error());
        // The action's text is matched last, so an apiKey of the wrong type is reported ahead of
        // an unknown action such as `drop`.
        auto parsed = key_action_from(*action);
        if (!parsed)
            return std::unexpected("unknown variant `" + *action + "`, expected one of `keep`, `replace`, `clear`");
        d.baseUrl = std::move(*base);
        d.modelId = std::move(*model);
        d.keyAction = *parsed;
        d.apiKey = std::move(*key);
        return d;
    }
};

namespace {

// Both text limits count the bytes of the JSON as written again in compact form, so spacing in
// what the page sent does not matter. A text of exactly the limit passes.
constexpr size_t kComparisonLimit = 49152;
constexpr size_t kBenchmarkReviewLimit = 1052672;
// A count of paths, taken before invalid ones and duplicates are dropped: 60 pass, 61 are refused.
constexpr size_t kMetadataPathLimit = 60;

Reply refused(std::string_view code) { return Reply::error(std::string(code)); }

// The shared second half of every runtime command: the window gate, then the
// body; a body that ends abnormally answers as an unreachable runtime.
template <class Body>
Reply run_runtime_command(const CallingWindow& window, Body&& body) {
    // The gate comes after the handler's own argument checks and before the body, so handlers must
    // leave every use of the runtime to the body. A foreign window gets the same code as an
    // unreachable runtime.
    if (!is_trusted_main_window(window)) return refused(kRuntimeUnavailable);
    BodyResult result;
    try {
        // Runs on this thread and ends before the function returns, which is why the handlers'
        // lambdas may capture their locals by reference.
        result = body();
    } catch (...) {
        return refused(kRuntimeUnavailable);
    }
    if (!result) return Reply::error(std::move(result.error()));
    return Reply::value(std::move(*result));
}

// The page's channel for one call's progress: numbered packets, then the end
// mark once the call is over (also when it was refused before any message).
class ProgressChannel {
public:
    ProgressChannel(AppHandle& app, uint64_t id) : app_(app), id_(id) {}
    ~ProgressChannel() {
        // The end mark is a packet with no message that takes the next number: after messages 0
        // and 1 it is number 2. The lock lets a send in progress finish first, but no send may
        // begin once destruction has started.
        std::lock_guard lock(mu_);
        app_.send_channel(id_, next_++, nullptr);
    }
    // A copy would send an end mark of its own and number its packets separately.
    ProgressChannel(const ProgressChannel&) = delete;
    ProgressChannel& operator=(const ProgressChannel&) = delete;
    void send(const std::string& message) {
        // Taking the number and sending the packet under one lock keeps packets going out in the
        // order of their numbers, even when several threads report progress.
        std::lock_guard lock(mu_);
        app_.send_channel(id_, next_++, &message);
    }

private:
    // Held by reference, so the application must outlive the channel; here the channel lives no
    // longer than one call.
    AppHandle& app_;
    uint64_t id_;
    std::mutex mu_;
    uint64_t next_ = 0;
};

// Checks run from the ids to the prompt version, then the window gate, then the run. Where the
// channel is created among them decides which refusals also send an end mark.
Reply review_start(CommandCall& call) {
    TM_TRY_ARG(window, call.window());
    TM_TRY_ARG(captureId, call.arg<std::string>("captureId"));
    TM_TRY_ARG(modelVersion, call.arg<uint64_t>("modelVersion"));
    TM_TRY_ARG(promptVersion, call.arg<std::string>("promptVersion"));
    TM_TRY_ARG(requestId, call.arg<std::string>("requestId"));
    TM_TRY_ARG(onAssessment, call.optional_arg<ChannelRef>("onAssessment"));
    TM_TRY_ARG(resume, call.optional_arg<bool>("resume"));
    TM_TRY_ARG(question, call.optional_arg<std::string>("question"));
    // A refusal here or at the id below comes before the channel exists, so the page gets only the
    // reply and no end mark.
    if (!is_capture_id(captureId)) return refused(kInvalidRequest);
    const auto uuid = parse_uuid(requestId);
    if (!uuid) return refused(kInvalidRequest);
    // From here on every way out of the function destroys the channel and so sends the end mark,
    // including a refusal by the window gate. It is declared ahead of the body's run so that it
    // outlives every message sent from it.
    std::optional<ProgressChannel> channel;
    if (onAssessment) channel.emplace(call.app(), onAssessment->id);
    // 36 is the length of the hyphenated text form of a UUID, 32 digits and 4 hyphens; an id of
    // another length is refused even if parse_uuid could read it.
    if (requestId.size() != 36) return refused(kInvalidRequest);
    // Blank text is a malformed request. Other text without the "execution-" prefix gets the
    // upgrade code instead, so this test must come first.
    if (trim_white_space(promptVersion).empty()) return refused(kInvalidRequest);
    if (!promptVersion.starts_with("execution-")) return Reply::error(upgrade_required_code());
    const bool resumed = resume.value_or(false);
    // A new review needs a prompt version this program supports. A resumed one needs only the
    // prefix, so it can continue under a version no longer offered for new starts.
    if (!resumed && !is_supported_prompt_version(promptVersion)) return Reply::error(upgrade_required_code());
    ReviewStartArgs args{captureId, promptVersion, requestId, *uuid, question, modelVersion, resumed};
    // Dereferences the channel, so it may be used only when the page supplied one; the call below
    // passes null otherwise. It refers to a local and must not be kept after the run returns.
    ProgressSend send = [&channel](std::string message) { channel->send(message); };
    return run_runtime_command(window, [&] {
        return run_review_start(call.app().review_runtime(), args, channel ? &send : nullptr);
    });
}

Reply review_preview(CommandCall& call) {
    TM_TRY_ARG(window, call.window());
    TM_TRY_ARG(captureId, call.arg<std::string>("captureId"));
    if (!is_capture_id(captureId)) return refused(kInvalidRequest);
    return run_runtime_command(window, [&] { return run_review_preview(call.app().review_runtime(), captureId); });
}

Reply review_detail(CommandCall& call) {
    TM_TRY_ARG(window, call.window());
    TM_TRY_ARG(id, call.arg<std::string>("id"));
    const auto uuid = parse_uuid(id);
    // The body gets the parsed id rather than the caller's text, so the spelling that was sent has
    // no influence on the request.
    if (!uuid) return refused(kInvalidRequest);
    return run_runtime_command(window, [&] { return fetch_review_detail(call.app().review_runtime(), *uuid); });
}

Reply review_history(CommandCall& call) {
    TM_TRY_ARG(window, call.window());
    TM_TRY_ARG(agent, call.optional_arg<std::string>("agent"));
    TM_TRY_ARG(sessionPath, call.optional_arg<std::string>("sessionPath"));
    TM_TRY_ARG(offset, call.optional_arg<Count32>("offset"));
    TM_TRY_ARG(limit, call.optional_arg<Count32>("limit"));
    // The two name one session together: both given selects its history, neither leaves the list
    // unfiltered, and one alone is refused.
    if (agent.has_value() != sessionPath.has_value()) return refused(kInvalidRequest);
    auto value_of = [](const std::optional<Count32>& c) {
        return c ? std::optional<uint32_t>(c->value) : std::nullopt;
    };
    // Built before the window gate, which is harmless to the gate's rule because it only composes
    // text; the fetch itself is in the body.
    const std::string target = review_history_target(agent, sessionPath, value_of(offset), value_of(limit));
    return run_runtime_command(window, [&] { return fetch_review_history(call.app().review_runtime(), target); });
}

Reply review_progress(CommandCall& call) {
    TM_TRY_ARG(window, call.window());
    TM_TRY_ARG(requestId, call.arg<std::string>("requestId"));
    const auto uuid = parse_uuid(requestId);
    if (!uuid) return refused(kInvalidRequest);
    return run_runtime_command(window, [&] { return fetch_review_progress(call.app().review_runtime(), *uuid); });
}

// Takes the id under the same argument name as review_start and review_progress, but without the
// fixed length that review_start demands.
Reply review_cancel(CommandCall& call) {
    TM_TRY_ARG(window, call.window());
    TM_TRY_ARG(requestId, call.arg<std::string>("requestId"));
    const auto uuid = parse_uuid(requestId);
    if (!uuid) return refused(kInvalidRequest);
    return run_runtime_command(window, [&] { return cancel_review_run(call.app().review_runtime(), *uuid); });
}

// Both segment numbers are optional and handed on as they came, so an absent one reaches the fetch
// as none and not as zero.
Reply review_background(CommandCall& call) {
    TM_TRY_ARG(window, call.window());
    TM_TRY_ARG(captureId, call.arg<std::string>("captureId"));
    TM_TRY_ARG(segment, call.optional_arg<uint64_t>("segment"));
    TM_TRY_ARG(totalSegments, call.optional_arg<uint64_t>("totalSegments"));
    if (!is_capture_id(captureId)) return refused(kInvalidRequest);
    return run_runtime_command(window, [&] {
        return fetch_review_background(call.app().review_runtime(), captureId, segment, totalSegments);
    });
}

Reply get_review_model_config(CommandCall& call) {
    TM_TRY_ARG(window, call.window());
    return run_runtime_command(window, [&] { return run_get_review_model_config(call.app().review_runtime()); });
}

Reply save_review_model_config(CommandCall& call) {
    TM_TRY_ARG(window, call.window());
    TM_TRY_ARG(input, call.arg<ModelDraft>("input"));
    return run_runtime_command(window,
                               [&] { return run_save_review_model_config(call.app().review_runtime(), input); });
}

// Works on the draft sent with the call, decoded by the same rules as for saving, so a draft can
// be tried before it is saved.
Reply test_review_model_connection(CommandCall& call) {
    TM_TRY_ARG(window, call.window());
    TM_TRY_ARG(input, call.arg<ModelDraft>("input"));
    return run_runtime_command(window,
                               [&] { return run_test_review_model_connection(call.app().review_runtime(), input); });
}

Reply save_benchmark_comparison(CommandCall& call) {
    TM_TRY_ARG(window, call.window());
    TM_TRY_ARG(comparison, call.arg<Json>("comparison"));
    // The text that is measured is the very text that is sent, so the limit holds for the request
    // body itself.
    std::string text = json_compact_sorted(comparison);
    // Drops the parsed tree, since only the text is needed while the request runs.
    comparison = Json();
    if (text.size() > kComparisonLimit) return refused(kInvalidRequest);
    return run_runtime_command(window, [&] {
        return run_benchmark_request(call.app().review_runtime(), "POST", "/api/benchmarks", text, kSmallReplyLimit);
    });
}

Reply benchmark_history(CommandCall& call) {
    TM_TRY_ARG(window, call.window());
    TM_TRY_ARG(offset, call.optional_arg<Count32>("offset"));
    TM_TRY_ARG(limit, call.optional_arg<Count32>("limit"));
    // With neither argument the query reads offset=0&limit=30.
    const std::string target = "/api/benchmarks?offset=" + std::to_string(offset ? offset->value : 0) +
                               "&limit=" + std::to_string(limit ? limit->value : 30);
    return run_runtime_command(window, [&] {
        return run_benchmark_request(call.app().review_runtime(), "GET", target, {}, kBenchmarkListLimit);
    });
}

Reply benchmark_review(CommandCall& call) {
    TM_TRY_ARG(window, call.window());
    TM_TRY_ARG(id, call.arg<std::string>("id"));
    TM_TRY_ARG(review, call.optional_arg<Json>("review"));
    const auto uuid = parse_uuid(id);
    if (!uuid) return refused(kInvalidRequest);
    // A review given is a write of its compact text; none is a read.
    const std::string method = review ? "PUT" : "GET";
    std::string text;
    if (review) {
        text = json_compact_sorted(*review);
        // Frees the parsed review once its text exists. The method had to be chosen before this,
        // because review is empty from here on and would look like a read.
        review.reset();
        if (text.size() > kBenchmarkReviewLimit) return refused(kInvalidRequest);
    }
    // The id is written out again from its parsed form, so no text of the caller enters the path.
    const std::string target = "/api/benchmarks/" + uuid_text(*uuid) + "/review";
    return run_runtime_command(window, [&] {
        return run_benchmark_request(call.app().review_runtime(), method, target, text, kSmallReplyLimit);
    });
}

// The project label of a row: a worktree shown under its main project by its
// worktree name, else the last non-empty piece of its display path.
std::string project_label(const ProjectSummary& p, const std::unordered_set<std::string>& names) {
    // All three must hold: the project names a parent, that parent is itself among the listed
    // projects, and a worktree name is known. A worktree whose main project is not listed gets the
    // path label below.
    if (p.parentDirName && names.contains(*p.parentDirName) && p.worktreeName) return *p.worktreeName;
    std::string_view path = p.displayPath;
    std::string_view last;
    size_t start = 0;
    // Runs one step past the end so that a last piece without a closing separator is still taken.
    // For "/a/b/" the pieces are "a" and then "b"; the empty stretch after the last slash is
    // skipped, and the label is "b".
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/' || path[i] == '\\') {
            if (i > start) last = path.substr(start, i - start);
            start = i + 1;
        }
    }
    // A path with no piece at all, such as "/", is used whole.
    return last.empty() ? p.displayPath : std::string(last);
}

Reply review_history_metadata(CommandCall& call) {
    TM_TRY_ARG(agent, call.arg<std::string>("agent"));
    TM_TRY_ARG(paths, call.arg<std::vector<std::string>>("paths"));
    if (paths.size() > kMetadataPathLimit) return refused(kInvalidRequest);
    auto adapter = agent_for(agent);
    if (!adapter) return Reply::error(adapter.error());
    std::unordered_set<std::string> wanted;
    for (auto& p : paths)
        if (validate_history_path(agent, p)) wanted.insert(std::move(p));
    JsonWriter w;
    w.begin_array();
    // With no valid path left the answer is an empty array and the projects are never listed.
    if (!wanted.empty()) {
        auto projects = (*adapter)->list_projects(true, true);
        if (!projects) return Reply::error(projects.error());
        std::unordered_set<std::string> names;
        // All names are gathered before the first label is made, because a worktree may be listed
        // ahead of its main project.
        for (const auto& p : *projects) names.insert(p.dirName);
        for (const auto& project : *projects) {
            auto list = (*adapter)->list_sessions(project.dirName, 0, UINT64_MAX, true, true);
            // A project whose sessions cannot be listed is passed over and the others are still
            // answered, whereas a failed project list ends the command.
            if (!list) continue;
            const std::string label = project_label(project, names);
            for (const auto& s : list->sessions) {
                // Erasing both tests for the path and marks it as done, so each path gets at most
                // one row, from the first project that lists it. Rows follow the listing order,
                // not the order of the request, and a path found nowhere gets none.
                if (wanted.erase(s.path) == 0) continue;
                w.begin_object();
                w.key("path").string(s.path);
                w.key("title").string(s.title);
                w.key("project").string(label);
                w.key("projectPath").string(project.displayPath);
                w.end_object();
            }
            // Listing sessions is the costly step, so the remaining projects are skipped once
            // every path has its row.
            if (wanted.empty()) break;
        }
    }
    w.end_array();
    return Reply::value(w.take());
}

}  // namespace

// The handlers that talk to the runtime wait for its answer on their own thread and are registered
// as blocking; the metadata command, which reads through an agent adapter instead, is registered
// as a task.
void register_review_runtime_commands(CommandTable& table) {
    table.add("review_start", CommandKind::Blocking, review_start);
    table.add("review_preview", CommandKind::Blocking, review_preview);
    table.add("review_detail", CommandKind::Blocking, review_detail);
    table.add("review_history", CommandKind::Blocking, review_history);
    table.add("review_progress", CommandKind::Blocking, review_progress);
    table.add("review_cancel", CommandKind::Blocking, review_cancel);
    table.add("review_background", CommandKind::Blocking, review_background);
    table.add("get_review_model_config", CommandKind::Blocking, get_review_model_config);
    table.add("save_review_model_config", CommandKind::Blocking, save_review_model_config);
    table.add("test_review_model_connection", CommandKind::Blocking, test_review_model_connection);
    table.add("save_benchmark_comparison", CommandKind::Blocking, save_benchmark_comparison);
    table.add("benchmark_history", CommandKind::Blocking, benchmark_history);
    table.add("benchmark_review", CommandKind::Blocking, benchmark_review);
    table.add("review_history_metadata", CommandKind::Task, review_history_metadata);
}

}  // namespace tallow
