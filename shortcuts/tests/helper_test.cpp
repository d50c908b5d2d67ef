/*
 * Runs the helper against a simulated tap and checks the JSON lines it writes. Commands go in
 * through handle and key events through the tap; replies and events both come back through the
 * write callback, which parses them into one list that the tests then empty. Since start writes a
 * ready line, a test has to take that line before it sends its first command. Time comes from a
 * counter in the fixture, so timestamps are exact.
 */
#include "helper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>

#include <nlohmann/json.hpp>

#include "tap/sim/sim_tap.h"

namespace shortcuts {
namespace {

using nlohmann::json;
using tap::SimTap;
using testing::UnorderedElementsAre;

// Key codes used below.
constexpr uint16_t kA = 0, kB = 11, kUp = 126, kF5 = 96;
// Same bits as in the accelerator flags: these two must match a registration exactly, while the
// three below are ignored.
constexpr uint64_t kShift = 0x20000, kCtrl = 0x40000;
constexpr uint64_t kCapsLock = 0x10000, kNumPad = 0x200000, kSecondaryFn = 0x800000;

// Wires a helper to a simulated tap, a fake clock and a list of output lines. Its methods consume
// what they read, so each check sees just the lines written since the one before.
class HelperTest : public testing::Test {
protected:
    // helper must stay the last member: it works on sim, and its callbacks use clock, out and raw,
    // so these have to be built before it and destroyed after it.
    SimTap sim;
    // Milliseconds. Each reading first adds 0.25, so after setting 123.0 the first event is
    // stamped 123.25 and the second 123.5.
    double clock = 1765780000000.0;
    std::vector<json> out;
    // The same lines as text, for checks on number format that parsing would hide. take() does not
    // clear it.
    std::vector<std::string> raw;
    // Each written chunk must be exactly one compact JSON line.
    Helper helper{sim,
                  [this](std::string_view line) {
                      // The first newline must also be the last character; one inside the line
                      // would be found earlier.
                      EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
                      out.push_back(json::parse(line));
                      raw.emplace_back(line);
                  },
                  [this] { return clock += 0.25; }};

    std::vector<json> take() { return std::exchange(out, {}); }
    // Returns null JSON when nothing was written, so the caller's comparison fails instead of
    // indexing an empty vector.
    json one() {
        auto lines = take();
        EXPECT_EQ(lines.size(), 1u) << json(lines).dump();
        return lines.empty() ? json() : lines[0];
    }
    // Sends one line and returns its single reply. Lines left over from earlier would be counted
    // too, so take them first.
    json command(const std::string& line) {
        helper.handle(line);
        return one();
    }
    void reg(const std::string& accelerator) {
        // Built with dump so that accelerators holding a backslash or quote are escaped properly.
        json reply = command(json{{"t", "register"}, {"d", {{"accelerator", accelerator}}}}.dump());
        // ASSERT returns from reg alone; the calling test is marked failed but runs on.
        ASSERT_EQ(reply["t"], "registered") << reply.dump();
    }
    void unreg(const std::string& accelerator) {
        json reply = command(json{{"t", "unregister"}, {"d", {{"accelerator", accelerator}}}}.dump());
        ASSERT_EQ(reply["t"], "unregistered") << reply.dump();
    }
    // The key events written since the last call, as "down Ctrl+A" / "up Ctrl+A".
    std::vector<std::string> keys() {
        // Replies to register carry an accelerator as well and would show up as "registered
        // Ctrl+A", so they must have been consumed before.
        std::vector<std::string> seen;
        for (const json& e : take())
            seen.push_back(e["t"].get<std::string>() + " " + e["d"]["accelerator"].get<std::string>());
        return seen;
    }
};

TEST_F(HelperTest, ReadyReportsWhetherTheTapRuns) {
    struct Case {
        bool preflight, request, create, noPrompt;
        const char* permission;
        int requests;
    } cases[] = {
        {true, true, true, false, "granted", 0},
        {false, true, true, false, "granted", 1},   // the prompt grants access
        {false, false, false, false, "denied", 1},  // the prompt is refused
        {false, true, true, true, "denied", 0},     // --no-prompt: never asked
        {true, true, false, false, "denied", 0},    // allowed, but the tap cannot be created
    };
    // Each row gets its own tap and helper, as start is called once per case; the fixture's helper
    // is left unstarted. In the --no-prompt row create would succeed if tried, yet the refused
    // preflight alone must lead to "denied".
    for (const Case& c : cases) {
        SimTap tap;
        tap.allowPreflight = c.preflight;
        tap.allowRequest = c.request;
        tap.allowCreate = c.create;
        std::vector<json> lines;
        Helper h(tap, [&](std::string_view l) { lines.push_back(json::parse(l)); });
        h.start(c.noPrompt);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], (json{{"t", "ready"}, {"d", {{"available", true}, {"permission", c.permission}}}}))
            << c.permission << " preflight=" << c.preflight << " noPrompt=" << c.noPrompt;
        EXPECT_EQ(tap.requests, c.requests);
    }
}

