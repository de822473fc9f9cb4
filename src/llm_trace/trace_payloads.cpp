/*
 * Finds the JSON document a trace reference points to. Under schema version 1 the reference names
 * a file in the bundle; under version 3 it names a numbered zstd shard and an id inside it. A
 * shard is decoded whole, indexed by id and put in the caller's cache, so further payloads from it
 * cost a lookup and a parse. Failures come back as null without a reason. Nothing here locks the
 * cache, so two threads must not use one at the same time.
 */
#include "llm_trace/trace_payloads.hpp"

#include <zstd.h>

#include <algorithm>

#include <cstdio>
#include <cstring>

#include "util/json_member.hpp"
#include "util/text.hpp"

namespace tallow {

namespace {

struct DCtxFree {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// The whole shard file, at most kCaptureFileLimit bytes of it.
std::optional<std::string> read_shard_file(RegularFile& file) {
    std::string data;
    const uint64_t size = std::min<uint64_t>(static_cast<uint64_t>(file.st.st_size), kCaptureFileLimit);
    data.resize(size);
    uint64_t got = 0;
    if (!pread_fully(file.fd.get(), data.data(), size, 0, got)) return std::nullopt;
    // Fewer bytes may have been read than asked for, as when the file was cut after its size was
    // taken; the unread zeros must not reach the decoder.
    data.resize(got);
    return data;
}

// Decodes every frame; a stream cut inside its last frame keeps what was
// decoded before the cut. None on any other decoding error or past the limit.
std::optional<std::string> decode_shard(std::string_view input) {
    std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
    // Limits the memory a frame can demand: one that declares a larger window makes decoding fail.
    if (!dctx || ZSTD_isError(ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, kShardWindowLog)))
        return std::nullopt;
    std::string out;
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    const std::size_t step = ZSTD_DStreamOutSize();
    while (in.pos < in.size) {
        const std::size_t at = out.size();
        // One byte past the limit tells an oversized shard from a full one.
        const std::size_t room = std::min<uint64_t>(step, kShardDecodedLimit + 1 - at);
        // The output already holds one byte more than the limit while input is left, so the shard
        // is oversized.
        if (room == 0) return std::nullopt;
        out.resize(at + room);
        ZSTD_outBuffer o{out.data() + at, room, 0};
        const std::size_t ret = ZSTD_decompressStream(dctx.get(), &o, &in);
        out.resize(at + o.pos);
        // A nonzero result that is no error only means the frame wants more input, which is how a
        // cut stream keeps its decoded part.
        if (ZSTD_isError(ret)) return std::nullopt;
        if (o.pos == 0 && in.pos == in.size) break;
    }
    // Flush what the decoder still holds for input it has consumed.
    for (;;) {
        const std::size_t at = out.size();
        const std::size_t room = std::min<uint64_t>(step, kShardDecodedLimit + 1 - at);
        // Leaves with limit + 1 bytes in the output, which the size check after the loop refuses.
        if (room == 0) break;
        out.resize(at + room);
        ZSTD_outBuffer o{out.data() + at, room, 0};
        const std::size_t ret = ZSTD_decompressStream(dctx.get(), &o, &in);
        out.resize(at + o.pos);
        if (ZSTD_isError(ret)) return std::nullopt;
        if (o.pos == 0) break;
    }
    if (out.size() > kShardDecodedLimit) return std::nullopt;
    return out;
}

// Starts at the last byte, the most significant: bytes 34 12 (hex) give 0x12, then 0x1234. The
// unsigned cast stops bytes from 0x80 up from being sign-extended.
uint64_t read_le(const char* p, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

std::shared_ptr<const DecodedShard> decode_shard_file(const std::filesystem::path& bundle, uint64_t shard) {
    auto file = open_within_root(bundle, shard_file_name(shard));
    if (!file) return nullptr;
    auto input = read_shard_file(*file);
    if (!input) return nullptr;
    auto bytes = decode_shard(*input);
    if (!bytes) return nullptr;
    auto next = std::make_shared<DecodedShard>();
    std::size_t pos = 0;
    const std::size_t size = bytes->size();
    // Each record is a 2-byte id length, an 8-byte body length, the id and the body. With lengths
    // 3 and 20 at position 0, the id starts at 10, the body covers 13 up to 33, and the next
    // record starts at 33.
    while (size - pos >= 10) {
        const uint64_t idLen = read_le(bytes->data() + pos, 2);
        const uint64_t bodyLen = read_le(bytes->data() + pos + 2, 8);
        const uint64_t left = size - pos - 10;
        // Compared by subtraction, because adding a huge body length to the id length could wrap
        // around and pass.
        if (idLen > left || bodyLen > left - idLen) break;  // the last record is incomplete
        std::string id(bytes->data() + pos + 10, idLen);
        if (!is_valid_utf8(id)) return nullptr;
        const std::size_t start = pos + 10 + idLen;
        const std::size_t end = start + bodyLen;
        // A repeated id makes the whole shard fail, since it would be unclear which body a
        // reference means.
        if (!next->index.try_emplace(std::move(id), start, end).second) return nullptr;
        pos = end;
    }
    // The index holds offsets rather than pointers, so moving the text leaves it valid.
    next->bytes = std::move(*bytes);
    return next;
}

// The shard decoded, from the cache when it was decoded before; null when it
// failed, now or before.
std::shared_ptr<const DecodedShard> load_shard(const std::filesystem::path& bundle, uint64_t shard, ShardCache& cache) {
    if (auto known = cache.shards.find(shard); known != cache.shards.end()) {
        if (known->second) {
            // kept runs from least to most recently used; a hit moves its shard to the back, away
            // from eviction.
            auto at = std::find(cache.kept.begin(), cache.kept.end(), shard);
            if (at != cache.kept.end() && std::next(at) != cache.kept.end()) {
                cache.kept.erase(at);
                cache.kept.push_back(shard);
            }
        }
        return known->second;
    }
    ++cache.decodes;
    auto decoded = decode_shard_file(bundle, shard);
    if (decoded) {
        const uint64_t size = decoded->bytes.size();
        // A shard larger than the whole budget empties the list and is still kept. Callers holding
        // an evicted shard are unaffected, as they share its ownership.
        while (!cache.kept.empty() && cache.keptBytes + size > kShardCacheBudget) {
            auto oldest = cache.shards.find(cache.kept.front());
            cache.keptBytes -= oldest->second->bytes.size();
            cache.shards.erase(oldest);
            cache.kept.pop_front();
        }
        cache.kept.push_back(shard);
        cache.keptBytes += size;
    }
    // A failure is stored as null, so it is not tried again. It is not in kept and takes none of
    // the budget.
    cache.shards.emplace(shard, decoded);
    return decoded;
}

}  // namespace

// Shard 7 gives payloads/000007.zst. Longer numbers are not cut: 20 digits make 33 characters,
// which fit the buffer.
std::string shard_file_name(uint64_t shard) {
    char name[40];
    std::snprintf(name, sizeof name, "payloads/%06llu.zst", static_cast<unsigned long long>(shard));
    return name;
}

// A negative number, a fraction or a string gives none, just as a missing key does.
std::optional<uint64_t> json_uint_at(simdjson::dom::element value, std::string_view key) {
    auto m = json_member(value, key);
    if (!m) return std::nullopt;
    if (m->is_uint64()) return uint64_t(*m);
    return std::nullopt;
}

std::unique_ptr<JsonDocument> load_trace_payload(const std::filesystem::path& bundle, uint64_t schemaVersion,
                                                 simdjson::dom::element reference, ShardCache& cache) {
    if (schemaVersion == 1) {
        auto path = json_str_at(reference, "path");
        if (!path) return nullptr;
        return read_json_within(bundle, *path);
    }
    if (schemaVersion != 3) return nullptr;
    auto shard = json_uint_at(reference, "shard");
    auto id = json_str_at(reference, "raw_payload_id");
    if (!shard || !id) return nullptr;
    auto decoded = load_shard(bundle, *shard, cache);
    if (!decoded) return nullptr;
    auto range = decoded->index.find(std::string(*id));
    if (range == decoded->index.end()) return nullptr;
    thread_local simdjson::dom::parser parser;
    auto doc = std::make_unique<JsonDocument>();
    const auto [start, end] = range->second;
    // The last argument lets simdjson copy the body into padded memory, as the next record may
    // follow it directly. The result lives in its own document, so it outlasts both the shared
    // parser and the cached shard.
    if (parser.parse_into_document(doc->doc, decoded->bytes.data() + start, end - start, true).error()) return nullptr;
    return doc;
}

}  // namespace tallow
