// The saved screen-share choices on disk (RestoreTokens) against what else may lie at their place,
// and the check of a window cast's first picture that decides whether a choice is kept.
#include "platform/wayland/stream.h"
#include "platform/wayland/tokens.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using quorvix::wayland::RestoreTokens;

namespace {

// Bytes are read unchanged; a file that cannot be opened gives the same empty string as an empty
// one.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The stream is a temporary and closes at the end of its statement, so the text is written out
// before the mode is set. Setting the mode explicitly keeps the umask from deciding it.
void write(const fs::path& p, const std::string& text, fs::perms mode = fs::perms(0600)) {
    std::ofstream(p, std::ios::binary) << text;
    fs::permissions(p, mode);
}

unsigned modeOf(const fs::path& p) { return unsigned(fs::symlink_status(p).permissions()) & 0777; }

// The files RestoreTokens has moved out of the way, known by the start of their name; the rest of
// the name is left open. Callers check the count before using the first.
std::vector<fs::path> setAside(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind("screencast-restore.json.bad-", 0) == 0) out.push_back(e.path());
    return out;
}

// Gives each test its own tree under the temporary folder. SetUp only works out the paths of the
// state folder and the file: neither exists until a test makes them or RestoreTokens does, so
// their creation can be tested as well.
class RestoreTokensTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("quorvix-tokens-" + std::to_string(getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root);
        fs::permissions(root, fs::perms(0700));
        folder = root / "state" / "quorvix";
        file = folder / "screencast-restore.json";
    }
    void TearDown() override { fs::remove_all(root); }
    // create_directories leaves the modes to the umask, so both levels are set to 0700 afterwards;
    // tests that want an open folder loosen it from there.
    void makeFolder() {
        fs::create_directories(folder);
        fs::permissions(root / "state", fs::perms(0700));
        fs::permissions(folder, fs::perms(0700));
    }

    fs::path root, folder, file;
};

TEST_F(RestoreTokensTest, KeepsForgetsAndCreatesItsFolderPrivate) {
    RestoreTokens tokens(file.string());
    EXPECT_EQ(tokens.get("3"), "");
    tokens.put("", "");  // forgetting nothing makes nothing
    EXPECT_FALSE(fs::exists(root / "state"));

    tokens.put(3, "display-token");
    tokens.put("window:7", "window-token");
    EXPECT_EQ(tokens.get(3), "display-token");
    EXPECT_EQ(RestoreTokens(file.string()).get("window:7"), "window-token");  // from the file, not memory
    EXPECT_EQ(modeOf(root / "state"), 0700u);
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(file), 0600u);

    // An empty token forgets the choice: the key then reads like one never stored, and the other
    // keys stay.
    tokens.put(3, "");
    EXPECT_EQ(tokens.get(3), "");
    EXPECT_EQ(tokens.get("window:7"), "window-token");
    // Nothing but the file is left in the folder (no temporary files).
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

// Files that cannot be used: set aside whole, never fatal, and the next choice starts a fresh file.
TEST_F(RestoreTokensTest, AnUnusableFileIsSetAsideAndTheNextChoiceStartsAfresh) {
    // Nesting this deep would exhaust the stack of a parser that calls itself once per level.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    const std::string deepObject = [] {
        std::string s;
        for (int i = 0; i < 200000; ++i) s += "{\"a\":";
        s += "1";
        s += std::string(200000, '}');
        return s;
    }();
    // The last text exceeds the limit by 8 bytes: kMaxFileBytes of x, plus the braces, key and
    // quotes around them.
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"nested arrays", deep},
        {"nested objects under a key", "{\"3\":" + deepObject + "}"},
        {"a value that is an object", R"({"3":{"t":"x"}})"},
        {"a value that is a number", R"({"3":"ok","4":5})"},
        {"an array", R"(["3","x"])"},
        {"a string", R"("3")"},
        {"truncated", R"({"3":"tok)"},
        {"trailing text", R"({"3":"tok"} {})"},
        {"empty", ""},
        {"not UTF-8", "{\"3\":\"\xff\xfe\"}"},
        {"too large", "{\"3\":\"" + std::string(RestoreTokens::kMaxFileBytes, 'x') + "\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder);
        makeFolder();
        write(file, c.text);
        RestoreTokens tokens(file.string());
        // One bad value spoils the whole file: in the case with "4":5 the entry for 3 is well
        // formed and still reads as empty.
        EXPECT_EQ(tokens.get("3"), "");
        auto aside = setAside(folder);
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(slurp(aside[0]), c.text);
        EXPECT_FALSE(fs::exists(file));

        tokens.put("window:1", "fresh");
        EXPECT_EQ(tokens.get("window:1"), "fresh");
        EXPECT_EQ(tokens.get("3"), "");
        // Still the one from before: the file just written is usable, so later reads must not set
        // it aside.
        EXPECT_EQ(setAside(folder).size(), 1u);
    }
}

