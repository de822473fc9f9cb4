/*
 * Turns one delivered call into one reply. dispatch_call looks the name up in a table, and a
 * closure then parses the payload into a CommandCall, runs the wrapper and hands its Reply to the
 * call's respond function. Sync commands do this on the caller's thread; the others go through the
 * current task runner, by default one of two worker pools. The runner slot is shared state behind
 * a mutex, while the command table is filled once on first use and is const afterwards.
 */
#include "app/dispatcher.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>
#include <thread>
#include <unordered_set>

#include "app/command_groups.hpp"
#include "review_runtime/review_runtime.hpp"
#include "util/huge_pages.hpp"
#include "util/json_strict.hpp"
#include "util/json_writer.hpp"

namespace tallow {

namespace {

constexpr size_t kMaxPayloadDepth = 1024;

// Worker threads started on demand up to a limit; idle ones wait for work.
// Never destroyed: a task still running at exit must not be joined.
class WorkerPool {
public:
    explicit WorkerPool(size_t max_threads) : max_threads_(max_threads) {}
    void submit(std::function<void()> task) {
        std::lock_guard lock(mu_);
        queue_.push_back(std::move(task));
        // A new thread needs no notify: run() tests the queue before it sleeps, so it finds the
        // task pushed above once this lock is released.
        if (idle_ == 0 && threads_ < max_threads_) {
            ++threads_;
            std::thread([this] { run(); }).detach();
        } else {
            cv_.notify_one();
        }
    }

private:
    void run() {
        std::unique_lock lock(mu_);
        while (true) {
            ++idle_;
            cv_.wait(lock, [this] { return !queue_.empty(); });
            --idle_;
            auto task = std::move(queue_.front());
            queue_.pop_front();
            // The lock is dropped while the task runs, so that other threads, and the task itself,
            // can submit. Nothing here catches an exception, so one that leaves a task ends the
            // process.
            lock.unlock();
            task();
            lock.lock();
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    size_t max_threads_;
    // Counts threads ever started; run() never returns, so it never goes down.
    size_t threads_ = 0;
    size_t idle_ = 0;
};

void run_on_pools(CommandKind kind, std::function<void()> task) {
    // hardware_concurrency() may give 0 when the count is unknown; the floor of 4 still leaves
    // workers. Blocking work has its own pool, so long waits there do not use up these threads.
    static WorkerPool* tasks = new WorkerPool(std::max<size_t>(4, std::thread::hardware_concurrency()));
    static WorkerPool* blocking = new WorkerPool(64);
    (kind == CommandKind::Blocking ? blocking : tasks)->submit(std::move(task));
}

std::mutex& runner_mutex() {
    static std::mutex m;
    return m;
}
TaskRunner& runner_slot() {
    static TaskRunner r = run_on_pools;
    return r;
}

}  // namespace

void AppHandle::send_channel(uint64_t, uint64_t, const std::string*) {}

// The qualified name reaches the free function; unqualified, it would find this member and call
// itself without end.
ReviewRuntime& AppHandle::review_runtime() { return tallow::review_runtime(); }

std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

Reply reply_string(std::string_view text) {
    std::string out;
    append_json_string(out, text);
    return Reply::value(std::move(out));
}

CommandCall::CommandCall(Call call) : call_(std::move(call)) {
    // Checked on the text before parsing; exactly 1024 levels still parse.
    if (json_nests_deeper_than(call_.payload, kMaxPayloadDepth)) {
        bytes_payload_ = true;
        return;
    }
    // Records refuse a key given twice, which the parsed value no longer
    // shows: repeats are noted while parsing, per top-level member.
    std::vector<std::unordered_set<std::string>> open;
    // `open` holds one key set per object now open, so a key used in both an outer and a nested
    // object is no repeat. `member` is the top-level key being read.
    std::string member;
    auto note = [&](int, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::object_start) open.emplace_back();
        if (event == Json::parse_event_t::object_end) open.pop_back();
        if (event != Json::parse_event_t::key) return true;
        const auto& key = parsed.get_ref<const std::string&>();
        if (open.size() == 1) {
            // A member given again replaces the first one, and its repeats.
            member = key;
            // In {"a":{"x":1,"x":2},"a":{"x":3}} the first `a` notes x, and the second drops that
            // note, since the parsed value keeps only the second.
            std::erase_if(repeated_, [&](const auto& r) { return r.first == key; });
        } else if (!open.back().insert(key).second && !repeated_key_in(member)) {
            repeated_.emplace_back(member, key);
        }
        return true;
    };
    payload_ = Json::parse(call_.payload, note, /*allow_exceptions=*/false);
    bytes_payload_ = payload_.is_discarded();
    // Repeats noted before the parse failed would otherwise make record_arg report a duplicate
    // field instead of the bytes payload.
    if (bytes_payload_) repeated_.clear();
}

std::optional<std::string> CommandCall::repeated_key_in(std::string_view key) const {
    for (const auto& [member, repeated] : repeated_)
        if (member == key) return repeated;
    return std::nullopt;
}

const Json* CommandCall::member(std::string_view key) const {
    // JSON that is no object, such as [1], has no members either, but without the bytes flag a
    // required key reads as missing and an optional one as none.
    if (bytes_payload_ || !payload_.is_object()) return nullptr;
    auto it = payload_.find(key);
    return it == payload_.end() ? nullptr : &*it;
}

std::string CommandCall::invalid_args(std::string_view key, std::string_view reason) const {
    return "invalid args `" + std::string(key) + "` for command `" + call_.command + "`: " + std::string(reason);
}

std::string CommandCall::missing_key(std::string_view key) const {
    if (bytes_payload_)
        return invalid_args(key, "command " + call_.command + " expected a value for key " + std::string(key) +
                                     " but the IPC call used a bytes payload");
    return invalid_args(key, "command " + call_.command + " missing required key " + std::string(key));
}

std::string CommandCall::duplicate_field(std::string_view key, std::string_view repeated) const {
    return invalid_args(key, "duplicate field `" + std::string(repeated) + "`");
}

std::expected<CallingWindow, std::string> CommandCall::window() const {
    if (!call_.window) return std::unexpected<std::string>("The calling web view is not the main web view of a window");
    return *call_.window;
}

void CommandTable::add(std::string_view name, CommandKind kind, CommandWrapper wrapper) {
    // Names are not checked for repeats; find() gives the entry added first.
    entries_.push_back(Entry{std::string(name), kind, std::move(wrapper)});
}

const CommandTable::Entry* CommandTable::find(std::string_view name) const {
    // Exact bytes: the length first, then the text; nothing is allocated.
    for (const auto& e : entries_)
        if (e.name.size() == name.size() && e.name == name) return &e;
    return nullptr;
}

const CommandTable& command_table() {
    static const CommandTable table = [] {
        CommandTable t;
        register_all_command_groups(t);
        return t;
    }();
    return table;
}

TaskRunner set_task_runner(TaskRunner runner) {
    std::lock_guard lock(runner_mutex());
    return std::exchange(runner_slot(), std::move(runner));
}

void run_detached_task(CommandKind kind, std::function<void()> task) {
    TaskRunner runner;
    {
        // The runner is copied under the lock and called outside it: an inline runner's task may
        // itself start a detached task, which would lock this mutex again.
        std::lock_guard lock(runner_mutex());
        runner = runner_slot();
    }
    runner(kind, std::move(task));
}

void Reply::build_body() {
    if (!writer) return;
    JsonWriter w;
    w.buffer().reserve(writer->size_hint());
    advise_huge_pages(w.buffer().data(), w.buffer().capacity());
    writer->write(w);
    body = w.take();
    // With the writer gone, a second call changes nothing.
    writer.reset();
}

bool command_dispatcher(Call call) { return dispatch_call(command_table(), std::move(call)); }

bool dispatch_call(const CommandTable& table, Call call) {
    const CommandTable::Entry* entry = table.find(call.command);
    if (entry == nullptr) return false;
    // Holds a pointer into the table, so the table must outlive the task and get no further
    // entries meanwhile. `respond` and `takes_writer` are taken out before the call is moved into
    // CommandCall.
    auto run = [wrapper = &entry->wrapper](Call c) {
        auto respond = std::move(c.respond);
        const bool takes_writer = c.takes_writer;
        CommandCall cc(std::move(c));
        Reply reply;
        try {
            reply = (*wrapper)(cc);
        } catch (const std::exception& e) {
            // A fault inside a body still answers the call once.
            reply = Reply::error(e.what());
        }
        if (!takes_writer) reply.build_body();
        if (respond) respond(std::move(reply));
    };
    if (entry->kind == CommandKind::Sync) {
        run(std::move(call));
        return true;
    }
    // Copies of the task share one Call instead of copying its payload. Running it moves the call
    // out, so a runner must run each task only once.
    auto shared = std::make_shared<Call>(std::move(call));
    run_detached_task(entry->kind, [run, shared]() mutable { run(std::move(*shared)); });
    return true;
}

}  // namespace tallow
