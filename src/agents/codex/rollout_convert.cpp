#include "agents/codex/rollout_convert.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "agents/codex/items/agent_blocks.hpp"
#include "agents/codex/items/file_changes.hpp"
#include "agents/codex/items/json_parse.hpp"
#include "agents/codex/items/prompt_text.hpp"
#include "agents/codex/items/thread_items.hpp"
#include "agents/codex/items/values.hpp"
#include "agents/codex/storage/rollout_access.hpp"
#include "util/huge_pages.hpp"
#include "util/json_line_kind.hpp"
#include "util/line_blocks.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tallow {

void CodeModeTracker::record_call(const std::string& call_id, std::string_view tool_name) {
    if (tool_name == "exec") {
        open_exec_calls.insert(call_id);
        exec_call_ids.insert(call_id);
    } else {
        open_other_calls.insert(call_id);
    }
}

void CodeModeTracker::close_call(const std::string& call_id) {
    open_exec_calls.erase(call_id);
    open_other_calls.erase(call_id);
}

void CodeModeTracker::clear() {
    open_exec_calls.clear();
    exec_call_ids.clear();
    open_other_calls.clear();
}

std::optional<std::string> code_mode_parent_of(const CodeModeTracker& tracker, cj::Json object,
                                               std::string_view own_call_id) {
    for (auto key : {"model_visible_call_id", "parent_call_id", "call_id"}) {
        auto s = cj::str(object, key);
        if (s && !is_blank(*s) && tracker.exec_call_ids.count(std::string(*s))) return std::string(*s);
    }
    if (tracker.open_other_calls.empty() && tracker.open_exec_calls.size() == 1) {
        const std::string& only = *tracker.open_exec_calls.begin();
        if (only == own_call_id) return std::nullopt;
        return only;
    }
    return std::nullopt;
}

std::string tool_input_text(std::optional<cj::Json> value) {
    if (!value) return {};
    if (auto s = cj::as_str(*value)) {
        // The nested parser keeps the record's own values intact.
        auto parsed = parse_json_line(scratch_parser(ParserSlot::Nested), *s);
        if (!parsed) return std::string(*s);
        return json_pretty(*parsed);
    }
    return json_pretty(*value);
}

std::string output_value_text(std::optional<cj::Json> value) {
    if (!value) return {};
    if (auto s = cj::as_str(*value)) return std::string(*s);
    return json_compact(*value);
}

bool patch_output_failed(std::string_view text) {
    // Each phrase holds one space at a known offset: jump from space to space
    // (memchr) and compare the phrases around it with ASCII letters folded.
    struct Phrase { std::string_view words; std::size_t space; };
    static constexpr Phrase phrases[] = {{"script error", 6}, {"verification failed", 12}, {"patch failed", 5}};
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
    const char* data = text.data();
    std::size_t pos = 0;
    while (pos < text.size()) {
        const void* hit = std::memchr(data + pos, ' ', text.size() - pos);
        if (!hit) break;
        std::size_t space = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
        for (const auto& p : phrases) {
            if (space < p.space || text.size() - (space - p.space) < p.words.size()) continue;
            std::size_t start = space - p.space;
            std::size_t k = 0;
            while (k < p.words.size() && lower(text[start + k]) == p.words[k]) ++k;
            if (k == p.words.size()) return true;
        }
        pos = space + 1;
    }
    return false;
}

std::optional<std::string> quoted_path_arg(std::string_view text) {
    std::size_t p = text.find("path");
    if (p == std::string_view::npos) return std::nullopt;
    std::size_t colon = text.find(':', p + 4);
    if (colon == std::string_view::npos) return std::nullopt;
    std::size_t start = skip_white_space(text, colon + 1);
    if (start >= text.size()) return std::nullopt;
    char quote = text[start];
    if (quote != '"' && quote != '\'') return std::nullopt;
    std::string value;
    for (std::size_t i = start + 1; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\\') {
            if (i + 1 >= text.size()) return std::nullopt;
            char e = text[++i];
            value.push_back(e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e);
            continue;
        }
        if (c == quote) {
            if (value.empty()) return std::nullopt;
            return value;
        }
        value.push_back(c);
    }
    return std::nullopt;
}

