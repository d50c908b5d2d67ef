// The lab test source: a moving stripe pattern in NV12 and an optional 440 Hz tone.
#ifndef QUORVIX_CAPTURE_SYNTHETIC_H
#define QUORVIX_CAPTURE_SYNTHETIC_H

#include <cstdint>
#include <memory>
#include <vector>

#include "exec.h"
#include "bounds.h"
#include "source.h"

namespace quorvix {

// Draws frame n of the pattern into the planes (luma width x height, chroma width x height/2).
void drawSyntheticFrame(uint8_t* luma, uint8_t* chroma, int64_t width, int64_t height, int64_t n);
// Fills one 10 ms tone chunk (480 stereo frames) and advances the phase.
void fillToneChunk(int16_t* chunk, double& phase);
// The canvas never runs faster than a fast display refreshes: above that a share gains nothing
// and the pattern would only burn a core.
inline constexpr int64_t kMaxSyntheticFps = kMaxDisplayFrameRate;
// The timestamp of frame n at the given rate (at most kMaxSyntheticFps), in microseconds.
inline int64_t syntheticTimestamp(int64_t n, int64_t fps) { return n * 1000000 / fps; }

class Synthetic : public Source, public std::enable_shared_from_this<Synthetic> {
public:
    Synthetic(int64_t fps, int64_t width, int64_t height, bool audio,
              std::shared_ptr<RoomConnection> room = std::make_shared<RoomConnection>(),
              StillRefresh::Plan stillRefresh = StillRefresh::planFor(nullptr));
    ~Synthetic() override;

    Output& output() override { return *output_; }
    void start(std::function<void(std::optional<platform::Error>)> completion) override;
    void stop(std::function<void()> completion) override;

    int64_t fps() const { return fps_; }

private:
    void frameTick();
    void toneTick();

    std::shared_ptr<Output> output_;
    int64_t fps_;
    int64_t width_;
    int64_t height_;
    bool audio_;
    std::shared_ptr<SerialExecutor> queue_;
    std::shared_ptr<Timer> video_;
    std::shared_ptr<Timer> tone_;
    int64_t frame_ = 0;
    double phase_ = 0.0;
    std::vector<uint8_t> luma_;
    std::vector<uint8_t> chroma_;
    std::vector<int16_t> chunk_;
};

}  // namespace quorvix

#endif
