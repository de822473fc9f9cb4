// The search's quick byte test on any query and any file. The input is a
// query line, then the file's bytes; the first byte chooses the options. The
// scan must see every piece of the query that the bytes hold as it is (a
// miss would drop a real hit), and a file read from disk, plain or
// compressed, must give what the same bytes give in memory.
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "agents/model/raw_query_scan.hpp"
#include "agents/search.hpp"
#include "fuzz_home.hpp"
#include "util/text.hpp"

using namespace tallow;

namespace {

[[noreturn]] void fail(const char* what, const std::string& query) {
    std::fprintf(stderr, "%s for query \"%s\"\n", what, query.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return -1;
    auto& home = tmfuzz::Home::get();
    const bool joins = data[0] & 1, compressed = data[0] & 2;
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    const size_t nl = input.find('\n');
    if (nl == std::string_view::npos || nl > 4000) return -1;  // the interface sends at most 4,000 characters
    const std::string query = prepare_search_query(utf8_lossy(input.substr(0, nl)));
    const std::string_view bytes = input.substr(nl + 1);

    const RawQuery q(query, joins);
    RawScan in_memory(q);
    in_memory.add_bytes(bytes);
    // A piece holding a character that JSON must escape inside a string (a
    // control character, '"' or '\\') stands in a session file only escaped:
    // the same character raw ends the string or makes the line one that no
    // reader takes, so no hit can come from it.
    auto json_must_escape = [](const std::string& piece) {
        for (char ch : piece) {
            const auto c = static_cast<unsigned char>(ch);
            if (c < 0x20 || c == '"' || c == '\\') return true;
        }
        return false;
    };
    bool every_piece_there = !q.pieces().empty();
    for (const std::string& piece : q.pieces())
        if (json_must_escape(piece) || bytes.find(piece) == std::string_view::npos) every_piece_there = false;
    if (every_piece_there && !in_memory.all_pieces_seen()) fail("a piece the bytes hold was not seen", query);

    std::string stored(bytes);
    if (compressed) {
        std::string packed(ZSTD_compressBound(bytes.size()), '\0');
        const size_t n = ZSTD_compress(packed.data(), packed.size(), bytes.data(), bytes.size(), 1);
        if (ZSTD_isError(n)) std::abort();
        packed.resize(n);
        stored = std::move(packed);
    }
    const std::string path = home.write(compressed ? "scan.jsonl.zst" : "scan.jsonl", stored).string();
    RawScan from_file(q);
    if (!from_file.add_file(path, compressed)) fail("the file could not be read", query);
    if (from_file.incomplete()) fail("the file was read only in part", query);
    if (from_file.all_pieces_seen() != in_memory.all_pieces_seen()) fail("file and memory scans differ", query);
    if (!in_memory.all_pieces_seen() &&
        (from_file.saw_link() != in_memory.saw_link() || from_file.saw_clipboard() != in_memory.saw_clipboard() ||
         (joins && from_file.missing_piece_can_span_path() != in_memory.missing_piece_can_span_path())))
        fail("file and memory scans differ in their marks", query);
    return 0;
}
