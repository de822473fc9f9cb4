/*
 * Walks Codex rollout lines into turns of usage records, one for each model call, carrying the
 * tools, shell programs and MCP servers used before it. A call may be reported by both a
 * token_usage_record and a token_count, in either order, so FileWalk holds the first report back
 * until its pair arrives or a flush releases it. Calls to exec, shells and MCP tools are named
 * only in finish, once the whole file has shown which were also reported as executed items.
 * collect_usage_records chains several files through shared counts; RolloutUsageReading takes one
 * file line by line.
 */
#include "agents/codex/usage_records.hpp"

#include <algorithm>
#include <ctime>
#include <iterator>
#include <limits>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "agents/codex/items/json_parse.hpp"
#include "agents/codex/items/prompt_text.hpp"
#include "agents/codex/items/session_meta.hpp"
#include "agents/codex/items/thread_items.hpp"
#include "agents/codex/items/values.hpp"
#include "agents/codex/rollout_convert.hpp"
#include "agents/codex/storage/rollout_access.hpp"
#include "agents/usage/pricing.hpp"
#include "agents/usage/shell_programs.hpp"
#include "util/history_path.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"

namespace tallow {

namespace {

// Marks ids made from a response or request id. same_model_call lets two such ids settle a match
// alone, which ids made from counters cannot do.
constexpr std::string_view kRequestPrefix = "codex:request:";

// "mcp__server__tool" with a non-empty server and tool: the server.
std::optional<std::string_view> split_server(std::string_view name) {
    // "mcp__files__read" gives "files"; "mcp____read" has no server and "mcp__files__" no tool, so
    // both give none. The result is a view into `name`.
    if (!name.starts_with("mcp__")) return std::nullopt;
    std::string_view rest = name.substr(5);
    auto sep = rest.find("__");
    if (sep == std::string_view::npos || sep == 0 || sep + 2 >= rest.size()) return std::nullopt;
    return rest.substr(0, sep);
}

// A string is passed on as it is, without JSON quotes; other values become compact JSON text.
std::string arg_text(cj::Json payload) {
    auto v = cj::member(payload, "arguments");
    if (!v) v = cj::member(payload, "input");
    if (!v) return {};
    if (auto s = cj::as_str(*v)) return std::string(*s);
    return json_compact(*v);
}

std::optional<std::string_view> non_blank_call_id(cj::Json payload) {
    auto id = cj::str(payload, "call_id");
    if (!id || is_blank(*id)) return std::nullopt;
    return id;
}

// A call kept by its call id until finish decides whether it is still to be counted and in which
// record. The shell program is worked out beforehand, as the arguments are not kept.
struct TrackedCall {
    enum Kind { Exec, Shell, Mcp } kind = Exec;
    std::string name;  // shell: as called
    std::optional<std::string> program;
    std::string server, tool;
    int64_t time_ms = 0;
};

// Local calendar day of a Unix millisecond time; none when it maps to none.
std::optional<std::tuple<int, int, int>> local_day(int64_t ms) {
    // Rounds down where integer division would round toward zero: -1 ms belongs to second -1, the
    // day before the epoch in UTC, not to second 0.
    int64_t secs = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
    if (secs < std::numeric_limits<time_t>::min() || secs > std::numeric_limits<time_t>::max()) return std::nullopt;
    time_t t = time_t(secs);
    // The reentrant form, since walks run on several threads and localtime shares one result.
    std::tm tm{};
    if (!localtime_r(&t, &tm)) return std::nullopt;
    return std::tuple{tm.tm_year, tm.tm_mon, tm.tm_mday};
}

// The room of a walk's open-turn list, handed from one file's walk to the
// next on the same thread: a statistics run walks thousands of rollouts on
// each thread, and a list grown anew for each file moved its records (some
// 400 bytes each) at every doubling. Room past a few thousand records is
// given back rather than held for the process's life.
constexpr size_t kKeptRecordRoom = 4096;
std::vector<UsageRecord>& spare_record_room() {
    thread_local std::vector<UsageRecord> room;
    return room;
}

UsageRecord tool_record(std::string id) {
    UsageRecord r;
    r.messageId = std::move(id);
    r.calls = 0;  // tool use only, no model call
    r.priceSource = PriceSource::NotYetPriced;
    return r;
}

// One walk serves one file: line for each line in order, then finish once. The thread id, counts,
// durations and executed calls are held by reference and must outlive it.
class FileWalk {
public:
    FileWalk(std::string path, const std::optional<std::string>& thread_id, UsageCountState& counts,
             std::unordered_map<std::string, uint64_t>& durations, std::vector<ExecutedToolCall>& executed)
        : path_(std::make_shared<const std::string>(std::move(path))),
          caller_thread_(thread_id),
          counts_(counts),
          durations_(durations),
          executed_(executed) {
        // The thread's spare list is taken and an empty one left in its place, so a second walk
        // alive on the same thread merely starts without room.
        records_.swap(spare_record_room());
    }
    ~FileWalk() {
        // Emptied before it is handed back, as the next walk expects a list with room but no
        // records. A larger list is freed with the walk.
        records_.clear();
        if (records_.capacity() <= kKeptRecordRoom) records_.swap(spare_record_room());
    }
    FileWalk(const FileWalk&) = delete;
    FileWalk& operator=(const FileWalk&) = delete;

