/*
 * Turns requested source ids into small JPEG previews held in JSON. Ids are first resolved to a
 * display or a window, then each shot is captured and encoded in its own task, and the results are
 * gathered in request order. Encoding brings the pixels to one byte order, scales them down,
 * compresses them with libjpeg and wraps the bytes as base64. A failed capture or encoding costs
 * only that item its picture, not the whole answer.
 */
#include "thumbnails.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <jpeglib.h>
#include <libyuv/convert_argb.h>
#include <libyuv/scale_argb.h>

#include "catalogue.h"
#include "exec.h"

namespace quorvix {

std::vector<std::pair<std::string, Shot>> resolveShots(const HelperOptions& options,
                                                       const std::vector<std::string>& ids,
                                                       const platform::ShareableContent& content) {
    // Window and app ids are looked up in this filtered list, not in content.windows, so a window
    // the catalogue leaves out cannot be photographed by naming its id.
    auto windows = sourceWindows(options, content);
    std::vector<std::pair<std::string, Shot>> shots;
    const size_t page = kThumbnailPageSize;
    for (const auto& id : ids) {
        // The limit counts resolved shots, not ids: unknown ids before them use up no place, while
        // a repeated id takes one each time.
        if (shots.size() >= page) break;
        auto parts = splitSourceId(id);
        if (!parts) continue;
        if (parts->kind == "display") {
            auto number = parseU32(parts->number);
            if (!number) continue;
            for (const auto& d : content.displays) {
                if (d.id == *number) {
                    shots.push_back({id, Shot{Shot::Kind::Display, d.id}});
                    break;
                }
            }
        } else if (parts->kind == "window") {
            auto number = parseU32(parts->number);
            if (!number) continue;
            for (const auto& w : windows) {
                if (w.id == *number) {
                    shots.push_back({id, Shot{Shot::Kind::Window, w.id}});
                    break;
                }
            }
        } else if (parts->kind == "app") {
            auto pid = parseI32(parts->number);
            if (!pid) continue;
            // An application is shown by its largest listed window; one with no listed window
            // yields no shot.
            const platform::Window* best = nullptr;
            double bestArea = 0;
            for (const auto& w : windows) {
                if (!w.owner || w.owner->pid != *pid) continue;
                double area = w.frame.width * w.frame.height;
                // The strict comparison keeps the first of equal areas: after 400 x 300, a window
                // of 300 x 400 does not replace it.
                if (!best || area > bestArea) {
                    best = &w;
                    bestArea = area;
                }
            }
            if (best) shots.push_back({id, Shot{Shot::Kind::Window, best->id}});
        }
    }
    return shots;
}

nlohmann::json thumbnails(const HelperOptions& options, const std::vector<std::string>& ids,
                          const platform::ShareableContent& content) {
    auto shots = resolveShots(options, ids, content);
    // One slot per shot, filled by index, keeps the request order whichever task finishes first.
    std::vector<nlohmann::json> slots(shots.size());
    std::mutex lock;
    std::vector<std::function<void()>> tasks;
    auto& platform = *options.platform;
    for (size_t i = 0; i < shots.size(); ++i) {
        // The tasks refer to this function's locals, so runParallel must not return before the
        // last task has ended. Only the index is copied, since the loop changes it.
        tasks.push_back([&, i] {
            const auto& [id, shot] = shots[i];
            // Read at preview size where the backend can: a fraction of the pixels to move.
            const auto maxSide = kThumbnailMaxSide;
            auto image = shot.kind == Shot::Kind::Display ? platform.previewDisplay(shot.id, maxSide)
                                                          : platform.previewWindow(shot.id, maxSide);
            std::optional<std::string> url;
            if (image) url = jpegDataURL(*image);
            nlohmann::json item{{"sourceId", id}};
            // Without a picture the item still goes out, with its sourceId alone.
            if (url) item["thumbnail"] = *url;
            // Taken only after capture and encoding, so the slow work is not serialised.
            std::lock_guard<std::mutex> guard(lock);
            slots[i] = std::move(item);
        });
    }
    runParallel(std::move(tasks));
    nlohmann::json items = nlohmann::json::array();
    for (auto& slot : slots) items.push_back(std::move(slot));
    return items;
}

std::pair<size_t, size_t> thumbnailSize(size_t width, size_t height) {
    return platform::previewSize(width, height, kThumbnailMaxSide);
}

namespace {

struct JpegError {
    // Must stay the first member: jpegFail casts libjpeg's pointer to mgr back to the whole
    // struct.
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

void jpegFail(j_common_ptr cinfo) {
    // libjpeg cannot continue after an error: jump back to the encoder's entry.
    longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1);
}

// Only trivially destructible locals live here: the error path leaves through longjmp.
bool encodeJpegRaw(const uint8_t* bgrx, size_t width, size_t height, size_t stride, unsigned char** out,
                   unsigned long* outSize) {
    jpeg_compress_struct cinfo{};
    JpegError err{};
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpegFail;
    // Returns 0 when first called and 1 when jpegFail jumps back. It has to be set before
    // jpeg_create_compress, which can already report an error.
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, out, outSize);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = 4;
    // The fourth byte of each pixel is ignored. The colour space must be set before
    // jpeg_set_defaults, which derives the JPEG's own colour space from it.
    cinfo.in_color_space = JCS_EXT_BGRX;
    jpeg_set_defaults(&cinfo);
    // Has to follow jpeg_set_defaults, which would otherwise put the default quality back.
    jpeg_set_quality(&cinfo, 60, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        // libjpeg's row type is not const, but the compressor only reads the row. Stepping by
        // stride skips the padding at row ends.
        JSAMPROW row = const_cast<JSAMPROW>(bgrx + static_cast<size_t>(cinfo.next_scanline) * stride);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

std::optional<std::vector<unsigned char>> encodeJpeg(const uint8_t* bgrx, size_t width, size_t height, size_t stride) {
    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    bool ok = encodeJpegRaw(bgrx, width, height, stride, &out, &outSize);
    std::optional<std::vector<unsigned char>> bytes;
    if (ok && out) bytes.emplace(out, out + outSize);
    std::free(out);
    return bytes;
}

}  // namespace

std::optional<std::string> jpegDataURL(const platform::Image& image) {
    const size_t w = image.width, h = image.height;
    if (w == 0 || h == 0) return std::nullopt;
    // libyuv takes sizes and strides as int, hence the upper limits. The last row needs no
    // padding: 10 x 10 pixels with a stride of 40 need 40 * 9 + 40 = 400 bytes.
    if (w > 0x7fffffff || h > 0x7fffffff || image.stride < w * 4 ||
        image.pixels.size() < image.stride * (h - 1) + w * 4 || image.stride > 0x7fffffff) {
        return std::nullopt;
    }
    auto [tw, th] = thumbnailSize(w, h);
    // libyuv's "ARGB" is B, G, R, A in memory: the JPEG encoder reads it as BGRX.
    const uint8_t* src = image.pixels.data();
    int srcStride = static_cast<int>(image.stride);
    std::vector<uint8_t> converted;
    // The other byte order has red first; the conversion swaps red and blue and also packs the
    // rows without padding.
    if (image.format != platform::PixelFormat::BGRA8888) {
        converted.resize(w * 4 * h);
        if (libyuv::ABGRToARGB(src, srcStride, converted.data(), static_cast<int>(w * 4), static_cast<int>(w),
                               static_cast<int>(h)) != 0) {
            return std::nullopt;
        }
        src = converted.data();
        srcStride = static_cast<int>(w * 4);
    }
    std::vector<uint8_t> scaled;
    // Images already small enough skip this step and are encoded at their own size.
    if (tw != w || th != h) {
        scaled.resize(tw * 4 * th);
        // Bilinear filtering: the medium-quality interpolation previews need.
        if (libyuv::ARGBScale(src, srcStride, static_cast<int>(w), static_cast<int>(h), scaled.data(),
                              static_cast<int>(tw * 4), static_cast<int>(tw), static_cast<int>(th),
                              libyuv::kFilterBilinear) != 0) {
            return std::nullopt;
        }
        src = scaled.data();
        srcStride = static_cast<int>(tw * 4);
    }
    // src points into the image, converted or scaled, depending on the steps taken; all three
    // outlive this call.
    auto jpeg = encodeJpeg(src, tw, th, static_cast<size_t>(srcStride));
    if (!jpeg) return std::nullopt;
    return "data:image/jpeg;base64," + base64(jpeg->data(), jpeg->size());
}

std::string base64(const unsigned char* data, size_t size) {
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Each started group of three bytes becomes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((size + 2) / 3 * 4);
    size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap round for inputs shorter than two bytes.
    for (; i + 2 < size; i += 3) {
        // "foo" is 0x666F6F, which splits into 25, 38, 61 and 47: "Zm9v".
        uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += table[v & 63];
    }
    // One byte left fills two characters, the second padded with zero bits: "f" gives 25 and 32,
    // "Zg==". Two bytes left fill three: "fo" gives "Zm8=".
    if (i + 1 == size) {
        uint32_t v = uint32_t(data[i]) << 16;
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == size) {
        uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8);
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

}  // namespace quorvix
