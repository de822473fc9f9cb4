// Small rollout files for tests: JSON Lines written plain or zstd-compressed,
// and a compact text form of converted messages for table comparisons.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <zstd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agents/codex/post_passes.hpp"
#include "agents/codex/rollout_convert.hpp"
#include "agents/codex/session_read.hpp"
#include "agents/model/transcript.hpp"
#include "agents/search.hpp"
#include "support/test_support.hpp"

namespace codextest {

inline std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

// The texts a search looks at in a converted file, after the passes of a read.
inline std::vector<std::string> search_texts(const std::string& path, bool user_text_only) {
    auto conv = tallow::convert_rollout(path, user_text_only);
    if (!conv) return {"(failed: " + conv.error() + ")"};
    tallow::flush_pending_user_message(*conv);
    tallow::link_question_replies(conv->messages);
    tallow::enrich_each_message(conv->messages);
    std::vector<std::string> texts;
    for (tallow::SearchTextEntry& e : tallow::search_text_entries(conv->messages)) texts.push_back(std::move(e.text));
    return texts;
}

using tmtest::write_bytes;
using tmtest::zstd_compress;

// Runs SQL on a database file, creating it when missing.
inline void sql_run(const std::filesystem::path& db, const std::string& sql) {
    sqlite3* h = nullptr;
    sqlite3_open(db.c_str(), &h);
    sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(h);
}

// "role[uuid]{turn}@line: kind(name|input|text|id)…"
inline std::string describe(const tallow::Msg& m) {
    std::string s = m.role;
    if (m.uuid) s += "[" + std::string(*m.uuid) + "]";
    if (m.turnId) s += "{" + m.turnId->str() + "}";
    if (m.sourceLocator) {
        if (auto* j = std::get_if<tallow::JsonlLocator>(&*m.sourceLocator)) s += "@" + std::to_string(j->line);
        if (auto* z = std::get_if<tallow::ZstdJsonlLocator>(&*m.sourceLocator)) s += "@z" + std::to_string(z->line);
    }
    s += ":";
    for (const auto& b : m.blocks) {
        s += " " + b.kind + "(";
        if (b.toolName) s += *b.toolName + "|";
        if (b.toolInput) s += *b.toolInput + "|";
        if (b.text) s += *b.text;
        if (b.imageSrc()) s += "img=" + *b.imageSrc();
        if (b.filePath()) s += "file=" + *b.filePath();
        if (b.toolId) s += "#" + std::string(*b.toolId);
        if (b.isError) s += "!";
        s += ")";
    }
    return s;
}

inline std::vector<std::string> describe_all(const std::vector<tallow::Msg>& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms) out.push_back(describe(m));
    return out;
}

// The conversion of a rollout through a stream that takes every line, one at
// a time, as a follower does: what a conversion that passes over lines must
// give.
inline tallow::RolloutConversion convert_every_line(const std::string& path) {
    tallow::RolloutStream stream(path);
    const std::string bytes = tmtest::read_file(path);
    for (size_t from = 0; from < bytes.size();) {
        size_t end = bytes.find('\n', from);
        end = end == std::string::npos ? bytes.size() : end + 1;
        std::string line = bytes.substr(from, end - from);
        stream.take_line(line);
        from = end;
    }
    std::vector<tallow::Msg> messages = stream.take_messages();
    tallow::RolloutConversion out = std::move(stream.conversion());
    out.messages = std::move(messages);
    return out;
}

// Whether two conversions hold the same messages and the same state for a
// following file.
inline void expect_same_conversion(const tallow::RolloutConversion& a, const tallow::RolloutConversion& b,
                                   const std::string& what) {
    EXPECT_EQ(describe_all(a.messages), describe_all(b.messages)) << what;
    EXPECT_TRUE(a.messages == b.messages) << what;
    EXPECT_EQ(a.session_start_ms, b.session_start_ms) << what;
    EXPECT_EQ(a.prompt_title, b.prompt_title) << what;
    EXPECT_TRUE(a.pending_blocks == b.pending_blocks) << what;
    EXPECT_EQ(a.thread_id, b.thread_id) << what;
    EXPECT_EQ(a.pending_user.has_value(), b.pending_user.has_value()) << what;
    EXPECT_EQ(a.inline_title_reminder, b.inline_title_reminder) << what;
}

// Converts `path` read in blocks of each size, whole and as a follower's start,
// and checks both against a read line by line on one thread: the same
// conversion, bytes read and open last line, and the same numbering of a line
// the follower takes after.
inline void expect_blocks_convert_alike(const std::string& path, std::initializer_list<std::size_t> sizes) {
    const tallow::RolloutConversion want = convert_every_line(path);
    for (std::size_t block_bytes : sizes) {
        const std::string what = path + ", blocks of " + std::to_string(block_bytes);
        auto blocks = tallow::convert_rollout(path, false, UINT64_MAX, block_bytes);
        ASSERT_TRUE(blocks) << what << ": " << blocks.error();
        expect_same_conversion(*blocks, want, what);
        tallow::RolloutStream one(path), stream(path);
        uint64_t one_read = 0, read = 0;
        bool one_open = false, open = false;
        ASSERT_TRUE(tallow::convert_rollout_into(path, one, one_read, one_open));
        auto followed = tallow::convert_rollout_into(path, stream, read, open, block_bytes);
        ASSERT_TRUE(followed) << what << ": " << followed.error();
        expect_same_conversion(*followed, want, what);
        EXPECT_EQ(read, one_read) << what;
        EXPECT_EQ(open, one_open) << what;
        std::string next = R"({"timestamp":"t9","type":"event_msg","payload":{"type":"agent_message","message":"more"}})"
                           "\n";
        std::string one_next = next;
        EXPECT_EQ(stream.take_line(next), one.take_line(one_next)) << what;
        EXPECT_TRUE(stream.take_messages() == one.take_messages()) << what;
    }
}

}  // namespace codextest
