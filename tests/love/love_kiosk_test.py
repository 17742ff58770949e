#!/usr/bin/env python3
"""Runs the LÖVE kiosk example headless under Xvfb with Mesa's software rendering and checks its
screenshots: the clip's colours in the right channels, the scene where the clip is transparent,
straight alpha blended without fringes, and the frame that each step's time asked for. Then the
library found beside the game, and the answers to a clip or a library that is not there.

usage: love_kiosk_test.py GAME_DIR LIBRARY CODED_CLIP [--sanitized]

CODED_CLIP is the fixture coded_frames_alpha.webm (tests/make_fixtures.sh): 64x48, 25 fps, 2.4 s;
opaque red top left, transparent top right, white at alpha 128 bottom right, and bottom left two
boxes that code the frame number n in primaries (bit 0 red, 1 green, 2 blue): n mod 8, n / 8.
"""
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile

CLIP_W, CLIP_H = 64, 48
TIME_FACTOR = int(os.environ.get("MORVEL_TIME_FACTOR", "1"))
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
    return condition


def skip(reason):
    print("SKIPPED: " + reason)
    sys.exit(77)


def start_xvfb():
    """Starts Xvfb on a display it picks itself; returns (process, ":N")."""
    read_end, write_end = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
        pass_fds=(write_end,), stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    while select.select([read_end], [], [], 10 * TIME_FACTOR)[0]:
        c = os.read(read_end, 1)
        if not c or c == b"\n":
            break
        number += c
    os.close(read_end)
    if not number:
        server.kill()
        server.wait()
        sys.exit("FAILED: Xvfb gave no display number")
    return server, ":" + number.decode()


def run_love(game, args, env):
    try:
        return subprocess.run(["love", game] + args, env=env, capture_output=True, text=True,
                              timeout=60 * TIME_FACTOR)
    except subprocess.TimeoutExpired as e:
        sys.exit(f"FAILED: love {' '.join(args)} did not end; stdout:\n{e.stdout}")


def read_rgba(png):
    """The screenshot's pixels, decoded by ffmpeg: (width, height, bytes of RGBA rows)."""
    probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=width,height",
                            "-of", "csv=p=0", png], capture_output=True, text=True, check=True)
    width, height = (int(v) for v in probe.stdout.strip().split(","))
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", png, "-f", "rawvideo", "-pix_fmt", "rgba",
                          "-"], capture_output=True, check=True).stdout
    return width, height, raw


class Shot:
    def __init__(self, png, x, y, w, h):
        self.width, self.height, self.raw = read_rgba(png)
        self.x, self.y, self.w, self.h = x, y, w, h

    def at(self, sx, sy):
        i = (sy * self.width + sx) * 4
        return tuple(self.raw[i:i + 3])

    def clip_to_screen(self, cx, cy):
        return (self.x + int((cx + 0.5) * self.w / CLIP_W), self.y + int((cy + 0.5) * self.h / CLIP_H))

    def clip(self, cx, cy):
        return self.at(*self.clip_to_screen(cx, cy))


def near(a, b, tolerance):
    return all(abs(p - q) <= tolerance for p, q in zip(a, b))


def frame_code(rgb):
    """The 3-bit code of a box (bit 0 red, 1 green, 2 blue), or None when a channel is neither
    on nor off."""
    bits = [1 if c > 200 else 0 if c < 55 else None for c in rgb]
    if None in bits:
        return None
    return bits[0] + 2 * bits[1] + 4 * bits[2]