TEST_F(HelperTest, EveryBadLineGetsItsOneError) {
    const std::string malformed = "malformed command";
    // The shape of a line is checked before its command name: ping without an accelerator is
    // malformed, ping with one is an unknown command. In the last row the raw string holds a JSON
    // escape that the helper decodes, while the expected message holds the character itself.
    struct Case {
        std::string line, code, message;
    } cases[] = {
        {"", "bad_request", malformed},
        {"   ", "bad_request", malformed},
        {"[1,2]", "bad_request", malformed},
        {R"("register")", "bad_request", malformed},
        {R"({"t":5,"d":{"accelerator":"A"}})", "bad_request", malformed},
        {R"({"d":{"accelerator":"A"}})", "bad_request", malformed},
        {R"({"t":"register"})", "bad_request", malformed},
        {R"({"t":"register","d":[]})", "bad_request", malformed},
        {R"({"t":"register","d":{}})", "bad_request", malformed},
        {R"({"t":"register","d":{"accelerator":5}})", "bad_request", malformed},
        {R"({"t":"register","d":{"accelerator":null}})", "bad_request", malformed},
        {R"({"t":"ping","d":{}})", "bad_request", malformed},
        {R"({"t":"register","d":{"accelerator":"A"}} x)", "bad_request", malformed},
        {"{\"t\":\"register\",\"d\":{\"accelerator\":\"\xff\"}}", "bad_request", malformed},
        {R"({"t":"ping","d":{"accelerator":"A"}})", "bad_request", "unknown command: ping"},
        {R"({"t":"Register","d":{"accelerator":"A"}})", "bad_request", "unknown command: Register"},
        {R"({"t":"","d":{"accelerator":"A"}})", "bad_request", "unknown command: "},
        {R"({"t":"register","d":{"accelerator":"Ctrl+Plus"}})", "bad_request", "unknown accelerator: Ctrl+Plus"},
        {R"({"t":"register","d":{"accelerator":""}})", "bad_request", "unknown accelerator: "},
        {R"({"t":"register","d":{"accelerator":"Strg+\u00e4"}})", "bad_request", "unknown accelerator: Strg+\u00e4"},
    };
    helper.start(false);
    take();
    for (const Case& c : cases) {
        json reply = command(c.line);
        EXPECT_EQ(reply, (json{{"t", "error"}, {"d", {{"code", c.code}, {"message", c.message}}}})) << c.line;
    }
    EXPECT_TRUE(helper.registered().empty());
}

TEST_F(HelperTest, RegisterAndUnregisterKeepTheStringAsSent) {
    helper.start(false);
    take();
    // The extra id member is ignored and not echoed in the reply.
    EXPECT_EQ(command(R"({"t":"register","d":{"accelerator":"ctrl+a"},"id":7})"),
              (json{{"t", "registered"}, {"d", {{"accelerator", "ctrl+a"}}}}));
    EXPECT_EQ(command(R"({"t":"register","d":{"accelerator":"ctrl+a"}})"),
              (json{{"t", "error"}, {"d", {{"code", "conflict"}, {"message", "already registered: ctrl+a"}}}}));
    reg("CTRL+A");  // another spelling is another registration
    EXPECT_EQ(helper.registered().size(), 2u);
    EXPECT_EQ(helper.registered().at("CTRL+A").accel, (Accel{0, 0x40000}));

    // Unregistering a string that was never registered succeeds, so a client may repeat the
    // command without an error.
    EXPECT_EQ(command(R"({"t":"unregister","d":{"accelerator":"never registered"}})"),
              (json{{"t", "unregistered"}, {"d", {{"accelerator", "never registered"}}}}));
    unreg("ctrl+a");
    EXPECT_EQ(helper.registered().size(), 1u);
    reg("ctrl+a");  // free again after unregister
}

