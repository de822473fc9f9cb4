// An OpenAI-compatible model for tests, on 127.0.0.1: POST /v1/chat/completions
// answers by the request's model id, can hold replies until the test lets
// them go, and logs every request it was sent.
//
// Model ids: "good" grades every segment (a task on the first, updated by its
// taskId later); "fenced" the same inside a ```json fence; "bad-once" answers
// prose first and then grades; "garbage" only prose; "hold" grades once let
// go; "hold-later" grades its first request at once and holds the others;
// "auth" 401; "missing" 404; "window" 400 context_length_exceeded; "quota"
// 429 insufficient_quota; "busy" 429; "down" 500; "teapot" 418; "no-choices"
// a reply without choices; "stray" grades like "good" but cites the prompt's
// example id M6.B1, which no material of the tests holds, everywhere.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace tmtest {

class FakeModel {
public:
    struct Request {
        std::string path;
        std::string authorization;
        nlohmann::json body;
    };

    FakeModel() {
        server_.Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
            handle(req, res);
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~FakeModel() {
        release();
        server_.stop();
        thread_.join();
    }

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

    std::vector<Request> requests() {
        std::lock_guard lock(mutex_);
        return log_;
    }
    // The user message of request `i`, parsed.
    nlohmann::json ask(size_t i) {
        std::lock_guard lock(mutex_);
        return nlohmann::json::parse(log_.at(i).body["messages"][1]["content"].get<std::string>());
    }
    // Waits until `n` replies are held.
    bool wait_held(size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return held_ >= n; });
    }
    // Lets every held reply go, and every later one pass.
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

    // A grading answer for a user message.
    static nlohmann::json answer_for(const nlohmann::json& ask) {
        const std::string first = ask["material"][0]["id"];
        nlohmann::json out;
        out["assessments"] = nlohmann::json::array(
            {{{"dimension", "任务结果"}, {"rating", "已达成"}, {"comment", "Done [" + first + "]"},
              {"evidenceIds", {first, "X99.B9"}}},
             {{"dimension", "执行"}, {"rating", ""}, {"comment", "Checked"}, {"evidenceIds", nlohmann::json::array()}}});
        if (!ask.contains("question")) {
            if (ask["previousTasks"].empty())
                out["tasks"] = {{{"title", "Task A"}, {"requirement", "do it"}, {"rating", "部分达成"},
                                 {"comment", "started"}, {"goalEvidenceId", first}, {"evidenceIds", {first}}}};
            else
                out["tasks"] = {{{"taskId", ask["previousTasks"][0]["taskId"]}, {"title", "Task A"},
                                 {"rating", "已达成"}, {"comment", "finished"}, {"goalEvidenceId", first},
                                 {"evidenceIds", {first}}}};
        }
        return out;
    }

private:
    static void content(httplib::Response& res, const std::string& text) {
        nlohmann::json body = {{"id", "x"}, {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", text}}}}}}};
        res.set_content(body.dump(), "application/json");
    }

    void handle(const httplib::Request& req, httplib::Response& res) {
        const auto body = nlohmann::json::parse(req.body, nullptr, false);
        size_t index;
        {
            std::lock_guard lock(mutex_);
            index = log_.size();
            log_.push_back({req.path, req.get_header_value("Authorization"), body});
        }
        const std::string model = body.is_object() && body.contains("model") ? body["model"].get<std::string>() : "";
        const auto fail = [&](int status, const std::string& text) {
            res.status = status;
            res.set_content(text, "application/json");
        };
        if (model == "auth") return fail(401, R"({"error":{"message":"bad key"}})");
        if (model == "missing") return fail(404, R"({"error":{"message":"no such model"}})");
        if (model == "window")
            return fail(400, R"({"error":{"code":"context_length_exceeded","message":"too long"}})");
        if (model == "quota") return fail(429, R"({"error":{"code":"insufficient_quota"}})");
        if (model == "busy") return fail(429, R"({"error":{"code":"rate_limit_exceeded"}})");
        if (model == "down") return fail(500, R"({"error":{}})");
        if (model == "teapot") return fail(418, "{}");
        if (model == "no-choices") return res.set_content(R"({"choices":[]})", "application/json");
        if (model == "garbage") return content(res, "I think it went well.");
        if (model == "hold" || (model == "hold-later" && index > 0)) {
            std::unique_lock lock(mutex_);
            ++held_;
            changed_.notify_all();
            changed_.wait(lock, [&] { return released_; });
        }
        nlohmann::json ask;
        try {
            ask = nlohmann::json::parse(body["messages"][1]["content"].get<std::string>());
        } catch (const std::exception&) {
            return content(res, "OK");  // the connection test
        }
        if (model == "bad-once" && index == 0) return content(res, "Here is my review: fine.");
        nlohmann::json graded = answer_for(ask);
        if (model == "stray") {
            for (auto& a : graded["assessments"]) {
                a["comment"] = a["comment"].get<std::string>() + " [M6.B1]";
                a["evidenceIds"] = {"M6.B1"};
            }
            for (auto& t : graded["tasks"]) {
                t["goalEvidenceId"] = "M6.B1";
                t["evidenceIds"].push_back("M6.B1");
            }
        }
        const std::string answer = graded.dump();
        content(res, model == "fenced" ? "```json\n" + answer + "\n```" : answer);
    }

    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Request> log_;
    size_t held_ = 0;
    bool released_ = false;
};

}  // namespace tmtest