namespace {

// The bytes a rollout is expected to give: a compressed one about eight times
// its size on disk.
uint64_t expected_rollout_bytes(const std::string& path) {
    std::error_code ec;
    const uint64_t bytes = std::filesystem::file_size(std::filesystem::path(path), ec);
    if (ec) return 0;
    return is_compressed_rollout(std::filesystem::path(path)) ? bytes * 8 : bytes;
}

bool one_of(std::string_view s, std::initializer_list<std::string_view> words) {
    for (auto w : words)
        if (s == w) return true;
    return false;
}

std::optional<std::string> text_id(cj::Json obj) { return cj::owned(cj::str(obj, "id")); }

// Whether some message of the list has a file or image block of this path.
bool has_path_block(const std::vector<Msg>& messages, std::string_view path) {
    for (const Msg& m : messages)
        for (const Block& b : m.blocks)
            if ((b.kind == "file" || b.kind == "image") && (b.filePath() == path || b.imageSrc() == path)) return true;
    return false;
}

uint64_t set_bytes(const std::unordered_set<std::string>& set) {
    uint64_t total = set.bucket_count() * sizeof(void*);
    for (const std::string& s : set) total += 48 + s.capacity();
    return total;
}

template <class V>
uint64_t map_bytes(const std::unordered_map<std::string, V>& map) {
    uint64_t total = map.bucket_count() * sizeof(void*);
    for (const auto& [k, v] : map) total += 48 + sizeof(V) + k.capacity();
    return total;
}

// What a record of a frequent kind gives on its own, worked out before the
// converter's state is known, so that it can be done on any thread: the
// message of reasoning, an assistant's text, a web search, a tool call or a
// tool output (without its model, turn and place), and a turn context's model
// and turn. Records of other kinds are converted from the record itself, in
// order.
struct Prepared {
    enum class Kind : uint8_t { Other, NoPayload, TurnContext, Message, ToolCall, ToolOutput };
    // Provided, so that a record made in its list's room is not zeroed first.
    Prepared() {}
    Kind kind = Kind::Other;
    std::optional<std::string> record_turn;
    std::optional<std::string> model;  // of a turn context
    std::optional<Msg> msg;            // none when the record gives no message
    bool assistant = false;            // the message takes the current model
    std::optional<std::string> call_id;
    std::optional<std::string> path_arg;  // a tool call's quoted "path" argument
    bool exec_patch = false;              // a Code Mode cell that applies a patch
    bool failed = false;                  // a tool output that tells of a failed patch
};

// The id a message takes from its record when its handler gave none.
std::optional<std::string_view> record_message_uuid(cj::Json payload) {
    if (auto item_id = cj::pointer(payload, "/item/id")) return cj::as_str(*item_id);
    if (auto id = cj::member(payload, "id")) return cj::as_str(*id);
    return std::nullopt;
}

Msg assistant_message(std::vector<Block> blocks) {
    Msg m;
    m.role = "assistant";
    m.blocks = std::move(blocks);
    return m;
}

Msg assistant_message(Block block) {
    std::vector<Block> blocks;
    blocks.push_back(std::move(block));
    return assistant_message(std::move(blocks));
}

void prepare_tool_call(Prepared& p, cj::Json payload) {
    std::string input = cj::member(payload, "arguments") ? tool_input_text(cj::member(payload, "arguments"))
                                                        : tool_input_text(cj::member(payload, "input"));
    p.call_id = cj::owned(cj::str(payload, "call_id"));
    if (p.call_id) p.path_arg = quoted_path_arg(input);
    std::string name(cj::str(payload, "name").value_or("tool"));
    std::optional<std::string> server;
    if (auto split = split_mcp_tool_name(name, payload)) {
        name = qualified_tool_name(split->first, split->second);
        server = std::move(split->first);
    }
    if (name == "exec") {
        if (auto patch = apply_patch_from_code(input)) {
            name = "apply_patch";
            input = std::move(*patch);
            p.exec_patch = true;
        }
    }
    Block b;
    b.kind = "tool_use";
    b.toolName = std::move(name);
    b.toolInput = std::move(input);
    b.toolId = p.call_id;
    if (server) b.rare().mcpService = std::move(*server);
    p.msg = assistant_message(std::move(b));
    p.assistant = true;
}

// A tool output's blocks as if it were the first result of its call; the
// converter drops the result blocks of a call answered already.
void prepare_tool_output(Prepared& p, cj::Json payload) {
    p.call_id = cj::owned(cj::str(payload, "call_id"));
    auto output = cj::member(payload, "output");
    auto part_text = [](cj::Json part) -> std::optional<std::string_view> {
        if (auto s = cj::as_str(part)) return s;
        return cj::str(part, "text");
    };
    if (output) {
        if (auto s = cj::as_str(*output)) {
            p.failed = patch_output_failed(*s);
        } else if (cj::is_array(*output)) {
            simdjson::dom::array arr = output->get_array().value_unsafe();
            for (auto part : arr) {
                auto t = part_text(part);
                if (t && patch_output_failed(*t)) {
                    p.failed = true;
                    break;
                }
            }
        }
    }
    std::vector<Block> blocks;
    auto result_block = [&](std::string text, bool is_error) {
        Block b;
        b.kind = "tool_result";
        b.text = std::move(text);
        b.toolId = p.call_id;
        b.isError = is_error;
        blocks.push_back(std::move(b));
    };
    if (output && cj::is_array(*output)) {
        simdjson::dom::array arr = output->get_array().value_unsafe();
        for (auto part : arr) {
            if (auto src = input_image_source(part)) {
                Block b = image_block(std::move(*src));
                b.toolId = p.call_id;
                blocks.push_back(std::move(b));
                continue;
            }
            std::string text;
            if (auto t = part_text(part)) text = std::string(*t);
            else text = json_compact(part);
            if (!is_blank(text)) {
                bool err = patch_output_failed(text);
                result_block(std::move(text), err);
            }
        }
    } else {
        std::string text = output_value_text(output);
        if (!is_blank(text)) result_block(std::move(text), p.failed);
    }
    Msg m;
    m.role = "user";
    m.blocks = std::move(blocks);
    p.msg = std::move(m);
}

// Fills `p`, fresh, with what the record gives on its own.
void prepare_record_into(Prepared& p, cj::Json record) {
    auto payload = cj::member(record, "payload");
    if (!payload) {
        p.kind = Prepared::Kind::NoPayload;
        return;
    }
    const std::string_view type = cj::str(record, "type").value_or("");
    const std::string_view ptype = cj::str(*payload, "type").value_or("");
    if (type == "turn_context") {
        p.kind = Prepared::Kind::TurnContext;
        auto model = cj::str(*payload, "model");
        if (model && !model->empty()) p.model = std::string(*model);
    } else if (type == "event_msg" && ptype == "agent_message") {
        p.kind = Prepared::Kind::Message;
        auto text = cj::str(*payload, "message");
        if (text && !is_blank(*text)) {
            auto blocks = split_thinking(*text);
            if (!blocks.empty()) {
                p.msg = assistant_message(std::move(blocks));
                p.msg->phase = normalize_phase(phase_of(*payload));
                p.assistant = true;
            }
        }
    } else if (type == "response_item" && ptype == "reasoning") {
        p.kind = Prepared::Kind::Message;
        p.msg = assistant_message(reasoning_summary_block(*payload));
        p.msg->uuid = cj::str(*payload, "id");
        p.assistant = true;
    } else if (type == "response_item" && ptype == "agent_message") {
        p.kind = Prepared::Kind::Message;
        if (auto b = subagent_message_block(*payload)) {
            p.msg = assistant_message(std::move(*b));
            p.msg->uuid = cj::str(*payload, "id");
            p.assistant = true;
        }
    } else if (type == "response_item" && ptype == "web_search_call") {
        p.kind = Prepared::Kind::Message;
        std::string query;
        if (auto action = cj::member(*payload, "action"))
            if (auto q = cj::str(*action, "query")) query = std::string(*q);
        Block b;
        b.kind = "tool_use";
        b.toolName = "web_search";
        b.toolInput = std::move(query);
        p.msg = assistant_message(std::move(b));
        p.assistant = true;
    } else if (type == "response_item" && (ptype == "function_call" || ptype == "custom_tool_call")) {
        p.kind = Prepared::Kind::ToolCall;
        prepare_tool_call(p, *payload);
    } else if (type == "response_item" && (ptype == "function_call_output" || ptype == "custom_tool_call_output")) {
        p.kind = Prepared::Kind::ToolOutput;
        prepare_tool_output(p, *payload);
    } else {
        return;
    }
    p.record_turn = cj::owned(turn_id_view_of(record, *payload));
    if (p.msg) {
        p.msg->timestamp = cj::str(record, "timestamp");
        if (!p.msg->uuid) p.msg->uuid = record_message_uuid(*payload);
    }
}

Prepared prepare_record(cj::Json record) {
    Prepared p;
    prepare_record_into(p, record);
    return p;
}

class Converter {
public:
    explicit Converter(const std::string& path)
        : path_(path), zstd_(path.size() >= 10 && path.ends_with(".jsonl.zst")) {}

