// What a search looks for in a session: the searchable text of each user
// message, with its place in the session's message list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/model/transcript.hpp"

namespace tallow {

// The searchable text of one user message.
struct SearchTextEntry {
    uint64_t index = 0;  // position in the read_session list, from 0
    InlineText uuid;
    std::string text;
};

// The searchable texts of a session, or of its first messages only.
struct SearchTexts {
    std::vector<SearchTextEntry> entries;
    bool complete = true;
};

// A user message's question-and-answer pairs and text blocks, joined by line
// feeds; none for another role or an empty text.
std::optional<std::string> searchable_text(const Msg& message);

// The entries of a session: one per user message with a searchable text.
std::vector<SearchTextEntry> search_text_entries(const std::vector<Msg>& messages);

// The entries as bytes that unpack_search_texts gives back exactly, for a
// store of them outside the process.
std::string pack_search_texts(const std::vector<SearchTextEntry>& entries);
// The entries packed there; none when the bytes are not such a list.
std::optional<std::vector<SearchTextEntry>> unpack_search_texts(std::string_view packed);
// Whether a text of the packed entries holds the prepared query `q`, without
// unpacking them; none when the bytes are not such a list.
std::optional<bool> packed_texts_hold(std::string_view packed, std::string_view q);

// Whether the lower-cased text holds the prepared query `q`; for a query of
// ASCII alone, without lowering the text through the Unicode library.
bool lowered_contains(std::string_view text, std::string_view q);

// Where the prepared query `q` first stands in the text's full lower case,
// counted in characters of that lower case; none when it does not.
std::optional<size_t> lowered_find(std::string_view text, std::string_view q);

}  // namespace tallow
