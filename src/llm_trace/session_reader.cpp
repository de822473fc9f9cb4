/*
 * Reads session files line by line through one interface, whether they are plain or compressed,
 * and hands their JSON records to a callback. open_session_reader picks the reader by file
 * extension, and for_each_trace_record pulls lines from it until the end or a failure.
 */
#include "llm_trace/session_reader.hpp"

#include <simdjson.h>

#include "agents/codex/storage/rollout_access.hpp"
#include "llm_trace/capture_files.hpp"
#include "util/jsonl_reader.hpp"

namespace tallow {

namespace {

class PlainSessionReader final : public SessionReader {
public:
    explicit PlainSessionReader(JsonlLineReader reader) : reader_(std::move(reader)) {}
    std::expected<std::optional<std::string_view>, std::string> next_line() override {
        std::optional<std::string_view> line = reader_.next();
        // The inner reader gives no line both at the end and on failure; its error tells the two
        // apart.
        if (!line && reader_.error()) return std::unexpected(*reader_.error());
        return line;
    }

private:
    JsonlLineReader reader_;
};

class ZstdSessionReader final : public SessionReader {
public:
    explicit ZstdSessionReader(std::unique_ptr<RolloutReader> reader) : reader_(std::move(reader)) {}
    std::expected<std::optional<std::string_view>, std::string> next_line() override {
        Result<bool> got = reader_->read_line(line_);
        if (!got) return std::unexpected(got.error());
        if (!*got) return std::nullopt;
        line_.resize(strip_line_ending(line_).size());
        // Reserved after the line ending is cut and before the view is made, since reserving may
        // move the buffer. simdjson may read this far past the text.
        line_.reserve(line_.size() + simdjson::SIMDJSON_PADDING);
        return std::string_view(line_);
    }

private:
    std::unique_ptr<RolloutReader> reader_;
    std::string line_;
};

}  // namespace

std::expected<std::unique_ptr<SessionReader>, std::string> open_session_reader(const std::filesystem::path& path) {
    // The match is exact: "a.jsonl.zst" is decompressed, while ".ZST" is read as plain text.
    if (path.extension() == ".zst") {
        auto reader = open_rollout_reader(path, true);
        if (!reader) return std::unexpected(reader.error().text);
        return std::make_unique<ZstdSessionReader>(std::move(*reader));
    }
    auto reader = JsonlLineReader::open(path.string(), JsonlLineReader::Utf8::PassBytes);
    if (!reader) return std::unexpected(reader.error());
    return std::make_unique<PlainSessionReader>(std::move(*reader));
}

std::expected<void, std::string> for_each_trace_record(
    SessionReader& reader, const std::function<void(uint64_t, simdjson::dom::element)>& fn) {
    // Shared by the calls on one thread to reuse its buffers. Parsing the next line invalidates
    // the element given to `fn`, so `fn` must not keep it or start another such reading on this
    // thread.
    thread_local simdjson::dom::parser parser;
    for (uint64_t index = 0;; ++index) {
        auto line = reader.next_line();
        if (!line) return std::unexpected(line.error());
        if (!*line) return {};
        if (auto rec = parse_trace_line(parser, index, **line)) fn(rec->number, rec->value);
    }
}

}  // namespace tallow
