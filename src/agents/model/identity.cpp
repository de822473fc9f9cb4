/*
 * Hashes a JSON identity for each message and numbers the repeats, so that equal identities still
 * end in different ids. Digests are appended to seen_, slots_ indexes them by linear probing, and
 * repeats_ counts duplicates. A digest must stand at seen_[counted_] before count_next() runs,
 * which alone advances counted_. Single messages go through assign; assign_all hashes a batch in
 * parallel, then counts it in order.
 */
#include "agents/model/identity.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>

#include "util/json_writer.hpp"
#include "util/parallel_ranges.hpp"
#include "util/sha256.hpp"

namespace tallow {

namespace {

// Lets a line keep its identity when its file is compressed: a.jsonl and a.jsonl.zst both give
// a.jsonl.
std::string_view without_zst(std::string_view path) {
    if (path.size() > 3 && path.ends_with(".zst")) path.remove_suffix(4);
    return path;
}

// The first source that applies wins: a non-empty uuid, then, without a locator, the derived
// fields, then the locator. The leading tag keeps the kinds apart, and null holds the place of a
// missing time or block.
void write_identity(JsonWriter& w, const Msg& m) {
    w.begin_array();
    if (m.uuid && !m.uuid->empty()) {
        w.string("native").string(*m.uuid);
    } else if (!m.sourceLocator) {
        w.string("derived").string(m.role);
        if (m.timestamp) w.string(*m.timestamp); else w.null();
        if (!m.blocks.empty()) w.string(m.blocks.front().kind); else w.null();
    } else if (const auto* j = std::get_if<JsonlLocator>(&*m.sourceLocator)) {
        w.string("line").string(without_zst(j->path)).uint(j->line);
    } else if (const auto* z = std::get_if<ZstdJsonlLocator>(&*m.sourceLocator)) {
        w.string("line").string(without_zst(z->path)).uint(z->line);
    } else {
        // std::get throws on any other alternative, so a new locator type needs its own branch
        // above.
        const auto& c = *std::get<Boxed<CodexProjectionLocator>>(*m.sourceLocator);
        w.string("projection").string(c.threadId).string(c.itemId).int64(c.ordinal);
    }
    w.end_array();
}

}  // namespace

std::string message_identity_text(std::string_view agent, std::string_view path, const Msg& m) {
    JsonWriter w;
    w.begin_array().string(agent).string(path);
    write_identity(w, m);
    w.end_array();
    return w.take();
}

namespace {

constexpr uint32_t kFree = UINT32_MAX;

size_t digest_hash(const Sha256Digest& d) {
    size_t h;
    static_assert(sizeof h <= sizeof d);
    std::memcpy(&h, d.data(), sizeof h);
    return h;
}

}  // namespace

void MessageIdAssigner::grow(size_t slots) {
    std::vector<uint32_t> bigger(slots, kFree);
    const size_t mask = slots - 1;
    for (uint32_t i = 0; i < counted_; ++i) {
        // Stopping at an equal digest leaves the slot on its first place, the key that repeats_
        // uses.
        size_t at = digest_hash(seen_[i]) & mask;
        while (bigger[at] != kFree && seen_[bigger[at]] != seen_[i]) at = (at + 1) & mask;
        if (bigger[at] == kFree) bigger[at] = i;
    }
    slots_ = std::move(bigger);
}

void MessageIdAssigner::make_room(size_t n) {
    if (n <= room_) return;
    const size_t room = std::max(n, 2 * room_);
    // Plain new[] skips the filling that make_unique would do; only the first counted_ entries
    // carry over.
    std::unique_ptr<Sha256Digest[]> bigger(new Sha256Digest[room]);
    if (counted_ > 0) std::memcpy(bigger.get(), seen_.get(), counted_ * sizeof(Sha256Digest));
    seen_ = std::move(bigger);
    room_ = room;
}

void MessageIdAssigner::reserve(size_t n) {
    make_room(n);
    // n is the total, not an addition: 1000 identities get 2048 slots.
    size_t slots = 1024;
    while (slots < 2 * n) slots *= 2;
    if (slots > slots_.size()) grow(slots);
}

uint64_t MessageIdAssigner::count_next() {
    // At most half full, so that probes stay short.
    if ((counted_ + 1) * 2 > slots_.size()) grow(slots_.empty() ? 1024 : slots_.size() * 2);
    const size_t mask = slots_.size() - 1;
    const Sha256Digest& d = seen_[counted_];
    size_t at = digest_hash(d) & mask;
    while (slots_[at] != kFree) {
        if (seen_[slots_[at]] == d) {
            ++counted_;
            // The first sighting took a slot and returned 0; the second inserts 1, returns it and
            // stores 2, and the third returns 2.
            uint64_t& n = repeats_.try_emplace(slots_[at], 1).first->second;
            return n++;
        }
        at = (at + 1) & mask;
    }
    slots_[at] = static_cast<uint32_t>(counted_++);
    return 0;
}

namespace {

// The file of a message read from a line, or none.
const SharedText* line_file(const Msg& m) {
    // Must choose as write_identity does: a message with a uuid is not identified by its line.
    if ((m.uuid && !m.uuid->empty()) || !m.sourceLocator) return nullptr;
    if (const auto* j = std::get_if<JsonlLocator>(&*m.sourceLocator)) return &j->path;
    if (const auto* z = std::get_if<ZstdJsonlLocator>(&*m.sourceLocator)) return &z->path;
    return nullptr;
}

uint64_t line_of(const Msg& m) {
    if (const auto* j = std::get_if<JsonlLocator>(&*m.sourceLocator)) return j->line;
    return std::get<ZstdJsonlLocator>(*m.sourceLocator).line;
}

Sha256Digest identity_digest(JsonWriter& w, Sha256& hash, std::string_view agent, std::string_view path, const Msg& m) {
    w.clear();
    w.begin_array().string(agent).string(path);
    write_identity(w, m);
    w.end_array();
    hash.update(w.str());
    return hash.finish();
}

}  // namespace

// The messages of a read mostly come from lines of one file: their identity
// texts differ only in the line number at the end. The hash state after the
// text before that number is kept for the last file seen, so each such message
// hashes a few bytes instead of writing and hashing both paths again.
Sha256Digest MessageIdAssigner::LineHasher::digest(std::string_view agent, std::string_view path, const Msg& m) {
    const SharedText* file = line_file(m);
    if (!file) return identity_digest(writer, hash, agent, path, m);
    // Only the file is compared, so one LineHasher must always be given the same agent and path.
    if (!prefix_file || std::string_view(*prefix_file) != std::string_view(*file)) {
        writer.clear();
        writer.begin_array().string(agent).string(path);
        writer.begin_array().string("line").string(without_zst(*file));
        prefix = Sha256();
        prefix.update(writer.str());
        prefix.update(",", 1);
        prefix_file = *file;
    }
    char tail[32];
    auto end = std::to_chars(tail, tail + sizeof tail, line_of(m)).ptr;
    *end++ = ']';
    *end++ = ']';
    // Works on a copy, leaving prefix ready for the file's next line.
    hash.copy_state(prefix);
    hash.update(tail, static_cast<size_t>(end - tail));
    return hash.finish();
}

namespace {

// The identity of the n-th repeat (n from 1) of digest `d`.
Sha256Digest repeat_digest(Sha256& hash, const Sha256Digest& d, uint64_t n) {
    uint8_t counter[8];
    // Highest byte first on every platform: n = 258 ends in the bytes 1, 2.
    for (int i = 0; i < 8; ++i) counter[i] = static_cast<uint8_t>(n >> (56 - 8 * i));
    hash.update(d.data(), d.size());
    hash.update(counter, sizeof counter);
    return hash.finish();
}

}  // namespace

void MessageIdAssigner::assign(Msg& m) {
    make_room(counted_ + 1);
    // The reference outlives count_next(), which may reallocate slots_ but never seen_.
    const Sha256Digest& d = seen_[counted_] = lines_.digest(agent_, path_, m);
    const uint64_t n = count_next();
    m.msgId = n == 0 ? d : repeat_digest(hash_, d, n);
}

void MessageIdAssigner::assign_all(std::vector<Msg>& messages) {
    // Each message's identity is hashed on its own, so the digests and their
    // hex texts are made in parallel; only numbering the repeats runs in order.
    const size_t count = messages.size();
    const size_t first = counted_;
    // Must precede taking the pointer: growing seen_ later would move the array the threads write
    // into.
    reserve(first + count);
    Sha256Digest* digests = seen_.get() + first;
    for_ranges(count, [&](size_t begin, size_t end) {
        // One per range, as its writer and hash change with each message.
        LineHasher lines;
        for (size_t i = begin; i < end; ++i) digests[i] = lines.digest(agent_, path_, messages[i]);
    });
    std::vector<std::pair<size_t, Sha256Digest>> repeated;
    // counted_ advances with i, so each call looks at digests[i]. Repeat ids are kept aside
    // because seen_ must hold the plain identities for later comparisons.
    for (size_t i = 0; i < count; ++i)
        if (const uint64_t n = count_next(); n > 0) repeated.emplace_back(i, repeat_digest(hash_, digests[i], n));
    for_ranges(count, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) messages[i].msgId = digests[i];
    });
    for (const auto& [i, d] : repeated) messages[i].msgId = d;
}

void assign_message_ids(std::string_view agent, std::string_view path, std::vector<Msg>& messages) {
    MessageIdAssigner(std::string(agent), std::string(path)).assign_all(messages);
}

}  // namespace tallow
