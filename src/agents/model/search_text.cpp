#include "agents/model/search_text.hpp"

#include <algorithm>

#include "util/text.hpp"

namespace tallow {

std::optional<std::string> searchable_text(const Msg& m) {
    if (m.role != "user") return std::nullopt;
    std::string text;
    auto add = [&text](std::string_view part) {
        if (!text.empty()) text += '\n';
        text.append(part);
    };
    for (const Block& b : m.blocks) {
        if (b.questionReply()) {
            add(b.questionReply()->question);
            text += '\n';
            text.append(b.questionReply()->answer);
        } else if (b.kind == "text" && b.text) {
            add(*b.text);
        }
    }
    if (text.empty()) return std::nullopt;
    return text;
}

std::vector<SearchTextEntry> search_text_entries(const std::vector<Msg>& messages) {
    std::vector<SearchTextEntry> entries;
    for (size_t i = 0; i < messages.size(); ++i)
        if (auto text = searchable_text(messages[i])) entries.push_back({i, messages[i].uuid, std::move(*text)});
    return entries;
}

bool lowered_contains(std::string_view text, std::string_view q) {
    if (!std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return unicode_lower(text).find(q) != std::string::npos;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::search(text.begin(), text.end(), q.begin(), q.end(),
                       [&](char t, char n) { return lower(t) == n; }) != text.end() || q.empty();
}

}  // namespace tallow
