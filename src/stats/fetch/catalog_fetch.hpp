// The HTTPS transfer of a price catalogue. Kept out of the statistics library
// so that programs without a network client (the one-shot call worker, which
// links its own copy of libcrypto) do not load one.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tallow {

// GET base + path with a 20-second limit on the whole request, no redirect
// followed, certificates checked against the system's store and gzip accepted.
// `base` is "https://host[:port]", or "http://" for a literal loopback address
// only. Gives the decoded body (at most 32 MiB) or the failure's detail:
// "network: …", "unexpected HTTP N", "read body: …", "pricing response too
// large".
std::expected<std::string, std::string> fetch_catalog(const std::string& base, std::string_view path);

// Hands fetch_catalog to the price refresh.
void use_network_catalog_fetch();

}  // namespace tallow
