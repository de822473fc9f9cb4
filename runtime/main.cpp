// tallowmere-review-runtime: the review runtime service the desktop launches
// (review-runtime/bin under its resource folder). It serves HTTP/1.1 on
// 127.0.0.1 at TALLOWMERE_API_PORT for the data folder TALLOWMERE_DATA_DIR.
//
// Start: linked data, evidence or runtime folders are refused; the lock
// "review-runtime/runtime.lock" keeps a second runtime of the same data folder
// out (before it could replace the credential); a fresh credential goes into
// "evidence/local-api.token" (0600, written beside it and renamed) before the
// port listens. The status route proves that this process holds the
// credential; every other route needs it as a bearer token, and every request
// must name our loopback address as Host and the desktop's origin. With
// TALLOWMERE_STOP_ON_STDIN_EOF=1 the service ends when its standard input
// ends (the desktop closes it on exit).
//
// Exit status: 0 after a stop, 2 for a bad environment, 3 when another runtime
// holds the data folder, 4 when the folders or the credential cannot be
// prepared, 5 when the port cannot be bound.
#include <malloc.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <httplib.h>

#include "review_runtime/protocol.hpp"
#include "util/file_write.hpp"
#include "review_runtime/review_runtime.hpp"
#include "head_gate.hpp"
#include "key_ring.hpp"
#include "service.hpp"
#include "store.hpp"

