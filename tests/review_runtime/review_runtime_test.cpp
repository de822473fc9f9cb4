// The review runtime's lifecycle with small scripts as the runtime in a test
// resource folder and a fake listener that opens the port once the script has
// run: launch and readiness, reuse, time-outs, shared starts, shutdown during a
// start, refused folders, the child's exact environment, and the stop protocol.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "review_runtime/review_runtime.hpp"
#include "support/fake_runtime.hpp"
#include "support/test_support.hpp"

namespace tallow {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tmtest::FakeRuntime;
using tmtest::ScopedEnv;
using tmtest::TempDir;
using Codes = std::vector<std::string>;

// A marker, the child's environment and working folder, then waiting for the
// end of standard input.
constexpr const char* kWellBehaved =
    "/bin/cat /proc/$$/environ > \"$TALLOWMERE_DATA_DIR/child-env\"\n"
    "pwd > \"$TALLOWMERE_DATA_DIR/child-cwd\"\n"
    "echo started >> \"$TALLOWMERE_DATA_DIR/starts\"\n"
    ": > \"$TALLOWMERE_DATA_DIR/started\"\n"
    "exec /bin/cat\n";
// Starts, then pays no attention to the end of its input.
constexpr const char* kIgnoresEof =
    "echo started >> \"$TALLOWMERE_DATA_DIR/starts\"\n"
    "exec /bin/sleep 60\n";

// The folders and port for one test. Members are initialised in the order they are declared, so
// the directory must come before the paths built from it, and data before evidence. The data and
// evidence paths are only names here: nothing creates them, which lets a test check that a refused
// start has left no data folder behind.
struct Bed {
    tmtest::IsolatedEnv isolated;  // nothing reaches the real home
    TempDir dir;
    fs::path resource = dir.path() / "resources";
    fs::path data = dir.path() / "data";
    fs::path evidence = data / "evidence";
    // Free when it was picked, but not held. The time-out test replaces it with a port that it
    // keeps for the whole wait.
    int port = tmtest::free_loopback_port();

    // Puts a shell script at the path where the runtime is looked for under the resource folder.
    // It needs the execute permission set below, or the launch would fail.
    void runtime_script(const std::string& body) const {
        const fs::path exe = resource / "review-runtime/bin/tallowmere-review-runtime";
        tmtest::write_bytes(exe, "#!/bin/sh\n" + body);
        fs::permissions(exe, fs::perms::owner_all);
    }
    // Reads the diagnostics log as a list of codes in the order they were written. The first 25
    // characters of each line are cut off, and a shorter line would make substr throw. A log that
    // does not exist yet gives an empty list, so tests can compare with "nothing logged".
    Codes codes() const {
        Codes out;
        if (!fs::exists(evidence / "desktop-diagnostics.log")) return out;
        std::istringstream in(tmtest::read_file(evidence / "desktop-diagnostics.log"));
        std::string line;
        while (std::getline(in, line)) out.push_back(line.substr(25));
        return out;
    }
    // Reads the whole log again every 20 ms until the code stands anywhere in it, and gives up
    // with false at the limit. A code logged before the call counts too.
    bool wait_code(const std::string& code, std::chrono::milliseconds limit) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            for (const auto& c : codes())
                if (c == code) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    // Counts launches from the child's side: a script that takes part appends one line per run, so
    // two runs give 2. No file means that no such script has run.
    size_t starts() const {
        if (!fs::exists(data / "starts")) return 0;
        const std::string s = tmtest::read_file(data / "starts");
        return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
    }
    // Reads the port at the time of the call, so a test that changes it must do so before it
    // builds the runtime.
    std::optional<uint16_t> port16() const { return static_cast<uint16_t>(port); }
};

// A null value means the variable is unset and gives the default 18765. One leading plus is
// allowed, spaces and a second sign are not, and the range is 1 to 65535. 65536 would become 0 if
// it were cut to 16 bits, and the twenty nines do not fit in 64 bits, so both show that overflow
// is refused and not wrapped.
TEST(ReviewRuntimePort, ParsesOnlyPlainDecimalPorts) {
    struct Case {
        const char* value;
        std::optional<uint16_t> port;
    } cases[] = {
        {nullptr, 18765}, {"+18765", 18765}, {"8080", 8080}, {"65535", 65535}, {"0", std::nullopt},
        {"65536", std::nullopt}, {"-1", std::nullopt}, {"", std::nullopt}, {" 1", std::nullopt},
        {"1 ", std::nullopt}, {"+", std::nullopt}, {"++1", std::nullopt}, {"99999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        EXPECT_EQ(parse_api_port(c.value), c.port);
    }
}

TEST(ReviewRuntime, NoPortFailsWithoutProcessDirectoryOrLog) {
    Bed s;
    s.runtime_script(kWellBehaved);
    // The runtime below is built without a port argument and so depends on this variable, which
    // must be set first. 65536 is one above the highest port.
    ScopedEnv port("TALLOWMERE_API_PORT", "65536");
    ReviewRuntime runtime;
    EXPECT_EQ(runtime.port(), std::nullopt);
    auto c = runtime.connection(s.resource, s.data);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), "REVIEW_RUNTIME_UNAVAILABLE");
    // The log lives below the data folder, so its absence shows that neither was created.
    EXPECT_FALSE(fs::exists(s.data));
}

