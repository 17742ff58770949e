#!/usr/bin/env python3
"""The smallest host in Python, on the module bindings/python/morvel.py (ctypes, no build step):
open a clip, take the picture for one time, print its time and one pixel, close.

    python3 python_host.py [--lib PATH] CLIP [SECONDS]

The library is found through --lib, else the MORVEL_LIBRARY environment variable, else beside
morvel.py, else the system's search for libMorvel.so.0 (LD_LIBRARY_PATH for a --prefix install).
"""
import argparse
import os
import sys

# The module from this source tree; a copy of morvel.py anywhere on sys.path serves as well.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bindings", "python"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lib", help="path of libMorvel.so.0")
    parser.add_argument("clip")
    parser.add_argument("seconds", nargs="?", type=float, default=0.0)
    args = parser.parse_args()
    if args.lib:
        os.environ["MORVEL_LIBRARY"] = args.lib
    import morvel

    try:
        clip = morvel.Clip(args.clip)  # opens, and starts decoding
    except OSError as error:  # FileNotFoundError, IsADirectoryError, morvel.ClipError ...
        sys.exit(f"python_host: {error}")
    with clip:
        info = clip.info
        # Into a bytearray, asked for: this host reads one pixel and needs no NumPy.
        frame = clip.frame_at(int(args.seconds * 1e6), out=bytearray(info.width * info.height * 4))
        if frame is None:  # a live host keeps showing its previous picture
            sys.exit(f"python_host: no picture for {args.seconds:.3f} s")
        pts, pixels = frame
        at = ((info.height // 2) * info.width + info.width // 2) * 4
        b, g, r, a = bytes(memoryview(pixels).cast("B")[at:at + 4])
        print(f"clip {info.width}x{info.height}, frame at {pts / 1e6:.3f} s, "
              f"centre pixel BGRA {b} {g} {r} {a}")


if __name__ == "__main__":
    main()
