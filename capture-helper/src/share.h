// One share: its source (the stream and the sample sink) and its room connection, from the start
// of a "start" to its stop.
#ifndef QUORVIX_CAPTURE_SHARE_H
#define QUORVIX_CAPTURE_SHARE_H

#include <functional>
#include <memory>
#include <optional>

#include "output.h"
#include "room.h"
#include "source.h"

namespace quorvix {

class Share {
public:
    Share(std::shared_ptr<Source> source, std::shared_ptr<RoomConnection> room)
        : source_(std::move(source)), room_(std::move(room)) {}

    Source& source() { return *source_; }
    RoomConnection& room() { return *room_; }
    Output::Counts counts() { return source_->output().counts(); }

    // The completion may run on any thread.
    void start(std::function<void(std::optional<platform::Error>)> completion) {
        source_->start(std::move(completion));
    }
    // Stops the source, then the room connection (after the last push); then `completion`.
    void stop(std::function<void()> completion) {
        auto source = source_;
        auto room = room_;
        source->stop([source, room, completion = std::move(completion)] {
            room->disconnect();
            completion();
        });
    }

private:
    std::shared_ptr<Source> source_;
    std::shared_ptr<RoomConnection> room_;
};

}  // namespace quorvix

#endif
