#include "key_ring.hpp"

#include <libsecret/secret.h>

namespace tallow::runtime {

namespace {

// The schema name is stored with the item and matched on lookup (the flags
// leave that check on), so only our items are ever read or removed.
const SecretSchema* schema() {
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
    if (error) return std::unexpected(failure(error, "the keyring did not remove the key"));
    return {};
}

}  // namespace tallow::runtime
