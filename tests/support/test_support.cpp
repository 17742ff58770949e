#include "test_support.h"

#include <atomic>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "host_support/utf16.h"

extern "C" {
#include <libavutil/log.h>
}

namespace morvel_test {

namespace {
std::atomic<LogCapture *> g_capture{nullptr};
}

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
        if (fs::create_directory(dir, ec))
            return dir;
    }
    throw std::runtime_error("no temporary folder could be made under " + base.string());
}

double process_cpu_seconds() {
#if defined(_WIN32)
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    const auto ticks = [](const FILETIME &t) {
        return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    return static_cast<double>(ticks(kernel) + ticks(user)) / 1e7; // 100 ns units
#else
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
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

LogCapture::LogCapture() {
    g_capture.store(this);
    av_log_set_callback(&LogCapture::callback);
}

LogCapture::~LogCapture() {
    av_log_set_callback(av_log_default_callback);
    g_capture.store(nullptr);
}

void LogCapture::callback(void *avcl, int level, const char *fmt, va_list args) {
    LogCapture *self = g_capture.load();
    if (!self || avcl != nullptr)
        return;
    char text[4096];
    vsnprintf(text, sizeof text, fmt, args);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.push_back({level, text});
}

std::vector<LogLine> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

std::vector<std::string> LogCapture::texts(int level) const {
    std::vector<std::string> out;
    for (const LogLine &line : lines())
        if (line.level == level)
            out.push_back(line.text);
    return out;
}

bool LogCapture::contains(const std::string &text) const {
    for (const LogLine &line : lines())
        if (line.text == text)
            return true;
    return false;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}

} // namespace morvel_test
