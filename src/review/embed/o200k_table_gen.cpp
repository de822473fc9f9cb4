// Build step: expands the o200k_base rank table of the pinned npm package into
// the binary form the tokenizer embeds. The canonical text of the table (one
// "<base64> <rank>\n" per rank, in rank order) must have the known size and
// SHA-256, and the shipped pattern must be ours; anything else fails the build.
//
// usage: tm_o200k_table_gen ENCODER_JSON OUT_BIN OUT_CPP
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "review/o200k_pattern.hpp"

namespace {

// The size, digest and count describe one table and change together. main compares them after the
// whole text has been rebuilt, before either output is opened.
constexpr uint64_t kCanonicalBytes = 3'613'922;
constexpr const char* kCanonicalSha256 = "446a9538cb6c348e3516120d7c08b09f57c36495e2acfffe59a5bf8b0cfb1a2d";
constexpr size_t kRankCount = 199'998;

// Gives back the exit code, so that main can print the reason and stop in one statement.
int fail(const std::string& why) {
    std::cerr << "o200k_base table: " << why << "\n";
    return 1;
}

// Strict decoding: whole groups of four, no blanks, no empty input. The output is cleared first,
// so it must not be the input string, and after a failure it may hold the groups decoded so far.
bool base64_decode(const std::string& in, std::string& out) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    out.clear();
    if (in.size() % 4 != 0 || in.empty()) return false;
    for (size_t i = 0; i < in.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = in[i + k];
            if (c == '=') {
                // Padding may stand only in the third and fourth place of the last group; the test
                // below refuses a letter after it, as in "SG=k".
                if (i + 4 != in.size() || k < 2) return false;
                v[k] = 0;
                ++pad;
            } else {
                if (pad) return false;
                v[k] = value(c);
                if (v[k] < 0) return false;
            }
        }
        // Four 6-bit values make 24 bits, cut into up to three bytes. "SGk=" has the values 18, 6,
        // 36 and 0, which give 72 and 105, "Hi"; its one pad drops the third byte.
        uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
        out.push_back(char(n >> 16));
        if (pad < 2) out.push_back(char((n >> 8) & 0xff));
        if (pad < 1) out.push_back(char(n & 0xff));
    }
    return true;
}

std::string hex(const unsigned char* d, unsigned n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < n; ++i) {
        s.push_back(digits[d[i] >> 4]);
        s.push_back(digits[d[i] & 15]);
    }
    return s;
}

// Low byte first, whatever the byte order of the building machine: 199,998 is 0x00030D3E and is
// written as 3E 0D 03 00.
void put_u32(std::string& out, uint32_t v) {
    for (int k = 0; k < 4; ++k) out.push_back(char((v >> (8 * k)) & 0xff));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return fail("usage: tm_o200k_table_gen ENCODER_JSON OUT_BIN OUT_CPP");
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) return fail(std::string("cannot read ") + argv[1] + " (run npm ci in web/)");
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(in);
    } catch (const std::exception& e) {
        return fail(std::string("not JSON: ") + e.what());
    }
    // contains is tested before each lookup because indexing a missing key of a non-const document
    // would add it.
    if (!doc.contains("bpe_ranks") || !doc["bpe_ranks"].is_string()) return fail("no bpe_ranks text");
    if (!doc.contains("pat_str") || doc["pat_str"] != std::string(tallow::kO200kPublishedPattern))
        return fail("pat_str differs from the tokenizer's pattern");
    const std::string& ranks = doc["bpe_ranks"].get_ref<const std::string&>();

    // "! <rank>" sets the rank of the next token; every token after it takes
    // the following rank.
    std::istringstream words(ranks);
    std::string word, bytes, canonical, blob;
    canonical.reserve(kCanonicalBytes);
    // The blob is these four bytes, a four-byte count, and then for each token its rank in four
    // bytes, its length in two and its raw bytes, with the low byte of each number first.
    blob.append("O2KT");
    put_u32(blob, 0);  // count, patched below
    uint64_t rank = 0;
    size_t count = 0;
    bool expect_rank = false;
    // The words "! 10 QQ== Qg==" give "A" rank 10 and "B" rank 11, and the canonical lines "QQ==
    // 10" and "Qg== 11".
    while (words >> word) {
        if (expect_rank) {
            try {
                rank = std::stoull(word);
            } catch (...) {
                return fail("bad rank " + word);
            }
            expect_rank = false;
            continue;
        }
        if (word == "!") {
            expect_rank = true;
            continue;
        }
        // The limits are those of the blob's fields: a longer token or a higher rank would be cut
        // short when written.
        if (!base64_decode(word, bytes) || bytes.size() > 0xffff || rank > 0xffffffffu)
            return fail("bad token " + word);
        canonical += word;
        canonical += ' ';
        canonical += std::to_string(rank);
        canonical += '\n';
        put_u32(blob, uint32_t(rank));
        blob.push_back(char(bytes.size() & 0xff));
        blob.push_back(char(bytes.size() >> 8));
        blob += bytes;
        ++rank;
        ++count;
    }
    // A text that ends in "!" leaves the flag set.
    if (expect_rank) return fail("rank missing after !");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned digest_len = 0;
    // The digest covers the rebuilt lines, not the JSON text, so it does not depend on how often
    // the package restates a rank with "!".
    EVP_Digest(canonical.data(), canonical.size(), digest, &digest_len, EVP_sha256(), nullptr);
    std::string sha = hex(digest, digest_len);
    if (count != kRankCount || canonical.size() != kCanonicalBytes || sha != kCanonicalSha256)
        return fail("unexpected table: " + std::to_string(count) + " ranks, " + std::to_string(canonical.size()) +
                    " bytes, SHA-256 " + sha);
    // The count goes over the zero at offset 4, right behind the four opening bytes.
    for (int k = 0; k < 4; ++k) blob[4 + k] = char((count >> (8 * k)) & 0xff);

    std::ofstream bin(argv[2], std::ios::binary | std::ios::trunc);
    bin.write(blob.data(), std::streamsize(blob.size()));
    // Flushing brings out write errors still held in the buffer, and the source that embeds this
    // file is not written after a failure.
    if (!bin.flush()) return fail(std::string("cannot write ") + argv[2]);
    // The object embeds the binary table; its source names the table's digest so
    // that a compiler cache never pairs it with another table.
    std::ofstream cpp(std::string(argv[3]), std::ios::trunc);
    // The two global symbols enclose the embedded bytes, so their distance is the table's size.
    // The path goes into .incbin as it was given, so a relative one must also resolve where the
    // source is assembled.
    cpp << "// Generated by tm_o200k_table_gen; table SHA-256 " << sha << "\n"
        << "__asm__(\".section .rodata\\n\"\n"
        << "        \".global tm_o200k_table\\n\"\n"
        << "        \".balign 16\\n\"\n"
        << "        \"tm_o200k_table:\\n\"\n"
        << "        \".incbin \\\"" << argv[2] << "\\\"\\n\"\n"
        << "        \".global tm_o200k_table_end\\n\"\n"
        << "        \"tm_o200k_table_end:\\n\"\n"
        << "        \".previous\\n\");\n";
    if (!cpp.flush()) return fail(std::string("cannot write ") + argv[3]);
    return 0;
}
