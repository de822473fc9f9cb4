/*
 * Checks the JSON form of references in both directions. The writer must leave out unset optional
 * keys, and what it writes must read back as an equal reference. The reader takes an array whose
 * entries are either keyed objects or fixed-length arrays, and it comes in two forms, one for raw
 * text and one for parsed JSON, which have to agree on accepted input.
 */
#include "review/review_references.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using namespace tallow;

std::string written(const Reference& r) {
    JsonWriter w;
    write_json(w, r);
    return std::string(w.str());
}

Reference block_reference() {
    Reference r;
    r.id = "M3.B1";
    r.msgId = "abc";
    r.messageIndex = 2;
    r.label = "selected · user · text";
    r.end = 5;
    r.tokens = 2;
    r.sha256 = std::string(64, 'a');
    return r;
}

TEST(References, WrittenWithOptionalKeysLeftOut) {
    Reference r = block_reference();
    EXPECT_EQ(written(r), R"({"id":"M3.B1","msgId":"abc","messageIndex":2,"blockIndex":0,"label":"selected · user · text","start":0,"end":5,"tokens":2,"sha256":")" +
                              std::string(64, 'a') + "\"}");
    r.blockId = "b1";
    r.traceLine = 7;
    r.traceKey = "k";
    r.tracePath = "p";
    std::string json = written(r);
    EXPECT_NE(json.find(R"("msgId":"abc","blockId":"b1","messageIndex")"), std::string::npos);
    EXPECT_NE(json.find(R"("traceLine":7,"traceKey":"k","tracePath":"p"})"), std::string::npos);
    // The reader expects a list, so the single object is wrapped in brackets.
    auto back = read_references_text("[" + json + "]");
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->at(0), r);
}

TEST(References, StrictReading) {
    const std::string base = R"("id":"M1.B1","msgId":"m","messageIndex":0,"blockIndex":0,"label":"l","start":0,"end":1,"tokens":1)";
    const std::string sha = R"("sha256":"s")";
    // Completes an array entry after its id and msgId. An entry has exactly 14 values, with null
    // for an unset optional one; the cases with 13 and 15 are refused.
    const std::string nulls = R"(,null,0,0,"l",0,1,1,"s",null,null,null,null]])";
    struct Case {
        std::string json;
        bool ok;
    };
    // Unknown keys are ignored and optional keys may be null, but a missing or repeated key is an
    // error. Numbers must be unsigned 64-bit integers, so 18446744073709551615 passes while -1,
    // 1.5 and "0" do not.
    const std::vector<Case> cases = {
        {"[]", true},
        {"[{" + base + "," + sha + R"(,"extra":[1]})" + "]", true},
        {"[{" + base + "," + sha + R"(,"blockId":null,"callId":null})" + "]", true},
        {"[{" + base + "}]", false},
        {"[{" + base + "," + sha + R"(,"id":"again"})" + "]", false},
        {R"([["M1","m")" + nulls, true},
        {R"([["M1","m",null,0,0,"l",0,1,1,"s",null,null,null]])", false},
        {R"([["M1","m",null,0,0,"l",0,1,1,"s",null,null,null,null,null]])", false},
        {R"([["M1","m",null,18446744073709551615,0,"l",0,1,1,"s",null,null,null,null]])", true},
        {R"([["M1","m",null,-1,0,"l",0,1,1,"s",null,null,null,null]])", false},
        {R"([["M1","m",null,1.5,0,"l",0,1,1,"s",null,null,null,null]])", false},
        {R"([["M1","m",null,"0",0,"l",0,1,1,"s",null,null,null,null]])", false},
        {R"([["M1",5,null,0,0,"l",0,1,1,"s",null,null,null,null]])", false},
        {R"([["M1","m",null,0,0,null,0,1,1,"s",null,null,null,null]])", false},
        {R"(["M1"])", false},
        {R"({})", false},
        {R"([{)", false},
    };
    for (const auto& c : cases) {
        auto got = read_references_text(c.json);
        EXPECT_EQ(bool(got), c.ok) << c.json;
        // Only accepted input is compared, because the general parser throws on broken text and
        // silently merges repeated keys.
        if (got) {
            auto again = read_references(nlohmann::json::parse(c.json));
            ASSERT_TRUE(again);
            EXPECT_EQ(*again, *got);
        }
    }
    auto missing = read_references_text("[{" + base + "}]");
    // The error must name the missing key.
    EXPECT_NE(missing.error().find("sha256"), std::string::npos);
    auto big = read_references_text(R"([["M1","m",null,18446744073709551615,0,"l",0,1,1,"s",null,null,null,null]])");
    EXPECT_EQ(big->at(0).messageIndex, UINT64_MAX);
    EXPECT_FALSE(big->at(0).blockId);
}

}  // namespace