def check_shot(name, shot, frame):
    red = shot.clip(16, 12)
    check(near(red, (255, 0, 0), 14),
          f"{name}: the opaque red quarter is {red} on screen (blue {(0, 0, 255)} would be a "
          "channel swap)")
    # The wall beside the clip is the scene that must show where the clip is transparent.
    wall = shot.at(shot.x - 12, shot.y + shot.h // 4)
    hidden = shot.clip(48, 12)
    check(near(hidden, wall, 4),
          f"{name}: the transparent quarter is {hidden}, not the scene behind it {wall}")
    # White at alpha 128 over the wall: halfway between them.
    expected = tuple(round(w + (255 - w) * 128 / 255) for w in wall)
    half = shot.clip(48, 36)
    check(near(half, expected, 10),
          f"{name}: white at alpha 128 over the scene {wall} is {half}, not about {expected}")
    # Across the edge between the red and the transparent (green) quarter, the hidden green
    # must not bleed in: the green channel stays at the wall's.
    left, row = shot.clip_to_screen(28, 12)
    right, _ = shot.clip_to_screen(36, 12)
    greens = [shot.at(sx, row)[1] for sx in range(left, right + 1)]
    check(max(greens) <= wall[1] + 8,
          f"{name}: the transparent pixels' hidden green shows at the edge (green up to "
          f"{max(greens)}, the wall's is {wall[1]})")
    low, high = frame_code(shot.clip(8, 36)), frame_code(shot.clip(24, 36))
    shown = None if low is None or high is None else low + 8 * high
    check(shown == frame, f"{name}: the screen shows frame {shown} "
          f"(boxes {shot.clip(8, 36)} {shot.clip(24, 36)}), not frame {frame}")


def main():
    args = sys.argv[1:]
    sanitized = "--sanitized" in args
    if sanitized:
        args.remove("--sanitized")
    if len(args) != 3:
        sys.exit(__doc__)
    game, library, coded = (os.path.abspath(a) for a in args)
    if sanitized:
        skip("LuaJIT cannot load a library built with a sanitizer")
    if not shutil.which("love"):
        skip("love is not installed (scripts/install-deps installs it)")
    if not shutil.which("Xvfb"):
        skip("Xvfb is not installed (scripts/install-deps installs xvfb)")

    work = tempfile.mkdtemp(prefix="morvel_love_test.")
    server, display = start_xvfb()
    try:
        env = dict(os.environ, DISPLAY=display, LIBGL_ALWAYS_SOFTWARE="1",
                   MORVEL_LIBRARY=library)
        # Under a name outside ASCII, one character beyond the 16-bit range: the UTF-16 name.
        clip = os.path.join(work, "clip-é-🎞.webm")
        shutil.copy(coded, clip)
        shots = os.path.join(work, "shots")
        os.mkdir(shots)

        # Times, one past the end (it wraps), and keys through LÖVE's event queue: left from
        # 0.2 s goes back to 1.6 s (wrapped), right from there to 2.6 s, that is 0.2 s.
        steps = [("0.52", 13), ("1.24", 31), ("2.6", 5), ("left", 40), ("right", 5), ("home", 0),
                 ("right", 25)]
        run = run_love(game, [clip, "--capture", shots, "--steps", ",".join(s for s, _ in steps)],
                       env)
        if not check(run.returncode == 0, f"capture run: status {run.returncode}\n{run.stderr}"):
            return
        lines = re.findall(r"^capture (\d+): step (\S+), time [\d.]+ s, frame ([\d.]+) s, "
                           r"clip at (\d+),(\d+) (\d+)x(\d+), window \d+x\d+, (\S+)$",
                           run.stdout, re.M)
        check(len(lines) == len(steps), f"{len(lines)} captures for {len(steps)} steps:\n{run.stdout}")
        for (n, step, pts, x, y, w, h, png), (asked, frame) in zip(lines, steps):
            name = f"step {n} ({asked})"
            check(step == asked, f"{name}: the capture names step {step}")
            check(abs(float(pts) - frame * 0.04) < 0.0005,
                  f"{name}: the library gave the frame at {pts} s, not {frame * 0.04:.3f} s")
            check_shot(name, Shot(png, int(x), int(y), int(w), int(h)), frame)
        check(run.stdout.rstrip().endswith("clip freed"),
              f"the clip was not freed on quit:\n{run.stdout}")

        # Beside the game: a copy of the game folder with the library in it, no MORVEL_LIBRARY.
        beside = os.path.join(work, "kiosk")
        shutil.copytree(game, beside)
        shutil.copy(library, os.path.join(beside, "libMorvel.so.0"))
        plain = {k: v for k, v in env.items() if k not in ("MORVEL_LIBRARY", "LD_LIBRARY_PATH")}
        run = run_love(beside, [clip, "--capture", shots, "--steps", "0.52"], plain)
        check(run.returncode == 0 and
              f"library {beside}/libMorvel.so.0," in run.stdout,
              f"the library beside the game was not the one loaded: status {run.returncode}\n"
              f"{run.stdout}{run.stderr}")

        # What does not work ends with a status and a line on stderr, not on LÖVE's error screen.
        cases = [
            ("a missing clip", env, [os.path.join(work, "missing.webm")], 1, "cannot open"),
            ("a missing library", dict(env, MORVEL_LIBRARY=os.path.join(work, "nothing.so")),
             [clip], 1, "cannot load libMorvel.so.0"),
            ("an unknown option", env, [clip, "--fast"], 2, "unknown option --fast"),
        ]
        for what, case_env, case_args, status, message in cases:
            run = run_love(game, case_args, case_env)
            check(run.returncode == status and message in run.stderr,
                  f"{what}: status {run.returncode} (not {status}), stderr:\n{run.stderr}")
    finally:
        server.terminate()
        server.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
    if failures:
        print("FAILED:\n" + "\n".join(failures))
        sys.exit(1)
    print("love kiosk: channels, transparency, straight alpha and frames by time as asked")