// Here put is the first to touch the file. It has to read the old content to keep other entries,
// so it meets the unusable text itself. A new RestoreTokens for each step means everything passes
// through the disk.
TEST_F(RestoreTokensTest, AnUnusableFileMetByAChoiceIsSetAsideToo) {
    makeFolder();
    write(file, "[[[[");
    RestoreTokens(file.string()).put(3, "new");
    ASSERT_EQ(setAside(folder).size(), 1u);
    EXPECT_EQ(slurp(setAside(folder)[0]), "[[[[");
    EXPECT_EQ(RestoreTokens(file.string()).get(3), "new");
}

TEST(RestoreTokensParse, ReadsOnlyAFlatObjectOfStrings) {
    // A key given twice keeps its last value, so 3 ends as c.
    auto flat = quorvix::wayland::parseRestoreTokens(R"({"3":"a","window:12":"b","3":"c"})");
    ASSERT_TRUE(flat);
    EXPECT_EQ(*flat, (std::map<std::string, std::string>{{"3", "c"}, {"window:12", "b"}}));
    // An empty object is a valid file without choices, which the caller must be able to tell from
    // an unusable one; blanks around it do no harm.
    EXPECT_TRUE(quorvix::wayland::parseRestoreTokens(" {} \n"));
    EXPECT_FALSE(quorvix::wayland::parseRestoreTokens(R"({"3":null})"));
    EXPECT_FALSE(quorvix::wayland::parseRestoreTokens(R"({"3":["a"]})"));
}

// What else may be at the file's place or the folder's: links, a leftover temporary file open to
// everyone, a folder of someone else's. Nothing is written through any of them, nothing
// outside the user's own folder is read, and the file ends 0600.
TEST_F(RestoreTokensTest, WritesNeitherThroughLinksNorIntoAFolderOthersControl) {
    const fs::path victim = root / "victim";
    const std::string victimText = "precious\n";

    {
        SCOPED_TRACE("a link at the old temporary name");
        makeFolder();
        write(victim, victimText, fs::perms(0644));
        // A writer that opened this fixed temporary name would go through the link and overwrite
        // the victim, or change its mode.
        fs::create_symlink(victim, fs::path(file.string() + ".tmp"));
        RestoreTokens(file.string()).put(3, "secret");
        EXPECT_EQ(slurp(victim), victimText);
        EXPECT_EQ(modeOf(victim), 0644u);
        EXPECT_EQ(RestoreTokens(file.string()).get(3), "secret");
        EXPECT_EQ(modeOf(file), 0600u);
        fs::remove_all(folder);
    }
    {
        SCOPED_TRACE("a leftover temporary file open to everyone");
        makeFolder();
        write(fs::path(file.string() + ".tmp"), "{}", fs::perms(0666));
        // The file is open to everyone too, but its folder is private and it is the user's own, so
        // it is still read: entry 4 survives the put that rewrites it.
        write(file, R"({"4":"old"})", fs::perms(0666));
        RestoreTokens(file.string()).put(3, "secret");
        EXPECT_EQ(modeOf(file), 0600u);
        EXPECT_EQ(RestoreTokens(file.string()).get(4), "old");
        fs::remove_all(folder);
    }
    {
        SCOPED_TRACE("the file a link to another file");
        makeFolder();
        write(victim, R"({"3":"planted"})", fs::perms(0644));
        fs::create_symlink(victim, file);
        RestoreTokens tokens(file.string());
        EXPECT_EQ(tokens.get(3), "");  // not read through the link, which is set aside
        tokens.put(3, "secret");
        EXPECT_EQ(slurp(victim), R"({"3":"planted"})");
        EXPECT_FALSE(fs::is_symlink(file));
        EXPECT_EQ(modeOf(file), 0600u);
        fs::remove_all(folder);
    }
    {
        SCOPED_TRACE("a FIFO at the file's place");
        makeFolder();
        ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        EXPECT_EQ(RestoreTokens(file.string()).get(3), "");  // at once, not waiting for a writer
        fs::remove_all(folder);
    }

    // Folders that are not the user's: neither read, written nor changed, however open they are.
    const fs::path shared = root / "shared";
    // The layouts are built by functions because both use the same path: each is made only after
    // the loop has cleared the one before.
    struct Folder {
        const char* what;
        std::function<void()> make;
    };
    const Folder folders[] = {
        {"a link to a folder everyone may write to",
         [&] {
             fs::create_directories(shared);
             fs::permissions(shared, fs::perms(0777));
             fs::create_directories(folder.parent_path());
             fs::create_symlink(shared, folder);
         }},
        {"someone else's, writable by everyone",
         [&] {
             makeFolder();
             fs::permissions(folder, fs::perms(0777));
             ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
         }},
    };
    for (const auto& f : folders) {
        SCOPED_TRACE(f.what);
        if (std::string(f.what).rfind("someone else's", 0) == 0 && geteuid() != 0) continue;  // only root can make one
        fs::remove_all(folder);
        fs::remove_all(shared);
        f.make();
        // Resolves the link case to the shared folder, so the checks below look at where a write
        // would have landed.
        const fs::path real = fs::canonical(folder);
        write(real / "screencast-restore.json", R"({"3":"planted"})", fs::perms(0644));
        RestoreTokens tokens(file.string());
        EXPECT_EQ(tokens.get(3), "");
        tokens.put(3, "secret");
        tokens.put("window:1", "secret");
        EXPECT_EQ(slurp(real / "screencast-restore.json"), R"({"3":"planted"})");
        // A count of 1 rules out set-aside copies and temporary files: in such a folder even the
        // clean-up must not happen.
        EXPECT_EQ(std::distance(fs::directory_iterator(real), fs::directory_iterator()), 1);
        EXPECT_EQ(modeOf(real), 0777u);
        fs::remove_all(folder);  // the link itself, where it is one
    }
    EXPECT_EQ(slurp(victim), R"({"3":"planted"})");
}

