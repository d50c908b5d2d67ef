// Fitting a picture into a frame of another size.
#ifndef QUORVIX_X11_FIT_H
#define QUORVIX_X11_FIT_H

namespace quorvix::x11 {

// The largest rectangle of the source's aspect that fits tw x th, centred, in even pixels.
struct FitRect {
    int x, y, w, h;
};
FitRect fitInside(int sw, int sh, int tw, int th);

}  // namespace quorvix::x11

#endif
