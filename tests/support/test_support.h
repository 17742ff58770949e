// Shared helpers for the tests: fixture paths, UTF-16 names, polling, and capture of log lines.
// What any host needs (a scoped context, a watchdog, a log pipe) is in host_support/.
#pragma once

#include "host_support/process_threads.h"

#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "morvel.h"

namespace morvel_test {

// Full path of a clip made by tests/make_fixtures.sh.
std::string fixture(const std::string &name);

// UTF-16 form of a name a test wrote, which is valid UTF-8; throws (failing the test) otherwise.
std::u16string utf16(const std::string &utf8);

// The factor on the tests' time bounds, from MORVEL_TIME_FACTOR (the build's cache variable of
// that name puts it in every test's environment): 1 natively, about 10 under an emulator.
int time_factor();
// A bound that only turns a hang into a failure, as long as this machine needs for it.
inline std::chrono::milliseconds time_bound(std::chrono::milliseconds native) {
    return native * time_factor();
}

// Polls pred every millisecond for up to ten seconds (times the factor): the worker's pace is the
// machine's.
template <class Pred> bool eventually(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + time_bound(std::chrono::seconds(10));
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A new, empty folder under the system's temporary folder, named prefix plus a unique tail; the
// caller removes it. Throws (failing the test) when none can be made.
std::filesystem::path make_temp_dir(const std::string &prefix);

// CPU time the process has used so far, user and system, in seconds.
double process_cpu_seconds();

// The threads the process has now, so that a test sees the threads FFmpeg and libvpx start and end.
inline int threads_of_process() { return morvel_host::process_threads(); }

// size writable bytes that end right where a page begins that faults on any access: a write one
// byte past the end crashes the test.
class GuardedBuffer {
public:
    explicit GuardedBuffer(size_t size);
    ~GuardedBuffer();
    GuardedBuffer(const GuardedBuffer &) = delete;
    GuardedBuffer &operator=(const GuardedBuffer &) = delete;
    uint8_t *data() const { return data_; } // null when the pages could not be had

private:
    void *pages_ = nullptr;
    size_t page_bytes_ = 0;
    uint8_t *data_ = nullptr;
};

struct LogLine {
    int level;
    std::string text;
};

// Collects the library's own lines while it lives. One at a time.
// Linux: every line logged with a null context, through the process-wide av_log callback, which
// it replaces and then restores to the default.
// Windows, and the portable Linux library: FFmpeg lives inside the library, out of the test's
// reach, so the lines come through the log file: a temporary file given to set_hd_file_log
// (turned off again at the end). A file carries no levels: the stopwatch's lines
// ("<label>:<ms>ms") count as info, the library's others as errors, and FFmpeg's own lines, which
// the library writes there too, are kept apart.
#if defined(_WIN32) || defined(MORVEL_FFMPEG_EMBEDDED)
#define MORVEL_TEST_LOG_THROUGH_FILE 1
#endif
// The portable Linux library keeps its FFmpeg, and so its av_log channel, to itself: a case about
// the lines a host's av_log callback gets skips there, saying so.
#if defined(MORVEL_FFMPEG_EMBEDDED) && !defined(_WIN32)
#define MORVEL_SKIP_WHERE_FFMPEG_INSIDE()                                                      \
    GTEST_SKIP() << "the host's av_log callback never sees the portable library's lines (its " \
                    "FFmpeg is inside); the system build runs this case"
#else
#define MORVEL_SKIP_WHERE_FFMPEG_INSIDE() (void)0
#endif
class LogCapture {
public:
#if defined(MORVEL_TEST_LOG_THROUGH_FILE)
    using SetLog = int32_t (*)(int32_t);
    LogCapture();
    // set_log: the library's set_hd_file_log, for a test that loads the DLL at run time.
    explicit LogCapture(SetLog set_log);
#else
    LogCapture();
#endif
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<LogLine> lines() const;
    // Texts of the lines logged at level.
    std::vector<std::string> texts(int level) const;
    bool contains(const std::string &text) const;
    void clear();
#if defined(MORVEL_TEST_LOG_THROUGH_FILE)
    // FFmpeg's own lines, as the library wrote them ("FFmpeg <component>: ..." and their
    // summaries).
    std::vector<std::string> ffmpeg_texts() const;
#endif

private:
    mutable std::mutex mutex_;
#if defined(MORVEL_TEST_LOG_THROUGH_FILE)
    void read_new_lines() const; // with mutex_ held
    SetLog set_log_;
#if defined(_WIN32)
    void *write_ = nullptr; // HANDLEs
    void *read_ = nullptr;
#else
    int write_ = -1;
    int read_ = -1;
#endif
    mutable std::string partial_;
    mutable std::vector<LogLine> lines_;
    mutable std::vector<std::string> ffmpeg_;
#else
    static void callback(void *avcl, int level, const char *fmt, va_list args);
    std::vector<LogLine> lines_;
#endif
};

#if defined(MORVEL_TEST_LOG_THROUGH_FILE)
inline LogCapture::LogCapture() : LogCapture(&set_hd_file_log) {}
#endif

} // namespace morvel_test
