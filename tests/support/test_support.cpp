#include "test_support.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <regex>
#include <stdexcept>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "host_support/utf16.h"

extern "C" {
#include <libavutil/log.h>
}

namespace morvel_test {

#if !defined(MORVEL_TEST_LOG_THROUGH_FILE)
namespace {
// FFmpeg's callback carries no user pointer, so it finds its object here. There is one slot:
// captures must not overlap.
std::atomic<LogCapture *> g_capture{nullptr};
}
#endif

std::string fixture(const std::string &name) {
    return std::string(MORVEL_FIXTURE_DIR) + "/" + name;
}

std::u16string utf16(const std::string &utf8) { return morvel_host::utf16_from_utf8(utf8).value(); }

std::filesystem::path make_temp_dir(const std::string &prefix) {
    namespace fs = std::filesystem;
    std::random_device seed;
    std::mt19937_64 random(seed());
    const fs::path base = fs::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path dir = base / (prefix + std::to_string(random() % 1000000000));
        std::error_code ec;
        // True only when this call made the folder. A name already taken gives false and another
        // number is tried, so two runs never share a folder.
        if (fs::create_directory(dir, ec))
            return dir;
    }
    throw std::runtime_error("no temporary folder could be made under " + base.string());
}

int time_factor() {
    // Read once, at the first call; later changes to the environment have no effect. "4" gives 4,
    // while "0", "-3" and text that is no number give 1.
    static const int factor = [] {
        const char *text = std::getenv("MORVEL_TIME_FACTOR");
        const int value = text ? std::atoi(text) : 1;
        return value >= 1 ? value : 1;
    }();
    return factor;
}

