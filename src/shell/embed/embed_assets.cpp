// Build-time tool: turns the built web interface (web/dist) into the program's
// embedded asset table. Every regular file becomes one entry keyed by its URL
// path, stored as one raw brotli stream; the SHA-256 of every script goes into
// the content security policy. When web/dist holds no build of its own, the
// minimal page under web/static is copied there first.
//
// usage: tm_embed_assets SOURCE_DIR OUT_DIR [--sync-from STATIC_DIR]
// With --sync-from, SOURCE_DIR (web/dist) first gets the minimal page when it
// holds no build of its own. Writes OUT_DIR/web_assets.bin (the compressed streams, back to back) and
// OUT_DIR/web_assets.cpp (the table); both are left untouched when the inputs
// did not change, so that nothing is recompiled needlessly.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* kStaticMarker = ".tallowmere-static";

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool write_if_changed(const fs::path& p, const std::string& data) {
    std::error_code ec;
    if (fs::is_regular_file(p, ec) && slurp(p) == data) return false;
    fs::path tmp = p;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        if (!out) throw std::runtime_error("cannot write " + tmp.string());
    }
    fs::rename(tmp, p);
    return true;
}

std::string sha256(const std::string& data) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
    return std::string(reinterpret_cast<char*>(md), sizeof md);
}

std::string base64(const std::string& raw) {
    std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(raw.data()),
                            static_cast<int>(raw.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string hex(const std::string& raw) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

bool is_script(const fs::path& p) {
    auto ext = p.extension().string();
    return ext == ".js" || ext == ".mjs";
}

// Regular files below root (links are not followed), as sorted relative paths;
// names beginning with "." are left out.
std::vector<fs::path> list_files(const fs::path& root) {
    std::vector<fs::path> files;
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return files;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const auto name = it->path().filename().string();
        if (!name.empty() && name[0] == '.') {
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        if (it->is_symlink()) continue;
        if (it->is_regular_file()) files.push_back(fs::relative(it->path(), root));
    }
    std::sort(files.begin(), files.end());
    return files;
}

// A Vite build replaces web/dist whole; until there is one, the minimal page
// is kept in step with web/static (the marker tells our copy from a real build).
void sync_static(const fs::path& static_dir, const fs::path& dist) {
    std::error_code ec;
    const bool own_build = fs::exists(dist / "index.html", ec) && !fs::exists(dist / kStaticMarker, ec);
    if (own_build) return;
    fs::create_directories(dist);
    std::string listing;
    for (const auto& rel : list_files(static_dir)) {
        fs::create_directories((dist / rel).parent_path());
        write_if_changed(dist / rel, slurp(static_dir / rel));
        listing += rel.generic_string() + "\n";
    }
    // Files that were copied before but left web/static since then go away.
    const fs::path marker = dist / kStaticMarker;
    std::istringstream old(fs::exists(marker, ec) ? slurp(marker) : std::string());
    for (std::string line; std::getline(old, line);) {
        if (!line.empty() && !fs::exists(static_dir / line, ec)) fs::remove(dist / line, ec);
    }
    write_if_changed(marker, listing);
}

std::string compress(const std::string& raw) {
    size_t out_size = BrotliEncoderMaxCompressedSize(raw.size());
    if (out_size == 0) out_size = raw.size() + 1024;
    std::string out(out_size, '\0');
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                               reinterpret_cast<const uint8_t*>(raw.data()), &out_size,
                               reinterpret_cast<uint8_t*>(out.data())))
        throw std::runtime_error("brotli compression failed");
    out.resize(out_size);
    return out;
}

