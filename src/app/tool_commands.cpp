// The tool commands: each takes its arguments by name and hands them to one
// body of src/tools, answering its value as JSON or its error text unchanged.
// This layer holds no lock and checks no path; the bodies decide.
#include "app/command_groups.hpp"
#include "app/dispatcher.hpp"
#include "tools/mcp.hpp"
#include "tools/mcp_write.hpp"
#include "tools/skill_changes.hpp"
#include "tools/skill_detail.hpp"
#include "tools/skill_inventory.hpp"
#include "tools/tool_surfaces.hpp"
#include "util/json_writer.hpp"

namespace tallow {

// The MCP change records: an object by member name, or an array holding
// exactly the fields in order; enumerations as their name or as a map of one
// member named after it holding null.
namespace {

// Turns both spellings into one text, then compares it with the names in turn: "put" and {"put":
// null} give the same value. The match is exact, so "Put" is refused.
template <class E>
std::expected<E, std::string> decode_enum(const Json& v, std::initializer_list<std::pair<std::string_view, E>> names) {
    std::string text;
    if (v.is_object()) {
        // The size is tested before begin() is read, since an empty object has no first member to
        // look at.
        if (v.size() != 1) return std::unexpected(invalid_type(v, "map with a single key"));
        if (!v.begin().value().is_null()) return std::unexpected(invalid_type(v.begin().value(), "unit variant"));
        text = v.begin().key();
    } else if (v.is_string()) {
        text = v.get<std::string>();
    } else {
        return std::unexpected(invalid_type(v, "string or map"));
    }
    std::string expected;
    // The list for the error text grows while the names are tried, so it is complete exactly when
    // none matched; a match returns and drops it. The order of the names matters only to that
    // text.
    for (const auto& [n, e] : names) {
        if (n == text) return e;
        expected += (expected.empty() ? "`" : ", `") + std::string(n) + "`";
    }
    return std::unexpected("unknown variant `" + text + "`, expected one of " + expected);
}

// A record's fields, refusing an array of another length.
std::expected<RecordFields, std::string> record(const Json& v, std::string_view type, size_t fields) {
    auto r = RecordFields::of(v, type);
    // Only arrays are measured; an object's missing members are found later, when each field is
    // read. ["A", "1", "x"] read as a KeyValue gives "invalid length 3, expected struct KeyValue
    // with 2 elements".
    if (r && v.is_array() && v.size() != fields)
        return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected " + std::string(type) +
                               " with " + std::to_string(fields) + " elements");
    return r;
}

// A list field: absent means empty, null is refused.
template <class T>
std::expected<std::vector<T>, std::string> list_field(const Json& v, const RecordFields& r, size_t index,
                                                      std::string_view key) {
    // v must be the same Json that r was made from. An array goes straight to required, as record
    // has already made sure that the index exists.
    if (v.is_object() && !v.contains(key)) return std::vector<T>();
    return r.required<std::vector<T>>(index, key);
}

}  // namespace

