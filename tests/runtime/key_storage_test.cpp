// Where the review model's API key lives: in the user's keyring, one item per
// data folder, never in the runtime's database; in an owner-only file of the
// data folder when no keyring answers, moved into the keyring once one does;
// and moved out of the database of an older runtime that kept it in the clear.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "runtime/fake_model.hpp"
#include "runtime/runtime_process.hpp"

namespace tallow {
namespace {

using nlohmann::json;

std::string draft(const std::string& base, const std::string& action, const std::optional<std::string>& key = {},
                  const std::string& model = "good") {
    json d{{"baseUrl", base}, {"modelId", model}, {"keyAction", action}};
    if (key) d["apiKey"] = *key;
    return d.dump();
}

// Whether `secret` appears anywhere in the database's files.
bool database_holds(const fs::path& data, const std::string& secret) {
    for (const char* name : {"runtime.db", "runtime.db-wal", "runtime.db-journal"}) {
        const fs::path p = data / "review-runtime" / name;
        if (fs::exists(p) && tmtest::read_file(p).find(secret) != std::string::npos) return true;
    }
    return false;
}

std::string folder_of(const fs::path& data) { return fs::canonical(data).string(); }

// A runtime of `data` on a fresh port whose environment is `env`.
struct Started {
    RuntimeProcess process;
    int port;
    Api api;
    Started(const fs::path& data, const std::vector<std::string>& env)
        : process(data, RuntimeProcess::AnyFreePort{}, env), port(process.port()), api(data, port) {}
};

TEST(RuntimeKeyStorage, KeepsTheKeyInTheKeyringPerDataFolderAndNeverInTheDatabase) {
    tmtest::SecretService keyring;
    ASSERT_TRUE(keyring.ready()) << "GNOME Keyring did not start on a private bus";
    tmtest::FakeModel model;
    tmtest::TempDir dir;
    const fs::path one = dir.path() / "one", two = dir.path() / "two";
    {
        Started a(one, keyring_env(keyring));
        Started b(two, keyring_env(keyring));
        ASSERT_EQ(a.api.put("/v1/review-model/config", draft(model.base_url(), "replace", "sk-folder-one"))->body,
                  R"({"baseUrl":")" + model.base_url() +
                      R"(","modelId":"good","hasKey":true,"version":1,"keyStorage":{"kind":"keyring"}})");
        ASSERT_EQ(b.api.put("/v1/review-model/config", draft(model.base_url(), "replace", "sk-folder-two"))->status,
                  200);
        // Another client of the keyring finds each folder's own key.
        EXPECT_EQ(keyring.lookup(folder_of(one)), "sk-folder-one");
        EXPECT_EQ(keyring.lookup(folder_of(two)), "sk-folder-two");
        EXPECT_FALSE(database_holds(one, "sk-folder-one"));
        EXPECT_FALSE(database_holds(two, "sk-folder-two"));
        // The same key again is no new version.
        EXPECT_EQ(json::parse(a.api.put("/v1/review-model/config",
                                        draft(model.base_url(), "replace", "sk-folder-one"))->body)["version"],
                  1);
    }
    // After a restart the key comes out of the keyring for the model.
    {
        Started a(one, keyring_env(keyring));
        EXPECT_EQ(a.api.get("/v1/review-model/config")->body,
                  R"({"baseUrl":")" + model.base_url() +
                      R"(","modelId":"good","hasKey":true,"version":1,"keyStorage":{"kind":"keyring"}})");
        auto r = a.api.post("/v1/review-model/test", draft(model.base_url(), "keep"));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, R"({"ok":true})");
        ASSERT_EQ(model.requests().size(), 1u);
        EXPECT_EQ(model.requests()[0].authorization, "Bearer sk-folder-one");

        // Cleared: gone from the keyring, the other folder's key untouched.
        EXPECT_EQ(json::parse(a.api.put("/v1/review-model/config", draft(model.base_url(), "clear"))->body)["hasKey"],
                  false);
        EXPECT_EQ(keyring.lookup(folder_of(one)), std::nullopt);
        EXPECT_EQ(keyring.lookup(folder_of(two)), "sk-folder-two");
    }
}

