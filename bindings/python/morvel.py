"""libMorvel for Python: plays a looping VP8 clip as BGRA pixels, through ctypes (no build step).

    import morvel
    with morvel.Clip("clip.webm") as clip:          # OSError when it is no VP8 clip
        frame = clip.frame_at(1_000_000)             # (pts_us, pixels) or None
        if frame is not None:
            pts_us, pixels = frame                   # pixels: (height, width, 4) uint8 BGRA

Pixels are a NumPy array when NumPy is installed, else a bytearray of height * width * 4 bytes.
The library is libMorvel.so.0, taken from the MORVEL_LIBRARY environment variable (a path), else
from beside this file, else from the system's search (LD_LIBRARY_PATH, the ld.so cache).
Failures are not returned as text: the library writes one line for each to its log (see
set_log_file) and to FFmpeg's log on stderr.
"""
import ctypes
import operator
import os
import threading

try:
    import numpy
except ImportError:
    numpy = None

__all__ = ["Clip", "ClipInfo", "NO_DURATION", "library_path", "set_log_file"]

LIBRARY_NAME = "libMorvel.so.0"
NO_DURATION = -(2**63)  # ClipInfo.duration when the container gives none
_INT32_MAX = 2**31 - 1


class ClipInfo(ctypes.Structure):
    """The clip's description, as query_info gives it: duration in microseconds (NO_DURATION when
    the container gives none), width and height in pixels, and the numerator of the average frame
    rate alone (30000 for 30000/1001)."""

    _fields_ = [("duration", ctypes.c_int64), ("width", ctypes.c_int32),
                ("height", ctypes.c_int32), ("frame_rate_num", ctypes.c_int32)]

    def __repr__(self):
        return (f"ClipInfo(duration={self.duration}, width={self.width}, height={self.height}, "
                f"frame_rate_num={self.frame_rate_num})")


_lib = None
_lib_path = None
_lib_lock = threading.Lock()


def _candidates():
    override = os.environ.get("MORVEL_LIBRARY")
    if override:
        return [override]  # a path the user chose is the only one tried
    beside = os.path.join(os.path.dirname(os.path.abspath(__file__)), LIBRARY_NAME)
    return ([beside] if os.path.exists(beside) else []) + [LIBRARY_NAME]


def _declare(lib):
    ctx_p = ctypes.c_void_p
    i32, i64 = ctypes.c_int32, ctypes.c_int64
    signatures = {
        "create_context": ([ctypes.c_char_p, i32], ctx_p),
        "query_info": ([ctx_p, ctypes.POINTER(ClipInfo)], i32),
        "free_context": ([ctypes.POINTER(ctx_p)], None),
        "start_decode": ([ctx_p], i32),
        "stop_decode": ([ctx_p], i32),
        "fill_pixel_buffer_at_time": ([ctx_p, i64, ctypes.c_void_p, i32, i32, i32,
                                       ctypes.POINTER(i64)], i32),
        "seek_to_position": ([ctx_p, i64], i32),
        "set_hd_file_log": ([i32], i32),
    }
    for name, (argtypes, restype) in signatures.items():
        function = getattr(lib, name)
        function.argtypes = argtypes
        function.restype = restype


def _library():
    global _lib, _lib_path
    with _lib_lock:
        if _lib is None:
            errors = []
            for path in _candidates():
                try:
                    lib = ctypes.CDLL(path)
                except OSError as error:
                    errors.append(str(error))
                    continue
                _declare(lib)
                _lib, _lib_path = lib, path
                break
            else:
                raise OSError("cannot load libMorvel (set MORVEL_LIBRARY to the path of "
                              f"{LIBRARY_NAME}): " + "; ".join(errors))
        return _lib


def library_path():
    """The path or name the library was loaded from (loading it now if need be)."""
    _library()
    return _lib_path


def _int64(value, what):
    if isinstance(value, float):
        if value != value or value in (float("inf"), float("-inf")):
            raise ValueError(f"{what} must be a finite number of microseconds")
        value = round(value)
    value = operator.index(value)
    if not -(2**63) <= value < 2**63:
        raise OverflowError(f"{what} {value} does not fit in 64 bits")
    return value


