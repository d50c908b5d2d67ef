// The capture helper's view of the desktop platform.
//
// Everything the helper needs from the screen, the audio system and the window system goes
// through this header, in the helper's own types. Nothing above it includes a platform header.
// A backend (sim, x11, wayland; macOS as docs/macos.md plans it) implements `Platform` and the
// few objects it hands out; the logic above never learns which one it talks to.
//
// Threading contract, shared by every backend:
//  - `Platform` methods may be called from any thread, also concurrently (thumbnails take up to
//    five snapshots at once).
//  - Completions may run on any thread, including synchronously on the calling thread; callers
//    hop to their own executor before touching their state.
//  - Stream samples are delivered one at a time on the `SerialQueue` given to `addOutput`, never
//    concurrently, and never after the stop completion of the stream has run.
#ifndef QUORVIX_CAPTURE_PLATFORM_H
#define QUORVIX_CAPTURE_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio_block.h"

namespace quorvix::platform {

// No display we capture refreshes faster; a stream asked for more runs at this.
inline constexpr int64_t kMaxDisplayFrameRate = 240;
// The rate a stream runs at when nothing asks for another.
inline constexpr int64_t kDefaultFrameRate = 60;

// A platform failure, carried as the localized description the system gives for it.
struct Error {
    std::string description;
};

// Rectangles are in points (logical units); pixels = points x point-pixel scale.
struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

// ---------------------------------------------------------------- shareable content

struct Display {
    uint32_t id = 0;    // platform display id, unique while the display is attached
    int64_t width = 0;  // as the platform reports the display's size (used in titles)
    int64_t height = 0;
    Rect frame;  // origin and size on the desktop, in points
};

struct Application {
    int32_t pid = 0;
    std::string name;
};

struct Window {
    uint32_t id = 0;
    Rect frame;                        // in points
    int64_t layer = 0;                 // 0 = normal application window
    std::optional<std::string> title;  // absent when the window has none
    std::optional<Application> owner;  // owning application, when known
    bool onScreen = true;
    // Not a window the platform knows but "the window the user picks in the desktop's own share
    // dialog" (Wayland desktops that list no windows to an application, such as GNOME).
    bool chosenInDesktopDialog = false;
};

// One listing of what could be shared, in the platform's own order.
struct ShareableContent {
    std::vector<Display> displays;
    std::vector<Window> windows;
    std::vector<Application> applications;
};

// A listing answer: content, or an error, or (a platform quirk) neither. Content wins over an
// error given beside it.
struct ContentAnswer {
    std::optional<ShareableContent> content;
    std::optional<Error> error;
};
using ContentCompletion = std::function<void(ContentAnswer)>;

// ---------------------------------------------------------------- content filter

// What a stream captures. The backend resolves the geometry: `contentRect` (points) and
// `pointPixelScale` describe the captured area; frames are contentRect x scale pixels.
struct ContentFilter {
    enum class Kind {
        DisplayExcludingApplications,  // a whole display minus some applications' windows
        DesktopIndependentWindow,      // one window alone, wherever it is
        DisplayIncludingApplications,  // a display showing only some applications' windows
    };
    Kind kind = Kind::DisplayExcludingApplications;
    Display display;                        // display kinds
    Window window;                          // window kind
    std::vector<Application> applications;  // excluded or included, by kind
    std::vector<Window> exceptingWindows;   // windows excepted from the application rule
    Rect contentRect;
    double pointPixelScale = 1.0;
};

// ---------------------------------------------------------------- stream configuration

// A media time as value / timescale seconds.
struct MediaTime {
    int64_t value = 0;
    int32_t timescale = 0;
};

// Four-character code of NV12, video range (8-bit Y'CbCr 4:2:0 bi-planar).
inline constexpr uint32_t kPixelFormatNV12VideoRange = 875704438;  // '420v'

struct StreamConfiguration {
    int64_t width = 0;  // pixels
    int64_t height = 0;
    std::optional<uint32_t> pixelFormat;  // absent: the platform's default format
    MediaTime minimumFrameInterval{1, int32_t(kDefaultFrameRate)};
    int queueDepth = 5;
    bool showsCursor = true;
    bool capturesAudio = false;
    int sampleRate = audio::kSampleRate;
    int channelCount = audio::kChannels;
    bool excludesCurrentProcessAudio = true;
    // Ask the user in the desktop's dialog even where a choice for this source is saved.
    bool chooseAgain = false;
};

// ---------------------------------------------------------------- samples

// A frame's pixels, borrowed for the duration of a sample callback (or longer, see retain()).
// Planes must be read only between lockReadOnly() and unlockReadOnly().
class PixelBuffer {
public:
    virtual ~PixelBuffer() = default;
    virtual size_t planeCount() const = 0;
    virtual size_t width() const = 0;
    virtual size_t height() const = 0;
    virtual size_t dataSize() const = 0;  // bytes of the whole buffer, all planes
    virtual bool lockReadOnly() = 0;
    virtual void unlockReadOnly() = 0;
    virtual const uint8_t* planeBaseAddress(size_t plane) const = 0;  // null when unavailable
    virtual size_t planeBytesPerRow(size_t plane) const = 0;
    // The same pixels, readable past the sample callback for as long as the returned buffer
    // lives (the platform reuses their memory only after that); null where it cannot.
    virtual std::shared_ptr<PixelBuffer> retain() { return nullptr; }
};

// What a delivered video frame is.
enum class FrameStatus : int64_t {
    Complete = 0,  // a new picture
    Idle = 1,      // nothing changed since the last one
    Blank = 2,
    Suspended = 3,
    Started = 4,
    Stopped = 5,
};

// One video frame, borrowed for the duration of the callback.
struct VideoFrame {
    // None: the backend could not tell what the frame is (a damaged sample): counted as dropped.
    std::optional<FrameStatus> status;
    PixelBuffer* pixels = nullptr;  // the picture; null when the frame carries none
    std::optional<double> time;     // capture instant in seconds on the monotonic clock, if known
};

// Captured audio as 32-bit float samples, borrowed for the duration of the callback. Interleaved:
// one plane holding every channel; otherwise one plane a channel. A plane without data has a
// null data().
using AudioPlanes = std::vector<std::span<const float>>;

struct AudioSamples {
    struct Format {
        double sampleRate = 0;
        uint32_t channels = 0;
        bool interleaved = true;
    };
    // None: samples in a form the helper does not read (counted, then left).
    std::optional<Format> format;
    // None: the backend could not read the samples.
    std::optional<AudioPlanes> planes;
    std::optional<double> time;  // as VideoFrame::time
};

enum class OutputType {
    Screen,
    Audio,
};

// ---------------------------------------------------------------- streams

// A serial queue supplied by the caller; the backend delivers samples through post().
class SerialQueue {
public:
    virtual ~SerialQueue() = default;
    virtual void post(std::function<void()> task) = 0;
};

// Receives samples (on the queue given to addOutput) and the stream's own stop.
class StreamOutput {
public:
    virtual ~StreamOutput() = default;
    virtual void didOutputFrame(const VideoFrame& frame) = 0;
    virtual void didOutputAudio(const AudioSamples& samples) = 0;
    // The stream stopped by itself with an error; called on a platform thread.
    virtual void didStopWithError(const Error& error) = 0;
    // The start waits for the user (true: the desktop's own share dialog asks them) or no longer
    // does (false: the desktop answered); called on a platform thread, before the start's
    // completion. A platform whose start never asks the user never calls it.
    virtual void startWaitsForUser(bool /*waiting*/) {}
};

using StartCompletion = std::function<void(std::optional<Error>)>;
using StopCompletion = std::function<void(std::optional<Error>)>;

class Stream {
public:
    virtual ~Stream() = default;
    // Registers `output` for one output type, its samples delivered on `queue`. Both must outlive
    // the stream. Fails with the platform's error.
    virtual std::optional<Error> addOutput(OutputType type, StreamOutput& output,
                                           std::shared_ptr<SerialQueue> queue) = 0;
    virtual void start(StartCompletion completion) = 0;
    // The completion runs once the platform has answered; no sample is delivered after it.
    virtual void stop(StopCompletion completion) = 0;
};

// ---------------------------------------------------------------- snapshots

enum class PixelFormat {
    BGRA8888,  // bytes B, G, R, A per pixel
    RGBA8888,  // bytes R, G, B, A per pixel
    RGBX8888,  // bytes R, G, B, unused
};

struct Image {
    std::vector<uint8_t> pixels;
    size_t width = 0;
    size_t height = 0;
    size_t stride = 0;  // bytes per row
    PixelFormat format = PixelFormat::BGRA8888;
};

// The size of a preview of a width x height picture: the longer side at most `maxSide`, each
// side scaled alike and truncated, at least 1; never larger than the picture.
inline std::pair<size_t, size_t> previewSize(size_t width, size_t height, size_t maxSide) {
    double longer = double(width > height ? width : height);
    double scale = longer > 0 ? double(maxSide) / longer : 1.0;
    if (scale > 1.0) scale = 1.0;
    auto side = [scale](size_t v) {
        auto s = size_t(double(v) * scale);
        return s < 1 ? size_t{1} : s;
    };
    return {side(width), side(height)};
}

// ---------------------------------------------------------------- audio

// Render callback of a tone: fill `frames` float samples into each of `bufferCount` buffers.
using ToneRender = std::function<void(float* const* buffers, size_t bufferCount, size_t frames)>;

// Mono 32-bit float, non-interleaved, at this rate; the engine converts to the device's rate.
inline constexpr double kToneSampleRate = audio::kSampleRate;

class ToneEngine {
public:
    virtual ~ToneEngine() = default;
    virtual void stop() = 0;
};

struct ToneStart {
    std::unique_ptr<ToneEngine> engine;  // null on failure
    std::optional<Error> error;
};

struct AudioDevice {
    std::string label;
    std::string uid;  // empty when unavailable
    int64_t outputStreams = 0;
    int64_t inputStreams = 0;
};

enum class DefaultDeviceKind {
    Output,
    Input,
};

// ---------------------------------------------------------------- the platform

// What the platform can do for the helper. A backend reports the helper's full values where it
// meets them and lowers only a flag it cannot meet.
struct Capabilities {
    bool audio = true;
    bool applicationAudio = true;
    bool excludesOwnOutput = true;
    bool hdr = false;
};

class Platform {
public:
    virtual ~Platform() = default;

