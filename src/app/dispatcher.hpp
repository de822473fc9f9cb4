// The single entry point for the interface's named commands. The shell (desktop
// window, browser backend, tallowmere-call) hands every call to
// command_dispatcher; a command takes its arguments by name from the JSON
// payload, runs at once (synchronous commands) or as a task, and answers once
// with a JSON value or one error string.
//
// Adding a command: write its wrapper in the file of its group (e.g.
// history_commands.cpp), register it there with CommandTable::add, and list the
// group's registration function in command_table.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/args.hpp"
#include "app/request_checks.hpp"
#include "util/json_writer.hpp"

namespace tallow {

class ReviewRuntime;

// What a command needs of the running application.
class AppHandle {
public:
    virtual ~AppHandle() = default;
    // Ends the application with this exit code once the current call is answered.
    virtual void request_exit(int code) = 0;
    // Sends an event to the window with this label; a failure to deliver is ignored.
    virtual void emit(std::string_view window_label, std::string_view event, std::string json_payload) = 0;
    // Sends packet number `index` to the channel the page opened with this id:
    // a message (its JSON text), or with none the channel's end. Any thread;
    // a page that is gone loses it.
    virtual void send_channel(uint64_t channel_id, uint64_t index, const std::string* message_json);
    // The program's review runtime.
    virtual ReviewRuntime& review_runtime();
};

// A value written out when the answer is delivered rather than built whole
// first: a transcript reply can be hundreds of megabytes, which a caller that
// passes it on in pieces never has to hold.
class ReplyWriter {
public:
    virtual ~ReplyWriter() = default;
    // Writes the JSON text of the value through `w`; called once. A writer with
    // a sink may be flushed between values.
    virtual void write(JsonWriter& w) = 0;
    // About how many bytes the text takes (room reserved when it is built whole).
    virtual size_t size_hint() const { return 0; }
};

// One answer: the JSON text of the value, or the error string. A value may
// instead come as a writer (body empty), which only callers that said they take
// one receive; every other caller gets the text built.
struct Reply {
    bool ok = false;
    std::string body;
    std::shared_ptr<ReplyWriter> writer;
    static Reply value(std::string json) { return {true, std::move(json), nullptr}; }
    static Reply null() { return {true, "null", nullptr}; }
    static Reply error(std::string text) { return {false, std::move(text), nullptr}; }
    static Reply written(std::shared_ptr<ReplyWriter> w) { return {true, {}, std::move(w)}; }
    // Builds the body from the writer, if there is one.
    void build_body();
    bool operator==(const Reply&) const = default;
};

// One call as the shell delivers it.
struct Call {
    std::string command;
    // The JSON text of the arguments. Text that is not JSON (or nests deeper than
    // 1024 levels) counts as a raw byte payload, which has no members.
    std::string payload = "{}";
    // The calling window; none when the calling web view is not a window's main
    // web view.
    std::optional<CallingWindow> window;
    AppHandle* app = nullptr;
    // Called exactly once with the answer, possibly from another thread.
    std::function<void(Reply)> respond;
    // Whether `respond` takes a reply that comes as a writer.
    bool takes_writer = false;
};

// The answer the shell gives to a call that no command took.
std::string command_not_found(std::string_view name);

// Runs the matching command: at once when synchronous, else as a task. Gives
// false (and does not answer) when no command has this exact name.
bool command_dispatcher(Call call);

// The parameters of one call, taken by name.
class CommandCall {
public:
    explicit CommandCall(Call call);
    CommandCall(const CommandCall&) = delete;
    CommandCall& operator=(const CommandCall&) = delete;

    const std::string& command() const { return call_.command; }
    AppHandle& app() { return *call_.app; }

    // A required JSON parameter: a missing key or a mistyped value gives the
    // frame's argument error.
    template <class T>
    std::expected<T, std::string> arg(std::string_view key) const {
        const Json* v = member(key);
        if (v == nullptr) return std::unexpected(missing_key(key));
        auto d = ArgDecode<T>::decode(*v);
        if (!d) return std::unexpected(invalid_args(key, d.error()));
        return d;
    }

    // An optional JSON parameter: absent and null both give none.
    template <class T>
    std::expected<std::optional<T>, std::string> optional_arg(std::string_view key) const {
        const Json* v = member(key);
        if (v == nullptr) {
            if (bytes_payload_) return std::unexpected(missing_key(key));
            return std::optional<T>();
        }
        auto d = ArgDecode<std::optional<T>>::decode(*v);
        if (!d) return std::unexpected(invalid_args(key, d.error()));
        return d;
    }

    // A record argument, required or optional: as arg() and optional_arg(),
    // and a key given twice in one of its objects (which the parsed value no
    // longer shows) fails like any other decoding error.
    template <class T>
    std::expected<T, std::string> record_arg(std::string_view key) const {
        if (auto repeated = repeated_key_in(key)) return std::unexpected(duplicate_field(key, *repeated));
        return arg<T>(key);
    }
    template <class T>
    std::expected<std::optional<T>, std::string> optional_record_arg(std::string_view key) const {
        if (auto repeated = repeated_key_in(key)) return std::unexpected(duplicate_field(key, *repeated));
        return optional_arg<T>(key);
    }

    // The calling window; fails when the calling web view is not a window's.
    std::expected<CallingWindow, std::string> window() const;

    // A key given twice in one object anywhere inside the member `key` (the
    // parsed payload keeps only the last): the first such key, if any.
    std::optional<std::string> repeated_key_in(std::string_view key) const;

    // "invalid args `{key}` for command `{command}`: {reason}".
    std::string invalid_args(std::string_view key, std::string_view reason) const;

private:
    const Json* member(std::string_view key) const;
    std::string missing_key(std::string_view key) const;
    std::string duplicate_field(std::string_view key, std::string_view repeated) const;

    Call call_;
    Json payload_;
    bool bytes_payload_ = false;
    // Member name -> the first key repeated inside it.
    std::vector<std::pair<std::string, std::string>> repeated_;
};

enum class CommandKind {
    Sync,      // answered at once on the calling thread
    Task,      // an asynchronous task
    Blocking,  // an asynchronous task whose body may block for long
};

using CommandWrapper = std::function<Reply(CommandCall&)>;

class CommandTable {
public:
    void add(std::string_view name, CommandKind kind, CommandWrapper wrapper);
    struct Entry {
        std::string name;
        CommandKind kind;
        CommandWrapper wrapper;
    };
    const Entry* find(std::string_view name) const;

private:
    std::vector<Entry> entries_;
};

// The table of every registered command, built once.
const CommandTable& command_table();

// command_dispatcher against a given table (tests build their own).
bool dispatch_call(const CommandTable& table, Call call);

// Where tasks run. The default runs each task on a pool of worker threads; a
// one-shot driver such as tallowmere-call may run them inline. Gives the runner
// it replaces, so that a caller that sets one for a while can put it back.
using TaskRunner = std::function<void(CommandKind, std::function<void()>)>;
TaskRunner set_task_runner(TaskRunner runner);

// Starts work that answers no call (its results leave as events) where tasks
// run: on the pools, or inline under a one-shot driver.
void run_detached_task(CommandKind kind, std::function<void()> task);

// Writes a text as a JSON string reply.
Reply reply_string(std::string_view text);

// Unwraps an expected into `var`, or returns its error as the reply.
#define TM_TRY_ARG(var, expr)                                  \
    auto var##_taken = (expr);                                 \
    if (!var##_taken) return ::tallow::Reply::error(std::move(var##_taken.error())); \
    auto var = std::move(*var##_taken)

}  // namespace tallow
