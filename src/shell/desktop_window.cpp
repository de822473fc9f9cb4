#include "shell/desktop_window.hpp"

#include <gio/gunixinputstream.h>
#include <unistd.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <charconv>
#include <deque>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "shell/bridge.hpp"
#include "shell/local_file.hpp"
#include "shell/lifecycle.hpp"
#include "shell/log.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace tallow {

namespace {

// A part of a long reply that the page asked for before it was written.
struct PendingPart {
    WebKitScriptMessageReply* answer;  // referenced
    JSCContext* context;               // referenced: where the part's value is made
    size_t offset;
};

// A reply as it is written (by the task that answered the call) and read
// (by the main loop, part by part): pieces are only ever added, so a part
// is copied out of them while more are written.
struct LongReply {
    std::mutex mutex;
    std::deque<std::string> pieces;  // never moved once added
    size_t size = 0;
    bool done = false;
    // Whether the first part has gone to the page.
    bool first_sent = false;
    // Whether parts wait for more of the reply (main thread only).
    std::vector<PendingPart> pending;
    bool has_pending = false;  // under mutex: the writer tells the main loop of more bytes

    // Where a part that would end at `end` (within what is written) ends so
    // that no character is cut: the page decodes each part on its own
    // (under mutex).
    size_t character_end(size_t end) const {
        if (end > size || (end == size && done)) return size;
        char last[3];
        const size_t from = end - std::min<size_t>(3, end);
        size_t at = 0;
        for (auto piece = pieces.begin(); piece != pieces.end() && at < end; at += (piece++)->size())
            for (size_t i = std::max(from, at); i < std::min(end, at + piece->size()); ++i) last[i - from] = (*piece)[i - at];
        return end - utf8_unfinished_tail(std::string_view(last, end - from));
    }

    // `length` bytes from `offset`, as far as they are written (under mutex):
    // a part within one piece is read out of it (and keeps `self` alive), a
    // part across pieces is copied.
    static GBytes* slice(const std::shared_ptr<LongReply>& self, size_t offset, size_t length) {
        length = std::min(length, self->size - std::min(self->size, offset));
        size_t at = 0;
        auto piece = self->pieces.begin();
        while (piece != self->pieces.end() && at + piece->size() <= offset) at += (piece++)->size();
        if (piece != self->pieces.end() && offset - at + length <= piece->size()) {
            auto* keep = new std::shared_ptr<LongReply>(self);
            return g_bytes_new_with_free_func(piece->data() + (offset - at), length,
                                              [](gpointer p) { delete static_cast<std::shared_ptr<LongReply>*>(p); },
                                              keep);
        }
        auto* out = new std::string();
        out->reserve(length);
        for (; piece != self->pieces.end() && out->size() < length; at += (piece++)->size()) {
            const size_t from = offset > at ? offset - at : 0;
            out->append(*piece, from, std::min(piece->size() - from, length - out->size()));
        }
        return g_bytes_new_with_free_func(out->data(), out->size(),
                                          [](gpointer p) { delete static_cast<std::string*>(p); }, out);
    }
};

}  // namespace

struct DesktopWindow::Impl {
    const AppContext* ctx = nullptr;
    ShellApp* app = nullptr;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitWebContext* context = nullptr;
    bool iconified = false;
    bool maximized = false;
    // The last press of a mouse button in the page: a drag of the window
    // starts from it.
    std::optional<GdkEventButton> last_press;
    // Shared with messages still queued for the main loop when the window goes.
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
    // Where the page asks for the parts of a long reply after the first.
    WebKitUserContentManager* content = nullptr;  // referenced
    // Long replies whose first part has been answered, under an id only the
    // page that made the call has been told: the page asks for the rest part
    // by part (main thread only).
    std::unordered_map<std::string, std::shared_ptr<LongReply>> rests;
    guint64 next_rest = 1;  // should the system's random generator fail
};

