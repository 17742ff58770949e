// The C# binding against the real library: struct layout, the library the runtime loaded, UTF-16
// names in and UTF-8 text out, the log file from a FileStream, every Fill form with its size
// checks, fills and seeks from several threads, and Stop and Dispose from a second thread while a
// Fill waits.
//   mono binding_test.exe QUAD_CLIP STALLED_FIFO STALLED_FIFO FAILURE_TABLE FIXTURE_DIR
//   mono binding_test.exe --ffmpeg-lines QUAD_CLIP    (plays with FFmpeg's lines back on)
// QUAD_CLIP: 64x48, 25 fps, 2 s; red, green, blue and white quadrants (tests/make_fixtures.sh).
// STALLED_FIFO: a FIFO holding the first part of a 320x240 30 fps clip, whose writer stays silent.
using System;
using System.Collections.Generic;
using System.IO;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;
using Morvel;

static class BindingTest
{
    static int failures;

    static void Check(bool condition, string what)
    {
        if (!condition)
        {
            Console.WriteLine("FAILED: " + what);
            ++failures;
        }
    }

    static void Throws<T>(Action action, string what) where T : Exception
    {
        try
        {
            action();
            Check(false, what + ": no " + typeof(T).Name);
        }
        catch (T)
        {
        }
    }

    static int Main(string[] args)
    {
        if (args[0] == "--ffmpeg-lines")
        {
            // The portable library keeps its FFmpeg to itself: no level to reach there.
            bool inside = Environment.GetEnvironmentVariable("MORVEL_FFMPEG_INSIDE") == "1";
            Check(Library.SetFFmpegLogLevel(Library.FFmpegLogInfo) != inside,
                  inside ? "FFmpeg inside the library is out of reach" : "FFmpeg's level is reachable");
            Clip.Open(args[1]).Dispose();
            return failures;
        }
        string quad = args[0];
        string dir = Path.Combine(Path.GetTempPath(), "morvel_cs_" + Guid.NewGuid().ToString("N"));
        Directory.CreateDirectory(dir);
        try
        {
            Layout();
            Names();
            LogFile(dir);
            Fills(quad);
            FillsAndSeeksFromSeveralThreads(quad, dir);
            StopAndDisposeWhileAFillWaits(args[1], args[2]);
            FailureTable(args[3], args[4], dir);
            NoPicture(quad, args[4], dir);
            Console.WriteLine("library: " + LoadedLibrary());
        }
        catch (Exception e)
        {
            Console.WriteLine("FAILED: " + e);
            ++failures;
        }
        finally
        {
            Directory.Delete(dir, true);
        }
        Console.WriteLine(failures == 0 ? "binding test passed" : failures + " checks failed");
        return failures == 0 ? 0 : 1;
    }

    // As in C: int64 at 0, three int32 at 8, 12, 16, padded to 24.
    static void Layout()
    {
        Check(Marshal.SizeOf(typeof(ClipInfo)) == 24, "ClipInfo is 24 bytes");
        Check((int)Marshal.OffsetOf(typeof(ClipInfo), "DurationUs") == 0, "DurationUs at 0");
        Check((int)Marshal.OffsetOf(typeof(ClipInfo), "Width") == 8, "Width at 8");
        Check((int)Marshal.OffsetOf(typeof(ClipInfo), "Height") == 12, "Height at 12");
        Check((int)Marshal.OffsetOf(typeof(ClipInfo), "FrameRateNumerator") == 16, "FrameRateNumerator at 16");
    }

    // A character beyond the 16-bit range travels as a surrogate pair and comes back as 4 bytes.
    static void Names()
    {
        const string name = "clip-é-🎞.webm";
        Check(Library.SetFileName(name) == Encoding.UTF8.GetByteCount(name) + 1, "SetFileName counts UTF-8 bytes");
        Check(Library.FileName == name, "g_filename holds '" + Library.FileName + "'");
        Check(Library.SetFileName(new string('x', 1024)) == 0, "a name of 1024 bytes and its zero is refused");
        Check(Library.FileName == name, "a refused name leaves g_filename as it was");
    }