// The decoders go from the inner types to the outer ones, McpEdit last, because a specialization
// must be declared before the first use that would instantiate it.
template <>
struct ArgDecode<McpTransport> {
    static std::expected<McpTransport, std::string> decode(const Json& v) {
        // "unknown" is a name a caller may send, not a fallback: a transport outside this list,
        // such as "tcp", is an error. The enum type is spelled out because it cannot be deduced
        // from the nested braces.
        return decode_enum<McpTransport>(v, {{"stdio", McpTransport::stdio},
                                             {"http", McpTransport::http},
                                             {"sse", McpTransport::sse},
                                             {"ws", McpTransport::ws},
                                             {"unknown", McpTransport::unknown}});
    }
};
template <>
struct ArgDecode<McpOp> {
    static std::expected<McpOp, std::string> decode(const Json& v) {
        return decode_enum<McpOp>(
            v, {{"put", McpOp::put}, {"drop", McpOp::drop}, {"enable", McpOp::enable}, {"disable", McpOp::disable}});
    }
};
// One entry of env or headers. An error names the type as KeyValue, not as the C++ type, so that
// text has to be changed on its own if it ever should. Entries are decoded one by one and not
// compared, so a key that comes twice in a list is kept twice.
template <>
struct ArgDecode<McpInputKeyValue> {
    static std::expected<McpInputKeyValue, std::string> decode(const Json& v) {
        auto r = record(v, "struct KeyValue", 2);
        if (!r) return std::unexpected(r.error());
        auto key = r->required<std::string>(0, "key");
        if (!key) return std::unexpected(key.error());
        auto value = r->required<std::string>(1, "value");
        if (!value) return std::unexpected(value.error());
        return McpInputKeyValue{std::move(*key), std::move(*value)};
    }
};
// Both members are required strings. The stamp is passed on as text; nothing in this layer reads a
// number or a time out of it.
template <>
struct ArgDecode<McpFileStamp> {
    static std::expected<McpFileStamp, std::string> decode(const Json& v) {
        auto r = record(v, "struct McpFileStamp", 2);
        if (!r) return std::unexpected(r.error());
        auto path = r->required<std::string>(0, "path");
        if (!path) return std::unexpected(path.error());
        auto stamp = r->required<std::string>(1, "stamp");
        if (!stamp) return std::unexpected(stamp.error());
        return McpFileStamp{std::move(*path), std::move(*stamp)};
    }
};
// Only transport is required: {"transport": "http"} decodes with empty args, env and headers and
// without command, url or cwd. The array form has no such freedom, and six elements are refused.
// Nothing here ties the transport to the other fields, so stdio without a command still decodes
// and is left to apply_mcp.
template <>
struct ArgDecode<McpServerInput> {
    static std::expected<McpServerInput, std::string> decode(const Json& v) {
        // The 7 must equal the number of fields read below, and the indexes 0 to 6 are their
        // places in the array form. A new field takes the next index and raises this count; one
        // put in the middle would shift the meaning of arrays already in use.
        auto r = record(v, "struct McpServerInput", 7);
        if (!r) return std::unexpected(r.error());
        McpServerInput out;
        auto transport = r->required<McpTransport>(0, "transport");
        if (!transport) return std::unexpected(transport.error());
        out.transport = *transport;
        auto command = r->optional<std::string>(1, "command");
        if (!command) return std::unexpected(command.error());
        out.command = std::move(*command);
        auto args = list_field<std::string>(v, *r, 2, "args");
        if (!args) return std::unexpected(args.error());
        out.args = std::move(*args);
        auto url = r->optional<std::string>(3, "url");
        if (!url) return std::unexpected(url.error());
        out.url = std::move(*url);
        auto env = list_field<McpInputKeyValue>(v, *r, 4, "env");
        if (!env) return std::unexpected(env.error());
        out.env = std::move(*env);
        auto headers = list_field<McpInputKeyValue>(v, *r, 5, "headers");
        if (!headers) return std::unexpected(headers.error());
        out.headers = std::move(*headers);
        auto cwd = r->optional<std::string>(6, "cwd");
        if (!cwd) return std::unexpected(cwd.error());
        out.cwd = std::move(*cwd);
        return out;
    }
};
// def may be left out whatever op is: a put without one decodes just as a drop does, and apply_mcp
// has to judge it. When def is an array, it must hold all seven fields of McpServerInput.
template <>
struct ArgDecode<McpEdit> {
    static std::expected<McpEdit, std::string> decode(const Json& v) {
        auto r = record(v, "struct McpEdit", 4);
        if (!r) return std::unexpected(r.error());
        McpEdit out;
        auto agent = r->required<std::string>(0, "agent");
        if (!agent) return std::unexpected(agent.error());
        out.agent = std::move(*agent);
        auto name = r->required<std::string>(1, "name");
        if (!name) return std::unexpected(name.error());
        out.name = std::move(*name);
        auto op = r->required<McpOp>(2, "op");
        if (!op) return std::unexpected(op.error());
        out.op = *op;
        auto def = r->optional<McpServerInput>(3, "def");
        if (!def) return std::unexpected(def.error());
        out.def = std::move(*def);
        return out;
    }
};

