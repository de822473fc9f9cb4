#include "agents/model/transcript.hpp"

namespace tallow {

Block new_block(std::string kind, std::string text) {
    Block b;
    b.kind = std::move(kind);
    b.text = std::move(text);
    return b;
}

Block image_block(std::string src) {
    Block b;
    b.kind = "image";
    b.imageSrc = std::move(src);
    return b;
}

}  // namespace tallow