    // `text` is followed by at least simdjson's padding of readable bytes.
    void line(std::string_view text, uint64_t number);
    std::vector<UsageTurn> finish();

private:
    // A call read from a token_usage_record, waiting for the token_count that may repeat it.
    // Several can wait at once.
    struct Held {
        Counters counts;
        int64_t time = 0;
        UsageRecord record;
    };
    // The call of the latest token_count, waiting for a token_usage_record that may follow. The
    // raw counts are kept beside the record because matching and merging need the absent counters.
    struct Open {
        Counters counts;
        UsageRecord record;
        int64_t time = 0;
    };

    void emit(UsageRecord record, int64_t time);
    void finish_turn();
    void flush();
    void open_turn(std::string prompt, int64_t time);
    void take_lists(UsageRecord& r);
    void session_meta(cj::Json payload);
    void token_record(cj::Json payload, std::optional<std::string_view> time_text, int64_t time);
    void token_count(cj::Json payload, std::optional<std::string_view> time_text, int64_t time);
    void on_tool_call(cj::Json payload, std::string_view record_type, int64_t time);
    void on_tool_output(cj::Json payload);
    void on_code_mode_output(cj::Json payload, int64_t time);
    void pair_executed(cj::Json payload, int64_t time);
    void apply_tracked(const TrackedCall& call, UsageRecord& r);

    std::shared_ptr<const std::string> path_;
    const std::optional<std::string>& caller_thread_;
    UsageCountState& counts_;
    std::unordered_map<std::string, uint64_t>& durations_;
    std::vector<ExecutedToolCall>& executed_;
    uint64_t line_ = 0;

    std::string model_, session_id_, cwd_, thread_key_;
    // Whether this file's totals go on from those of earlier files; token_count_usage picks its
    // baseline by it.
    bool continuation_ = false;

    CodeModeTracker code_mode_;
    std::unordered_map<std::string, TrackedCall> tracked_;
    // The map has no order, so the ids are also kept as they came, and finish adds leftover calls
    // in that order.
    std::vector<std::string> tracked_order_;
    // In turn: tracked calls whose output came, items already taken from item_completed, the calls
    // those items ran under, and code-mode outputs already turned into executed calls.
    std::unordered_set<std::string> output_seen_, reported_items_, reported_parents_, handled_outputs_;
    // By call id, the MCP tool that an "exec" script's input names; a "wait" or any other script
    // is kept with none.
    std::unordered_map<std::string, std::optional<std::string>> code_mode_inputs_;
    std::vector<UsageTurn> extra_turns_;

    // Gathered since the last record took them; take_lists hands them to the next one and empties
    // them.
    std::vector<std::string> tools_, tracked_ids_, shells_, mcps_;
    bool subagent_ = false;

