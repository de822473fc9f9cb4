/*
 * Takes a page address apart by hand, left to right, and stops with false at the first part that
 * differs from the header's constants. Path, query and fragment are cut off before the host is
 * compared.
 */
#include "app/request_checks.hpp"

#include "util/text.hpp"

namespace tallow {

bool is_trusted_main_window(const CallingWindow& window) {
    if (window.label != kMainWindowLabel || !window.url) return false;
    std::string_view url = *window.url;
    size_t colon = url.find(':');
    if (colon == std::string_view::npos || !iequals_ascii(url.substr(0, colon), kAppScheme)) return false;
    std::string_view rest = url.substr(colon + 1);
    if (!rest.starts_with("//")) return false;
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // What precedes the last '@' is no part of the host: "localhost@other" leaves "other".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    if (size_t port_colon = authority.rfind(':'); port_colon != std::string_view::npos) {
        // This scheme has no default port: any port given makes another origin.
        if (port_colon + 1 != authority.size()) return false;
        host = authority.substr(0, port_colon);
    }
    return host == kAppHost;
}

}  // namespace tallow
