// The body that starts or resumes a review run: the desktop writes it and the
// review runtime reads it, so both sides hold the same fields.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace tallow {

struct ReviewRequest {
    std::string captureId;
    uint64_t modelVersion = 0;
    std::string promptVersion;
    std::string requestId;
    bool resume = false;
    std::optional<std::string> question;
    std::map<std::string, std::string> texts;
};

}  // namespace tallow