// The user's own folder that others could write to (earlier builds made it under the umask): it
// is closed to them and used, but a file another user may have put there meanwhile is not read,
// only set aside; their temporary files are left alone.
TEST_F(RestoreTokensTest, TheUsersFolderOpenToOthersIsTightenedAndOnlyTheUsersOwnFileRead) {
    const std::string text = R"({"3":"kept","window:1":"also kept"})";
    const fs::path othersTemp = folder / "screencast-restore.json.tmp-0123456789ab";
    // planted means that the files in the folder belong to another user. Who owns the file decides
    // whether it is read; the open folder mode alone does not.
    const struct {
        const char* what;
        unsigned mode;
        bool planted;
    } cases[] = {
        {"the user's file, folder made under umask 002", 0775, false},
        {"the user's file, folder writable by everyone", 0777, false},
        {"the user's file, folder writable by the group", 0770, false},
        {"another user's file, folder writable by everyone", 0777, true},
        {"another user's file, folder writable by the group", 0770, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.planted && geteuid() != 0) continue;  // only root can give a file to another user
        fs::remove_all(folder);
        makeFolder();
        fs::permissions(folder, fs::perms(c.mode));
        write(file, text, fs::perms(0644));
        if (c.planted) {
            write(othersTemp, "{}", fs::perms(0666));
            ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
            ASSERT_EQ(::chown(othersTemp.c_str(), 65534, 65534), 0);
        }

        RestoreTokens tokens(file.string());
        EXPECT_EQ(tokens.get(3), c.planted ? "" : "kept");
        // Checked before the put: reading alone already closes the folder.
        EXPECT_EQ(modeOf(folder), 0700u);
        tokens.put(3, "new");
        RestoreTokens again(file.string());
        EXPECT_EQ(again.get(3), "new");
        // The put carries over what could be read: window:1 survives from the user's own file,
        // while after a planted one the new file starts empty but for key 3.
        EXPECT_EQ(again.get("window:1"), c.planted ? "" : "also kept");
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        // A planted file written in place would keep its old owner; the user's id here shows a new
        // file took its place.
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        auto aside = setAside(folder);
        if (c.planted) {
            ASSERT_EQ(aside.size(), 1u);
            EXPECT_EQ(slurp(aside[0]), text);
            EXPECT_EQ(slurp(othersTemp), "{}");
        } else {
            EXPECT_TRUE(aside.empty());
        }
    }
}

