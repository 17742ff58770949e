#include "test_support.h"

#include <atomic>
#include <cstdio>

#include "host_support/utf16.h"

extern "C" {
#include <libavutil/log.h>
}

namespace morvel_test {

namespace {
std::atomic<LogCapture *> g_capture{nullptr};
}

std::string fixture(const std::string &name) { return std::string(MORVEL_FIXTURE_DIR) + "/" + name; }

std::u16string utf16(const std::string &utf8) { return morvel_host::utf16_from_utf8(utf8).value(); }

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