    virtual Capabilities capabilities() const = 0;

    // Screen Recording permission: preflight never prompts; request may prompt once.
    virtual bool preflightScreenCaptureAccess() = 0;
    virtual bool requestScreenCaptureAccess() = 0;
    // What the user can do about a refused screen capture on this desktop, as the "forbidden"
    // error's message; empty: the helper's own text (the macOS settings path).
    virtual std::string permissionHelp() const { return {}; }

    // Lists shareable content. The completion runs exactly once per call, on any thread (the
    // backend does not time out; the caller does).
    virtual void getShareableContent(bool excludeDesktopWindows, bool onScreenWindowsOnly,
                                     ContentCompletion completion) = 0;

    // Builds a filter of the given kind; the backend fills contentRect and pointPixelScale.
    virtual ContentFilter makeFilter(ContentFilter request) = 0;

    // Creates a stream for the filter and configuration; it starts nothing.
    virtual std::unique_ptr<Stream> createStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                                 StreamOutput& delegate) = 0;

    // A picture of a whole display, or of one window at its own bounds; none when the
    // platform gives no image (for example a window that closed meanwhile).
    virtual std::optional<Image> snapshotDisplay(uint32_t displayId) = 0;
    virtual std::optional<Image> snapshotWindow(uint32_t windowId) = 0;

    // The same pictures for a preview: a backend that can read at reduced size returns them at
    // `previewSize(width, height, maxSide)`; the defaults return them at full size.
    virtual std::optional<Image> previewDisplay(uint32_t displayId, size_t /*maxSide*/) {
        return snapshotDisplay(displayId);
    }
    virtual std::optional<Image> previewWindow(uint32_t windowId, size_t /*maxSide*/) {
        return snapshotWindow(windowId);
    }

    // Plays a generated tone on the default output device until stopped.
    virtual ToneStart startTone(ToneRender render) = 0;

    // The default output or input device; none when it cannot be looked up.
    virtual std::optional<AudioDevice> defaultAudioDevice(DefaultDeviceKind kind) = 0;
};

// The backend for the machine the program runs on (defined by the native backend's library).
std::unique_ptr<Platform> makeNativePlatform();

}  // namespace quorvix::platform

#endif