fs::path key_file(const fs::path& data) { return fs::canonical(data) / "review-runtime/model-api-key"; }

// The file's mode bits, or 0 when there is no file.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? unsigned(st.st_mode) : 0u;
}

std::string config_with_file(const std::string& base, const fs::path& data, bool has_key = true) {
    nlohmann::ordered_json c{{"baseUrl", base}, {"modelId", "good"}, {"hasKey", has_key}, {"version", 1}};
    if (has_key) c["keyStorage"] = {{"kind", "file"}, {"path", key_file(data).string()}};
    return c.dump();
}

TEST(RuntimeKeyStorage, KeepsTheKeyInAnOwnerOnlyFileWhenNoKeyringAnswersAndMovesItIntoOneLater) {
    tmtest::SecretService bus_only(false);
    tmtest::TempDir dir;
    struct Case {
        const char* what;
        std::string address;
    } cases[] = {
        {"a session bus without a Secret Service", bus_only.address()},
        {"no session bus at all", "unix:path=" + (dir.path() / "no-bus").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tmtest::FakeModel model;
        tmtest::TempDir folder;
        const fs::path data = folder.path() / "data";
        const std::vector<std::string> env{"DBUS_SESSION_BUS_ADDRESS=" + c.address};
        {
            Started s(data, env);
            auto r = s.api.put("/v1/review-model/config", draft(model.base_url(), "replace", "sk-in-a-file"));
            ASSERT_TRUE(r);
            EXPECT_EQ(r->body, config_with_file(model.base_url(), data));
            EXPECT_EQ(mode_of(key_file(data)), unsigned(S_IFREG | 0600));
            EXPECT_EQ(tmtest::read_file(key_file(data)), "sk-in-a-file");
            EXPECT_FALSE(database_holds(data, "sk-in-a-file"));
            for (const auto& e : fs::directory_iterator(data / "review-runtime"))
                EXPECT_FALSE(e.path().filename().string().starts_with(".tallowmere-")) << e.path();
        }
        // Kept across a restart, and sent to the model.
        Started s(data, env);
        EXPECT_EQ(s.api.get("/v1/review-model/config")->body, config_with_file(model.base_url(), data));
        EXPECT_EQ(s.api.post("/v1/review-model/test", draft(model.base_url(), "keep"))->body, R"({"ok":true})");
        ASSERT_EQ(model.requests().size(), 1u);
        EXPECT_EQ(model.requests()[0].authorization, "Bearer sk-in-a-file");
        // Cleared: the file goes although no keyring answers.
        auto r = s.api.put("/v1/review-model/config", draft(model.base_url(), "clear"));
        ASSERT_TRUE(r);
        EXPECT_EQ(json::parse(r->body)["hasKey"], false);
        EXPECT_FALSE(json::parse(r->body).contains("keyStorage"));
        EXPECT_EQ(mode_of(key_file(data)), 0u);
    }

    // A keyring that answers later takes the key at the runtime's start, and
    // the file goes.
    tmtest::SecretService keyring;
    ASSERT_TRUE(keyring.ready());
    tmtest::FakeModel model;
    tmtest::TempDir folder;
    const fs::path data = folder.path() / "data";
    {
        Started s(data, keyring_env(bus_only));
        ASSERT_EQ(s.api.put("/v1/review-model/config", draft(model.base_url(), "replace", "sk-later"))->body,
                  config_with_file(model.base_url(), data));
    }
    Started s(data, keyring_env(keyring));
    EXPECT_EQ(s.api.get("/v1/review-model/config")->body,
              R"({"baseUrl":")" + model.base_url() +
                  R"(","modelId":"good","hasKey":true,"version":1,"keyStorage":{"kind":"keyring"}})");
    EXPECT_EQ(mode_of(key_file(data)), 0u);
    EXPECT_EQ(keyring.lookup(folder_of(data)), "sk-later");
    EXPECT_EQ(s.api.post("/v1/review-model/test", draft(model.base_url(), "keep"))->body, R"({"ok":true})");
    ASSERT_EQ(model.requests().size(), 1u);
    EXPECT_EQ(model.requests()[0].authorization, "Bearer sk-later");
}

