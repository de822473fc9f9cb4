// Reading what a user typed: file and image mentions taken out of a prompt as
// transcript Blocks, and the one-line preview of a prompt. Pure text work apart
// from read-only probes of whether a mentioned path exists or is a folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/model/transcript.hpp"
#include "util/batch_memo.hpp"

namespace tallow {

// Written into the remaining text where a clipboard image path was taken out;
// replaced by an "[Image #N]" label before any text reaches the interface.
inline constexpr std::string_view kClipboardTag = "__QLB_CLIPBOARD_IMAGE_TAG__";

struct PromptSplit {
    std::vector<Block> blocks;  // mention Blocks in the order found
    std::string rest;           // the text without them, trimmed
};

// Takes bracket, quoted and Markdown-link mentions and clipboard image paths out
// of a prompt; with detect_bare_paths also absolute paths in running text and
// lines that hold nothing but a path.
PromptSplit split_prompt_mentions(std::string_view text, bool detect_bare_paths);

// The one-line preview of a raw prompt: at most 120 characters, empty when
// nothing of the prompt is left.
std::string clean_prompt_text(std::string_view text);

// A byte range [start, end) of a text.
using TextSpan = std::pair<size_t, size_t>;

// The text without those of the (ascending, non-overlapping) spans that stand at
// its start or end, with only white space before or after them.
std::string strip_edge_spans(std::string_view text, const std::vector<TextSpan>& spans);

// Appends an "image" or "file" Block for one mentioned path, or nothing when the
// path text holds shell-like characters; true when a Block was appended.
bool push_mention_block(std::string_view path_text, std::vector<Block>& blocks);

// "~/x" (or "~\x") joined to the user's profile folder; anything else unchanged.
std::filesystem::path expand_tilde_path(std::string_view text);

// True when the extension of the path's last component is an image extension.
bool is_image_path(const std::filesystem::path& path);

// The status of an existing path (links followed), or none when it cannot be
// read: missing, unreadable, or a name no file can have.
std::optional<std::filesystem::file_status> probe_path(const std::filesystem::path& path);

// What probe_path found, kept over a batch of reads of one history: a search
// reads the prompts of many sessions, and the same short lines ("end", a
// code fence) are probed as paths in each.
using ProbedPaths = BatchMemo<std::optional<std::filesystem::file_status>>;
bool is_existing_directory(const std::filesystem::path& path);

// True when the text is not empty and only ASCII letters and digits.
bool is_alnum_extension(std::string_view text);

// The text without trailing Unicode White_Space characters.
std::string_view trim_white_space_end(std::string_view text);

// The lines of a text: split at line feeds, a carriage return right before a line
// feed dropped with it, no empty last line after a final line feed.
std::vector<std::string_view> text_lines(std::string_view text);

}  // namespace tallow
