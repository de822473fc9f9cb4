/*
 * Checks reading a preview from a trashed session file and completing the ids of its messages.
 * `read_trash_preview` has three results: an error, no preview, or a preview. The file name and
 * the `kind` in the first line decide whether it is a preview at all; once they match in a line
 * that parses, a missing or mistyped field is an error. `finish_preview_messages` works in place
 * and is tested on messages built by hand.
 */
#include "agents/codex/storage/trash_preview.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace tallow;

namespace {

const std::string kKind = "\"kind\":\"qlbw-codex-trash-v1\"";

}  // namespace

TEST(CodexTrashPreview, RecognisesOnlyPreviewFirstLines) {
    tmtest::TempDir dir;
    struct Case {
        std::string name;
        std::string content;
        std::optional<std::string> title;  // a preview with this title
        std::optional<std::string> error;  // else this error; neither: no preview
    };
    const std::string msg = "{\"role\":\"user\",\"blocks\":[{\"kind\":\"text\",\"text\":\"hi\"}]}";
    // Each case has a folder of its own because the name must be exactly `session.jsonl`: `l`
    // differs by a capital, `m` by the word, and both give no preview. Bad bytes matter in the
    // first line: `k` has one in its title and fails, while `b` has one on its third line and
    // still reads. Text after the object, as in `n`, means no preview rather than an error.
    const std::vector<Case> cases = {
        {"a/session.jsonl", "{" + kKind + ",\"title\":\"T\",\"messages\":[]}\n", "T", {}},
        {"b/session.jsonl", "{" + kKind + ",\"title\":\"T\",\"messages\":[" + msg + "],\"x\":1}\r\nanything\n\xff\n",
         "T", {}},
        {"c/session.jsonl", "{" + kKind + ",\"messages\":[]}\n", {}, "Codex storage: missing field `title`"},
        {"d/session.jsonl", "{" + kKind + ",\"title\":null,\"messages\":[]}\n", {},
         "Codex storage: invalid type for field `title`, expected a string"},
        {"e/session.jsonl", "{" + kKind + ",\"title\":\"T\",\"messages\":[{\"blocks\":[]}]}\n", {},
         "Codex storage: missing field `role`"},
        {"f/session.jsonl", "{\"kind\":\"QLBW-codex-trash-v1\",\"title\":\"T\",\"messages\":[]}\n", {}, {}},
        {"g/session.jsonl", "{\"kind\":\" qlbw-codex-trash-v1\",\"title\":\"T\",\"messages\":[]}\n", {}, {}},
        {"h/session.jsonl", "[\"qlbw-codex-trash-v1\",\"T\",[]]\n", {}, {}},
        {"i/session.jsonl", "", {}, {}},
        {"j/session.jsonl", "{\"type\":\"session_meta\"}\n", {}, {}},
        {"k/session.jsonl", "{" + kKind + ",\"title\":\"\xff\"}\n" + msg, {},
         "Codex storage: stream did not contain valid UTF-8"},
        {"l/Session.jsonl", "{" + kKind + ",\"title\":\"T\",\"messages\":[]}\n", {}, {}},
        {"m/rollout.jsonl", "{" + kKind + ",\"title\":\"T\",\"messages\":[]}\n", {}, {}},
        {"n/session.jsonl", "{" + kKind + ",\"title\":\"T\",\"messages\":[]} x\n", {}, {}},
    };
    for (const Case& c : cases) {
        fs::path p = dir.write(c.name, c.content);
        auto r = read_trash_preview(p.string());
        if (c.error) {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error(), *c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
        // The outer value says that the read succeeded, the inner one whether there was a preview.
        EXPECT_EQ(r->has_value(), c.title.has_value()) << c.name;
        if (*r && c.title) {
            EXPECT_EQ((*r)->title, *c.title);
        }
    }
    // With the right name the file is opened, so its absence is an error.
    auto missing = read_trash_preview((dir.path() / "z/session.jsonl").string());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "Codex storage: No such file or directory (os error 2)");
    // Another name is not even opened.
    EXPECT_EQ(read_trash_preview((dir.path() / "z/other.jsonl").string()).value(), std::nullopt);
}

TEST(CodexTrashPreview, FixUpsNumberBlocksAndKeepCompleteIdentities) {
    tmtest::TempDir dir;
    auto block = [](std::string id) {
        Block b;
        b.blockId = std::move(id);
        b.kind = "text";
        return b;
    };
    std::vector<Msg> kept(2);
    kept[0].msgId = "m1";
    // Existing block ids are overwritten and the numbering restarts in each message: `x`, `y`, `z`
    // become `B1` to `B3`, and the empty id in the second message becomes `B1`.
    kept[0].blocks = {block("x"), block("y"), block("z")};
    kept[1].msgId = "m2";
    kept[1].blocks = {block("")};
    finish_preview_messages("/p/session.jsonl", kept);
    EXPECT_EQ(kept[0].msgId, "m1");
    EXPECT_EQ(kept[0].blocks[0].blockId, "B1");
    EXPECT_EQ(kept[0].blocks[2].blockId, "B3");
    EXPECT_EQ(kept[1].blocks[0].blockId, "B1");

    // One message without an id is enough to replace them all: `m1` gives way to a 64-character id
    // too.
    std::vector<Msg> partly(2);
    partly[0].msgId = "m1";
    partly[0].role = "user";
    partly[1].role = "assistant";
    finish_preview_messages("/p/session.jsonl", partly);
    EXPECT_EQ(partly[0].msgId.size(), 64u);
    EXPECT_EQ(partly[1].msgId.size(), 64u);
    EXPECT_NE(partly[0].msgId, partly[1].msgId);
}
