#include "service.hpp"

#include <httplib.h>

#include <algorithm>
#include <cstdlib>
#include <regex>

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

// History and benchmark pages: what is asked, at most this many.
constexpr uint64_t kMaxPage = 200;

void problem(Res& res, const Problem& p) {
    res.status = p.status;
    res.set_content("{\"code\":\"" + p.code + "\"}", "application/json");
}

void reply(Res& res, const Json& body) {
    res.status = 200;
    res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

const Problem kBadRequest{400, "INVALID_REQUEST"};
const Problem kSettingsStorage{503, "REVIEW_MODEL_STORAGE_ERROR"};
const Problem kStorage{500, "EVIDENCE_STORAGE_ERROR"};

std::optional<uint64_t> decimal(std::string_view s) {
    if (s.empty() || s.size() > 20) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t d = uint64_t(c - '0');
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// A query value that must be a decimal when present.
std::optional<std::optional<uint64_t>> number_param(const Req& req, const char* key) {
    using Param = std::optional<std::optional<uint64_t>>;
    if (!req.has_param(key)) return Param(std::in_place, std::nullopt);
    auto v = decimal(req.get_param_value(key));
    if (!v) return std::nullopt;
    return Param(std::in_place, *v);
}

std::optional<bool> bool_param(const Req& req, const char* key) {
    const std::string v = req.get_param_value(key);
    if (v == "true") return true;
    if (v == "false") return false;
    return std::nullopt;
}

Json public_config(const ModelSettings& s) {
    Json c;
    c["baseUrl"] = s.baseUrl;
    c["modelId"] = s.modelId;
    c["hasKey"] = s.apiKey.has_value();
    c["version"] = s.version;
    return c;
}

struct Draft {
    std::string baseUrl;
    std::string modelId;
    std::string keyAction;
    std::optional<std::string> apiKey;
};

std::expected<Draft, Problem> read_draft(const std::string& body) {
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
            return std::unexpected(kBadRequest);
        }
    }
    if (!doc.contains("baseUrl") || !doc.contains("modelId") ||
        (d.keyAction != "keep" && d.keyAction != "replace" && d.keyAction != "clear"))
        return std::unexpected(kBadRequest);
    return d;
}

// The settings a draft asks for, judged against the stored ones.
std::expected<ModelSettings, Problem> apply_draft(const Draft& d, const ModelSettings& stored) {
    const Problem invalid{422, "REVIEW_MODEL_INVALID_CONFIG"};
    const auto address = normalize_model_address(d.baseUrl);
    const std::string model(trim_white_space(d.modelId));
    if (!address || model.empty()) return std::unexpected(invalid);
    ModelSettings next{*address, model, stored.apiKey, stored.version};
    if (d.keyAction == "replace") {
        // The key goes into a header: no line breaks or other control bytes.
        if (!d.apiKey || trim_white_space(*d.apiKey).empty()) return std::unexpected(invalid);
        for (unsigned char c : *d.apiKey)
            if (c < 0x20 || c == 0x7f) return std::unexpected(invalid);
        next.apiKey = d.apiKey;
    } else if (d.keyAction == "clear") {
        next.apiKey.reset();
    } else {
        std::string_view old = stored.baseUrl;
        while (!old.empty() && old.back() == '/') old.remove_suffix(1);
        // A stored key is never sent to an address it was not given for.
        if (stored.apiKey && *address != old) return std::unexpected(Problem{409, "REVIEW_MODEL_KEY_CONFIRMATION_REQUIRED"});
    }
    if (stored.version == 0 || next.baseUrl != stored.baseUrl || next.modelId != stored.modelId ||
        next.apiKey != stored.apiKey)
        next.version = stored.version + 1;
    return next;
}

struct Route {
    std::regex pattern;
    std::vector<std::string> methods;
};