    static void LogFile(string dir)
    {
        string logPath = Path.Combine(dir, "log.txt");
        string notAClip = Path.Combine(dir, "kein-Clip-ÄÖ-日本.webm");
        File.WriteAllText(notAClip, "text, not a clip\n");
        using (var readOnly = new FileStream(notAClip, FileMode.Open, FileAccess.Read))
            Check(!Library.SetLogFile(readOnly), "a stream open for reading is refused");
        using (var log = new FileStream(logPath, FileMode.Create, FileAccess.Write))
        {
            Check(Library.SetLogFile(log), "a writable FileStream is accepted");
            Check(Library.LogFileValue > 2, "hd_file_log holds a descriptor of the stream's file: " + Library.LogFileValue);
            Throws<IOException>(() => Clip.Open(notAClip), "opening a text file");
            Throws<FileNotFoundException>(() => Clip.Open(Path.Combine(dir, "missing.webm")), "opening a missing file");
            Library.StopTimeMeasure(Library.StartTimeMeasure(), "étiquette");
        }
        // The stream is disposed, but the library writes to a descriptor of its own: lines keep arriving.
        Library.StopTimeMeasure(Library.StartTimeMeasure(), "after dispose");
        Check(Library.SetLogFile(null) && Library.LogFileValue == 0, "SetLogFile(null) turns it off");
        Library.StopTimeMeasure(Library.StartTimeMeasure(), "not in the file");

        string[] lines = File.ReadAllLines(logPath, Encoding.UTF8);
        // The portable library writes its FFmpeg's own warnings to the file too: the library's lines are counted.
        if (Environment.GetEnvironmentVariable("MORVEL_FFMPEG_INSIDE") == "1")
            lines = Array.FindAll(lines, line => !line.StartsWith("FFmpeg ") && !line.Contains(" times: FFmpeg "));
        Check(lines.Length == 3, "three lines in the log file, not " + lines.Length);
        if (lines.Length == 3)
        {
            Check(lines[0] == "Failed to open " + notAClip, "the failure line names the clip in UTF-8: " + lines[0]);
            Check(lines[1].StartsWith("étiquette:") && lines[1].EndsWith("ms"), "the stopwatch line: " + lines[1]);
            Check(lines[2].StartsWith("after dispose:"), "the line after the stream's Dispose: " + lines[2]);
        }
    }

    static bool Near(byte[] p, int at, int b, int g, int r)
    {
        return Math.Abs(p[at] - b) <= 24 && Math.Abs(p[at + 1] - g) <= 24 && Math.Abs(p[at + 2] - r) <= 24 &&
               p[at + 3] == 255;
    }

