// The application context the program carries compiled in: its identity, the
// one window "main", the content security policy of its pages and the table of
// embedded web assets, with the page-request algorithm both backends serve.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shell/web_assets.hpp"

namespace tallow {

inline constexpr std::string_view kProductName = "Tallowmere";
inline constexpr std::string_view kAppVersion = "0.1.0";
inline constexpr std::string_view kAppIdentifier = "dev.tallowmere.desktop";
// The origin the desktop window serves its pages and IPC from.
inline constexpr std::string_view kAppOrigin = "tallowmere://localhost";

struct WindowConfig {
    std::string label = "main";
    std::string page = "index.html";
    std::string title = "Tallowmere";
    int width = 1360, height = 850;
    int min_width = 880, min_height = 560;
    bool visible = true, focused = true, resizable = true, decorations = true;
    bool maximizable = true, minimizable = true, closable = true;
    bool file_drop = true;
};

struct AppContext {
    WindowConfig window;
    std::unordered_map<std::string_view, const PackedAsset*> assets;
    std::vector<std::string> script_hashes;
};

// Builds the context from the compiled-in tables (run on the 8 MiB start-up thread).
AppContext build_app_context();

// The policy of every HTML response. connect_src names where the page may send
// IPC; nonce (when not empty) admits the one script the shell itself injects.
std::string content_security_policy(const AppContext& ctx, std::string_view connect_src, std::string_view nonce);

struct PageOptions {
    std::string connect_src;     // kAppOrigin in the window, "'self'" in the browser
    std::string injected_script; // the shell's script bridge, put first in <head>
};

struct PageResponse {
    std::string key;  // the asset that answered
    std::string content_type;
    std::string body;
    std::string csp;  // set for HTML responses only
};

// Serves one page request: the URL path (without query) to the asset that
// answers it, with the fallbacks that make every unknown path the page itself.
// Empty only when web/dist held no "index.html" at build time.
std::optional<PageResponse> serve_page_request(const AppContext& ctx, std::string_view url_path,
                                               const PageOptions& opts);

// The two halves of serve_page_request: the asset that answers a URL path
// (null as above), and its response.
const PackedAsset* find_page_asset(const AppContext& ctx, std::string_view url_path);
PageResponse page_response(const AppContext& ctx, const PackedAsset& asset, const PageOptions& opts);

// The content type serve_page_request gives an asset, without decoding it whole.
std::string asset_content_type(const PackedAsset& asset);

// Decompressed bytes of one asset.
std::string unpack_asset(const PackedAsset& asset);

std::string content_type_for(std::string_view key, std::string_view bytes);
std::string percent_decode(std::string_view s);

}  // namespace tallow