std::string cpp_string(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && !(argc == 5 && std::string_view(argv[3]) == "--sync-from")) {
        std::cerr << "usage: tm_embed_assets SOURCE_DIR OUT_DIR [--sync-from STATIC_DIR]\n";
        return 2;
    }
    try {
        const fs::path dist = argv[1], out_dir = argv[2];
        if (argc == 5) sync_static(argv[4], dist);
        fs::create_directories(out_dir);

        struct Entry {
            std::string key, raw;
        };
        std::vector<Entry> entries;
        std::string manifest;
        for (const auto& rel : list_files(dist)) {
            Entry e{"/" + rel.generic_string(), slurp(dist / rel)};
            manifest += e.key + '\0' + sha256(e.raw);
            entries.push_back(std::move(e));
        }
        const std::string stamp = hex(sha256(manifest));
        const fs::path cpp = out_dir / "web_assets.cpp", bin = out_dir / "web_assets.bin";
        std::error_code ec;
        if (fs::exists(cpp, ec) && fs::exists(bin, ec) && slurp(cpp).find(stamp) != std::string::npos) return 0;

        // Compression at the highest quality is slow: the files are packed in parallel.
        std::vector<std::string> packed(entries.size());
        std::atomic<size_t> next{0};
        std::atomic<bool> failed{false};
        std::vector<std::thread> workers;
        const unsigned n_workers = std::max(1u, std::min(std::thread::hardware_concurrency(), 8u));
        for (unsigned w = 0; w < n_workers; ++w)
            workers.emplace_back([&] {
                for (size_t i; (i = next++) < entries.size();) {
                    try {
                        packed[i] = compress(entries[i].raw);
                    } catch (...) {
                        failed = true;
                    }
                }
            });
        for (auto& t : workers) t.join();
        if (failed) throw std::runtime_error("brotli compression failed");

        std::string blob, table, hashes_src;
        std::vector<std::string> hashes;
        for (size_t i = 0; i < entries.size(); ++i) {
            const auto& e = entries[i];
            table += "    {" + cpp_string(e.key) + ", " + std::to_string(blob.size()) + "u, " +
                     std::to_string(packed[i].size()) + "u, " + std::to_string(e.raw.size()) + "u},\n";
            blob += packed[i];
            if (is_script(e.key)) hashes.push_back("'sha256-" + base64(sha256(e.raw)) + "'");
        }
        std::sort(hashes.begin(), hashes.end());
        for (const auto& h : hashes) hashes_src += "    " + cpp_string(h) + ",\n";

        std::string src;
        src += "// Generated by tm_embed_assets from web/dist; do not edit. Inputs: " + stamp + "\n";
        src += "#include \"shell/web_assets.hpp\"\n\n";
        std::string asm_path;
        for (char c : fs::absolute(bin).string()) {
            if (c == '"' || c == '\\') asm_path += '\\';
            asm_path += c;
        }
        const std::string asm_text = ".section .rodata\n.balign 16\n.globl tm_web_assets_blob\n"
                                     ".hidden tm_web_assets_blob\ntm_web_assets_blob:\n.incbin \"" +
                                     asm_path + "\"\n.byte 0\n.previous\n";
        src += "asm(" + cpp_string(asm_text) + ");\n";
        src += "extern \"C\" const unsigned char tm_web_assets_blob[];\n\n";
        src += "namespace tallow {\nnamespace {\nconstexpr PackedAsset kAssets[] = {\n" + table;
        if (entries.empty()) src += "    {\"\", 0u, 0u, 0u},\n";
        src += "};\nconstexpr std::string_view kScriptHashes[] = {\n" + hashes_src;
        if (hashes.empty()) src += "    \"\",\n";
        src += "};\n}  // namespace\n\n";
        src += "std::span<const PackedAsset> packed_assets() { return {kAssets, " +
               std::to_string(entries.size()) + "u}; }\n";
        src += "const unsigned char* packed_asset_blob() { return tm_web_assets_blob; }\n";
        src += "std::span<const std::string_view> script_hashes() { return {kScriptHashes, " +
               std::to_string(hashes.size()) + "u}; }\n}  // namespace tallow\n";

        write_if_changed(bin, blob);
        write_if_changed(cpp, src);
    } catch (const std::exception& e) {
        std::cerr << "tm_embed_assets: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
