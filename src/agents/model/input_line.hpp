// The line a running agent that reads JSON user messages line by line would be
// sent for one user text with its attached images. Nothing sends it yet.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallow {

// One attached image: its media type, its bytes in base64, and the token in the
// user's text that marks where it belongs.
struct InputImage {
    std::string mediaType;
    std::string data;
    std::optional<std::string> inlinePlaceholder;
};

// {"type":"user","message":{"role":"user","content":[...]}} without a line
// feed. Images whose placeholder occurs in the text sit where it first occurs,
// followed by the placeholder as text; every other image goes before all text,
// in list order.
std::string user_input_line(std::string_view text, const std::vector<InputImage>& images);

}  // namespace tallow
