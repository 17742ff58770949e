"""libMorvel for Python: plays a looping VP8 clip as BGRA pixels, through ctypes (no build step).

    import morvel
    with morvel.Clip("clip.webm") as clip:          # opens and starts decoding
        frame = clip.frame_at(1_000_000)             # (pts_us, pixels) or None
        if frame is not None:
            pts_us, pixels = frame                   # pixels: (height, width, 4) uint8 BGRA

Errors: a path that is missing, a folder or unreadable raises the platform's own
FileNotFoundError, IsADirectoryError or PermissionError; a file that is there but does not play
raises ClipError, whose reason says what the file is ("the video is VP9, and only VP8 plays", "no
video stream", "not a media file FFmpeg recognises: it is text"). So does frame_at, for a clip
that opened but gives no picture at all (a VP8 file cut short). Values the library would refuse
(a size, a time) raise ValueError, TypeError or OverflowError before the call, so None from
frame_at means only that no picture could be had for that time.

The reasons and the size rules come from libMorvelDiagnosis, the library's companion, which the
module loads beside libMorvel; without it, ClipError says only that the library cannot open the
file, and sizes are left to the library.

Pixels are a NumPy array; without NumPy, frame_at raises ImportError unless it is handed a buffer
to fill (out=bytearray(height * width * 4)): the type never changes with the interpreter.

Quiet by default: on loading the library the module lowers the process's FFmpeg log level to
quiet, if it is still FFmpeg's default, so a clip that plays prints nothing on stderr;
set_ffmpeg_log_level(FFMPEG_LOG_INFO) brings FFmpeg's lines back. That level is FFmpeg's own and
process-wide: the host's own use of FFmpeg shares it. The library's lines reach the log file
(set_log_file) whatever the level.

The library is libMorvel.so.0, taken from the MORVEL_LIBRARY environment variable (a path), else
from beside this file, else from the system's search (LD_LIBRARY_PATH, the ld.so cache). The
companion, libMorvelDiagnosis.so.0, comes from MORVEL_DIAGNOSIS_LIBRARY (a path), else from the
folder libMorvel was loaded from, else the same way.
"""
import ctypes
import errno
import operator
import os
import stat
import threading

try:
    import numpy
except ImportError:
    numpy = None

__all__ = ["Clip", "ClipError", "ClipInfo", "FFMPEG_LOG_INFO", "FFMPEG_LOG_QUIET", "NO_DURATION",
           "library_path", "set_ffmpeg_log_level", "set_log_file"]

LIBRARY_NAME = "libMorvel.so.0"
DIAGNOSIS_LIBRARY_NAME = "libMorvelDiagnosis.so.0"
NO_DURATION = -(2**63)  # ClipInfo.duration when the container gives none
_INT32_MAX = 2**31 - 1
FFMPEG_LOG_QUIET = -8  # FFmpeg's AV_LOG_QUIET
FFMPEG_LOG_INFO = 32   # FFmpeg's AV_LOG_INFO, its default level


class ClipError(OSError):
    """A file that is there but that the library cannot play. reason says what the file is where
    the module can tell, path names it. An OSError, as every open failure was before it came."""

    def __init__(self, path, reason):
        super().__init__(f"{path} cannot be played: {reason}")
        self.path = path
        self.reason = reason

    def __str__(self):
        return self.args[0]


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
                _quiet_ffmpeg_by_default(lib)
                break
            else:
                raise OSError("cannot load libMorvel (set MORVEL_LIBRARY to the path of "
                              f"{LIBRARY_NAME}): " + "; ".join(errors))
        return _lib


def library_path():
    """The path or name the library was loaded from (loading it now if need be)."""
    _library()
    return _lib_path


_diagnosis = None
_diagnosis_tried = False


