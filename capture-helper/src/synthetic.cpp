/*
 * Generates moving test video and, when asked, a tone, and pushes both into the output's room from
 * timers on one queue. start() sizes the buffers before it schedules the ticks, which draw into
 * those same buffers each time and carry the frame count and the tone phase from one tick to the
 * next. stop() cancels the timers and answers through the queue.
 */
#include "synthetic.h"

#include "platform/audio_block.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quorvix {

namespace {
constexpr double kPhaseStep = 0.05759586531581288;  // 2 pi x 440 / 48000
constexpr int kToneFrames = int(audio::kBlockFrames);
}  // namespace

void drawSyntheticFrame(uint8_t* luma, uint8_t* chroma, int64_t width, int64_t height, int64_t n) {
    if (width > 0 && height > 0) {
        // Every row is the same: draw one, then repeat it.
        for (int64_t x = 0; x < width; ++x) {
            // Stripes are 40 pixels wide and move left 4 pixels per frame. In frame 1, x = 35
            // gives 39 / 40 = 0, dark, and x = 36 gives 40 / 40 = 1, bright. The picture repeats
            // after 20 frames.
            luma[x] = ((x + 4 * n) / 40) % 2 == 1 ? 200 : 40;
        }
        for (int64_t y = 1; y < height; ++y) {
            std::memcpy(luma + y * width, luma, static_cast<size_t>(width));
        }
    }
    const int64_t m = width * (height / 2);
    if (m >= 2) {
        // Runs from 64 to 191 for frame numbers from 0, so the tint changes with each frame too.
        const auto cb = static_cast<uint8_t>(64 + n % 128);
        for (int64_t k = 0; k < m / 2; ++k) {
            chroma[2 * k] = cb;
            chroma[2 * k + 1] = 128;
        }
    }
}

void fillToneChunk(int16_t* chunk, double& phase) {
    for (int i = 0; i < kToneFrames; ++i) {
        auto s = static_cast<int16_t>(std::sin(phase) * 8000.0);
        chunk[2 * i] = s;
        chunk[2 * i + 1] = s;
        // The caller keeps the phase, so the next chunk continues the wave without a click.
        phase += kPhaseStep;
    }
}

Synthetic::Synthetic(int64_t fps, int64_t width, int64_t height, bool audio, std::shared_ptr<RoomConnection> room,
                     StillRefresh::Plan stillRefresh)
    : output_(std::make_shared<Output>(std::move(room), std::move(stillRefresh))),
      fps_(std::clamp<int64_t>(fps, kMinFrameRate, kMaxSyntheticFps)),
      width_(width),
      height_(height),
      audio_(audio),
      queue_(std::make_shared<SerialExecutor>("quorvix.capture.synthetic")) {}

Synthetic::~Synthetic() {
    if (video_) video_->cancel();
    if (tone_) tone_->cancel();
}

void Synthetic::start(std::function<void(std::optional<platform::Error>)> completion) {
    luma_.assign(static_cast<size_t>(width_ * height_), 0);
    chroma_.assign(static_cast<size_t>(width_ * (height_ / 2)), 128);
    chunk_.assign(kToneFrames * 2, 0);
    // The timers hold the source (and so its buffers) until they are cancelled.
    auto self = shared_from_this();
    auto period =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / static_cast<double>(fps_)));
    video_ = queue_->schedule(Clock::duration::zero(), period, [self] { self->frameTick(); });
    if (audio_) {
        tone_ = queue_->schedule(Clock::duration::zero(), std::chrono::milliseconds(10), [self] { self->toneTick(); });
    }
    completion(std::nullopt);
}

void Synthetic::stop(std::function<void()> completion) {
    if (video_) video_->cancel();
    if (tone_) tone_->cancel();
    // Dropping the timers lets a second stop() find nothing to cancel and still answer.
    video_.reset();
    tone_.reset();
    auto self = shared_from_this();
    queue_->post([self, completion = std::move(completion)] { completion(); });
}

void Synthetic::frameTick() {
    // Counting starts at 1, so at 60 fps the first timestamp is 1000000 / 60 = 16666 microseconds,
    // not 0.
    const int64_t n = ++frame_;
    drawSyntheticFrame(luma_.data(), chroma_.data(), width_, height_, n);
    const int64_t m = width_ * (height_ / 2);
    // Counts both planes: 1280 x 720 gives 921600 + 460800 = 1382400 bytes.
    output_->countFrame(width_ * height_ + m);
    output_->room().pushNV12(luma_.data(), static_cast<uint32_t>(width_), chroma_.data(), static_cast<uint32_t>(width_),
                             static_cast<uint32_t>(width_), static_cast<uint32_t>(height_),
                             syntheticTimestamp(n, fps_));
}

void Synthetic::toneTick() {
    fillToneChunk(chunk_.data(), phase_);
    output_->countAudioBuffer();
    output_->room().push(chunk_);
}

}  // namespace quorvix
