/*
 * Checks the source catalogue, the capture filters and configuration built from it, and the
 * thumbnail path from id to JPEG. The fixture loads a simulated desktop, asks it once for its
 * content and hands that snapshot to the functions under test, so no real screen is needed. The
 * desktop's windows sit on the edges of the listing rules, and many expected values follow from
 * their sizes. Thumbnail output is decoded again by small helpers here, independent of the
 * encoder.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <unistd.h>

#include <jpeglib.h>

#include "capture_config.h"
#include "catalogue.h"
#include "errors.h"
#include "options.h"
#include "platform/sim/sim_platform.h"
#include "thumbnails.h"

using namespace quorvix;
using Json = nlohmann::json;

namespace {

// A desktop: two displays, an editor with two windows, a browser, a tiny palette, an untitled
// window, a menu-bar item, the host app's and the helper's own windows.
Json scene() {
    // Many entries exist for one rule: window 20 is exactly 64 x 64 while 21 is half a point too
    // narrow, 30 has an empty title and 31 none, and 70 and 71 share the area 120000. Changing a
    // size or the order here changes the results expected further down.
    return Json::parse(R"({
      "displays": [{"id": 1, "width": 1512, "height": 982, "scale": 2},
                   {"id": 7, "width": 1920, "height": 1080, "scale": 1}],
      "applications": [{"pid": 812, "name": "Editor"}, {"pid": 900, "name": "Browser"},
                       {"pid": 901, "name": "Untitled Only"},
                       {"pid": "parent", "name": "Host"}, {"pid": "own", "name": "Helper"}],
      "windows": [
        {"id": 10, "frame": [0, 0, 800, 600], "title": "small doc", "pid": 812},
        {"id": 11, "frame": [0, 0, 1200, 800], "title": "big doc", "pid": 812},
        {"id": 20, "frame": [0, 0, 64, 64], "title": "Browser", "pid": 900},
        {"id": 21, "frame": [0, 0, 63.5, 300], "title": "palette", "pid": 900},
        {"id": 30, "frame": [0, 0, 500, 500], "title": "", "pid": 901},
        {"id": 31, "frame": [0, 0, 500, 500], "pid": 901},
        {"id": 40, "frame": [0, 0, 500, 500], "title": "menu", "layer": 25, "pid": 900},
        {"id": 50, "frame": [0, 0, 500, 500], "title": "host", "pid": "parent"},
        {"id": 51, "frame": [0, 0, 500, 500], "title": "helper", "pid": "own"},
        {"id": 60, "frame": [0, 0, 300, 300], "title": "orphan"},
        {"id": 70, "frame": [0, 0, 400, 300], "title": "same area A", "pid": 900},
        {"id": 71, "frame": [0, 0, 300, 400], "title": "same area B", "pid": 900}
      ]})");
}

// Each test gets a fresh platform and snapshot, so no test depends on another.
class Catalogue : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        platform_ = sim::makeSimPlatform(scene(), error);
        ASSERT_TRUE(platform_) << error;
        options_.platform = platform_.get();
        // These two process ids are what marks windows 50 and 51 as the helper's and the host's
        // own.
        options_.ownPid = getpid();
        options_.parentPid = getppid();
        options_.capabilities = capabilitiesJson(platform_->capabilities());
        // The answer arrives through a callback; waiting on the future works whether it is called
        // at once or from another thread. Without an answer the test would hang here.
        std::promise<platform::ContentAnswer> answer;
        platform_->getShareableContent(false, true, [&](platform::ContentAnswer a) { answer.set_value(a); });
        content_ = *answer.get_future().get().content;
    }
    // options_ holds a bare pointer to this object. Members are destroyed in reverse order, so the
    // platform declared first goes last.
    std::unique_ptr<platform::Platform> platform_;
    platform::ShareableContent content_;
    HelperOptions options_;
};

// Keeps the order of the entries, so comparing the result checks the order of the listing as well
// as its content.
std::vector<std::string> ids(const Json& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e["id"]);
    return out;
}

}  // namespace

TEST_F(Catalogue, ListsDisplaysThenWindowsThenApplications) {
    Json entries = sources(options_, content_);
    // Absent are 21 (too narrow), 30 and 31 (untitled), 40 (layer 25), and 50 and 51 (host and
    // helper). Application 901 is missing too, as its only windows are untitled.
    EXPECT_EQ(ids(entries), (std::vector<std::string>{"display:1", "display:7", "window:10", "window:11", "window:20",
                                                      "window:60", "window:70", "window:71", "app:812", "app:900"}));
    // Displays are numbered by position, not id: display 7 is "Display 2". The size is the one in
    // the scene, not multiplied by the scale of 2.
    EXPECT_EQ(entries[0]["title"], "Display 1 (1512\u00D7982)");
    EXPECT_EQ(entries[1]["title"], "Display 2 (1920\u00D71080)");
    EXPECT_FALSE(entries[0].contains("appName"));
    EXPECT_EQ(entries[0]["capabilities"]["applicationAudio"], false);
    EXPECT_EQ(entries[2]["appName"], "Editor");
    EXPECT_EQ(entries[5]["appName"], "");  // no owning application
    EXPECT_EQ(entries[8]["kind"], "application");
    EXPECT_EQ(entries[8]["title"], "Editor");
    // The first two entries are the displays; windows and applications start at index 2.
    for (size_t i = 2; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i]["capabilities"]["applicationAudio"], true);
        EXPECT_EQ(entries[i]["capabilities"]["audio"], true);
        EXPECT_EQ(entries[i]["capabilities"]["hdr"], false);
    }
}

// Windows so thin that the largest box would publish them below 16 pixels on a side are not
// offered (nor can they be started); titles and application names are cut to 1024 characters.
TEST(CatalogueLimits, UnpublishableWindowsAndLongTitles) {
    // Each of these characters takes two bytes in UTF-8, so a cut that counted bytes would leave
    // only half as many.
    std::string accents;
    for (int i = 0; i < 1100; ++i) accents += "\u00E9";
    // The emoji is the 1024th character but takes four bytes in UTF-8 and two units in UTF-16. It
    // must survive whole, and only the "x" after it is dropped.
    const std::string emoji = std::string(1023, 'a') + "\U0001F600" + "x";
    // Windows 82 and 83 lie on either side of the limit: scaled to a width of 1920, a height of
    // 250 becomes 250 * 1920 / 30000 = 16, and 249 becomes about 15.9. Window 84 is only 64 high
    // but needs no such shrinking, so it stays.
    Json scene = Json::parse(R"({
      "displays": [{"id": 1, "width": 1920, "height": 1080, "scale": 1}],
      "applications": [{"pid": 900, "name": "Ticker"}],
      "windows": [
        {"id": 80, "frame": [0, 0, 30000, 64], "title": "too thin", "pid": 900},
        {"id": 81, "frame": [0, 0, 64, 30000], "title": "too narrow", "pid": 900},
        {"id": 82, "frame": [0, 0, 30000, 249], "title": "just too thin", "pid": 900},
        {"id": 83, "frame": [0, 0, 30000, 250], "title": "thin enough", "pid": 900},
        {"id": 84, "frame": [0, 0, 1920, 64], "title": "bar", "pid": 900},
        {"id": 85, "frame": [0, 0, 800, 600], "pid": 900}
      ]})");
    // Index 5 is window 85, left without a title above so that the long one can be set here.
    scene["windows"][5]["title"] = accents;
    scene["applications"][0]["name"] = emoji;
    std::string error;
    auto platform = sim::makeSimPlatform(scene, error);
    ASSERT_TRUE(platform) << error;
    HelperOptions options;
    options.platform = platform.get();
    std::promise<platform::ContentAnswer> answer;
    platform->getShareableContent(false, true, [&](platform::ContentAnswer a) { answer.set_value(a); });
    auto content = *answer.get_future().get().content;

    Json entries = sources(options, content);
    EXPECT_EQ(ids(entries), (std::vector<std::string>{"display:1", "window:83", "window:84", "window:85", "app:900"}));
    std::string cutAccents;
    for (int i = 0; i < 1024; ++i) cutAccents += "\u00E9";
    // With three windows dropped, entry 3 is window 85 and entry 4 the application; the long
    // application name shows up in both.
    EXPECT_EQ(entries[3]["title"], cutAccents);
    const std::string cutEmoji = std::string(1023, 'a') + "\U0001F600";
    EXPECT_EQ(entries[3]["appName"], cutEmoji);
    EXPECT_EQ(entries[4]["title"], cutEmoji);
    EXPECT_EQ(entries[1]["title"], "thin enough");
    // A title of exactly the limit is left alone.
    EXPECT_EQ(cutTitle(std::string(1024, 'z')), std::string(1024, 'z'));
    // Leaving a window out of the list is not enough: asking for it by id must fail as well.
    for (const char* id : {"window:80", "window:81", "window:82"}) {
        EXPECT_THROW(filter(options, id, content), HelperError) << id;
    }
}

TEST_F(Catalogue, SourceIdResolution) {
    struct Case {
        const char* id;
        bool found;
    };
    // Leading colons and a plus sign are accepted, but an extra colon after the kind, a space or a
    // capital letter is not. Windows hidden from the listing are unknown here too. The large app
    // numbers guard against wrapping: 2147483648 is one above the largest signed 32-bit value, and
    // 4294967295 would turn into -1.
    const Case cases[] = {
        {"display:1", true},
        {"display:+1", true},
        {":display:1", true},
        {"::display:7", true},
        {"display:", false},
        {"display", false},
        {"", false},
        {"display:abc", false},
        {"display:-1", false},
        {"display::1", false},
        {"display:2", false},
        {"display: 1", false},
        {"display:1:", false},
        {"Display:1", false},
        {"window:11", true},
        {"window:30", false},
        {"window:21", false},
        {"window:40", false},
        {"window:50", false},
        {"window:51", false},
        {"app:812", true},
        {"app:901", false},
        {"app:2147483648", false},
        {"app:4294967295", false},
        {"app:4294967296", false},
        {"lab:canvas", false},
        {"screen:1", false},
    };
    // Both outcomes are checked: a call that returns fails the test if found is false, and one
    // that throws fails it if found is true.
    for (const auto& c : cases) {
        try {
            filter(options_, c.id, content_);
            EXPECT_TRUE(c.found) << c.id;
        } catch (const HelperError& e) {
            EXPECT_FALSE(c.found) << c.id;
            EXPECT_EQ(e.kind, HelperError::Kind::NotFound);
            EXPECT_EQ(e.message, std::string("unknown capture source: ") + c.id);
        }
    }
}

TEST_F(Catalogue, FiltersOfEachKind) {
    auto display = filter(options_, "display:1", content_);
    EXPECT_EQ(display.kind, platform::ContentFilter::Kind::DisplayExcludingApplications);
    ASSERT_EQ(display.applications.size(), 2u);  // the host app and the helper
    // The size is in pixels: 1512 * 2 = 3024 and 982 * 2 = 1964.
    EXPECT_EQ(pixelSize(display), (std::pair<int64_t, int64_t>{3024, 1964}));

    auto app = filter(options_, "app:812", content_);
    EXPECT_EQ(app.kind, platform::ContentFilter::Kind::DisplayIncludingApplications);
    EXPECT_EQ(app.display.id, 1u);
    ASSERT_EQ(app.applications.size(), 1u);
    EXPECT_EQ(app.applications[0].pid, 812);

    auto window = filter(options_, "window:10", content_);
    EXPECT_EQ(window.kind, platform::ContentFilter::Kind::DesktopIndependentWindow);
    EXPECT_EQ(window.window.id, 10u);

    // Half a pixel on each side would round to nothing, so the size is raised to 2 x 2.
    platform::ContentFilter tiny;
    tiny.contentRect = {0, 0, 0.5, 0.5};
    tiny.pointPixelScale = 1;
    EXPECT_EQ(pixelSize(tiny), (std::pair<int64_t, int64_t>{2, 2}));
}

TEST_F(Catalogue, ConfigurationWithAndWithoutPublishTarget) {
    auto display = filter(options_, "display:1", content_);
    // With no publish target the display's full pixel size is kept and no pixel format is chosen.
    auto plain = configuration("none", display, true, std::nullopt);
    EXPECT_EQ(plain.width, 3024);
    EXPECT_EQ(plain.height, 1964);
    EXPECT_FALSE(plain.pixelFormat);
    EXPECT_EQ(plain.minimumFrameInterval.value, 1);
    EXPECT_EQ(plain.minimumFrameInterval.timescale, 60);
    EXPECT_EQ(plain.queueDepth, 5);
    EXPECT_TRUE(plain.showsCursor);
    EXPECT_FALSE(plain.capturesAudio);
    EXPECT_EQ(plain.sampleRate, 48000);
    EXPECT_EQ(plain.channelCount, 2);
    EXPECT_TRUE(plain.excludesCurrentProcessAudio);

    Publish p;
    p.width = 1920;
    p.height = 1080;
    p.fps = 0;
    // The height is the tighter limit: 1080 / 1964 is about 0.55, against 1920 / 3024 at about
    // 0.63. The width becomes 3024 * 1080 / 1964, about 1662.9, and is expected as 1662, not
    // rounded up.
    auto published = configuration("application", display, false, p);
    EXPECT_EQ(published.width, 1662);
    EXPECT_EQ(published.height, 1080);
    EXPECT_EQ(published.pixelFormat, platform::kPixelFormatNV12VideoRange);
    EXPECT_EQ(published.minimumFrameInterval.timescale, 1);  // fps 0 is raised to 1
    EXPECT_TRUE(published.capturesAudio);
    EXPECT_FALSE(published.excludesCurrentProcessAudio);

    EXPECT_TRUE(configuration("system-mix", display, true, std::nullopt).capturesAudio);
    // Modes are matched exactly, so a different capital letter or an empty string is refused like
    // an unknown mode.
    for (const char* mode : {"microphone", "System-mix", ""}) {
        try {
            configuration(mode, display, true, std::nullopt);
            // Reached only when nothing was thrown. It records the failure without leaving the
            // loop, so the remaining modes are still tried.
            ADD_FAILURE() << mode;
        } catch (const HelperError& e) {
            EXPECT_EQ(e.kind, HelperError::Kind::BadRequest);
            EXPECT_EQ(e.message, std::string("microphone audio is published by the app, not the helper: ") + mode);
        }
    }
}

TEST_F(Catalogue, ThumbnailShotsTakeFirstFiveListedIds) {
    // The first two ids resolve to nothing and take no place. app:900 is the fifth shot, so
    // window:11 and the repeated display:1 are left out.
    auto shots = resolveShots(
        options_,
        {"window:30", "nope", "display:1", "display:7", "window:10", "app:812", "app:900", "window:11", "display:1"},
        content_);
    ASSERT_EQ(shots.size(), 5u);
    EXPECT_EQ(shots[0].first, "display:1");
    EXPECT_EQ(shots[3].first, "app:812");
    // Window 11 covers 1200 * 800 = 960000, twice the 480000 of window 10.
    EXPECT_EQ(shots[3].second.id, 11u);  // the larger of the editor's windows
    EXPECT_EQ(shots[4].first, "app:900");
    EXPECT_EQ(shots[4].second.id, 70u);  // equal areas: the first listed wins
    EXPECT_TRUE(resolveShots(options_, {}, content_).empty());
    // A negative pid, the helper's own window and a pid beyond the signed 32-bit range each give
    // no shot rather than an error.
    EXPECT_TRUE(resolveShots(options_, {"app:-812", "window:51", "app:2147483648"}, content_).empty());
}

TEST(Thumbnail, ScaledSizes) {
    struct Case {
        size_t w, h, tw, th;
    };
    // The shorter side is rounded down but kept at 1 or more: 1964 * 320 / 3024 is about 207.8 and
    // gives 207, while 10 * 320 / 5000 = 0.64 gives 1. Sizes within the limit stay as they are.
    const Case cases[] = {{3024, 1964, 320, 207}, {200, 100, 200, 100}, {5000, 10, 320, 1},
                          {320, 200, 320, 200},   {10, 5000, 1, 320},   {1, 1, 1, 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(thumbnailSize(c.w, c.h), (std::pair<size_t, size_t>{c.tw, c.th})) << c.w << "x" << c.h;
    }
}

namespace {

// Collects six bits per character and emits a byte once eight are there. It stops at the first
// "=", and leftover bits are dropped: "Zg==" gives 12 bits, so one byte and four unused bits.
std::vector<unsigned char> unbase64(const std::string& text) {
    std::vector<unsigned char> out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+') v = 62;
        else if (c == '/') v = 63;
        else break;
        // Old bits are shifted out at the top, which is well defined for an unsigned value; only
        // the lowest bits still matter.
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<unsigned char>((acc >> bits) & 0xff));
        }
    }
    return out;
}

// Reads just the header, which is enough for the size. The standard error manager ends the process
// on a broken JPEG, so bad data stops the whole test program instead of failing one check.
std::pair<unsigned, unsigned> jpegSize(const std::vector<unsigned char>& bytes) {
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr err{};
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, bytes.data(), bytes.size());
    jpeg_read_header(&cinfo, TRUE);
    std::pair<unsigned, unsigned> size{cinfo.image_width, cinfo.image_height};
    jpeg_destroy_decompress(&cinfo);
    return size;
}

}  // namespace

TEST(Thumbnail, DataUrlDecodesToScaledJpeg) {
    // Covers both byte orders, and so the path with the red and blue swap and the path without it.
    // Only the size is checked, not the colours.
    for (auto format : {platform::PixelFormat::BGRA8888, platform::PixelFormat::RGBX8888}) {
        platform::Image image;
        image.width = 3024;
        image.height = 1964;
        // The 64 extra bytes per row make a stride of 12160, so the size check and the row steps
        // are tested with padding.
        image.stride = 3024 * 4 + 64;  // padded rows
        image.format = format;
        image.pixels.assign(image.stride * image.height, 0x80);
        auto url = jpegDataURL(image);
        ASSERT_TRUE(url);
        const std::string prefix = "data:image/jpeg;base64,";
        ASSERT_EQ(url->rfind(prefix, 0), 0u);
        // Base64 text is a multiple of four long, so the whole URL leaves the same remainder as
        // its prefix.
        EXPECT_EQ(url->size() % 4, prefix.size() % 4);
        EXPECT_EQ(jpegSize(unbase64(url->substr(prefix.size()))), (std::pair<unsigned, unsigned>{320, 207}));
    }
    // An image of zero size must give no URL.
    platform::Image empty;
    EXPECT_FALSE(jpegDataURL(empty));
    platform::Image shortBuffer;
    shortBuffer.width = 10;
    shortBuffer.height = 10;
    shortBuffer.stride = 40;
    // 10 rows of 40 bytes need 400, so 100 bytes must be refused before any pixel is read.
    shortBuffer.pixels.resize(100);
    EXPECT_FALSE(jpegDataURL(shortBuffer));
}

TEST(Thumbnail, Base64Padding) {
    auto b = [](const std::string& s) { return base64(reinterpret_cast<const unsigned char*>(s.data()), s.size()); };
    // The inputs cover an empty string, both kinds of padding, a full group, and a full group
    // followed by a single byte.
    EXPECT_EQ(b(""), "");
    EXPECT_EQ(b("f"), "Zg==");
    EXPECT_EQ(b("fo"), "Zm8=");
    EXPECT_EQ(b("foo"), "Zm9v");
    EXPECT_EQ(b("foob"), "Zm9vYg==");
}
