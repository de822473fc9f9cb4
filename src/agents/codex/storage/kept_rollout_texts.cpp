#include "agents/codex/storage/kept_rollout_texts.hpp"

#include <algorithm>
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
// for, which has nothing after it), the guard, then the texts. A guard's
// first byte tells its kind, and its length follows from its bytes: 'n' no
// title index entry; 'e' an entry, its time's presence and value and its
// name's length and bytes; 's' a stamp of the databases, its 8 bytes.
void append_u64(std::string& out, uint64_t v) {
    char bytes[8];
    std::memcpy(bytes, &v, 8);
    out.append(bytes, 8);
}

}  // namespace

std::string title_entry_guard(const SessionIndexEntry* entry) {
    if (!entry) return "n";
    std::string out = "e";
    out += entry->updated_at ? '1' : '0';
    append_u64(out, static_cast<uint64_t>(entry->updated_at.value_or(0)));
    append_u64(out, entry->thread_name.size());
    out += entry->thread_name;
    return out;
}

std::string database_guard(uint64_t stamp) {
    std::string out = "s";
    append_u64(out, stamp);
    return out;
}

bool holds_rollout_texts(std::string_view path, const FileState& state) {
    return store().holds(text_path_cache_key(path), state);
}

std::optional<KeptRolloutTexts> kept_rollout_texts(std::string_view path, const FileState& state,
                                                   std::string_view guard) {
    // The texts are looked at where the kept file holds them: most do not
    // hold the query, and copying each out cost more than the look.
    std::optional<KeptBytes> kept = store().find_bytes(text_path_cache_key(path), state);
    if (!kept || kept->bytes.empty()) return std::nullopt;
    const std::string_view value = kept->bytes;
    if (value.substr(1, guard.size()) != guard) return std::nullopt;
    if (value[0] == 'x') return KeptRolloutTexts{true, {}, nullptr};
    if (value[0] != 't') return std::nullopt;
    return KeptRolloutTexts{false, value.substr(std::min(value.size(), 1 + guard.size())), std::move(kept->holder)};
}

std::optional<std::vector<SearchTextEntry>> kept_texts_holding(const KeptRolloutTexts& kept, std::string_view q) {
    if (kept.too_large) return std::nullopt;
    const std::optional<bool> holds = packed_texts_hold(kept.packed, q);
    if (!holds) return std::nullopt;
    if (!*holds) return std::vector<SearchTextEntry>{};
    return unpack_search_texts(kept.packed);
}

void keep_rollout_texts(std::string_view path, const FileState& state, std::string_view guard,
                        const std::vector<SearchTextEntry>& texts) {
    std::string value = "t";
    value += guard;
    value += pack_search_texts(texts);
    if (value.size() > kMostTexts) value = "x" + std::string(guard);
    store().put(text_path_cache_key(path), state, std::move(value));
}

void keep_rollout_unasked(std::string_view path, const FileState& state) {
    const std::string key = text_path_cache_key(path);
    if (!store().holds(key, state)) store().put(key, state, "u");
}

void save_kept_rollout_texts() { store().save(); }

void reload_kept_rollout_texts() { store().reload(); }

}  // namespace tallow