namespace {

// Replies longer than the first part go to the page in parts: the first as
// long as what the page shows a long reply's first rows from (its first
// 2 MiB), the rest in parts of kReplyPart.
constexpr size_t kFirstPart = 2 << 20;
constexpr size_t kReplyPart = 8 << 20;
constexpr guint kRestSeconds = 300;

// Answers with `stream` (`size` bytes, or -1 when not known beforehand).
void finish_stream(WebKitURISchemeRequest* request, int status, const std::string& content_type, GInputStream* stream,
                   gint64 size, const std::string& csp,
                   const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    // Headers set here replace the response's own, the type among them: it is
    // named again, or WebKit refuses a stylesheet or module under nosniff.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", content_type.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    if (!csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
    for (const auto& [name, value] : extra) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

// A stream of `bytes`, gzip-compressed when `gzip`: compressed as WebKit
// reads it, a piece at a time on the main loop, so that the window never
// stops for it and the first bytes leave at once.
GInputStream* body_stream(GBytes* bytes, bool gzip) {
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    if (!gzip) return stream;
    GZlibCompressor* compressor = g_zlib_compressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP, 1);
    GInputStream* packed = g_converter_input_stream_new(stream, G_CONVERTER(compressor));
    g_object_unref(compressor);
    g_object_unref(stream);
    return packed;
}

// Answers with a command's reply or a part of one, compressed when the page
// said it inflates them ("X-Tallowmere-Accept: gzip" on a command, "?gzip" on
// a part). WebKit takes in a scheme's body 8 KiB at a time, each piece handed
// to the page on its own, which makes a long body slow to arrive (about
// 6 MB/s under load); compressed, a reply comes in a fifth to a tenth of the
// pieces.
void finish_reply(WebKitURISchemeRequest* request, int status, const std::string& content_type, GBytes* bytes,
                  bool gzip, std::vector<std::pair<std::string, std::string>> extra = {}) {
    if (gzip) extra.emplace_back("X-Tallowmere-Encoding", "gzip");
    GInputStream* stream = body_stream(bytes, gzip);
    finish_stream(request, status, content_type, stream, gzip ? -1 : static_cast<gint64>(g_bytes_get_size(bytes)), "",
                  extra);
    g_object_unref(stream);
}

// Replies shorter than this go as they are: compressing them saves no time.
constexpr size_t kCompressFrom = 64 << 10;

void finish(WebKitURISchemeRequest* request, int status, const std::string& content_type, std::string body,
            const std::string& csp, const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    const gsize size = body.size();
    auto* owned = new std::string(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    finish_stream(request, status, content_type, stream, static_cast<gint64>(size), csp, extra);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

std::string read_body(WebKitURISchemeRequest* request) {
    std::string body;
    GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
    if (!in) return body;
    char buf[16384];
    while (true) {
        gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
        if (n <= 0) break;
        body.append(buf, static_cast<size_t>(n));
    }
    g_object_unref(in);
    return body;
}

// The calling window when the request comes from our own page in our own
// window; otherwise the request is answered 403 and none is given.
std::optional<CallingWindow> trusted_caller(DesktopWindow::Impl* self, WebKitURISchemeRequest* request) {
    WebKitWebView* caller = webkit_uri_scheme_request_get_web_view(request);
    std::optional<CallingWindow> window;
    if (caller && caller == self->view) {
        const char* uri = webkit_web_view_get_uri(caller);
        window = CallingWindow{std::string(kMainWindowLabel), uri ? std::optional<std::string>(uri) : std::nullopt};
    }
    const char* origin = nullptr;
    if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request))
        origin = soup_message_headers_get_one(h, "Origin");
    if (!window || !is_trusted_main_window(*window) || (origin && std::string_view(origin) != kAppOrigin)) {
        log_debug("refused a call from a page outside the app origin");
        finish(request, 403, "text/plain", "Forbidden", "");
        return std::nullopt;
    }
    return window;
}

void handle_window_op(DesktopWindow::Impl* self, WebKitURISchemeRequest* request, std::string_view op) {
    if (!trusted_caller(self, request)) return;
    GtkWindow* win = self->window ? GTK_WINDOW(self->window) : nullptr;
    if (win && op == "start_dragging" && self->last_press) {
        const GdkEventButton& press = *self->last_press;
        gtk_window_begin_move_drag(win, static_cast<gint>(press.button), static_cast<gint>(press.x_root),
                                   static_cast<gint>(press.y_root), press.time);
    } else if (win && op == "toggle_maximize") {
        if (self->maximized) gtk_window_unmaximize(win);
        else gtk_window_maximize(win);
    } else if (win && op == "minimize") {
        gtk_window_iconify(win);
    } else if (win && op == "close") {
        gtk_window_close(win);  // the same close request as the window's own button
    } else if (self->view && op == "set_zoom") {
        auto args = nlohmann::json::parse(read_body(request), nullptr, false);
        if (args.is_object() && args.contains("value") && args["value"].is_number()) {
            const double zoom = args["value"].get<double>();
            if (zoom > 0) webkit_web_view_set_zoom_level(self->view, zoom);
        }
    }
    finish(request, 200, "application/json", "null", "");
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<DesktopWindow::Impl*>(data);
    if (event->type == GDK_BUTTON_PRESS) self->last_press = *event;
    return FALSE;
}

// A GBytes that owns `text`.
GBytes* owned_bytes(std::string text) {
    auto* owned = new std::string(std::move(text));
    return g_bytes_new_with_free_func(owned->data(), owned->size(),
                                      [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
}

// Answers a part of a long reply: the text from byte `offset`, a part long
// or up to the end, with where it ends (the page asks for the next part
// before it has read this one); the reply's whole length is named once it
// is known (the page then knows when it has all of it), -1 before. A reply
// read whole is let go.
void answer_part(DesktopWindow::Impl* self, const std::string& id, const std::shared_ptr<LongReply>& reply,
                 WebKitScriptMessageReply* answer, JSCContext* context, size_t offset) {
    GBytes* part = nullptr;
    double length = -1;
    bool last = false;
    {
        std::lock_guard lock(reply->mutex);
        part = LongReply::slice(reply, offset, reply->character_end(offset + kReplyPart) - offset);
        if (reply->done) {
            length = static_cast<double>(reply->size);
            last = offset + g_bytes_get_size(part) >= reply->size;
        }
    }
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(part, &size));
    // The page gets the part as text (a message's answer carries no bytes),
    // decoded as its own decoder would: ill-formed bytes as U+FFFD.
    if (!is_valid_utf8(std::string_view(data ? data : "", size))) {
        GBytes* lossy = owned_bytes(utf8_lossy(std::string_view(data, size)));
        g_bytes_unref(part);
        part = lossy;
    }
    JSCValue* text = jsc_value_new_string_from_bytes(context, part);
    g_bytes_unref(part);
    JSCValue* value = jsc_value_new_object(context, nullptr, nullptr);
    JSCValue* end = jsc_value_new_number(context, static_cast<double>(offset + size));
    JSCValue* whole = jsc_value_new_number(context, length);
    jsc_value_object_set_property(value, "text", text);
    jsc_value_object_set_property(value, "end", end);
    jsc_value_object_set_property(value, "length", whole);
    webkit_script_message_reply_return_value(answer, value);
    for (JSCValue* v : {text, end, whole, value}) g_object_unref(v);
    if (last) self->rests.erase(id);
}

// Answers the parts asked for whose bytes are now written (main thread).
void serve_pending(DesktopWindow::Impl* self, const std::string& id) {
    auto it = self->rests.find(id);
    if (it == self->rests.end()) return;
    auto reply = it->second;
    std::vector<PendingPart> ready;
    {
        std::lock_guard lock(reply->mutex);
        auto& pending = reply->pending;
        for (auto p = pending.begin(); p != pending.end();) {
            if (reply->done || reply->size >= p->offset + kReplyPart) {
                ready.push_back(*p);
                p = pending.erase(p);
            } else {
                ++p;
            }
        }
        reply->has_pending = !pending.empty();
    }
    for (const PendingPart& p : ready) {
        answer_part(self, id, reply, p.answer, p.context, p.offset);
        webkit_script_message_reply_unref(p.answer);
        g_object_unref(p.context);
    }
}

constexpr const char* kNoSuchReply = "No such reply";

// Lets a long reply go: a page that never asks for the rest (it went away)
// does not keep it. Parts still waiting are refused.
void drop_reply_later(DesktopWindow::Impl* self, const std::string& id) {
    struct Drop {
        std::shared_ptr<std::atomic<bool>> alive;
        DesktopWindow::Impl* self;
        std::string id;
    };
    g_timeout_add_seconds(kRestSeconds, [](gpointer data) -> gboolean {
        std::unique_ptr<Drop> drop(static_cast<Drop*>(data));
        if (!drop->alive->load()) return G_SOURCE_REMOVE;
        auto it = drop->self->rests.find(drop->id);
        if (it == drop->self->rests.end()) return G_SOURCE_REMOVE;
        auto reply = it->second;
        drop->self->rests.erase(it);
        std::vector<PendingPart> pending;
        {
            std::lock_guard lock(reply->mutex);
            pending.swap(reply->pending);
        }
        for (const PendingPart& p : pending) {
            webkit_script_message_reply_return_error_message(p.answer, kNoSuchReply);
            webkit_script_message_reply_unref(p.answer);
            g_object_unref(p.context);
        }
        return G_SOURCE_REMOVE;
    }, new Drop{self->alive, self, id});
}

// Answers a command with a reply that is or will be longer than the first
// part: the first part now, with the id under which the page asks for the
// rest. WebKit takes in a body before it draws: a long one sent at once keeps
// the page from drawing until its end.
std::string answer_first_part(DesktopWindow::Impl* self, WebKitURISchemeRequest* request,
                              std::shared_ptr<LongReply> reply, bool inflates) {
    // Random, as any page in the window could ask for a part: only the one
    // that made the call knows the id.
    const std::string id = random_uuid_v4().value_or(std::to_string(self->next_rest++));
    self->rests.emplace(id, reply);
    drop_reply_later(self, id);
    std::vector<std::pair<std::string, std::string>> extra = {{"X-Tallowmere-Rest", id}};
    GBytes* bytes = nullptr;
    {
        std::lock_guard lock(reply->mutex);
        bytes = LongReply::slice(reply, 0, reply->character_end(kFirstPart));
        extra.emplace_back("X-Tallowmere-End", std::to_string(g_bytes_get_size(bytes)));
        if (reply->done) extra.emplace_back("X-Tallowmere-Length", std::to_string(reply->size));
    }
    finish_reply(request, 200, "application/json", bytes, inflates, std::move(extra));
    g_bytes_unref(bytes);
    return id;
}

// Answers a command with its whole reply, compressed when it is long enough
// to gain from it and the page inflates.
void answer_whole(WebKitURISchemeRequest* request, int status, std::string body, bool inflates) {
    if (inflates && body.size() >= kCompressFrom) {
        GBytes* bytes = owned_bytes(std::move(body));
        finish_reply(request, status, "application/json", bytes, true);
        g_bytes_unref(bytes);
    } else {
        finish(request, status, "application/json", std::move(body), "");
    }
}

// Writes a reply that comes as a writer, on the task's thread, into a long
// reply the main loop answers from: the first part leaves as soon as it is
// written, later parts as they are, and a reply that stays short goes whole.
void write_long_reply(DesktopWindow::Impl* self, std::shared_ptr<std::atomic<bool>> alive,
                      WebKitURISchemeRequest* request, const Reply& reply, bool inflates) {
    auto lr = std::make_shared<LongReply>();
    // The id the main loop gave the reply once its first part went (main
    // thread only, through the closures below).
    auto id = std::make_shared<std::string>();
    auto first_part = [self, alive, request, lr, inflates, id] {
        if (alive->load()) {
            *id = answer_first_part(self, request, lr, inflates);
        }
        g_object_unref(request);
    };
    write_reply_value(reply, [&](std::string_view piece) {
        if (piece.empty()) return;
        bool send_first = false;
        bool more = false;
        {
            std::lock_guard lock(lr->mutex);
            lr->pieces.emplace_back(piece);
            lr->size += piece.size();
            if (!lr->first_sent && lr->size > kFirstPart) send_first = lr->first_sent = true;
            more = lr->has_pending;
        }
        if (send_first) post_to_main(first_part);
        if (more) post_to_main([self, alive, id] {
            if (alive->load() && !id->empty()) serve_pending(self, *id);
        });
    });
    bool first_sent = false;
    {
        std::lock_guard lock(lr->mutex);
        lr->done = true;
        first_sent = lr->first_sent;
    }
    if (first_sent) {
        post_to_main([self, alive, id] {
            if (alive->load() && !id->empty()) serve_pending(self, *id);
        });
        return;
    }
    // Short after all: one answer.
    post_to_main([alive, request, lr, inflates] {
        if (alive->load()) {
            std::string body;
            body.reserve(lr->size);
            for (const std::string& piece : lr->pieces) body += piece;
            answer_whole(request, 200, std::move(body), inflates);
        }
        g_object_unref(request);
    });
}

void handle_ipc(DesktopWindow::Impl* self, WebKitURISchemeRequest* request, std::string_view path) {
    // Only our own page in our own window reaches the commands.
    auto window = trusted_caller(self, request);
    if (!window) return;
    std::string command = percent_decode(path.substr(std::string_view("/ipc/").size()));
    bool inflates = false;
    if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
        const char* accept = soup_message_headers_get_one(h, "X-Tallowmere-Accept");
        inflates = accept && std::string_view(accept) == "gzip";
    }
    g_object_ref(request);
    auto respond = [self, alive = self->alive, request, inflates](Reply reply) {
        // A value that comes as a writer is written where the task runs, and
        // sent as it is: the main loop never waits for it.
        if (reply.ok && reply.writer && !g_main_context_is_owner(g_main_context_default())) {
            write_long_reply(self, alive, request, reply, inflates);
            return;
        }
        reply.build_body();
        // WebKit is used on the main thread only; an answer from a task goes there.
        post_to_main([self, alive, request, inflates, reply = std::move(reply)]() mutable {
            const int status = reply_status(reply);
            std::string body = reply_body(std::move(reply));
            if (alive->load() && status == 200 && body.size() > kFirstPart) {
                auto lr = std::make_shared<LongReply>();
                lr->size = body.size();
                lr->pieces.push_back(std::move(body));
                lr->done = lr->first_sent = true;
                answer_first_part(self, request, std::move(lr), inflates);
            } else {
                answer_whole(request, status, std::move(body), inflates);
            }
            g_object_unref(request);
        });
    };
    // A long value comes as a writer, so that its first part leaves before the rest is written.
    dispatch_ipc(*self->app, std::move(command), read_body(request), std::move(window), std::move(respond), true);
}

// The next part of a long reply, asked for by the page with
// {id, offset} through the window's message handler kReplyPartHandler. A
// fetched body reaches the page 8 KiB at a time, each piece a message of its
// own between the processes and a step of the page's stream; a message's
// answer reaches it as one buffer. A part not yet written is answered once
// it is.
gboolean on_part_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* answer,
                         gpointer data) {
    auto* self = static_cast<DesktopWindow::Impl*>(data);
    // The handler is the window's own: what is left to check is that its
    // page is ours.
    const char* uri = self->view ? webkit_web_view_get_uri(self->view) : nullptr;
    if (!uri || !is_trusted_main_window(CallingWindow{std::string(kMainWindowLabel), std::string(uri)})) {
        log_debug("refused a call from a page outside the app origin");
        webkit_script_message_reply_return_error_message(answer, "Forbidden");
        return TRUE;
    }
    std::string id;
    double at = -1;
    if (jsc_value_is_object(value)) {
        JSCValue* v = jsc_value_object_get_property(value, "id");
        if (jsc_value_is_string(v)) {
            char* text = jsc_value_to_string(v);
            id = text;
            g_free(text);
        }
        g_object_unref(v);
        JSCValue* o = jsc_value_object_get_property(value, "offset");
        if (jsc_value_is_number(o)) at = jsc_value_to_double(o);
        g_object_unref(o);
    }
    auto it = self->rests.find(id);
    if (it == self->rests.end() || !(at >= 0 && at <= 9007199254740992.0) || at != static_cast<double>(static_cast<size_t>(at))) {
        webkit_script_message_reply_return_error_message(answer, kNoSuchReply);
        return TRUE;
    }
    const auto offset = static_cast<size_t>(at);
    auto reply = it->second;
    JSCContext* context = jsc_value_get_context(value);
    {
        std::lock_guard lock(reply->mutex);
        if (offset > reply->size) {
            webkit_script_message_reply_return_error_message(answer, kNoSuchReply);
            return TRUE;
        }
        if (!reply->done && reply->size < offset + kReplyPart) {
            // Checked and kept under the lock the writer takes to add bytes:
            // the next piece it adds tells the main loop.
            reply->pending.push_back({webkit_script_message_reply_ref(answer),
                                      static_cast<JSCContext*>(g_object_ref(context)), offset});
            reply->has_pending = true;
            return TRUE;
        }
    }
    answer_part(self, id, reply, answer, context, offset);
    return TRUE;
}

