// The browser backend, through the real program and over HTTP: the token, Host
// and Origin checks answer 403 before anything is dispatched; with them the
// interface and the commands are served, each with its type, assets as stored
// and replies uncompressed; a later start learns the address;
// window_exit_app ends the process.
#include <gtest/gtest.h>
#include <brotli/decode.h>
#include <httplib.h>

#include <fstream>
#include <regex>
#include <thread>

#include "shell/app_context.hpp"
#include "shell/browser_backend.hpp"
#include "shell/shell_process.hpp"

namespace tallow {
namespace {

using namespace std::chrono_literals;
using tmtest::Process;

struct Running {
    tmtest::TempDir dir;
    std::map<std::string, std::string> env = tmtest::scratch_env(dir.path());
    std::unique_ptr<Process> proc;
    int port = 0;
    std::string token;

    void start() {
        proc = std::make_unique<Process>(std::vector<std::string>{TM_SHELL_BINARY, "--browser"}, env, dir.path(),
                                         "tallowmere");
        ASSERT_TRUE(proc->wait_output("?token=", 20s)) << proc->err();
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
    EXPECT_EQ(second.wait_exit(10s), std::optional<int>(0));
    EXPECT_EQ(second.out(), "Tallowmere is already serving its interface at http://" + r.authority() +
                                "/?token=" + r.token + "\n");

    auto exit = c.Post("/ipc/window_exit_app", auth, "{}", "application/json");
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->body, "null");
    EXPECT_EQ(r.proc->wait_exit(10s), std::optional<int>(0));
}

// Events reach every open event stream as Server-Sent Events.
TEST(BrowserBackend, StreamsEventsToTheMainWindow) {
    tmtest::TempDir dir;
    const AppContext ctx = build_app_context();
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    ShellApp app(loop);
    auto backend = BrowserBackend::start(ctx, app);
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
    app.set_frontend(nullptr);
    (*backend)->stop();
    g_main_loop_unref(loop);
}

}  // namespace
}  // namespace tallow
