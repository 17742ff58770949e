#!/usr/bin/env python3
"""The smallest host in Python, with ctypes from the standard library only: open a clip, start
decoding, take the picture for one time, print its time and one pixel, stop, free.

    python3 python_host.py [--lib PATH] CLIP [SECONDS]

The library is found through --lib, else the MORVEL_LIBRARY environment variable, else the
system's search for libMorvel.so.0.
"""
import argparse
import ctypes
import ctypes.util
import os
import sys


class ClipInfo(ctypes.Structure):
    _fields_ = [("duration", ctypes.c_int64), ("width", ctypes.c_int32),
                ("height", ctypes.c_int32), ("frame_rate_num", ctypes.c_int32)]


def load_library(path):
    path = path or os.environ.get("MORVEL_LIBRARY") or ctypes.util.find_library("Morvel") \
        or "libMorvel.so.0"
    lib = ctypes.CDLL(path)
    ctx_p = ctypes.c_void_p
    lib.create_context.argtypes = [ctypes.c_char_p, ctypes.c_int32]
    lib.create_context.restype = ctx_p
    lib.query_info.argtypes = [ctx_p, ctypes.POINTER(ClipInfo)]
    lib.start_decode.argtypes = [ctx_p]
    lib.fill_pixel_buffer_at_time.argtypes = [ctx_p, ctypes.c_int64, ctypes.c_void_p, ctypes.c_int32,
                                              ctypes.c_int32, ctypes.c_int32, ctypes.POINTER(ctypes.c_int64)]
    lib.stop_decode.argtypes = [ctx_p]
    lib.free_context.argtypes = [ctypes.POINTER(ctx_p)]
    lib.free_context.restype = None
    return lib


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lib", help="path of libMorvel.so")
    parser.add_argument("clip")
    parser.add_argument("seconds", nargs="?", type=float, default=0.0)
    args = parser.parse_args()
    lib = load_library(args.lib)

    # A zero-terminated UTF-16 name; ctypes' wide strings are 32 bits on Linux, so encode by hand.
    name = args.clip.encode("utf-16-le") + b"\0\0"
    ctx = ctypes.c_void_p(lib.create_context(name, 0))
    if not ctx.value:
        sys.exit(f"python_host: cannot open {args.clip} as a VP8 clip")
    info = ClipInfo()
    lib.query_info(ctx, ctypes.byref(info))

    stride = info.width * 4
    pixels = (ctypes.c_uint8 * (stride * info.height))()
    pts = ctypes.c_int64(0)
    status = 1
    if lib.start_decode(ctx) == 0 and lib.fill_pixel_buffer_at_time(
            ctx, int(args.seconds * 1e6), pixels, info.width, info.height, stride, ctypes.byref(pts)) == 0:
        at = (info.height // 2) * stride + (info.width // 2) * 4
        b, g, r, a = pixels[at:at + 4]
        print(f"clip {info.width}x{info.height}, frame at {pts.value / 1e6:.3f} s, "
              f"centre pixel BGRA {b} {g} {r} {a}")
        status = 0
    else:
        print(f"python_host: no picture for {args.seconds:.3f} s", file=sys.stderr)
    lib.stop_decode(ctx)  # joins the decoding thread
    lib.free_context(ctypes.byref(ctx))  # and sets ctx to NULL
    sys.exit(status)


if __name__ == "__main__":
    main()
