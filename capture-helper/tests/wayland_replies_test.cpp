// What the window lists of sway's IPC and of our KWin script turn into, and what a reply of the
// wrong shape does: it may lose windows, never throw (a throw ends the helper's listing thread).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "platform/wayland/kwin.h"
#include "platform/wayland/sway.h"

using namespace quorvix::wayland;
using Json = nlohmann::json;

namespace {

Json kwinEntry() {
    return {{"id", "{7c3b1b52-0f43-4d8c-9f1e-2f6a1c9d2e10}"},
            {"pid", 4242},
            {"cls", "org.kde.kate"},
            {"title", "notes.txt \u2014 Kate"},
            {"x", 10},
            {"y", 20.5},
            {"w", 800},
            {"h", 600},
            {"minimized", false}};
}

std::vector<KWinWindow> kwinParse(const Json& report) { return parseKWinReport(report.dump()); }

TEST(KWinReport, AWellFormedEntryBecomesAWindowAndKeepsKWinsOrder) {
    Json second = kwinEntry();
    second["id"] = "{00000000-0000-0000-0000-000000000002}";
    second["title"] = "second";
    second["minimized"] = true;
    second["pid"] = 0;  // KWin's answer for a window whose process it does not know
    auto windows = kwinParse(Json::array({kwinEntry(), second}));
    ASSERT_EQ(windows.size(), 2u);
    const auto& w = windows[0];
    EXPECT_EQ(w.id, kwinWindowId("{7c3b1b52-0f43-4d8c-9f1e-2f6a1c9d2e10}"));
    EXPECT_EQ(w.pid, 4242);
    EXPECT_EQ(w.appClass, "org.kde.kate");
    EXPECT_EQ(w.title, "notes.txt \u2014 Kate");
    EXPECT_EQ(w.rect.x, 10);
    EXPECT_EQ(w.rect.y, 20.5);
    EXPECT_EQ(w.rect.width, 800);
    EXPECT_EQ(w.rect.height, 600);
    EXPECT_FALSE(w.minimized);
    EXPECT_EQ(windows[1].title, "second");
    EXPECT_EQ(windows[1].pid, 0);
    EXPECT_TRUE(windows[1].minimized);
}

// One member changed (or removed, when the value is discarded) in an otherwise good entry.
struct MemberCase {
    const char* name;
    const char* member;
    Json value;
    bool kept;
};
void PrintTo(const MemberCase& c, std::ostream* os) { *os << c.name; }

class KWinMember : public testing::TestWithParam<MemberCase> {};

TEST_P(KWinMember, AnEntryWithAMemberOfTheWrongKindOrOutOfRangeIsDroppedWithoutAThrow) {
    const auto& c = GetParam();
    Json entry = kwinEntry();
    if (c.value.is_discarded()) entry.erase(c.member);
    else entry[c.member] = c.value;
    Json good = kwinEntry();
    good["id"] = "{00000000-0000-0000-0000-00000000000b}";
    std::vector<KWinWindow> windows;
    ASSERT_NO_THROW(windows = kwinParse(Json::array({entry, good})));
    // The good entry after it is always kept: one bad entry costs only itself.
    ASSERT_EQ(windows.size(), c.kept ? 2u : 1u);
    EXPECT_EQ(windows.back().id, kwinWindowId("{00000000-0000-0000-0000-00000000000b}"));
}

const Json kMissing = Json(Json::value_t::discarded);

INSTANTIATE_TEST_SUITE_P(
    Cases, KWinMember,
    testing::Values(
        MemberCase{"pidAsText", "pid", "1", false}, MemberCase{"titleNull", "title", nullptr, false},
        MemberCase{"titleMissing", "title", kMissing, false}, MemberCase{"titleEmpty", "title", "", true},
        MemberCase{"idNumber", "id", 7, false}, MemberCase{"idEmpty", "id", "", false},
        MemberCase{"idLong", "id", std::string(65, 'a'), false}, MemberCase{"idMissing", "id", kMissing, false},
        MemberCase{"clsArray", "cls", Json::array({"a"}), false}, MemberCase{"pidNegative", "pid", -1, false},
        MemberCase{"pidFraction", "pid", 1.5, false}, MemberCase{"pidOverInt32", "pid", 2147483648LL, false},
        MemberCase{"pidHugeUnsigned", "pid", 18446744073709551615ULL, false},
        MemberCase{"pidLargest", "pid", 2147483647, true}, MemberCase{"xText", "x", "10", false},
        MemberCase{"xFarOff", "x", 1e12, false}, MemberCase{"xNegative", "x", -1920, true},
        MemberCase{"widthNegative", "w", -5, false}, MemberCase{"widthHuge", "w", 1e9, false},
        MemberCase{"heightBool", "h", true, false}, MemberCase{"heightMissing", "h", kMissing, false},
        MemberCase{"minimizedNumber", "minimized", 1, false}, MemberCase{"minimizedText", "minimized", "false", false}),
    [](const testing::TestParamInfo<MemberCase>& info) { return std::string(info.param.name); });

TEST(KWinReport, AReportThatIsNoArrayOfObjectsGivesNoWindows) {
    for (const char* text : {"", "not json", "{}", R"({"id": "x"})", "null", "42", R"(["x", 1, null, []])",
                             "[{\"id\": \"a\"", "[[[[[[[[[[]]]]]]]]]]"}) {
        std::vector<KWinWindow> windows;
        ASSERT_NO_THROW(windows = parseKWinReport(text)) << text;
        EXPECT_TRUE(windows.empty()) << text;
    }
}

TEST(KWinReport, ASecondEntryWithAnIdAlreadyListedIsDropped) {
    // Two windows under one id: a start could not tell which of them the user chose.
    Json other = kwinEntry();
    other["title"] = "harmless";
    auto windows = kwinParse(Json::array({kwinEntry(), other}));
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].title, "notes.txt \u2014 Kate");
}