    void handle(cj::Json record, uint64_t line_no);
    // A record prepared on its own (of a kind other than Other), taken in
    // file order.
    void take(Prepared&& p, uint64_t line_no);
    // Room for the messages of a file expected to give `bytes`, reserved
    // once: address space that is never touched costs nothing, while growing
    // a large vector step by step moves every message again and touches fresh
    // pages each time.
    void reserve_for(uint64_t bytes) {
        if (bytes == 0) return;
        out_.messages.reserve(std::min<uint64_t>(bytes / 256 + 16, uint64_t(1) << 21));
    }
    // The room of the messages not yet converted.
    const std::vector<Msg>& messages() const { return out_.messages; }
    RolloutConversion finish() { return std::move(out_); }
    RolloutConversion& conversion() { return out_; }

    // Hands out the messages converted so far. Their positions stay counted:
    // a later line that would change one of them sets changed_taken().
    std::vector<Msg> take_messages() {
        base_ += out_.messages.size();
        return std::exchange(out_.messages, {});
    }
    bool changed_taken() const { return changed_taken_; }
    uint64_t kept_bytes() const;

private:
    // Values of the record being handled.
    struct Rec {
        cj::Json record;
        cj::Json payload;
        std::string_view type;
        std::string_view ptype;
        std::optional<std::string_view> timestamp;
        std::optional<std::string_view> record_turn;
        std::optional<std::string_view> message_turn;
        uint64_t line = 0;
    };

    TranscriptLocator line_locator(uint64_t line) const {
        if (zstd_) return ZstdJsonlLocator{path_, line};
        return JsonlLocator{path_, line};
    }

    void turn_start(const Rec& r);
    void turn_end(const Rec& r);
    void finish_message(const Rec& r);
    // Returns true when the handler finished its own message.
    bool dispatch(const Rec& r);

    void session_meta(const Rec& r);
    void set_model_from(cj::Json payload, bool only_when_absent);
    bool user_prompt(const Rec& r, std::string_view text, bool is_event, std::optional<std::string> fallback_uuid);
    void user_response_item(const Rec& r);
    bool item_completed(const Rec& r);
    void thread_name_updated(const Rec& r);
    void executed_tool(const Rec& r, cj::Json item);
    void patch_applied(const Rec& r);
    // One block, moved in (a braced list would copy it, texts and all).
    Msg assistant(const Rec& r, Block block) const {
        std::vector<Block> blocks;
        blocks.push_back(std::move(block));
        return assistant(r, std::move(blocks));
    }
    Msg assistant(const Rec& r, std::vector<Block> blocks) const {
        Msg m;
        m.role = "assistant";
        m.timestamp = r.timestamp;
        m.model = current_model_;
        m.turnId = shared_turn(r.message_turn);
        m.blocks = std::move(blocks);
        return m;
    }

    // The id of a message's turn: one text shared by the messages of a turn,
    // which follow one another.
    std::optional<SharedText> shared_turn(std::optional<std::string_view> turn) const {
        if (!turn) return std::nullopt;
        if (!last_turn_ || std::string_view(*last_turn_) != *turn) last_turn_ = SharedText(*turn);
        return last_turn_;
    }

    // The message at position `at` of the file's list, or none (and the mark
    // set) when it was handed out already.
    Msg* message_at(std::size_t at) {
        if (at < base_) {
            changed_taken_ = true;
            return nullptr;
        }
        return &out_.messages[at - base_];
    }
    std::size_t next_position() const { return base_ + out_.messages.size(); }