def _utf16_name(path):
    name = os.fsdecode(os.fspath(path))
    if "\0" in name:
        # The library reads up to the first zero: it would open another file.
        raise ValueError("a clip name cannot hold a zero character")
    try:
        # Zero-terminated UTF-16 (char16_t); ctypes' wide strings are 32 bits on Linux.
        return name.encode("utf-16-le") + b"\0\0"
    except UnicodeEncodeError:
        # A byte that is no UTF-8 has no UTF-16 form: the library would open a name with
        # U+FFFD in its place, another file.
        raise ValueError(f"the clip name {name!r} is not UTF-8") from None


_log_lock = threading.Lock()
_log_fd = None  # our duplicate of the descriptor the library writes to


def set_log_file(file):
    """Sends every library line to file as well (a file object open for writing, or a
    descriptor); None turns it off. The library gets a duplicate of the descriptor, so the
    caller may close its own at any time. Raises OSError when the file is not open for writing
    (the library then writes to no file). Any thread."""
    global _log_fd
    lib = _library()
    with _log_lock:
        fd = 0
        if file is not None:
            if hasattr(file, "flush"):
                file.flush()
            given = file if isinstance(file, int) else file.fileno()
            fd = os.dup(given)
        accepted = lib.set_hd_file_log(fd) == 0
        # Once the call returns the library writes no more to the previous descriptor.
        previous, _log_fd = _log_fd, (fd if fd and accepted else None)
        if previous is not None:
            os.close(previous)
        if fd and not accepted:
            os.close(fd)
            raise OSError(f"the log file (descriptor {given}) is not open for writing")


class Clip:
    """One open clip with its own decoding thread.

    Clip(path) opens the clip and, unless start=False, starts decoding (start() does it later).
    frame_at and seek are for one thread at a time; stop() and close() may come from any thread,
    and a frame_at waiting elsewhere then returns None. close(), or leaving a with block, stops
    decoding and frees the clip; a stopped clip does not decode again.
    """

    def __init__(self, path, start=True):
        self._lib = _library()
        self._ctx = ctypes.c_void_p(None)
        self._call_lock = threading.Lock()   # one frame_at or seek at a time, and none at free
        self._state_lock = threading.Lock()  # guards the context pointer against close
        ctx = self._lib.create_context(_utf16_name(path), 0)
        if not ctx:
            shown = os.fsdecode(os.fspath(path))
            raise OSError(f"cannot open {shown} as a VP8 clip (the library's log line names the "
                          f"step; morvel-play --check {shown}, where the player is installed, "
                          "says why)")
        self._ctx.value = ctx
        if start:
            try:
                self.start()
            except BaseException:
                self.close()
                raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        if getattr(self, "_ctx", None) is not None and self._ctx.value:
            self.close()

    @property
    def closed(self):
        return not self._ctx.value

    def _open_ctx(self):
        if not self._ctx.value:
            raise ValueError("the clip is closed")
        return self._ctx

    @property
    def info(self):
        """A ClipInfo, read from the library now."""
        info = ClipInfo()
        with self._state_lock:
            self._lib.query_info(self._open_ctx(), ctypes.byref(info))
        return info

    def start(self):
        """Starts the decoding thread. RuntimeError when none was started: one runs already, or
        the clip was stopped (open it again)."""
        with self._state_lock:
            if self._lib.start_decode(self._open_ctx()) != 0:
                raise RuntimeError("decoding did not start (it runs already, or the clip was "
                                   "stopped: open it again)")

    def stop(self):
        """Ends the decoding thread and waits for it. Any thread, any number of times."""
        with self._state_lock:
            if self._ctx.value:
                self._lib.stop_decode(self._ctx)

    def close(self):
        """Stops decoding and frees the clip once a frame_at of another thread has returned."""
        self.stop()
        with self._call_lock, self._state_lock:
            if self._ctx.value:
                self._lib.free_context(ctypes.byref(self._ctx))  # sets it to NULL

    def seek(self, time_us):
        """Moves decoding to the keyframe at or before time_us and drops the buffered frames."""
        time_us = _int64(time_us, "time_us")
        with self._call_lock:
            self._lib.seek_to_position(self._open_ctx(), time_us)

    def frame_at(self, time_us, width=None, height=None, out=None):
        """The picture for time_us (microseconds on the clip's time line) at width x height
        (the clip's own size by default, or out's), as (pts_us, pixels): pts_us is the frame's
        own time, pixels are BGRA, straight alpha. Returns None when no picture could be had
        (before start, after stop, a time beyond the clip's frames, a clip that yields none);
        keep showing the previous picture then. Waits until the frame is decoded.

        out, when given, receives the picture and is returned as pixels: a writable NumPy uint8
        array of shape (height, width, 4) whose pixels lie side by side (rows may be spaced, or
        run bottom-up as in a[::-1]), or a writable buffer of height * width * 4 bytes. On None,
        nothing is written."""
        time_us = _int64(time_us, "time_us")
        if out is None:
            width, height = self._size(width, height)
            pixels = self._new_pixels(width, height)
            address, stride = _buffer_address(pixels, width, height)
        else:
            if not _is_array(out):
                width, height = self._size(width, height)
            width, height, address, stride = _target(out, width, height)
            pixels = out
        pts = ctypes.c_int64(0)
        with self._call_lock:
            status = self._lib.fill_pixel_buffer_at_time(
                self._open_ctx(), time_us, address, width, height, stride, ctypes.byref(pts))
        return (pts.value, pixels) if status == 0 else None

    def _size(self, width, height):
        if width is None or height is None:
            info = self.info
            width = info.width if width is None else width
            height = info.height if height is None else height
        return _check_size(width, height)

    @staticmethod
    def _new_pixels(width, height):
        if numpy is not None:
            return numpy.empty((height, width, 4), dtype=numpy.uint8)
        return bytearray(height * width * 4)


