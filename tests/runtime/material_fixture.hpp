// Small review materials for the runtime's tests: segments of texts made into
// the document the desktop imports (references with offsets and SHA-256, no
// text), with the texts a review request carries for them.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "util/sha256.hpp"

namespace tmtest {

// Builds a review document and the texts it refers to from plain strings, entirely in memory. The
// document holds ids, offsets and hashes but no text; the texts are kept beside it in a map under
// the same ids, so a caller can import one and send the other. The serialized bytes and their
// digest are taken last, once the document is complete, so a later change to the document would
// not reach them.
struct MaterialFixture {
    std::string bytes;
    std::string digest;
    std::map<std::string, std::string> texts;
    nlohmann::ordered_json doc;
};

// One reference per text; segment s (from 1), text t (from 1) is message
// 10*s + t, id "M<message+1>.B1".
inline MaterialFixture make_material(const std::vector<std::vector<std::string>>& segments, bool snapshot = true,
                                     const std::string& session = "/home/u/.claude/projects/p/s.jsonl") {
    // Segment 1 with "alpha" and "beta" gives messages 11 and 12, ids M12.B1 and M13.B1. An
    // eleventh text would get message 21, the first of segment 2, and overwrite its map entry, so
    // keep to ten texts a segment.
    MaterialFixture m;
    auto& d = m.doc;
    d["schemaVersion"] = snapshot ? 3 : 2;
    d["agent"] = "claude";
    d["sessionPath"] = session;
    d["historyScope"] = {{"title", "s.jsonl"}, {"firstRound", 1}, {"lastRound", segments.size()}};
    d["materialLimit"] = 200000;
    uint64_t tokens = 0;
    nlohmann::ordered_json segs = nlohmann::ordered_json::array();
    nlohmann::ordered_json details = nlohmann::ordered_json::array();
    for (size_t s = 0; s < segments.size(); ++s) {
        nlohmann::ordered_json refs = nlohmann::ordered_json::array();
        for (size_t t = 0; t < segments[s].size(); ++t) {
            const std::string& text = segments[s][t];
            const uint64_t message = 10 * (s + 1) + t + 1;
            const std::string id = "M" + std::to_string(message + 1) + ".B1";
            m.texts[id] = text;
            nlohmann::ordered_json r;
            r["id"] = id;
            r["msgId"] = "msg-" + std::to_string(message);
            r["messageIndex"] = message;
            r["blockIndex"] = 0;
            r["label"] = "selected · user · text";
            r["start"] = 0;
            // A length in bytes, not characters; the two differ once a text is not ASCII.
            r["end"] = text.size();
            // Division rounds down and one is added, so "alpha" counts 2 and an empty text 1.
            r["tokens"] = text.size() / 4 + 1;
            r["sha256"] = tallow::sha256_hex(text);
            tokens += text.size() / 4 + 1;
            refs.push_back(r);
        }
        segs.push_back(refs);
        details.push_back({{"number", s + 1},
                           {"firstMessage", 10 * (s + 1) + 1},
                           {"lastMessage", 10 * (s + 1) + segments[s].size()},
                           {"statistics", {{"modelCalls", 2}}}});
    }
    d["inputTokens"] = tokens;
    d["omittedBlocks"] = 1;
    d["segments"] = segs;
    d["segmentDetails"] = details;
    // Without a snapshot the key is absent, not null, to go with schemaVersion 2.
    if (snapshot)
        d["executionSnapshot"] = {{"version", 1}, {"calls", 3}, {"knownResults", 3}, {"failureCount", 0},
                                  {"comparableRetries", 0}, {"knownRetries", 0}, {"retryCount", 0},
                                  {"duration", 12.5}, {"requirementsDigest", nullptr},
                                  {"failures", nlohmann::ordered_json::array()},
                                  {"retries", nlohmann::ordered_json::array()},
                                  {"toolEvidence", nlohmann::ordered_json::array()}};
    m.bytes = d.dump();
    m.digest = tallow::sha256_hex(m.bytes);
    return m;
}

}  // namespace tmtest
