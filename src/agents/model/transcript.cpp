/*
 * Keeps a message id either as text or as a 32-byte digest, with size, text and comparison all
 * answering for the text form, and builds text and image blocks.
 */
#include "agents/model/transcript.hpp"

namespace tallow {

MessageId::MessageId(std::string_view text) {
    if (auto d = from_hex(text)) v_ = *d;
    else v_ = std::string(text);
}

std::size_t MessageId::size() const {
    if (const auto* t = std::get_if<std::string>(&v_)) return t->size();
    return 2 * sizeof(Sha256Digest);
}

// The view points into `room` for a digest and into this id otherwise, so both must outlive it.
std::string_view MessageId::text(char (&room)[64]) const {
    if (const auto* t = std::get_if<std::string>(&v_)) return *t;
    write_hex(std::get<Sha256Digest>(v_), room);
    return {room, sizeof room};
}

std::string MessageId::str() const {
    char room[64];
    return std::string(text(room));
}

bool operator==(const MessageId& a, std::string_view b) {
    char room[64];
    return a.text(room) == b;
}

const BlockRare& BlockRareBox::none() {
    static const BlockRare nothing;
    return nothing;
}

Block new_block(std::string kind, std::string text) {
    Block b;
    b.kind = std::move(kind);
    b.text = std::move(text);
    return b;
}

Block image_block(std::string src) {
    Block b;
    b.kind = "image";
    b.rare().imageSrc = std::move(src);
    return b;
}

}  // namespace tallow
