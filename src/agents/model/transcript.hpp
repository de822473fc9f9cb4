// The normalised transcript: every agent's session becomes a list of Msg, each a
// list of typed Block. The JSON form of these records is a contract twice over:
// it is what the interface receives and what the watch digest hashes, so field
// order and the null-versus-omitted rules are exact (see transcript_json.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/boxed.hpp"
#include "util/inline_text.hpp"
#include "util/sha256.hpp"
#include "util/shared_text.hpp"
#include "util/word.hpp"

namespace tallow {

struct DiffLine {
    std::string kind;  // "ctx", "add" or "del"
    std::optional<uint32_t> oldNo;
    std::optional<uint32_t> newNo;
    std::string text;
    bool operator==(const DiffLine&) const = default;
};

struct DiffHunk {
    uint32_t oldStart = 0;
    uint32_t newStart = 0;
    std::vector<DiffLine> lines;
    bool operator==(const DiffHunk&) const = default;
};

struct QuestionReply {
    std::string toolName;
    std::string callId;
    uint64_t index = 0;
    std::string question;
    std::string answer;
    bool linked = false;
    bool operator==(const QuestionReply&) const = default;
};

struct PiTodoTask {
    std::string subject;
    std::string status;
    bool operator==(const PiTodoTask&) const = default;
};

struct PiTodoSummary {
    uint64_t completed = 0;
    uint64_t total = 0;
    std::vector<PiTodoTask> tasks;
    bool operator==(const PiTodoSummary&) const = default;
};

// The fields that few blocks carry, kept together out of line: a long
// transcript holds hundreds of thousands of blocks, and each would otherwise
// carry a pointer for every one of them (each fresh page of a long read costs
// more to fault in than to fill).
struct BlockRare {
    Boxed<std::string> codeModeParentId;
    Boxed<int64_t> exitCode;
    Boxed<std::string> mcpService;
    Boxed<std::string> mcpApp;
    Boxed<QuestionReply> questionReply;
    Boxed<std::string> agentAuthor;
    Boxed<std::string> agentActivity;
    std::vector<std::string> childThreadIds;
    // How the agent itself named the one child of a sub-agent launch whose
    // call did not (Claude Code's sidecar beside the child's transcript).
    Boxed<std::string> childLabel;
    Boxed<std::string> filePath;
    Boxed<std::string> fileChangeType;
    Boxed<std::vector<DiffHunk>> diff;
    Boxed<std::string> imageSrc;
    Boxed<std::string> inlinePlaceholder;
    Boxed<PiTodoSummary> piTodoSummary;
    bool operator==(const BlockRare&) const = default;
};

// Where a block keeps its rare fields: nothing until one is set, and a block
// whose rare fields are all empty equals one that never had any.
class BlockRareBox {
public:
    const BlockRare& get() const { return p_ ? *p_ : none(); }
    BlockRare& edit() { return p_ ? *p_ : p_.emplace(); }
    friend bool operator==(const BlockRareBox& a, const BlockRareBox& b) { return a.get() == b.get(); }

private:
    static const BlockRare& none();
    Boxed<BlockRare> p_;
};

// A block's rare fields are read through their getters and set through
// rare(), which makes room for them.
struct Block {
    Word blockId;
    Word kind;
    std::optional<std::string> text;
    OptionalWord toolName;
    std::optional<std::string> toolInput;
    InlineText toolId;
    BlockRareBox rare_fields;
    // The small fields last, packed together.
    std::optional<bool> thinkingUnavailable;
    bool isError = false;
    std::optional<bool> isDir;
    std::optional<bool> imageUnavailable;
    bool operator==(const Block&) const = default;

