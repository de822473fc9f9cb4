/*
 * Keeps one API key per data folder, in the user's keyring or, when that refuses it, in a private
 * file. KeyRing makes the libsecret calls with one schema and the folder as attribute, so that
 * store, lookup and clear meet the same item. ModelKeys decides between the two places: a key in
 * the file is taken before the keyring's, and the file is removed once the keyring has accepted
 * the key. Its mutex is taken before KeyRing's, and the functions ending in _locked expect it to
 * be held already.
 */
#include "key_ring.hpp"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "util/file_write.hpp"
#include "util/regular_file.hpp"
#include "util/text.hpp"

namespace tallow::runtime {

namespace {

// The schema name is stored with the item and matched on lookup (the flags
// leave that check on), so only our items are ever read or removed.
const SecretSchema* schema() {
    // Static, because the returned pointer outlives the call; the entry with a null name ends the
    // attribute list.
    static const SecretSchema s = {
        "dev.tallowmere.desktop.ReviewModelKey",
        SECRET_SCHEMA_NONE,
        {
            {"data-folder", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &s;
}

// Frees the error, so the caller must not use it afterwards; the message is copied first. A null
// error, or one without a message, gives the given words followed by ": no answer".
std::string failure(GError* error, const char* what) {
    std::string text = std::string(what) + ": " + (error && error->message ? error->message : "no answer");
    if (error) g_error_free(error);
    return text;
}

}  // namespace

KeyRing::KeyRing(std::string dataFolder) : folder_(std::move(dataFolder)) {}

std::expected<void, std::string> KeyRing::store(const std::string& key) {
    std::lock_guard lock(mutex_);
    GError* error = nullptr;
    const std::string label = "Tallowmere review model API key (" + folder_ + ")";
    // The attribute names and values are variadic, and the last nullptr ends them.
    const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), key.c_str(),
                                                   nullptr, &error, "data-folder", folder_.c_str(), nullptr);
    if (!ok || error) return std::unexpected(failure(error, "the keyring did not store the key"));
    return {};
}

std::expected<std::optional<std::string>, std::string> KeyRing::lookup() {
    std::lock_guard lock(mutex_);
    GError* error = nullptr;
    gchar* secret =
        secret_password_lookup_sync(schema(), nullptr, &error, "data-folder", folder_.c_str(), nullptr);
    // A null secret alone does not tell a missing item from a failed call, so the error is tested
    // first.
    if (error) {
        secret_password_free(secret);
        return std::unexpected(failure(error, "the keyring did not answer"));
    }
    if (!secret) return std::optional<std::string>();
    std::optional<std::string> out(secret);
    secret_password_free(secret);  // wipes the library's copy
    return out;
}

std::expected<void, std::string> KeyRing::clear() {
    std::lock_guard lock(mutex_);
    GError* error = nullptr;
    (void)secret_password_clear_sync(schema(), nullptr, &error, "data-folder", folder_.c_str(), nullptr);
    // The call's own result, whether an item was removed, is dropped: a set error is what counts
    // as failure.
    if (error) return std::unexpected(failure(error, "the keyring did not remove the key"));
    return {};
}

namespace {

// A key is a short line of text; anything longer in the file is not ours.
constexpr off_t kMaxKeyFile = 64 << 10;

void note(const std::string& text) { std::fprintf(stderr, "tallowmere-review-runtime: %s\n", text.c_str()); }

}  // namespace

ModelKeys::ModelKeys(std::unique_ptr<KeyRing> ring, std::filesystem::path file)
    : ring_(std::move(ring)), file_(std::move(file)) {}

std::expected<std::optional<std::string>, std::string> ModelKeys::read_file_locked() const {
    auto f = open_regular_file(file_, O_RDONLY | O_NOFOLLOW);
    if (!f) {
        if (f.error().err == ENOENT) return std::optional<std::string>();
        return std::unexpected("cannot open the API key file: " + os_error_text(f.error().err));
    }
    // Tested before the string is sized from it: 65536 bytes still pass, 65537 do not.
    if (f->st.st_size > kMaxKeyFile) return std::unexpected(std::string("the API key file is not a key"));
    std::string key(static_cast<size_t>(f->st.st_size), '\0');
    uint64_t got = 0;
    if (!pread_fully(f->fd.get(), key.data(), key.size(), 0, got))
        return std::unexpected("cannot read the API key file: " + os_error_text(errno));
    key.resize(got);
    return std::optional<std::string>(std::move(key));
}

// The keyring must hold the key before the file goes, so that a failure between the two steps
// leaves two copies rather than none.
void ModelKeys::settle_locked(const std::string& key) {
    if (auto put = ring_->store(key); !put) return;  // still no keyring: the file stays
    if (::unlink(file_.c_str()) != 0 && errno != ENOENT)
        note("the API key is in the keyring now, but its file stays: " + os_error_text(errno));
}

std::expected<KeyPlace, std::string> ModelKeys::store(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto put = ring_->store(key);
    if (put) {
        // A key left in the file would be taken before the keyring's.
        if (::unlink(file_.c_str()) != 0 && errno != ENOENT)
            return std::unexpected("cannot remove the older API key file: " + os_error_text(errno));
        return KeyPlace::Keyring;
    }
    note(put.error() + "; the API key goes to a file only its owner can read");
    if (auto written = put_private_file(file_, key); !written)
        return std::unexpected("cannot write the API key file: " + written.error());
    return KeyPlace::File;
}

std::expected<std::optional<std::string>, std::string> ModelKeys::lookup() {
    std::lock_guard lock(mutex_);
    auto kept = read_file_locked();
    // An unreadable file ends the lookup here instead of falling through to the keyring, which may
    // hold a different key.
    if (!kept) return std::unexpected(kept.error());
    if (*kept) {
        // The key was read before this, so the result is the same whether or not the move
        // succeeds.
        settle_locked(**kept);
        return kept;
    }
    return ring_->lookup();
}

std::expected<void, std::string> ModelKeys::clear() {
    std::lock_guard lock(mutex_);
    const bool in_file = ::unlink(file_.c_str()) == 0;
    if (!in_file && errno != ENOENT) return std::unexpected("cannot remove the API key file: " + os_error_text(errno));
    auto cleared = ring_->clear();
    if (!cleared && !in_file) return cleared;
    if (!cleared) note(cleared.error() + "; an older key may stay in the keyring (never used: no key is set)");
    return {};
}

void ModelKeys::settle() {
    std::lock_guard lock(mutex_);
    auto kept = read_file_locked();
    // A read error is dropped here; lookup() reads the file again and reports it.
    if (kept && *kept) settle_locked(**kept);
}

KeyPlace ModelKeys::place() {
    std::lock_guard lock(mutex_);
    struct stat st {};
    // Looks at the file alone, so Keyring is also the answer when no key is stored at all.
    return ::lstat(file_.c_str(), &st) == 0 ? KeyPlace::File : KeyPlace::Keyring;
}

}  // namespace tallow::runtime
