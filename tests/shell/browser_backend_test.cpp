// The browser backend, through the real program and over HTTP: the token, Host
// and Origin checks answer 403 before anything is dispatched; with them the
// interface and the commands are served, each with its type, assets as stored
// and replies uncompressed; a later start learns the address;
// window_exit_app and the termination signals end the process.
// Slow heads, open event streams and oversized bodies leave it answering.
// The review runtime starts with the program and is stopped on its exit.
#include <gtest/gtest.h>
#include <brotli/decode.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <regex>
#include <thread>

#include "shell/app_context.hpp"
#include "shell/browser_backend.hpp"
#include "shell/local_file.hpp"
#include "shell/shell_process.hpp"
#include "support/catalog_server.hpp"
#include "support/fake_runtime.hpp"
#include "util/regular_file.hpp"

namespace tallow {
namespace {

using namespace std::chrono_literals;
using tmtest::Process;
namespace fs = std::filesystem;

struct Running {
    tmtest::TempDir dir;
    std::map<std::string, std::string> env = tmtest::scratch_env(dir.path());
    std::unique_ptr<Process> proc;
    int port = 0;
    std::string token;

    void start(const char* binary = TM_SHELL_BINARY) {
        proc = std::make_unique<Process>(std::vector<std::string>{binary, "--browser"}, env, dir.path(),
                                         "tallowmere");
        ASSERT_TRUE(proc->wait_output("?token=", tmtest::kProgramBound)) << proc->err();
        std::smatch m;
        const std::string out = proc->out();
        ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64}))")));
        port = std::stoi(m[1]);
        token = m[2];
    }
    std::string authority() const { return "127.0.0.1:" + std::to_string(port); }
    std::string cookie() const { return "tallowmere_token_" + std::to_string(port) + "=" + token; }
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(10, 0);
        return c;
    }
};

// A plain socket to the backend, for what a client library would not send.
UniqueFd connect_to(int port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
    return fd;
}