    static void Fills(string quad)
    {
        using (Clip clip = Clip.Open(quad))
        {
            ClipInfo info = clip.Info;
            Check(info.Width == 64 && info.Height == 48 && info.FrameRateNumerator == 25 &&
                  info.DurationUs == 2000000, "ClipInfo: " + info);
            Check(clip.ToString() == "Clip " + quad + " (64x48, frame rate numerator 25, 2.000 s, decoding)",
                  "ToString names the clip, its size and rate: " + clip);
            clip.Start(); // Open started decoding: a second Start does nothing

            // byte[] with a stride wider than a row: the gap between rows is never written.
            const int stride = 64 * 4 + 12;
            var pixels = new byte[stride * 48];
            for (int i = 0; i < pixels.Length; ++i)
                pixels[i] = 0xAB;
            long pts;
            Check(clip.Fill(480000, pixels, 64, 48, stride, out pts) && pts == 480000, "byte[] fill at 0.48 s");
            Check(Near(pixels, 12 * stride + 16 * 4, 0, 0, 255), "top left is red");
            Check(Near(pixels, 12 * stride + 48 * 4, 0, 255, 0), "top right is green");
            Check(Near(pixels, 36 * stride + 16 * 4, 255, 0, 0), "bottom left is blue");
            Check(Near(pixels, 36 * stride + 48 * 4, 255, 255, 255), "bottom right is white");
            bool gapsUntouched = true;
            for (int row = 0; row < 47; ++row)
                for (int i = 64 * 4; i < stride; ++i)
                    gapsUntouched &= pixels[row * stride + i] == 0xAB;
            Check(gapsUntouched, "the bytes between rows are untouched");

            // Span over part of a bigger array, at half size.
            var big = new byte[100 + 32 * 24 * 4];
            Check(clip.Fill(520000, new Span<byte>(big, 100, 32 * 24 * 4), 32, 24, 32 * 4, out pts) && pts == 520000,
                  "Span fill at 0.52 s");
            Check(big[99] == 0 && Near(big, 100 + 6 * 128 + 8 * 4, 0, 0, 255), "the span's picture, and nothing before it");

            // Bottom up: the buffer's first row holds the picture's last.
            Check(clip.Fill(560000, pixels, 64, 48, -stride, out pts) && pts == 560000, "bottom-up fill at 0.56 s");
            Check(Near(pixels, 4 * stride + 16 * 4, 255, 0, 0), "bottom-up: blue in the buffer's top rows");
            Check(Near(pixels, 44 * stride + 16 * 4, 0, 0, 255), "bottom-up: red in the buffer's bottom rows");

            // Native memory, after a seek back.
            clip.Seek(0);
            IntPtr native = Marshal.AllocHGlobal(64 * 48 * 4);
            try
            {
                Check(clip.Fill(40000, native, 64 * 48 * 4, 64, 48, 256, out pts) && pts == 40000,
                      "IntPtr fill at 0.04 s after a seek to 0");
                var copy = new byte[64 * 48 * 4];
                Marshal.Copy(native, copy, 0, copy.Length);
                Check(Near(copy, 36 * 256 + 48 * 4, 255, 255, 255), "white in native memory");
            }
            finally
            {
                Marshal.FreeHGlobal(native);
            }

            // Sizes that would let the library write outside the buffer, or FFmpeg abort, are
            // refused before the call.
            Throws<ArgumentException>(() => clip.Fill(80000, new byte[64 * 48 * 4 - 1], 64, 48, out pts),
                                      "a buffer one byte short");
            Throws<ArgumentOutOfRangeException>(() => clip.Fill(80000, new byte[100000], 64, 48, 255, out pts),
                                                "a stride below 4 * width");
            Throws<ArgumentOutOfRangeException>(() => clip.Fill(80000, new byte[16], 0, 1, out pts), "a width of 0");
            Throws<ArgumentException>(() => clip.Fill(80000, IntPtr.Zero + 64, long.MaxValue, 100000, 100000, 400000, out pts),
                                      "a picture beyond 2 GiB");
            Check(clip.Fill(80000, pixels, 64, 48, stride, out pts) && pts == 80000, "a fill after the refusals");
        }
    }

    // The failures of tests/bindings/failure_cases.tsv, which the player's and the Python module's
    // tests run too.
    static readonly Dictionary<string, Type[]> errors = new Dictionary<string, Type[]>
    {
        { "missing", new[] { typeof(FileNotFoundException), typeof(DirectoryNotFoundException) } },
        { "folder", new[] { typeof(UnauthorizedAccessException) } },
        { "unreadable", new[] { typeof(UnauthorizedAccessException) } },
        { "clip", new[] { typeof(ClipException) } },
        { "size", new[] { typeof(ArgumentException) } },
    };

