#include <gtest/gtest.h>

#include "ice.h"

using namespace lkpub;

namespace {
std::vector<IceServer> ok(const char* text) {
    auto r = parse_ice_servers(text);
    if (auto* e = std::get_if<std::string>(&r)) ADD_FAILURE() << text << " -> " << *e;
    return std::holds_alternative<std::vector<IceServer>>(r) ? std::get<std::vector<IceServer>>(r)
                                                             : std::vector<IceServer>{};
}
std::string err(const char* text) {
    auto r = parse_ice_servers(text);
    if (!std::holds_alternative<std::string>(r)) {
        ADD_FAILURE() << text << " was accepted";
        return {};
    }
    return std::get<std::string>(r);
}
}  // namespace

TEST(IceServers, AcceptedForms) {
    struct Case {
        const char* text;
        std::vector<IceServer> want;
    } cases[] = {
        {nullptr, {}},
        {"", {}},
        {"  \n\t ", {}},
        {"[]", {}},
        {R"([{"urls":"stun:a:3478"}])", {{{"stun:a:3478"}, "", ""}}},
        {R"( [{"urls":["turn:b","turns:c"],"username":"u","credential":"p","credentialType":{"x":[1,2]}}] )",
         {{{"turn:b", "turns:c"}, "u", "p"}}},
        {R"([["stun:x"], ["turn:y", "u"], [["turn:z"], "u2", "p2"]])",
         {{{"stun:x"}, "", ""}, {{"turn:y"}, "u", ""}, {{"turn:z"}, "u2", "p2"}}},
        {R"([{"urls":"a"},{"urls":"b"}])", {{{"a"}, "", ""}, {{"b"}, "", ""}}},  // order kept
    };
    for (const auto& c : cases) EXPECT_EQ(ok(c.text), c.want) << (c.text ? c.text : "(null)");
}

TEST(IceServers, RejectedTextsNameLineAndColumn) {
    const char* cases[] = {
        "null",
        "{}",
        "[{\"urls\": 5}]",
        "[{\"urls\": [\"a\", 1]}]",
        "[{\"username\": \"u\"}]",
        "[{\"urls\": \"a\", \"username\": 1}]",
        "[{\"urls\": \"a\", \"credential\": null}]",
        "[{\"urls\": \"a\", \"urls\": \"b\"}]",
        "[[]]",
        "[[\"a\",\"b\",\"c\",\"d\"]]",
        "[5]",
        "[{\"urls\":\"a\"}] x",
        "[{\"urls\":\"a\"",
        "[{\"urls\":[]}]",  // the engine would fail on it after connecting
        "[{\"urls\":\"a\"},[[]]]",
    };
    for (const char* text : cases) {
        std::string e = err(text);
        EXPECT_EQ(e.rfind("iceServers: ", 0), 0u) << text << " -> " << e;
        EXPECT_NE(e.find("line 1"), std::string::npos) << text << " -> " << e;
        EXPECT_NE(e.find("column"), std::string::npos) << text << " -> " << e;
    }
    // Positions follow the text across lines.
    std::string e = err("[\n  {\"urls\": \"a\"},\n  {\"urls\": 42}\n]");
    EXPECT_NE(e.find("line 3"), std::string::npos) << e;
}

TEST(IceServers, ErrorsNeverQuoteTheText) {
    // A credential next to a syntax error must not be echoed back.
    for (const char* text : {R"([{"urls":"a","credential":"s3cret"x}])", R"([{"urls":"a","credential":s3cret}])",
                             R"([{"urls":"a","credential":"s3cret","credential":"s3cret"}])"}) {
        std::string e = err(text);
        EXPECT_EQ(e.find("s3cret"), std::string::npos) << e;
    }
}

// Ignored members are ignored whatever they hold; every error names line and column and quotes
// nothing; a byte-order mark is not JSON; depth is bounded, not a stack overflow.
TEST(IceServers, IgnoredMembersErrorsAndLimits) {
    std::string deep = "[{\"urls\":\"a\",\"x\":";
    for (int i = 0; i < 40000; ++i) deep += "[";
    for (int i = 0; i < 40000; ++i) deep += "]";
    deep += "}]";
    std::string fits =
        "[{\"urls\":\"a\",\"x\":" + std::string(kMaxNesting - 2, '[') + std::string(kMaxNesting - 2, ']') + "}]";
    EXPECT_EQ(ok(R"([{"urls":"a","x":{"k":1,"k":2}}])"), (std::vector<IceServer>{{{"a"}, "", ""}}));
    EXPECT_EQ(ok(R"([{"urls":"a","x":[{"k":1,"k":[{"k":3,"k":4}]}]}])"), (std::vector<IceServer>{{{"a"}, "", ""}}));
    EXPECT_EQ(ok(fits.c_str()), (std::vector<IceServer>{{{"a"}, "", ""}}));
    // Numbers beyond double range, too, where they are ignored.
    for (std::string text : {std::string(R"([{"urls":"a","x":1e999}])"),
                             std::string("[{\"urls\":\"a\",\n \"x\":[-1e400999, {\"y\": 1E+999, \"z\": 2.5e-999}]}]"),
                             R"([{"urls":"a","x":1)" + std::string(400, '0') + "}]",
                             std::string(R"([{"x":"1e999\"","urls":"a","y":-0.1e999}])")})
        EXPECT_EQ(ok(text.c_str()), (std::vector<IceServer>{{{"a"}, "", ""}})) << text;
    struct Case {
        std::string text, says;
    } cases[] = {
        {R"([{"urls":1e999}])", "line 1 column"},
        {"[{\"urls\":\"a\",\n \"username\":-1e400999}]", "line 2 column"},
        {R"([{"urls":"a","x":01e999}])", "line 1 column"},
        {R"([1e999])", "line 1 column"},
        {"\xEF\xBB\xBF[]", "line 1 column"},
        {"\xEF\xBB\xBF[{\"urls\":\"s3cret\"}]", "line 1 column"},
        {deep, "line 1 column"},
        {R"([{"urls":"a","credential":"s3cret"}] s3cret)", "line 1 column"},
        {R"([{"urls":"a","credential":"s3cret\q"}])", "line 1 column"},
    };
    for (const auto& c : cases) {
        std::string e = err(c.text.c_str());
        EXPECT_EQ(e.rfind("iceServers: ", 0), 0u) << e;
        EXPECT_NE(e.find(c.says), std::string::npos) << e;
        for (const char* quoted : {"1e999", "400999", "s3cret", "'"}) EXPECT_EQ(e.find(quoted), std::string::npos) << e;
    }
}