double process_cpu_seconds() {
#if defined(_WIN32)
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    const auto ticks = [](const FILETIME &t) {
        // Widened before the shift, since shifting a 32-bit value by 32 is undefined.
        return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    return static_cast<double>(ticks(kernel) + ticks(user)) / 1e7; // 100 ns units
#else
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Seconds and microseconds are summed apart, so no carry is needed: 1.7 s user and 0.6 s
    // system give 1 + 1300000 / 1e6 = 2.3.
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
#endif
}

GuardedBuffer::GuardedBuffer(size_t size) {
#if defined(_WIN32)
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    const size_t page = info.dwPageSize;
#else
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
#endif
    // Rounded up to whole pages, with one more behind as the guard. For 5000 bytes and 4096-byte
    // pages that is 2 + 1 pages, 12288 bytes.
    const size_t data_pages = (size + page - 1) / page;
    page_bytes_ = (data_pages + 1) * page;
#if defined(_WIN32)
    pages_ = VirtualAlloc(nullptr, page_bytes_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    DWORD old = 0;
    if (pages_ && !VirtualProtect(static_cast<uint8_t *>(pages_) + data_pages * page, page,
                                  PAGE_NOACCESS, &old))
        return;
#else
    pages_ = mmap(nullptr, page_bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages_ == MAP_FAILED) {
        pages_ = nullptr;
        return;
    }
    if (mprotect(static_cast<uint8_t *>(pages_) + data_pages * page, page, PROT_NONE) != 0)
        return;
#endif
    // Placed so that the last byte touches the guard page and an overrun of one byte faults: 5000
    // bytes start at offset 8192 - 5000 = 3192. The start is therefore not page-aligned in
    // general, and a write just before it may land in usable slack.
    if (pages_)
        data_ = static_cast<uint8_t *>(pages_) + data_pages * page - size;
}

GuardedBuffer::~GuardedBuffer() {
    if (!pages_)
        return;
#if defined(_WIN32)
    VirtualFree(pages_, 0, MEM_RELEASE);
#else
    munmap(pages_, page_bytes_);
#endif
}

#if defined(MORVEL_TEST_LOG_THROUGH_FILE)

namespace {
bool is_stopwatch_line(const std::string &text) {
    static const std::regex form(".*:-?[0-9]+\\.-?[0-9]+ms\n");
    return std::regex_match(text, form);
}
bool is_ffmpeg_line(const std::string &text) {
    static const std::regex form("(Repeated [0-9]+ times: )?FFmpeg [^:]*: (.|\n)*");
    return std::regex_match(text, form);
}
} // namespace

#if defined(_WIN32)
LogCapture::LogCapture(SetLog set_log) : set_log_(set_log) {
    wchar_t dir[MAX_PATH + 1];
    wchar_t path[MAX_PATH + 1];
    if (!GetTempPathW(MAX_PATH + 1, dir) || !GetTempFileNameW(dir, L"mlg", 0, path))
        throw std::runtime_error("no temporary log file");
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    write_ = CreateFileW(path, GENERIC_WRITE, share, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    read_ = CreateFileW(path, GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
    if (write_ == INVALID_HANDLE_VALUE || read_ == INVALID_HANDLE_VALUE)
        throw std::runtime_error("temporary log file not opened");
    set_log_(static_cast<int32_t>(reinterpret_cast<intptr_t>(write_)));
}

LogCapture::~LogCapture() {
    set_log_(0);
    CloseHandle(read_);
    CloseHandle(write_);
}

#else
// An unlinked temporary file, open for writing (the library's) and for reading (the test's).
LogCapture::LogCapture(SetLog set_log) : set_log_(set_log) {
    char path[] = "/tmp/morvel-log-capture-XXXXXX";
    write_ = mkstemp(path);
    if (write_ < 0)
        throw std::runtime_error("no temporary log file");
    read_ = open(path, O_RDONLY | O_CLOEXEC);
    unlink(path);
    if (read_ < 0)
        throw std::runtime_error("temporary log file not opened");
    set_log_(write_);
}

LogCapture::~LogCapture() {
    set_log_(0);
    close(read_);
    close(write_);
}
#endif

// Every write of the library has returned before the call that logged it: the file holds them.
void LogCapture::read_new_lines() const {
    char buf[65536];
#if defined(_WIN32)
    DWORD n = 0;
    while (ReadFile(read_, buf, sizeof buf, &n, nullptr) && n > 0)
        partial_.append(buf, n);
#else
    ssize_t n = 0;
    while ((n = read(read_, buf, sizeof buf)) > 0)
        partial_.append(buf, static_cast<size_t>(n));
#endif
    size_t begin = 0;
    for (size_t end; (end = partial_.find('\n', begin)) != std::string::npos; begin = end + 1) {
        std::string text = partial_.substr(begin, end + 1 - begin);
        if (is_ffmpeg_line(text))
            ffmpeg_.push_back(text);
        else
            lines_.push_back({is_stopwatch_line(text) ? AV_LOG_INFO : AV_LOG_ERROR, text});
    }
    partial_.erase(0, begin);
}

std::vector<LogLine> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    read_new_lines();
    return lines_;
}

std::vector<std::string> LogCapture::ffmpeg_texts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    read_new_lines();
    return ffmpeg_;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Reads first, so that text already in the file is discarded too instead of turning up in the
    // next lines().
    read_new_lines();
    lines_.clear();
    ffmpeg_.clear();
}

#else

LogCapture::LogCapture() {
    // Stored before the callback is installed, and cleared after it is removed, so that an
    // installed callback finds its object.
    g_capture.store(this);
    av_log_set_callback(&LogCapture::callback);
}

LogCapture::~LogCapture() {
    av_log_set_callback(av_log_default_callback);
    g_capture.store(nullptr);
}

void LogCapture::callback(void *avcl, int level, const char *fmt, va_list args) {
    LogCapture *self = g_capture.load();
    // Messages logged with a context object are ignored; only those with a null one are kept.
    if (!self || avcl != nullptr)
        return;
    // Longer messages are cut to 4095 characters. Formatting happens before the lock, which is
    // then held just for the append.
    char text[4096];
    vsnprintf(text, sizeof text, fmt, args);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.push_back({level, text});
}

std::vector<LogLine> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}

#endif

std::vector<std::string> LogCapture::texts(int level) const {
    std::vector<std::string> out;
    for (const LogLine &line : lines())
        if (line.level == level)
            out.push_back(line.text);
    return out;
}

// Compares whole texts, not substrings; on Windows the stored text includes its line feed.
bool LogCapture::contains(const std::string &text) const {
    for (const LogLine &line : lines())
        if (line.text == text)
            return true;
    return false;
}

} // namespace morvel_test