    static void RunCase(string call, string target)
    {
        if (call == "open")
        {
            Clip.Open(target).Dispose();
        }
        else if (call == "frame")
        {
            string[] parts = target.Split(' ');
            string[] size = parts[1].Split('x');
            int width = int.Parse(size[0]), height = int.Parse(size[1]);
            using (Clip clip = Clip.Open(parts[0]))
            {
                long pts;
                Check(clip.Fill(0, new byte[Math.Max(1, width * height * 4)], width, height, out pts),
                      "a picture at " + parts[1]);
            }
        }
        else
        {
            try
            {
                Library.SetLogFilePath(target);
            }
            finally
            {
                Library.SetLogFile(null);
            }
        }
    }

    [DllImport("libc.so.6")]
    static extern uint geteuid();

    [DllImport("libc.so.6")]
    static extern int chmod(string path, uint mode);

    static void FailureTable(string table, string fixtures, string parent)
    {
        string tmp = Path.Combine(parent, "table");
        Directory.CreateDirectory(tmp);
        File.WriteAllBytes(Path.Combine(tmp, "empty.webm"), new byte[0]);
        string unreadable = Path.Combine(tmp, "unreadable.webm");
        File.WriteAllText(unreadable, "unreadable");
        chmod(unreadable, 0);
        byte[] motion = File.ReadAllBytes(Path.Combine(fixtures, "motion_30fps.webm"));
        Array.Resize(ref motion, 3072);
        File.WriteAllBytes(Path.Combine(tmp, "cut_3k.webm"), motion);
        int rows = 0;
        foreach (string line in File.ReadAllLines(table))
        {
            if (line.Length == 0 || line[0] == '#')
                continue;
            ++rows;
            string[] f = line.Split('\t');
            string name = f[0], call = f[1], category = f[3], text = f[4];
            string target = f[2].Replace("@FIX", fixtures).Replace("@TMP", tmp);
            if (category == "unreadable" && geteuid() == 0)
                continue; // root reads any file
            Exception caught = null;
            try
            {
                RunCase(call, target);
            }
            catch (Exception e)
            {
                caught = e;
            }
            if (category == "ok")
            {
                Check(caught == null, name + ": " + caught);
                continue;
            }
            Check(caught != null && Array.Exists(errors[category], type => type.IsInstanceOfType(caught)),
                  name + ": " + category + " wanted, not " + (caught == null ? "no error" : caught.GetType().Name));
            if (caught == null)
                continue;
            Check(caught.Message.Contains(text), name + ": '" + text + "' not in: " + caught.Message);
            var clipError = caught as ClipException;
            if (clipError != null)
                Check(clipError.FilePath == target.Split(' ')[0], name + ": the error names " + clipError.FilePath);
        }
        Check(rows >= 10, "the failure table has " + rows + " rows");
    }

    // A clip that gives no picture at all says so on every Fill; one that plays says nothing once
    // a picture has come, and a Fill beyond its frames is false, as before.
    static void NoPicture(string quad, string fixtures, string dir)
    {
        string cut = Path.Combine(dir, "cut.webm");
        byte[] motion = File.ReadAllBytes(Path.Combine(fixtures, "motion_30fps.webm"));
        Array.Resize(ref motion, 3072);
        File.WriteAllBytes(cut, motion);
        var pixels = new byte[320 * 240 * 4];
        long pts;
        using (Clip clip = Clip.Open(cut))
        {
            for (int i = 0; i < 3; ++i)
            {
                try
                {
                    clip.Fill(0, pixels, 320, 240, out pts);
                    Check(false, "a clip cut after 3 KB: no ClipException");
                }
                catch (ClipException e)
                {
                    Check(e.Reason.StartsWith("its VP8 video gives no picture"), "the reason: " + e.Reason);
                }
            }
        }
        using (Clip clip = Clip.Open(quad))
        {
            Check(clip.FirstFrameTimeUs == 0, "the first frame's time: " + clip.FirstFrameTimeUs);
            Check(clip.Fill(0, pixels, 64, 48, out pts), "a picture of the clip that plays");
            Check(!clip.Fill(10000000, pixels, 64, 48, out pts), "no picture beyond the clip's frames");
        }
        using (Clip clip = Clip.Open(Path.Combine(fixtures, "starts_at_10s.webm"), false))
            Check(clip.FirstFrameTimeUs == 10000000, "the first frame's time: " + clip.FirstFrameTimeUs);
    }