    SharedText path_;
    bool zstd_;
    RolloutConversion out_;
    std::size_t base_ = 0;  // messages handed out before out_.messages
    bool changed_taken_ = false;
    // One text that every message of the model shares.
    OptionalWord current_model_;
    std::optional<std::string> current_turn_;
    mutable std::optional<SharedText> last_turn_;
    CodeModeTracker tracker_;
    std::unordered_map<std::string, std::size_t> call_message_index_;
    std::unordered_map<std::string, std::size_t> patch_call_index_;
    std::vector<std::size_t> exec_patch_messages_;
    std::unordered_map<std::string, std::string> call_path_args_;
    std::unordered_set<std::string> completed_item_ids_;
    std::unordered_set<std::string> result_call_ids_;
};

void Converter::handle(cj::Json record, uint64_t line_no) {
    Prepared prepared = prepare_record(record);
    if (prepared.kind != Prepared::Kind::Other) return take(std::move(prepared), line_no);
    auto payload = cj::member(record, "payload");
    Rec r{record, *payload, cj::str(record, "type").value_or(""), cj::str(*payload, "type").value_or(""),
          cj::str(record, "timestamp"), turn_id_view_of(record, *payload), std::nullopt, line_no};
    turn_start(r);
    if (r.record_turn) r.message_turn = r.record_turn;
    else if (current_turn_) r.message_turn = std::string_view(*current_turn_);
    std::size_t before = out_.messages.size();
    bool finished_itself = dispatch(r);
    if (finished_itself) return;
    if (out_.messages.size() > before) finish_message(r);
    turn_end(r);
}

void Converter::take(Prepared&& p, uint64_t line_no) {
    if (p.kind == Prepared::Kind::NoPayload) return;
    const std::optional<std::string_view> record_turn = p.record_turn;
    if (p.kind == Prepared::Kind::TurnContext) {
        // A turn context with a turn id starts that turn; none ends one.
        if (record_turn && current_turn_ != record_turn) {
            tracker_.clear();
            current_turn_ = std::string(*record_turn);
        }
        if (p.model) current_model_ = std::move(p.model);
        return;
    }
    std::optional<std::string_view> message_turn = record_turn;
    if (!message_turn && current_turn_) message_turn = std::string_view(*current_turn_);
    if (p.kind == Prepared::Kind::ToolCall) {
        const std::size_t index = next_position();
        const OptionalWord& name = p.msg->blocks.front().toolName;
        if (p.call_id) {
            if (p.path_arg) call_path_args_[*p.call_id] = std::move(*p.path_arg);
            // The tracker knows a Code Mode cell by the tool's own name.
            tracker_.record_call(*p.call_id, p.exec_patch ? std::string_view("exec") : std::string_view(*name));
            call_message_index_[*p.call_id] = index;
        }
        if (name == "apply_patch") {
            if (p.exec_patch) exec_patch_messages_.push_back(index);
            if (p.call_id) patch_call_index_[*p.call_id] = index;
        }
    } else if (p.kind == Prepared::Kind::ToolOutput) {
        const std::optional<std::string>& call_id = p.call_id;
        bool duplicate = false;
        std::optional<std::string> path_arg;
        if (call_id) {
            tracker_.close_call(*call_id);
            duplicate = completed_item_ids_.count(*call_id) && result_call_ids_.count(*call_id);
            if (auto it = call_path_args_.find(*call_id); it != call_path_args_.end()) {
                path_arg = std::move(it->second);
                call_path_args_.erase(it);
            }
        }
        if (p.failed && call_id) {
            if (auto it = patch_call_index_.find(*call_id); it != patch_call_index_.end()) {
                Msg* call = message_at(it->second);
                if (call && !call->blocks.empty()) call->blocks.front().isError = true;
            }
        }
        std::vector<Block>& blocks = p.msg->blocks;
        if (duplicate) std::erase_if(blocks, [](const Block& b) { return b.kind == "tool_result"; });
        if (blocks.empty()) return;
        if (path_arg) {
            for (const auto& b : blocks) {
                if (b.kind == "image" && b.imageSrc()) {
                    // The block it joins may lie among the messages handed out.
                    if (base_ > 0 && !has_path_block(out_.messages, *path_arg)) changed_taken_ = true;
                    attach_image_to_path_block(out_.messages, *path_arg, *b.imageSrc());
                    break;
                }
            }
        }
        if (call_id) {
            for (const auto& b : blocks) {
                if (b.kind == "tool_result") {
                    result_call_ids_.insert(*call_id);
                    break;
                }
            }
        }
    }
    if (!p.msg) return;
    Msg& m = *p.msg;
    if (p.assistant) m.model = current_model_;
    m.turnId = shared_turn(message_turn);
    m.sourceLocator = line_locator(line_no);
    out_.messages.push_back(std::move(m));
}

void Converter::turn_start(const Rec& r) {
    bool starts = (r.type == "event_msg" && (r.ptype == "task_started" || r.ptype == "turn_started")) ||
                  (r.type == "turn_context" && r.record_turn);
    if (!starts) return;
    if (!r.record_turn) {
        if (current_turn_) {
            tracker_.clear();
            current_turn_.reset();
        }
    } else if (current_turn_ != r.record_turn) {
        tracker_.clear();
        current_turn_ = std::string(*r.record_turn);
    }
}

void Converter::turn_end(const Rec& r) {
    if (r.type != "event_msg" || (r.ptype != "task_complete" && r.ptype != "turn_aborted")) return;
    if (!r.record_turn) {
        tracker_.clear();
        current_turn_.reset();
    } else if (current_turn_ && *current_turn_ == *r.record_turn) {
        tracker_.clear();
        current_turn_.reset();
    }
}

void Converter::finish_message(const Rec& r) {
    Msg& m = out_.messages.back();
    if (!m.uuid) m.uuid = record_message_uuid(r.payload);
    if (!m.turnId) m.turnId = shared_turn(r.message_turn);
    if (!m.sourceLocator) m.sourceLocator = line_locator(r.line);
}

bool Converter::dispatch(const Rec& r) {
    if (r.type == "session_meta") {
        session_meta(r);
    } else if (r.type == "event_msg") {
        if (r.ptype == "user_message") {
            auto text = cj::str(r.payload, "message").value_or("");
            user_prompt(r, unwrap_deferred_follow_up(text), true, text_id(r.payload));
            return true;
        }
        if (r.ptype == "item_completed") return item_completed(r);
        else if (r.ptype == "thread_name_updated") thread_name_updated(r);
        else if (r.ptype == "patch_apply_end") patch_applied(r);
    } else if (r.type == "response_item") {
        if (r.ptype == "message") {
            if (cj::str(r.payload, "role") == std::optional<std::string_view>("user")) user_response_item(r);
        }
    }
    return false;
}

void Converter::set_model_from(cj::Json payload, bool only_when_absent) {
    if (only_when_absent && current_model_) return;
    auto model = cj::str(payload, "model");
    if (model && !model->empty()) current_model_ = std::string(*model);
}

void Converter::session_meta(const Rec& r) {
    if (!out_.thread_id) out_.thread_id = cj::owned(cj::str(r.payload, "id"));
    if (!out_.session_start_ms) {
        std::optional<int64_t> ms;
        if (auto ts = cj::str(r.payload, "timestamp")) ms = parse_timestamp_ms(*ts);
        if (!ms && r.timestamp) ms = parse_timestamp_ms(*r.timestamp);
        out_.session_start_ms = ms;
    }
    set_model_from(r.payload, true);
}

bool Converter::user_prompt(const Rec& r, std::string_view text, bool is_event, std::optional<std::string> fallback_uuid) {
    auto [mentions, request] = split_ide_context(text);
    if (out_.pending_blocks.empty()) label_image_blocks(request, mentions);
    std::vector<Block> blocks = merge_image_blocks(std::exchange(out_.pending_blocks, {}), std::move(mentions));
    if (is_event && out_.prompt_title.empty()) {
        std::string title = title_from_prompt(request);
        if (!title.empty()) out_.prompt_title = std::move(title);
    }
    if (!is_blank(request)) blocks.push_back(new_block("text", std::move(request)));
    if (blocks.empty()) return false;
    Msg m;
    m.role = "user";
    m.blocks = std::move(blocks);
    m.timestamp = r.timestamp;
    m.turnId = shared_turn(r.message_turn);
    if (out_.pending_user) {
        m.uuid = std::move(out_.pending_user->uuid);
        m.sourceLocator = std::move(out_.pending_user->sourceLocator);
        out_.pending_user.reset();
    } else {
        m.uuid = std::move(fallback_uuid);
        m.sourceLocator = line_locator(r.line);
    }
    out_.messages.push_back(std::move(m));
    return true;
}

void Converter::user_response_item(const Rec& r) {
    auto blocks = user_message_blocks(cj::member(r.payload, "content"));
    if (blocks.empty()) return;
    if (!out_.pending_user) out_.pending_user = PendingUser{text_id(r.payload), line_locator(r.line)};
    for (auto& b : blocks) out_.pending_blocks.push_back(std::move(b));
}

bool Converter::item_completed(const Rec& r) {
    cj::Json item = r.payload;
    auto item_value = cj::member(r.payload, "item");
    auto itype = cj::str_at(r.payload, "/item/type");
    if (!itype) return false;
    if (item_value) item = *item_value;
    if (one_of(*itype, {"CommandExecution", "commandExecution", "McpToolCall", "mcpToolCall"})) {
        if (item_value) executed_tool(r, *item_value);
        return false;
    }
    if (*itype == "UserMessage") {
        std::string text = content_text(cj::member(item, "content")).value_or("");
        user_prompt(r, unwrap_deferred_follow_up(text), false, text_id(item));
        return true;
    }
    if (*itype == "AgentMessage") {
        auto text = content_text(cj::member(item, "content"));
        if (!text) return true;
        auto blocks = split_thinking(*text);
        if (blocks.empty()) return true;
        Msg m = assistant(r, std::move(blocks));
        m.uuid = cj::str(item, "id");
        m.phase = normalize_phase(phase_of(item));
        m.sourceLocator = line_locator(r.line);
        out_.messages.push_back(std::move(m));
        return true;
    }
    if (*itype == "Reasoning" || *itype == "SubAgentActivity") {
        std::optional<Block> block;
        if (*itype == "Reasoning") block = reasoning_summary_block(item);
        else block = subagent_event_block(item);
        if (!block) return true;
        Msg m = assistant(r, std::move(*block));
        m.uuid = cj::str(item, "id");
        m.sourceLocator = line_locator(r.line);
        out_.messages.push_back(std::move(m));
        return true;
    }
    if (*itype == "Plan" || *itype == "plan") {
        auto text = cj::str(item, "text");
        if (text && !is_blank(*text)) out_.messages.push_back(assistant(r, new_block("text", std::string(*text))));
    }
    return false;
}

void Converter::thread_name_updated(const Rec& r) {
    auto name = cj::str(r.payload, "thread_name");
    if (!name || is_blank(*name)) return;
    out_.messages.push_back(rename_reminder_message(cj::owned(r.timestamp), trim_white_space(*name)));
    out_.inline_title_reminder = true;
}

void Converter::executed_tool(const Rec& r, cj::Json item) {
    auto tool = command_execution_item(item);
    if (!tool) return;
    if (!completed_item_ids_.insert(tool->id).second) return;
    std::optional<std::size_t> call_index;
    std::optional<std::string> parent;
    if (auto it = call_message_index_.find(tool->id); it != call_message_index_.end()) call_index = it->second;
    else parent = code_mode_parent_of(tracker_, item, tool->id);
    auto built = tool_result_fields(*tool, item, parent);
    if (!built) return;
    Msg m = std::move(*built);
    if (call_index) {
        Block first = std::move(m.blocks.front());
        m.blocks.erase(m.blocks.begin());
        Msg* call = message_at(*call_index);
        if (call && !call->blocks.empty()) call->blocks.front() = std::move(first);
    }
    bool has_result = false;
    for (const auto& b : m.blocks) has_result |= b.kind == "tool_result";
    if (result_call_ids_.count(tool->id)) {
        std::erase_if(m.blocks, [](const Block& b) { return b.kind == "tool_result"; });
    } else if (has_result) {
        result_call_ids_.insert(tool->id);
    }
    if (m.blocks.empty()) return;
    m.timestamp = r.timestamp;
    m.model = current_model_;
    out_.messages.push_back(std::move(m));
}

void Converter::patch_applied(const Rec& r) {
    auto call_id = cj::str(r.payload, "call_id");
    if (!call_id) return;
    auto changes = cj::member(r.payload, "changes");
    std::optional<std::size_t> target;
    if (auto it = patch_call_index_.find(std::string(*call_id)); it != patch_call_index_.end()) {
        target = it->second;
    } else if (!exec_patch_messages_.empty() && changes && cj::object_size(*changes) > 0) {
        simdjson::dom::object obj = changes->get_object().value_unsafe();
        for (std::size_t k = exec_patch_messages_.size(); k-- > 0;) {
            const Msg* candidate = message_at(exec_patch_messages_[k]);
            if (!candidate) return;
            if (candidate->blocks.empty() || !candidate->blocks.front().toolInput) continue;
            auto paths = patch_file_paths(*candidate->blocks.front().toolInput);
            bool all = true;
            for (auto field : obj) {
                if (std::find(paths.begin(), paths.end(), field.key) == paths.end()) {
                    all = false;
                    break;
                }
            }
            if (all) {
                target = exec_patch_messages_[k];
                exec_patch_messages_.erase(exec_patch_messages_.begin() + std::ptrdiff_t(k));
                break;
            }
        }
    }
    if (!target) return;
    Msg* m = message_at(*target);
    if (!m || m->blocks.empty()) return;
    Block& b = m->blocks.front();
    if (!changes) return;  // a missing changes value (null) gives no patch text
    if (auto text = parse_apply_patch(b.toolInput.value_or(""), *changes)) b.toolInput = std::move(*text);
}

uint64_t Converter::kept_bytes() const {
    uint64_t total = sizeof(*this) + path_.str().capacity() + out_.prompt_title.capacity();
    for (const auto& s : {current_turn_, out_.thread_id})
        if (s) total += s->capacity();
    if (current_model_) total += current_model_->capacity();
    total += set_bytes(tracker_.open_exec_calls) + set_bytes(tracker_.exec_call_ids) +
             set_bytes(tracker_.open_other_calls) + map_bytes(call_message_index_) + map_bytes(patch_call_index_) +
             map_bytes(call_path_args_) + set_bytes(completed_item_ids_) + set_bytes(result_call_ids_);
    for (const auto& [k, v] : call_path_args_) total += v.capacity();
    total += exec_patch_messages_.capacity() * sizeof(std::size_t);
    for (const Block& b : out_.pending_blocks)
        total += sizeof(Block) + (b.text ? b.text->capacity() : 0) + (b.imageSrc() ? b.imageSrc()->capacity() : 0);
    return total;
}

}  // namespace