TEST(KWinReport, LongTextIsCutBeforeACodePointAndAHugeReportIsRefused) {
    Json entry = kwinEntry();
    entry["title"] = std::string(4095, 'a') + "\u00e9\u00e9";  // 'é' straddles the 4096th byte
    entry["cls"] = std::string(5000, 'c');
    auto windows = kwinParse(Json::array({entry}));
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].title, std::string(4095, 'a'));
    EXPECT_EQ(windows[0].appClass.size(), 4096u);

    // Many windows: the list stops at a bound instead of growing with whatever arrives.
    Json many = Json::array();
    for (int i = 0; i < 5000; ++i) {
        Json e = kwinEntry();
        e["id"] = "w" + std::to_string(i);
        many.push_back(e);
    }
    EXPECT_EQ(kwinParse(many).size(), 4096u);

    Json big = Json::array({kwinEntry()});
    big[0]["title"] = std::string(5 << 20, 't');
    EXPECT_TRUE(kwinParse(big).empty());
}

TEST(KWinReport, WindowIdsAreStableNonZeroAndClearOfTheTopBit) {
    EXPECT_EQ(kwinWindowId("{a}"), kwinWindowId("{a}"));
    EXPECT_NE(kwinWindowId("{a}"), kwinWindowId("{b}"));
    for (const char* id : {"", "{a}", "{7c3b1b52-0f43-4d8c-9f1e-2f6a1c9d2e10}"}) {
        EXPECT_NE(kwinWindowId(id), 0u) << id;
        EXPECT_EQ(kwinWindowId(id) & 0x80000000u, 0u) << id;
    }
}