// A window cast's first picture, as FrameReceiver hands it out: after `late` empty waits.
class FakeFrames final : public quorvix::wayland::FrameReceiver {
public:
    FakeFrames(int late, int width, int height) : late_(late), width_(width), height_(height) {}
    // Hands the picture over once: after that it returns false until putBack makes the picture
    // fresh again.
    bool takeLatest(quorvix::wayland::Picture& into) override {
        if (!fresh_) return false;
        into = picture_;
        fresh_ = false;
        return true;
    }
    void putBack(quorvix::wayland::Picture&& p) override {
        picture_ = std::move(p);
        fresh_ = true;
    }
    int readyFd() override { return -1; }
    // The first late_ calls find nothing, so late 40 gives the picture on call 41 and late 0 on
    // the first. given_ keeps it from being made twice; later calls only tell whether it still
    // lies there untaken. While failing is set, nothing comes at all.
    bool waitForPicture(std::chrono::milliseconds) override {
        ++waits;
        if (waits <= late_ || failing) return false;
        if (!given_) {
            picture_.width = width_;
            picture_.height = height_;
            fresh_ = given_ = true;
        }
        return fresh_;
    }
    bool failed(std::string& why) override {
        if (failing) why = "the screen cast ended";
        return failing;
    }
    uint64_t framesReceived() override { return given_; }

    int waits = 0;
    bool failing = false;

private:
    int late_, width_, height_;
    bool fresh_ = false, given_ = false;
    quorvix::wayland::Picture picture_;
};

TEST(WindowCheck, TheFirstPictureIsCheckedHoweverLateItComes) {
    using quorvix::wayland::WindowCheck;
    const quorvix::platform::Rect listed{0, 0, 400, 330};  // 400x300 and KWin's title bar
    // What counts is the difference from the listed 400x330. 386x268 is 14 narrower and 62 lower
    // and passes; 381 is 19 narrower, 263 is 67 lower and 403 is 3 wider, and each of these is
    // refused by that one side alone.
    const struct {
        int late, width, height;
        WindowCheck want;
    } cases[] = {
        {0, 400, 300, WindowCheck::Passed},
        {0, 400, 330, WindowCheck::Passed},  // a Wayland window's stream: the listed size
        {0, 386, 268, WindowCheck::Passed},  // the most the decoration may take
        {0, 381, 300, WindowCheck::Refused},
        {0, 400, 263, WindowCheck::Refused},
        {0, 403, 300, WindowCheck::Refused},
        {0, 300, 200, WindowCheck::Refused},
        // Long after the first wait (each stands for 200 ms): still checked, never passed unseen.
        {40, 300, 200, WindowCheck::Refused},
        {40, 400, 300, WindowCheck::Passed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.late << " waits, " << c.width << "x" << c.height);
        FakeFrames frames(c.late, c.width, c.height);
        std::atomic<bool> cancel{false};
        std::string error;
        EXPECT_EQ(quorvix::wayland::checkFirstPicture(frames, listed, &cancel, error), c.want);
        if (c.want == WindowCheck::Passed) {
            quorvix::wayland::Picture kept;  // the checked picture is left for the stream
            // The fake yields its picture once, so this succeeds only if the check put it back
            // after looking at it.
            EXPECT_TRUE(frames.takeLatest(kept));
            EXPECT_EQ(kept.width, c.width);
        } else {
            EXPECT_EQ(error, "the desktop shared another window than the one chosen");
        }
    }
}

TEST(WindowCheck, NoPictureEndsTheWaitWhenTheStartGivesUpOrTheStreamFails) {
    using quorvix::wayland::WindowCheck;
    const quorvix::platform::Rect listed{0, 0, 400, 300};
    {
        // So many empty waits that the picture in effect never comes; only the cancel flag can end
        // the check.
        FakeFrames frames(1 << 30, 400, 300);
        std::atomic<bool> cancel{true};
        std::string error;
        EXPECT_EQ(quorvix::wayland::checkFirstPicture(frames, listed, &cancel, error), WindowCheck::NoPicture);
        // The flag was set before the call, yet one wait is expected: it ends the waiting after a
        // round, not before the first.
        EXPECT_EQ(frames.waits, 1);
    }
    {
        FakeFrames frames(1 << 30, 400, 300);
        frames.failing = true;
        std::atomic<bool> cancel{false};
        std::string error;
        EXPECT_EQ(quorvix::wayland::checkFirstPicture(frames, listed, &cancel, error), WindowCheck::NoPicture);
        EXPECT_EQ(error, "the screen cast ended");
    }
}

}  // namespace
