// Test-only LD_PRELOAD shim for kwin_wayland 5.27 --virtual (up.sh with QV_KWIN_OUTPUT_SHIM): makes
// headless KWin record its screen. KWin pushes a frame into a screen stream only when the output
// emits Output::outputChange, which only its DRM and nested-Wayland backends do; there is no DRM
// device here. So after the scene has painted a frame (ItemRendererOpenGL::endFrame, while the
// output's framebuffer is still bound) this emits outputChange(geometry), as DrmOutput::present
// does on hardware. It relies on KWin 5.27's internal symbols (Debian 12's build) and proves
// nothing about KWin itself, only that our screen path reads what KWin records.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMetaObject>
#include <QRegion>
#include <QVector>

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>

namespace KWin {
class GLFramebuffer {
public:
    static GLFramebuffer* currentFramebuffer();
};
class Output {
public:
    QRect geometry() const;
};
class Workspace {
public:
    static Workspace* _self;
    QVector<Output*> outputOrder() const;
};
}  // namespace KWin

// Not for KWin's children (Xwayland).
__attribute__((constructor)) static void unsetPreload() { unsetenv("LD_PRELOAD"); }

extern "C" void _ZN4KWin18ItemRendererOpenGL8endFrameEv(void* self) {
    static auto real = reinterpret_cast<void (*)(void*)>(dlsym(RTLD_NEXT, "_ZN4KWin18ItemRendererOpenGL8endFrameEv"));
    static int told;
    // At most one frame per KP_MIN_MS (34): a faster one makes KWin's frame-rate limiter record it
    // later from a timer, outside the paint pass, where 5.27 blits from no framebuffer (SIGSEGV).
    static QElapsedTimer last;
    static const int minMs = getenv("KP_MIN_MS") ? atoi(getenv("KP_MIN_MS")) : 34;
    if (KWin::Workspace::_self && (!last.isValid() || last.elapsed() >= minMs)) {
        last.start();
        for (KWin::Output* o : KWin::Workspace::_self->outputOrder()) {
            const QRect g = o->geometry();
            bool ok = QMetaObject::invokeMethod(reinterpret_cast<QObject*>(o), "outputChange", Qt::DirectConnection,
                                                Q_ARG(QRegion, QRegion(g)));
            if (told++ < 2)
                fprintf(stderr, "kwin output shim: outputChange(%d,%d %dx%d) ok=%d\n", g.x(), g.y(), g.width(),
                        g.height(), ok);
        }
    }
    real(self);
}

// A stream that got frames faster than its rate records the last one later, from a timer, outside
// the paint pass; KWin 5.27 then copies the output from the current framebuffer, of which there is
// none, and crashes (seen in a core: QTimer::timeout, textureForOutput, blitFromFramebuffer). That
// frame is skipped instead: it stays empty, and the next paint sends a whole one.
extern "C" void _ZN4KWin13GLFramebuffer19blitFromFramebufferERK5QRectS3_j(void* self, const QRect& source,
                                                                          const QRect& destination, unsigned filter) {
    static auto real = reinterpret_cast<void (*)(void*, const QRect&, const QRect&, unsigned)>(
        dlsym(RTLD_NEXT, "_ZN4KWin13GLFramebuffer19blitFromFramebufferERK5QRectS3_j"));
    static int told;
    if (!KWin::GLFramebuffer::currentFramebuffer()) {
        if (told++ < 2) fprintf(stderr, "kwin output shim: a copy outside the paint pass skipped\n");
        return;
    }
    real(self, source, destination, filter);
}
