// libMorvel for C#: the C interface of morvel.h as P/Invoke declarations (NativeMethods), and a
// small wrapper over them: Clip (a SafeHandle that stops and frees its context), ClipInfo,
// ClipException, and Library (log file, FFmpeg's log level, file-name buffer, stopwatch).
//
// Errors: a missing clip path throws FileNotFoundException, a folder or an unreadable file
// UnauthorizedAccessException (as .NET's own File.Open does); a file that is there but does not
// play, ClipException, whose Reason says what the file is; so does a Fill, for a clip that opened
// but gives no picture at all (a VP8 file cut short). Values the library would refuse (a size)
// throw ArgumentException before the call, so a Fill that returns false means only that no
// picture could be had for that time. The reasons and the size rules come from
// libMorvelDiagnosis, the library's companion, loaded beside it (Diagnosis below); without it a
// ClipException says only that the library cannot open the file.
//
// Quiet by default: on Linux the binding lowers the process's FFmpeg log level to quiet, if it is
// still FFmpeg's default, before the first clip opens; Library.SetFFmpegLogLevel brings FFmpeg's
// lines back. That level is FFmpeg's own and process-wide: the host's own FFmpeg use shares it.
//
// Builds with Mono's mcs 6.8 and later (-langversion:7.2 or later) and with the .NET SDK (any
// C# 7.2 compiler). Define MORVEL_NO_SPAN where System.Span is missing (.NET Framework without
// System.Memory); the byte[] and IntPtr forms of Clip.Fill remain.
//
// The native library is imported as "libMorvel", the one name that both systems resolve:
// libMorvel.dll on Windows (FFmpeg inside it), libMorvel.so on Linux. A runtime
// install ships only libMorvel.so.0, which neither runtime tries by itself: on .NET (Core 3.0 and
// later) a DllImportResolver registered below loads it; on Mono, the dllmap in
// Morvel.Net.dll.config, which must lie beside the assembly that holds this file, maps the name.
#if NETCOREAPP3_0_OR_GREATER || NETCOREAPP3_0 || NETCOREAPP3_1 || NET5_0_OR_GREATER
#define MORVEL_DLLIMPORT_RESOLVER
#endif
using System;
using System.IO;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;
using Microsoft.Win32.SafeHandles;
#if MORVEL_DLLIMPORT_RESOLVER
using System.Reflection;
#endif

namespace Morvel
{
    /// <summary>The clip's description from query_info; laid out as the C struct (24 bytes).</summary>
    [StructLayout(LayoutKind.Sequential)]
    public readonly struct ClipInfo
    {
        /// <summary>Microseconds; long.MinValue when the container gives none.</summary>
        public readonly long DurationUs;
        public readonly int Width;
        public readonly int Height;
        /// <summary>Numerator of the average frame rate: 25 for 25/1, 30000 for 30000/1001.</summary>
        public readonly int FrameRateNumerator;

        public ClipInfo(long durationUs, int width, int height, int frameRateNumerator)
        {
            DurationUs = durationUs;
            Width = width;
            Height = height;
            FrameRateNumerator = frameRateNumerator;
        }

        public bool HasDuration { get { return DurationUs != long.MinValue; } }

        public override string ToString()
        {
            string length = HasDuration ? (DurationUs / 1e6).ToString("0.000") + " s" : "no duration";
            return Width + "x" + Height + ", rate numerator " + FrameRateNumerator + ", " + length;
        }
    }

    /// <summary>
    /// The functions of morvel.h, one for one (fill_pixel_buffer_at_time in three buffer forms).
    /// Names are UTF-16 (LPWStr). The calling convention is the C one (cdecl).
    /// </summary>
    public static class NativeMethods
    {
        public const string LibraryName = "libMorvel";

        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern IntPtr create_context([MarshalAs(UnmanagedType.LPWStr)] string path, int logFile);

        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int query_info(IntPtr ctx, out ClipInfo info);

