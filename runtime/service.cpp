/*
 * Answers the runtime's HTTP requests by checking the input, calling the store, the key holder or
 * the review engine, and turning the result into JSON or a coded error. Failures travel as a
 * Problem inside std::expected and end in problem(), which handlers return from at once. A
 * settings request runs through three steps: the body becomes a Draft, the Draft is judged into a
 * Plan, and the handler carries the Plan out. Handlers keep references to objects the Service
 * owns, so the Service must outlive the server's work. The table behind match_route() is separate
 * from the patterns install() registers, so a route has to be changed in both.
 */
#include "service.hpp"

#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <regex>

#include "head_gate.hpp"
#include "key_ring.hpp"
#include "model_client.hpp"
#include "reviews.hpp"
#include "store.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace tallow::runtime {

namespace {

using Req = httplib::Request;
using Res = httplib::Response;

// The connection test's fixed question: no session text ever goes with it.
constexpr std::string_view kTestSystem = "You answer connectivity checks.";
constexpr std::string_view kTestUser = "Reply with the single word OK.";
constexpr std::chrono::seconds kTestLimit{20};

// A review stream that has had nothing to say for this long repeats the run's
// progress, well inside the minute its reader may wait between lines. Tests
// shorten it (TALLOWMERE_TEST_STREAM_HEARTBEAT_MS, at most the default).
constexpr std::chrono::milliseconds kStreamHeartbeat{30000};

// History and benchmark pages: what is asked, at most this many.
constexpr uint64_t kMaxPage = 200;

// The code is put between the quotes unescaped, so it must be a plain identifier without quotes,
// backslashes or control characters.
void problem(Res& res, const Problem& p) {
    res.status = p.status;
    res.set_content("{\"code\":\"" + p.code + "\"}", "application/json");
}

// The replace handler turns bytes that are not valid UTF-8 into the replacement character; with
// the default handler dump() would throw on them.
void reply(Res& res, const Json& body) {
    res.status = 200;
    res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

const Problem kBadRequest{400, "INVALID_REQUEST"};
// Answers for the settings row and for the key alike; kStorage below is for reports and
// benchmarks.
const Problem kSettingsStorage{503, "REVIEW_MODEL_STORAGE_ERROR"};
const Problem kStorage{500, "EVIDENCE_STORAGE_ERROR"};

// Takes digits only: a sign, a space or an empty string is refused. Twenty characters is the
// length of UINT64_MAX, so anything longer is refused, even if it is padded with zeros.
std::optional<uint64_t> decimal(std::string_view s) {
    if (s.empty() || s.size() > 20) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t d = uint64_t(c - '0');
        // Checked before the multiplication, which would wrap silently. With v =
        // 1844674407370955161 the digit 5 still fits, as (UINT64_MAX - 5) / 10 is that same
        // number; for the digit 6 the bound is one lower and the value is refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// A query value that must be a decimal when present.
std::optional<std::optional<uint64_t>> number_param(const Req& req, const char* key) {
    using Param = std::optional<std::optional<uint64_t>>;
    // The outer optional is empty for a malformed value, the inner one for an absent parameter.
    // std::in_place is needed here because a bare nullopt would empty the outer one and make an
    // absent parameter an error.
    if (!req.has_param(key)) return Param(std::in_place, std::nullopt);
    auto v = decimal(req.get_param_value(key));
    if (!v) return std::nullopt;
    return Param(std::in_place, *v);
}

// An unset, non-numeric, zero or too large value falls back to the default: "250" gives 250 ms,
// while "0" and "60000" both give 30000 ms.
std::chrono::milliseconds stream_heartbeat() {
    const char* v = std::getenv("TALLOWMERE_TEST_STREAM_HEARTBEAT_MS");
    const auto ms = v ? decimal(v) : std::nullopt;
    if (!ms || *ms == 0 || *ms > uint64_t(kStreamHeartbeat.count())) return kStreamHeartbeat;
    return std::chrono::milliseconds(*ms);
}

// Only the exact lower-case words count. An absent parameter reads as an empty string and so gives
// nullopt, which makes the parameter compulsory for callers that refuse nullopt.
std::optional<bool> bool_param(const Req& req, const char* key) {
    const std::string v = req.get_param_value(key);
    if (v == "true") return true;
    if (v == "false") return false;
    return std::nullopt;
}

// The settings as the desktop may see them: never the key, only whether one
// is set and where it is kept (the keyring, or the owner-only file).
Json public_config(const ModelSettings& s, ModelKeys& keys) {
    Json c;
    c["baseUrl"] = s.baseUrl;
    c["modelId"] = s.modelId;
    c["hasKey"] = s.hasKey;
    c["version"] = s.version;
    // hasKey comes from the settings row, not from asking the keyring, so it can be true while the
    // key cannot be read. Without a key, keyStorage is left out altogether.
    if (s.hasKey) {
        if (keys.place() == KeyPlace::File) c["keyStorage"] = Json{{"kind", "file"}, {"path", keys.file().string()}};
        else c["keyStorage"] = Json{{"kind", "keyring"}};
    }
    return c;
}

void log_line(const std::string& text) { std::fprintf(stderr, "tallowmere-review-runtime: %s\n", text.c_str()); }

// Moves a key that an older runtime kept in the clear in the database to
// where keys are kept now (the keyring, or the owner-only file); false while
// it is still in the database.
bool move_legacy_key(Store& store, ModelKeys& keys) {
    // Runs at start-up and again from stored_key(), so a move that failed is tried again when a
    // request next needs the key.
    auto legacy = store.legacy_key();
    if (!legacy) {
        log_line("cannot read the model settings: " + legacy.error());
        return false;
    }
    // Nothing to move counts as success.
    if (!*legacy) return true;
    // The key is stored in its new place before it is blanked in the database. A failure in
    // between leaves two copies and the next call repeats both steps; the other order could lose
    // the key.
    if (auto stored = keys.store(**legacy); !stored) {
        log_line(stored.error() + "; the API key an older version kept stays where it is");
        return false;
    }
    if (auto dropped = store.drop_legacy_key(); !dropped) {
        log_line("cannot blank the API key an older version kept: " + dropped.error());
        return false;
    }
    return true;
}

// The stored key, for a request to the model. A keyring that does not answer
// while it holds the key, or that lost it, is a storage failure: the user
// sets the key again.
std::expected<std::optional<std::string>, Problem> stored_key(const ModelSettings& s, Store& store, ModelKeys& keys) {
    // No key set is a success with an empty value, and the request then goes out without one. Only
    // a key that should be there and cannot be had is a Problem.
    if (!s.hasKey) return std::optional<std::string>();
    // Comes before the lookup, which asks only `keys` and would miss a key that still sits in the
    // database.
    if (!move_legacy_key(store, keys)) return std::unexpected(kSettingsStorage);
    auto key = keys.lookup();
    if (!key) {
        log_line(key.error());
        return std::unexpected(kSettingsStorage);
    }
    if (!*key) {
        log_line("the keyring holds no API key for this data folder: set the key again");
        return std::unexpected(kSettingsStorage);
    }
    return *key;
}

// The body of a settings or test request as it was sent, before its address and model are judged.
// An apiKey that is null and one that is absent look the same here.
struct Draft {
    std::string baseUrl;
    std::string modelId;
    std::string keyAction;
    std::optional<std::string> apiKey;
};

std::expected<Draft, Problem> read_draft(const std::string& body) {
    // With exceptions turned off, malformed JSON gives a discarded value, which is not an object,
    // so one test covers both cases.
    const auto doc = Json::parse(body, nullptr, false);
    if (!doc.is_object()) return std::unexpected(kBadRequest);
    Draft d;
    for (const auto& [key, value] : doc.items()) {
        if (key == "apiKey") {
            if (value.is_null()) continue;
            if (!value.is_string()) return std::unexpected(kBadRequest);
            d.apiKey = value.get<std::string>();
        } else if (key == "baseUrl" || key == "modelId" || key == "keyAction") {
            if (!value.is_string()) return std::unexpected(kBadRequest);
            (key == "baseUrl" ? d.baseUrl : key == "modelId" ? d.modelId : d.keyAction) = value.get<std::string>();
        } else {
            // Unknown members are refused, not ignored: a new setting has to be added here before
            // a client may send it.
            return std::unexpected(kBadRequest);
        }
    }
    // A missing keyAction needs no test of its own: it is still the empty string, which matches
    // none of the three words. An empty baseUrl or modelId passes here and gets its 422 from
    // apply_draft().
    if (!doc.contains("baseUrl") || !doc.contains("modelId") ||
        (d.keyAction != "keep" && d.keyAction != "replace" && d.keyAction != "clear"))
        return std::unexpected(kBadRequest);
    return d;
}

// What a draft asks for, judged against the stored settings: the settings to
// keep (their version still the stored one) and what becomes of the key.
struct Plan {
    ModelSettings stored;
    ModelSettings next;
    enum class Key { Keep, Replace, Clear } key = Key::Keep;
    // Set exactly when `key` is Replace; the PUT handler dereferences it on that condition alone.
    std::optional<std::string> newKey;
};

// Works out the outcome without changing anything, which lets the PUT handler and the connection
// test share it. Values that are well formed but unusable give 422, where read_draft() gives 400.
std::expected<Plan, Problem> apply_draft(const Draft& d, const ModelSettings& stored) {
    const Problem invalid{422, "REVIEW_MODEL_INVALID_CONFIG"};
    const auto address = normalize_model_address(d.baseUrl);
    // Trimmed before the test for emptiness: "  m1 " is kept as "m1", and a name of spaces alone
    // is refused.
    const std::string model(trim_white_space(d.modelId));
    if (!address || model.empty()) return std::unexpected(invalid);
    // Starts out as Keep, with the stored hasKey and version carried over; the branches below
    // change only what concerns the key.
    Plan p{stored, ModelSettings{*address, model, stored.hasKey, stored.version}, Plan::Key::Keep, std::nullopt};
    if (d.keyAction == "replace") {
        // The key goes into a header: no line breaks or other control bytes.
        if (!d.apiKey || trim_white_space(*d.apiKey).empty()) return std::unexpected(invalid);
        // The bytes are read as unsigned char because a signed one would make every byte from 0x80
        // up negative, hence below 0x20, and refuse non-ASCII text. Tab (0x09) and line feed
        // (0x0a) are refused.
        for (unsigned char c : *d.apiKey)
            if (c < 0x20 || c == 0x7f) return std::unexpected(invalid);
        p.key = Plan::Key::Replace;
        // Kept exactly as sent, with any spaces around it. An apiKey sent along with "keep" or
        // "clear" never gets this far and is ignored.
        p.newKey = d.apiKey;
        p.next.hasKey = true;
    } else if (d.keyAction == "clear") {
        p.key = Plan::Key::Clear;
        p.next.hasKey = false;
    } else {
        // Trailing slashes of the stored address do not count: one that ends in "/v1//" is
        // compared as ending in "/v1". The draft's address is compared as
        // normalize_model_address() returned it.
        std::string_view old = stored.baseUrl;
        while (!old.empty() && old.back() == '/') old.remove_suffix(1);
        // A stored key is never sent to an address it was not given for.
        if (stored.hasKey && *address != old) return std::unexpected(Problem{409, "REVIEW_MODEL_KEY_CONFIRMATION_REQUIRED"});
    }
    return p;
}

struct Route {
    std::regex pattern;
    std::vector<std::string> methods;
};

// Built on the first call and only read afterwards; C++ runs the initialiser of a local static
// once, even when several threads arrive together.
const std::vector<Route>& routes() {
    static const std::vector<Route> table = [] {
        // Row order matters: fixed names such as "material" stand before the "/api/reviews/[^/]+"
        // row that would also take them. "[^/]+" is one non-empty segment, so "/api/reviews/a/b"
        // matches no row.
        const std::pair<const char*, std::vector<std::string>> rows[] = {
            {"/v1/runtime/status", {"GET"}},
            {"/v1/review-model/config", {"GET", "PUT"}},
            {"/v1/review-model/test", {"POST"}},
            {"/v1/evidence/snapshots/[^/]+", {"POST"}},
            {"/api/reviews/preview", {"POST"}},
            {"/api/reviews/material", {"GET"}},
            {"/api/reviews/background", {"GET"}},
            {"/api/reviews/stream", {"POST"}},
            {"/api/reviews/[^/]+/progress", {"GET"}},
            {"/api/reviews/[^/]+/cancel", {"POST"}},
            {"/api/reviews", {"GET"}},
            {"/api/reviews/[^/]+", {"GET"}},
            {"/api/benchmarks", {"GET", "POST"}},
            {"/api/benchmarks/[^/]+/review", {"GET", "PUT"}},
        };
        std::vector<Route> out;
        for (const auto& [pattern, methods] : rows) out.push_back({std::regex(pattern), methods});
        return out;
    }();
    return table;
}

}  // namespace

// The path must come without its query, since regex_match has to take all of it:
// "/api/reviews?limit=5" would be Unknown. The method is compared as text, so HEAD on a GET route
// is WrongMethod, and a GET of "/api/reviews/stream" is too, although a later row would allow it.
Service::RouteMatch Service::match_route(const std::string& method, const std::string& path) {
    // The first pattern that takes the path decides: "/api/reviews/stream"
    // is the stream's, never a report id.
    for (const auto& route : routes())
        if (std::regex_match(path, route.pattern))
            return std::find(route.methods.begin(), route.methods.end(), method) != route.methods.end()
                       ? RouteMatch::Allowed
                       : RouteMatch::WrongMethod;
    return RouteMatch::Unknown;
}

// reviews_ is built from *store_, so store_ has to stay declared ahead of it in the class; that
// order also destroys reviews_ first. The results of the start-up steps are dropped on purpose:
// the service starts even if they fail.
Service::Service(std::filesystem::path evidence, std::unique_ptr<Store> store, std::unique_ptr<ModelKeys> keys)
    : store_(std::move(store)), keys_(std::move(keys)),
      reviews_(std::make_unique<Reviews>(std::move(evidence), *store_)) {
    (void)store_->interrupt_open_runs();  // left behind by a process that did not stop cleanly
    (void)move_legacy_key(*store_, *keys_);
    keys_->settle();  // a keyring that answers now takes a key kept in the file
}

// Defined here, where Store, ModelKeys and Reviews are complete types; the header only declares
// them, and unique_ptr cannot delete an incomplete type.
Service::~Service() = default;

void Service::stop_now() {
    store_->lock().lock();  // never released: the process ends under it
    // The _locked form is needed because interrupt_open_runs() would try to take the lock that is
    // already held here.
    store_->interrupt_open_runs_locked();
    // Runs no destructors and no exit handlers, so nothing waits for running threads.
    std::_Exit(0);
}

// The lambdas capture these local references by reference, which binds them to the objects
// themselves and stays valid after install() returns. Plain locals such as `heartbeat` and
// `drafted` would dangle, so they are captured by value.
void Service::install(httplib::Server& server) {
    Store& store = *store_;
    ModelKeys& keys = *keys_;
    Reviews& reviews = *reviews_;
    const std::chrono::milliseconds heartbeat = stream_heartbeat();

    server.Get("/v1/review-model/config", [&](const Req&, Res& res) {
        auto s = store.settings();
        if (!s) return problem(res, kSettingsStorage);
        reply(res, public_config(*s, keys));
    });
    // The settings a request's draft asks for, judged against the stored ones.
    const auto drafted = [&store](const Req& req) -> std::expected<Plan, Problem> {
        // The body is parsed first, so a malformed one is answered without touching the database.
        auto d = read_draft(req.body);
        if (!d) return std::unexpected(d.error());
        auto s = store.settings();
        if (!s) return std::unexpected(kSettingsStorage);
        return apply_draft(*d, *s);
    };
    // The key is dealt with before the settings row. If it cannot be stored or cleared, the
    // handler returns with the stored address, model and version unchanged.
    server.Put("/v1/review-model/config", [&, drafted](const Req& req, Res& res) {
        auto plan = drafted(req);
        if (!plan) return problem(res, plan.error());
        const ModelSettings& stored = plan->stored;
        ModelSettings next = plan->next;
        bool key_changed = false;
        if (plan->key == Plan::Key::Replace) {
            // Compared with the key it replaces; a key the keyring lost is
            // simply replaced.
            std::optional<std::string> old;
            // An old key that cannot be read counts as none, so `old` stays empty and the new key
            // counts as a change.
            if (auto have = stored_key(stored, store, keys); have) old = *have;
            if (auto put = keys.store(*plan->newKey); !put) {
                log_line(put.error() + "; the API key was not saved");
                return problem(res, kSettingsStorage);
            }
            // Sending the key that is already stored is no change and does not raise the version.
            key_changed = old != plan->newKey;
        } else if (plan->key == Plan::Key::Clear && stored.hasKey) {
            // Reached only when a key is set, so clearing a second time changes nothing.
            if (auto cleared = keys.clear(); !cleared) {
                log_line(cleared.error() + "; the API key was not cleared");
                return problem(res, kSettingsStorage);
            }
            key_changed = true;
        }
        // The version rises only when something really changed: from 3, a new model name gives 4,
        // while the same address, model and key leave it at 3. The first save always makes it 1.
        if (stored.version == 0 || next.baseUrl != stored.baseUrl || next.modelId != stored.modelId || key_changed)
            next.version = stored.version + 1;
        // With a replaced or cleared key, one left in the clear in the database must go too;
        // otherwise the next move_legacy_key() would store it over the user's choice. Keep leaves
        // it there to be moved.
        if (!store.save_settings(next, plan->key != Plan::Key::Keep)) return problem(res, kSettingsStorage);
        reply(res, public_config(next, keys));
    });
    server.Post("/v1/review-model/test", [&, drafted](const Req& req, Res& res) {
        auto plan = drafted(req);
        if (!plan) return problem(res, plan.error());
        // Replace tests the key in the draft, Clear tests without a key, and Keep fetches the
        // stored one below. None of the draft is saved.
        std::optional<std::string> key = plan->newKey;
        if (plan->key == Plan::Key::Keep) {
            auto have = stored_key(plan->stored, store, keys);
            if (!have) return problem(res, have.error());
            key = *have;
        }
        ModelCall call;
        auto answer = call.complete(ModelEndpoint{plan->next.baseUrl, plan->next.modelId, key}, kTestSystem,
                                    kTestUser, kTestLimit);
        // The model client's error string becomes the reply's code. On success the answer's
        // wording is not looked at: any completed answer counts as a working connection.
        if (!answer) return problem(res, Problem{502, answer.error()});
        reply(res, Json{{"ok", true}});
    });

    server.Post(R"(/v1/evidence/snapshots/([^/]+))", [&](const Req& req, Res& res) {
        auto receipt = reviews.import(req.matches[1], req.body);
        if (!receipt) return problem(res, receipt.error());
        reply(res, *receipt);
    });

    server.Post("/api/reviews/preview", [&](const Req& req, Res& res) {
        const auto doc = Json::parse(req.body, nullptr, false);
        // contains() has to come first: operator[] on a const JSON object is undefined for a
        // member that is missing.
        if (!doc.is_object() || !doc.contains("captureId") || !doc["captureId"].is_string())
            return problem(res, kBadRequest);
        auto s = store.settings();
        if (!s) return problem(res, kSettingsStorage);
        auto p = reviews.preview(doc["captureId"].get<std::string>(), s->version, s->modelId);
        if (!p) return problem(res, p.error());
        reply(res, *p);
    });
    server.Get("/api/reviews/material", [&](const Req& req, Res& res) {
        // `resume` must be given, whereas a missing captureId or requestId is passed on as an
        // empty string.
        const auto resume = bool_param(req, "resume");
        if (!resume) return problem(res, kBadRequest);
        auto m = reviews.material(req.get_param_value("captureId"), req.get_param_value("requestId"), *resume);
        if (!m) return problem(res, m.error());
        reply(res, *m);
    });
    server.Get("/api/reviews/background", [&](const Req& req, Res& res) {
        // A missing segment reads as an empty string, which decimal() refuses, so it gives 400 and
        // not segment 0.
        const auto segment = decimal(req.get_param_value("segment"));
        if (!segment) return problem(res, kBadRequest);
        auto m = reviews.background(req.get_param_value("captureId"), *segment);
        if (!m) return problem(res, m.error());
        reply(res, *m);
    });
    server.Post("/api/reviews/stream", [&, heartbeat](const Req& req, Res& res) {
        HeadGate::current_request_runs_long();
        const auto doc = Json::parse(req.body, nullptr, false);
        ReviewRequest r;
        const auto text = [&](const char* key) { return doc.contains(key) && doc[key].is_string(); };
        // Everything is checked before a field is read. modelVersion has to be a non-negative
        // integer (-1 and 1.0 are refused), and a null question is the same as none.
        if (!doc.is_object() || !text("captureId") || !text("promptVersion") || !text("requestId") ||
            !doc.contains("modelVersion") || !doc["modelVersion"].is_number_unsigned() || !doc.contains("resume") ||
            !doc["resume"].is_boolean() || !doc.contains("texts") || !doc["texts"].is_object() ||
            (doc.contains("question") && !doc["question"].is_null() && !doc["question"].is_string()))
            return problem(res, kBadRequest);
        r.captureId = doc["captureId"].get<std::string>();
        r.modelVersion = doc["modelVersion"].get<uint64_t>();
        r.promptVersion = doc["promptVersion"].get<std::string>();
        r.requestId = doc["requestId"].get<std::string>();
        r.resume = doc["resume"].get<bool>();
        if (doc.contains("question") && doc["question"].is_string()) r.question = doc["question"].get<std::string>();
        for (const auto& [key, value] : doc["texts"].items()) {
            if (!value.is_string()) return problem(res, kBadRequest);
            r.texts.emplace(key, value.get<std::string>());
        }
        auto s = store.settings();
        if (!s) return problem(res, kSettingsStorage);
        std::optional<std::string> key;
        // Version 0 means no settings have been saved, so there is no key to look for; start()
        // still gets the version and the empty settings.
        if (s->version != 0) {
            auto have = stored_key(*s, store, keys);
            if (!have) return problem(res, have.error());
            key = std::move(*have);
        }
        // Started before the streamed reply is set up, so a refusal can still go out as an
        // ordinary error with its own status.
        auto run = reviews.start(std::move(r), ModelEndpoint{s->baseUrl, s->modelId, std::move(key)}, s->version);
        if (!run) return problem(res, run.error());
        // The run goes on without this reader: a dropped stream only ends
        // the writing.
        res.set_chunked_content_provider(
            "application/x-ndjson",
            [&reviews, heartbeat, run = *run, seen = size_t(0)](size_t, httplib::DataSink& sink) mutable {
                // Each call writes one piece of the stream. `run` and `seen` live in the closure
                // because the handler has returned by the time httplib calls it, and `seen`
                // carries the position from call to call. An empty string marks the end.
                const std::string next = reviews.next_line(*run, seen, heartbeat);
                if (next.empty()) {
                    sink.done();
                    return true;
                }
                // A write to a reader that has gone returns false, which makes httplib stop
                // calling.
                return sink.write(next.data(), next.size());
            });
    });
    server.Get(R"(/api/reviews/([^/]+)/progress)", [&](const Req& req, Res& res) {
        auto p = reviews.progress(req.matches[1]);
        if (!p) return problem(res, p.error());
        reply(res, *p);
    });
    server.Post(R"(/api/reviews/([^/]+)/cancel)", [&](const Req& req, Res& res) {
        auto c = reviews.cancel(req.matches[1]);
        if (!c) return problem(res, c.error());
        res.status = 204;
    });
    server.Get("/api/reviews", [&](const Req& req, Res& res) {
        const auto offset = number_param(req, "offset");
        const auto limit = number_param(req, "limit");
        if (!offset || !limit) return problem(res, kBadRequest);
        // Form encoding: a session path's spaces come as "+", its "+" as %2B.
        std::optional<std::string> agent, session;
        // Walks the raw query by hand. In "/api/reviews?agent=a&sessionPath=%2Fx+y" the '?' is at
        // 12, so the first pair spans 13 to 20 and the next starts at 21, giving the session "/x
        // y". Without a '?' the loop does not run.
        const size_t query = req.target.find('?');
        for (size_t at = query == std::string::npos ? req.target.size() : query + 1; at < req.target.size();) {
            size_t end = req.target.find('&', at);
            if (end == std::string::npos) end = req.target.size();
            const std::string pair = req.target.substr(at, end - at);
            at = end + 1;
            const size_t eq = pair.find('=');
            // Decoded only after splitting, so an encoded "&" or "=" stays inside its value. A
            // bare "agent" filters for an empty agent, which differs from no filter, and the last
            // of several equal keys wins.
            const std::string key = httplib::detail::decode_url(pair.substr(0, eq), true);
            const std::string value = eq == std::string::npos ? "" : httplib::detail::decode_url(pair.substr(eq + 1), true);
            if (key == "agent") agent = value;
            else if (key == "sessionPath") session = value;
        }
        // An absent limit means 50, and one of 500 is cut to 200.
        auto entries = store.reports(agent, session, offset->value_or(0), std::min(limit->value_or(50), kMaxPage));
        if (!entries) return problem(res, kStorage);
        std::string body = "[";
        // The entries are already JSON texts, so they are joined with commas without being parsed
        // again.
        for (size_t i = 0; i < entries->size(); ++i) body += (i ? "," : "") + (*entries)[i];
        res.set_content(body + "]", "application/json");
    });
    server.Get(R"(/api/reviews/([^/]+))", [&](const Req& req, Res& res) {
        // An id that is not a UUID cannot name a report, so it gets the same 404 as an unknown
        // one.
        const auto id = canonical_uuid(req.matches[1].str());
        if (!id) return problem(res, Problem{404, "REVIEW_NOT_FOUND"});
        auto report = store.report(*id);
        if (!report) return problem(res, kStorage);
        if (!*report) return problem(res, Problem{404, "REVIEW_NOT_FOUND"});
        res.set_content(**report, "application/json");
    });

    server.Get("/api/benchmarks", [&](const Req& req, Res& res) {
        const auto offset = number_param(req, "offset");
        const auto limit = number_param(req, "limit");
        if (!offset || !limit) return problem(res, kBadRequest);
        auto list = store.benchmarks(offset->value_or(0), std::min(limit->value_or(30), kMaxPage));
        if (!list) return problem(res, kStorage);
        std::string body = "[";
        for (size_t i = 0; i < list->size(); ++i) body += (i ? "," : "") + (*list)[i];
        res.set_content(body + "]", "application/json");
    });
    server.Post("/api/benchmarks", [&](const Req& req, Res& res) {
        // Plain nlohmann::json keeps members sorted by name, which is what makes the dump below
        // canonical: {"b":2,"a":1} and {"a":1,"b":2} give the same text.
        const auto doc = nlohmann::json::parse(req.body, nullptr, false);
        if (!doc.is_object() || !doc.contains("id") || !doc["id"].is_string()) return problem(res, kBadRequest);
        const auto id = canonical_uuid(doc["id"].get<std::string>());
        if (!id) return problem(res, kBadRequest);
        // Compared by content, whatever the member order or spacing.
        const std::string canonical = doc.dump();
        auto put = store.put_benchmark(*id, canonical, req.body);
        if (!put) return problem(res, kStorage);
        if (*put == Put::Conflict) return problem(res, Problem{409, "BENCHMARK_CONFLICT"});
        // Read back because a repeated upload keeps the first body: the reply is the stored text,
        // whose spacing or member order may differ from this request's.
        auto stored = store.benchmark(*id);
        if (!stored || !*stored) return problem(res, kStorage);
        res.set_content(**stored, "application/json");
    });
    // Serves both GET and PUT, told apart by the method. An id that is not a UUID and one that is
    // not stored give the same 404.
    const auto review_of = [&](const Req& req, Res& res) {
        const Problem unknown{404, "BENCHMARK_NOT_FOUND"};
        const auto id = canonical_uuid(req.matches[1].str());
        if (!id) return problem(res, unknown);
        if (req.method == "PUT") {
            const auto doc = Json::parse(req.body, nullptr, false);
            if (!doc.is_object()) return problem(res, kBadRequest);
            // The re-serialised text is both saved and returned, so a later GET gives the same
            // bytes.
            const std::string text = doc.dump(-1, ' ', false, Json::error_handler_t::replace);
            auto saved = store.put_benchmark_review(*id, text);
            if (!saved) return problem(res, kStorage);
            if (!*saved) return problem(res, unknown);
            return res.set_content(text, "application/json");
        }
        auto review = store.benchmark_review(*id);
        if (!review) return problem(res, kStorage);
        if (!*review) return problem(res, unknown);
        // Here the benchmark exists; if it has no saved review yet, a default one is returned but
        // not stored.
        res.set_content((*review)->value_or(R"({"comparability":"automatic","judgments":{},"taskPairs":{}})"),
                        "application/json");
    };
    server.Get(R"(/api/benchmarks/([^/]+)/review)", review_of);
    server.Put(R"(/api/benchmarks/([^/]+)/review)", review_of);
}

}  // namespace tallow::runtime
