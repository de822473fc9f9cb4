/*
 * Writes project and session rows as JSON through a JsonWriter the caller owns. The list writers
 * call the row writers for their elements, and none of them takes the finished text, so a value
 * can be nested inside a larger one.
 */
#include "agents/model/listing.hpp"

namespace tallow {

void write_json(JsonWriter& w, const ProjectSummary& v) {
    w.begin_object();
    w.key("dirName").string(v.dirName);
    w.key("displayPath").string(v.displayPath);
    w.key("sessionCount").uint(v.sessionCount);
    w.key("lastModified").uint(v.lastModified);
    w.key("exists").boolean(v.exists);
    w.key("bookmarked").boolean(v.bookmarked);
    // Key and value hang on the same test, so an absent name leaves no trace in the object.
    if (v.parentDirName) w.key("parentDirName").string(*v.parentDirName);
    if (v.worktreeName) w.key("worktreeName").string(*v.worktreeName);
    w.end_object();
}

void write_json(JsonWriter& w, const SessionSummary& v) {
    w.begin_object();
    w.key("id").string(v.id);
    w.key("fileName").string(v.fileName);
    w.key("path").string(v.path);
    w.key("title").string(v.title);
    // The key is already written when the value is tested, so both branches must write exactly one
    // value.
    w.key("cwd");
    if (v.cwd) w.string(*v.cwd); else w.null();
    w.key("created");
    if (v.created) w.string(*v.created); else w.null();
    w.key("modified").uint(v.modified);
    w.key("size").uint(v.size);
    w.key("messageCount").uint(v.messageCount);
    w.key("codexAppListRank");
    if (v.codexAppListRank) w.uint(*v.codexAppListRank); else w.null();
    w.key("codexAppListScanned").uint(v.codexAppListScanned);
    w.key("codexAppFirstPageSize").uint(v.codexAppFirstPageSize);
    w.key("codexAppFirstPagePosition").uint(v.codexAppFirstPagePosition);
    w.key("codexInternal").boolean(v.codexInternal);
    w.key("codexArchived").boolean(v.codexArchived);
    w.end_object();
}

void write_json(JsonWriter& w, const SessionList& v) {
    w.begin_object();
    // The total comes from its own field and may differ from the number of rows that follow.
    w.key("total").uint(v.total);
    w.key("sessions").begin_array();
    for (const auto& s : v.sessions) write_json(w, s);
    w.end_array();
    w.end_object();
}

void write_json(JsonWriter& w, const std::vector<ProjectSummary>& v) {
    w.begin_array();
    for (const auto& p : v) write_json(w, p);
    w.end_array();
}

}  // namespace tallow