bool send_text(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Reads until `marker` has come, the peer closes, or `bound` has passed.
std::string read_until(int fd, std::string_view marker, std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    std::string got;
    while (got.find(marker) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// True once the peer has closed the connection, within `bound`.
bool closed_within(int fd, std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buf[4096];
        if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
    }
}

TEST(BrowserBackend, RefusesRequestsWithoutTokenOrWithForeignHostOrOrigin) {
    Running r;
    r.start();
    auto c = r.client();
    const std::string good_host = r.authority();
    const std::string good_origin = "http://" + r.authority();
    struct Case {
        const char* what;
        httplib::Headers headers;
        std::string query;
    } cases[] = {
        {"no token", {}, ""},
        {"wrong token", {{"Cookie", "tallowmere_token_" + std::to_string(r.port) + "=" + std::string(64, '0')}}, ""},
        {"token of another port's cookie", {{"Cookie", "tallowmere_token_1=" + r.token}}, ""},
        {"foreign origin", {{"Cookie", r.cookie()}, {"Origin", "http://evil.example"}}, ""},
        {"origin null", {{"Cookie", r.cookie()}, {"Origin", "null"}}, ""},
        {"origin on another port", {{"Cookie", r.cookie()}, {"Origin", "http://127.0.0.1:1"}}, ""},
        {"host localhost", {{"Cookie", r.cookie()}, {"Host", "localhost:" + std::to_string(r.port)}}, ""},
        {"host without port", {{"Cookie", r.cookie()}, {"Host", "127.0.0.1"}}, ""},
        {"foreign host with query token", {{"Host", "evil.example"}}, "?token=" + r.token},
        {"repeated host, the right one first", {{"Cookie", r.cookie()}, {"Host", r.authority()}, {"Host", "evil.example"}}, ""},
        {"repeated right host", {{"Cookie", r.cookie()}, {"Host", r.authority()}, {"Host", r.authority()}}, ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        auto get = c.Get(("/" + k.query).c_str(), k.headers);
        ASSERT_TRUE(get);
        EXPECT_EQ(get->status, 403);
        // window_exit_app would end the process: it must not have been dispatched.
        auto post = c.Post(("/ipc/window_exit_app" + k.query).c_str(), k.headers, "{}", "application/json");
        ASSERT_TRUE(post);
        EXPECT_EQ(post->status, 403);
        auto events = c.Get(("/events" + k.query).c_str(), k.headers);
        ASSERT_TRUE(events);
        EXPECT_EQ(events->status, 403);
    }
    EXPECT_TRUE(r.proc->running());
}

TEST(BrowserBackend, ServesPageAndCommandsThenExits) {
    Running r;
    r.start();
    auto c = r.client();

    // The printed URL: the token becomes a cookie and leaves the address.
    auto first = c.Get(("/?token=" + r.token).c_str());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 303);
    EXPECT_EQ(first->get_header_value("Location"), "/");
    EXPECT_EQ(first->get_header_value("Set-Cookie"),
              r.cookie() + "; Path=/; HttpOnly; SameSite=Strict");

    const httplib::Headers auth = {{"Cookie", r.cookie()}, {"Origin", "http://" + r.authority()}};
    for (const char* path : {"/", "/index.html/", "/no/such/page"}) {
        SCOPED_TRACE(path);
        auto page = c.Get(path, auth);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 200);
        EXPECT_EQ(page->get_header_value("Content-Type"), "text/html");
        const std::string csp = page->get_header_value("Content-Security-Policy");
        EXPECT_NE(csp.find("connect-src 'self';"), std::string::npos) << csp;
        EXPECT_NE(page->body.find("window.__TALLOWMERE__"), std::string::npos);
    }
    // Every asset with its type; static ones as the build stored them when
    // brotli is taken, the same bytes plain otherwise. The page stays plain.
    c.set_decompress(false);
    struct Asset {
        const char* path;
        const char* type;
    } assets[] = {{"/main.js", "text/javascript"}, {"/main.css", "text/css"}, {"/app-icon.png", "image/png"}};
    for (const auto& a : assets) {
        SCOPED_TRACE(a.path);
        httplib::Headers plain_headers = auth;
        plain_headers.emplace("Accept-Encoding", "gzip, br;q=0");
        auto plain = c.Get(a.path, plain_headers);
        ASSERT_TRUE(plain);
        EXPECT_EQ(plain->status, 200);
        EXPECT_EQ(plain->get_header_value("Content-Type"), a.type);
        EXPECT_FALSE(plain->has_header("Content-Encoding"));
        httplib::Headers br_headers = auth;
        br_headers.emplace("Accept-Encoding", "gzip, deflate, br, zstd");
        auto packed = c.Get(a.path, br_headers);
        ASSERT_TRUE(packed);
        EXPECT_EQ(packed->get_header_value("Content-Type"), a.type);
        EXPECT_EQ(packed->get_header_value("Content-Encoding"), "br");
        std::string unpacked(plain->body.size(), '\0');
        size_t size = unpacked.size();
        ASSERT_EQ(BrotliDecoderDecompress(packed->body.size(), reinterpret_cast<const uint8_t*>(packed->body.data()),
                                          &size, reinterpret_cast<uint8_t*>(unpacked.data())),
                  BROTLI_DECODER_RESULT_SUCCESS);
        EXPECT_EQ(size, plain->body.size());
        EXPECT_EQ(unpacked, plain->body);
    }
    httplib::Headers takes_all = auth;
    takes_all.emplace("Accept-Encoding", "gzip, deflate, br, zstd");
    auto page = c.Get("/", takes_all);
    ASSERT_TRUE(page);
    EXPECT_FALSE(page->has_header("Content-Encoding"));
    EXPECT_NE(page->body.find("window.__TALLOWMERE__"), std::string::npos);
    // Replies on loopback are never compressed.
    auto reply = c.Post("/ipc/data_directory", takes_all, "{}", "application/json");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->get_header_value("Content-Type"), "application/json");
    EXPECT_FALSE(reply->has_header("Content-Encoding"));

    auto data_dir = c.Post("/ipc/data_directory", auth, "{}", "application/json");
    ASSERT_TRUE(data_dir);
    EXPECT_EQ(data_dir->status, 200);
    EXPECT_EQ(data_dir->body, "\"" + r.env.at("TALLOWMERE_DATA_DIR") + "\"");

    auto unknown = c.Post("/ipc/Data_directory", auth, "{}", "application/json");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 400);
    EXPECT_EQ(unknown->body, "\"Command Data_directory not found\"");

    auto poster = c.Post("/ipc/local_video_poster", auth, "not json", "text/plain");
    ASSERT_TRUE(poster);
    EXPECT_EQ(poster->body, "\"Local video previews are unavailable in Lumen1\"");

    // Local pictures come from the page's own origin, pictures only.
    const std::string png = (r.dir.path() / "shot one.png").string();
    {
        std::ofstream(png, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8);
        std::ofstream(r.dir.path() / "notes.txt") << "secret";
    }
    auto picture = c.Get(("/__file?path=" + httplib::detail::encode_query_param(png)).c_str(), auth);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->status, 200);
    EXPECT_EQ(picture->get_header_value("Content-Type"), "image/png");
    EXPECT_EQ(picture->get_header_value("Content-Security-Policy"), "default-src 'none'; sandbox");
    EXPECT_EQ(picture->body, std::string("\x89PNG\r\n\x1a\n", 8));
    const std::string txt = (r.dir.path() / "notes.txt").string();
    auto text = c.Get(("/__file?path=" + httplib::detail::encode_query_param(txt)).c_str(), auth);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->status, 404);
    // A picture over the limit is refused as such, naming the limit for the page.
    const fs::path huge = r.dir.path() / "huge.png";
    std::ofstream(huge, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8);
    fs::resize_file(huge, kLocalFileMaxBytes + 1);  // sparse
    auto refused = c.Get(("/__file?path=" + httplib::detail::encode_query_param(huge.string())).c_str(), auth);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 413);
    EXPECT_EQ(refused->body, std::to_string(kLocalFileMaxBytes));
    auto anonymous = c.Get(("/__file?path=" + httplib::detail::encode_query_param(png)).c_str());
    ASSERT_TRUE(anonymous);
    EXPECT_EQ(anonymous->status, 403);

    // The browser zooms the page itself: the shell refuses, the page falls back.
    auto zoom = c.Post("/__window/set_zoom", auth, R"({"value":1.25})", "application/json");
    ASSERT_TRUE(zoom);
    EXPECT_EQ(zoom->status, 501);
    auto drag = c.Post("/__window/start_dragging", auth, "{}", "application/json");
    ASSERT_TRUE(drag);
    EXPECT_EQ(drag->status, 200);

    // A second start of the browser backend, whatever its home, hands over,
    // prints the running instance's address and ends with 0.
    auto other_env = r.env;
    other_env["TALLOWMERE_TEST_HOME"] = (r.dir.path() / "another home").string();
    Process second({TM_SHELL_BINARY, "--browser"}, other_env, r.dir.path(), "second");
    EXPECT_EQ(second.wait_exit(tmtest::kProgramBound), std::optional<int>(0));
    EXPECT_EQ(second.out(), "Tallowmere is already serving its interface at http://" + r.authority() +
                                "/?token=" + r.token + "\n");

    auto exit = c.Post("/ipc/window_exit_app", auth, "{}", "application/json");
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->body, "null");
    EXPECT_EQ(r.proc->wait_exit(tmtest::kProgramBound), std::optional<int>(0));
}