const std::vector<Route>& routes() {
    static const std::vector<Route> table = [] {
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

Service::Service(std::filesystem::path evidence, std::unique_ptr<Store> store)
    : store_(std::move(store)), reviews_(std::make_unique<Reviews>(std::move(evidence), *store_)) {
    (void)store_->interrupt_open_runs();  // left behind by a process that did not stop cleanly
}

Service::~Service() = default;

void Service::stop_now() {
    store_->lock().lock();  // never released: the process ends under it
    store_->interrupt_open_runs_locked();
    std::_Exit(0);
}

void Service::install(httplib::Server& server) {
    Store& store = *store_;
    Reviews& reviews = *reviews_;

    server.Get("/v1/review-model/config", [&](const Req&, Res& res) {
        auto s = store.settings();
        if (!s) return problem(res, kSettingsStorage);
        reply(res, public_config(*s));
    });
    // The settings a request's draft asks for, judged against the stored ones.
    const auto drafted = [&store](const Req& req) -> std::expected<ModelSettings, Problem> {
        auto d = read_draft(req.body);
        if (!d) return std::unexpected(d.error());
        auto s = store.settings();
        if (!s) return std::unexpected(kSettingsStorage);
        return apply_draft(*d, *s);
    };
    server.Put("/v1/review-model/config", [&, drafted](const Req& req, Res& res) {
        auto next = drafted(req);
        if (!next) return problem(res, next.error());
        if (!store.save_settings(*next)) return problem(res, kSettingsStorage);
        reply(res, public_config(*next));
    });
    server.Post("/v1/review-model/test", [&, drafted](const Req& req, Res& res) {
        auto next = drafted(req);
        if (!next) return problem(res, next.error());
        ModelCall call;
        auto answer = call.complete(ModelEndpoint{next->baseUrl, next->modelId, next->apiKey}, kTestSystem, kTestUser,
                                    kTestLimit);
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
        if (!doc.is_object() || !doc.contains("captureId") || !doc["captureId"].is_string())
            return problem(res, kBadRequest);
        auto s = store.settings();
        if (!s) return problem(res, kSettingsStorage);
        auto p = reviews.preview(doc["captureId"].get<std::string>(), s->version, s->modelId);
        if (!p) return problem(res, p.error());
        reply(res, *p);
    });
    server.Get("/api/reviews/material", [&](const Req& req, Res& res) {
        const auto resume = bool_param(req, "resume");
        if (!resume) return problem(res, kBadRequest);
        auto m = reviews.material(req.get_param_value("captureId"), req.get_param_value("requestId"), *resume);
        if (!m) return problem(res, m.error());
        reply(res, *m);
    });
    server.Get("/api/reviews/background", [&](const Req& req, Res& res) {
        const auto segment = decimal(req.get_param_value("segment"));
        if (!segment) return problem(res, kBadRequest);
        auto m = reviews.background(req.get_param_value("captureId"), *segment);
        if (!m) return problem(res, m.error());
        reply(res, *m);
    });
    server.Post("/api/reviews/stream", [&](const Req& req, Res& res) {
        const auto doc = Json::parse(req.body, nullptr, false);
        Reviews::StartRequest r;
        const auto text = [&](const char* key) { return doc.contains(key) && doc[key].is_string(); };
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
        auto run = reviews.start(std::move(r), ModelEndpoint{s->baseUrl, s->modelId, s->apiKey}, s->version);
        if (!run) return problem(res, run.error());
        // The run goes on without this reader: a dropped stream only ends
        // the writing.
        res.set_chunked_content_provider(
            "application/x-ndjson", [&reviews, run = *run, seen = size_t(0)](size_t, httplib::DataSink& sink) mutable {
                const std::string next = reviews.next_line(*run, seen, std::chrono::seconds(30));
                if (next.empty()) {
                    sink.done();
                    return true;
                }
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
        const size_t query = req.target.find('?');
        for (size_t at = query == std::string::npos ? req.target.size() : query + 1; at < req.target.size();) {
            size_t end = req.target.find('&', at);
            if (end == std::string::npos) end = req.target.size();
            const std::string pair = req.target.substr(at, end - at);
            at = end + 1;
            const size_t eq = pair.find('=');
            const std::string key = httplib::detail::decode_url(pair.substr(0, eq), true);
            const std::string value = eq == std::string::npos ? "" : httplib::detail::decode_url(pair.substr(eq + 1), true);
            if (key == "agent") agent = value;
            else if (key == "sessionPath") session = value;
        }
        auto entries = store.reports(agent, session, offset->value_or(0), std::min(limit->value_or(50), kMaxPage));
        if (!entries) return problem(res, kStorage);
        std::string body = "[";
        for (size_t i = 0; i < entries->size(); ++i) body += (i ? "," : "") + (*entries)[i];
        res.set_content(body + "]", "application/json");
    });
    server.Get(R"(/api/reviews/([^/]+))", [&](const Req& req, Res& res) {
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
        const auto doc = nlohmann::json::parse(req.body, nullptr, false);
        if (!doc.is_object() || !doc.contains("id") || !doc["id"].is_string()) return problem(res, kBadRequest);
        const auto id = canonical_uuid(doc["id"].get<std::string>());
        if (!id) return problem(res, kBadRequest);
        // Compared by content, whatever the member order or spacing.
        const std::string canonical = doc.dump();
        auto put = store.put_benchmark(*id, canonical, req.body);
        if (!put) return problem(res, kStorage);
        if (*put == Put::Conflict) return problem(res, Problem{409, "BENCHMARK_CONFLICT"});
        auto stored = store.benchmark(*id);
        if (!stored || !*stored) return problem(res, kStorage);
        res.set_content(**stored, "application/json");
    });
    const auto review_of = [&](const Req& req, Res& res) {
        const Problem unknown{404, "BENCHMARK_NOT_FOUND"};
        const auto id = canonical_uuid(req.matches[1].str());
        if (!id) return problem(res, unknown);
        if (req.method == "PUT") {
            const auto doc = Json::parse(req.body, nullptr, false);
            if (!doc.is_object()) return problem(res, kBadRequest);
            const std::string text = doc.dump(-1, ' ', false, Json::error_handler_t::replace);
            auto saved = store.put_benchmark_review(*id, text);
            if (!saved) return problem(res, kStorage);
            if (!*saved) return problem(res, unknown);
            return res.set_content(text, "application/json");
        }
        auto review = store.benchmark_review(*id);
        if (!review) return problem(res, kStorage);
        if (!*review) return problem(res, unknown);
        res.set_content((*review)->value_or(R"({"comparability":"automatic","judgments":{},"taskPairs":{}})"),
                        "application/json");
    };
    server.Get(R"(/api/benchmarks/([^/]+)/review)", review_of);
    server.Put(R"(/api/benchmarks/([^/]+)/review)", review_of);
}

}  // namespace tallow::runtime