TEST(ReviewRuntime, LaunchesTheRuntimeWaitsForItAndStopsItOnShutdown) {
    Bed s;
    s.runtime_script(kWellBehaved);
    FakeRuntime fake(s.evidence, s.port);
    // The listener opens only once the script has left its marker. The first probe therefore finds
    // nothing listening, and the runtime has to launch the script to get an answer.
    fake.start_when(s.data / "started");
    ReviewRuntime runtime(s.port16());
    auto c = runtime.connection(s.resource, s.data);
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ((*c)->port(), s.port);
    EXPECT_EQ(s.codes(), (Codes{"DESKTOP_RUNTIME_LAUNCH", "DESKTOP_RUNTIME_READY"}));
    EXPECT_TRUE(runtime.runtime_process_running());
    // Ready: the same connection again, without another probe.
    const size_t probes = fake.challenges().size();
    auto again = runtime.connection(s.resource, s.data);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->get(), c->get());
    EXPECT_EQ(fake.challenges().size(), probes);

    const auto t0 = std::chrono::steady_clock::now();
    runtime.shutdown();
    // Well below the five seconds after which a child is killed, so the script must have left by
    // itself when its input ended. The missing FORCE_STOP code below says the same.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    EXPECT_EQ(s.codes(), (Codes{"DESKTOP_RUNTIME_LAUNCH", "DESKTOP_RUNTIME_READY", "DESKTOP_RUNTIME_EXITED"}));
    EXPECT_FALSE(runtime.runtime_process_running());
    // Shutdown is final: a later call gets an error and does not start the runtime again, as the
    // start count shows.
    EXPECT_EQ(runtime.connection(s.resource, s.data).error(), "REVIEW_RUNTIME_UNAVAILABLE");
    EXPECT_EQ(s.starts(), 1u);
}

