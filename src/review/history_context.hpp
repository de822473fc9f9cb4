// The background of a session's history files for review material: each file's
// model-request trace (texts whole) turned into a HistoryContext of citable
// items with stable keys and labels, its background changes and the items each
// request carried.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/model/transcript.hpp"
#include "llm_trace/review_context.hpp"
#include "llm_trace/trace.hpp"

namespace tallow {

// The text that stands for a background change that removed its field.
inline constexpr std::string_view kRemovedFieldText = "历史记录移除此字段";

// The display form of a history file's path: absent unless absolute, the
// extended-length prefix removed, invalid UTF-8 replaced.
std::optional<std::string> display_trace_path(const std::filesystem::path& path);

// The context of one history file, from its full-text trace. Fails only with
// the trace loader's text.
std::expected<HistoryContext, std::string> assemble_history_context(std::string_view agent, std::string_view path);

// The same from a trace already loaded; `canonical` is the file's path as the
// context keeps it.
HistoryContext history_context_from_trace(const LlmTrace& trace, const std::filesystem::path& canonical);

// Each storage file the messages were read from, once, in order of first use;
// the session path alone when no message names one.
std::vector<std::string> session_history_files(std::string_view sessionPath, const std::vector<Msg>& messages);

// The contexts of every history file of the session, in file order. A file
// whose trace fails is left out; never fails.
std::vector<HistoryContext> load_history_contexts(std::string_view agent, std::string_view sessionPath,
                                                  const std::vector<Msg>& messages);

}  // namespace tallow
