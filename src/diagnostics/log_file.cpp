// The log file: the target, the lines it did not take, and the notice that counts them.
#include "diagnostics/log_file.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "diagnostics/log_sink.h"
#include "platform/platform.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

// How long a target that has no room (a pipe nobody reads) may keep a caller, per line.
constexpr int kRoomWait_ms = 10;
// The notice and the line go out in one write, from the stack when they fit there.
constexpr size_t kStackOutput = 1024 + 128;
constexpr char kDroppedNotice[] = "Dropped %d log lines: the log file did not take them in time\n";
// Ends a line that went out in part, ahead of the next output: the reader tells the fragment from
// a whole line, and the next line starts at the beginning of one.
constexpr char kCutMarker[] = "[cut]\n";
constexpr size_t kCutMarkerLen = sizeof kCutMarker - 1;
// To av_log, once, when the descriptor no longer is open for writing: the log file then is off.
constexpr char kNotWritableLine[] =
    "Log file descriptor %d is not open for writing now; the log file is off\n";

// The target, 0 when off, and its delivery state. Each line is written under the lock, and a change
// takes the lock too, so once log_file_set_target returns no line is on its way to the old target
// (but the one that the library's own thread may be writing to it already, see log_writer.h).
// The lock is held over a write, which waits kRoomWait_ms at most. A plain mutex rather than a
// shared one: readers that log all the time would starve a change.
std::mutex g_lock;
int32_t g_target = 0;
int g_dropped = 0;      // lines the target did not take since the last one it did
bool g_stalled = false; // the last line found no room: the next ones try without waiting
bool g_cut = false;     // the last line went out in part: the next output starts with the marker

// The output for one line: the marker that ends a cut line, the notice, then the line itself.
class Output {
public:
    Output(const char *line, size_t len) {
        char notice[sizeof kDroppedNotice + 16];
        size_t notice_len = 0;
        if (g_dropped > 0)
            notice_len = static_cast<size_t>(
                std::snprintf(notice, sizeof notice, kDroppedNotice, g_dropped));
        const size_t marker_len = g_cut ? kCutMarkerLen : 0;
        const size_t lead = marker_len + notice_len;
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
        std::memcpy(out, kCutMarker, marker_len);
        std::memcpy(out + marker_len, notice, notice_len);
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

// Called with g_lock held: what the target did with one output.
void note_delivery(const Output &out, size_t took) {
    if (took == out.len()) {
        g_dropped = 0;
        g_stalled = false;
        g_cut = false;
        return;
    }
    g_stalled = true;
    if (took > out.lead()) {
        // The line itself has begun: it is marked as cut, not counted, and the notice went out.
        g_dropped = 0;
        g_cut = true;
        return;
    }
    // The line is dropped whole; a notice that went out whole has counted what came before it.
    if (took == out.lead() && took > 0)
        g_dropped = 0;
    ++g_dropped;
    if (took > 0)
        g_cut = out.data()[took - 1] != '\n';
}

} // namespace

void log_file_write(const char *line, size_t len) {
    int32_t gone = 0;
    {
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
        if (took != morvel::platform::kLogTargetNotWritable) {
            note_delivery(out, took);
            return;
        }
        gone = g_target;
        morvel::platform::log_target_release(g_target);
        g_target = 0;
    }
    // Outside the lock: the host's av_log callback may log again. The format is the library's
    // own, by which an av_log callback of the library's own knows a line it leaves alone.
    char text[sizeof kNotWritableLine + 16];
    std::snprintf(text, sizeof text, kNotWritableLine, gone);
    av_log(nullptr, AV_LOG_ERROR, kLibraryLineFormat, text);
}

void log_file_set_target(int32_t value) {
    std::lock_guard<std::mutex> lock(g_lock);
    morvel::platform::log_target_release(g_target);
    g_target = value;
    // What the old target missed is no news for the new one.
    g_dropped = 0;
    g_stalled = false;
    g_cut = false;
}
