"""Tests of bindings/python/morvel.py on real clips and the real library.

    python3 morvel_module_test.py FIXTURE_DIR [--without-numpy] [unittest options]

MORVEL_LIBRARY names the library under test. --without-numpy blocks NumPy's import, as on a
machine without python3-numpy (pictures then come into bytearrays passed as out); without the flag
NumPy must be installed.
"""
import ctypes
import os
import stat
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
BINDING_DIR = os.path.join(HERE, "..", "..", "bindings", "python")
# The portable library (FFmpeg inside, its av_log its own), as CTest says for that build.
FFMPEG_INSIDE = os.environ.get("MORVEL_FFMPEG_INSIDE") == "1"

if "--without-numpy" in sys.argv:
    sys.argv.remove("--without-numpy")
    sys.modules["numpy"] = None  # "import numpy" now raises ImportError
    WITH_NUMPY = False
else:
    WITH_NUMPY = True
FIXTURES = sys.argv.pop(1)
sys.path.insert(0, BINDING_DIR)
import morvel  # noqa: E402

if WITH_NUMPY:
    try:
        import numpy
    except ImportError:
        sys.exit("NumPy is missing: apt-get install python3-numpy (scripts/install-deps does)")

# quad_25fps.webm: 64x48, 25 fps, 2 s; red top-left, green top-right, blue bottom-left, white
# bottom-right. BGRA, within the encoder's error.
QUAD = os.path.join(FIXTURES, "quad_25fps.webm")
QUADRANTS = {(0, 0): (0, 0, 255, 255), (63, 0): (0, 255, 0, 255),
             (0, 47): (255, 0, 0, 255), (63, 47): (255, 255, 255, 255)}
FAILURE_CASES = os.path.join(HERE, "..", "bindings", "failure_cases.tsv")


def frame_at(clip, time_us, width=None, height=None):
    """clip.frame_at, into a bytearray asked for when NumPy is missing."""
    if WITH_NUMPY:
        return clip.frame_at(time_us, width, height)
    info = clip.info
    width = info.width if width is None else width
    height = info.height if height is None else height
    return clip.frame_at(time_us, width, height, out=bytearray(max(0, width * height * 4)))


def pixel(pixels, x, y, width):
    """The BGRA pixel at (x, y) of a NumPy array or a bytearray."""
    if WITH_NUMPY and isinstance(pixels, numpy.ndarray):
        return tuple(int(v) for v in pixels[y, x])
    at = (y * width + x) * 4
    return tuple(pixels[at:at + 4])


