// libMorvel for C#: the C interface of morvel.h as P/Invoke declarations (NativeMethods), and a
// small wrapper over them: Clip (a SafeHandle that stops and frees its context), ClipInfo, and
// Library (log file, file-name buffer, stopwatch).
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
            if (name != LibraryName)
                return IntPtr.Zero;
            string versioned = null;
            if (RuntimeInformation.IsOSPlatform(OSPlatform.Linux))
                versioned = "libMorvel.so.0";
            else if (RuntimeInformation.IsOSPlatform(OSPlatform.OSX))
                versioned = "libMorvel.0.dylib";
            IntPtr handle;
            if (versioned != null && NativeLibrary.TryLoad(versioned, assembly, searchPath, out handle))
                resolved = handle;
            return resolved;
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

    /// <summary>
    /// One open clip. Open, Start, then Fill and Seek, from any threads: they are taken one at a
    /// time (an async host's calls never overlap in the library, whose calls on one clip must not).
    /// Stop may come from another thread while a Fill waits, which then returns false. Dispose
    /// stops decoding (so a waiting Fill returns) and frees the context once no call on it runs.
    /// </summary>
    public sealed class Clip : SafeHandle
    {
        ClipInfo info;
        // Held across each Fill and Seek; Stop and Dispose do not take it, so they end a Fill
        // that waits.
        readonly object calls = new object();

        Clip() : base(IntPtr.Zero, true)
        {
        }

        public override bool IsInvalid { get { return handle == IntPtr.Zero; } }

        /// <summary>The clip's description, read once when it was opened.</summary>
        public ClipInfo Info { get { return info; } }

        /// <summary>Opens the clip file at path. Throws IOException when it cannot be played; the
        /// library's log (Library.SetLogFile) has the reason.</summary>
        public static Clip Open(string path)
        {
            if (path == null)
                throw new ArgumentNullException("path");
            if (!File.Exists(path))
                throw new FileNotFoundException("no clip file " + path, path);
            Clip clip = new Clip();
            IntPtr ctx = NativeMethods.create_context(path, 0);
            if (ctx == IntPtr.Zero)
            {
                clip.Dispose();
                throw new IOException("cannot open " + path + " as a VP8 clip; the library's log line names the step that failed, and morvel-play --check " + path + " (where the player is installed) says why");
            }
            clip.SetHandle(ctx);
            NativeMethods.query_info(ctx, out clip.info);
            return clip;
        }

        /// <summary>Starts the decoding thread. Throws InvalidOperationException when none was
        /// started: one runs already, the clip was stopped, or no thread could be made.</summary>
        public void Start()
        {
            if (Call(NativeMethods.start_decode) != 0)
                throw new InvalidOperationException("decoding did not start");
        }

        /// <summary>Ends the decoding thread; a Fill waiting on another thread returns false.
        /// Decoding never starts again. Any thread, any number of times.</summary>
        public void Stop()
        {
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
        /// come (the library gives up by itself), after Stop, or when the size is refused.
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
                lock (calls)
                    return NativeMethods.fill_pixel_buffer_at_time(handle, timeUs, ref pixels[first], width, height,
                                                                   stride, out frameTimeUs) == 0;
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
                lock (calls)
                    return NativeMethods.fill_pixel_buffer_at_time(
                        handle, timeUs, ref MemoryMarshal.GetReference(pixels.Slice((int)first)), width, height,
                        stride, out frameTimeUs) == 0;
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
                lock (calls)
                    return NativeMethods.fill_pixel_buffer_at_time(handle, timeUs, firstRow, width, height, stride,
                                                                   out frameTimeUs) == 0;
            }
            finally
            {
                if (added)
                    DangerousRelease();
            }
        }

        // The library writes 4 * width bytes of each of height rows, |stride| apart, so the buffer
        // must hold them; rows that overlap are refused. Returns the offset of the top row: 0, or
        // for a bottom-up picture the start of the buffer's last row.
        static long FirstRow(long length, int width, int height, int stride)
        {
            if (width <= 0 || height <= 0)
                throw new ArgumentOutOfRangeException("width", "width and height must be positive");
            long step = Math.Abs((long)stride);
            if (step < 4L * width)
                throw new ArgumentOutOfRangeException("stride", "|stride| must be at least 4 * width");
            if (length < step * (height - 1) + 4L * width)
                throw new ArgumentException("the buffer is smaller than " + height + " rows of stride " + stride,
                                            "pixels");
            return stride < 0 ? step * (height - 1) : 0;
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