// A local picture or video for our own page only.
void handle_local_file(DesktopWindow::Impl* self, WebKitURISchemeRequest* request) {
    if (!trusted_caller(self, request)) return;
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const std::string_view whole = uri ? uri : "";
    const size_t q = whole.find('?');
    std::expected<LocalFile, LocalFileRefusal> file = std::unexpected(LocalFileRefusal::notFound);
    if (q != std::string_view::npos) {
        if (auto path = local_file_query_path(whole.substr(q + 1))) file = serve_local_file(*path);
    }
    if (!file) {
        const LocalFileRefused refused = local_file_refused(file.error());
        finish(request, refused.status, "text/plain", refused.body, std::string(kLocalFileCsp));
        return;
    }
    // WebKit reads the file through the stream a piece at a time.
    const auto size = static_cast<gint64>(file->size);
    const int fd = ::dup(file->fd.get());
    if (fd < 0) {
        finish(request, 404, "text/plain", "Not found", std::string(kLocalFileCsp));
        return;
    }
    GInputStream* stream = g_unix_input_stream_new(fd, TRUE);
    finish_stream(request, 200, file->content_type, stream, size, std::string(kLocalFileCsp));
    g_object_unref(stream);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<DesktopWindow::Impl*>(data);
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    std::string_view path = raw_path ? raw_path : "";
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (method && std::string_view(method) == "POST" && path.starts_with("/ipc/")) {
        handle_ipc(self, request, path);
        return;
    }
    if (method && std::string_view(method) == "POST" && path.starts_with("/__window/")) {
        handle_window_op(self, request, path.substr(std::string_view("/__window/").size()));
        return;
    }
    if (path == kLocalFileRoute) {
        handle_local_file(self, request);
        return;
    }
    auto page = serve_page_request(*self->ctx, path, {std::string(kAppOrigin), bridge_script(BridgeMode::Window)});
    if (!page) {
        GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page");
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        return;
    }
    finish(request, 200, page->content_type, std::move(page->body), page->csp);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<DesktopWindow::Impl*>(data);
    handle_close_request(*self->app);
    return FALSE;  // never prevented
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* self = static_cast<DesktopWindow::Impl*>(data);
    self->iconified = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    self->maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<DesktopWindow::Impl*>(data);
    self->alive->store(false);
    self->window = nullptr;
    self->view = nullptr;
}