// A long reply leaves as it is written (chunked), with exactly the bytes
// tallowmere-call prints for the same call; a short one and an error as before.
TEST(BrowserBackend, SendsALongReplyAsItIsWrittenWithTheCallsBytes) {
    Running r;
    const std::string args =
        tmtest::write_long_session(r.dir.path() / "home", "77777777-7777-4777-8777-777777777777", 3000);
    const std::string expected = tmtest::call_value(r.env, r.dir.path(), "read_session", args);
    ASSERT_GT(expected.size(), 10u << 20);
    r.start();
    auto c = r.client();
    c.set_read_timeout(120, 0);
    const httplib::Headers auth = {{"Cookie", r.cookie()}, {"Origin", "http://" + r.authority()}};
    auto reply = c.Post("/ipc/read_session", auth, args, "application/json");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(reply->get_header_value("Transfer-Encoding"), "chunked");
    EXPECT_FALSE(reply->has_header("Content-Encoding"));
    EXPECT_EQ(reply->body.size(), expected.size());
    EXPECT_TRUE(reply->body == expected);

    auto missing = c.Post("/ipc/read_session",  auth, R"({"agent":"claude","path":"/no/such.jsonl"})",
                          "application/json");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 400);
    EXPECT_FALSE(missing->has_header("Transfer-Encoding"));
    // The connection is kept for the next request after a chunked reply.
    auto again = c.Post("/ipc/data_directory", auth, "{}", "application/json");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
}