TEST_F(HelperTest, RegisterChecksGrammarBeforeTheTapAndRetriesTheTap) {
    sim.allowPreflight = sim.allowRequest = sim.allowCreate = false;
    helper.start(true);
    EXPECT_EQ(one()["d"]["permission"], "denied");

    // With no tap at all, a bad accelerator still gets the grammar error and not "forbidden".
    EXPECT_EQ(command(R"({"t":"register","d":{"accelerator":"Ctrl+Plus"}})")["d"]["message"],
              "unknown accelerator: Ctrl+Plus");
    EXPECT_EQ(command(R"({"t":"register","d":{"accelerator":"Ctrl+A"}})"),
              (json{{"t", "error"}, {"d", {{"code", "forbidden"}, {"message", "Input Monitoring denied"}}}}));
    EXPECT_TRUE(helper.registered().empty());
    // Neither start(true) nor the refused register may show the prompt.
    EXPECT_EQ(sim.requests, 0);

    // Access allowed later: the next register creates the tap.
    sim.allowCreate = true;
    // allowPreflight is still false here: register succeeds because create does, whatever
    // preflight would answer.
    reg("Ctrl+A");
    EXPECT_TRUE(sim.exists());
    sim.press(kA, kCtrl);
    EXPECT_EQ(keys(), std::vector<std::string>{"down Ctrl+A"});
}

// A tap that sees only the keys bound for it (a desktop's shortcut portal).
TEST_F(HelperTest, RegisterIsForbiddenWhenTheTapCannotBindTheKeys) {
    helper.start(true);
    take();
    using tap::Combo;
    reg("Ctrl+A");
    EXPECT_THAT(sim.watched, UnorderedElementsAre(Combo{kA, kCtrl}));

    sim.allowWatch = false;
    // SimTap records the set even when it refuses it, so finding Ctrl+A alone afterwards proves a
    // second watch call. Without that call the refused set with Shift+B would still be recorded.
    EXPECT_EQ(command(R"({"t":"register","d":{"accelerator":"Shift+B"}})")["d"]["code"], "forbidden");
    EXPECT_EQ(helper.registered().size(), 1u);
    // Asked back for what is still registered.
    EXPECT_THAT(sim.watched, UnorderedElementsAre(Combo{kA, kCtrl}));

    sim.allowWatch = true;
    reg("Shift+B");
    EXPECT_THAT(sim.watched, UnorderedElementsAre(Combo{kA, kCtrl}, Combo{kB, kShift}));
    unreg("Ctrl+A");
    EXPECT_THAT(sim.watched, UnorderedElementsAre(Combo{kB, kShift}));
}

TEST_F(HelperTest, DownAndUpCarryTheStringAndTheWallClock) {
    helper.start(false);
    take();
    reg("Ctrl+Shift+A");
    clock = 1765780000123.0;
    sim.press(kA, kCtrl | kShift);
    sim.release(kA, kCtrl | kShift);
    auto lines = take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], (json{{"t", "down"}, {"d", {{"accelerator", "Ctrl+Shift+A"}, {"at", 1765780000123.25}}}}));
    EXPECT_EQ(lines[1], (json{{"t", "up"}, {"d", {{"accelerator", "Ctrl+Shift+A"}, {"at", 1765780000123.5}}}}));

    // A whole millisecond is written as a plain number, not in exponent notation.
    clock = 1765779999999.75;
    sim.press(kA, kCtrl | kShift);
    // Compared as text because a parsed 1.76578e12 would equal 1765780000000 and hide the
    // exponent. The clock was set a quarter millisecond short, so this reading lands on the whole
    // number.
    EXPECT_EQ(raw.back(), R"({"t":"down","d":{"accelerator":"Ctrl+Shift+A","at":1765780000000}})"
                          "\n");
    sim.release(kA);
    take();

    // A string that needs escaping comes out as sent.
    const std::string backslash = "Ctrl+\\";
    reg(backslash);
    sim.press(42, kCtrl);
    EXPECT_EQ(keys(), (std::vector<std::string>{"down " + backslash}));
}

