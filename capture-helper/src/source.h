// Capture sources: what the session starts and stops, and the screen-capture source.
#ifndef QUORVIX_CAPTURE_SOURCE_H
#define QUORVIX_CAPTURE_SOURCE_H

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exec.h"
#include "output.h"
#include "platform/platform.h"

namespace quorvix {

// A capture source: the session starts and stops it and reads its output.
class Source {
public:
    virtual ~Source() = default;
    virtual Output& output() = 0;
    // The completion may run on any thread.
    virtual void start(std::function<void(std::optional<platform::Error>)> completion) = 0;
    virtual void stop(std::function<void()> completion) = 0;
};

// The screen-capture source: one platform stream, its sample queue and its output.
class Capture : public Source, public std::enable_shared_from_this<Capture> {
public:
    // Throws platform::Error when a stream output cannot be added. Its samples are pushed into
    // `room`; `platform` makes the stream.
    Capture(platform::Platform& platform, const platform::ContentFilter& filter,
            const platform::StreamConfiguration& config,
            std::shared_ptr<RoomConnection> room = std::make_shared<RoomConnection>(),
            StillRefresh::Plan stillRefresh = StillRefresh::planFor(nullptr));
    ~Capture() override;

    Output& output() override { return *output_; }
    void start(std::function<void(std::optional<platform::Error>)> completion) override;
    void stop(std::function<void()> completion) override;
    const std::vector<std::string>& audioOutputs() const { return audioOutputs_; }

private:
    std::shared_ptr<Output> output_;
    std::shared_ptr<SerialExecutor> queue_;
    std::vector<std::string> audioOutputs_;
    std::unique_ptr<platform::Stream> stream_;
};

}  // namespace quorvix

#endif