class PictureTest(unittest.TestCase):
    def assert_near(self, got, want, what):
        self.assertTrue(all(abs(g - w) <= 6 for g, w in zip(got, want)), f"{what}: {got}, not {want}")

    def assert_quadrants(self, pixels, width, height):
        for (x, y), want in QUADRANTS.items():
            self.assert_near(pixel(pixels, x * (width - 1) // 63, y * (height - 1) // 47, width), want,
                             f"pixel ({x}, {y})")


class ClipTest(PictureTest):
    def test_the_pixel_type_never_changes_in_silence(self):
        with morvel.Clip(QUAD) as clip:
            if WITH_NUMPY:
                self.assertIs(morvel.numpy, numpy, "NumPy is installed but the module does not use it")
                self.assertIsInstance(clip.frame_at(0)[1], numpy.ndarray)
            else:
                self.assertIsNone(morvel.numpy)
                with self.assertRaisesRegex(ImportError, "NumPy is not installed.*out=bytearray"):
                    clip.frame_at(0)
            self.assertIsInstance(clip.frame_at(0, out=bytearray(64 * 48 * 4))[1], bytearray)

    def test_info_holds_the_library_fields(self):
        with morvel.Clip(QUAD, start=False) as clip:
            info = clip.info
        self.assertEqual((info.duration, info.width, info.height, info.frame_rate_num),
                         (2000000, 64, 48, 25))
        with morvel.Clip(os.path.join(FIXTURES, "ntsc.webm"), start=False) as clip:
            self.assertEqual(clip.info.frame_rate_num, 30000)  # the numerator alone
        with morvel.Clip(os.path.join(FIXTURES, "no_duration.webm"), start=False) as clip:
            self.assertEqual(clip.info.duration, morvel.NO_DURATION)

    def test_frame_at_gives_the_frame_at_the_clip_size_or_another(self):
        with morvel.Clip(QUAD) as clip:
            for size, want_shape in [((None, None), (48, 64, 4)), ((32, 24), (24, 32, 4)),
                                     ((200, 100), (100, 200, 4))]:
                pts, pixels = frame_at(clip, 1_000_000, *size)
                self.assertEqual(pts, 1_000_000)
                height, width = want_shape[:2]
                if WITH_NUMPY:
                    self.assertEqual((pixels.shape, pixels.dtype), (want_shape, numpy.uint8))
                else:
                    self.assertIsInstance(pixels, bytearray)
                    self.assertEqual(len(pixels), width * height * 4)
                self.assert_quadrants(pixels, width, height)

    def test_alpha_comes_through(self):
        with morvel.Clip(os.path.join(FIXTURES, "alpha.webm")) as clip:
            _, pixels = frame_at(clip, 0)
        self.assertEqual(pixel(pixels, 8, 20, 64)[3], 255)
        self.assertEqual(pixel(pixels, 56, 20, 64)[3], 0)

    def test_none_when_no_picture_can_come(self):
        with morvel.Clip(QUAD, start=False) as clip:
            self.assertIsNone(frame_at(clip, 0), "before start")
            clip.start()
            clip.start()  # a second start while decoding runs does nothing
            self.assertIsNotNone(frame_at(clip, 0))
            self.assertIsNone(frame_at(clip, 10_000_000), "beyond the clip's last frame")
            clip.stop()
            self.assertIsNone(frame_at(clip, 0), "after stop")
            with self.assertRaisesRegex(RuntimeError, "stopped"):
                clip.start()  # a stopped clip does not decode again

    def test_a_clip_without_pictures_says_so_and_one_that_plays_asks_nothing(self):
        asked = []
        real = morvel._reason
        morvel._reason = lambda path: asked.append(path) or real(path)
        try:
            with tempfile.TemporaryDirectory() as folder:
                cut = os.path.join(folder, "cut.webm")
                with open(os.path.join(FIXTURES, "motion_30fps.webm"), "rb") as source:
                    with open(cut, "wb") as out:
                        out.write(source.read(3072))
                with morvel.Clip(cut) as clip:
                    for _ in range(3):
                        with self.assertRaisesRegex(morvel.ClipError, "gives no picture"):
                            frame_at(clip, 0)
            self.assertEqual(asked, [cut], "the diagnosis is asked once a clip")
            del asked[:]
            with morvel.Clip(QUAD) as clip:
                self.assertIsNotNone(frame_at(clip, 0))
                self.assertIsNone(frame_at(clip, 10_000_000), "beyond the clip's last frame")
            self.assertEqual(asked, [], "a clip that has given a picture asks no diagnosis")
            with morvel.Clip(QUAD) as clip:
                for _ in range(3):
                    self.assertIsNone(frame_at(clip, 10_000_000), "before any picture")
            self.assertEqual(asked, [QUAD])
        finally:
            morvel._reason = real

    def test_the_diagnosis_reads_no_pipe(self):
        # A FIFO's bytes are the library's, and opening one waits for a writer: the diagnosis
        # says nothing of it, at once.
        with tempfile.TemporaryDirectory() as folder:
            fifo = os.path.join(folder, "clip.webm")
            os.mkfifo(fifo)
            answers = []
            asker = threading.Thread(target=lambda: answers.append(
                (morvel._reason(fifo), morvel.Clip.first_frame_time.fget(
                    type("Named", (), {"path": fifo})()))), daemon=True)
            asker.start()
            asker.join(10)
            self.assertEqual(answers, [("", None)], "the diagnosis waited on a FIFO")

    def test_first_frame_time_is_the_streams_own(self):
        with morvel.Clip(QUAD, start=False) as clip:
            self.assertEqual(clip.first_frame_time, 0)
        with morvel.Clip(os.path.join(FIXTURES, "starts_at_10s.webm"), start=False) as clip:
            self.assertEqual(clip.first_frame_time, 10_000_000)

    def test_repr_names_the_clip_its_size_and_rate(self):
        clip = morvel.Clip(QUAD, start=False)
        self.assertEqual(repr(clip), f"<morvel.Clip {QUAD!r} 64x48, frame rate numerator 25, 2.000 s, open>")
        clip.start()
        self.assertTrue(repr(clip).endswith(", decoding>"), repr(clip))
        clip.close()
        self.assertTrue(repr(clip).endswith(", closed>"), repr(clip))

    def test_seek_moves_decoding(self):
        with morvel.Clip(QUAD) as clip:
            self.assertEqual(frame_at(clip, 0)[0], 0)
            clip.seek(1_500_000)
            self.assertEqual(frame_at(clip, 1_520_000)[0], 1_520_000)
            clip.seek(0.0)  # a float of whole microseconds is fine too
            self.assertEqual(frame_at(clip, 40_000.0)[0], 40_000)

    def test_close_ends_the_clip_and_may_repeat(self):
        clip = morvel.Clip(QUAD)
        with clip:
            self.assertFalse(clip.closed)
        self.assertTrue(clip.closed)
        clip.close()
        clip.stop()
        for call in (lambda: clip.frame_at(0), lambda: clip.seek(0), lambda: clip.info,
                     clip.start):
            with self.assertRaises(ValueError):
                call()

    def test_bad_names_and_times_are_refused(self):
        with self.assertRaises(ValueError):
            morvel.Clip(QUAD + "\0.txt")  # the library would open QUAD itself
        with self.assertRaises(ValueError):
            morvel.Clip(os.fsencode(FIXTURES) + b"/\xff.webm")  # no UTF-16 form
        with morvel.Clip(QUAD) as clip:
            for time_us, error in [(2**63, OverflowError), (float("nan"), ValueError), ("1", TypeError)]:
                with self.assertRaises(error, msg=repr(time_us)):
                    clip.frame_at(time_us)
            for size in [(0, 48), (64, -1), (2**29, 1), (100000, 100000)]:
                with self.assertRaises(ValueError, msg=repr(size)):
                    clip.frame_at(0, *size)

    def test_names_outside_ascii_and_as_bytes_open(self):
        with tempfile.TemporaryDirectory() as folder:
            name = os.path.join(folder, "échantillon-🎞.webm")
            shutil.copy(QUAD, name)
            for path in (name, os.fsencode(name)):
                with morvel.Clip(path, start=False) as clip:
                    self.assertEqual(clip.info.width, 64)


class FailureTableTest(unittest.TestCase):
    """The failures of tests/bindings/failure_cases.tsv, which the player's and the C# binding's
    tests run too."""

    ERRORS = {"missing": FileNotFoundError, "folder": IsADirectoryError,
              "unreadable": PermissionError, "clip": morvel.ClipError, "size": ValueError}

    def run_case(self, call, target):
        if call == "open":
            morvel.Clip(target).close()
        elif call == "frame":
            path, size = target.split(" ")
            width, height = (int(n) for n in size.split("x"))
            with morvel.Clip(path) as clip:
                self.assertIsNotNone(clip.frame_at(0, width, height, out=bytearray(width * height * 4)))
        else:
            try:
                morvel.set_log_file(target)
            finally:
                morvel.set_log_file(None)

    def test_each_failure_has_its_category_and_says_why(self):
        with open(FAILURE_CASES) as table:
            rows = [line.rstrip("\n").split("\t") for line in table if line.strip() and line[0] != "#"]
        self.assertGreaterEqual(len(rows), 10)
        with tempfile.TemporaryDirectory() as folder:
            open(os.path.join(folder, "empty.webm"), "wb").close()
            unreadable = os.path.join(folder, "unreadable.webm")
            shutil.copy(QUAD, unreadable)
            os.chmod(unreadable, 0)
            with open(os.path.join(FIXTURES, "motion_30fps.webm"), "rb") as source:
                with open(os.path.join(folder, "cut_3k.webm"), "wb") as cut:
                    cut.write(source.read(3072))
            for case, call, target, category, text in rows:
                target = target.replace("@FIX", FIXTURES).replace("@TMP", folder)
                with self.subTest(case):
                    if category == "unreadable" and os.geteuid() == 0:
                        continue  # root reads any file
                    if category == "ok":
                        self.run_case(call, target)
                        continue
                    with self.assertRaises(self.ERRORS[category]) as caught:
                        self.run_case(call, target)
                    self.assertIn(text, str(caught.exception))
                    if category == "clip":
                        self.assertEqual(caught.exception.path, target.split(" ")[0])

    def test_every_open_failure_is_still_an_os_error(self):
        # As before ClipError came: a host's "except OSError" around an open still catches all.
        self.assertTrue(issubclass(morvel.ClipError, OSError))


class WithoutDiagnosisTest(unittest.TestCase):
    """Without the diagnosis library the module still plays, and says only what it can."""

    def test_reasons_fall_back_and_sizes_are_left_to_the_library(self):
        code = ("import sys; sys.path.insert(0, {binding!r}); import morvel\n"
                "try: morvel.Clip({vp9!r})\n"
                "except morvel.ClipError as error: print(error.reason)\n"
                "clip = morvel.Clip({motion!r}); print(clip.first_frame_time)\n"
                "print(clip.frame_at(0, 1, 100000, out=bytearray(400000)))\n"
                "print(clip.frame_at(0, out=bytearray(320 * 240 * 4))[0])").format(
                    binding=BINDING_DIR, vp9=os.path.join(FIXTURES, "vp9.webm"),
                    motion=os.path.join(FIXTURES, "motion_30fps.webm"))
        env = dict(os.environ, MORVEL_DIAGNOSIS_LIBRARY=os.path.join(FIXTURES, "no_such_library.so"))
        run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout.splitlines(), [
            "the library cannot open it as a VP8 clip (its log line names the step)", "None", "None",
            "0"])


