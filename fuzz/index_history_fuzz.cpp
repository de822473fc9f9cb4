// Lines of Codex's title index and items of its paginated history, from any
// bytes. The whole input is the home's "session_index.jsonl", read by the
// index reader and by a listing and a read that take titles from it; each of
// its lines is also one paginated-history item, turned into a message and
// written out as the reply would be.
#include <cstddef>
#include <cstdint>
#include <string>

#include "agents/codex/storage/history_items.hpp"
#include "agents/codex/storage/title_index.hpp"
#include "agents/model/transcript_json.hpp"
#include "fuzz_home.hpp"
#include "util/json_writer.hpp"

namespace {

constexpr const char* kRollout =
    ".codex/sessions/2026/01/02/rollout-2026-01-02T03-04-05-019c0000-0000-7000-8000-000000000001.jsonl";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto& home = tmfuzz::Home::get();
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    static const std::string rollout =
        home.write(kRollout,
                   R"({"timestamp":"2026-01-02T03:04:05.000Z","type":"session_meta","payload":{"id":"019c0000-0000-7000-8000-000000000001","cwd":"/w"}})"
                   "\n"
                   R"({"timestamp":"2026-01-02T03:04:06.000Z","type":"event_msg","payload":{"type":"user_message","message":"hello"}})"
                   "\n")
            .string();
    home.write(".codex/session_index.jsonl", bytes);
    (void)tallow::read_session_index(home.codex());

    simdjson::dom::parser parser;
    size_t start = 0;
    while (start < bytes.size()) {
        size_t end = bytes.find('\n', start);
        if (end == std::string_view::npos) end = bytes.size();
        simdjson::padded_string line(bytes.substr(start, end - start));
        simdjson::dom::element item;
        if (!parser.parse(line).get(item)) {
            if (auto msg = tallow::projection_item_message(item)) {
                tallow::JsonWriter w;
                tallow::write_json(w, *msg);
                tmfuzz::require_json(w.str(), true);
            }
        }
        start = end + 1;
    }

    home.list("codex");
    bool ok = false;
    const std::string r = home.call("read_session", nlohmann::json{{"agent", "codex"}, {"path", rollout}}, &ok);
    tmfuzz::require_json(r, ok);
    return 0;
}