    // An async host: fills and seeks on one clip from several threads at once. Clip takes them
    // one at a time, so the library never sees two at once: every Fill of a time the clip has
    // succeeds, and the library never logs an overlap.
    static void FillsAndSeeksFromSeveralThreads(string quad, string dir)
    {
        string logPath = Path.Combine(dir, "threads.log");
        int failed = 0;
        using (var log = new FileStream(logPath, FileMode.Create, FileAccess.Write))
        using (Clip clip = Clip.Open(quad))
        {
            Check(Library.SetLogFile(log), "the log file for the threads");
            clip.Start();
            var hosts = new List<Thread>();
            for (int t = 0; t < 3; ++t)
            {
                bool seeks = t == 0;
                var host = new Thread(() =>
                {
                    var pixels = new byte[64 * 48 * 4];
                    long pts;
                    for (int i = 0; i < 300; ++i)
                    {
                        if (seeks && i % 30 == 0)
                            clip.Seek(480000);
                        if (!clip.Fill(480000, pixels, 64, 48, out pts) || pts != 480000)
                            Interlocked.Increment(ref failed);
                    }
                });
                hosts.Add(host);
                host.Start();
            }
            foreach (Thread host in hosts)
                Check(host.Join(60000), "a host thread ends");
            Library.SetLogFile(null);
        }
        Check(failed == 0, failed + " of 900 fills from three threads failed");
        string text = File.ReadAllText(logPath, Encoding.UTF8);
        Check(!text.Contains("overlapped"), "the library saw overlapping calls: " + text);
    }

    // The FIFO's writer stalls partway: once the frames there are have been served, the next Fill
    // waits for data that does not come, until another thread stops the clip or disposes of it.
    static void StopAndDisposeWhileAFillWaits(string stalledForStop, string stalledForDispose)
    {
        foreach (bool dispose in new[] { false, true })
        {
            string how = dispose ? "Dispose" : "Stop";
            Clip clip = Clip.Open(dispose ? stalledForDispose : stalledForStop);
            clip.Start();
            int served = 0;
            bool lastFilled = true;
            var filler = new Thread(() =>
            {
                var pixels = new byte[320 * 240 * 4];
                long pts;
                for (int i = 0; i < 60 && lastFilled; ++i)
                {
                    lastFilled = clip.Fill(i * 1000000L / 30, pixels, 320, 240, out pts);
                    if (lastFilled)
                        ++served;
                }
            });
            filler.Start();
            // The frames there are take milliseconds; by then the Fill most likely waits. Either
            // way it must return false once the clip is stopped.
            Thread.Sleep(500);
            if (dispose)
                clip.Dispose();
            else
                clip.Stop();
            Check(filler.Join(60000), how + " ends a waiting Fill");
            Check(!lastFilled, how + ": the last Fill returns false");
            Check(served > 2 && served < 60, how + ": " + served + " frames came through the stalled FIFO");
            Check(dispose == clip.IsClosed, how + ": closed only after Dispose");
            long after;
            var more = new byte[320 * 240 * 4];
            if (dispose)
                Throws<ObjectDisposedException>(() => clip.Fill(0, more, 320, 240, out after), "Fill after Dispose");
            else
                Check(!clip.Fill(0, more, 320, 240, out after), "Fill after Stop returns false");
            clip.Dispose();
        }
    }

    // The file the runtime loaded the library from, as the process's memory map shows it.
    static string LoadedLibrary()
    {
        var found = new List<string>();
        foreach (string line in File.ReadAllLines("/proc/self/maps"))
        {
            int slash = line.IndexOf('/');
            if (slash >= 0 && line.Contains("libMorvel.so") && !found.Contains(line.Substring(slash)))
                found.Add(line.Substring(slash));
        }
        return string.Join(" ", found);
    }
}
