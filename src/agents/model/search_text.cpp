#include "agents/model/search_text.hpp"

namespace tallow {

std::optional<std::string> searchable_text(const Msg& m) {
    if (m.role != "user") return std::nullopt;
    std::string text;
    auto add = [&text](std::string_view part) {
        if (!text.empty()) text += '\n';
        text.append(part);
    };
    for (const Block& b : m.blocks) {
        if (b.questionReply) {
            add(b.questionReply->question);
            text += '\n';
            text.append(b.questionReply->answer);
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

}  // namespace tallow
