/*
 * Reads pixels of windows and of the root as 32-bit BGRX, scales them and draws the cursor over
 * them. A Grabber keeps one image between calls, in shared memory when the server takes it, and
 * hands out views that point into it; drawCursor blends into that same memory. X errors arrive
 * apart from the requests that cause them, hence the recurring order: take old errors, send
 * requests, sync or wait for a reply, then take errors again to learn whether they worked.
 */
#include "grab.h"

#include "content.h"

#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrender.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace quorvix::x11 {

Grabber::Grabber(XConn& c) : c_(c) {
    int major = 0, minor = 0, opcode = 0, event = 0, error = 0;
    Bool pixmaps = False;
    // Asked first: Xlib's own query prints a warning on standard error when the server lacks it.
    useShm_ = XQueryExtension(c.dpy(), "MIT-SHM", &opcode, &event, &error) &&
              XShmQueryVersion(c.dpy(), &major, &minor, &pixmaps);
}

Grabber::~Grabber() { release(); }

void Grabber::release() {
    if (!image_) return;
    if (shmImage_) {
        XShmDetach(c_.dpy(), &shm_);
        // The server has to let go before the segment is unmapped here, so the detach is pushed
        // through first. The pixels belong to the segment, not to the image, hence the cleared
        // pointer.
        XSync(c_.dpy(), False);
        shmdt(shm_.shmaddr);
        image_->data = nullptr;
    }
    XDestroyImage(image_);
    image_ = nullptr;
}

static std::optional<BgrxView> viewOf(Display* dpy, XImage* img) {
    if (!img) return std::nullopt;
    // A pixmap has no visual, so its image comes without colour masks: it has the screen's.
    unsigned long r = img->red_mask, g = img->green_mask, b = img->blue_mask;
    if (!r && !g && !b) {
        Visual* v = DefaultVisual(dpy, DefaultScreen(dpy));
        r = v->red_mask;
        g = v->green_mask;
        b = v->blue_mask;
    }
    // Only the common 32-bit TrueColor layout (depth 24 or 32) is read.
    if (img->bits_per_pixel != 32 || r != 0xff0000 || g != 0xff00 || b != 0xff || img->byte_order != LSBFirst)
        return std::nullopt;
    // With these masks and this byte order, the pixel 0x00112233 lies in memory as 33 22 11 00:
    // blue, green, red, then the spare byte. Nothing is copied.
    return BgrxView{reinterpret_cast<uint8_t*>(img->data), img->width, img->height, img->bytes_per_line};
}

