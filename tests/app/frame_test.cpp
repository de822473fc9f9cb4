/*
 * Pins down how a command's arguments are read out of its JSON payload, how errors are worded, and
 * how calls reach their handlers. The first three tests need no handler: make_call wraps a command
 * name and payload in a CommandCall, and error_of turns a failed read into text. The dispatcher
 * tests look at what arrives in a call's respond callback. Synchronous commands answer before the
 * dispatcher returns, so a local variable can catch the reply; tasks answer from other threads, so
 * their replies are collected under a mutex and waited for.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "agents/search_generation.hpp"
#include "app/dispatcher.hpp"
#include "support/test_support.hpp"

using tallow::CommandCall;
using tallow::Count32;
using tallow::DigestArg;
using tallow::Json;

namespace {

CommandCall make_call(const char* command, const char* payload) {
    tallow::Call c;
    c.command = command;
    c.payload = payload;
    return CommandCall(std::move(c));
}

// A success becomes a marker text, because calling error() on an expected that holds a value is
// undefined.
template <class T>
std::string error_of(const std::expected<T, std::string>& r) {
    return r ? std::string("<ok>") : r.error();
}

}  // namespace

TEST(CommandFrame, RequiredArgumentsAndTheirErrors) {
    auto c = make_call("read_session", "{}");
    EXPECT_EQ(error_of(c.arg<std::string>("agent")),
              "invalid args `agent` for command `read_session`: command read_session missing required key agent");

    // Each row holds a limit that is not a u64. 2.0 is refused as a floating point although it is
    // whole, and 2^64, one above the largest u64, has already become a double when its type is
    // looked at.
    struct Case {
        const char* payload;
        const char* reason;  // after "invalid args `limit` for command `list_sessions`: "
    };
    const Case cases[] = {
        {R"({"limit":2.5})", "invalid type: floating point `2.5`, expected u64"},
        {R"({"limit":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"limit":2.0})", "invalid type: floating point `2.0`, expected u64"},
        {R"({"limit":"2"})", "invalid type: string \"2\", expected u64"},
        {R"({"limit":null})", "invalid type: null, expected u64"},
        {R"({"limit":true})", "invalid type: boolean `true`, expected u64"},
        {R"({"limit":[1]})", "invalid type: sequence, expected u64"},
        {R"({"limit":18446744073709551616})", "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
    };
    for (const auto& k : cases) {
        auto call = make_call("list_sessions", k.payload);
        EXPECT_EQ(error_of(call.arg<uint64_t>("limit")),
                  std::string("invalid args `limit` for command `list_sessions`: ") + k.reason)
            << k.payload;
    }
    // The largest values still fit: 2^64 - 1 for u64 and 2^32 - 1 for Count32. One more,
    // 4294967296, is still an integer, so that error is about the value and not the type.
    EXPECT_EQ(*make_call("x", R"({"limit":18446744073709551615})").arg<uint64_t>("limit"), UINT64_MAX);
    EXPECT_EQ(make_call("x", R"({"limit":4294967295})").arg<Count32>("limit")->value, 4294967295u);
    EXPECT_EQ(error_of(make_call("review_history", R"({"limit":4294967296})").arg<Count32>("limit")),
              "invalid args `limit` for command `review_history`: invalid value: integer `4294967296`, expected u32");
}

TEST(CommandFrame, OptionalAnyJsonAndPayloadShapes) {
    auto c = make_call("read_session", R"({"agent":"claude","path":"p","leafId":null,"extra":1})");
    EXPECT_EQ(*c.arg<std::string>("agent"), "claude");
    // The outer result is a success and the inner optional is empty: an optional argument treats
    // null and a missing key alike. Read as Json, null is a value of its own.
    EXPECT_EQ(*c.optional_arg<std::string>("leafId"), std::nullopt);
    EXPECT_EQ(*c.optional_arg<std::string>("absent"), std::nullopt);
    EXPECT_EQ(*c.arg<Json>("leafId"), Json());
    EXPECT_EQ(error_of(c.arg<Json>("absent")).substr(0, 13), "invalid args ");

    // A payload that is not an object has no members.
    for (const char* p : {"[1]", "\"s\"", "3", "null"}) {
        auto call = make_call("cmd", p);
        EXPECT_EQ(error_of(call.arg<std::string>("agent")),
                  "invalid args `agent` for command `cmd`: command cmd missing required key agent");
        EXPECT_EQ(*call.optional_arg<bool>("flag"), std::nullopt);
    }
    // Text that is not JSON, or nests too deep, is a raw byte payload.
    std::string deep = "{\"a\":" + std::string(1100, '[') + std::string(1100, ']') + "}";
    // The deep text is well-formed, 1100 arrays inside one object, yet it gets the same answer as
    // text that does not parse.
    for (const std::string& p : {std::string("not json"), deep}) {
        auto call = make_call("cmd", p.c_str());
        EXPECT_EQ(error_of(call.arg<std::string>("agent")),
                  "invalid args `agent` for command `cmd`: command cmd expected a value for key agent but the IPC "
                  "call used a bytes payload");
    }
    // A thousand nested arrays are still read. The member b comes after them, so finding it shows
    // that the parser got through.
    std::string shallow = "{\"a\":" + std::string(1000, '[') + std::string(1000, ']') + ",\"b\":\"[[[\"}";
    EXPECT_EQ(*make_call("cmd", shallow.c_str()).arg<std::string>("b"), "[[[");
}

TEST(CommandFrame, DigestsListsAndRecords) {
    std::string digest = "[";
    // Builds [0,8,...,248]: 32 numbers that each fit a byte, the last being 31 * 8 = 248.
    for (int i = 0; i < 32; ++i) digest += (i ? "," : "") + std::to_string(i * 8);
    digest += "]";
    auto ok = make_call("c", ("{\"d\":" + digest + "}").c_str()).arg<DigestArg>("d");
    ASSERT_TRUE(ok);
    EXPECT_EQ((*ok)[31], 248);
    EXPECT_EQ(error_of(make_call("c", R"({"d":[1,2]})").arg<DigestArg>("d")),
              "invalid args `d` for command `c`: invalid length 2, expected an array of length 32");
    std::string bad = digest;
    // Position 1 is the digit 0 just after the bracket. Replacing it keeps the length at 32, so
    // the range of the element is what fails.
    bad.replace(1, 1, "256");
    EXPECT_EQ(error_of(make_call("c", ("{\"d\":" + bad + "}").c_str()).arg<DigestArg>("d")),
              "invalid args `d` for command `c`: invalid value: integer `256`, expected u8");

    EXPECT_EQ(*make_call("c", R"({"l":[1,2]})").arg<std::vector<uint64_t>>("l"), (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(error_of(make_call("c", R"({"l":[1,"x"]})").arg<std::vector<uint64_t>>("l")),
              "invalid args `l` for command `c`: invalid type: string \"x\", expected u64");

    // A record by key or as an array of its fields in order.
    for (const char* v : {R"({"hash":"h","size":3})", R"(["h",3])"}) {
        const Json value = Json::parse(v);
        auto f = tallow::RecordFields::of(value, "struct FileRev");
        ASSERT_TRUE(f);
        EXPECT_EQ(*f->required<std::string>(0, "hash"), "h");
        EXPECT_EQ(*f->required<uint64_t>(1, "size"), 3u);
        EXPECT_EQ(*f->optional<std::string>(2, "mtime"), std::nullopt);
    }
    const Json partial = Json::parse(R"({"size":3})");
    auto f = tallow::RecordFields::of(partial, "struct FileRev");
    EXPECT_EQ(error_of(f->required<std::string>(0, "hash")), "missing field `hash`");
    EXPECT_FALSE(tallow::RecordFields::of(Json::parse("3"), "struct FileRev"));
}

TEST(CommandDispatcher, MatchesExactNamesAndAnswersSyncCommands) {
    tmtest::TempDir home;
    tmtest::ScopedEnv h("TALLOWMERE_TEST_HOME", home.path().c_str());
    // The byte 0xFF is not valid UTF-8, so it cannot go into a JSON reply as it is; the check
    // below expects U+FFFD, the bytes EF BF BD, in its place.
    tmtest::ScopedEnv d("TALLOWMERE_DATA_DIR", "/data/\xff");
    for (const char* name : {"data_directory ", "Data_directory", "", "nope"}) {
        tallow::Call c;
        c.command = name;
        c.respond = [](tallow::Reply) { FAIL() << "answered"; };
        EXPECT_FALSE(tallow::command_dispatcher(std::move(c))) << name;
    }
    EXPECT_EQ(tallow::command_not_found("data_directory "), "Command data_directory  not found");

    auto dispatch = [](const char* name, const char* payload) {
        // The callback holds a reference to this local, so the reply has to come before the lambda
        // returns. Only commands that answer synchronously can be tested through it.
        std::optional<tallow::Reply> got;
        tallow::Call c;
        c.command = name;
        c.payload = payload;
        c.respond = [&got](tallow::Reply r) { got = std::move(r); };
        EXPECT_TRUE(tallow::command_dispatcher(std::move(c)));
        return got.value_or(tallow::Reply::error("<no answer>"));
    };
    EXPECT_EQ(dispatch("data_directory", "{}"), tallow::Reply::value("\"/data/\xEF\xBF\xBD\""));
    EXPECT_EQ(dispatch("local_video_poster", "not json"),
              tallow::Reply::error("Local video previews are unavailable in Lumen1"));
    // The counter is global and may have been moved before, so only its growth is compared: one
    // step per cancel.
    uint64_t before = tallow::search_generation.load();
    EXPECT_EQ(dispatch("cancel_search", "{}"), tallow::Reply::null());
    EXPECT_EQ(dispatch("cancel_search", "{}"), tallow::Reply::null());
    EXPECT_EQ(tallow::search_generation.load(), before + 2);
}

TEST(CommandDispatcher, TasksAnswerOnceFromWorkerThreads) {
    tallow::CommandTable table;
    table.add("slow_task", tallow::CommandKind::Task, [](CommandCall& c) {
        TM_TRY_ARG(n, c.arg<uint64_t>("n"));
        return tallow::Reply::value(std::to_string(n * 2));
    });
    // The exception has to be caught on the worker and turned into an error reply with its text;
    // left to escape a thread, it would end the process.
    table.add("blocking_task", tallow::CommandKind::Blocking,
              [](CommandCall&) -> tallow::Reply { throw std::runtime_error("fault inside"); });

    constexpr int kCalls = 20;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<tallow::Reply> replies;
    const auto main_thread = std::this_thread::get_id();
    bool off_main = true;
    for (int i = 0; i < kCalls; ++i) {
        tallow::Call c;
        c.command = i % 2 ? "slow_task" : "blocking_task";
        c.payload = "{\"n\":" + std::to_string(i) + "}";
        c.respond = [&, main_thread](tallow::Reply r) {
            // Guards replies and off_main. Notifying while the lock is held keeps the waiting test
            // from returning and destroying cv during the notify.
            std::lock_guard lock(mu);
            off_main = off_main && std::this_thread::get_id() != main_thread;
            replies.push_back(std::move(r));
            cv.notify_all();
        };
        EXPECT_TRUE(tallow::dispatch_call(table, std::move(c)));
    }
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return replies.size() == kCalls; });
    EXPECT_TRUE(off_main);
    size_t faults = std::count(replies.begin(), replies.end(), tallow::Reply::error("fault inside"));
    EXPECT_EQ(faults, kCalls / 2);
    // 38 is 19 * 2, which only the call with n = 19 can give.
    EXPECT_EQ(std::count(replies.begin(), replies.end(), tallow::Reply::value("38")), 1);
}
