/*
 * Checks text cutting by visible character, JSON event encoding and the depth limit on commands.
 * Each test calls free functions and compares exact results. They share no state, so they can run
 * in any order.
 */
#include <gtest/gtest.h>

#include "channel.h"

using namespace quorvix;

TEST(Channel, CutsAtGraphemeClusters) {
    std::string combining;
    for (int i = 0; i < 250; ++i) combining += "e\u0301";  // one character, two code points
    std::string cut = cutCharacters(combining);
    // Each character is one byte for the e and two for the accent, so the 200 kept take 600 bytes.
    EXPECT_EQ(cut.size(), 200u * 3u);

    std::string flags;
    for (int i = 0; i < 201; ++i) flags += "\U0001F1E9\U0001F1EA";  // one flag per pair
    // A flag is two code points of four bytes each. Counting code points instead would keep 100
    // flags, 800 bytes.
    EXPECT_EQ(cutCharacters(flags).size(), 200u * 8u);

    std::string ascii(500, 'a');
    EXPECT_EQ(cutCharacters(ascii), std::string(200, 'a'));
    EXPECT_EQ(cutCharacters("short"), "short");
    EXPECT_EQ(cutCharacters(std::string(200, 'b')), std::string(200, 'b'));
}

TEST(Channel, EventLineIsCompactAndSurvivesBadBytes) {
    Json d{{"title", std::string("Display 1 (1512\u00D7982)")}};
    EXPECT_EQ(encodeEvent("sources", d), "{\"d\":{\"title\":\"Display 1 (1512\u00D7982)\"},\"t\":\"sources\"}");
    std::string line = encodeEvent("x", Json{{"title", std::string("bad \xff byte")}});
    EXPECT_NE(line.find("bad \xEF\xBF\xBD byte"), std::string::npos);
}

TEST(Channel, DeeplyNestedLinesAreRefusedWithoutRecursion) {
    auto nested = [](size_t depth, const std::string& open, const std::string& close) {
        std::string s;
        for (size_t i = 0; i < depth; ++i) s += open;
        s += "1";
        for (size_t i = 0; i < depth; ++i) s += close;
        return s;
    };
    // The outer object is itself a level, so kMaxNesting - 1 arrays inside it still fit and
    // kMaxNesting do not.
    struct Case {
        std::string line;
        bool accepted;
    } cases[] = {
        {R"({"t":"stop","d":{}})", true},
        {R"({"t":"x","d":)" + nested(kMaxNesting - 1, "[", "]") + "}", true},
        {R"({"t":"x","d":)" + nested(kMaxNesting, "[", "]") + "}", false},
        {R"({"t":"start","d":)" + nested(50000, R"({"a":)", "}") + "}", false},
        {R"({"t":"x","d":{"s":")" + std::string(5000, '[') + R"(\""}})", true},  // in a string
        {std::string(100000, '['), false},
        {"[1]", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseCommand(c.line).has_value(), c.accepted) << c.line.substr(0, 60);
    }
    // The brackets in the string value are skipped; object, array and inner object give 3.
    EXPECT_EQ(nestingDepth(R"({"a":[{}],"b":"{[{["})"), 3u);
}
