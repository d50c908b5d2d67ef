// The sim platform's scene: what a test desktop lists, shows and streams.
// Scene format (every member optional):
// {
//   "permission": "granted" | "denied" | "prompt-grants" | "prompt-denies",
//   "listing": {"delayMs": 0, "error": "text", "empty": false},
//   "displays": [{"id": 1, "width": 1512, "height": 982, "x": 0, "y": 0, "scale": 2,
//                 "snapshot": {"width": w, "height": h} | false}],
//   "applications": [{"pid": 812 | "own" | "parent", "name": "Editor"}],
//   "windows": [{"id": 10, "frame": [x, y, w, h], "layer": 0, "title": "Doc" | null,
//                "pid": 812 | "own" | "parent" | null, "snapshot": ... | false}],
//   "stream": {"startError": "text", "startDelayMs": 0, "startNeverAnswers": false,
//              "dialogMs": 0,
//              "stopAfterMs": 300,
//              "stopError": "text", "audioOutputError": "text",
//              "video": {"sequence": ["complete", "idle", "blank", "invalid", "noAttachment",
//                                     "nonInteger", "noImage"], "count": 10, "fps": 30},
//              "audio": {"format": "float32-planar" | "float32-interleaved" | "int16" |
//                                  "noFormat" | "noBufferList",
//                        "channels": 2, "frames": 480, "intervalMs": 10, "count": 5,
//                        "buffers": [[0.5, -0.5], [...]]}},
//   "tone": {"error": "text"},
//   "devices": {"output": {"label", "uid", "outputStreams", "inputStreams"} | null,
//               "input": ... | null}
// }
// "dialogMs": after startDelayMs the start waits this long for the user in a share dialog (it
// reports waiting, then done), then answers as the rest of "stream" says (startNeverAnswers:
// not at all); a stop meanwhile ends it.
// Video frames are NV12 when the configuration asks for it, else one-plane BGRA (the
// platform's default format).
#ifndef QUORVIX_SIM_SCENE_H
#define QUORVIX_SIM_SCENE_H

#include <unistd.h>

#include <cstdint>
#include <map>

#include <nlohmann/json.hpp>

namespace quorvix::sim {

using Json = nlohmann::json;

// A parsed scene file, shared by the platform and its streams.
struct Scene {
    Json json;
    std::map<uint32_t, double> displayScale;
};

// A process id as a scene gives it: a number, "own" or "parent".
inline int32_t pidOf(const Json& v) {
    if (v.is_string()) {
        if (v == "own") return static_cast<int32_t>(getpid());
        if (v == "parent") return static_cast<int32_t>(getppid());
        return 0;
    }
    return v.is_number() ? v.get<int32_t>() : 0;
}

}  // namespace quorvix::sim

#endif