UserTextPart rollout_line_user_part(std::string_view line) {
    // As Converter::dispatch sends the kinds to user_prompt, item_completed
    // (whose items include user messages), thread_name_updated,
    // user_response_item and session_meta.
    const JsonLineKind kind = json_line_kind(line, "payload");
    if (!kind.known) return UserTextPart::Text;
    if (kind.type == "session_meta") return UserTextPart::Context;
    if (kind.type == "event_msg")
        return kind.inner_type == "user_message" || kind.inner_type == "item_completed" ||
                       kind.inner_type == "thread_name_updated"
                   ? UserTextPart::Text
                   : UserTextPart::None;
    if (kind.type == "response_item" && kind.inner_type == "message" && kind.inner_role == "user")
        return UserTextPart::Context;
    return UserTextPart::None;
}

namespace {

// Whether a record of these kinds leaves the conversion as it was: the
// conversion takes the turn boundaries and the kinds that Converter::dispatch
// sends to a handler. Every other kind (token counts, the assistant's response
// items, reasoning events, more than half of a long rollout's bytes) changes
// nothing.
bool kinds_change_nothing(const JsonLineKind& kind) {
    if (kind.type == "session_meta" || kind.type == "turn_context") return false;
    if (!kind.inner_type) return true;
    const std::string_view inner = *kind.inner_type;
    if (kind.type == "event_msg")
        return !one_of(inner, {"task_started", "turn_started", "task_complete", "turn_aborted", "user_message",
                               "agent_message", "item_completed", "thread_name_updated", "patch_apply_end"});
    if (kind.type == "response_item") {
        if (inner == "message") return kind.inner_role != std::optional<std::string_view>("user");
        return !one_of(inner, {"reasoning", "agent_message", "function_call", "custom_tool_call",
                               "function_call_output", "custom_tool_call_output", "web_search_call"});
    }
    return true;
}

// The first kinds of a line already say it is parsed: later keys could only
// make it one that changes nothing, which the conversion then passes by itself.
bool kinds_taken(const JsonLineKind& kind) {
    return kind.type == "session_meta" || kind.type == "turn_context" ||
           (kind.type && kind.inner_type && !kinds_change_nothing(kind));
}

}  // namespace