def _diagnosis_candidates():
    override = os.environ.get("MORVEL_DIAGNOSIS_LIBRARY")
    if override:
        return [override]
    folders = [os.path.dirname(_lib_path), os.path.dirname(os.path.abspath(__file__))]
    beside = [os.path.join(folder, DIAGNOSIS_LIBRARY_NAME) for folder in folders if folder]
    return [path for path in beside if os.path.exists(path)] + [DIAGNOSIS_LIBRARY_NAME]


def _diagnosis_library():
    """libMorvelDiagnosis, declared; None where it is not installed."""
    global _diagnosis, _diagnosis_tried
    _library()
    with _lib_lock:
        if not _diagnosis_tried:
            _diagnosis_tried = True
            for path in _diagnosis_candidates():
                try:
                    lib = ctypes.CDLL(path)
                except OSError:
                    continue
                text = [ctypes.c_char_p, ctypes.c_int32]
                lib.morvel_diagnosis_reason.argtypes = [ctypes.c_char_p] + text
                lib.morvel_diagnosis_reason.restype = ctypes.c_int32
                lib.morvel_diagnosis_start_time.argtypes = [ctypes.c_char_p]
                lib.morvel_diagnosis_start_time.restype = ctypes.c_int64
                lib.morvel_diagnosis_size_refused.argtypes = [ctypes.c_int32] * 4 + text
                lib.morvel_diagnosis_size_refused.restype = ctypes.c_int32
                _diagnosis = lib
                break
        return _diagnosis


def _diagnosis_text(function, *args):
    """The text a diagnosis function gives, asked again with room enough if it was cut."""
    size = 512
    while True:
        out = ctypes.create_string_buffer(size)
        length = function(*args, out, size)
        if length < size:
            return out.value.decode("utf-8", "replace")
        size = length + 1


def _reason(path):
    """Why the clip at path gives no picture, from the diagnosis; "" when it gives one, or when
    the diagnosis has nothing to say (a pipe) or is not installed."""
    diagnosis = _diagnosis_library()
    if diagnosis is None:
        return ""
    return _diagnosis_text(diagnosis.morvel_diagnosis_reason, _utf16_name(path))


def _open_failure(path):
    return (_reason(path) or
            "the library cannot open it as a VP8 clip (its log line names the step)")


def _size_refusal(src_width, src_height, width, height):
    """Why the library refuses this size for the clip, from the diagnosis; "" when it does not,
    or when no diagnosis is installed (the library then refuses it itself)."""
    diagnosis = _diagnosis_library()
    if diagnosis is None:
        return ""
    return _diagnosis_text(diagnosis.morvel_diagnosis_size_refused, src_width, src_height,
                           width, height)


# FFmpeg's log level, as the library loaded it. On Linux libMorvel is linked to the system's
# FFmpeg, and a symbol looked up through the library's handle is found in the libraries it depends
# on, so the module reaches the very FFmpeg the library uses. The Windows DLL carries its FFmpeg
# inside and exports none of it: there these give None.
_FFMPEG_SIGNATURES = {
    "av_log_get_level": ([], ctypes.c_int),
    "av_log_set_level": ([ctypes.c_int], None),
}


def _ffmpeg(name):
    """The FFmpeg function name as the library loaded it, declared; None where none is reachable."""
    lib = _library()
    try:
        function = getattr(lib, name)
    except AttributeError:
        return None
    function.argtypes, function.restype = _FFMPEG_SIGNATURES[name]
    return function


def _quiet_ffmpeg_by_default(lib):
    # Called with the library just loaded (under _lib_lock): getattr on lib itself.
    try:
        get_level, set_level = lib.av_log_get_level, lib.av_log_set_level
    except AttributeError:
        return
    get_level.restype, set_level.argtypes = ctypes.c_int, [ctypes.c_int]
    # A host that chose a level of its own keeps it.
    if get_level() == FFMPEG_LOG_INFO:
        set_level(FFMPEG_LOG_QUIET)


