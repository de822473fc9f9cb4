// The folder a program lies in, for finding the programs installed beside it.
#pragma once

#include <limits.h>
#include <unistd.h>

#include <string>

namespace tallow {

// With a trailing slash; empty or relative when the system does not say.
inline std::string own_folder(const char* argv0) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string self = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string(argv0 ? argv0 : "");
    const size_t slash = self.rfind('/');
    return slash == std::string::npos ? std::string() : self.substr(0, slash + 1);
}

}  // namespace tallow
