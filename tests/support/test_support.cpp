/*
 * Gives tests scratch folders, a temporary environment, fixture bytes and text snapshots of folder
 * trees. IsolatedEnv joins a TempDir with a set of ScopedEnv objects, so that one object sets up a
 * test's surroundings and undoes them when it goes away. Environment changes reach the whole
 * process, so overlapping ScopedEnv objects must end in the reverse order of their creation. The
 * snapshot functions turn a tree into sorted text, taken before and after a change and compared.
 */
#include "support/test_support.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

namespace fs = std::filesystem;

namespace tmtest {

std::vector<std::string> ended_with_this_process(std::vector<std::string> argv) {
    static const char* const kSetpriv = "/usr/bin/setpriv";
    if (::access(kSetpriv, X_OK) != 0) return argv;
    // Everything after "--" belongs to the program, so setpriv does not take an argument such as
    // --nofork for an option of its own.
    std::vector<std::string> out = {kSetpriv, "--pdeathsig", "KILL", "--"};
    out.insert(out.end(), std::make_move_iterator(argv.begin()), std::make_move_iterator(argv.end()));
    return out;
}

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tallowmere-test-XXXXXX").string();
    // mkdtemp replaces the X's in the buffer itself, so tmpl holds the real folder name only after
    // this call.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // A destructor must not throw, so a failure ends up in ec and whatever could not be removed
    // stays behind.
    std::error_code ec;
    fs::remove_all(path_, ec);  // remove_all does not follow symbolic links
}

void write_bytes(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

std::string zstd_compress(const std::string& text) {
    // The bound is the largest size the frame can take; the resize below cuts the buffer to the
    // bytes really written.
    std::string out(ZSTD_compressBound(text.size()), '\0');
    const size_t n = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3);
    if (ZSTD_isError(n)) throw std::runtime_error("zstd");
    out.resize(n);
    return out;
}

std::string payload_shard_records(const std::vector<std::pair<std::string, std::string>>& records) {
    std::string out;
    // Lowest byte first: a length of 258 in 2 bytes becomes 02 01. Higher bytes are dropped, so an
    // id must be shorter than 65536 bytes.
    auto put = [&out](uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    for (const auto& [id, body] : records) {
        put(id.size(), 2);
        put(body.size(), 8);
        out += id;
        out += body;
    }
    return out;
}

std::string payload_shard(const std::vector<std::pair<std::string, std::string>>& records) {
    return zstd_compress(payload_shard_records(records));
}

// `rel` must be relative, since joining an absolute path would replace the scratch folder and
// write outside it.
fs::path TempDir::write(const std::string& rel, const std::string& content) const {
    fs::path p = path_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << content;
    return p;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv, which may invalidate the pointer from getenv. had_
    // keeps a variable that was set but empty apart from one that was not set.
    if (const char* v = std::getenv(name)) {
        had_ = true;
        old_ = v;
    }
    if (value) setenv(name, value, 1);
    else unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (had_) setenv(name_.c_str(), old_.c_str(), 1);
    else unsetenv(name_.c_str());
}

namespace {
fs::path made_dir(const fs::path& p) {
    fs::create_directories(p);
    return p;
}
}  // namespace

// Members are built in the order the class declares them, so both folders exist before a variable
// names them. They are destroyed in reverse, so the variables are restored before the folder is
// removed.
IsolatedEnv::IsolatedEnv()
    : home_(made_dir(dir_.path() / "home")),
      data_(made_dir(dir_.path() / "data")),
      home_env_("HOME", home_.c_str()),
      test_home_env_("TALLOWMERE_TEST_HOME", home_.c_str()),
      data_env_("TALLOWMERE_DATA_DIR", data_.c_str()),
      claude_env_("CLAUDE_CONFIG_DIR", nullptr),
      codex_env_("CODEX_HOME", nullptr),
      trace_env_("CODEX_ROLLOUT_TRACE_ROOT", nullptr),
      otel_env_("OTEL_LOG_RAW_API_BODIES", nullptr),
      primary_prices_env_("TALLOWMERE_PRICING_PRIMARY_BASE", kClosedCatalogBase),
      secondary_prices_env_("TALLOWMERE_PRICING_SECONDARY_BASE", kClosedCatalogBase) {}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string tree_state(const fs::path& root) {
    std::vector<fs::path> paths{root};
    for (const auto& entry : fs::recursive_directory_iterator(root)) paths.push_back(entry.path());
    std::sort(paths.begin(), paths.end());
    std::string out;
    for (const fs::path& p : paths) {
        struct stat st{};
        // An entry can vanish between the listing and this call; it then gets a line of its own
        // instead of ending the snapshot.
        if (::lstat(p.c_str(), &st) != 0) {
            out += p.lexically_relative(root).string() + " gone\n";
            continue;
        }
        std::string bytes;
        // Only regular files are opened, as reading a pipe could block. Other kinds hash as empty
        // text.
        if (S_ISREG(st.st_mode)) bytes = read_file(p);
        else if (S_ISLNK(st.st_mode)) bytes = fs::read_symlink(p).string();
        std::ostringstream line;
        // The octal mode carries the file type too: a plain file with mode 0644 prints as 100644.
        // std::hash is only sure to repeat within one run of the program, so compare states there
        // and do not store them.
        line << p.lexically_relative(root).string() << ' ' << std::oct << st.st_mode << std::dec << ' ' << st.st_size
             << ' ' << st.st_mtim.tv_sec << '.' << st.st_mtim.tv_nsec << ' ' << std::hash<std::string>{}(bytes) << '\n';
        out += line.str();
    }
    return out;
}

std::vector<std::string> tree_contents(const fs::path& root) {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path& p = it->path();
        std::string line = p.lexically_relative(root).string();
        // Links are tested first because is_regular_file follows them and would list the target's
        // bytes as the link's own.
        if (fs::is_symlink(fs::symlink_status(p))) {
            line += " -> " + fs::read_symlink(p).string();
            it.disable_recursion_pending();
        } else if (fs::is_regular_file(p)) {
            line += " = " + read_file(p);
        } else {
            line += "/";
        }
        out.push_back(std::move(line));
    }
    std::sort(out.begin(), out.end());
    return out;
}