TEST(NowMs, IsWallClockMillisecondsWithFraction) {
    // time() drops the fraction of the second, so now may be almost 1000 ms later even if no time
    // passes; the limit of 2000 ms leaves another second for a slow run.
    double before = static_cast<double>(std::time(nullptr)) * 1000.0;
    double now = nowMs();
    EXPECT_GE(now, before);
    EXPECT_LT(now, before + 2000.0);
    bool fraction = false;
    // One reading can fall on a whole millisecond by chance; a clock that counts only whole ones
    // fails all 100 tries.
    for (int i = 0; i < 100 && !fraction; ++i) fraction = nowMs() != std::floor(nowMs());
    EXPECT_TRUE(fraction);
}

TEST_F(HelperTest, MatchingNeedsExactModifiersAndReleasesByKeyAlone) {
    helper.start(false);
    take();
    reg("Ctrl+A");

    sim.press(kA, kCtrl | kShift);  // an extra modifier
    sim.release(kA);
    sim.press(kA);  // no modifier
    sim.release(kA);
    EXPECT_TRUE(keys().empty());

    // Caps Lock, numeric pad and function bits never stop a match.
    sim.press(kA, kCtrl | kCapsLock | kNumPad | kSecondaryFn | 0x1);
    // That press carried 0xA50001. Keeping just the four modifier bits, 0x1E0000, leaves 0x40000,
    // which is Ctrl alone.
    EXPECT_EQ(keys(), std::vector<std::string>{"down Ctrl+A"});
    sim.press(kA, kCtrl, /*autorepeat=*/true);
    sim.press(kA, kCtrl);  // a second press while held: no second down
    EXPECT_TRUE(keys().empty());
    sim.release(kA);  // Ctrl already let go: the release still ends it
    EXPECT_EQ(keys(), std::vector<std::string>{"up Ctrl+A"});
    sim.release(kA);
    EXPECT_TRUE(keys().empty());  // at most one up per down

    sim.press(kB, kCtrl);
    sim.release(kB, kCtrl);
    EXPECT_TRUE(keys().empty());
}

TEST_F(HelperTest, OneKeyCanMatchSeveralRegistrations) {
    helper.start(false);
    take();
    reg("A");
    reg("Ctrl+A");
    reg("CTRL+A");

    // "A" stays silent because Ctrl is held, and the other two may report in either order.
    sim.press(kA, kCtrl);
    EXPECT_THAT(keys(), UnorderedElementsAre("down Ctrl+A", "down CTRL+A"));
    sim.release(kA);
    EXPECT_THAT(keys(), UnorderedElementsAre("up Ctrl+A", "up CTRL+A"));

    // Only "A" matches the bare press. Ctrl on the release must not end or report the Ctrl
    // registrations, which were never down.
    sim.press(kA);
    sim.release(kA, kCtrl);
    EXPECT_THAT(keys(), testing::ElementsAre("down A", "up A"));
}