// Launches the script directly, without a listener, and compares the environment it saw with the
// full expected set. Comparing whole sets catches both a missing variable and one too many.
TEST(ReviewRuntime, HandsTheChildExactlyItsEnvironment) {
    struct Case {
        const char* what;
        const char* temp;
        const char* tmp;
        const char* system_root;
        const char* bus;
        const char* runtime_dir;
    } cases[] = {
        {"neither TEMP nor TMP", nullptr, nullptr, nullptr, nullptr, nullptr},
        {"only TEMP", "/tmp/t-only", nullptr, nullptr, nullptr, nullptr},
        {"both, and SystemRoot", "/tmp/a", "/tmp/b", "C:\\Windows", nullptr, nullptr},
        {"the session bus for the keyring", nullptr, nullptr, nullptr, "unix:path=/tmp/no-bus", "/tmp/no-run"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bed s;
        s.runtime_script(kWellBehaved);
        // The data folder is reached through a linked parent: the child gets
        // the resolved path.
        fs::create_directories(s.dir.path() / "real");
        fs::create_directory_symlink(s.dir.path() / "real", s.dir.path() / "via");
        const fs::path data = s.dir.path() / "via" / "data";
        // canonical needs a path that exists, and the data folder is not there yet, so only its
        // parent is resolved and the name is added after. This also resolves links above the
        // temporary directory.
        const fs::path real_data = fs::canonical(s.dir.path() / "real") / "data";
        fs::create_directories(data / "evidence");
        // These must be in place before the launch, since the child's values are taken from this
        // process. A null in the row stands for a variable that is not set.
        ScopedEnv temp("TEMP", c.temp), tmp("TMP", c.tmp), root("SystemRoot", c.system_root);
        ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", c.bus), run("XDG_RUNTIME_DIR", c.runtime_dir);
        // Appears in no expected set, so the comparison fails if the child simply inherits this
        // process's environment.
        ScopedEnv secret("TM_SHOULD_NOT_LEAK", "1");
        ReviewRuntime runtime(s.port16());
        ASSERT_EQ(runtime.launch_runtime_process(s.resource, data, data / "evidence", static_cast<uint16_t>(s.port)),
                  std::nullopt);
        const fs::path env_file = real_data / "child-env";
        // Waits up to 4 seconds. The script writes the marker after the environment and the
        // working folder, so once it exists both files are complete.
        for (int i = 0; i < 200 && !fs::exists(real_data / "started"); ++i) std::this_thread::sleep_for(20ms);
        // The script copies its environ entry under /proc, which shows what the process was
        // started with. Variables that the shell sets for itself, such as PWD, therefore do not
        // disturb the comparison.
        std::string env = tmtest::read_file(env_file);
        std::set<std::string> got;
        // Entries end with a NUL byte, the last one too. For two entries of three characters, the
        // ends are at 3 and 7, and the loop stops at 8, the size. The final NUL matters: without
        // it find would return npos, and adding 1 would wrap back to 0.
        for (size_t at = 0; at < env.size();) {
            const size_t end = env.find('\0', at);
            got.insert(env.substr(at, end - at));
            at = end + 1;
        }
        // TEMP falls back to the resolved data folder, and TMP falls back to whatever TEMP became.
        // With only TEMP set, both are /tmp/t-only; with neither, both are the data folder; with
        // both set, each keeps its own value.
        const std::string temp_value = c.temp ? c.temp : real_data.string();
        std::set<std::string> want = {
            "TEMP=" + temp_value,
            "TMP=" + std::string(c.tmp ? c.tmp : temp_value),
            "TALLOWMERE_STOP_ON_STDIN_EOF=1",
            "TALLOWMERE_DATA_DIR=" + real_data.string(),
            "TALLOWMERE_API_PORT=" + std::to_string(s.port),
        };
        // These three are handed on only when they are set. When unset they must be missing
        // altogether, not present with an empty value.
        if (c.system_root) want.insert(std::string("SystemRoot=") + c.system_root);
        if (c.bus) want.insert(std::string("DBUS_SESSION_BUS_ADDRESS=") + c.bus);
        if (c.runtime_dir) want.insert(std::string("XDG_RUNTIME_DIR=") + c.runtime_dir);
        EXPECT_EQ(got, want);
        EXPECT_EQ(tmtest::read_file(real_data / "child-cwd"), real_data.string() + "\n");
        runtime.shutdown();
    }
}

TEST(ReviewRuntime, ReusesAVerifiedRuntimeWithoutLaunching) {
    Bed s;
    s.runtime_script(kWellBehaved);
    FakeRuntime fake(s.evidence, s.port);
    // Listening before the first call, so the first probe is already verified. The script is there
    // and could be launched, which gives the start count of 0 its meaning.
    fake.start();
    ReviewRuntime runtime(s.port16());
    auto c = runtime.connection(s.resource, s.data);
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(s.codes(), Codes{"DESKTOP_RUNTIME_REUSED"});
    EXPECT_EQ(s.starts(), 0u);
    // Shutdown leaves a runtime this program did not launch alone.
    runtime.shutdown();
    EXPECT_EQ(s.codes(), Codes{"DESKTOP_RUNTIME_REUSED"});
}

TEST(ReviewRuntime, ClosedChannelMakesTheNextCallProbeAgain) {
    Bed s;
    FakeRuntime fake(s.evidence, s.port);
    // No runtime script is written in this test, so both connections can only come from the
    // listener that is already running.
    fake.one_exchange_per_connection().start();
    ReviewRuntime runtime(s.port16());
    auto first = runtime.connection(s.resource, s.data);
    ASSERT_TRUE(first) << first.error();
    // The listener closes its end after the status reply.
    for (int i = 0; i < 100 && (*first)->alive(); ++i) std::this_thread::sleep_for(10ms);
    auto second = runtime.connection(s.resource, s.data);
    ASSERT_TRUE(second) << second.error();
    // The first result is still held here, so its object cannot have been freed and its address
    // used again. Different pointers therefore mean different connections.
    EXPECT_NE(second->get(), first->get());
    EXPECT_EQ(s.codes(), (Codes{"DESKTOP_RUNTIME_REUSED", "DESKTOP_RUNTIME_REUSED"}));
    EXPECT_EQ(fake.challenges().size(), 2u);
}

// A stranger on the port is the one failure here that reaches the caller under its own code and
// not as UNAVAILABLE. Nothing is launched, although a working script is in place.
TEST(ReviewRuntime, PortTakenByAStrangerIsReportedAndLogged) {
    Bed s;
    s.runtime_script(kWellBehaved);
    FakeRuntime stranger(s.dir.path() / "elsewhere", s.port);  // its credential is not in our evidence folder
    stranger.start();
    ReviewRuntime runtime(s.port16());
    auto c = runtime.connection(s.resource, s.data);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), "REVIEW_RUNTIME_PORT_IN_USE");
    EXPECT_EQ(s.codes(), Codes{"REVIEW_RUNTIME_PORT_IN_USE"});
    EXPECT_EQ(s.starts(), 0u);
}