void set_icon(GtkWindow* window, const AppContext& ctx) {
    auto it = ctx.assets.find("/app-icon.png");
    std::string error = "no icon in the application resources";
    if (it != ctx.assets.end()) {
        const std::string png = unpack_asset(*it->second);
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
        GError* err = nullptr;
        if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), &err) &&
            gdk_pixbuf_loader_close(loader, &err)) {
            gtk_window_set_icon(window, gdk_pixbuf_loader_get_pixbuf(loader));
            g_object_unref(loader);
            return;
        }
        error = err ? err->message : "unreadable image";
        if (err) g_error_free(err);
        gdk_pixbuf_loader_close(loader, nullptr);
        g_object_unref(loader);
    }
    log_warning("failed to load the default window icon from the application icon resource: " + error);
}

// Whether the machine has a GPU the web view can render with: a render node
// under /dev/dri (every kernel graphics driver makes one; NVIDIA's with its
// DRM module). Without one, WebKit's compositing runs on software GL
// (llvmpipe) and a frame costs more than drawing the page without it.
bool has_gpu_render_node() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec))
        if (entry.path().filename().string().starts_with("renderD")) return true;
    return false;
}

}  // namespace

bool init_desktop_display(int* argc, char*** argv) {
    // The window's class and application id match the desktop entry.
    g_set_prgname(std::string(kAppIdentifier).c_str());
    return gtk_init_check(argc, argv);
}

