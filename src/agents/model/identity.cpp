#include "agents/model/identity.hpp"

#include <cstring>
#include <unordered_map>

#include "util/json_writer.hpp"
#include "util/sha256.hpp"

namespace tallow {

namespace {

std::string_view without_zst(std::string_view path) {
    if (path.size() > 3 && path.ends_with(".zst")) path.remove_suffix(4);
    return path;
}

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
        const auto& c = std::get<CodexProjectionLocator>(*m.sourceLocator);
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

std::size_t MessageIdAssigner::DigestHash::operator()(const Sha256Digest& d) const noexcept {
    std::size_t h;
    static_assert(sizeof h <= sizeof d);
    std::memcpy(&h, d.data(), sizeof h);
    return h;
}

void MessageIdAssigner::assign(Msg& m) {
    writer_.clear();
    writer_.begin_array().string(agent_).string(path_);
    write_identity(writer_, m);
    writer_.end_array();
    hash_.update(writer_.str());
    const Sha256Digest d = hash_.finish();
    uint64_t& n = seen_[d];
    if (n == 0) {
        m.msgId = to_hex(d);
    } else {
        uint8_t counter[8];
        for (int i = 0; i < 8; ++i) counter[i] = static_cast<uint8_t>(n >> (56 - 8 * i));
        hash_.update(d.data(), d.size());
        hash_.update(counter, sizeof counter);
        m.msgId = to_hex(hash_.finish());
    }
    ++n;
}

void assign_message_ids(std::string_view agent, std::string_view path, std::vector<Msg>& messages) {
    MessageIdAssigner ids{std::string(agent), std::string(path)};
    ids.reserve(messages.size());
    for (Msg& m : messages) ids.assign(m);
}

}  // namespace tallow