    std::vector<Held> held_;
    std::optional<Open> open_;
    std::optional<UsageTurn> turn_;
    // The open turn's records, gathered here and moved into the turn when it
    // is finished: the list keeps its room from turn to turn, and each turn
    // takes only the room its records fill.
    std::vector<UsageRecord> records_;
    std::vector<UsageTurn> finished_;
};

// The names are moved into lists of their exact size, and the walk's lists
// keep their room: handing the lists over whole left each to grow again
// from nothing (an allocation at every doubling) for the next record, and
// each record holding their spare room until the run folds it.
void FileWalk::take_lists(UsageRecord& r) {
    const auto take = [](std::vector<std::string>& from, std::vector<std::string>& into) {
        into.assign(std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
        from.clear();
    };
    take(tools_, r.toolNames);
    take(tracked_ids_, r.extraList);  // tracked call ids, resolved at the end of the file
    take(shells_, r.shellPrograms);
    take(mcps_, r.mcpServers);
    r.delegation = subagent_;
    subagent_ = false;
}

// Adds a record to the current turn, starting a new turn when the local day changes, so that one
// turn does not span two days.
void FileWalk::emit(UsageRecord record, int64_t time) {
    if (turn_ && time > 0) {
        // The turn starts at its first dated record rather than at the prompt: a prompt at 23:59
        // answered at 00:01 belongs wholly to the second day.
        if (records_.empty() || turn_->startMs <= 0) turn_->startMs = time;
        auto a = local_day(time), b = local_day(turn_->startMs);
        // A time that maps to no day also splits the turn, as it cannot be shown to be the same
        // day.
        if (!a || !b || *a != *b) {
            // Copied first, since finish_turn moves the turn away; the part after midnight keeps
            // the same prompt.
            std::string prompt = turn_->prompt;
            finish_turn();
            turn_ = UsageTurn{std::move(prompt), cwd_, session_id_, {}, time};
            records_.push_back(std::move(record));
            return;
        }
    }
    // Usage before the first prompt gets a turn with an empty prompt.
    if (!turn_) turn_ = UsageTurn{std::string(), cwd_, session_id_, {}, time};
    records_.push_back(std::move(record));
}

// Needs an engaged turn_ and leaves it engaged but moved from, so the caller must replace or reset
// it before it is used again.
void FileWalk::finish_turn() {
    turn_->records.reserve(records_.size());
    std::move(records_.begin(), records_.end(), std::back_inserter(turn_->records));
    records_.clear();
    finished_.push_back(std::move(*turn_));
}

// Releases the calls still waiting for a second report, each as it stands. Once released they can
// no longer be merged, so this runs only where no pair is expected.
void FileWalk::flush() {
    if (open_) {
        Open o = std::move(*open_);
        open_.reset();
        emit(std::move(o.record), o.time);
    }
    std::vector<Held> held = std::move(held_);
    held_.clear();
    for (Held& h : held) emit(std::move(h.record), h.time);
}

void FileWalk::open_turn(std::string prompt, int64_t time) {
    if (turn_) finish_turn();
    turn_ = UsageTurn{std::move(prompt), cwd_, session_id_, {}, time};
    // Names that no record took are dropped with the old turn. Tracked calls remain in tracked_,
    // so finish can still give those with an output a turn of their own.
    tools_.clear();
    tracked_ids_.clear();
    shells_.clear();
    mcps_.clear();
    subagent_ = false;
}

void FileWalk::session_meta(cj::Json payload) {
    // The first non-empty id stays, as do the working directory and model below, so a later
    // session_meta in the same file does not replace them.
    if (session_id_.empty()) session_id_ = std::string(cj::str(payload, "id").value_or(""));
    std::optional<std::string_view> base = cj::str_at(payload, "/history_base/thread_id");
    if (base && base->empty()) base.reset();
    bool paginated = cj::str(payload, "history_mode") == std::optional<std::string_view>("paginated");
    // A base naming this very session marks a continuation outright. Another base, or paginated
    // history, does so only when an earlier file left totals to go on from.
    if (base && *base == session_id_) continuation_ = true;
    else continuation_ = (base || paginated) && !counts_.carried.empty();
    // This key goes into the ids made from counters. The caller's thread id comes first, then the
    // spawning parent, so files read under one key can recognise each other's repeated events.
    if (caller_thread_) thread_key_ = *caller_thread_;
    else if (auto parent = spawn_parent_of(payload)) thread_key_ = std::string(*parent);
    else thread_key_ = session_id_;
    if (cwd_.empty()) cwd_ = std::string(cj::str(payload, "cwd").value_or(""));
    if (model_.empty()) model_ = std::string(cj::str(payload, "model").value_or(""));
}

// Takes a call from a token_usage_record: merged with the open token_count call if they are the
// same, otherwise held for a token_count still to come.
void FileWalk::token_record(cj::Json payload, std::optional<std::string_view> time_text, int64_t time) {
    auto counts = parse_token_usage(cj::member(payload, "usage"));
    if (!counts) return;
    // A record whose counters are all zero or absent describes no usage and must not disturb the
    // waiting calls.
    if (!counts->input.value_or(0) && !counts->output.value_or(0) && !counts->read.value_or(0) &&
        !counts->write.value_or(0) && !counts->reasoning.value_or(0) && !counts->total.value_or(0))
        return;
    std::optional<std::string> key;
    if (auto rid = response_id_of(payload)) key = std::string(kRequestPrefix) + std::string(*rid);

    if (open_) {
        Open o = std::move(*open_);
        open_.reset();
        // The token_count came first. The record's counters win and the open call fills the gaps:
        // input 1000 and output 50 here with read 600 there gives all three.
        if (same_model_call(counts, key, o.counts, o.record.messageId)) {
            Counters merged{counts->input ? counts->input : o.counts.input,
                            counts->output ? counts->output : o.counts.output,
                            counts->read ? counts->read : o.counts.read,
                            counts->write ? counts->write : o.counts.write,
                            counts->reasoning ? counts->reasoning : o.counts.reasoning,
                            counts->total ? counts->total : o.counts.total};
            std::optional<std::string> id = key ? key : o.record.messageId;
            UsageRecord r = new_usage_record(merged, payload, o.record.model, id);
            r.source = UsageSource{path_, line_};
            // The names were taken when the open record was made, so they move over from it. Names
            // gathered since then stay for the next record.
            r.toolNames = std::move(o.record.toolNames);
            r.extraList = std::move(o.record.extraList);
            r.shellPrograms = std::move(o.record.shellPrograms);
            r.mcpServers = std::move(o.record.mcpServers);
            r.delegation = o.record.delegation;
            // Both ids are remembered, as a later repeat may carry either one.
            if (o.record.messageId) counts_.seen_ids.insert(*o.record.messageId);
            if (r.messageId) counts_.seen_ids.insert(*r.messageId);
            emit(std::move(r), time > 0 ? time : o.time);
            return;
        }
        // A different call: the open one is complete and goes out before the new one is held.
        emit(std::move(o.record), o.time);
    }
    std::optional<std::string> id;
    if (key) {
        // Returns before take_lists, so the names gathered so far are not lost with the repeat but
        // go to the next new record.
        if (mark_response_id_seen(counts_, *key)) return;
        id = key;
    } else {
        id = rollout_request_key(thread_key_, time_text, debug_text(*counts));
    }
    UsageRecord r = new_usage_record(*counts, payload, model_, std::move(id));
    r.source = UsageSource{path_, line_};
    take_lists(r);
    held_.push_back(Held{*counts, time, std::move(r)});
}

// Takes a call from a token_count event: it completes a held call if one matches, otherwise it
// becomes the open call.
void FileWalk::token_count(cj::Json payload, std::optional<std::string_view> time_text, int64_t time) {
    // Called before anything else because it moves the running totals, which must happen even for
    // an event that ends up counted nowhere. A result without usage still goes on, as its id may
    // match a held call.
    auto result = token_count_usage(counts_, payload, continuation_);
    if (!result) return;
    // A second token_count means that no record came for the earlier one, so that call is released
    // as it is.
    if (open_) {
        Open o = std::move(*open_);
        open_.reset();
        emit(std::move(o.record), o.time);
    }
    std::optional<std::string> key;
    if (auto rid = response_id_of(payload)) key = std::string(kRequestPrefix) + std::string(*rid);

    auto found = held_.end();
    // All held calls are tried by id before any is tried by counts, so an exact id is preferred to
    // an earlier call that merely has equal numbers.
    if (key) {
        for (auto it = held_.begin(); it != held_.end(); ++it)
            if (it->record.messageId == key) {
                found = it;
                break;
            }
    }
    if (found == held_.end()) {
        for (auto it = held_.begin(); it != held_.end(); ++it)
            if (same_model_call(it->counts, it->record.messageId, result->usage, key)) {
                found = it;
                break;
            }
    }
    // Without a response id, the whole snapshot is part of the key, totals included, so two calls
    // with equal counts but different running totals get different ids.
    auto own_id = [&]() -> std::optional<std::string> {
        if (key) return key;
        return rollout_request_key(thread_key_, time_text, debug_text(result->snapshot));
    };
    if (found != held_.end()) {
        Held h = std::move(*found);
        held_.erase(found);
        // The held counters win and the event fills only the absent ones: a held call with input
        // 1000 and output 50 gains a total of 1050 from the event.
        if (result->usage) {
            const Counters& c = *result->usage;
            Counters& m = h.counts;
            if (!m.input) m.input = c.input;
            if (!m.output) m.output = c.output;
            if (!m.read) m.read = c.read;
            if (!m.write) m.write = c.write;
            if (!m.reasoning) m.reasoning = c.reasoning;
            if (!m.total) m.total = c.total;
        }
        if (key) h.record.messageId = key;
        // The filled counters can change the split between cached and plain input, so usage and
        // cost are both worked out again.
        normalize_token_usage(h.counts, h.record);
        h.record.cost = estimate_call_cost(h.record.model, h.record.usage);
        std::optional<std::string> record_id = h.record.messageId;
        emit(std::move(h.record), h.time);
        // The event's id and the record's id may differ; both are kept so that a repeat of either
        // report is dropped.
        if (auto own = own_id()) counts_.seen_ids.insert(*own);
        if (record_id) counts_.seen_ids.insert(*record_id);
        return;
    }
    if (!result->usage) return;
    std::optional<std::string> id = own_id();
    if (id) {
        // A known call is dropped before its names are taken, leaving them for the next record. An
        // event without an id cannot be checked and is counted.
        if (counts_.seen_ids.contains(*id)) return;
        counts_.seen_ids.insert(*id);
    }
    UsageRecord r = new_usage_record(*result->usage, payload, model_, std::move(id));
    r.source = UsageSource{path_, line_};
    take_lists(r);
    open_ = Open{*result->usage, std::move(r), time};
}

void FileWalk::on_tool_call(cj::Json payload, std::string_view record_type, int64_t time) {
    auto name_v = cj::str(payload, "name");
    if (!name_v || name_v->empty()) return;
    std::string name(*name_v);
    // Remembered for on_code_mode_output, which may have only the script's input to tell the MCP
    // tool from. The first call with an id is kept.
    if (record_type == "custom_tool_call" && (name == "exec" || name == "wait")) {
        auto call_id = cj::str(payload, "call_id");
        if (call_id && !call_id->empty()) {
            std::optional<std::string> tool;
            if (name == "exec") {
                if (auto input = cj::str(payload, "input")) tool = code_mode_mcp_tool(*input);
            }
            code_mode_inputs_.try_emplace(std::string(*call_id), std::move(tool));
        }
    }
    std::string args = arg_text(payload);

    // Tracked calls are named at the end of the file, once it is known whether
    // Codex reported them as executed items.
    if (auto call_id = non_blank_call_id(payload)) {
        std::string id(*call_id);
        code_mode_.record_call(id, name);
        std::optional<TrackedCall> kind;
        if (name == "exec") {
            kind = TrackedCall{TrackedCall::Exec, name, std::nullopt, {}, {}, time};
        } else if (name == "Bash" || name == "shell" || name == "BashTool" || name == "exec_command") {
            kind = TrackedCall{TrackedCall::Shell, name, shell_program(args), {}, {}, time};
        } else if (auto pair = split_mcp_tool_name(name, payload)) {
            kind = TrackedCall{TrackedCall::Mcp, name, std::nullopt, pair->first, pair->second, time};
        }
        if (kind) {
            // A repeated call id keeps its first entry and its single place in the order. The id
            // is listed for the record regardless, and finish uses it up at the first record that
            // names it.
            if (tracked_.try_emplace(id, std::move(*kind)).second) tracked_order_.push_back(id);
            tracked_ids_.push_back(std::move(id));
            // The name is not added to tools_ here, since finish adds it; doing both would count
            // the call twice.
            return;
        }
    }
    // Reached by calls without a usable id and by names that are not tracked; these are counted at
    // once, for the next record.
    if (name == "Bash" || name == "shell" || name == "BashTool") {
        if (auto p = shell_program(args)) shells_.push_back(std::move(*p));
    }
    if (auto server = mcp_server_name(name)) mcps_.push_back(std::move(*server));
    if (name == "task_spawn" || name == "Agent" || name == "Task") subagent_ = true;
    tools_.push_back(std::move(name));
}

void FileWalk::on_tool_output(cj::Json payload) {
    auto call_id = non_blank_call_id(payload);
    if (!call_id) return;
    std::string id(*call_id);
    code_mode_.close_call(id);
    // finish gives a leftover call its own turn only if its output was seen, so one that never
    // returned is not counted that way.
    if (tracked_.contains(id)) output_seen_.insert(std::move(id));
}

// Finds the MCP tools a script ran. The names come from the list in the metadata when there is a
// cell id and such a list; otherwise the tool named in the script's input is used, provided that
// the output looks like an MCP result.
void FileWalk::on_code_mode_output(cj::Json payload, int64_t time) {
    auto call_id_v = cj::str(payload, "call_id");
    if (!call_id_v) return;
    std::string call_id(*call_id_v);
    std::optional<std::string> cell_id;
    std::optional<cj::Json> meta = cj::member(payload, "internal_chat_message_metadata_passthrough");
    if (meta) {
        if (auto c = cj::str(*meta, "cell_id"); c && !c->empty()) cell_id = std::string(*c);
    }
    std::vector<std::pair<uint64_t, std::string>> named;
    std::optional<cj::Json> calls = meta ? cj::member(*meta, "executed_tool_calls") : std::nullopt;
    if (cell_id && calls && cj::is_array(*calls)) {
        uint64_t pos = 0;
        simdjson::dom::array elements = calls->get_array().value_unsafe();
        for (cj::Json el : elements) {
            // Counted for skipped elements too, so a position means the place in the list: if
            // element 0 is skipped, element 1 still gets an id ending in ":1".
            uint64_t here = pos++;
            auto name = cj::str(el, "name");
            if (!name) continue;
            if (auto marker = cj::pointer(el, "/arguments/_codex_executed_tool_call_truncated");
                marker && cj::is_object(*marker)) {
                // An element marked in this way, or one standing for omitted calls, is not counted
                // under the name it shows.
                if (cj::member(*marker, "original_name_bytes")) continue;
                if (auto omitted = cj::member(*marker, "omitted_calls")) {
                    auto n = json_u64(*omitted);
                    if (n && *n > 0) continue;
                }
            }
            named.emplace_back(here, std::string(*name));
        }
        // A list that yields no name ends the matter; the script's input is not consulted instead.
        if (named.empty()) return;
    } else {
        auto input = code_mode_inputs_.find(call_id);
        if (input == code_mode_inputs_.end() || !input->second) return;
        auto output = cj::member(payload, "output");
        if (!output || !cj::is_array(*output)) return;
        auto arr = output->get_array().value_unsafe();
        // The expected output is two text items: the "Script completed" header, then the result as
        // JSON text.
        if (arr.size() < 2) return;
        cj::Json first = arr.at(0).value_unsafe(), second = arr.at(1).value_unsafe();
        auto t1 = cj::str(first, "text");
        if (cj::str(first, "type") != std::optional<std::string_view>("input_text") || !t1 || t1->size() < 27 ||
            !t1->starts_with("Script completed\nWall time ") || !t1->ends_with("\nOutput:\n"))
            return;
        auto t2 = cj::str(second, "text");
        if (cj::str(second, "type") != std::optional<std::string_view>("input_text") || !t2) return;
        std::string copy(*t2);
        // The line's own document is still in use, and a simdjson parser reused would overwrite
        // it, so this parse has its own slot and its own copy of the text.
        auto parsed = parse_json_in(scratch_parser(ParserSlot::Nested), copy, copy);
        if (!parsed) return;
        auto content = cj::member(*parsed, "content");
        if (!content || !cj::is_array(*content)) return;
        auto items = content->get_array().value_unsafe();
        if (items.size() == 0) return;
        // Each content item must have a type; otherwise the text is some other JSON that the
        // script printed, and no MCP call is counted.
        for (cj::Json el : items)
            if (!cj::str(el, "type")) return;
        named.emplace_back(0, *input->second);
    }
    // Marked only after names were found, so an output that yielded nothing does not block a later
    // one for the same call.
    if (!handled_outputs_.insert(call_id).second) return;
    for (auto& [pos, name] : named) {
        auto server = split_server(name);
        if (!server) continue;
        // For call "c7" and position 0 the id is "codex:mcp-output:c7:0". Tools whose names do not
        // have the MCP form are left out above.
        executed_.push_back(ExecutedToolCall{cell_id.value_or(call_id),
                                             "codex:mcp-output:" + call_id + ":" + std::to_string(pos), name,
                                             std::string(*server), std::nullopt, time, false});
    }
}

void FileWalk::pair_executed(cj::Json payload, int64_t time) {
    auto item = cj::member(payload, "item");
    if (!item) return;
    auto tool = command_execution_item(*item);
    if (!tool) return;
    // An item reported again under the same id is counted once.
    if (!reported_items_.insert(tool->id).second) return;
    auto parent = code_mode_parent_of(code_mode_, *item, tool->id);
    // The item stands for the work of the call it ran under, so finish drops that call from the
    // tracked ones rather than count both.
    if (parent) reported_parents_.insert(*parent);
    if (tool->is_mcp) {
        executed_.push_back(ExecutedToolCall{parent.value_or(tool->id), "codex:mcp-item:" + tool->id,
                                             qualified_tool_name(tool->server, tool->tool), tool->server,
                                             tool->app_name, time, true});
        return;
    }
    UsageRecord r = tool_record("codex:tool:" + tool->id);
    r.toolNames.push_back("exec_command");
    if (auto p = shell_program(tool->command)) r.shellPrograms.push_back(std::move(*p));
    // A command gets a turn of its own with no prompt, added in finish; its record holds tool use
    // and no model call.
    UsageTurn t{std::string(), cwd_, session_id_, {}, time};
    t.records.push_back(std::move(r));
    extra_turns_.push_back(std::move(t));
}

void FileWalk::apply_tracked(const TrackedCall& call, UsageRecord& r) {
    switch (call.kind) {
        case TrackedCall::Exec:
            r.toolNames.push_back("exec");
            break;
        case TrackedCall::Shell:
            r.toolNames.push_back(call.name);
            if (call.program) r.shellPrograms.push_back(*call.program);
            break;
        case TrackedCall::Mcp:
            // Put together from the parts, so server "files" and tool "read" give
            // "mcp__files__read" however the call itself was written.
            r.toolNames.push_back("mcp__" + call.server + "__" + call.tool);
            r.mcpServers.push_back(call.server);
            break;
    }
}

// Sends one line to the handler for its type. Lines that are blank, not JSON or without a payload
// are passed over, but line_ is set first, as records name it as their source.
void FileWalk::line(std::string_view text, uint64_t number) {
    line_ = number;
    if (is_blank(text)) return;
    // The parser is reused for the next line, so views into this document end there; whatever the
    // walk keeps must be copied out.
    auto parsed = parse_padded_json(scratch_parser(ParserSlot::Line), text);
    if (!parsed) return;
    cj::Json rec = *parsed;
    auto payload_v = cj::member(rec, "payload");
    if (!payload_v) return;
    cj::Json payload = *payload_v;
    std::string_view type = cj::str(rec, "type").value_or("");
    std::string_view ptype = cj::str(payload, "type").value_or("");
    std::optional<std::string_view> time_text = cj::str(rec, "timestamp");
    int64_t time = 0;
    // An absent or unreadable time becomes 0, which emit and the merge in token_record treat as
    // unknown. The raw text is kept separately for the ids.
    if (time_text) time = parse_rfc3339_ms(*time_text).value_or(0);

    bool event = type == "event_msg";
    // Cleared at the bounds of a turn, so that items of a new turn are not tied to code-mode calls
    // of an earlier one.
    if (event && (ptype == "task_started" || ptype == "turn_started" || ptype == "turn_aborted" ||
                  ptype == "task_complete" || ptype == "turn_complete"))
        code_mode_.clear();
    // Must come before the line is handled: the waiting calls belong to the turn and model in
    // force until now.
    if ((event && (ptype == "user_message" || ptype == "task_started")) || type == "turn_context") flush();

    if (type == "session_meta") {
        session_meta(payload);
    } else if (type == "turn_context") {
        if (auto m = cj::str(payload, "model"); m && !m->empty()) model_ = std::string(*m);
    } else if (event) {
        if (ptype == "user_message") {
            open_turn(std::string(cj::str(payload, "message").value_or("")), time);
        } else if (ptype == "item_completed") {
            auto item = cj::member(payload, "item");
            if (item && cj::str(*item, "type") == std::optional<std::string_view>("UserMessage")) {
                open_turn(content_text(cj::member(*item, "content")).value_or(""), time);
            } else {
                pair_executed(payload, time);
            }
        } else if (ptype == "task_complete" || ptype == "turn_complete") {
            auto turn_id = cj::str(payload, "turn_id");
            auto dur = cj::member(payload, "duration_ms");
            auto ms = dur ? json_u64(*dur) : std::nullopt;
            // Kept by turn id with the last value winning, so a turn repeated in another file adds
            // its time only once to the sum.
            if (turn_id && !turn_id->empty() && ms) durations_.insert_or_assign(std::string(*turn_id), *ms);
        } else if (ptype == "thread_settings_applied") {
            if (auto m = cj::str_at(payload, "/thread_settings/model"); m && !is_blank(*m))
                model_ = std::string(trim_white_space(*m));
        } else if (ptype == "token_count") {
            token_count(payload, time_text, time);
        }
    } else if (type == "response_item" &&
               (ptype == "function_call" || ptype == "custom_tool_call" || ptype == "function_call_output" ||
                ptype == "custom_tool_call_output" || ptype == "web_search_call")) {
        // The handler is told the record type because only custom calls named "exec" or "wait" are
        // remembered as code-mode scripts.
        if (ptype == "function_call" || ptype == "custom_tool_call") on_tool_call(payload, ptype, time);
        else if (ptype == "web_search_call") tools_.push_back("WebSearch");
        else {
            on_tool_output(payload);
            if (ptype == "custom_tool_call_output") on_code_mode_output(payload, time);
        }
    } else if (type == "token_usage_record" || ptype == "token_usage_record") {
        token_record(payload, time_text, time);
    }
}

// Closes the walk and names the tracked calls. The order matters: waiting records are released,
// reported calls are struck out, records claim their calls, and only then do leftovers become
// turns.
std::vector<UsageTurn> FileWalk::finish() {
    flush();
    if (turn_) finish_turn();
    turn_.reset();
    // pair_executed has already counted these items, and the calls that ran them, so they are
    // removed before any record can claim them.
    for (const std::string& id : reported_items_) tracked_.erase(id);
    for (const std::string& id : reported_parents_) tracked_.erase(id);
    for (UsageTurn& t : finished_) {
        for (UsageRecord& r : t.records) {
            // Until now the list held call ids rather than its final content; it is emptied
            // whether or not the calls are found.
            std::vector<std::string> ids = std::move(r.extraList);
            r.extraList.clear();
            for (const std::string& id : ids) {
                auto it = tracked_.find(id);
                if (it == tracked_.end()) continue;
                TrackedCall call = std::move(it->second);
                // Erased once claimed, so an id listed by two records is named in the first alone
                // and does not turn up among the leftovers.
                tracked_.erase(it);
                apply_tracked(call, r);
            }
        }
    }
    // Added after the loop above, as their records already have their names and hold no call ids.
    for (UsageTurn& t : extra_turns_) finished_.push_back(std::move(t));
    // Calls that no record claimed, such as those made after the last token line, get a turn each,
    // provided that their output came.
    for (const std::string& id : tracked_order_) {
        auto it = tracked_.find(id);
        if (it == tracked_.end() || !output_seen_.contains(id)) continue;
        UsageRecord r = tool_record("codex:tool:" + id);
        apply_tracked(it->second, r);
        UsageTurn t{std::string(), cwd_, session_id_, {}, it->second.time_ms};
        t.records.push_back(std::move(r));
        finished_.push_back(std::move(t));
        tracked_.erase(it);
    }
    return std::move(finished_);
}

// Walks one file with the caller's shared counts. `validate` selects the checked path, read line
// by line with detailed errors; without it, the file is read in whole runs of lines and errors
// stay general.
Result<std::vector<UsageTurn>> extract_usage_records(const std::filesystem::path& path, bool validate,
                                                     const std::optional<std::string>& thread_id,
                                                     UsageCountState& counts,
                                                     std::unordered_map<std::string, uint64_t>& durations,
                                                     std::vector<ExecutedToolCall>& executed) {
    auto resolved = resolve_rollout_path(path);
    if (!resolved) return std::unexpected(std::string("Codex rollout not found"));
    if (validate) {
        if (auto ok = validate_history_path("codex", resolved->string()); !ok) return std::unexpected(ok.error());
    }
    FileWalk walk(resolved->string(), thread_id, counts, durations, executed);
    uint64_t number = 0;
    // `utf8` says the text is already known to be valid; false only means unchecked, and the line
    // is then checked by itself. Numbers go up for skipped lines too.
    const auto walk_line = [&](std::string_view text, bool utf8) {
        ++number;
        // A damaged line costs that line only, as in the transcript.
        if (utf8 || is_valid_utf8(text)) walk.line(text, number);
    };
    if (!validate) {
        // A statistics run, which only counts a rollout it cannot read: the
        // lines are walked where they lie in the read's runs (room for the
        // parser's padding after each run), none copied out first.
        const auto read = read_rollout_runs(
            *resolved, [](const struct stat&) { return true; },
            [&](std::string&, std::string_view lines, bool) {
                // A run that is UTF-8 has every line UTF-8: it is checked once.
                const bool utf8 = is_valid_utf8(lines);
                for_each_run_line(lines, [&](std::string_view text) { walk_line(text, utf8); });
            });
        if (!read) return std::unexpected(std::string("Cannot read Codex history"));
        return walk.finish();
    }
    auto reader = open_rollout_reader(*resolved);
    if (!reader) return std::unexpected("Cannot open Codex history: " + reader.error().text);
    std::string buf;
    while (true) {
        auto more = (*reader)->read_line(buf);
        if (!more) return std::unexpected("Cannot read Codex history: " + more.error());
        if (!*more) break;
        // Room for the parser's padding after the line: it is parsed where it lies.
        if (buf.capacity() < buf.size() + simdjson::SIMDJSON_PADDING) buf.reserve(buf.size() + simdjson::SIMDJSON_PADDING);
        // The view points into `buf`, which the next read overwrites; the walk is done with it by
        // then.
        walk_line(strip_line_ending(buf), false);
    }
    return walk.finish();
}

}  // namespace

bool same_model_call(const std::optional<Counters>& a, const std::optional<std::string>& id_a,
                     const std::optional<Counters>& b, const std::optional<std::string>& id_b) {
    // Two request ids decide alone: equal ids match whatever the counts, and different ids never
    // match even when the counts are the same.
    if (id_a && id_b && id_a->starts_with(kRequestPrefix) && id_b->starts_with(kRequestPrefix)) return *id_a == *id_b;
    if (!a || !b) return false;
    // Without ids, input and output must be present on both sides and equal; fewer figures would
    // match unrelated calls too easily.
    if (!a->input || !b->input || !a->output || !b->output) return false;
    if (*a->input != *b->input || *a->output != *b->output) return false;
    // An absent counter contradicts nothing: read 600 agrees with no read at all, but not with
    // 500. The totals are not compared.
    auto both_equal = [](const std::optional<uint64_t>& x, const std::optional<uint64_t>& y) {
        return !x || !y || *x == *y;
    };
    return both_equal(a->read, b->read) && both_equal(a->write, b->write) && both_equal(a->reasoning, b->reasoning);
}

std::optional<std::string> rollout_request_key(std::string_view thread_key, std::optional<std::string_view> time,
                                               std::string_view counters) {
    // Without a time or thread key, the counters alone would give separate calls of equal size one
    // id, so none is made.
    if (!time || time->empty() || thread_key.empty()) return std::nullopt;
    std::string out = "codex:rollout:";
    out.append(thread_key).append(":").append(*time).append(":").append(counters);
    return out;
}

std::optional<std::string> code_mode_mcp_tool(std::string_view input) {
    auto m = code_mode_prefix().find(input);
    if (!m || !m->group(1)) return std::nullopt;
    std::string_view name = m->group(1)->of(input);
    // The script must name a tool in full MCP form; any other match counts as no MCP tool.
    if (!split_server(name)) return std::nullopt;
    return std::string(name);
}

namespace {

std::optional<uint64_t> total_duration(const std::unordered_map<std::string, uint64_t>& durations) {
    // None means no duration was reported, which a sum of 0 would not tell apart from turns that
    // took no time.
    if (durations.empty()) return std::nullopt;
    uint64_t sum = 0;
    for (const auto& [id, ms] : durations)
        sum = sum > std::numeric_limits<uint64_t>::max() - ms ? std::numeric_limits<uint64_t>::max() : sum + ms;
    return sum;
}

}  // namespace

// Files must be given in the order the thread wrote them, since each one's totals may be the next
// one's baseline. One state and one duration map serve them all.
Result<CollectedUsage> collect_usage_records(const std::vector<std::filesystem::path>& files, bool validate,
                                             const std::optional<std::string>& thread_id) {
    UsageCountState counts;
    std::unordered_map<std::string, uint64_t> durations;
    CollectedUsage out;
    for (const auto& file : files) {
        auto turns = extract_usage_records(file, validate, thread_id, counts, durations, out.executed_calls);
        // One unreadable file fails the whole collection; what was gathered from the files before
        // it is discarded.
        if (!turns) return std::unexpected(turns.error());
        for (UsageTurn& t : *turns) out.turns.push_back(std::move(t));
        // Only after the file is fully walked: its final totals become the baseline for a
        // continuation.
        counts.commit_file();
    }
    out.active_duration_ms = total_duration(durations);
    return out;
}

// The walk refers to the members above it, so it is declared last: built after them and destroyed
// before them.
struct RolloutUsageReading::State {
    const std::optional<std::string> thread_id;  // the walk holds it by reference
    UsageCountState counts;
    std::unordered_map<std::string, uint64_t> durations;
    CollectedUsage out;
    FileWalk walk;
    uint64_t number = 0;