// sway's GET_TREE: outputs, workspaces and containers, windows wherever a node has a process.
TEST(SwayTree, WindowsAreFoundInTiledAndFloatingNodesInTreeOrder) {
    auto tree = R"({"id": 1, "type": "root", "nodes": [
      {"id": 3, "type": "output", "name": "HEADLESS-1", "nodes": [
        {"id": 4, "type": "workspace", "name": "1", "nodes": [
          {"id": 5, "type": "con", "nodes": [
            {"id": 6, "pid": 100, "app_id": "foot", "name": "shell", "visible": true,
             "rect": {"x": 0, "y": 0, "width": 960, "height": 1080}},
            {"id": 7, "pid": 101, "app_id": null, "name": "xterm", "visible": false,
             "window_properties": {"class": "XTerm"}, "rect": {"x": 960, "y": 0, "width": 960, "height": 1080}}]}],
          "floating_nodes": [
            {"id": 8, "pid": 102, "app_id": "", "name": "float", "visible": true,
             "window_properties": {"class": "Gimp"}, "rect": {"x": 100, "y": 50.5, "width": 300, "height": 200}}]}]}]})";
    auto windows = parseSwayTree(tree);
    ASSERT_EQ(windows.size(), 3u);
    EXPECT_EQ(windows[0].id, 6u);
    EXPECT_EQ(windows[0].pid, 100);
    EXPECT_EQ(windows[0].appId, "foot");
    EXPECT_EQ(windows[0].title, "shell");
    EXPECT_TRUE(windows[0].visible);
    EXPECT_EQ(windows[0].rect.width, 960);
    // Xwayland windows have no app id: their X11 class stands for it.
    EXPECT_EQ(windows[1].appId, "XTerm");
    EXPECT_FALSE(windows[1].visible);
    EXPECT_EQ(windows[1].rect.x, 960);
    EXPECT_EQ(windows[2].id, 8u);
    EXPECT_EQ(windows[2].appId, "Gimp");
    EXPECT_EQ(windows[2].rect.y, 50.5);
}

TEST(SwayTree, NodesWithoutAProcessOrOfTheWrongShapeAreNoWindows) {
    struct Case {
        const char* tree;
        size_t windows;
    } cases[] = {
        {"", 0},
        {"not json", 0},
        {"[]", 0},
        {R"({"nodes": {"pid": 5}})", 0},                                      // nodes not an array
        {R"({"nodes": [1, "x", null, {"pid": 5, "id": 2}]})", 1},             // odd children skipped
        {R"({"nodes": [{"pid": 0, "id": 2}, {"pid": -3, "id": 3}]})", 0},     // no process
        {R"({"nodes": [{"pid": "7", "id": 2}, {"pid": 7.5, "id": 3}]})", 0},  // pid not an integer
        {R"({"nodes": [{"pid": 9, "id": 2, "name": 5, "app_id": 6}]})", 1},   // odd texts ignored
        {R"({"nodes": [{"pid": 9, "id": 2, "window_properties": []}]})", 1},
        // members of the wrong type or range: the window stays, the member is taken as absent
        {R"({"nodes": [{"pid": 9, "id": "2"}, {"pid": 9, "id": -4}, {"pid": 9, "id": 1e40}]})", 3},
        {R"({"nodes": [{"pid": 9, "id": 2, "visible": "yes", "rect": {"x": "1", "width": null}}]})", 1},
        {R"({"nodes": [{"pid": 9, "id": 2, "rect": [1, 2, 3, 4]}]})", 1},
    };
    for (const auto& c : cases) {
        std::vector<SwayWindow> windows;
        ASSERT_NO_THROW(windows = parseSwayTree(c.tree)) << c.tree;
        EXPECT_EQ(windows.size(), c.windows) << c.tree;
        for (const auto& w : windows) EXPECT_TRUE(w.title.empty() && w.appId.empty()) << c.tree;
    }
}

// A reply nested far deeper than any real tree is walked only as deep as a real tree goes.
TEST(SwayTree, ADeeplyNestedReplyIsCutShort) {
    std::string tree;
    for (int i = 0; i < 200000; ++i) tree += R"({"nodes": [)";
    tree += R"({"pid": 9, "id": 2})";
    for (int i = 0; i < 200000; ++i) tree += "]}";
    std::vector<SwayWindow> windows;
    ASSERT_NO_THROW(windows = parseSwayTree(tree));
    EXPECT_TRUE(windows.empty());
    EXPECT_EQ(parseSwayTree(R"({"nodes": [{"nodes": [{"pid": 9, "id": 2}]}]})").size(), 1u);
}

}  // namespace