// Connections that send their head byte by byte and a tab's worth of event
// streams take no thread that commands need; the slow heads are cut off.
TEST(BrowserBackend, AnswersCommandsWhileSlowHeadsAndEventStreamsAreOpen) {
    Running r;
    r.start();
    const std::string host = "Host: " + r.authority() + "\r\n";

    std::vector<UniqueFd> slow;
    for (int i = 0; i < 64; ++i) {
        slow.push_back(connect_to(r.port));
        ASSERT_GE(slow.back().get(), 0);
        ASSERT_TRUE(send_text(slow.back().get(), "GET / HTTP/1.1\r\n"));
    }
    // One more byte of each head every 200 ms, so that no single read ever waits long.
    struct Trickle {
        std::atomic<bool> done{false};
        std::thread thread;
        ~Trickle() {
            done = true;
            thread.join();
        }
    } trickle;
    trickle.thread = std::thread([&] {
        while (!trickle.done) {
            for (auto& fd : slow) send_text(fd.get(), "X");
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });

    std::vector<UniqueFd> streams;
    for (int i = 0; i < 40; ++i) {
        streams.push_back(connect_to(r.port));
        ASSERT_GE(streams.back().get(), 0);
        ASSERT_TRUE(send_text(streams.back().get(),
                              "GET /events HTTP/1.1\r\n" + host + "Cookie: " + r.cookie() + "\r\n\r\n"));
        const std::string head = read_until(streams.back().get(), ": connected\n\n", 10s);
        ASSERT_NE(head.find("HTTP/1.1 200"), std::string::npos) << i << ": " << head;
        EXPECT_NE(head.find("text/event-stream"), std::string::npos);
    }

    auto c = r.client();
    const httplib::Headers auth = {{"Cookie", r.cookie()}, {"Origin", "http://" + r.authority()}};
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        // A generous bound: a hang shows as no answer at all.
        const auto began = std::chrono::steady_clock::now();
        auto reply = c.Post("/ipc/data_directory", auth, "{}", "application/json");
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        EXPECT_LT(std::chrono::steady_clock::now() - began, 8s);
    }
    auto page = c.Get("/", auth);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);

    // Heads that never end are cut off after a few seconds, while bytes still come.
    for (auto& fd : slow) EXPECT_TRUE(closed_within(fd.get(), 15s));
    // The event streams stay open.
    for (auto& fd : streams) {
        char byte;
        const ssize_t n = ::recv(fd.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        EXPECT_TRUE(n > 0 || (n < 0 && errno == EAGAIN));
    }
    EXPECT_TRUE(r.proc->running());
}