class QuietTest(unittest.TestCase):
    """A clip that plays writes nothing on stderr; FFmpeg's lines come back with one call."""

    PLAY = ("import sys; sys.path.insert(0, {binding!r}); import morvel; {before}"
            "clip = morvel.Clip({clip!r}); clip.frame_at(0, out=bytearray(64 * 48 * 4)); clip.close(); "
            "morvel.Clip({clip!r}).close()")

    def stderr_of(self, before=""):
        code = self.PLAY.format(binding=BINDING_DIR, clip=QUAD, before=before)
        run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stderr)
        return run.stderr

    def test_playing_is_quiet_and_ffmpegs_lines_can_come_back(self):
        self.assertEqual(self.stderr_of(), "")
        if FFMPEG_INSIDE:
            # The portable library's FFmpeg is its own: no level to reach, nothing on stderr.
            self.assertEqual(
                self.stderr_of("assert not morvel.set_ffmpeg_log_level(morvel.FFMPEG_LOG_INFO); "), "")
            return
        self.assertIn("[libvpx @ ",
                      self.stderr_of("assert morvel.set_ffmpeg_log_level(morvel.FFMPEG_LOG_INFO); "))

    @unittest.skipIf(FFMPEG_INSIDE, "the portable library exports no FFmpeg function to set a level with")
    def test_a_level_the_host_chose_is_kept(self):
        # The host lowered FFmpeg's level to errors before loading the library: the module
        # leaves it so, and the library's failure line still reaches stderr.
        # Through the library's handle, as the module reaches FFmpeg: the FFmpeg it loaded.
        code = ("import ctypes, os, sys; sys.path.insert(0, {binding!r}); "
                "ctypes.CDLL(os.environ['MORVEL_LIBRARY']).av_log_set_level(16); import morvel\n"
                "try: morvel.Clip({clip!r})\nexcept morvel.ClipError: pass").format(
                    binding=BINDING_DIR, clip=os.path.join(FIXTURES, "vp9.webm"))
        run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("Could not open codec", run.stderr)


