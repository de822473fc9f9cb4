// The review runtime's routes behind the start-up checks of main.cpp: review
// model settings and the connection test, evidence import, preview, material
// and background of a capture, review runs with their progress stream, cancel
// and resume, reports and history, and benchmark comparisons.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace httplib {
class Server;
}

namespace tallow::runtime {

class Store;
class Reviews;
class ModelKeys;

class Service {
public:
    // `evidence` is the data folder's "evidence" folder (snapshots go in
    // there); `store` is already open; `keys` holds the model's API key. A
    // key that an older runtime left in the clear in `store` moves into
    // `keys` here, and a key kept in the file moves into a keyring that
    // answers now.
    Service(std::filesystem::path evidence, std::unique_ptr<Store> store, std::unique_ptr<ModelKeys> keys);
    ~Service();

    void install(httplib::Server& server);

    // Whether a request names one of the service's routes, and with one of
    // its methods.
    enum class RouteMatch { Unknown, Allowed, WrongMethod };
    static RouteMatch match_route(const std::string& method, const std::string& path);

    // Marks every run still going "INTERRUPTED" and ends the process at once
    // with status 0; nothing is written after the mark.
    [[noreturn]] void stop_now();

private:
    std::unique_ptr<Store> store_;
    std::unique_ptr<ModelKeys> keys_;
    std::unique_ptr<Reviews> reviews_;
};

}  // namespace tallow::runtime
