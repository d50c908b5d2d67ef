// The native backend where no real one is built: every request fails with a clear error.
#include "platform/platform.h"

namespace quorvix::platform {
namespace {

const char* const kUnavailable = "screen capture is not available on this system";

// Accepts registration and stop without keeping or doing anything, so a caller meets the failure
// at start, whose completion runs synchronously on the calling thread.
class UnavailableStream : public Stream {
public:
    std::optional<Error> addOutput(OutputType, StreamOutput&, std::shared_ptr<SerialQueue>) override {
        return std::nullopt;
    }
    void start(StartCompletion completion) override { completion(Error{kUnavailable}); }
    void stop(StopCompletion completion) override { completion(std::nullopt); }
};

class UnavailablePlatform : public Platform {
public:
    // The struct's defaults apply: audio, applicationAudio and excludesOwnOutput are true, hdr is
    // false.
    Capabilities capabilities() const override { return {}; }
    // Both access checks pass, so a caller goes on to a request that answers with kUnavailable
    // instead of reporting a refused permission.
    bool preflightScreenCaptureAccess() override { return true; }
    bool requestScreenCaptureAccess() override { return true; }
    void getShareableContent(bool, bool, ContentCompletion completion) override {
        completion(ContentAnswer{std::nullopt, Error{kUnavailable}});
    }
    // Returned unchanged, so contentRect and pointPixelScale stay as the caller set them.
    ContentFilter makeFilter(ContentFilter request) override { return request; }
    // The stream is not null even here; the error comes once it is started.
    std::unique_ptr<Stream> createStream(const ContentFilter&, const StreamConfiguration&, StreamOutput&) override {
        return std::make_unique<UnavailableStream>();
    }
    std::optional<Image> snapshotDisplay(uint32_t) override { return std::nullopt; }
    std::optional<Image> snapshotWindow(uint32_t) override { return std::nullopt; }
    ToneStart startTone(ToneRender) override { return {nullptr, Error{kUnavailable}}; }
    std::optional<AudioDevice> defaultAudioDevice(DefaultDeviceKind) override { return std::nullopt; }
};

}  // namespace

std::unique_ptr<Platform> makeNativePlatform() { return std::make_unique<UnavailablePlatform>(); }

}  // namespace quorvix::platform