        /// <summary>Frees *ctx and sets it to IntPtr.Zero.</summary>
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern void free_context(ref IntPtr ctx);

        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int start_decode(IntPtr ctx);

        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int stop_decode(IntPtr ctx);

        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int fill_pixel_buffer_at_time(IntPtr ctx, long timeUs, IntPtr buffer, int width,
                                                           int height, int stride, out long pts);

        /// <summary>A byte[] is pinned for the call and written in place.</summary>
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true,
                   EntryPoint = "fill_pixel_buffer_at_time")]
        public static extern int fill_pixel_buffer_at_time(IntPtr ctx, long timeUs, [In, Out] byte[] buffer,
                                                           int width, int height, int stride, out long pts);

        /// <summary>The first byte of a buffer by reference (a Span's), pinned for the call.</summary>
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true,
                   EntryPoint = "fill_pixel_buffer_at_time")]
        public static extern int fill_pixel_buffer_at_time(IntPtr ctx, long timeUs, ref byte buffer, int width,
                                                           int height, int stride, out long pts);

        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int seek_to_position(IntPtr ctx, long timeUs);

        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int set_hd_file_log(int value);

        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int set_filename([MarshalAs(UnmanagedType.LPWStr)] string name);

        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int start_time_measure(out long start);

        /// <summary>label: zero-terminated UTF-8 (Library.StopTimeMeasure makes it).</summary>
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern void stop_time_measure(long start, byte[] label);

#if MORVEL_DLLIMPORT_RESOLVER
        static IntPtr resolved;

        static NativeMethods()
        {
            try
            {
                NativeLibrary.SetDllImportResolver(typeof(NativeMethods).Assembly, Resolve);
            }
            catch (InvalidOperationException)
            {
                // The host registered a resolver of its own for this assembly; it decides.
            }
        }

        // Tries the name a runtime package installs before the runtime's own search for
        // libMorvel.so (or libMorvel.dll, which Windows finds unaided).
        static IntPtr Resolve(string name, Assembly assembly, DllImportSearchPath? searchPath)
        {
            if (name != LibraryName && name != Diagnosis.LibraryName)
                return IntPtr.Zero;
            string versioned = null;
            if (RuntimeInformation.IsOSPlatform(OSPlatform.Linux))
                versioned = name + ".so.0";
            else if (RuntimeInformation.IsOSPlatform(OSPlatform.OSX))
                versioned = name + ".0.dylib";
            IntPtr handle;
            if (versioned == null || !NativeLibrary.TryLoad(versioned, assembly, searchPath, out handle))
                return name == LibraryName ? resolved : IntPtr.Zero;
            if (name == LibraryName)
                resolved = handle;
            return handle;
        }

        internal static IntPtr FindExport(string symbol)
        {
            IntPtr library = resolved;
            if (library == IntPtr.Zero)
                library = NativeLibrary.Load(LibraryName, typeof(NativeMethods).Assembly, null);
            return NativeLibrary.GetExport(library, symbol);
        }
#else
        // Mono and .NET Framework have no NativeLibrary: the exported variables are found through
        // the platform's own loader, in the library that the calls above loaded.
        [DllImport("libdl.so.2", EntryPoint = "dlopen")]
        static extern IntPtr dlopen(string file, int mode);

        [DllImport("libdl.so.2", EntryPoint = "dlsym")]
        static extern IntPtr dlsym(IntPtr handle, string symbol);

        [DllImport("kernel32", EntryPoint = "GetModuleHandleW", CharSet = CharSet.Unicode)]
        static extern IntPtr GetModuleHandle(string module);

        [DllImport("kernel32", EntryPoint = "GetProcAddress", CharSet = CharSet.Ansi)]
        static extern IntPtr GetProcAddress(IntPtr module, string symbol);

        internal static IntPtr FindExport(string symbol)
        {
            long ignored;
            start_time_measure(out ignored); // loads the library if no call has yet
            if (RuntimeInformation.IsOSPlatform(OSPlatform.Windows))
                return GetProcAddress(GetModuleHandle("libMorvel.dll"), symbol);
            if (!RuntimeInformation.IsOSPlatform(OSPlatform.Linux))
                throw new PlatformNotSupportedException("the exported variables are found on Linux and Windows only");
            // RTLD_NOW | RTLD_NOLOAD: the loaded copy, whichever name it was loaded by (the
            // SONAME matches both).
            IntPtr library = dlopen("libMorvel.so.0", 2 | 4);
            if (library == IntPtr.Zero)
                throw new DllNotFoundException("libMorvel.so.0 is not loaded");
            return dlsym(library, symbol);
        }