std::optional<BgrxView> Grabber::grab(Drawable d, int depth, int x, int y, int w, int h) {
    if (w <= 0 || h <= 0 || depth <= 0) return std::nullopt;
    Display* dpy = c_.dpy();
    takeXErrors();
    if (useShm_) {
        // The image is reused while size and depth stay the same, whatever the drawable or
        // position, so a steady capture makes no new segment per frame.
        if (!image_ || !shmImage_ || image_->width != w || image_->height != h || image_->depth != depth) {
            release();
            Visual* visual = DefaultVisual(dpy, DefaultScreen(dpy));
            if (depth == 32) {
                XVisualInfo vi{};
                if (XMatchVisualInfo(dpy, DefaultScreen(dpy), 32, TrueColor, &vi)) visual = vi.visual;
            }
            image_ = XShmCreateImage(dpy, visual, unsigned(depth), ZPixmap, nullptr, &shm_, unsigned(w), unsigned(h));
            if (image_) {
                // The image is created first, without data, because its line length decides the
                // segment's size: 1920 x 1080 at 7680 bytes per line takes 8294400 bytes.
                shm_.shmid = shmget(IPC_PRIVATE, size_t(image_->bytes_per_line) * h, IPC_CREAT | 0600);
                shm_.shmaddr =
                    shm_.shmid >= 0 ? static_cast<char*>(shmat(shm_.shmid, nullptr, 0)) : reinterpret_cast<char*>(-1);
                bool attached = shm_.shmaddr != reinterpret_cast<char*>(-1);
                if (attached) {
                    image_->data = shm_.shmaddr;
                    shm_.readOnly = False;
                    XShmAttach(dpy, &shm_);
                    // Attaching has no reply; without the sync a refusal could arrive after the
                    // check below, and the image would be taken as shared.
                    XSync(dpy, False);
                }
                if (shm_.shmid >= 0) shmctl(shm_.shmid, IPC_RMID, nullptr);  // freed on detach
                if (!attached || takeXErrors()) {
                    // No shared memory with this server (a remote display): plain requests.
                    if (attached) shmdt(shm_.shmaddr);
                    image_->data = nullptr;
                    XDestroyImage(image_);
                    image_ = nullptr;
                    useShm_ = false;
                } else {
                    shmImage_ = true;
                }
            }
        }
        if (useShm_ && image_) {
            if (!XShmGetImage(dpy, d, image_, x, y, AllPlanes) || takeXErrors()) return std::nullopt;
            return viewOf(dpy, image_);
        }
    }
    // The plain path, also taken when no shared image could be created. XGetImage allocates a new
    // image each time, so the previous one goes first.
    release();
    image_ = XGetImage(dpy, d, x, y, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
    shmImage_ = false;
    takeXErrors();
    return viewOf(dpy, image_);
}

std::optional<BgrxView> grabWindow(XConn& c, Grabber& g, ::Window client) {
    Display* d = c.dpy();
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d, client, &a) || a.map_state != IsViewable) return std::nullopt;
    XWindowAttributes ra{};
    int rx = 0, ry = 0;
    ::Window child = 0;
    if (!XGetWindowAttributes(d, c.root(), &ra) || !XTranslateCoordinates(d, client, c.root(), 0, 0, &rx, &ry, &child))
        return std::nullopt;
    // On a 1920-wide root, a 200-wide client at x 1720 ends at 1920 and is read directly; at x
    // 1800 it would end at 2000 and takes the path below.
    if (rx >= 0 && ry >= 0 && rx + a.width <= ra.width && ry + a.height <= ra.height)
        return g.grab(client, a.depth, 0, 0, a.width, a.height);
    // The server reads a window's own pixels only where they would be on the screen: a window
    // reaching past its edge is read from its top-level window's off-screen contents (kept while
    // it is shared), where all of it is.
    ::Window top = topLevelOf(c, client);
    // The pixmap has the depth of the top-level window, which may differ from the client's. ox and
    // oy count from inside its border: with a border of 2 and the client at (5, 25), reading
    // starts at (7, 27).
    XWindowAttributes ta{};
    int ox = 0, oy = 0;
    if (!top || !XGetWindowAttributes(d, top, &ta) || !XTranslateCoordinates(d, client, top, 0, 0, &ox, &oy, &child))
        return std::nullopt;
    takeXErrors();
    Pixmap kept = XCompositeNameWindowPixmap(d, top);
    XSync(d, False);
    if (takeXErrors()) return std::nullopt;  // nobody keeps it: nothing beyond the screen to read
    // The pixmap holds the top-level window with its border.
    auto view = g.grab(kept, ta.depth, ox + ta.border_width, oy + ta.border_width, a.width, a.height);
    // The view points into the Grabber's image, not into the pixmap, so it outlives this call.
    XFreePixmap(d, kept);
    return view;
}

// Applies the layout test of viewOf to the default visual in advance, so that a stream can refuse
// to start with a reason. A screen of depth 16 at 16 bits per pixel, for example, is turned down.
std::string unsupportedScreenFormat(XConn& c) {
    Display* d = c.dpy();
    int s = DefaultScreen(d);
    int depth = DefaultDepth(d, s);
    int bpp = 0;
    int n = 0;
    if (XPixmapFormatValues* f = XListPixmapFormats(d, &n)) {
        for (int i = 0; i < n; ++i)
            if (f[i].depth == depth) bpp = f[i].bits_per_pixel;
        XFree(f);
    }
    Visual* v = DefaultVisual(d, s);
    bool trueColor =
        v->c_class == TrueColor && v->red_mask == 0xff0000 && v->green_mask == 0xff00 && v->blue_mask == 0xff;
    if (bpp == 32 && (depth == 24 || depth == 32) && trueColor && ImageByteOrder(d) == LSBFirst) return {};
    return "unsupported screen format: depth " + std::to_string(depth) + " at " + std::to_string(bpp) +
           " bits per pixel" + (trueColor ? "" : ", not 8-bit TrueColor") +
           " (only 24- and 32-bit TrueColor screens are captured)";
}