class ReusedBufferTest(PictureTest):
    """A buffer the caller passes is filled in place, and only when it fits exactly."""

    def test_a_reused_buffer_is_filled_and_returned(self):
        with morvel.Clip(QUAD) as clip:
            out = numpy.zeros((48, 64, 4), numpy.uint8) if WITH_NUMPY else bytearray(64 * 48 * 4)
            for time_us in (0, 40_000):
                pts, pixels = clip.frame_at(time_us, out=out) if WITH_NUMPY else \
                    clip.frame_at(time_us, 64, 48, out=out)
                self.assertIs(pixels, out)
                self.assertEqual(pts, time_us)
                self.assert_quadrants(out, 64, 48)
            if not WITH_NUMPY:  # the clip's size is the default for a plain buffer too
                self.assertIs(clip.frame_at(0, out=out)[1], out)

    def test_nothing_is_written_when_no_picture_comes(self):
        with morvel.Clip(QUAD) as clip:
            out = bytearray(b"\x07" * (64 * 48 * 4))
            self.assertIsNone(clip.frame_at(10_000_000, out=out))
            self.assertEqual(out, bytearray(b"\x07" * (64 * 48 * 4)))

    def test_buffers_that_do_not_fit_are_refused_untouched(self):
        cases = [bytearray(64 * 48 * 4 - 1), bytearray(64 * 48 * 4 + 4), bytes(64 * 48 * 4),
                 memoryview(bytearray(2 * 64 * 48 * 4))[::2]]
        if WITH_NUMPY:
            read_only = numpy.full((48, 64, 4), 7, numpy.uint8)
            read_only.flags.writeable = False
            cases += [numpy.full((48, 64, 4), 7, numpy.uint16), numpy.full((48, 64, 3), 7, numpy.uint8),
                      numpy.full((48 * 64 * 4,), 7, numpy.uint8), numpy.full((48, 128, 4), 7, numpy.uint8)[:, ::2],
                      numpy.full((48, 64, 8), 7, numpy.uint8)[:, :, ::2], read_only]
        with morvel.Clip(QUAD) as clip:
            for out in cases:
                before = memoryview(out).tobytes()
                with self.assertRaises(ValueError, msg=f"{type(out).__name__} {getattr(out, 'shape', '')}"):
                    clip.frame_at(0, out=out)
                self.assertEqual(memoryview(out).tobytes(), before)

    @unittest.skipUnless(WITH_NUMPY, "NumPy views")
    def test_an_array_must_match_the_size_asked_for(self):
        with morvel.Clip(QUAD) as clip:
            out = numpy.zeros((48, 64, 4), numpy.uint8)
            for size in [(32, 48), (64, 24), (32, None)]:
                with self.assertRaises(ValueError, msg=repr(size)):
                    clip.frame_at(0, *size, out=out)
            self.assertEqual(clip.frame_at(0, 64, 48, out=out)[0], 0)

    @unittest.skipUnless(WITH_NUMPY, "NumPy views")
    def test_views_with_spaced_or_bottom_up_rows_stay_inside_their_pixels(self):
        with morvel.Clip(QUAD) as clip:
            for flip in (False, True):
                canvas = numpy.full((100, 200, 4), 7, numpy.uint8)
                view = canvas[10:58, 20:84]
                if flip:
                    view = view[::-1]  # row 0 is the canvas's row 57: a bottom-up picture
                self.assertIs(clip.frame_at(0, out=view)[1], view)
                self.assert_quadrants(view, 64, 48)
                outside = numpy.ones(canvas.shape[:2], bool)
                outside[10:58, 20:84] = False
                self.assertTrue((canvas[outside] == 7).all(), "a pixel outside the view was written")
            column = numpy.zeros((48, 1, 4), numpy.uint8)  # an axis of length 1 has any stride
            self.assertEqual(clip.frame_at(0, out=column)[1].shape, (48, 1, 4))