fs::path real_homes_dir() {
    fs::path p = fs::path(TM_SOURCE_DIR).parent_path() / "shared" / "real-homes" / "home";
    std::error_code ec;
    return fs::is_directory(p, ec) ? p : fs::path();
}

bool copy_real_homes(const fs::path& to) {
    const fs::path real = real_homes_dir();
    if (real.empty()) return false;
    fs::copy(real, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    // The iterator enters a folder only when it advances, so each folder gets its owner rights
    // before it is read. Links are skipped because permissions would change their target, which
    // may lie outside the copy.
    for (const auto& entry : fs::recursive_directory_iterator(to))
        if (!entry.is_symlink()) fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add);
    // The iterator does not yield `to` itself.
    fs::permissions(to, fs::perms::owner_all, fs::perm_options::add);
    return true;
}

void grow_in_pieces(const std::string& path, std::string_view bytes,
                    const std::function<void(std::size_t, const std::string&, bool)>& grown) {
    // The stream is closed on return, so `grown` finds the bytes in the file.
    auto append = [&](std::size_t from, std::size_t to) {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out.write(bytes.data() + from, static_cast<std::streamsize>(to - from));
    };
    std::vector<std::size_t> ends;
    for (std::size_t i = bytes.find('\n'); i != std::string_view::npos; i = bytes.find('\n', i + 1)) ends.push_back(i + 1);
    // Text after the last newline counts as a line too. Empty `bytes` give a single end at 0,
    // which the loop skips, so `grown` is not called.
    if (ends.empty() || ends.back() != bytes.size()) ends.push_back(bytes.size());
    // Fewer than 80 ends give a stride of 1; 100 ends give 2, hence 50 stops.
    const std::size_t stride = std::max<std::size_t>(1, ends.size() / 40);
    std::size_t written = 0;
    for (std::size_t k = 0; k < ends.size(); k += stride) {
        // The last stop is the full size, whatever the stride passes over.
        const std::size_t stop = k + stride >= ends.size() ? bytes.size() : ends[k];
        if (stop <= written) continue;
        const std::size_t half = written + (stop - written) / 2;
        // Holds for the 2nd, 5th, 8th stop and so on. From 10 to a stop at 16 the half is 13; a
        // gap of one byte has no half and is written whole.
        if (written > 0 && (k / stride) % 3 == 1 && half > written) {
            append(written, half);
            written = half;
            grown(written, path + " inside a line", true);
        }
        append(written, stop);
        written = stop;
        grown(written, path + " at byte " + std::to_string(stop), false);
    }
}

}  // namespace tmtest
