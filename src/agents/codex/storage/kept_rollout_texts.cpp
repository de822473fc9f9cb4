#include "agents/codex/storage/kept_rollout_texts.hpp"

#include <cstring>

#include "util/kept_file_blobs.hpp"

namespace tallow {

namespace {

// Texts over 8 MiB are not kept: a mark stands for them, so that a later
// search reads the file as before rather than whole again to keep them.
constexpr uint64_t kMostTexts = uint64_t{8} << 20;

KeptFileBlobs& store() {
    static KeptFileBlobs s("codex-texts-v1.bin", uint64_t{64} << 20, kMostTexts);
    return s;
}

// A record's value: a kind byte ('t' texts, 'x' too large, 'u' not asked
// for, which has nothing after it), the title index
// entry it was read under (a byte: 'n' none, 'e' an entry; for an entry its
// time's presence and value and its name's length and bytes), then the texts.
void append_u64(std::string& out, uint64_t v) {
    char bytes[8];
    std::memcpy(bytes, &v, 8);
    out.append(bytes, 8);
}

std::string entry_guard(const SessionIndexEntry* entry) {
    if (!entry) return "n";
    std::string out = "e";
    out += entry->updated_at ? '1' : '0';
    append_u64(out, static_cast<uint64_t>(entry->updated_at.value_or(0)));
    append_u64(out, entry->thread_name.size());
    out += entry->thread_name;
    return out;
}

}  // namespace

bool holds_rollout_texts(std::string_view path, const FileState& state) {
    return store().holds(text_path_cache_key(path), state);
}

std::optional<KeptRolloutTexts> kept_rollout_texts(std::string_view path, const FileState& state,
                                                   const SessionIndexEntry* entry) {
    std::optional<std::string> value = store().find(text_path_cache_key(path), state);
    if (!value || value->empty()) return std::nullopt;
    const std::string guard = entry_guard(entry);
    if (value->compare(1, guard.size(), guard) != 0) return std::nullopt;
    if ((*value)[0] == 'x') return KeptRolloutTexts{true, {}};
    if ((*value)[0] != 't') return std::nullopt;
    return KeptRolloutTexts{false, value->substr(1 + guard.size())};
}

void keep_rollout_texts(std::string_view path, const FileState& state, const SessionIndexEntry* entry,
                        const std::vector<SearchTextEntry>& texts) {
    const std::string guard = entry_guard(entry);
    std::string value = "t" + guard + pack_search_texts(texts);
    if (value.size() > kMostTexts) value = "x" + guard;
    store().put(text_path_cache_key(path), state, std::move(value));
}

void keep_rollout_unasked(std::string_view path, const FileState& state) {
    const std::string key = text_path_cache_key(path);
    if (!store().holds(key, state)) store().put(key, state, "u");
}

void save_kept_rollout_texts() { store().save(); }

void reload_kept_rollout_texts() { store().reload(); }

}  // namespace tallow
