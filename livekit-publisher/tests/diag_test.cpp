/*
 * Pins down the diagnostic helpers: which log lines are picked and how they are written, when
 * timing reports come out and what they contain, and the exact text of a layer trace line. The log
 * tests run tables of cases through a pure function. The timing test drives PushTiming with a
 * clock it moves by hand, so no real time passes. Expected lines are compared whole, so a change
 * in spacing, rounding or field order fails here.
 */
#include <gtest/gtest.h>

#include "diag.h"

using namespace lkpub;

// The tables show that target, level and wording all count. A libwebrtc message about degradation
// is written with its level, while one about the encoder device goes out under another tag without
// it. Trailing blanks and line ends are trimmed before the single newline is added, and nullopt
// means the message is not logged.
TEST(DegradationLog, WhatPassesAndHowItIsWritten) {
    struct Case {
        LogLevel level;
        const char *target, *message;
        std::optional<std::string> line;
    } cases[] = {
        {LogLevel::Warn, "livekit::rtc_engine", "video degradation active", "Z445 sdk WARN video degradation active\n"},
        {LogLevel::Warn, "libwebrtc", "degradation preference set", "Z445 sdk WARN degradation preference set\n"},
        {LogLevel::Debug, "libwebrtc", "(encoder.cc:12): NVENC init failed \r\n",
         "T568 webrtc (encoder.cc:12): NVENC init failed\n"},
        {LogLevel::Info, "libwebrtc", "CUDA device 0", "T568 webrtc CUDA device 0\n"},
        {LogLevel::Info, "libwebrtc", "loading nvenc", std::nullopt},              // case-sensitive
        {LogLevel::Info, "livekit_ffi::server", "NVENC available", std::nullopt},  // only the media-engine target
        {LogLevel::Warn, "tokio::runtime", "degradation", std::nullopt},           // not LiveKit's
        {LogLevel::Warn, "hyper", "degradation", std::nullopt},
        {LogLevel::Warn, "libwebrtc_extra", "degradation", std::nullopt},
        {LogLevel::Trace, "livekit", "degradation", std::nullopt},  // above the debug maximum
        {LogLevel::Error, "livekit_api::signal_client", "Degradation", std::nullopt},
        {LogLevel::Info, "livekit", "all fine", std::nullopt},
    };
    // EXPECT rather than ASSERT, so one failing case doesn't hide the rest; the streamed target
    // and message tell which case it was.
    for (const auto& c : cases)
        EXPECT_EQ(degradation_log_line(c.level, c.target, c.message), c.line) << c.target << ": " << c.message;
}

// Neither half is enough alone: an ordinary libwebrtc packet line is refused for its wording, and
// "task dropped" for its target.
TEST(RateLog, PicksTheEnginesDropAndPassthroughLines) {
    struct Case {
        const char *target, *message;
        bool picked;
    } cases[] = {
        {"libwebrtc",
         "(passthrough_video_encoder.cpp:374): PassthroughVideoEncoder: frame gap before encoder; holding delta frames",
         true},
        {"libwebrtc", "(video_stream_encoder.cc:1690): Number of frames: captured 738, dropped (due to congestion",
         true},
        {"libwebrtc", "(video_stream_encoder.cc:2540): Video suspend state changed to: suspended", true},
        {"libwebrtc", "Dropping frame. Too large for target bitrate.", true},
        {"livekit_ffi::server::video_source", "Dropping pre-encoded access unit", true},
        {"libwebrtc", "(pacing_controller.cc:113): PacedSender paused.", true},
        {"libwebrtc", "(webrtc_video_engine.cc:2520): VideoSendStream stats: {input_fps: 30.0}", true},
        {"libwebrtc", "(rtp_transport.cc:80): sending packet", false},
        {"tokio::runtime", "task dropped", false},  // not LiveKit's
    };
    for (const auto& c : cases) EXPECT_EQ(rate_log_line(c.target, c.message), c.picked) << c.message;
}