bool rollout_line_changes_nothing(std::string_view line) {
    // Half of a long rollout's bytes are in lines that are taken (turn
    // contexts, messages, calls): the scan of such a line stops at its kinds.
    const JsonLineKind kind = json_line_kind(line, "payload", kinds_taken);
    return kind.known && kinds_change_nothing(kind);
}

namespace {

// The lines of a rollout that a conversion takes, read and sorted out ahead of
// it. Reading a large file and testing each line's kind is about a third of
// its conversion, and needs none of the converter's state: a second thread
// does it while this one converts the lines before. A small file is read
// inline, where starting a thread would cost more than it saves.
class LineFeed {
public:
    struct Line {
        // As read, its line ending included, and followed by at least the
        // parser's padding of readable bytes.
        std::string_view text;
        uint64_t passed = 0;        // lines passed over just before this one
        uint64_t passed_bytes = 0;  // and their bytes
    };
    // Whether a line is passed over; with `whole_only`, only lines that end in
    // a line feed are.
    using PassOver = bool (*)(std::string_view);

    LineFeed(std::unique_ptr<RolloutReader> reader, PassOver pass_over, bool whole_only, uint64_t expected_bytes)
        : reader_(std::move(reader)), pass_over_(pass_over), whole_only_(whole_only) {
        if (expected_bytes < kAheadFrom) return;
        try {
            ahead_ = std::thread([this] { run_ahead(); });
        } catch (const std::system_error&) {
        }
    }
    ~LineFeed() {
        if (!ahead_.joinable()) return;
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        changed_.notify_all();
        ahead_.join();
    }
    LineFeed(const LineFeed&) = delete;
    LineFeed& operator=(const LineFeed&) = delete;

    // The next line taken, or none at the end of the file or at a failed read
    // (then error() is set). Valid until the next call.
    const Line* next() {
        while (at_ == nullptr || next_entry_ == at_->lines.size()) {
            if (at_ != nullptr && at_->last) return nullptr;
            advance();
        }
        const Entry& e = at_->lines[next_entry_++];
        line_.text = std::string_view(at_->bytes).substr(e.begin, e.end - e.begin);
        line_.passed = e.passed;
        line_.passed_bytes = e.passed_bytes;
        return &line_;
    }
    // After next() gave none: the lines passed over at the end, their bytes,
    // and the read failure that ended the file early, if any.
    uint64_t passed_at_end() const { return at_->passed_after; }
    uint64_t passed_bytes_at_end() const { return at_->passed_bytes_after; }
    const std::optional<std::string>& error() const { return at_->error; }

private:
    static constexpr uint64_t kAheadFrom = uint64_t{4} << 20;
    static constexpr std::size_t kBatchBytes = std::size_t{1} << 20;
    static constexpr std::size_t kSlots = 4;

    struct Entry {
        std::size_t begin = 0, end = 0;
        uint64_t passed = 0, passed_bytes = 0;
    };
    struct Batch {
        std::string bytes;
        std::vector<Entry> lines;
        uint64_t passed_after = 0, passed_bytes_after = 0;
        std::optional<std::string> error;
        bool last = false;
    };

    // Fills `b` with the next lines taken, up to about kBatchBytes.
    void fill(Batch& b) {
        b.bytes.clear();
        b.lines.clear();
        b.error.reset();
        uint64_t passed = 0, passed_bytes = 0;
        while (b.bytes.size() < kBatchBytes) {
            auto got = reader_->read_line(read_);
            if (!got) {
                b.error = got.error();
                b.last = true;
                break;
            }
            if (!*got) {
                b.last = true;
                break;
            }
            if ((!whole_only_ || read_.ends_with('\n')) && pass_over_(read_)) {
                ++passed;
                passed_bytes += read_.size();
                continue;
            }
            const std::size_t begin = b.bytes.size();
            b.bytes += read_;
            b.lines.push_back(Entry{begin, b.bytes.size(), passed, passed_bytes});
            passed = passed_bytes = 0;
        }
        b.passed_after = passed;
        b.passed_bytes_after = passed_bytes;
        b.bytes.reserve(b.bytes.size() + simdjson::SIMDJSON_PADDING);
    }