namespace {

// Also the pattern of the handlers below: arguments first, then one call, its error text passed on
// as it is, and the JSON written only once there is a value.
Reply tool_surfaces(CommandCall& call) {
    TM_TRY_ARG(cwd, call.optional_arg<std::string>("cwd"));
    auto surfaces = list_tool_surfaces(cwd);
    if (!surfaces) return Reply::error(surfaces.error());
    JsonWriter w;
    write_json(w, *surfaces);
    return Reply::value(w.take());
}

Reply tools_scan_skills(CommandCall& call) {
    TM_TRY_ARG(cwd, call.optional_arg<std::string>("cwd"));
    // extra must be given, so a caller without further entries sends an empty list. Both arguments
    // are read before the recovery below, so a call with a bad one changes nothing.
    TM_TRY_ARG(extra, call.arg<std::vector<std::string>>("extra"));
    // A change a dead process left half done is settled before the stores are
    // read; one that cannot be settled is reported by the next change, and
    // the list shows the disk as it is.
    (void)recover_unfinished_skill_change();
    auto scan = scan_skills(cwd, extra);
    if (!scan) return Reply::error(scan.error());
    JsonWriter w;
    write_json(w, *scan);
    return Reply::value(w.take());
}

Reply tools_skill_detail(CommandCall& call) {
    TM_TRY_ARG(name, call.arg<std::string>("name"));
    TM_TRY_ARG(cwd, call.optional_arg<std::string>("cwd"));
    TM_TRY_ARG(extra, call.arg<std::vector<std::string>>("extra"));
    (void)recover_unfinished_skill_change();
    // The recovery comes first here too, so a detail asked for without a scan before it does not
    // read a half-done change that could have been settled. Its failure is dropped, and the detail
    // is read all the same.
    auto detail = skill_detail(name, cwd, extra);
    if (!detail) return Reply::error(detail.error());
    JsonWriter w;
    write_json(w, *detail);
    return Reply::value(w.take());
}

// No recovery is run before this scan: the one above concerns Skill changes only.
Reply tools_scan_mcp(CommandCall& call) {
    TM_TRY_ARG(cwd, call.optional_arg<std::string>("cwd"));
    auto scan = scan_mcp(cwd);
    if (!scan) return Reply::error(scan.error());
    JsonWriter w;
    write_json(w, *scan);
    return Reply::value(w.take());
}

// edits and stamps are required even for a dry run, though either may be an empty list. Both are
// decoded in full before apply_mcp is called, so one edit with an unknown op refuses the whole
// call and the good edits beside it are not applied.
Reply tools_apply_mcp(CommandCall& call) {
    TM_TRY_ARG(edits, call.arg<std::vector<McpEdit>>("edits"));
    TM_TRY_ARG(cwd, call.optional_arg<std::string>("cwd"));
    TM_TRY_ARG(dry_run, call.arg<bool>("dryRun"));
    TM_TRY_ARG(stamps, call.arg<std::vector<McpFileStamp>>("stamps"));
    auto result = apply_mcp(edits, cwd, dry_run, stamps);
    if (!result) return Reply::error(result.error());
    JsonWriter w;
    write_json(w, *result);
    return Reply::value(w.take());
}

}  // namespace

// The two Skill commands are more than reads, since their recovery may change the disk; keep that
// in mind before giving them another kind.
void register_tool_commands(CommandTable& table) {
    table.add("tool_surfaces", CommandKind::Task, tool_surfaces);
    table.add("tools_scan_skills", CommandKind::Task, tools_scan_skills);
    table.add("tools_skill_detail", CommandKind::Task, tools_skill_detail);
    table.add("tools_scan_mcp", CommandKind::Task, tools_scan_mcp);
    table.add("tools_apply_mcp", CommandKind::Task, tools_apply_mcp);
}

}  // namespace tallow