TEST(PushTiming, ReportLineEveryFiveSeconds) {
    using namespace std::chrono;
    // Declared ahead of the PushTiming, whose callbacks hold references to both `now` and `lines`.
    steady_clock::time_point now{};
    std::vector<std::string> lines;
    PushTiming t([&](std::string_view l) { lines.emplace_back(l); }, [&] { return now; });

    t.record("publisher_copy", milliseconds(2));
    now += seconds(4);
    t.record("capture_frame", microseconds(1500));
    EXPECT_TRUE(lines.empty());
    // Samples of 0.010 to 1.000 ms in even steps make the percentiles easy to check: the 50th,
    // 95th and 99th smallest are 0.500, 0.950 and 0.990.
    for (int i = 1; i <= 100; ++i) t.record("publisher_alloc", microseconds(i * 10));
    now += seconds(1);
    // This record reaches the five seconds and its own sample is counted in the report, hence n=2
    // for capture_frame.
    t.record("capture_frame", microseconds(500));
    ASSERT_EQ(lines.size(), 1u);
    // Stages come in name order, not in the order they were first recorded. The percentiles fit a
    // rank of (n - 1) * p rounded down: with the two samples 0.500 and 1.500 even p99 picks index
    // 0, and only max shows the slower one.
    EXPECT_EQ(lines[0],
              "T597_PUBLISHER capture_frame[n=2,p50=0.500,p95=0.500,p99=0.500,max=1.500]"
              " publisher_alloc[n=100,p50=0.500,p95=0.950,p99=0.990,max=1.000]"
              " publisher_copy[n=1,p50=2.000,p95=2.000,p99=2.000,max=2.000]\n");

    // Lists were emptied; a stage without samples since the last report is left out.
    now += seconds(5);
    // Five seconds after the last report, so this single sample triggers the next one by itself.
    t.record("capture_frame", milliseconds(3));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "T597_PUBLISHER capture_frame[n=1,p50=3.000,p95=3.000,p99=3.000,max=3.000]\n");
}

TEST(LayerTrace, ReasonMappingAndLine) {
    struct {
        const char *in, *out;
    } reasons[] = {
        {"cpu", "cpu"},     {"CPU", "cpu"}, {"\"bandwidth\"", "bandwidth"}, {"None", "none"},
        {"other", "other"}, {"", "other"},  {"limitation_cpu", "other"},
    };
    // Case and surrounding quotes don't matter, but the word must match whole: "limitation_cpu"
    // falls to "other", as empty text does. fill_layers depends on the latter for enum values it
    // cannot name.
    for (const auto& r : reasons) EXPECT_EQ(reason_mapping(r.in), r.out) << r.in;

    TraceFields f;
    f.rid = "h";
    f.width = 1920;
    f.height = 1080;
    // Chosen to show rounding: fps keeps one decimal, so 29.96 prints as 30.0, and encode_seconds
    // keeps two, so 1.234 prints as 1.23.
    f.fps = 29.96;
    f.frames_encoded = 300;
    f.huge_frames = 1;
    f.key_frames = 2;
    // Given in lower case, as reason_mapping returns it; the line prints it capitalised, while the
    // keys in the durations stay as they are.
    f.reason = "bandwidth";
    f.durations = {{"none", 9.5}};
    f.resolution_changes = 3;
    f.encoder = "OpenH264";
    f.encode_seconds = 1.234;
    f.qp_sum = 9000;
    f.bytes_sent = 123456;
    f.pli = 4;
    f.fir = 1;
    EXPECT_EQ(trace_line(f),
              "Z445 layer rid=h 1920x1080 fps=30.0 encoded=300 huge=1 keyframes=2 qlr=Bandwidth qld={\"none\":9.5}"
              " res_changes=3 encoder=OpenH264 encode_s=1.23 qp_sum=9000 bytes=123456 pli=4 fir=1\n");
}