class ThreadsTest(unittest.TestCase):
    def test_close_from_another_thread_ends_a_waiting_frame_at(self):
        # A FIFO that holds the whole clip but never ends: a time beyond its frames waits.
        folder = tempfile.mkdtemp()
        fifo = os.path.join(folder, "clip.webm")
        os.mkfifo(fifo)
        writer = os.open(fifo, os.O_RDWR)  # read-write: opening waits for no reader
        try:
            with open(QUAD, "rb") as source:
                os.write(writer, source.read())
            clip = morvel.Clip(fifo)
            results = []
            # Daemon threads: a fault shows as a failure here, not as a test that never ends.
            waiter = threading.Thread(target=lambda: results.append(frame_at(clip, 60_000_000)),
                                      daemon=True)
            waiter.start()
            for _ in range(1000):  # until the call is under way
                if clip._call_lock.locked() or not waiter.is_alive():
                    break
                threading.Event().wait(0.005)
            closer = threading.Thread(target=clip.close, daemon=True)
            closer.start()
            closer.join(10)
            waiter.join(10)
            self.assertFalse(closer.is_alive() or waiter.is_alive(), "close waits for frame_at")
            self.assertEqual(results, [None])
            self.assertTrue(clip.closed)
        finally:
            os.close(writer)
            shutil.rmtree(folder)


