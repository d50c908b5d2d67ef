"""XShm reads of a whole X screen, for the benchmarks' reference publishers and for the truth the
received pictures are compared with."""
import ctypes
import ctypes.util

import numpy as np

from bench.xlib import xlib


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int),
                ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


class ShmInfo(ctypes.Structure):
    _fields_ = [("shmseg", ctypes.c_ulong), ("shmid", ctypes.c_int), ("shmaddr", ctypes.c_void_p),
                ("readOnly", ctypes.c_int)]


class ScreenGrab:
    """XShm reads of the root window (width x height from the top left) as BGRX; `display` None
    is $DISPLAY."""

    def __init__(self, display: str | None, width: int, height: int):
        x11 = xlib()
        xext = ctypes.CDLL(ctypes.util.find_library("Xext"))
        libc = ctypes.CDLL(None, use_errno=True)
        xext.XShmCreateImage.restype = ctypes.POINTER(XImage)
        xext.XShmCreateImage.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                         ctypes.c_char_p, ctypes.POINTER(ShmInfo), ctypes.c_uint, ctypes.c_uint]
        xext.XShmAttach.argtypes = [ctypes.c_void_p, ctypes.POINTER(ShmInfo)]
        xext.XShmGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(XImage),
                                      ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
        libc.shmget.restype = ctypes.c_int
        libc.shmget.argtypes = [ctypes.c_int, ctypes.c_size_t, ctypes.c_int]
        libc.shmat.restype = ctypes.c_void_p
        libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
        libc.shmctl.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_void_p]
        self.x11, self.xext = x11, xext
        self.width, self.height = width, height
        self.dpy = x11.XOpenDisplay(display.encode() if display else None)
        if not self.dpy:
            raise RuntimeError("cannot open the X display")
        self.root = x11.XDefaultRootWindow(self.dpy)
        self.info = ShmInfo()
        self.img = xext.XShmCreateImage(self.dpy, x11.XDefaultVisual(self.dpy, 0), 24, 2, None,
                                        ctypes.byref(self.info), width, height)
        self.stride = self.img.contents.bytes_per_line
        size = self.stride * height
        self.info.shmid = libc.shmget(0, size, 0o1000 | 0o600)
        addr = libc.shmat(self.info.shmid, None, 0)
        self.info.shmaddr = addr
        self.img.contents.data = addr
        self.info.readOnly = 0
        xext.XShmAttach(self.dpy, ctypes.byref(self.info))
        x11.XSync(self.dpy, 0)
        libc.shmctl(self.info.shmid, 0, None)  # IPC_RMID: gone once both sides detach
        self._bytes = memoryview((ctypes.c_char * size).from_address(addr)).cast("B")
        self.view = np.ctypeslib.as_array(ctypes.cast(addr, ctypes.POINTER(ctypes.c_uint8)),
                                          shape=(height, self.stride))

    def grab(self) -> memoryview:
        """The screen now, in place (the next grab overwrites it): rows of `stride` bytes."""
        self.xext.XShmGetImage(self.dpy, self.root, self.img, 0, 0, 0xFFFFFFFF)
        return self._bytes

    def bgrx(self) -> np.ndarray:
        self.grab()
        return self.view[:, :self.width * 4].reshape(self.height, self.width, 4)

    def luma(self) -> np.ndarray:
        """Video-range BT.601 luma, as the helper's conversion and the viewer's decoder see it."""
        p = self.bgrx().astype(np.int32)
        return ((66 * p[..., 2] + 129 * p[..., 1] + 25 * p[..., 0] + 128) >> 8) + 16
