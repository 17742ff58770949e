// A C# host on the binding in bindings/csharp: plays a clip for two loops in real time, seeks once
// at the start of the second loop, prints what it showed, and sends the library's log lines to a
// file. Usage: csharp_host.exe CLIP LOG_FILE [SEEK_SECONDS (default 1)]
// The binding loads libMorvel.so.0 by name, through the system's search: from a build tree, run
// the host with LD_LIBRARY_PATH=build (or copy build/libMorvel.so.0 beside it); for a library
// installed under a prefix of your own (cmake --install build --prefix /opt/morvel), with
// LD_LIBRARY_PATH=/opt/morvel/lib. FFmpeg's own lines stay off stderr: the binding quiets them.
using System;
using System.Diagnostics;
using System.Globalization;
using System.IO;
using System.Threading;
using Morvel;

static class Program
{
    static int Main(string[] args)
    {
        if (args.Length < 2)
        {
            Console.Error.WriteLine("usage: csharp_host.exe CLIP LOG_FILE [SEEK_SECONDS]");
            return 2;
        }
        string path = args[0], logPath = args[1];
        long seekUs = (long)Math.Round(1e6 * (args.Length > 2 ? double.Parse(args[2], CultureInfo.InvariantCulture) : 1));

        using (var log = new FileStream(logPath, FileMode.Create, FileAccess.Write, FileShare.Read))
        {
            if (!Library.SetLogFile(log))
            {
                Console.Error.WriteLine("csharp_host: the library refused the log file");
                return 1;
            }
            int status = Play(path, seekUs);
            // A failure goes to the log file too, its name in UTF-8: a text file is no clip.
            string notAClip = Path.Combine(Path.GetDirectoryName(Path.GetFullPath(logPath)), "kein-Clip-ÄÖ-日本.webm");
            File.WriteAllText(notAClip, "text, not a clip\n");
            try
            {
                Clip.Open(notAClip).Dispose();
            }
            catch (IOException e)
            {
                Console.WriteLine("refused: " + e.Message);
            }
            File.Delete(notAClip);
            Library.SetLogFile(null);
            if (status != 0)
                return status;
        }
        foreach (string line in File.ReadAllLines(logPath))
            Console.WriteLine("log:     " + line);
        return 0;
    }

    static int Play(string path, long seekUs)
    {
        using (Clip clip = Clip.Open(path))
        {
            ClipInfo info = clip.Info;
            if (!info.HasDuration)
            {
                Console.Error.WriteLine("csharp_host: " + path + " states no duration");
                return 1;
            }
            // ClipInfo carries the rate's numerator only: numerators of 1000 and more are the
            // 1001-denominator rates (30000 for 29.97 fps).
            int rate = Math.Max(1, info.FrameRateNumerator);
            long period = rate >= 1000 ? 1001L * 1000000 / rate : 1000000L / rate;
            long frames = Math.Max(1, (info.DurationUs + period / 2) / period);
            long seekFrame = Math.Min(frames - 1, seekUs / period);
            Console.WriteLine("clip:    {0} ({1}x{2}, {3} frames of {4:0.000} s)", Path.GetFileName(path), info.Width,
                              info.Height, frames, period / 1e6);

            int stride = info.Width * 4;
            var pixels = new byte[stride * info.Height];
            long start = Library.StartTimeMeasure();
            clip.Start(); // Open started decoding already; a second Start does nothing
            var clock = Stopwatch.StartNew();
            long late = 0, elsewhere = 0, offset = 0;
            for (long k = 0; k < 2 * frames; ++k)
            {
                // Tick k is due k periods after the start, wherever the clip stands.
                long dueUs = k * period;
                long waitMs = (dueUs - ElapsedUs(clock)) / 1000;
                if (waitMs > 0)
                    Thread.Sleep((int)waitMs);
                bool seek = k == frames;
                if (seek)
                {
                    offset = seekFrame - k % frames;
                    clip.Seek(seekFrame * period);
                }
                long asked = ((k + offset) % frames + frames) % frames * period;
                long shown;
                if (!clip.Fill(asked, pixels, info.Width, info.Height, stride, out shown))
                {
                    Console.Error.WriteLine("csharp_host: no picture for {0:0.000} s", asked / 1e6);
                    return 1;
                }
                if (ElapsedUs(clock) - dueUs > period / 2)
                    ++late;
                if (shown != asked)
                    ++elsewhere;
                if (seek)
                    Console.WriteLine("seek:    to {0:0.000} s at the start of loop 2, showing the frame at {1:0.000} s",
                                      asked / 1e6, shown / 1e6);
                if (seek || k % (1000000 / period) == 0)
                {
                    int at = info.Height / 2 * stride + info.Width / 2 * 4;
                    Console.WriteLine("showed:  the frame at {0:0.000} s, centre pixel BGRA {1} {2} {3} {4}", shown / 1e6,
                                      pixels[at], pixels[at + 1], pixels[at + 2], pixels[at + 3]);
                }
            }
            double seconds = clock.Elapsed.TotalSeconds;
            clip.Stop();
            Library.StopTimeMeasure(start, "playback");
            Console.WriteLine("played:  {0} frames over 2 loops in {1:0.00} s, {2} late, {3} at another time than asked",
                              2 * frames, seconds, late, elsewhere);
        }
        return 0;
    }

    static long ElapsedUs(Stopwatch clock)
    {
        return clock.ElapsedTicks * 1000000 / Stopwatch.Frequency;
    }
}