def _is_array(value):
    return numpy is not None and isinstance(value, numpy.ndarray)


def _check_size(width, height):
    width, height = operator.index(width), operator.index(height)
    if width <= 0 or height <= 0:
        raise ValueError(f"the size {width}x{height} is not positive")
    if 4 * width > _INT32_MAX or height > _INT32_MAX:
        raise ValueError(f"the size {width}x{height} is beyond the library's 32-bit sizes")
    return width, height


def _buffer_address(buffer, width, height):
    """A pointer to a writable buffer of exactly height rows of 4 * width bytes, and its stride."""
    with memoryview(buffer) as view:
        if view.readonly:
            raise ValueError("out is read-only")
        if not view.c_contiguous:
            raise ValueError("out is not one contiguous block of bytes")
        if view.nbytes != height * width * 4:
            raise ValueError(f"out holds {view.nbytes} bytes, not {height * width * 4} "
                             f"({width}x{height} BGRA)")
    # The ctypes array holds the buffer, which cannot be resized or freed while it lives.
    return (ctypes.c_char * (height * width * 4)).from_buffer(buffer), 4 * width


def _target(out, width, height):
    """Checks out against the size asked for, so that the library never writes outside it.
    width and height are None for an array's own size; a plain buffer comes with both."""
    if _is_array(out):
        if out.dtype != numpy.uint8 or out.ndim != 3 or out.shape[2] != 4:
            raise ValueError(f"out must be a uint8 array of shape (height, width, 4), "
                             f"not {out.dtype} {out.shape}")
        rows, columns = out.shape[0], out.shape[1]
        if (width is not None and width != columns) or (height is not None and height != rows):
            raise ValueError(f"out has shape {out.shape}, not ({height}, {width}, 4)")
        width, height = _check_size(columns, rows)
        if not out.flags.writeable:
            raise ValueError("out is read-only")
        # The stride of an axis of length 1 means nothing, and NumPy may leave any value there.
        if (columns > 1 and out.strides[1] != 4) or out.strides[2] != 1:
            raise ValueError("out's pixels must lie side by side (strides (row, 4, 1)), "
                             f"not {out.strides}")
        stride = out.strides[0] if rows > 1 else 4 * width
        if abs(stride) < 4 * width or abs(stride) > _INT32_MAX:
            raise ValueError(f"out's row stride {stride} does not fit {width} pixels a row")
        # Row r starts at the array's first pixel plus r * stride, as the library writes them.
        return width, height, out.__array_interface__["data"][0], stride
    address, stride = _buffer_address(out, width, height)
    return width, height, address, stride
