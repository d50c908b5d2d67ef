#include "source.h"

namespace quorvix {

Capture::Capture(platform::Platform& platform, const platform::ContentFilter& filter,
                 const platform::StreamConfiguration& config, std::shared_ptr<RoomConnection> room,
                 StillRefresh::Plan stillRefresh)
    : output_(std::make_shared<Output>(std::move(room), std::move(stillRefresh))),
      queue_(std::make_shared<SerialExecutor>("quorvix.capture.samples")) {
    stream_ = platform.createStream(filter, config, *output_);
    if (auto err = stream_->addOutput(platform::OutputType::Screen, *output_, queue_)) throw *err;
    if (config.capturesAudio) {
        if (auto err = stream_->addOutput(platform::OutputType::Audio, *output_, queue_)) throw *err;
        audioOutputs_.push_back("SCStreamOutputType.audio");
    }
}

Capture::~Capture() {
    stream_.reset();  // no new sample reaches the queue once the stream is gone
    queue_->sync();   // and none already queued runs after the output is gone
}

// The stream answers on threads it owns, and what the answers hold may be the last references
// to this capture (and so to the stream): they are dropped elsewhere, never on those threads.
void Capture::start(std::function<void(std::optional<platform::Error>)> completion) {
    auto self = shared_from_this();
    stream_->start([self, completion = std::move(completion)](std::optional<platform::Error> err) mutable {
        completion(std::move(err));
        releaseElsewhere(std::move(self), std::move(completion));
    });
}

void Capture::stop(std::function<void()> completion) {
    auto self = shared_from_this();
    stream_->stop([self, completion = std::move(completion)](std::optional<platform::Error>) mutable {
        // Samples already queued run first: the completion (which stops the publisher) comes
        // after the last push.
        auto queue = self->queue_;
        queue->post([self = std::move(self), completion = std::move(completion)]() mutable {
            completion();
            releaseElsewhere(std::move(self), std::move(completion));
        });
    });
}

}  // namespace quorvix