class LogFileTest(unittest.TestCase):
    def test_lines_reach_the_log_file_until_it_is_turned_off(self):
        with tempfile.TemporaryDirectory() as folder:
            log_name = os.path.join(folder, "log.txt")
            with open(log_name, "w") as log:
                morvel.set_log_file(log)
            # The caller's file is closed: the library writes to its own duplicate.
            for name in ("first.webm", "second.webm", "third.webm"):
                with open(os.path.join(folder, name), "w") as text:
                    text.write("not a clip\n")
            with self.assertRaises(morvel.ClipError):
                morvel.Clip(os.path.join(folder, "first.webm"))
            morvel.set_log_file(log_name)  # a path: appended to
            with self.assertRaises(morvel.ClipError):
                morvel.Clip(os.path.join(folder, "second.webm"))
            morvel.set_log_file(None)
            with self.assertRaises(morvel.ClipError):
                morvel.Clip(os.path.join(folder, "third.webm"))
            with open(log_name) as log:
                text = log.read()
            self.assertIn("Failed to open " + os.path.join(folder, "first.webm"), text)
            self.assertIn("Failed to open " + os.path.join(folder, "second.webm"), text)
            self.assertNotIn("third", text)

    def test_a_file_not_open_for_writing_is_refused(self):
        with open(QUAD, "rb") as readable:
            with self.assertRaises(OSError):
                morvel.set_log_file(readable)
        morvel.set_log_file(None)


class FindingTheLibraryTest(unittest.TestCase):
    """MORVEL_LIBRARY first, then beside the module, then the system's search."""

    def where_loaded(self, module_dir, **env):
        environment = {k: v for k, v in os.environ.items() if k not in ("MORVEL_LIBRARY", "LD_LIBRARY_PATH")}
        environment.update(env)
        code = f"import sys; sys.path.insert(0, {module_dir!r}); import morvel; print(morvel.library_path())"
        run = subprocess.run([sys.executable, "-c", code], env=environment, capture_output=True, text=True)
        return run.returncode, run.stdout.strip(), run.stderr

    def test_the_three_places(self):
        library = os.environ["MORVEL_LIBRARY"]
        with tempfile.TemporaryDirectory() as folder:
            shutil.copy(os.path.join(BINDING_DIR, "morvel.py"), folder)
            beside = os.path.join(folder, "libMorvel.so.0")
            os.symlink(library, beside)
            self.assertEqual(self.where_loaded(folder)[1], beside)
            self.assertEqual(self.where_loaded(folder, MORVEL_LIBRARY=library)[1], library)
            os.remove(beside)
            self.assertEqual(self.where_loaded(folder, LD_LIBRARY_PATH=os.path.dirname(library))[1],
                             "libMorvel.so.0")
            status, _, error = self.where_loaded(folder, MORVEL_LIBRARY=os.path.join(folder, "none.so"))
            self.assertNotEqual(status, 0)
            self.assertIn("set MORVEL_LIBRARY to the path of libMorvel.so.0", error)


if __name__ == "__main__":
    unittest.main()