    void run_ahead() {
        for (std::size_t k = 0;; ++k) {
            Batch& b = slots_[k % kSlots];
            {
                std::unique_lock lock(mu_);
                changed_.wait(lock, [&] { return stop_ || filled_ - taken_ < kSlots; });
                if (stop_) return;
            }
            fill(b);
            {
                std::lock_guard lock(mu_);
                ++filled_;
            }
            changed_.notify_all();
            if (b.last) return;
        }
    }

    // Moves on to the next batch, handing the one read back to the thread.
    void advance() {
        next_entry_ = 0;
        if (!ahead_.joinable()) {
            at_ = &slots_[0];
            fill(*at_);
            return;
        }
        std::unique_lock lock(mu_);
        if (at_ != nullptr) {
            ++taken_;
            changed_.notify_all();
        }
        changed_.wait(lock, [&] { return filled_ > taken_; });
        at_ = &slots_[taken_ % kSlots];
    }

    std::unique_ptr<RolloutReader> reader_;
    PassOver pass_over_;
    bool whole_only_;
    std::string read_;
    Batch slots_[kSlots];
    Batch* at_ = nullptr;
    std::size_t next_entry_ = 0;
    Line line_;
    std::thread ahead_;
    std::mutex mu_;
    std::condition_variable changed_;
    std::size_t filled_ = 0, taken_ = 0;
    bool stop_ = false;
};

enum class LineTaken { Skipped, Record };

// One line as read (its line ending included) into the converter. A blank
// line is skipped, and so is one that does not parse: a line that is not UTF-8
// fails to parse like any other damaged line, and costs that record only.
// `line` is followed by at least the parser's padding of readable bytes.
LineTaken take_padded_line(Converter& conv, simdjson::dom::parser& parser, std::string_view line, uint64_t line_no) {
    std::string_view text = trim_white_space(strip_line_ending(line));
    if (text.empty()) return LineTaken::Skipped;
    auto record = parse_padded_json(parser, text);
    if (!record) return LineTaken::Skipped;
    conv.handle(*record, line_no);
    return LineTaken::Record;
}

LineTaken take_rollout_line(Converter& conv, simdjson::dom::parser& parser, std::string& line, uint64_t line_no) {
    if (line.capacity() < line.size() + simdjson::SIMDJSON_PADDING) line.reserve(line.size() + simdjson::SIMDJSON_PADDING);
    return take_padded_line(conv, parser, line, line_no);
}

// What the lines of one block of a plain rollout give, worked out on one of
// the pool's threads: each line passed over, not a record, prepared, or to be
// converted from its record in order (the kinds whose conversion needs what
// came before, few and short).
struct RolloutBlock {
    enum class Seen : uint8_t { NotRecord, Passed, Prepared, InOrder };
    struct Line {
        uint64_t end = 0;  // file offset just after it
        uint32_t begin = 0, size = 0;  // its text within the block
        bool terminated = true;
        Seen seen = Seen::NotRecord;
    };
    std::vector<Line> lines;
    std::vector<Prepared> prepared;  // of the Prepared lines, in order
};

// With `whole_only`, only lines that end in a line feed are passed over.
RolloutBlock examine_rollout_block(const LineBlock& block, bool whole_only) {
    RolloutBlock out;
    // Room for the usual count of lines, so that the lists are not moved as
    // they grow.
    out.lines.reserve(block.size / 256 + 4);
    out.prepared.reserve(block.size / 512 + 4);
    for_each_block_line(block, [&](const BlockLine& l) {
        RolloutBlock::Line& line = out.lines.emplace_back();
        line.end = l.end;
        line.begin = static_cast<uint32_t>(l.text.data() - block.bytes().data());
        line.size = static_cast<uint32_t>(l.text.size());
        line.terminated = l.terminated;
        const std::string_view text = trim_white_space(l.text);
        if (text.empty()) return true;
        if ((l.terminated || !whole_only) && rollout_line_changes_nothing(l.text)) {
            line.seen = RolloutBlock::Seen::Passed;
            return true;
        }
        LineParser parser(ParserSlot::Line, text.size());
        auto record = parse_padded_json(parser.get(), text);
        if (!record) return true;
        // Prepared where it is kept, rather than moved there.
        Prepared& p = out.prepared.emplace_back();
        prepare_record_into(p, *record);
        if (p.kind == Prepared::Kind::Other) {
            out.prepared.pop_back();
            line.seen = RolloutBlock::Seen::InOrder;
        } else {
            line.seen = RolloutBlock::Seen::Prepared;
        }
        return true;
    });
    return out;
}

// Reads a plain rollout in blocks of about `block_bytes`: the lines of several
// blocks are parsed and prepared side by side on the pool's threads, and
// `take(line, taken)` sees each line in file order after the converter took
// it (`taken`: it held a record). Gives the failure that ended the file early.
template <class Take>
std::optional<std::string> convert_in_blocks(LineBlockReader& reader, std::size_t block_bytes, Converter& conv,
                                             bool whole_only, uint64_t& line_no, Take&& take) {
    // The one thread that takes the blocks in order fills the list of
    // messages; the pool's threads fault its next pages in ahead of it.
    const std::vector<Msg>& messages = conv.messages();
    PagesAhead pages(messages.data(), messages.capacity() * sizeof(Msg));
    read_line_blocks(
        reader, block_bytes,
        [&](const LineBlock& block) {
            pages.fault_in();
            return examine_rollout_block(block, whole_only);
        },
        [&](RolloutBlock&& block, const LineBlock& bytes) {
            // The reserved room does not move while the list stays within it.
            if (messages.size() < messages.capacity()) pages.filled(messages.size() * sizeof(Msg));
            std::size_t next_prepared = 0;
            for (const RolloutBlock::Line& line : block.lines) {
                ++line_no;
                bool taken = false;
                if (line.seen == RolloutBlock::Seen::Prepared) {
                    conv.take(std::move(block.prepared[next_prepared++]), line_no);
                    taken = true;
                } else if (line.seen == RolloutBlock::Seen::InOrder) {
                    // Parsed once already on the pool; these kinds are few. The
                    // thread that takes a block may be any of the pool's.
                    const std::string_view text = trim_white_space(bytes.bytes().substr(line.begin, line.size));
                    LineParser parser(ParserSlot::Line, text.size());
                    if (auto record = parse_padded_json(parser.get(), text)) {
                        conv.handle(*record, line_no);
                        taken = true;
                    }
                }
                take(line, taken);
            }
            return true;
        });
    return reader.error();
}

// Whether a plain rollout is read in blocks: `block_bytes` when given, else
// blocks of 1 MiB for a file of 4 MiB or more; none for a compressed one.
std::optional<std::size_t> rollout_block_bytes(const std::string& path, uint64_t expected, std::size_t block_bytes) {
    if (is_compressed_rollout(std::filesystem::path(path))) return std::nullopt;
    if (block_bytes > 0) return block_bytes;
    if (expected < (uint64_t{4} << 20)) return std::nullopt;
    return std::size_t{1} << 20;
}

}  // namespace