DesktopWindow::DesktopWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<DesktopWindow>> DesktopWindow::create(const AppContext& ctx, ShellApp& app,
                                                             const std::filesystem::path& data_dir) {
    auto impl = std::make_unique<Impl>();
    impl->ctx = &ctx;
    impl->app = &app;
    Impl* self = impl.get();
    const WindowConfig& cfg = ctx.window;

    // Web data (local storage, caches) is the user's: a private folder.
    std::error_code ec;
    std::filesystem::create_directories(data_dir / "webview", ec);
    std::filesystem::permissions(data_dir / "webview", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
    const std::string web_data = (data_dir / "webview").string();
    const std::string web_cache = (data_dir / "webview" / "cache").string();
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", web_data.c_str(), "base-cache-directory", web_cache.c_str(), nullptr);
    self->context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_register_uri_scheme(self->context, "tallowmere", on_scheme_request, self, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(self->context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "tallowmere");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "tallowmere");

    self->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(self->context));
    if (!self->view) return std::unexpected(std::string("cannot create the web view"));
    self->content = WEBKIT_USER_CONTENT_MANAGER(g_object_ref(webkit_web_view_get_user_content_manager(self->view)));
    g_signal_connect(self->content, ("script-message-with-reply-received::" + std::string(kReplyPartHandler)).c_str(),
                     G_CALLBACK(on_part_message), self);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        self->content, std::string(kReplyPartHandler).c_str(), nullptr);
    if (!has_gpu_render_node()) {
        // Measured under Xvfb (1,600 messages, load about 40): the frame after
        // the first rows begins 10-40 ms after them instead of 100-560 ms.
        webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(self->view),
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }

    self->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(self->window);
    gtk_window_set_title(win, cfg.title.c_str());
    gtk_window_set_default_size(win, cfg.width, cfg.height);
    GdkGeometry geometry{};
    geometry.min_width = cfg.min_width;
    geometry.min_height = cfg.min_height;
    gtk_window_set_geometry_hints(win, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(win, cfg.resizable);
    gtk_window_set_decorated(win, cfg.decorations);
    gtk_window_set_role(win, cfg.label.c_str());
    set_icon(win, ctx);
    gtk_container_add(GTK_CONTAINER(self->window), GTK_WIDGET(self->view));
    g_signal_connect(self->window, "delete-event", G_CALLBACK(on_delete), self);
    g_signal_connect(self->window, "window-state-event", G_CALLBACK(on_window_state), self);
    g_signal_connect(self->window, "destroy", G_CALLBACK(on_destroy), self);
    g_signal_connect(self->view, "button-press-event", G_CALLBACK(on_button_press), self);

    const std::string start = std::string(kAppOrigin) + "/" + cfg.page;
    webkit_web_view_load_uri(self->view, start.c_str());
    gtk_widget_show_all(self->window);
    gtk_window_present(win);
    return std::unique_ptr<DesktopWindow>(new DesktopWindow(std::move(impl)));
}