    BlockRare& rare() { return rare_fields.edit(); }
    const Boxed<std::string>& codeModeParentId() const { return rare_fields.get().codeModeParentId; }
    const Boxed<int64_t>& exitCode() const { return rare_fields.get().exitCode; }
    const Boxed<std::string>& mcpService() const { return rare_fields.get().mcpService; }
    const Boxed<std::string>& mcpApp() const { return rare_fields.get().mcpApp; }
    const Boxed<QuestionReply>& questionReply() const { return rare_fields.get().questionReply; }
    const Boxed<std::string>& agentAuthor() const { return rare_fields.get().agentAuthor; }
    const Boxed<std::string>& agentActivity() const { return rare_fields.get().agentActivity; }
    const std::vector<std::string>& childThreadIds() const { return rare_fields.get().childThreadIds; }
    const Boxed<std::string>& childLabel() const { return rare_fields.get().childLabel; }
    const Boxed<std::string>& filePath() const { return rare_fields.get().filePath; }
    const Boxed<std::string>& fileChangeType() const { return rare_fields.get().fileChangeType; }
    const Boxed<std::vector<DiffHunk>>& diff() const { return rare_fields.get().diff; }
    const Boxed<std::string>& imageSrc() const { return rare_fields.get().imageSrc; }
    const Boxed<std::string>& inlinePlaceholder() const { return rare_fields.get().inlinePlaceholder; }
    const Boxed<PiTodoSummary>& piTodoSummary() const { return rare_fields.get().piTodoSummary; }
};

// A block of the given kind whose text is present (also when empty); every other
// field takes its default.
Block new_block(std::string kind, std::string text);
// An "image" block showing `src`; every other field takes its default.
Block image_block(std::string src);

// Where a message was read from.
// The file's path is shared by every message read from it.
struct JsonlLocator {
    SharedText path;
    uint64_t line = 0;  // 1-based
    bool operator==(const JsonlLocator&) const = default;
};
struct ZstdJsonlLocator {
    SharedText path;
    uint64_t line = 0;  // 1-based, in the decompressed text
    bool operator==(const ZstdJsonlLocator&) const = default;
};
struct CodexProjectionLocator {
    SharedText path;
    SharedText threadId;
    Boxed<std::string> turnId;
    std::string itemId;
    int64_t ordinal = 0;
    bool operator==(const CodexProjectionLocator&) const = default;
};
// The projection's locator is the large and the rare one: boxed, so that every
// message carries a locator no wider than a line locator.
using TranscriptLocator = std::variant<JsonlLocator, ZstdJsonlLocator, Boxed<CodexProjectionLocator>>;

// A message's id. The ids a read gives are the hex texts of SHA-256 digests,
// kept here as the digest's 32 bytes: as a text each would be a heap block of
// its own, hundreds of thousands per long session. Any other text (a record
// read back, a caller's own) is kept as it is. Compares and converts like the
// text it stands for.
class MessageId {
public:
    MessageId() = default;
    MessageId(const Sha256Digest& d) : v_(d) {}
    MessageId(std::string_view text);
    MessageId(const std::string& text) : MessageId(std::string_view(text)) {}
    MessageId(const char* text) : MessageId(std::string_view(text)) {}

    bool empty() const { return size() == 0; }
    std::size_t size() const;
    void clear() { v_ = std::string(); }
    // The text, written in `room` when it is kept as a digest.
    std::string_view text(char (&room)[64]) const;
    std::string str() const;
    operator std::string() const { return str(); }

    friend bool operator==(const MessageId& a, const MessageId& b) = default;
    friend bool operator==(const MessageId& a, std::string_view b);
    friend bool operator==(const MessageId& a, const std::string& b) { return a == std::string_view(b); }
    friend bool operator==(const MessageId& a, const char* b) { return a == std::string_view(b); }

private:
    std::variant<std::string, Sha256Digest> v_;
};

// The fields that few messages carry are boxed (see util/boxed.hpp).
struct Msg {
    MessageId msgId;
    InlineText uuid;
    Word role;
    InlineText timestamp;
    OptionalWord model;
    std::optional<SharedText> turnId;  // one text for all the messages of a turn
    Boxed<std::string> parentUuid;
    Boxed<std::string> phase;
    std::optional<TranscriptLocator> sourceLocator;
    bool sidechain = false;
    std::vector<Block> blocks;
    Boxed<std::string> metaKind;
    bool operator==(const Msg&) const = default;
};

using WatchDigest = std::array<uint8_t, 32>;

// The reply of read_session and read_child_session.
struct SessionTranscript {
    uint8_t schemaVersion = 1;
    std::string agent;
    std::string path;
    std::vector<Msg> messages;
    std::optional<WatchDigest> watchDigest;
    std::optional<uint64_t> matchedMessageCount;
};

}  // namespace tallow
