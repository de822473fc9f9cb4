// The Skill change and Skill file commands: arguments taken by name (the
// nested records read here, their errors argument errors, a key given twice
// in one of their objects among them), the body run in the
// command's task, its value answered as JSON or its error text unchanged.
#include "app/args.hpp"
#include "app/command_groups.hpp"
#include "app/dispatcher.hpp"
#include "tools/skill_changes.hpp"
#include "tools/skill_editor.hpp"
#include "util/json_writer.hpp"

namespace tallow {

// The one option of tools_delete_skill. The decoder below requires keepBodies, so the false here
// does not stand in for a member the caller left out: such a call is refused.
struct DeleteOptions {
    bool keepBodies = false;
};

// Takes {"keepBodies": true} or the array form [true]: the 0 given to required is the field's
// place in an array, the name its key in an object. The specializations stand outside the unnamed
// namespaces because a specialization has to be declared in a namespace that encloses its
// template.
template <>
struct ArgDecode<DeleteOptions> {
    static std::expected<DeleteOptions, std::string> decode(const Json& v) {
        auto f = RecordFields::of(v, "struct DeleteOptions");
        if (!f) return std::unexpected(f.error());
        if (auto ok = f->check_no_extra(1); !ok) return std::unexpected(ok.error());
        auto keep = f->required<bool>(0, "keepBodies");
        if (!keep) return std::unexpected(keep.error());
        return DeleteOptions{*keep};
    }
};

namespace {

// An adjacently tagged variant {kind, value} or [kind, value]: the kind text,
// and the value member when present and not null.
struct Tagged {
    std::string kind;
    // Points into the Json that tagged was given, so it holds only while that Json lives
    // unchanged; the decoders below are done with it before they return.
    const Json* value = nullptr;
};

// Reads kind, looks up value, and only then judges the kind against variants, a list of names in
// backquotes that also goes into the error text as it stands. Whether a kind may or must have a
// value is left to the decoders. ["keepBoth", "b"] gives keepBoth with value pointing at "b";
// {"kind": "keepMain", "value": null} gives keepMain with a null pointer.
std::expected<Tagged, std::string> tagged(const Json& v, std::string_view type_name, std::string_view variants) {
    auto f = RecordFields::of(v, type_name);
    if (!f) return std::unexpected(f.error());
    if (auto ok = f->check_no_extra(2); !ok) return std::unexpected(ok.error());
    auto kind = f->required<std::string>(0, "kind");
    if (!kind) return std::unexpected(kind.error());
    Tagged t{*kind, nullptr};
    if (v.is_array()) {
        // The size is tested before v[1] is read, since a one-element array such as ["unlink"] is
        // a proper way to write a variant without a value.
        if (v.size() > 1 && !v[1].is_null()) t.value = &v[1];
    } else if (auto it = v.find("value"); it != v.end() && !it->is_null()) {
        t.value = &*it;
    }
    // The kind is searched for with its backquotes on, so the mere start of a name is not enough:
    // keep is refused although keepMain and keepBoth are in the list.
    if (variants.find("`" + t.kind + "`") == std::string_view::npos)
        return std::unexpected("unknown variant `" + t.kind + "`, expected one of " + std::string(variants));
    return t;
}

// For kinds that carry nothing: a value is an error here, not ignored. {"kind": "unlink", "value":
// "x"} is refused, while a null value passes, as tagged has already turned it into no value.
std::expected<void, std::string> unit_variant(const Tagged& t) {
    if (t.value) return std::unexpected(invalid_type(*t.value, "unit variant"));
    return {};
}

}  // namespace

template <>
struct ArgDecode<Resolution> {
    static std::expected<Resolution, std::string> decode(const Json& v) {
        auto t = tagged(v, "adjacently tagged enum Resolution", "`keepMain`, `useExternal`, `keepBoth`");
        if (!t) return std::unexpected(t.error());
        Resolution r;
        if (t->kind == "keepBoth") {
            // A null value arrives here as no value, so {"kind": "keepBoth", "value": null} gets
            // the same error as a keepBoth without the member.
            if (!t->value) return std::unexpected(std::string("missing field `value`"));
            auto s = ArgDecode<std::string>::decode(*t->value);
            if (!s) return std::unexpected(s.error());
            r.kind = Resolution::Kind::keepBoth;
            r.value = *s;
            return r;
        }
        if (auto ok = unit_variant(*t); !ok) return std::unexpected(ok.error());
        // With keepBoth returned above, whatever is not keepMain becomes useExternal. A name added
        // to the list given to tagged needs a branch of its own before this line.
        r.kind = t->kind == "keepMain" ? Resolution::Kind::keepMain : Resolution::Kind::useExternal;
        return r;
    }
};

// Stands after the decoder of Resolution, which it needs for its third field: a specialization
// must be declared before the first use that would instantiate it. RepairAction and RepairRequest
// keep the same order.
template <>
struct ArgDecode<AdoptRequest> {
    static std::expected<AdoptRequest, std::string> decode(const Json& v) {
        auto f = RecordFields::of(v, "struct AdoptRequest");
        if (!f) return std::unexpected(f.error());
        if (auto ok = f->check_no_extra(3); !ok) return std::unexpected(ok.error());
        auto name = f->required<std::string>(0, "name");
        if (!name) return std::unexpected(name.error());
        auto body = f->required<std::string>(1, "body");
        if (!body) return std::unexpected(body.error());
        auto resolution = f->optional<Resolution>(2, "resolution");
        // Only a resolution that is given and cannot be decoded stops the request; one left out is
        // passed on as absent, for adopt_skills to deal with.
        if (!resolution) return std::unexpected(resolution.error());
        return AdoptRequest{*name, *body, *resolution};
    }
};

// The flag tells the two kinds apart: {"kind": "relink", "value": "a/b"} becomes {true, "a/b"},
// and ["unlink"] becomes {false, ""}. A relink without a value and an unlink with one are both
// refused.
template <>
struct ArgDecode<RepairAction> {
    static std::expected<RepairAction, std::string> decode(const Json& v) {
        auto t = tagged(v, "adjacently tagged enum RepairAction", "`relink`, `unlink`");
        if (!t) return std::unexpected(t.error());
        if (t->kind == "unlink") {
            if (auto ok = unit_variant(*t); !ok) return std::unexpected(ok.error());
            return RepairAction{false, {}};
        }
        if (!t->value) return std::unexpected(std::string("missing field `value`"));
        auto s = ArgDecode<std::string>::decode(*t->value);
        if (!s) return std::unexpected(s.error());
        return RepairAction{true, *s};
    }
};

template <>
struct ArgDecode<RepairRequest> {
    static std::expected<RepairRequest, std::string> decode(const Json& v) {
        auto f = RecordFields::of(v, "struct RepairRequest");
        if (!f) return std::unexpected(f.error());
        if (auto ok = f->check_no_extra(2); !ok) return std::unexpected(ok.error());
        auto path = f->required<std::string>(0, "path");
        if (!path) return std::unexpected(path.error());
        // Required, unlike the resolution of an AdoptRequest: a path without an action is an error
        // and no repair is assumed for it.
        auto action = f->required<RepairAction>(1, "action");
        if (!action) return std::unexpected(action.error());
        return RepairRequest{*path, *action};
    }
};

template <>
struct ArgDecode<FileRev> {
    static std::expected<FileRev, std::string> decode(const Json& v) {
        auto f = RecordFields::of(v, "struct FileRev");
        if (!f) return std::unexpected(f.error());
        // An array must hold all four fields, even the ones an object may leave out. The line that
        // reads v[2] below relies on this: [true, 12] ends here with "invalid length 2".
        if (v.is_array() && v.size() != 4)
            return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected struct FileRev with 4 elements");
        FileRev rev;
        auto exists = f->required<bool>(0, "exists");
        if (!exists) return std::unexpected(exists.error());
        auto bytes = f->required<uint64_t>(1, "bytes");
        if (!bytes) return std::unexpected(bytes.error());
        rev.exists = *exists;
        rev.bytes = *bytes;
        // contains has to come first, because operator[] on a const Json may not be called with a
        // key that is missing. A null pointer then means the member was left out, which is treated
        // like a null: rev.modifiedMs keeps its initial value.
        const Json* modified = v.is_array() ? &v[2] : (v.contains("modifiedMs") ? &v["modifiedMs"] : nullptr);
        if (modified && !modified->is_null()) {
            // Positive numbers may be stored unsigned, and one above INT64_MAX would not survive
            // the int64_t conversion below. 9223372036854775807 is taken, 9223372036854775808 is
            // refused, and so is 12.0, which is a floating-point number and not an integer.
            if (!modified->is_number_integer() ||
                (modified->is_number_unsigned() && modified->get<uint64_t>() > uint64_t(INT64_MAX)))
                return std::unexpected(invalid_type(*modified, "i64"));
            rev.modifiedMs = modified->get<int64_t>();
        }
        auto sha = f->optional<std::string>(3, "sha256");
        if (!sha) return std::unexpected(sha.error());
        rev.sha256 = *sha;
        return rev;
    }
};

namespace {

// The common end of the handlers below: the error text goes out as it came, and a value is written
// by the write_json overload for its type, so a handler with a new result type needs such an
// overload.
template <class T>
Reply answer(const std::expected<T, std::string>& r) {
    if (!r) return Reply::error(r.error());
    JsonWriter w;
    write_json(w, *r);
    return Reply::value(w.take());
}

// As in the other handlers, the arguments are read before the body is called, so a bad one ends
// the command with nothing done. The order of a body's parameters differs from one to the next.
Reply tools_unlink_ref(CommandCall& call) {
    TM_TRY_ARG(path, call.arg<std::string>("path"));
    TM_TRY_ARG(dry_run, call.arg<bool>("dryRun"));
    TM_TRY_ARG(cwd, call.optional_arg<std::string>("cwd"));
    TM_TRY_ARG(ticket, call.optional_arg<std::string>("ticket"));
    return answer(unlink_ref(path, dry_run, cwd, ticket));
}

Reply tools_delete_body(CommandCall& call) {
    TM_TRY_ARG(name, call.arg<std::string>("name"));
    TM_TRY_ARG(body, call.arg<std::string>("body"));
    TM_TRY_ARG(cwd, call.optional_arg<std::string>("cwd"));
    TM_TRY_ARG(extra, call.arg<std::vector<std::string>>("extra"));
    TM_TRY_ARG(dry_run, call.arg<bool>("dryRun"));
    TM_TRY_ARG(ticket, call.optional_arg<std::string>("ticket"));
    return answer(delete_body(name, body, cwd, extra, dry_run, ticket));
}

Reply tools_delete_skill(CommandCall& call) {
    TM_TRY_ARG(name, call.arg<std::string>("name"));
    TM_TRY_ARG(opts, call.record_arg<DeleteOptions>("opts"));
    TM_TRY_ARG(cwd, call.optional_arg<std::string>("cwd"));
    TM_TRY_ARG(extra, call.arg<std::vector<std::string>>("extra"));
    TM_TRY_ARG(dry_run, call.arg<bool>("dryRun"));
    TM_TRY_ARG(ticket, call.optional_arg<std::string>("ticket"));
    // Only the flag is handed on, not the DeleteOptions, so a further option also needs a
    // parameter of delete_skill.
    return answer(delete_skill(name, opts.keepBodies, cwd, extra, dry_run, ticket));
}

Reply tools_toggle_skill(CommandCall& call) {
    TM_TRY_ARG(name, call.arg<std::string>("name"));
    TM_TRY_ARG(store, call.arg<std::string>("store"));
    TM_TRY_ARG(body, call.optional_arg<std::string>("body"));
    TM_TRY_ARG(on, call.arg<bool>("on"));
    TM_TRY_ARG(dry_run, call.arg<bool>("dryRun"));
    TM_TRY_ARG(cwd, call.optional_arg<std::string>("cwd"));
    TM_TRY_ARG(ticket, call.optional_arg<std::string>("ticket"));
    // on and dry_run are neighbouring bools, and cwd and ticket neighbouring optional strings:
    // swapping either pair would still compile.
    return answer(toggle_skill(name, store, body, on, dry_run, cwd, ticket));
}

Reply tools_adopt_skills(CommandCall& call) {
    // record_arg is used in this file wherever an argument holds one of the records decoded above.
    // The list is decoded whole before adopt_skills runs, so one bad item means none is adopted.
    TM_TRY_ARG(items, call.record_arg<std::vector<AdoptRequest>>("items"));
    TM_TRY_ARG(main_store, call.arg<std::string>("mainStore"));
    TM_TRY_ARG(dry_run, call.arg<bool>("dryRun"));
    TM_TRY_ARG(cwd, call.optional_arg<std::string>("cwd"));
    TM_TRY_ARG(ticket, call.optional_arg<std::string>("ticket"));
    return answer(adopt_skills(items, main_store, dry_run, cwd, ticket));
}

Reply tools_repair_links(CommandCall& call) {
    TM_TRY_ARG(items, call.record_arg<std::vector<RepairRequest>>("items"));
    TM_TRY_ARG(dry_run, call.arg<bool>("dryRun"));
    TM_TRY_ARG(cwd, call.optional_arg<std::string>("cwd"));
    TM_TRY_ARG(ticket, call.optional_arg<std::string>("ticket"));
    return answer(repair_links(items, dry_run, cwd, ticket));
}

Reply tools_list_skill_files(CommandCall& call) {
    TM_TRY_ARG(body, call.arg<std::string>("body"));
    TM_TRY_ARG(cwd, call.optional_arg<std::string>("cwd"));
    return answer(list_skill_files(body, cwd));
}

Reply tools_read_skill_file(CommandCall& call) {
    TM_TRY_ARG(body, call.arg<std::string>("body"));
    TM_TRY_ARG(rel, call.arg<std::string>("rel"));
    TM_TRY_ARG(cwd, call.optional_arg<std::string>("cwd"));
    return answer(read_skill_file(body, rel, cwd));
}

Reply tools_write_skill_file(CommandCall& call) {
    TM_TRY_ARG(body, call.arg<std::string>("body"));
    TM_TRY_ARG(rel, call.arg<std::string>("rel"));
    TM_TRY_ARG(text, call.arg<std::string>("text"));
    // Not optional, but it can be short: {"exists": false, "bytes": 0} decodes, with modifiedMs
    // and sha256 left out. Unlike the Skill changes above, this command takes neither dryRun nor
    // ticket.
    TM_TRY_ARG(rev, call.record_arg<FileRev>("rev"));
    TM_TRY_ARG(cwd, call.optional_arg<std::string>("cwd"));
    return answer(write_skill_file(body, rel, text, rev, cwd));
}

}  // namespace

// Commands that only read are Task as well. The handlers are local to this file, so one that is
// not added here cannot be reached by name from outside.
void register_skill_change_commands(CommandTable& table) {
    table.add("tools_list_skill_files", CommandKind::Task, tools_list_skill_files);
    table.add("tools_read_skill_file", CommandKind::Task, tools_read_skill_file);
    table.add("tools_write_skill_file", CommandKind::Task, tools_write_skill_file);
    table.add("tools_unlink_ref", CommandKind::Task, tools_unlink_ref);
    table.add("tools_delete_body", CommandKind::Task, tools_delete_body);
    table.add("tools_delete_skill", CommandKind::Task, tools_delete_skill);
    table.add("tools_toggle_skill", CommandKind::Task, tools_toggle_skill);
    table.add("tools_adopt_skills", CommandKind::Task, tools_adopt_skills);
    table.add("tools_repair_links", CommandKind::Task, tools_repair_links);
}

}  // namespace tallow
