/*
 * Receives pictures, sound and stop notices from the capture and passes them on. Complete pictures
 * go to room_; an idle notice may send the remembered still picture again. Sound goes to room_ as
 * 16-bit stereo while there is a publisher, otherwise its first channel collects in audioSamples_
 * for the probe. lock_ guards the counters and the probe's data, and is not held during the pushes
 * to room_.
 */
#include "output.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "bounds.h"
#include "channel.h"
#include "errors.h"
#include "platform/stage_timing.h"
#include "redaction.h"

namespace quorvix {

Output::Counts Output::counts() {
    std::lock_guard<std::mutex> guard(lock_);
    return Counts{frames_, bytes_, dropped_, audioBuffers_};
}

Output::ProbeAudio Output::probeAudio() {
    std::lock_guard<std::mutex> guard(lock_);
    return ProbeAudio{audioSamples_, audioFormat_, audioBuffers_};
}

void Output::countFrame(int64_t byteCount) {
    std::lock_guard<std::mutex> guard(lock_);
    frames_ += 1;
    bytes_ += byteCount;
}

void Output::countAudioBuffer() {
    std::lock_guard<std::mutex> guard(lock_);
    audioBuffers_ += 1;
}

// Limits the sample to -1..1 before scaling, because casting an out-of-range float to an integer
// is undefined. NaN fails the comparison and becomes 32767. The cast cuts toward zero: 0.5 gives
// 16383, and -1 gives -32767.
int16_t Output::convertSample(float x) {
    float v = x < 1.0f ? std::max(x, -1.0f) * 32767.0f : 32767.0f;
    return static_cast<int16_t>(v);
}

// The result has two values per frame whatever the input: mono is doubled, and channels after the
// second are left out. Missing data gives an empty vector.
std::vector<int16_t> Output::interleave(const platform::AudioPlanes& list, uint32_t channels, bool planar) {
    std::vector<int16_t> out;
    if (list.empty() || !list[0].data()) return out;
    const size_t n = list[0].size();
    const float* first = list[0].data();
    if (planar) {
        const float* right = first;
        if (list.size() >= 2 && list[1].data()) right = list[1].data();
        if (n == 0) return out;
        // The planes of one sample are equally long; never read past a shorter second plane.
        size_t count = n;
        if (right != first && list[1].size() < count) count = list[1].size();
        out.resize(2 * count);
        for (size_t i = 0; i < count; ++i) {
            out[2 * i] = convertSample(first[i]);
            out[2 * i + 1] = convertSample(right[i]);
        }
        return out;
    }
    // A channel count of 0 is treated as mono, which keeps the division below valid. An incomplete
    // last frame is dropped: 7 values in 2 channels make 3 frames.
    const size_t c = channels > 1 ? channels : 1;
    if (n < c) return out;
    const size_t frames = n / c;
    out.resize(2 * frames);
    for (size_t f = 0; f < frames; ++f) {
        size_t base = f * c;
        out[2 * f] = convertSample(first[base]);
        out[2 * f + 1] = convertSample(channels > 1 ? first[base + 1] : first[base]);
    }
    return out;
}

void Output::didOutputFrame(const platform::VideoFrame& sample) {
    // Only a frame without a status counts as dropped; idle and other incomplete ones change no
    // counter.
    if (!sample.status) {
        std::lock_guard<std::mutex> guard(lock_);
        ++dropped_;
        return;
    }
    if (*sample.status != platform::FrameStatus::Complete) {
        if (*sample.status == platform::FrameStatus::Idle) refreshStill(sample);
        return;
    }
    platform::PixelBuffer* pixels = sample.pixels;
    if (!pixels) return;
    {
        std::lock_guard<std::mutex> guard(lock_);
        ++frames_;
        bytes_ += static_cast<int64_t>(pixels->dataSize());
    }
    int64_t at = 0;
    const auto& pts = sample.time;
    if (pts) {
        double us = *pts * 1000000.0;
        // Seconds become microseconds, so 1.5 gives 1500000. The bounds lie just inside the 64-bit
        // range, since a cast beyond it is undefined; a time that fails the test leaves 0, and the
        // picture is still pushed.
        if (std::isfinite(us) && us > -9.2e18 && us < 9.2e18) at = static_cast<int64_t>(us);
    }
    const bool timed = timing::stageTimingOn() && pts;
    double t0 = timed ? timing::nowSeconds() : 0;
    if (timed) timing::record("video.capture_to_handler", (t0 - *pts) * 1000);
    room_->pushPixels(*pixels, at);
    if (timed) {
        timing::record("video.push", timing::msSince(t0));
        timing::record("video.capture_to_pushed", timing::msSince(*pts));
    }
    if (hasPublisher() && room_->refreshesStills()) still_.changed(*pixels, sample.time);
}

void Output::refreshStill(const platform::VideoFrame& idle) {
    const auto& pts = idle.time;
    if (!still_.due(pts)) return;
    double us = *pts * 1000000.0;
    // Written as a negated range test so that NaN is refused too. Unlike a new picture, a repeat
    // without a usable time is not sent at all.
    if (!(us > -9.2e18 && us < 9.2e18)) return;
    room_->pushNV12(still_.y(), static_cast<uint32_t>(still_.yStride()), still_.uv(),
                    static_cast<uint32_t>(still_.uvStride()), still_.width(), still_.height(),
                    static_cast<int64_t>(us));
}

void Output::didOutputAudio(const platform::AudioSamples& sample) {
    const auto& format = sample.format;
    std::unique_lock<std::mutex> guard(lock_);
    ++audioBuffers_;
    if (!format) return;
    const bool planar = !format->interleaved;
    // Filled from the first buffer that carries a format; later buffers don't change it.
    if (audioFormat_.empty()) {
        audioFormat_ = Json{{"sampleRate", std::isfinite(format->sampleRate) ? format->sampleRate : 0.0},
                            {"channels", format->channels},
                            {"format", "float32"},
                            {"interleaved", !planar}};
    }
    if (!sample.planes) return;
    const platform::AudioPlanes& list = *sample.planes;
    if (hasPublisher()) {
        // Released before converting and pushing, so counts() and the video path need not wait for
        // the room. Nothing after this point touches the guarded fields.
        guard.unlock();
        const auto& pts = sample.time;
        const bool timed = timing::stageTimingOn() && pts;
        double t0 = timed ? timing::nowSeconds() : 0;
        if (timed) timing::record("audio.chunk_to_handler", (t0 - *pts) * 1000);
        room_->push(interleave(list, format->channels, planar));
        if (timed) timing::record("audio.push", timing::msSince(t0));
        return;
    }
    if (list.empty() || !list[0].data() || list[0].empty()) return;
    const float* data = list[0].data();
    const size_t count = list[0].size();
    // Steps over the other channels of interleaved sound: with 2 channels it takes values 0, 2, 4.
    // A count of 0 becomes 1, as a step of 0 would never advance. The loop also ends once
    // kMaxAudioSamples are held.
    const size_t step = planar ? 1 : (format->channels == 0 ? 1 : format->channels);
    for (size_t i = 0; i < count && audioSamples_.size() < kMaxAudioSamples; i += step) {
        audioSamples_.push_back(data[i]);
    }
}

void Output::didStopWithError(const platform::Error& error) {
    // The handler is optional, and calling an empty std::function would throw.
    if (onStop) onStop(error.description);
}

void Output::startWaitsForUser(bool waiting) {
    if (onWaitsForUser) onWaitsForUser(waiting);
}

}  // namespace quorvix