// Each spelling of a shortcut reports on its own, so the number of spellings is what one press
// writes: 20 000 of them must not make 20 000 lines.
TEST_F(HelperTest, OneShortcutTakesABoundedNumberOfSpellings) {
    helper.start(false);
    take();
    std::vector<std::string> fired;
    int refused = 0;
    // The pair i % 100 and i / 100 differs for every i, so all 20 000 strings differ: 0 gives
    // "Ctrl+A", 101 gives "+ctrl++A".
    for (int i = 0; i < 20000; ++i) {
        // Distinct strings that all mean Ctrl+A: empty parts and a repeated modifier.
        std::string spelling =
            std::string(i % 100, '+') + (i % 2 ? "ctrl" : "Ctrl") + std::string(i / 100 + 1, '+') + "A";
        json reply = command(json{{"t", "register"}, {"d", {{"accelerator", spelling}}}}.dump());
        if (reply["t"] == "registered") {
            // Stored in the form keys() returns, to be compared directly; substr(5) further down
            // cuts "down " off again.
            fired.push_back("down " + spelling);
        } else {
            EXPECT_EQ(
                reply,
                (json{{"t", "error"},
                      {"d", {{"code", "conflict"}, {"message", "too many spellings of one shortcut: " + spelling}}}}));
            ++refused;
        }
    }
    ASSERT_EQ(fired.size(), Helper::kMaxSpellings);
    EXPECT_EQ(refused, 20000 - static_cast<int>(Helper::kMaxSpellings));
    // Other modifiers or another key are other shortcuts, counted apart.
    reg("Ctrl+Shift+A");
    reg("A");
    reg("Ctrl+B");

    sim.press(kA, kCtrl);
    EXPECT_THAT(keys(), testing::UnorderedElementsAreArray(fired));
    sim.release(kA);
    EXPECT_EQ(keys().size(), Helper::kMaxSpellings);

    // Unregistering one spelling frees its place.
    unreg(fired[0].substr(5));
    // This takes the freed place, so the next new spelling is over the limit again.
    reg("CONTROL+a");
    EXPECT_EQ(command(R"({"t":"register","d":{"accelerator":"Control+A"}})")["d"]["code"], "conflict");
}

TEST_F(HelperTest, AutoRepeatAloneNeverFires) {
    helper.start(false);
    take();
    reg("F5");
    // Stands for a key that was already held before its shortcut was known: a repeat cannot begin
    // a hold, so its release reports nothing either.
    sim.press(kF5, 0, /*autorepeat=*/true);
    sim.release(kF5);
    EXPECT_TRUE(keys().empty());
}

TEST_F(HelperTest, UnregisterWhileHeldSendsNoUp) {
    helper.start(false);
    take();
    reg("Ctrl+Up");
    sim.press(kUp, kCtrl | kNumPad | kSecondaryFn);  // arrow keys carry extra bits
    EXPECT_EQ(keys(), std::vector<std::string>{"down Ctrl+Up"});
    // unreg expects exactly one line, so an "up" written along with the reply would fail here.
    unreg("Ctrl+Up");
    EXPECT_TRUE(helper.held().empty());
    sim.release(kUp);
    EXPECT_TRUE(keys().empty());

    // Registered while its key is down: nothing until the key is pressed again.
    sim.press(kUp, kCtrl);
    reg("Ctrl+Up");
    sim.release(kUp);
    EXPECT_TRUE(keys().empty());
    sim.press(kUp, kCtrl);
    EXPECT_EQ(keys(), std::vector<std::string>{"down Ctrl+Up"});
}

TEST_F(HelperTest, DisabledTapIsSwitchedBackOnAndKeepsHeld) {
    helper.start(false);
    take();
    reg("A");
    sim.press(kA);
    EXPECT_EQ(keys(), std::vector<std::string>{"down A"});
    // The event names kA on purpose: a notice that the tap was disabled must not be taken for a
    // press or release of that key.
    sim.inject({tap::kDisabledByTimeout, kA, 0, false});
    sim.inject({tap::kDisabledByUserInput, 0, 0, false});
    // Exactly one enable per notice, which also shows that start and register do not call it.
    EXPECT_EQ(sim.enables, 2);
    EXPECT_TRUE(keys().empty());
    // The release was lost while off: the next press is still held, its release ends it.
    sim.press(kA);
    EXPECT_TRUE(keys().empty());
    sim.release(kA);
    EXPECT_EQ(keys(), std::vector<std::string>{"up A"});
}

TEST_F(HelperTest, NothingRegisteredMeansNoOutput) {
    helper.start(false);
    take();
    for (uint16_t code : {kA, kB, kUp, kF5}) {
        sim.press(code, kCtrl);
        sim.release(code, kCtrl);
    }
    // Uses take() rather than keys() so that a line of any kind counts, not just key events.
    EXPECT_TRUE(take().empty());
}

}  // namespace
}  // namespace shortcuts