// Connections that send part of a head and nothing more, each replaced by a
// new one the moment the backend drops it, more of them than it keeps
// waiting: the page's requests, on new connections and on a kept one, are
// all answered while the flood goes on.
TEST(BrowserBackend, AnswersThePageUnderAFloodOfReconnectingSlowHeads) {
    Running r;
    r.start();
    constexpr size_t kFlood = 600;
    struct Flood {
        std::atomic<bool> done{false};
        std::atomic<size_t> dropped{0};
        std::thread thread;
        ~Flood() {
            done = true;
            if (thread.joinable()) thread.join();
        }
    } flood;
    std::atomic<size_t> open{0};
    flood.thread = std::thread([&] {
        auto dial = [&] {
            UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(r.port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            (void)::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
            return fd;
        };
        std::vector<UniqueFd> conns(kFlood);
        std::vector<bool> sent(kFlood, false);
        for (auto& c : conns) c = dial();
        std::vector<pollfd> polls(kFlood);
        while (!flood.done) {
            for (size_t i = 0; i < kFlood; ++i) polls[i] = {conns[i].get(), short(POLLIN | (sent[i] ? 0 : POLLOUT)), 0};
            if (::poll(polls.data(), polls.size(), 50) <= 0) continue;
            size_t connected = 0;
            for (size_t i = 0; i < kFlood; ++i) {
                const short ev = polls[i].revents;
                if (!sent[i] && (ev & POLLOUT) && !(ev & (POLLERR | POLLHUP)))
                    sent[i] = send_text(conns[i].get(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
                char buf[512];
                if ((ev & (POLLERR | POLLHUP)) || ((ev & POLLIN) && ::recv(conns[i].get(), buf, sizeof buf, 0) <= 0)) {
                    conns[i] = dial();
                    sent[i] = false;
                    ++flood.dropped;
                }
                connected += sent[i];
            }
            open = connected;
        }
    });
    // The flood is under way: more connections hold parts of heads than the
    // backend keeps waiting, and it has been dropping them. Only a bound: a
    // busy machine gets there later.
    const auto until = std::chrono::steady_clock::now() + 120s;
    while ((open < kFlood / 2 || flood.dropped < kFlood) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    ASSERT_GE(flood.dropped.load(), kFlood) << open.load();

    const httplib::Headers auth = {{"Cookie", r.cookie()}, {"Origin", "http://" + r.authority()}};
    auto kept = r.client();
    kept.set_keep_alive(true);
    int answered = 0, asked = 0;
    std::string failures;
    for (int i = 0; i < 30; ++i) {
        auto fresh = r.client();  // a connection of its own for each request
        httplib::Client& c = i % 3 == 2 ? kept : fresh;
        auto reply = i % 2 ? c.Post("/ipc/data_directory", auth, "{}", "application/json") : c.Get("/", auth);
        ++asked;
        if (reply && reply->status == 200) ++answered;
        else failures += " " + std::to_string(i) + ":" + (reply ? std::to_string(reply->status) : httplib::to_string(reply.error()));
    }
    const size_t dropped_during = flood.dropped;
    EXPECT_EQ(answered, asked) << failures << " (flood connections dropped: " << dropped_during << ")";
    flood.done = true;
    flood.thread.join();
    EXPECT_TRUE(r.proc->running());
}

// A body beyond what any command takes is refused before it is read; the
// refusals come while the body has not been sent.
TEST(BrowserBackend, RefusesOversizedBodiesWithoutReadingThem) {
    Running r;
    r.start();
    const std::string host = "Host: " + r.authority() + "\r\n";
    const std::string cookie = "Cookie: " + r.cookie() + "\r\n";
    const std::string over = std::to_string(BrowserBackend::kMaxBodyBytes + 1);
    struct Case {
        const char* what;
        std::string headers;
        const char* status;
    } cases[] = {
        {"authorised", cookie + "Content-Length: " + over + "\r\n", "HTTP/1.1 413"},
        {"far beyond", cookie + "Content-Length: 104857600\r\n", "HTTP/1.1 413"},
        {"beyond any number", cookie + "Content-Length: 99999999999999999999999\r\n", "HTTP/1.1 413"},
        {"waiting for leave", cookie + "Expect: 100-continue\r\nContent-Length: 104857600\r\n", "HTTP/1.1 413"},
        {"without token", "Content-Length: 104857600\r\n", "HTTP/1.1 403"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        UniqueFd fd = connect_to(r.port);
        ASSERT_TRUE(send_text(fd.get(), "POST /ipc/data_directory HTTP/1.1\r\n" + host + k.headers +
                                            "Content-Type: application/json\r\n\r\n{\"pad\":\""));
        const std::string reply = read_until(fd.get(), "\r\n\r\n", 10s);
        EXPECT_TRUE(reply.starts_with(k.status)) << reply;
        EXPECT_TRUE(closed_within(fd.get(), 10s));
    }

    // A body sent without its length is cut off at the limit as it comes.
    UniqueFd fd = connect_to(r.port);
    ASSERT_TRUE(send_text(fd.get(), "POST /ipc/data_directory HTTP/1.1\r\n" + host + cookie +
                                        "Transfer-Encoding: chunked\r\nContent-Type: application/json\r\n\r\n"));
    std::string reply;
    std::thread reader([&] { reply = read_until(fd.get(), "\r\n\r\n", 30s); });
    const std::string chunk = "100000\r\n" + std::string(1u << 20, ' ') + "\r\n";
    size_t sent = 0;
    while (sent <= 2 * BrowserBackend::kMaxBodyBytes && send_text(fd.get(), chunk)) sent += chunk.size();
    reader.join();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 413")) << reply;
    EXPECT_LE(sent, 2 * BrowserBackend::kMaxBodyBytes);

    // A large body within the limit is taken, on a kept connection as on a new one.
    auto c = r.client();
    c.set_keep_alive(true);
    const httplib::Headers auth = {{"Cookie", r.cookie()}, {"Origin", "http://" + r.authority()}};
    const std::string big = "{\"pad\":\"" + std::string(4u << 20, 'x') + "\"}";
    for (int i = 0; i < 3; ++i) {
        auto data_dir = c.Post("/ipc/data_directory", auth, big, "application/json");
        ASSERT_TRUE(data_dir);
        EXPECT_EQ(data_dir->status, 200);
        EXPECT_EQ(data_dir->body, "\"" + r.env.at("TALLOWMERE_DATA_DIR") + "\"");
    }
}

// The program, through its launcher, runs with the allocator on huge pages, as
// tallowmere-call does: a long reply takes half the time.
TEST(BrowserBackend, RunsWithTheAllocatorOnHugePages) {
    Running r;
    r.start(TM_PROGRAM_BINARY);
    std::ifstream in("/proc/" + std::to_string(r.proc->pid()) + "/environ", std::ios::binary);
    std::string entry, tunables;
    while (std::getline(in, entry, '\0'))
        if (entry.starts_with("GLIBC_TUNABLES=")) tunables = entry;
    EXPECT_NE(tunables.find("glibc.malloc.hugetlb=1"), std::string::npos) << tunables;
}

// Events reach every open event stream as Server-Sent Events.
// The backend started in this process, with a main loop of its own.
struct InProcess {
    tmtest::TempDir dir;
    const AppContext ctx = build_app_context();
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    ShellApp app{loop};
    Result<std::unique_ptr<BrowserBackend>> backend = BrowserBackend::start(ctx, app);
    ~InProcess() {
        app.set_frontend(nullptr);
        if (backend) (*backend)->stop();
        g_main_loop_unref(loop);
    }
};

TEST(BrowserBackend, StreamsEventsToTheMainWindow) {
    InProcess in;
    auto& app = in.app;
    auto& backend = in.backend;
    ASSERT_TRUE(backend) << backend.error();
    app.set_frontend(backend->get());
    const int port = (*backend)->port();
    const std::string token = (*backend)->url().substr((*backend)->url().find("token=") + 6);

    std::string received;
    std::mutex m;
    std::thread reader([&] {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(10, 0);
        const httplib::Headers auth = {{"Cookie", "tallowmere_token_" + std::to_string(port) + "=" + token}};
        c.Get("/events", auth, [&](const char* data, size_t len) {
            std::lock_guard lock(m);
            received.append(data, len);
            return received.find("stats://done") == std::string::npos;
        });
    });
    // Send until the stream is connected and the message has arrived.
    for (int i = 0; i < 200; ++i) {
        {
            std::lock_guard lock(m);
            if (received.find("stats://done") != std::string::npos) break;
        }
        app.emit("other", "stats://progress", "1");
        app.emit("main", "stats://done", R"({"requestId":7})");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    reader.join();
    EXPECT_NE(received.find(": connected\n\n"), std::string::npos);
    EXPECT_NE(received.find("data: {\"event\":\"stats://done\",\"payload\":{\"requestId\":7}}\n\n"), std::string::npos);
    EXPECT_EQ(received.find("stats://progress"), std::string::npos);
}

// Another socket of the same user, even one asking to share the port, cannot
// bind the backend's loopback port and take some of the page's connections.
TEST(BrowserBackend, NoOtherSocketBindsItsPort) {
    InProcess in;
    auto& backend = in.backend;
    ASSERT_TRUE(backend) << backend.error();
    for (const int option : {SO_REUSEPORT, SO_REUSEADDR}) {
        UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        int yes = 1;
        ASSERT_EQ(::setsockopt(fd.get(), SOL_SOCKET, option, &yes, sizeof yes), 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>((*backend)->port()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        errno = 0;
        EXPECT_NE(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "option " << option;
        EXPECT_EQ(errno, EADDRINUSE);
    }
}

// While the start-up price refresh waits for its catalogue, the status says so
// and a refresh asked from the interface is refused at once.
TEST(BrowserBackend, RefusesAPriceRefreshWhileStartUpRefreshes) {
    tmtest::CatalogServer catalogs;
    catalogs.set("/api/models", {200, "", false, true});
    catalogs.set("/api.json", {200, "", false, true});
    Running r;
    r.env["TALLOWMERE_PRICING_PRIMARY_BASE"] = catalogs.base();
    r.env["TALLOWMERE_PRICING_SECONDARY_BASE"] = catalogs.base();
    r.start();
    ASSERT_TRUE(catalogs.wait_for_hit("/api/models"));
    auto c = r.client();
    const httplib::Headers auth = {{"Cookie", r.cookie()}, {"Origin", "http://" + r.authority()}};
    auto status = c.Post("/ipc/pricing_status", auth, "{}", "application/json");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->body, R"({"loaded":false,"fetching":true,"lastError":null,"modelCount":0,"generation":0})");
    auto refresh = c.Post("/ipc/refresh_pricing", auth, "{}", "application/json");
    ASSERT_TRUE(refresh);
    EXPECT_EQ(refresh->body, "\"Pricing refresh is already running\"");
    auto exit = c.Post("/ipc/window_exit_app", auth, "{}", "application/json");
    ASSERT_TRUE(exit);
    EXPECT_EQ(r.proc->wait_exit(tmtest::kProgramBound), std::optional<int>(0));
}

// Starts the program in `r` with a script in a resource folder of the test's
// own standing for the review runtime (the fake listener opens the port once
// the script has run) and waits until the runtime is ready; gives the
// diagnostics log.
fs::path start_with_runtime(Running& r, std::optional<tmtest::FakeRuntime>& fake) {
    const fs::path resource = r.dir.path() / "resources";
    const fs::path exe = resource / "review-runtime/bin/tallowmere-review-runtime";
    tmtest::write_bytes(exe, "#!/bin/sh\n: > \"$TALLOWMERE_DATA_DIR/started\"\nexec /bin/cat\n");
    fs::permissions(exe, fs::perms::owner_all);
    const int port = tmtest::free_loopback_port();
    const fs::path data = r.env.at("TALLOWMERE_DATA_DIR");
    const fs::path log = data / "evidence/desktop-diagnostics.log";
    fake.emplace(data / "evidence", port);
    fake->start_when(data / "started");
    r.env["TALLOWMERE_RESOURCE_DIR"] = resource.string();
    r.env["TALLOWMERE_API_PORT"] = std::to_string(port);
    r.start(TM_PROGRAM_BINARY);
    const auto ready_by = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < ready_by &&
           (!fs::exists(log) || tmtest::read_file(log).find(" DESKTOP_RUNTIME_READY\n") == std::string::npos))
        std::this_thread::sleep_for(50ms);
    return log;
}

// The codes of the diagnostics log, without their times.
std::vector<std::string> log_codes(const fs::path& log) {
    const std::string lines = tmtest::read_file(log);
    std::vector<std::string> codes;
    for (size_t at = 0; at < lines.size();) {
        const size_t end = lines.find('\n', at);
        codes.push_back(lines.substr(at + 25, end - at - 25));
        at = end + 1;
    }
    return codes;
}

const std::vector<std::string> kRuntimeLifeCodes = {"DESKTOP_RUNTIME_LAUNCH", "DESKTOP_RUNTIME_READY",
                                                    "DESKTOP_RUNTIME_EXITED"};

TEST(BrowserBackend, StartsTheReviewRuntimeAndStopsItOnExit) {
    Running r;
    std::optional<tmtest::FakeRuntime> fake;
    const fs::path log = start_with_runtime(r, fake);
    ASSERT_TRUE(fs::exists(log));
    auto c = r.client();
    const httplib::Headers auth = {{"Cookie", r.cookie()}, {"Origin", "http://" + r.authority()}};
    auto exit = c.Post("/ipc/window_exit_app", auth, "{}", "application/json");
    ASSERT_TRUE(exit);
    EXPECT_EQ(r.proc->wait_exit(tmtest::kProgramBound), std::optional<int>(0));
    EXPECT_EQ(log_codes(log), kRuntimeLifeCodes);
}

// A termination signal ends the program as closing does: the runtime is
// stopped and logged, the listener is gone, the status is 0.
TEST(BrowserBackend, ATerminationSignalEndsTheProgramInOrder) {
    for (int signum : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signum));
        Running r;
        std::optional<tmtest::FakeRuntime> fake;
        const fs::path log = start_with_runtime(r, fake);
        ASSERT_TRUE(fs::exists(log));
        ASSERT_EQ(::kill(r.proc->pid(), signum), 0);
        EXPECT_EQ(r.proc->wait_exit(tmtest::kProgramBound), std::optional<int>(0));
        EXPECT_EQ(log_codes(log), kRuntimeLifeCodes);
        EXPECT_LT(connect_to(r.port).get(), 0) << "still listening on " << r.port;
    }
}

}  // namespace
}  // namespace tallow
