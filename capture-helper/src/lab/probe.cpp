// The own-audio exclusion probe and the lab tone.
#include "lab/probe.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <thread>

#include "capture_config.h"
#include "catalogue.h"
#include "channel.h"
#include "errors.h"
#include "lab/goertzel.h"
#include "bounds.h"
#include "source.h"

namespace quorvix {

// Runs a two-term recurrence over the samples, so the power at one frequency takes a single pass
// and no full transform. Dividing by n squared makes recordings of different length comparable: a
// sine of amplitude 0.5 over whole cycles gives 0.0625. An empty signal gives 0, which also avoids
// dividing by zero.
double goertzel(const std::vector<float>& samples, double hz, double sampleRate) {
    if (samples.empty()) return 0;
    const double k = 2 * std::cos(2 * M_PI * hz / sampleRate);
    double s1 = 0, s2 = 0;
    for (float x : samples) {
        double s = k * s1 + double(x) - s2;
        s2 = s1;
        s1 = s;
    }
    const double n = double(samples.size());
    return (s1 * s1 + s2 * s2 - k * s1 * s2) / (n * n);
}

// The phase advances once per frame, not once per buffer, so the buffers carry the same value at
// the same instant. Since it stays in the struct, the next call continues the wave where this one
// ended; starting again from 0 would put a jump between two calls.
void ToneSynth::render(float* const* buffers, size_t bufferCount, size_t frames) {
    const double step = 2 * M_PI * hz / platform::kToneSampleRate;
    for (size_t i = 0; i < frames; ++i) {
        const float v = float(amplitude * std::sin(phase));
        phase += step;
        for (size_t b = 0; b < bufferCount; ++b) buffers[b][i] = v;
    }
}

namespace {

platform::ToneStart startTone(platform::Platform& p) {
    // The render callback owns its phase.
    auto synth = std::make_shared<ToneSynth>(ToneSynth{kToneHz, kToneAmplitude});
    // Copies of the callback share one synth through the pointer, so they continue one wave
    // instead of each starting its own.
    return p.startTone(
        [synth](float* const* buffers, size_t count, size_t frames) { synth->render(buffers, count, frames); });
}

// With no device the object still has a label, an empty one, but no uid or stream counts, so
// readers must treat those keys as optional.
Json defaultDevice(platform::Platform& p, platform::DefaultDeviceKind kind) {
    auto device = p.defaultAudioDevice(kind);
    if (!device) return Json{{"label", ""}};
    return Json{{"label", device->label},
                {"uid", device->uid},
                {"outputStreams", device->outputStreams},
                {"inputStreams", device->inputStreams}};
}

// Runs the measurement; fills `result` and returns the failure, if any.
std::optional<AnyError> measure(const HelperOptions& options, bool exclude, Json& result) {
    platform::Platform& p = *options.platform;
    ContentResult listed = wait<ContentResult>(
        [&](std::function<void(ContentResult)> done) { shareableContent(options, std::move(done)); });
    if (auto* err = std::get_if<AnyError>(&listed)) return *err;
    const auto& content = std::get<platform::ShareableContent>(listed);
    if (content.displays.empty()) return HelperError::failure("no display");
    const std::string sourceId = "display:" + std::to_string(content.displays.front().id);

    std::shared_ptr<Capture> capture;
    try {
        platform::ContentFilter f = filter(options, sourceId, content);
        platform::StreamConfiguration cfg = configuration("system-mix", f, exclude, std::nullopt);
        cfg.minimumFrameInterval = {1, 5};
        auto room = std::make_shared<RoomConnection>(options.pictureHoldForSoundMs);
        capture = std::make_shared<Capture>(p, f, cfg, room, options.stillRefresh);
    } catch (const HelperError& e) {
        return e;
    } catch (const platform::Error& e) {
        return e;
    }

    // The tone starts before the capture and stops after it, so it is meant to sound through the
    // whole two-second recording.
    platform::ToneStart tone = startTone(p);
    if (!tone.engine) return tone.error.value_or(platform::Error{"the tone could not be started"});

    auto started = wait<std::optional<platform::Error>>(
        [&](std::function<void(std::optional<platform::Error>)> done) { capture->start(std::move(done)); });
    if (started) return *started;  // the tone stops with the process

    std::this_thread::sleep_for(std::chrono::duration<double>(2.0));

    wait<bool>([&](std::function<void(bool)> done) { capture->stop([done] { done(true); }); });
    tone.engine->stop();

    std::vector<float> samples;
    Json format;
    int64_t buffers = 0;
    {
        // Read only after the capture has been stopped. probeAudio() returns a copy made under the
        // output's lock, so moving the samples out of it leaves the output's own data alone.
        auto heard = capture->output().probeAudio();
        samples = std::move(heard.samples);
        format = std::move(heard.format);
        buffers = heard.buffers;
    }
    // The rate reported with the audio wins; the constant serves only when no buffer brought a
    // format. A wrong rate would make goertzel look at a shifted frequency.
    double rate = audio::kSampleRate;
    if (format.is_object() && format.contains("sampleRate") && format["sampleRate"].is_number())
        rate = format["sampleRate"].get<double>();

    Json tracks = Json::array();
    for (const std::string& name : capture->audioOutputs()) {
        Json track{{"role", "system output"}, {"excludesCurrentProcessAudio", exclude}, {"outputType", name}};
        // update overwrites equal keys, so the order matters: the device's fields go in first and
        // the recorded format last.
        track.update(defaultDevice(p, platform::DefaultDeviceKind::Output));
        if (format.is_object()) track.update(format);
        tracks.push_back(std::move(track));
    }
    double sumSquares = 0;
    for (float x : samples) sumSquares += double(x) * double(x);

    const double hz = kToneHz;
    result["audioBuffers"] = buffers;
    result["samples"] = samples.size();
    result["audioTracks"] = std::move(tracks);
    result["defaultInput"] = defaultDevice(p, platform::DefaultDeviceKind::Input);
    result["tonePower"] = goertzel(samples, hz, rate);
    // A baseline at a lower frequency that the tone does not contain: for a 1000 Hz tone it would
    // be about 730 Hz. Tone power well above it points to the tone itself, not to general
    // loudness.
    result["controlPower"] = goertzel(samples, hz / 1.37, rate);
    // The divisor is at least 1, so no samples give 0 instead of 0/0. For a pure sine of amplitude
    // A this is A²/2, twice its tonePower.
    result["meanSquare"] = sumSquares / std::max<double>(1, double(samples.size()));
    return std::nullopt;
}

}  // namespace

void labEcho(const HelperOptions& options, bool exclude) {
    Json result{{"exclusion", exclude}, {"toneHz", kToneHz}};
    if (auto err = measure(options, exclude, result)) result["error"] = describe(*err);  // not cut
    // Has to be read before result is moved into emit. The same key decides the exit code.
    const bool failed = result.contains("error");
    emit("lab", std::move(result));
    std::exit(failed ? 1 : 0);
}

void labTone(platform::Platform& p, const std::string& seconds) {
    // The whole text must be a decimal or hexadecimal floating-point literal.
    double duration = 3.0;
    if (!seconds.empty()) {
        char* end = nullptr;
        errno = 0;
        double v = std::strtod(seconds.c_str(), &end);
        // strtod stops at the first character it can't use, so "2s" is refused and 3 seconds stay,
        // while "2.5" and "0x10" give 2.5 and 16. It skips leading spaces by itself, hence the
        // separate check for them.
        if (end && *end == '\0' && !std::isspace(static_cast<unsigned char>(seconds[0])) && !std::isnan(v))
            duration = v;
    }
    platform::ToneStart tone = startTone(p);
    if (!tone.engine) std::exit(1);  // nothing to play: no message loop either
    // Zero or negative durations skip the sleep. The cap also covers "inf": 1e9 seconds are 1e18
    // nanoseconds, which still fit a 64-bit count.
    if (duration > 0) std::this_thread::sleep_for(std::chrono::duration<double>(std::min(duration, 1e9)));
    tone.engine->stop();
    std::exit(0);
}

}  // namespace quorvix
