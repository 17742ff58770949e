// The log file: the target, the lines it did not take, and the notice that counts them.
#include "diagnostics/log_file.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/platform.h"

namespace {

// How long a target that has no room (a pipe nobody reads) may keep a caller, per line.
constexpr int kRoomWait_ms = 10;
// The notice and the line go out in one write, from the stack when they fit there.
constexpr size_t kStackOutput = 1024 + 128;
constexpr char kDroppedNotice[] = "Dropped %d log lines: the log file did not take them in time\n";

// The target, 0 when off, and its delivery state. Each line is written under the lock, and a change
// takes the lock too, so once log_file_set_target returns no line is on its way to the old target.
// The lock is held over a write, which waits kRoomWait_ms at most. A plain mutex rather than a
// shared one: readers that log all the time would starve a change.
std::mutex g_lock;
int32_t g_target = 0;
int g_dropped = 0;      // lines the target did not take since the last one it did
bool g_stalled = false; // the last line found no room: the next ones try without waiting
bool g_cut = false;     // the last line went out in part: the next output starts a new line

// The output for one line: a line feed that ends a cut line, the notice, then the line itself.
class Output {
public:
    Output(const char *line, size_t len) {
        char notice[sizeof kDroppedNotice + 16];
        size_t notice_len = 0;
        if (g_dropped > 0)
            notice_len = static_cast<size_t>(
                std::snprintf(notice, sizeof notice, kDroppedNotice, g_dropped));
        const size_t lead = (g_cut ? 1 : 0) + notice_len;
        if (lead == 0) {
            data_ = line;
            len_ = len;
            return;
        }
        char *out = stack_;
        if (lead + len > sizeof stack_) {
            heap_ = static_cast<char *>(std::malloc(lead + len));
            out = heap_;
        }
        if (!out)
            return; // no memory: the line counts as one more that was dropped
        out[0] = '\n';
        std::memcpy(out + (g_cut ? 1 : 0), notice, notice_len);
        std::memcpy(out + lead, line, len);
        data_ = out;
        len_ = lead + len;
        lead_ = lead;
    }
    ~Output() { std::free(heap_); }
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;

    const char *data() const { return data_; }
    size_t len() const { return len_; }
    size_t lead() const { return lead_; }

private:
    char stack_[kStackOutput];
    char *heap_ = nullptr;
    const char *data_ = nullptr;
    size_t len_ = 0;
    size_t lead_ = 0;
};

} // namespace

void log_file_write(const char *line, size_t len) {
    std::lock_guard<std::mutex> lock(g_lock);
    if (g_target == 0)
        return;
    const Output out(line, len);
    if (!out.data()) {
        ++g_dropped;
        return;
    }
    const size_t took = morvel::platform::log_target_write(g_target, out.data(), out.len(),
                                                           g_stalled ? 0 : kRoomWait_ms);
    if (took == out.len()) {
        g_dropped = 0;
        g_stalled = false;
        g_cut = false;
        return;
    }
    if (took > 0 && took >= out.lead())
        g_dropped = 0; // the notice went out
    ++g_dropped;
    g_stalled = true;
    if (took > 0)
        g_cut = out.data()[took - 1] != '\n';
}

void log_file_set_target(int32_t value) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_target = value;
    // What the old target missed is no news for the new one.
    g_dropped = 0;
    g_stalled = false;
    g_cut = false;
}