namespace {

namespace fs = std::filesystem;
namespace rp = tallow::runtime_protocol;

int fail(int code, const std::string& message) {
    std::fprintf(stderr, "tallowmere-review-runtime: %s\n", message.c_str());
    return code;
}

// Made when missing (0700) and never a link or anything but a folder.
bool own_folder(const fs::path& p, bool create) {
    if (create && ::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string new_credential() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

// Written whole beside its place and renamed, so that a reader sees either
// the old file or the complete new one.
bool write_credential(const fs::path& evidence, const std::string& credential) {
    return tallow::put_private_file(evidence / rp::kCredentialFile, credential).has_value();
}

void problem(httplib::Response& res, int status, std::string_view code) {
    res.status = status;
    res.set_content("{\"code\":\"" + std::string(code) + "\"}", "application/json");
}

bool same_secret(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

int main() {
    // Everything this service writes (credential, database, snapshots) is for
    // the user alone.
    ::umask(077);
    // Model replies and review requests run to tens of MiB. With glibc's
    // sliding threshold, freeing one such block raises the threshold and the
    // next ones come from the heap, which keeps them after they are freed
    // (hundreds of MiB until the service ends). A fixed threshold gives every
    // large block its own mapping, returned to the system when freed.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    const char* data_env = std::getenv(rp::kDataDirVar);
    if (!data_env || !*data_env || data_env[0] != '/') return fail(2, "TALLOWMERE_DATA_DIR must be an absolute path");
    const auto port = tallow::parse_api_port(std::getenv(rp::kPortVar));
    if (!port || !std::getenv(rp::kPortVar)) return fail(2, "TALLOWMERE_API_PORT must be a port number");
    const fs::path data = data_env;
    const fs::path evidence = data / "evidence";
    const fs::path state = data / "review-runtime";

    struct stat st {};
    if (::lstat(data.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return fail(4, "the data folder is not a folder");
    std::error_code ec;
    fs::create_directories(data, ec);
    if (ec || !own_folder(data, false) || !own_folder(evidence, true) || !own_folder(state, true))
        return fail(4, "cannot prepare the data folder");

    // Held until the process ends; the kernel lets go of it then.
    const fs::path lock_path = state / "runtime.lock";
    const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock < 0) return fail(4, "cannot open the runtime lock");
    if (::flock(lock, LOCK_EX | LOCK_NB) != 0) return fail(3, "another review runtime serves this data folder");

    const std::string credential = new_credential();
    if (credential.empty() || !write_credential(evidence, credential)) return fail(4, "cannot write the credential");

    auto store = tallow::runtime::Store::open(state / "runtime.db");
    if (!store) return fail(4, "cannot open the runtime database: " + store.error());
    // The keyring item is named by the folder's one true path, however the
    // folder was reached.
    const fs::path folder = fs::canonical(data, ec);
    if (ec) return fail(4, "cannot resolve the data folder");
    // Without a keyring the key is kept in this file of the owner-only state folder.
    tallow::runtime::Service service(
        evidence, std::move(*store),
        std::make_unique<tallow::runtime::ModelKeys>(std::make_unique<tallow::runtime::KeyRing>(folder.string()),
                                                     folder / "review-runtime" / "model-api-key"));

    const std::string host = "127.0.0.1:" + std::to_string(*port);
    const std::string bearer = "Bearer " + credential;
    tallow::runtime::GatedServer server;
    // Not the library's default SO_REUSEPORT: a port another program holds
    // must stay refused, never shared.
    server.set_socket_options([](socket_t sock) {
        const int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // A review request carries the texts of its whole material (up to 128 MiB
    // of spans); the import route keeps its own, smaller limit.
    server.set_payload_max_length(size_t(512) << 20);
    server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
        // One Host only: a check of the first would let a second one through.
        if (req.get_header_value_count("Host") != 1 || req.get_header_value("Host") != host ||
            req.get_header_value("Origin") != rp::kOrigin) {
            problem(res, 403, "FORBIDDEN");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (same_secret(req.get_header_value("Authorization"), bearer)) {
            tallow::runtime::HeadGate::trust_current_connection();
        } else if (req.path != rp::kStatusPath) {
            problem(res, 401, "UNAUTHORIZED");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (tallow::runtime::Service::match_route(req.method, req.path) ==
            tallow::runtime::Service::RouteMatch::WrongMethod) {
            problem(res, 405, "REVIEW_SERVICE_UPGRADE_REQUIRED");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.Get(std::string(rp::kStatusPath), [&](const httplib::Request& req, httplib::Response& res) {
        const std::string challenge = req.get_header_value(std::string(rp::kChallengeHeader));
        if (challenge.empty() || challenge.size() > 64) return problem(res, 400, "INVALID_REQUEST");
        const auto proof = rp::runtime_proof(credential, *port, challenge);
        if (!proof) return problem(res, 500, "INTERNAL_ERROR");
        res.set_header(std::string(rp::kProofHeader), *proof);
        res.set_content("{\"status\":\"READY\"}", "application/json");
    });
    service.install(server);
    // Routes this service does not serve: the desktop takes them for an older
    // runtime. Refusals of the library itself (a body over its limit, a
    // malformed request) get a code as well; our own keep theirs.
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return;
        if (res.status == 404) problem(res, 404, "REVIEW_SERVICE_UPGRADE_REQUIRED");
        else if (res.status == 413) problem(res, 413, "REVIEW_TOO_LARGE");
        else if (res.status < 500) problem(res, res.status, "INVALID_REQUEST");
        else problem(res, res.status, "REVIEW_PLATFORM_ERROR");
    });

    if (!server.bind_to_port("127.0.0.1", *port)) return fail(5, "cannot listen on " + host);
    // Connections are taken by the gate: one that sends no request head
    // holds no request thread and is closed after a few seconds.
    tallow::runtime::HeadGate gate(server);
    std::atomic<bool> owner_gone{false};
    const char* stop_on_eof = std::getenv(rp::kStopOnStdinEofVar);
    if (stop_on_eof && std::strcmp(stop_on_eof, "1") == 0) {
        std::thread([&gate, &owner_gone] {
            char buf[4096];
            for (;;) {
                const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
                if (n > 0 || (n < 0 && errno == EINTR)) continue;
                break;
            }
            // No connection is taken any more; serve() returns and the process ends.
            owner_gone = true;
            gate.stop();
        }).detach();
    }
    if (!gate.serve()) return fail(5, "cannot serve on " + host);
    if (owner_gone) {
        // Other callers share a runtime with the one that launched it: a
        // request one of them sent before (a cancel, say) has done its work
        // and is answered before the process ends, so that its caller does
        // not take a done change for a lost runtime. Review streams are not
        // waited for; everything kept is on disk already.
        gate.wait_for_answers(std::chrono::seconds(2));
        service.stop_now();
    }
    return 0;
}