def set_ffmpeg_log_level(level):
    """Sets FFmpeg's log level (FFMPEG_LOG_INFO: FFmpeg's lines on stderr again, as FFmpeg's
    default; FFMPEG_LOG_QUIET: none, the module's default). The level is FFmpeg's own and
    process-wide, shared with the host's own use of FFmpeg. The library's lines reach the log file
    whatever it is. Returns False where FFmpeg is inside the library (Windows), whose lines go to
    the log file alone."""
    set_level = _ffmpeg("av_log_set_level")
    if set_level is None:
        return False
    set_level(operator.index(level))
    return True


def _check_path(path):
    """Raises the platform's own error for a path that is missing, a folder or unreadable."""
    st = os.stat(path)  # FileNotFoundError, PermissionError (a folder on the way), ...
    if stat.S_ISDIR(st.st_mode):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
    # O_NONBLOCK: a FIFO without a writer yet opens at once (the library waits for one).
    fd = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0))
    os.close(fd)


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
    """Sends every library line to file as well: a path (str, bytes or os.PathLike; the file is
    opened for appending, made if need be), a file object open for writing, or a descriptor; None
    turns it off. A path raises the platform's own errors (FileNotFoundError for a missing folder,
    IsADirectoryError, PermissionError). The library gets a duplicate of the descriptor, so the
    caller may close its own at any time. Raises OSError when the file is not open for writing
    (the library then writes to no file). Any thread."""
    if isinstance(file, (str, bytes, os.PathLike)):
        with open(file, "ab") as opened:
            return set_log_file(opened)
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

    Clip(path) opens the clip and, unless start=False, starts decoding (start() does it later; a
    start() while decoding runs does nothing). A missing path, a folder or an unreadable file
    raises FileNotFoundError, IsADirectoryError or PermissionError; a file that does not play,
    ClipError. frame_at and seek are for one thread at a time; stop() and close() may come from
    any thread, and a frame_at waiting elsewhere then returns None. close(), or leaving a with
    block, stops decoding and frees the clip; a stopped clip does not decode again.
    """

    def __init__(self, path, start=True):
        self._lib = _library()
        self._ctx = ctypes.c_void_p(None)
        self._call_lock = threading.Lock()   # one frame_at or seek at a time, and none at free
        self._state_lock = threading.Lock()  # guards the context pointer against close
        self._state = "open"                 # then "decoding", then "stopped"
        self._checked_size = None            # the last size that the diagnosis accepted
        self._pictured = False               # a frame_at has given a picture
        self._no_picture = None              # the diagnosis's reason, once asked: "" plays
        name = _utf16_name(path)
        self.path = os.fsdecode(os.fspath(path))
        _check_path(path)
        ctx = self._lib.create_context(name, 0)
        if not ctx:
            raise ClipError(self.path, _open_failure(path))
        self._ctx.value = ctx
        self._info = self.info
        if start:
            try:
                self.start()
            except BaseException:
                self.close()
                raise

    def __repr__(self):
        info = self._info
        length = "no duration" if info.duration == NO_DURATION else f"{info.duration / 1e6:.3f} s"
        state = "closed" if self.closed else self._state
        return (f"<morvel.Clip {self.path!r} {info.width}x{info.height}, frame rate numerator "
                f"{info.frame_rate_num}, {length}, {state}>")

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
    def first_frame_time(self):
        """The time of the clip's first video frame in microseconds, on the library's time line
        (the stream's own times, which may start well after 0): where a loop begins again. None
        when the diagnosis finds none or is not installed."""
        diagnosis = _diagnosis_library()
        if diagnosis is None:
            return None
        time_us = diagnosis.morvel_diagnosis_start_time(_utf16_name(self.path))
        return None if time_us == NO_DURATION else time_us

    @property
    def info(self):
        """A ClipInfo, read from the library now."""
        info = ClipInfo()
        with self._state_lock:
            self._lib.query_info(self._open_ctx(), ctypes.byref(info))
        return info

    def start(self):
        """Starts the decoding thread; does nothing while it runs. RuntimeError when the clip
        was stopped (open it again) or no thread could be made."""
        with self._state_lock:
            ctx = self._open_ctx()
            if self._state == "decoding":
                return
            if self._state == "stopped":
                raise RuntimeError("the clip was stopped and does not decode again: open it again")
            if self._lib.start_decode(ctx) != 0:
                raise RuntimeError("decoding did not start (the library's log line says why)")
            self._state = "decoding"

    def stop(self):
        """Ends the decoding thread and waits for it. Any thread, any number of times."""
        with self._state_lock:
            if self._ctx.value:
                # Before the call: a frame_at it ends then asks no diagnosis.
                self._state = "stopped"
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
        own time, pixels a NumPy uint8 array of shape (height, width, 4), BGRA, straight alpha.
        Returns None when no picture could be had for this time (before start, after stop, a
        time beyond the clip's frames); keep showing the previous picture then. Waits until the
        frame is decoded. A size the library would refuse raises ValueError. A clip that has
        given no picture yet and gives none here raises ClipError when it gives no picture at all
        (the diagnosis's reason: "its VP8 video gives no picture: ...").

        out, when given, receives the picture and is returned as pixels: a writable NumPy uint8
        array of shape (height, width, 4) whose pixels lie side by side (rows may be spaced, or
        run bottom-up as in a[::-1]), or a writable buffer of height * width * 4 bytes. On None,
        nothing is written."""
        time_us = _int64(time_us, "time_us")
        self._open_ctx()
        if out is None:
            width, height = self._size(width, height)
            self._check_conversion(width, height)
            if numpy is None:
                raise ImportError("frame_at gives a NumPy array, and NumPy is not installed "
                                  "(apt-get install python3-numpy, or pip install numpy); "
                                  "for bytes, pass out=bytearray(height * width * 4)")
            pixels = numpy.empty((height, width, 4), dtype=numpy.uint8)
            address, stride = _buffer_address(pixels, width, height)
        else:
            if not _is_array(out):
                width, height = self._size(width, height)
            width, height, address, stride = _target(out, width, height)
            self._check_conversion(width, height)
            pixels = out
        pts = ctypes.c_int64(0)
        with self._call_lock:
            status = self._lib.fill_pixel_buffer_at_time(
                self._open_ctx(), time_us, address, width, height, stride, ctypes.byref(pts))
        if status == 0:
            if not self._pictured:
                self._pictured = True
            return pts.value, pixels
        if not self._pictured and self._state == "decoding":
            self._raise_if_no_picture_comes()
        return None

    def _raise_if_no_picture_comes(self):
        # Asked once per clip, and only until a picture has come: a clip that plays pays nothing.
        if self._no_picture is None:
            self._no_picture = _reason(self.path)
        if self._no_picture:
            raise ClipError(self.path, self._no_picture)

    def _size(self, width, height):
        if width is None or height is None:
            info = self.info
            width = info.width if width is None else width
            height = info.height if height is None else height
        return _check_size(width, height)

    def _check_conversion(self, width, height):
        """Refuses, before the call, the sizes the library's converter would refuse, with the
        diagnosis's reason."""
        if (width, height) == self._checked_size:
            return
        info = self._info
        refusal = _size_refusal(info.width, info.height, width, height)
        if refusal:
            raise ValueError(refusal)
        self._checked_size = (width, height)


def _is_array(value):
    return numpy is not None and isinstance(value, numpy.ndarray)


def _check_size(width, height):
    """The size as the library's 32-bit arguments; its rules are the diagnosis's."""
    width, height = operator.index(width), operator.index(height)
    if not (-_INT32_MAX - 1 <= width <= _INT32_MAX and -_INT32_MAX - 1 <= height <= _INT32_MAX):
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
