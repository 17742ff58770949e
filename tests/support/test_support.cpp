#include "test_support.h"

#include <atomic>
#include <cstdio>

extern "C" {
#include <libavutil/log.h>
}

namespace morvel_test {

namespace {
std::atomic<LogCapture *> g_capture{nullptr};
}

std::string fixture(const std::string &name) { return std::string(MORVEL_FIXTURE_DIR) + "/" + name; }

std::u16string utf16(const std::string &utf8) {
    std::u16string out;
    for (size_t i = 0; i < utf8.size();) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        char32_t cp;
        int len;
        if (c < 0x80) { cp = c; len = 1; }
        else if ((c >> 5) == 6) { cp = c & 0x1f; len = 2; }
        else if ((c >> 4) == 14) { cp = c & 0x0f; len = 3; }
        else { cp = c & 0x07; len = 4; }
        for (int k = 1; k < len && i + k < utf8.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3f);
        i += len;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3ff)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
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