struct RolloutStream::State {
    explicit State(const std::string& path) : conv(path) {}
    Converter conv;
    uint64_t lines = 0;
};

RolloutStream::RolloutStream(const std::string& path) : state_(std::make_unique<State>(path)) {}
RolloutStream::~RolloutStream() = default;

bool RolloutStream::take_line(std::string& line) {
    return take_rollout_line(state_->conv, scratch_parser(ParserSlot::Line), line, ++state_->lines) ==
           LineTaken::Record;
}

RolloutConversion& RolloutStream::conversion() { return state_->conv.conversion(); }
std::vector<Msg> RolloutStream::take_messages() { return state_->conv.take_messages(); }
bool RolloutStream::changed_taken() const { return state_->conv.changed_taken(); }
uint64_t RolloutStream::kept_bytes() const { return sizeof(State) + state_->conv.kept_bytes(); }

// The messages converted so far with a copy of the state the stream keeps,
// which goes on after the messages handed out.
RolloutConversion handed_out(RolloutStream& stream) {
    RolloutConversion out;
    out.messages = stream.take_messages();
    const RolloutConversion& kept = stream.conversion();
    out.session_start_ms = kept.session_start_ms;
    out.prompt_title = kept.prompt_title;
    out.pending_blocks = kept.pending_blocks;
    out.thread_id = kept.thread_id;
    out.pending_user = kept.pending_user;
    out.inline_title_reminder = kept.inline_title_reminder;
    return out;
}

Result<RolloutConversion> convert_rollout_into(const std::string& path, RolloutStream& stream, uint64_t& read_bytes,
                                               bool& open_tail, std::size_t block_bytes) {
    const uint64_t expected = expected_rollout_bytes(path);
    read_bytes = 0;
    open_tail = false;
    if (auto bytes = rollout_block_bytes(path, expected, block_bytes)) {
        if (auto blocks = LineBlockReader::open(path)) {
            stream.state_->conv.reserve_for(expected);
            const std::vector<Msg>& room = stream.state_->conv.messages();
            advise_huge_pages(room.data(), room.capacity() * sizeof(Msg));
            uint64_t& lines = stream.state_->lines;
            auto failed = convert_in_blocks(*blocks, *bytes, stream.state_->conv, true, lines,
                                            [&](const RolloutBlock::Line& line, bool record) {
                                                if (line.terminated) read_bytes = line.end;
                                                else if (record) open_tail = true;
                                                else --lines;  // taken again once it is whole
                                            });
            if (failed) return std::unexpected("Failed to decode Codex session: " + *failed);
            return handed_out(stream);
        }
    }
    auto reader = open_rollout_reader(std::filesystem::path(path));
    if (!reader) return std::unexpected("Failed to open session: " + reader.error().text);
    stream.state_->conv.reserve_for(expected);
    // A whole line that changes nothing is only counted (a last line without
    // its line feed is taken, since whether it held a record tells whether it
    // was read).
    LineFeed feed(std::move(*reader), rollout_line_changes_nothing, true, expected);
    simdjson::dom::parser& parser = scratch_parser(ParserSlot::Line);
    while (const LineFeed::Line* taken = feed.next()) {
        stream.state_->lines += taken->passed;
        read_bytes += taken->passed_bytes;
        const bool terminated = taken->text.ends_with('\n');
        // As take_line, without a copy of the line.
        const bool record =
            take_padded_line(stream.state_->conv, parser, taken->text, ++stream.state_->lines) == LineTaken::Record;
        if (terminated) {
            read_bytes += taken->text.size();
        } else if (record) {
            open_tail = true;
        } else {
            // A last line still being written that gives nothing yet: the
            // stream takes it again once it is whole.
            --stream.state_->lines;
        }
    }
    if (feed.error()) return std::unexpected("Failed to decode Codex session: " + *feed.error());
    stream.state_->lines += feed.passed_at_end();
    read_bytes += feed.passed_bytes_at_end();
    return handed_out(stream);
}

Result<RolloutConversion> convert_rollout(const std::string& path, bool user_text_only, uint64_t limit,
                                          std::size_t block_bytes) {
    Converter conv(path);
    // A short read needs no room, nor a thread reading far ahead of it.
    const uint64_t expected = std::min(expected_rollout_bytes(path), limit);
    if (!user_text_only && limit == UINT64_MAX) {
        if (auto bytes = rollout_block_bytes(path, expected, block_bytes)) {
            if (auto blocks = LineBlockReader::open(path)) {
                conv.reserve_for(expected);
                advise_huge_pages(conv.messages().data(), conv.messages().capacity() * sizeof(Msg));
                uint64_t line_no = 0;
                auto failed = convert_in_blocks(*blocks, *bytes, conv, false, line_no,
                                                [](const RolloutBlock::Line&, bool) {});
                if (failed) return std::unexpected("Failed to decode Codex session: " + *failed);
                return conv.finish();
            }
        }
    }
    auto reader = open_rollout_reader(std::filesystem::path(path));
    if (!reader) return std::unexpected("Failed to open session: " + reader.error().text);
    conv.reserve_for(expected);
    simdjson::dom::parser& parser = scratch_parser(ParserSlot::Line);
    LineFeed::PassOver pass_over = rollout_line_changes_nothing;
    if (user_text_only)
        pass_over = [](std::string_view line) { return rollout_line_user_part(line) == UserTextPart::None; };
    LineFeed feed(std::move(*reader), pass_over, false, expected);
    uint64_t line_no = 0;
    uint64_t read = 0;
    while (const LineFeed::Line* taken = feed.next()) {
        if (read + taken->passed_bytes >= limit) break;  // the line begins past the limit
        line_no += taken->passed + 1;
        take_padded_line(conv, parser, taken->text, line_no);
        read += taken->passed_bytes + taken->text.size();
        if (read >= limit) break;
    }
    if (feed.error()) return std::unexpected("Failed to decode Codex session: " + *feed.error());
    return conv.finish();
}

}  // namespace tallow