#endif
    }

    /// <summary>A file that is there but that the library cannot play, or a clip that gives no
    /// picture at all. Reason says why, in the diagnosis's words ("the video is VP9, and only VP8
    /// plays", "no video stream (it holds audio flac)", "its VP8 video gives no picture: ...");
    /// FilePath names it.</summary>
    public sealed class ClipException : IOException
    {
        public string FilePath { get; private set; }
        public string Reason { get; private set; }

        public ClipException(string path, string reason) : base(path + " cannot be played: " + reason)
        {
            FilePath = path;
            Reason = reason;
        }
    }

    /// <summary>
    /// FFmpeg's log level, as the library loaded it. On Linux libMorvel is linked to the system's
    /// FFmpeg, and a symbol looked up through the library's handle is found in the libraries it
    /// depends on, so these reach the very FFmpeg the library uses, whatever its version. The
    /// Windows DLL carries its FFmpeg inside and exports none of it: there every call throws
    /// EntryPointNotFoundException, and the binding does without.
    /// </summary>
    static class FFmpeg
    {
        const string Lib = NativeMethods.LibraryName;
        const CallingConvention C = CallingConvention.Cdecl;
        public const int LogQuiet = -8, LogInfo = 32;

        [DllImport(Lib, CallingConvention = C, EntryPoint = "av_log_get_level")]
        public static extern int av_log_get_level();

        [DllImport(Lib, CallingConvention = C, EntryPoint = "av_log_set_level")]
        public static extern void av_log_set_level(int level);

        static readonly object levelLock = new object();
        static bool defaultChecked;

        /// <summary>Once: quiet, unless the host chose a level of its own.</summary>
        public static void QuietByDefault()
        {
            lock (levelLock)
            {
                if (defaultChecked)
                    return;
                defaultChecked = true;
                try
                {
                    if (av_log_get_level() == LogInfo)
                        av_log_set_level(LogQuiet);
                }
                catch (EntryPointNotFoundException)
                {
                }
            }
        }

        public static bool SetLogLevel(int level)
        {
            lock (levelLock)
            {
                defaultChecked = true;
                try
                {
                    av_log_set_level(level);
                    return true;
                }
                catch (EntryPointNotFoundException)
                {
                    return false;
                }
            }
        }
    }

    /// <summary>
    /// libMorvelDiagnosis, the library's companion: why a clip gives no picture, its first frame's
    /// time, and the sizes the library refuses, in the same words for every binding. Loaded beside
    /// libMorvel ("libMorvelDiagnosis": libMorvelDiagnosis.dll on Windows, libMorvelDiagnosis.so.0
    /// on Linux, as libMorvel is found); where it is not installed, every answer is null.
    /// </summary>
    static class Diagnosis
    {
        public const string LibraryName = "libMorvelDiagnosis";
        const CallingConvention C = CallingConvention.Cdecl;

        [DllImport(LibraryName, CallingConvention = C, ExactSpelling = true)]
        static extern int morvel_diagnosis_reason([MarshalAs(UnmanagedType.LPWStr)] string path, byte[] text,
                                                  int size);

        [DllImport(LibraryName, CallingConvention = C, ExactSpelling = true)]
        static extern long morvel_diagnosis_start_time([MarshalAs(UnmanagedType.LPWStr)] string path);

        [DllImport(LibraryName, CallingConvention = C, ExactSpelling = true)]
        static extern int morvel_diagnosis_size_refused(int srcWidth, int srcHeight, int width, int height,
                                                        byte[] text, int size);

        static bool missing;

        // The text a diagnosis call gives ("" for nothing to say), asked again with room enough if
        // it was cut; null where the library is not installed.
        static string Text(Func<byte[], int> call)
        {
            if (missing)
                return null;
            try
            {
                var text = new byte[512];
                int length = call(text);
                if (length >= text.Length)
                {
                    text = new byte[length + 1];
                    length = call(text);
                }
                return Encoding.UTF8.GetString(text, 0, Math.Min(length, text.Length - 1));
            }
            catch (DllNotFoundException)
            {
                missing = true;
            }
            catch (EntryPointNotFoundException)
            {
                missing = true;
            }
            return null;
        }

        /// <summary>Why the clip at path gives no picture; "" when it gives one, or for a pipe.</summary>
        public static string Reason(string path)
        {
            return Text(text => morvel_diagnosis_reason(path, text, text.Length));
        }

        /// <summary>Why the library refuses width x height for the clip; "" when it does not.</summary>
        public static string SizeRefusal(int srcWidth, int srcHeight, int width, int height)
        {
            return Text(text => morvel_diagnosis_size_refused(srcWidth, srcHeight, width, height, text,
                                                              text.Length));
        }

        /// <summary>The first video frame's time, in microseconds; null when there is none.</summary>
        public static long? StartTime(string path)
        {
            if (missing)
                return null;
            try
            {
                long time = morvel_diagnosis_start_time(path);
                return time == long.MinValue ? (long?)null : time;
            }
            catch (DllNotFoundException)
            {
                missing = true;
            }
            catch (EntryPointNotFoundException)
            {
                missing = true;
            }
            return null;
        }
    }

    /// <summary>
    /// One open clip. Open (which starts decoding), then Fill and Seek, from any threads: they are taken one at a
    /// time (an async host's calls never overlap in the library, whose calls on one clip must not).
    /// Stop may come from another thread while a Fill waits, which then returns false. Dispose
    /// stops decoding (so a waiting Fill returns) and frees the context once no call on it runs.
    /// </summary>
    public sealed class Clip : SafeHandle
    {
        ClipInfo info;
        string path;
        // Held across each Fill and Seek; Stop and Dispose do not take it, so they end a Fill
        // that waits.
        readonly object calls = new object();
        readonly object state = new object();
        bool started, stopped;
        long checkedSize = -1; // the last width and height the diagnosis accepted
        volatile bool pictured; // a Fill has given a picture
        string noPicture;       // the diagnosis's reason, once asked: "" when the clip plays

        Clip() : base(IntPtr.Zero, true)
        {
        }

        public override bool IsInvalid { get { return handle == IntPtr.Zero; } }

        /// <summary>The clip's description, read once when it was opened.</summary>
        public ClipInfo Info { get { return info; } }

        /// <summary>The path the clip was opened from.</summary>
        public string FilePath { get { return path; } }

        /// <summary>The time of the clip's first video frame in microseconds, on the library's time
        /// line (the stream's own times, which may start well after 0): where a loop begins again.
        /// Null when the diagnosis finds none or is not installed.</summary>
        public long? FirstFrameTimeUs { get { return Diagnosis.StartTime(path); } }

        /// <summary>
        /// Opens the clip file at path and, unless start is false, starts decoding (Start does it
        /// later). Throws FileNotFoundException for a missing file, UnauthorizedAccessException for
        /// a folder or an unreadable file, and ClipException for a file that does not play.
        /// </summary>
        public static Clip Open(string path, bool start = true)
        {
            CheckPath(path);
            FFmpeg.QuietByDefault();
            Clip clip = new Clip();
            clip.path = path;
            IntPtr ctx = NativeMethods.create_context(path, 0);
            if (ctx == IntPtr.Zero)
            {
                clip.Dispose();
                string reason = Diagnosis.Reason(path);
                throw new ClipException(path, string.IsNullOrEmpty(reason)
                                                  ? "the library cannot open it as a VP8 clip (its log line names the step)"
                                                  : reason);
            }
            clip.SetHandle(ctx);
            NativeMethods.query_info(ctx, out clip.info);
            if (start)
            {
                try
                {
                    clip.Start();
                }
                catch
                {
                    clip.Dispose();
                    throw;
                }
            }
            return clip;
        }

        [DllImport("libc.so.6", EntryPoint = "access", SetLastError = true)]
        static extern int access(byte[] path, int mode);

        // The platform's own errors for the path, as .NET's File.Open gives them.
        static void CheckPath(string path)
        {
            if (path == null)
                throw new ArgumentNullException("path");
            if (Directory.Exists(path))
                throw new UnauthorizedAccessException(path + " is a folder, not a clip file");
            if (!File.Exists(path))
                throw new FileNotFoundException("no clip file " + path, path);
            if (RuntimeInformation.IsOSPlatform(OSPlatform.Windows))
            {
                using (new FileStream(path, FileMode.Open, FileAccess.Read, FileShare.ReadWrite))
                {
                }
            }
            // A FIFO is not opened here, since that would wait for its writer: access() asks.
            else if (access(Encoding.UTF8.GetBytes(path + "\0"), 4 /* R_OK */) != 0)
                throw new UnauthorizedAccessException("cannot read " + path + " (errno " +
                                                      Marshal.GetLastWin32Error() + ")");
        }

        /// <summary>Starts the decoding thread; does nothing while it runs. Throws
        /// InvalidOperationException when the clip was stopped (open it again) or no thread could
        /// be made.</summary>
        public void Start()
        {
            lock (state)
            {
                if (started && !stopped)
                    return;
                if (stopped)
                    throw new InvalidOperationException("the clip was stopped and does not decode again: open it again");
                if (Call(NativeMethods.start_decode) != 0)
                    throw new InvalidOperationException("decoding did not start (the library's log line says why)");
                started = true;
            }
        }

        public override string ToString()
        {
            string length = info.HasDuration ? (info.DurationUs / 1e6).ToString("0.000") + " s" : "no duration";
            string now = IsClosed ? "closed" : stopped ? "stopped" : started ? "decoding" : "open";
            return "Clip " + path + " (" + info.Width + "x" + info.Height + ", frame rate numerator " +
                   info.FrameRateNumerator + ", " + length + ", " + now + ")";
        }

        /// <summary>Ends the decoding thread; a Fill waiting on another thread returns false.
        /// Decoding never starts again. Any thread, any number of times.</summary>
        public void Stop()
        {
            // Before the call: a Fill it ends then asks no diagnosis.
            lock (state)
                stopped = true;
            Call(NativeMethods.stop_decode);
        }

        /// <summary>Moves decoding to the keyframe at or before timeUs and drops the buffered frames.</summary>
        public void Seek(long timeUs)
        {
            bool added = false;
            try
            {
                DangerousAddRef(ref added);
                lock (calls)
                    NativeMethods.seek_to_position(handle, timeUs);
            }
            finally
            {
                if (added)
                    DangerousRelease();
            }
        }

        /// <summary>
        /// Writes the picture for timeUs as BGRA (bytes blue, green, red, alpha; straight alpha)
        /// at width x height into pixels, rows stride bytes apart: top row first, or with a negative
        /// stride bottom row first (a bottom-up bitmap). Gives the frame's own time. Waits until that
        /// frame is decoded, and returns false when nothing was written: when no such frame can
        /// come (the library gives up by itself), after Stop, or when the size is refused. Throws
        /// ArgumentException for a size the library refuses, and ClipException when no picture has
        /// come yet and the clip gives none at all.
        /// </summary>
        public bool Fill(long timeUs, byte[] pixels, int width, int height, int stride, out long frameTimeUs)
        {
            if (pixels == null)
                throw new ArgumentNullException("pixels");
            long first = FirstRow(pixels.Length, width, height, stride);
            bool added = false;
            try
            {
                DangerousAddRef(ref added);
                int status;
                lock (calls)
                    status = NativeMethods.fill_pixel_buffer_at_time(handle, timeUs, ref pixels[first], width,
                                                                     height, stride, out frameTimeUs);
                return Delivered(status);
            }
            finally
            {
                if (added)
                    DangerousRelease();
            }
        }

        /// <summary>Fill with rows of exactly 4 * width bytes.</summary>
        public bool Fill(long timeUs, byte[] pixels, int width, int height, out long frameTimeUs)
        {
            return Fill(timeUs, pixels, width, height, checked(width * 4), out frameTimeUs);
        }

#if !MORVEL_NO_SPAN
        /// <summary>Fill into a span (of an array, a stackalloc or native memory).</summary>
        public bool Fill(long timeUs, Span<byte> pixels, int width, int height, int stride, out long frameTimeUs)
        {
            long first = FirstRow(pixels.Length, width, height, stride);
            bool added = false;
            try
            {
                DangerousAddRef(ref added);
                int status;
                lock (calls)
                    status = NativeMethods.fill_pixel_buffer_at_time(
                        handle, timeUs, ref MemoryMarshal.GetReference(pixels.Slice((int)first)), width, height,
                        stride, out frameTimeUs);
                return Delivered(status);
            }
            finally
            {
                if (added)
                    DangerousRelease();
            }
        }
#endif

        /// <summary>Fill into native memory of length bytes from pixels, its lowest address (a locked
        /// bitmap, a mapped texture).</summary>
        public bool Fill(long timeUs, IntPtr pixels, long length, int width, int height, int stride,
                         out long frameTimeUs)
        {
            if (pixels == IntPtr.Zero)
                throw new ArgumentNullException("pixels");
            IntPtr firstRow = new IntPtr(pixels.ToInt64() + FirstRow(length, width, height, stride));
            bool added = false;
            try
            {
                DangerousAddRef(ref added);
                int status;
                lock (calls)
                    status = NativeMethods.fill_pixel_buffer_at_time(handle, timeUs, firstRow, width, height,
                                                                     stride, out frameTimeUs);
                return Delivered(status);
            }
            finally
            {
                if (added)
                    DangerousRelease();
            }
        }

        // The library writes 4 * width bytes of each of height rows, |stride| apart, so the buffer
        // must hold them; rows that overlap are refused, and so are the sizes its converter would
        // refuse. Returns the offset of the top row: 0, or for a bottom-up picture the start of the
        // buffer's last row.
        long FirstRow(long length, int width, int height, int stride)
        {
            if (width <= 0 || height <= 0)
                throw new ArgumentOutOfRangeException("width", "the size " + width + "x" + height + " is not positive");
            CheckConversion(width, height);
            long step = Math.Abs((long)stride);
            if (step < 4L * width)
                throw new ArgumentOutOfRangeException("stride", "|stride| must be at least 4 * width");
            if (length < step * (height - 1) + 4L * width)
                throw new ArgumentException("the buffer is smaller than " + height + " rows of stride " + stride,
                                            "pixels");
            return stride < 0 ? step * (height - 1) : 0;
        }

        // The sizes the library refuses, with the diagnosis's reason; where the diagnosis is not
        // installed, the library's own refusal (a false Fill) is all there is.
        void CheckConversion(int width, int height)
        {
            long size = (long)width << 32 | (uint)height;
            if (Interlocked.Read(ref checkedSize) == size)
                return;
            string refusal = Diagnosis.SizeRefusal(info.Width, info.Height, width, height);
            if (!string.IsNullOrEmpty(refusal))
                throw new ArgumentException(refusal, "width");
            Interlocked.Exchange(ref checkedSize, size);
        }

        // A Fill's outcome. Until a picture has come, a Fill that gets none asks the diagnosis,
        // once a clip, whether the clip gives any picture at all, and throws its reason if not; a
        // clip that has given a picture asks nothing.
        bool Delivered(int status)
        {
            if (status == 0)
            {
                pictured = true;
                return true;
            }
            if (pictured)
                return false;
            lock (state)
            {
                if (!started || stopped)
                    return false;
                if (noPicture == null)
                    noPicture = Diagnosis.Reason(path) ?? "";
            }
            if (noPicture.Length > 0)
                throw new ClipException(path, noPicture);
            return false;
        }

        int Call(Func<IntPtr, int> function)
        {
            bool added = false;
            try
            {
                DangerousAddRef(ref added);
                return function(handle);
            }
            finally
            {
                if (added)
                    DangerousRelease();
            }
        }

        protected override void Dispose(bool disposing)
        {
            // First stop, so that a Fill waiting on another thread returns; the context is freed
            // when the last call that holds it ends.
            if (disposing && !IsClosed && !IsInvalid)
            {
                try
                {
                    Stop();
                }
                catch (ObjectDisposedException)
                {
                }
            }
            base.Dispose(disposing);
        }

        protected override bool ReleaseHandle()
        {
            NativeMethods.stop_decode(handle);
            IntPtr ctx = handle;
            NativeMethods.free_context(ref ctx);
            return true;
        }
    }

    /// <summary>The process-wide settings: log file, file-name buffer, stopwatch.</summary>
    public static class Library
    {
        static readonly object logLock = new object();
        static int heldDescriptor = -1;  // Unix: the duplicate descriptor the library writes to
        static SafeFileHandle heldHandle; // Windows: the stream's handle, kept open by a reference

        [DllImport("libc.so.6", EntryPoint = "dup", SetLastError = true)]
        static extern int dup(int fd);

        [DllImport("libc.so.6", EntryPoint = "close")]
        static extern int close(int fd);

        /// <summary>
        /// The log-file value of an open FileStream as SafeFileHandle holds it: on Linux (Mono and
        /// .NET) its file descriptor, on Windows its file handle.
        /// </summary>
        public static int LogFileValueOf(FileStream stream)
        {
            if (stream == null)
                throw new ArgumentNullException("stream");
            return checked((int)stream.SafeFileHandle.DangerousGetHandle().ToInt64());
        }

        /// <summary>
        /// Sends every library line to stream as well (null turns it off). Returns false when the
        /// library refuses it (not open for writing). The library writes to a duplicate of the
        /// stream's descriptor on Linux (Mono closes a stream's descriptor on Dispose, whatever holds
        /// it), and to the stream's own handle, kept open by a reference, on Windows. So the stream
        /// may be disposed at any time; write nothing to it yourself while the library uses it.
        /// </summary>
        public static bool SetLogFile(FileStream stream)
        {
            lock (logLock)
            {
                int descriptor = -1;
                SafeFileHandle handle = null;
                int value = 0;
                if (stream != null)
                {
                    value = LogFileValueOf(stream);
                    stream.Flush();
                    if (RuntimeInformation.IsOSPlatform(OSPlatform.Windows))
                    {
                        bool added = false;
                        stream.SafeFileHandle.DangerousAddRef(ref added);
                        handle = stream.SafeFileHandle;
                    }
                    else
                    {
                        descriptor = dup(value);
                        if (descriptor < 0)
                            throw new IOException("cannot duplicate the log file's descriptor (errno " +
                                                  Marshal.GetLastWin32Error() + ")");
                        value = descriptor;
                    }
                }
                bool accepted = NativeMethods.set_hd_file_log(value) == 0;
                // The previous target is let go only once the library writes elsewhere.
                ReleaseLogTarget();
                if (accepted)
                {
                    heldDescriptor = descriptor;
                    heldHandle = handle;
                }
                else
                {
                    if (descriptor >= 0)
                        close(descriptor);
                    if (handle != null)
                        handle.DangerousRelease();
                }
                return accepted;
            }
        }

        /// <summary>
        /// SetLogFile for the file at path, opened for appending (made if need be); the library keeps
        /// its own descriptor or handle of it. Throws the platform's own errors for the path
        /// (DirectoryNotFoundException, UnauthorizedAccessException for a folder, ...).
        /// </summary>
        public static bool SetLogFilePath(string path)
        {
            if (path == null)
                throw new ArgumentNullException("path");
            if (Directory.Exists(path))
                throw new UnauthorizedAccessException(path + " is a folder, not a log file");
            using (var stream = new FileStream(path, FileMode.Append, FileAccess.Write, FileShare.ReadWrite))
                return SetLogFile(stream);
        }

        /// <summary>FFmpeg's level for its own lines on stderr.</summary>
        public const int FFmpegLogQuiet = FFmpeg.LogQuiet, FFmpegLogInfo = FFmpeg.LogInfo;

        /// <summary>
        /// Sets FFmpeg's log level: FFmpegLogInfo brings FFmpeg's lines back on stderr (FFmpeg's own
        /// default), FFmpegLogQuiet is the binding's default. The level is FFmpeg's and process-wide,
        /// shared with the host's own use of FFmpeg. The library's lines reach the log file whatever
        /// it is. Returns false where FFmpeg is inside the library (Windows), whose lines go to the
        /// log file alone.
        /// </summary>
        public static bool SetFFmpegLogLevel(int level)
        {
            return FFmpeg.SetLogLevel(level);
        }

        static void ReleaseLogTarget()
        {
            if (heldDescriptor >= 0)
                close(heldDescriptor);
            if (heldHandle != null)
                heldHandle.DangerousRelease();
            heldDescriptor = -1;
            heldHandle = null;
        }

        /// <summary>The value most recently given to set_hd_file_log (hd_file_log).</summary>
        public static int LogFileValue
        {
            get { return Marshal.ReadInt32(Export("hd_file_log")); }
        }

        /// <summary>Stores name's UTF-8 form in the library's g_filename. Returns the bytes stored,
        /// terminating zero included, or 0 when it does not fit in 1024 bytes.</summary>
        public static int SetFileName(string name)
        {
            if (name == null)
                throw new ArgumentNullException("name");
            return NativeMethods.set_filename(name);
        }

        /// <summary>The text in g_filename, as the last successful SetFileName left it.</summary>
        public static string FileName
        {
            get
            {
                byte[] bytes = new byte[1024];
                Marshal.Copy(Export("g_filename"), bytes, 0, bytes.Length);
                int length = Array.IndexOf(bytes, (byte)0);
                return Encoding.UTF8.GetString(bytes, 0, length < 0 ? bytes.Length : length);
            }
        }

        /// <summary>The stopwatch's start: a count of its 10 MHz monotonic counter.</summary>
        public static long StartTimeMeasure()
        {
            long start;
            if (NativeMethods.start_time_measure(out start) == 0)
                throw new InvalidOperationException("the library's counter cannot be read");
            return start;
        }

        /// <summary>Logs "label:millis.microsms" for the time since start.</summary>
        public static void StopTimeMeasure(long start, string label)
        {
            byte[] utf8 = Encoding.UTF8.GetBytes((label ?? "") + "\0");
            NativeMethods.stop_time_measure(start, utf8);
        }

        static IntPtr Export(string symbol)
        {
            IntPtr address = NativeMethods.FindExport(symbol);
            if (address == IntPtr.Zero)
                throw new EntryPointNotFoundException(symbol);
            return address;
        }
    }
}