// Neither script opens the port. The second ends at once, yet the call still waits the full
// fifteen seconds: a child that has ended changes the diagnostics, not the length of the wait.
TEST(ReviewRuntime, RuntimeThatNeverAnswersTimesOutAfterFifteenSeconds) {
    struct Case {
        const char* what;
        const char* script;
        const char* code;
    } cases[] = {
        {"still running", "exec /bin/cat\n", "DESKTOP_RUNTIME_READY_TIMEOUT"},
        {"ended at once", "exit 3\n", "DESKTOP_RUNTIME_EXITED_BEFORE_READY"},
    };
    // The scripts are written before either run starts: a script still open
    // for writing when the other run starts its runtime would stay open in
    // that child, and could then not be run (ETXTBSY).
    std::array<Bed, std::size(cases)> beds;
    for (size_t i = 0; i < beds.size(); ++i) beds[i].runtime_script(cases[i].script);
    // Both at once: each waits out the whole readiness time.
    std::vector<std::future<void>> runs;
    // Each job refers to its own case and its own folders. Both arrays outlive the jobs, because
    // every future is waited for before the test returns.
    for (size_t i = 0; i < beds.size(); ++i)
        runs.push_back(std::async(std::launch::async, [&c = cases[i], &s = beds[i]] {
            // Traces belong to the thread that sets them, so this has to stand inside the job.
            SCOPED_TRACE(c.what);
            // Held for the whole wait, so that no parallel test's server can
            // answer on it and end the wait early.
            tmtest::HeldLoopbackPort held;
            // Must come before the runtime is built, which takes its port from here.
            s.port = held.port();
            ReviewRuntime runtime(s.port16());
            const auto t0 = std::chrono::steady_clock::now();
            auto r = runtime.connection(s.resource, s.data);
            const auto took = std::chrono::steady_clock::now() - t0;
            // A failed ASSERT returns from this job only, and for that the job must return void.
            // The other run goes on.
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), "REVIEW_RUNTIME_UNAVAILABLE");
            EXPECT_LT(took, 20s);
            const Codes codes = s.codes();
            ASSERT_GE(codes.size(), 2u);
            EXPECT_EQ(codes.front(), "DESKTOP_RUNTIME_LAUNCH");
            std::string seen;
            for (const auto& code : codes) seen += code + " ";
            // Looks for the code anywhere in the log, since other codes may stand around it. Only
            // the first entry has a fixed place.
            EXPECT_NE(std::find(codes.begin(), codes.end(), c.code), codes.end()) << "diagnostics: " << seen;
            EXPECT_GE(took, 15s) << "diagnostics: " << seen;
            runtime.shutdown();
        }));
    for (auto& r : runs) r.get();
}

