/*
 * Builds the JSON line for one prompt by cutting the text at the image placeholders. It first
 * looks up where each placeholder occurs, then walks those places from left to right to make a
 * list of text and image items, and writes the JSON last, since images without a place must
 * precede all text. The items point into the arguments and copy nothing.
 */
#include "agents/model/input_line.hpp"

#include <algorithm>
#include <cstddef>

#include "util/json_writer.hpp"

namespace tallow {

namespace {

// One content item before it is written: a stretch of text, or an image.
struct Item {
    std::string_view text;
    const InputImage* image = nullptr;
};

}  // namespace

std::string user_input_line(std::string_view text, const std::vector<InputImage>& images) {
    struct Placement {
        size_t at;
        size_t image;
    };
    std::vector<Placement> placements;
    for (size_t i = 0; i < images.size(); ++i) {
        if (!images[i].inlinePlaceholder) continue;
        const size_t at = text.find(*images[i].inlinePlaceholder);
        if (at != std::string_view::npos) placements.push_back({at, i});
    }
    // A stable sort keeps list order for equal positions, so of two images naming the same token
    // the earlier one gets it.
    std::stable_sort(placements.begin(), placements.end(),
                     [](const Placement& a, const Placement& b) { return a.at < b.at; });

    std::vector<Item> items;
    std::vector<bool> placed(images.size(), false);
    size_t cursor = 0;
    for (const Placement& p : placements) {
        // A placeholder found inside text already used (a second image naming
        // the same token) leaves its image unplaced.
        if (p.at < cursor) continue;
        if (p.at > cursor) items.push_back({text.substr(cursor, p.at - cursor)});
        const InputImage& image = images[p.image];
        items.push_back({{}, &image});
        // An empty placeholder is found at position 0, which puts its image at the start without
        // an empty text item.
        if (!image.inlinePlaceholder->empty()) items.push_back({*image.inlinePlaceholder});
        placed[p.image] = true;
        // For "see [Image #1] now" the token starts at 4 and the cursor moves to 14, giving "see
        // ", the image, "[Image #1]" and " now".
        cursor = p.at + image.inlinePlaceholder->size();
    }
    if (cursor < text.size()) items.push_back({text.substr(cursor)});

    auto write_image = [](JsonWriter& w, const InputImage& image) {
        w.begin_object().key("type").string("image").key("source").begin_object();
        w.key("type").string("base64").key("media_type").string(image.mediaType).key("data").string(image.data);
        w.end_object().end_object();
    };
    JsonWriter w;
    w.begin_object().key("type").string("user").key("message").begin_object();
    w.key("role").string("user").key("content").begin_array();
    for (size_t i = 0; i < images.size(); ++i)
        if (!placed[i]) write_image(w, images[i]);
    for (const Item& item : items) {
        if (item.image)
            write_image(w, *item.image);
        else
            w.begin_object().key("type").string("text").key("text").string(item.text).end_object();
    }
    w.end_array().end_object().end_object();
    return w.take();
}

}  // namespace tallow