    // The parameter hides the member of the same name. The walk must be given this->thread_id, as
    // a reference to the parameter could outlive what it refers to.
    State(std::string path, const std::optional<std::string>& thread_id)
        : thread_id(thread_id), walk(std::move(path), this->thread_id, counts, durations, out.executed_calls) {}
};

// The state lives on the heap, so moving the reading moves only a pointer and the walk's
// references stay valid.
RolloutUsageReading::RolloutUsageReading(std::string resolved_path, const std::optional<std::string>& thread_id)
    : state_(std::make_unique<State>(std::move(resolved_path), thread_id)) {}
RolloutUsageReading::RolloutUsageReading(RolloutUsageReading&&) noexcept = default;
// Defined here, where State is a complete type, as unique_ptr needs that to delete it.
RolloutUsageReading::~RolloutUsageReading() = default;

void RolloutUsageReading::line(std::string_view text, bool utf8) {
    // Counted before the check, so a skipped line does not shift the line numbers of later
    // records' sources.
    ++state_->number;
    if (utf8) state_->walk.line(text, state_->number);
}

// To be called once, after the last line: the turns and executed calls are moved out of the state.
CollectedUsage RolloutUsageReading::finish() {
    State& s = *state_;
    s.out.turns = s.walk.finish();
    s.counts.commit_file();
    s.out.active_duration_ms = total_duration(s.durations);
    return std::move(s.out);
}

}  // namespace tallow