TEST(ReviewRuntime, CallersFromIdleShareOneStart) {
    Bed s;
    s.runtime_script(kWellBehaved);
    FakeRuntime fake(s.evidence, s.port);
    fake.start_when(s.data / "started");
    // The background start finds its folders as the program does.
    ScopedEnv data_env("TALLOWMERE_DATA_DIR", s.data.c_str());
    ScopedEnv resource_env("TALLOWMERE_RESOURCE_DIR", s.resource.c_str());
    ReviewRuntime runtime(s.port16());
    // One start in the background, two callers while it runs.
    std::thread background;
    // The runtime hands its job to the function it is given, and the test runs that job on a
    // thread of its own.
    runtime.start_in_background([&](std::function<void()> job) {
        background = std::thread([job = std::move(job)] { job(); });
    });
    auto a = std::async(std::launch::async, [&] { return runtime.connection(s.resource, s.data); });
    auto b = std::async(std::launch::async, [&] { return runtime.connection(s.resource, s.data); });
    auto ra = a.get(), rb = b.get();
    // Joined before the first ASSERT: a failed one returns from the test, and destroying a thread
    // that is still joinable would end the whole program.
    background.join();
    ASSERT_TRUE(ra) << ra.error();
    ASSERT_TRUE(rb) << rb.error();
    // All callers get the very same connection object, and the script ran once, whichever of the
    // three came first.
    EXPECT_EQ(ra->get(), rb->get());
    EXPECT_EQ(s.starts(), 1u);
    EXPECT_EQ(s.codes(), (Codes{"DESKTOP_RUNTIME_LAUNCH", "DESKTOP_RUNTIME_READY"}));
}

TEST(ReviewRuntime, ShutdownDuringAStartWakesWaitersAndCancels) {
    Bed s;
    // This script never leads to an open port, and no fake is started, so the start is still
    // waiting for readiness when shutdown comes.
    s.runtime_script("echo started >> \"$TALLOWMERE_DATA_DIR/starts\"\nexec /bin/cat\n");
    ReviewRuntime runtime(s.port16());
    auto starter = std::async(std::launch::async, [&] { return runtime.connection(s.resource, s.data); });
    // Makes sure that the first call is already past the launch. Otherwise shutdown could come
    // before there is a start to cancel.
    ASSERT_TRUE(s.wait_code("DESKTOP_RUNTIME_LAUNCH", 5s));
    auto waiter = std::async(std::launch::async, [&] { return runtime.connection(s.resource, s.data); });
    // Gives the second call time to begin waiting on the first. If it arrived after the shutdown
    // it would get the same error, and the wake-up would go untested.
    std::this_thread::sleep_for(100ms);
    const auto t0 = std::chrono::steady_clock::now();
    runtime.shutdown();
    EXPECT_EQ(waiter.get().error(), "REVIEW_RUNTIME_UNAVAILABLE");
    EXPECT_EQ(starter.get().error(), "REVIEW_RUNTIME_UNAVAILABLE");
    // Far below the fifteen seconds of readiness time, so both callers were woken and did not run
    // into the time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    const Codes codes = s.codes();
    EXPECT_NE(std::find(codes.begin(), codes.end(), "DESKTOP_RUNTIME_START_CANCELLED"), codes.end());
    EXPECT_NE(std::find(codes.begin(), codes.end(), "DESKTOP_RUNTIME_EXITED"), codes.end());
    // After shutdown nothing is launched any more.
    EXPECT_EQ(runtime.launch_runtime_process(s.resource, s.data, s.evidence, static_cast<uint16_t>(s.port)),
              "DESKTOP_RUNTIME_START_CANCELLED");
    EXPECT_EQ(s.starts(), 1u);
}