DesktopWindow::~DesktopWindow() {
    if (impl_->content) {
        g_signal_handlers_disconnect_by_data(impl_->content, impl_.get());
        g_object_unref(impl_->content);
    }
    if (impl_->window) gtk_widget_destroy(impl_->window);
    if (impl_->context) g_object_unref(impl_->context);
    // WebKit's helper processes end with this one; local storage written just
    // before the close is still on its way to disk. Give it a moment.
    const gint64 until = g_get_monotonic_time() + 1000 * 1000;
    while (g_get_monotonic_time() < until) {
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(10 * 1000);
    }
}

void DesktopWindow::post_message(std::string json) {
    const std::string script = "window.__TALLOWMERE__&&window.__TALLOWMERE__.__deliver(" + json + ");";
    post_to_main([self = impl_.get(), alive = impl_->alive, script] {
        if (!alive->load() || !self->view) return;
        webkit_web_view_evaluate_javascript(self->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    });
}

void DesktopWindow::add_start_script(const std::string& script) {
    if (!impl_->view) return;
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(impl_->view);
    WebKitUserScript* user = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user);
    webkit_user_script_unref(user);
}

void DesktopWindow::load(const std::string& uri) {
    if (impl_->view) webkit_web_view_load_uri(impl_->view, uri.c_str());
}

void DesktopWindow::evaluate(const std::string& script, std::function<void(std::string)> done) {
    if (!impl_->view) {
        done({});
        return;
    }
    auto* cb = new std::function<void(std::string)>(std::move(done));
    webkit_web_view_evaluate_javascript(
        impl_->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::function<void(std::string)>> done(static_cast<std::function<void(std::string)>*>(data));
            std::string text;
            if (JSCValue* value =
                    webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr)) {
                if (char* json = jsc_value_to_json(value, 0)) {
                    text = json;
                    g_free(json);
                }
                g_object_unref(value);
            }
            (*done)(std::move(text));
        },
        cb);
}

void DesktopWindow::on_drawn(std::function<void()> drawn) {
    if (!impl_->view) return;
    auto* cb = new std::function<void()>(std::move(drawn));
    g_signal_connect_data(
        impl_->view, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return FALSE;
        }),
        cb, [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); }, G_CONNECT_AFTER);
}

void DesktopWindow::show_and_focus_main() {
    if (!impl_->window) return;
    gtk_widget_show(impl_->window);
    // Focusing a minimised window would restore it; it stays minimised.
    if (!impl_->iconified) gtk_window_present(GTK_WINDOW(impl_->window));
}

}  // namespace tallow