// A keyring of the test's own, a model and a data folder.
struct Bed {
    tmtest::SecretService keyring;
    tmtest::FakeModel model;
    tmtest::TempDir dir;
    fs::path data = dir.path() / "data";
};

TEST(RuntimeKeyStorage, AKeyringThatStopsAnsweringIsAStorageErrorNotAMissingKey) {
    Bed b;
    ASSERT_TRUE(b.keyring.ready());
    auto& [keyring, model, dir, data] = b;
    Started s(data, keyring_env(keyring));
    ASSERT_EQ(s.api.put("/v1/review-model/config", draft(model.base_url(), "replace", "sk-1"))->status, 200);
    keyring.stop_keyring();
    for (const std::string& action : {"keep", "clear"}) {
        SCOPED_TRACE(action);
        auto r = action == "keep" ? s.api.post("/v1/review-model/test", draft(model.base_url(), action))
                                  : s.api.put("/v1/review-model/config", draft(model.base_url(), action));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, R"({"code":"REVIEW_MODEL_STORAGE_ERROR"})");
    }
    EXPECT_TRUE(model.requests().empty());  // never sent without the key
    EXPECT_EQ(json::parse(s.api.get("/v1/review-model/config")->body)["hasKey"], true);
}

// A database as an older runtime left it: the key in the clear, no has_key.
void write_older_database(const fs::path& data, const std::string& base, const std::string& key) {
    fs::create_directories(data / "review-runtime");
    fs::permissions(data, fs::perms::owner_all);
    fs::permissions(data / "review-runtime", fs::perms::owner_all);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((data / "review-runtime/runtime.db").c_str(), &db), SQLITE_OK);
    const std::string sql =
        "PRAGMA journal_mode=WAL;"
        "CREATE TABLE model_settings(id INTEGER PRIMARY KEY CHECK (id = 1), base_url TEXT NOT NULL, "
        "model_id TEXT NOT NULL, api_key TEXT, version INTEGER NOT NULL);"
        "INSERT INTO model_settings VALUES (1, '" + base + "', 'good', '" + key + "', 4);";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    ASSERT_TRUE(database_holds(data, key));
}

TEST(RuntimeKeyStorage, MovesAnOlderDatabasesClearKeyIntoTheKeyringAtStart) {
    Bed b;
    ASSERT_TRUE(b.keyring.ready());
    auto& [keyring, model, dir, data] = b;
    const std::string old_key = "sk-older-clear-key-0123456789";
    write_older_database(data, model.base_url(), old_key);

    // No keyring at first: the key leaves the database for the owner-only
    // file, and serves from there.
    {
        tmtest::SecretService bus_only(false);
        Started s(data, keyring_env(bus_only));
        EXPECT_EQ(json::parse(s.api.get("/v1/review-model/config")->body)["keyStorage"]["kind"], "file");
        EXPECT_EQ(s.api.post("/v1/review-model/test", draft(model.base_url(), "keep"))->body, R"({"ok":true})");
        ASSERT_EQ(model.requests().size(), 1u);
        EXPECT_EQ(model.requests()[0].authorization, "Bearer " + old_key);
    }
    EXPECT_FALSE(database_holds(data, old_key));
    EXPECT_EQ(tmtest::read_file(key_file(data)), old_key);

    // With a keyring: moved at start, the file gone.
    Started s(data, keyring_env(keyring));
    EXPECT_EQ(s.api.get("/v1/review-model/config")->body,
              R"({"baseUrl":")" + model.base_url() +
                  R"(","modelId":"good","hasKey":true,"version":4,"keyStorage":{"kind":"keyring"}})");
    EXPECT_EQ(keyring.lookup(folder_of(data)), old_key);
    EXPECT_FALSE(database_holds(data, old_key));
    EXPECT_EQ(mode_of(key_file(data)), 0u);
    EXPECT_EQ(s.api.post("/v1/review-model/test", draft(model.base_url(), "keep"))->body, R"({"ok":true})");
    ASSERT_EQ(model.requests().size(), 2u);
    EXPECT_EQ(model.requests()[1].authorization, "Bearer " + old_key);
}

}  // namespace
}  // namespace tallow