// In each row something other than a real folder stands where the data or evidence folder belongs.
// The start must end before a process is launched or a log is written through a link.
TEST(ReviewRuntime, RefusedDataOrEvidenceFolderStartsNothing) {
    struct Case {
        const char* what;
        std::function<void(const Bed&)> make;
    } cases[] = {
        {"data folder is a link",
         [](const Bed& s) {
             fs::create_directories(s.dir.path() / "real-data");
             fs::create_directory_symlink(s.dir.path() / "real-data", s.data);
         }},
        {"evidence is a file", [](const Bed& s) { tmtest::write_bytes(s.evidence, "not a folder"); }},
        {"evidence is a link",
         [](const Bed& s) {
             fs::create_directories(s.dir.path() / "other");
             fs::create_directories(s.data);
             fs::create_directory_symlink(s.dir.path() / "other", s.evidence);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bed s;
        s.runtime_script(kWellBehaved);
        c.make(s);
        ReviewRuntime runtime(s.port16());
        // With no usable evidence folder there is no log to write to, so the code goes to standard
        // error, as a bare line without the prefix that log lines carry.
        testing::internal::CaptureStderr();
        auto r = runtime.connection(s.resource, s.data);
        // Reading the text also ends the capture, so it comes before the ASSERT, which could leave
        // the test with the capture still on.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "DESKTOP_EVIDENCE_DIRECTORY_UNAVAILABLE\n");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "REVIEW_RUNTIME_UNAVAILABLE");
        EXPECT_FALSE(runtime.runtime_process_running());
        EXPECT_EQ(s.starts(), 0u);
        // This matters for the last row, where the evidence link points to this folder: a log here
        // would mean that the link was followed.
        EXPECT_FALSE(fs::exists(s.dir.path() / "other" / "desktop-diagnostics.log"));
    }
}

// Without a resource folder there is nothing to launch, so LAUNCH is not logged. In the other rows
// the attempt is logged first and then fails.
TEST(ReviewRuntime, SpawnFailuresAreLogged) {
    struct Case {
        const char* what;
        bool with_script;
        std::function<std::optional<fs::path>(const Bed&)> resource;
        Codes codes;
    } cases[] = {
        {"no resource folder", true, [](const Bed&) { return std::nullopt; }, {"DESKTOP_RUNTIME_SPAWN_FAILED"}},
        {"resource folder missing", true, [](const Bed& s) { return s.dir.path() / "missing"; },
         {"DESKTOP_RUNTIME_LAUNCH", "DESKTOP_RUNTIME_SPAWN_FAILED"}},
        {"no runtime in it", false, [](const Bed& s) { return s.resource; },
         {"DESKTOP_RUNTIME_LAUNCH", "DESKTOP_RUNTIME_SPAWN_FAILED"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bed s;
        if (c.with_script) s.runtime_script(kWellBehaved);
        // Created even when no script is written, so that the last row tests an empty resource
        // folder and not a missing one.
        fs::create_directories(s.resource);
        ReviewRuntime runtime(s.port16());
        auto r = runtime.connection(c.resource(s), s.data);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "REVIEW_RUNTIME_UNAVAILABLE");
        EXPECT_EQ(s.codes(), c.codes);
        // A failed start leaves the runtime Idle: the next call tries again.
        (void)runtime.connection(c.resource(s), s.data);
        // The second call must log the same codes again: one code becomes 2 entries, and two
        // become 4.
        EXPECT_EQ(s.codes().size(), 2 * c.codes.size());
    }
}

TEST(ReviewRuntime, SecondLaunchWhileSupervisedStartsNothing) {
    Bed s;
    s.runtime_script(kWellBehaved);
    // connection makes this folder itself, but the test calls the launch directly, so it must
    // create the folder first.
    fs::create_directories(s.evidence);
    ReviewRuntime runtime(s.port16());
    const auto port = static_cast<uint16_t>(s.port);
    ASSERT_EQ(runtime.launch_runtime_process(s.resource, s.data, s.evidence, port), std::nullopt);
    // The first child is still waiting for its input to end. The second call reports success as
    // well, but adds neither a process nor a log entry.
    ASSERT_EQ(runtime.launch_runtime_process(s.resource, s.data, s.evidence, port), std::nullopt);
    for (int i = 0; i < 200 && !fs::exists(s.data / "started"); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(s.codes(), Codes{"DESKTOP_RUNTIME_LAUNCH"});
    EXPECT_EQ(s.starts(), 1u);
    runtime.shutdown();
}

// Shutdown first ends the child's input and kills it only if it is still there after five seconds.
// The well-behaved script leaves at once; the other one becomes a sleep that never reads its
// input, so FORCE_STOP is logged before EXITED.
TEST(ReviewRuntime, RuntimeThatIgnoresTheEndOfItsInputIsKilledAfterFiveSeconds) {
    struct Case {
        const char* script;
        Codes codes;
        std::chrono::seconds at_least, below;
    } cases[] = {
        {kWellBehaved, {"DESKTOP_RUNTIME_LAUNCH", "DESKTOP_RUNTIME_EXITED"}, 0s, 3s},
        {kIgnoresEof, {"DESKTOP_RUNTIME_LAUNCH", "DESKTOP_RUNTIME_FORCE_STOP", "DESKTOP_RUNTIME_EXITED"}, 5s, 9s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        Bed s;
        s.runtime_script(c.script);
        fs::create_directories(s.evidence);
        ReviewRuntime runtime(s.port16());
        ASSERT_EQ(runtime.launch_runtime_process(s.resource, s.data, s.evidence, static_cast<uint16_t>(s.port)),
                  std::nullopt);
        // Waits until the script has really run, so that the time measured below is that of the
        // stop and not of the start.
        for (int i = 0; i < 200 && s.starts() == 0; ++i) std::this_thread::sleep_for(20ms);
        const auto t0 = std::chrono::steady_clock::now();
        runtime.shutdown();
        const auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_GE(took, c.at_least);
        EXPECT_LT(took, c.below);
        EXPECT_EQ(s.codes(), c.codes);
    }
}

TEST(ReviewRuntime, ProcessThatEndsByItselfIsNoticedAndRelaunched) {
    Bed s;
    s.runtime_script("echo started >> \"$TALLOWMERE_DATA_DIR/starts\"\nexit 0\n");
    fs::create_directories(s.evidence);
    ReviewRuntime runtime(s.port16());
    const auto port = static_cast<uint16_t>(s.port);
    ASSERT_EQ(runtime.launch_runtime_process(s.resource, s.data, s.evidence, port), std::nullopt);
    ASSERT_TRUE(s.wait_code("DESKTOP_RUNTIME_EXITED", 5s));
    // The exit may be logged a moment before the runtime stops counting the process as running, so
    // this allows up to one more second.
    for (int i = 0; i < 50 && runtime.runtime_process_running(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(runtime.runtime_process_running());
    // The same runtime object launches again, because the ended child no longer counts as
    // supervised.
    ASSERT_EQ(runtime.launch_runtime_process(s.resource, s.data, s.evidence, port), std::nullopt);
    ASSERT_TRUE(s.wait_code("DESKTOP_RUNTIME_LAUNCH", 1s));
    runtime.shutdown();
    // Read after shutdown, when the second child is finished too. The script does not look at its
    // input, so ending it early does not keep the second run from adding its line.
    const Codes codes = s.codes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), "DESKTOP_RUNTIME_LAUNCH"), 2);
    EXPECT_EQ(s.starts(), 2u);
}

}  // namespace
}  // namespace tallow