std::optional<platform::Image> readScaled(XConn& c, ::Window window, int x, int y, int w, int h, int tw, int th) {
    Display* d = c.dpy();
    int ev = 0, err = 0;
    if (w <= 0 || h <= 0 || tw <= 0 || th <= 0 || !XRenderQueryExtension(d, &ev, &err)) return std::nullopt;
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d, window, &a)) return std::nullopt;
    XRenderPictFormat* srcFormat = XRenderFindVisualFormat(d, a.visual);
    XRenderPictFormat* dstFormat = XRenderFindStandardFormat(d, PictStandardRGB24);
    if (!srcFormat || !dstFormat) return std::nullopt;
    // Large reductions: the server samples to twice the target size (bilinear) and a 2:1 box filter
    // here averages that down, so fine detail aliases less than with one bilinear step.
    bool twoStep = w >= 4 * tw && h >= 4 * th;
    // Reducing 1920 x 1080 to 320 x 180 goes through 640 x 360; reducing it to 640 x 360 takes one
    // step, as 1920 is less than 4 times 640.
    int iw = twoStep ? 2 * tw : tw, ih = twoStep ? 2 * th : th;
    takeXErrors();
    XRenderPictureAttributes pa{};
    // Without this, the areas covered by child windows would be left out of the copy.
    pa.subwindow_mode = IncludeInferiors;
    Picture src = XRenderCreatePicture(d, window, srcFormat, CPSubwindowMode, &pa);
    Pixmap pm = XCreatePixmap(d, window, unsigned(iw), unsigned(ih), 24);
    Picture dst = XRenderCreatePicture(d, pm, dstFormat, 0, nullptr);
    XTransform t{{{XDoubleToFixed(double(w) / iw), 0, XDoubleToFixed(x)},
                  {0, XDoubleToFixed(double(h) / ih), XDoubleToFixed(y)},
                  {0, 0, XDoubleToFixed(1)}}};
    // The transform maps target pixels back to the source: with w 1920, iw 640 and x 100, column
    // 10 samples around 3 * 10 + 100 = 130. It already holds x and y, so the scaled composite
    // passes 0, 0 while the unscaled one passes them itself.
    if (iw != w || ih != h) {
        XRenderSetPictureTransform(d, src, &t);
        XRenderSetPictureFilter(d, src, FilterBilinear, nullptr, 0);
        XRenderComposite(d, PictOpSrc, src, None, dst, 0, 0, 0, 0, 0, 0, unsigned(iw), unsigned(ih));
    } else {
        XRenderComposite(d, PictOpSrc, src, None, dst, x, y, 0, 0, 0, 0, unsigned(iw), unsigned(ih));
    }
    XImage* img = XGetImage(d, pm, 0, 0, unsigned(iw), unsigned(ih), AllPlanes, ZPixmap);
    XRenderFreePicture(d, src);
    XRenderFreePicture(d, dst);
    XFreePixmap(d, pm);
    XSync(d, False);
    bool failed = takeXErrors() != 0;
    std::optional<platform::Image> out;
    if (img && !failed && img->bits_per_pixel == 32 && img->byte_order == LSBFirst) {
        platform::Image im;
        im.width = size_t(tw);
        im.height = size_t(th);
        im.stride = size_t(tw) * 4;
        im.format = platform::PixelFormat::BGRA8888;
        im.pixels.resize(im.stride * im.height);
        auto* data = reinterpret_cast<const uint8_t*>(img->data);
        if (twoStep)
            libyuv::ARGBScale(data, img->bytes_per_line, iw, ih, im.pixels.data(), int(im.stride), tw, th,
                              libyuv::kFilterBox);
        else libyuv::ARGBCopy(data, img->bytes_per_line, im.pixels.data(), int(im.stride), tw, th);
        for (size_t i = 3; i < im.pixels.size(); i += 4) im.pixels[i] = 255;
        out = std::move(im);
    }
    if (img) XDestroyImage(img);
    return out;
}

void drawCursor(XConn& c, BgrxView v, int originX, int originY) {
    int ev = 0, err = 0;
    if (!XFixesQueryExtension(c.dpy(), &ev, &err)) return;
    XFixesCursorImage* ci = XFixesGetCursorImage(c.dpy());
    if (!ci) return;
    // The cursor's position is that of its hotspot: pointer at 500, hotspot 4 and origin 100 put
    // the left edge at 396. The result may be negative or past the view, so the loops clip each
    // row and pixel.
    int left = ci->x - ci->xhot - originX;
    int top = ci->y - ci->yhot - originY;
    for (int cy = 0; cy < ci->height; ++cy) {
        int y = top + cy;
        if (y < 0 || y >= v.height) continue;
        for (int cx = 0; cx < ci->width; ++cx) {
            int x = left + cx;
            if (x < 0 || x >= v.width) continue;
            // Premultiplied ARGB, one pixel per long.
            uint32_t p = uint32_t(ci->pixels[cy * ci->width + cx]);
            uint32_t a = p >> 24;
            if (a == 0) continue;
            uint8_t* d = v.data + size_t(y) * v.stride + size_t(x) * 4;
            // The cursor colour is already multiplied by its alpha, so only the background is
            // weighted. With alpha 128, blue 100 over 200 gives 100 + 200 * 127 / 255 = 199. The
            // cap matters when a colour exceeds its alpha.
            uint32_t inv = 255 - a;
            d[0] = uint8_t(std::min<uint32_t>(255, (p & 0xff) + d[0] * inv / 255));
            d[1] = uint8_t(std::min<uint32_t>(255, ((p >> 8) & 0xff) + d[1] * inv / 255));
            d[2] = uint8_t(std::min<uint32_t>(255, ((p >> 16) & 0xff) + d[2] * inv / 255));
        }
    }
    XFree(ci);
}

}  // namespace quorvix::x11
