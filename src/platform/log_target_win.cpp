// The log file as a Win32 file HANDLE, what a .NET host has in FileStream.SafeFileHandle.
#include "platform/file_calls_win.h"
#include "platform/log_writer.h"
#include "platform/platform.h"

#include <windows.h>
#include <winternl.h>

namespace morvel::platform {

namespace {

// Handle values are 32-bit quantities that 64-bit Windows sign-extends (LongToHandle).
HANDLE as_handle(int32_t value) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(value)); }

// A pipe tells nothing of its free space under Wine (its write quota reads 0), and the host's
// handle must stay synchronous; so the write is made as it is and cancelled at its deadline by a
// timer of the system's thread pool.
constexpr int kTimerBackoff_ms = 1;
// A cancel that finds no write yet (the timer came first) is tried again this often at most.
constexpr int kCancelTries = 50;
// The largest piece one WriteFile is given.
constexpr DWORD kMostPerWrite = 0x40000000u;

struct PendingWrite {
    SRWLOCK lock = SRWLOCK_INIT;
    HANDLE thread = nullptr; // the writing thread, open for CancelSynchronousIo
    bool writing = true;     // under lock: the callback cancels only while the write is on
    int tries = 0;           // the callback's own
};

void arm(PTP_TIMER timer, int64_t due_100ns) {
    ULARGE_INTEGER relative;
    relative.QuadPart = static_cast<ULONGLONG>(-due_100ns); // negative: relative to now
    FILETIME due;
    due.dwLowDateTime = relative.LowPart;
    due.dwHighDateTime = relative.HighPart;
    SetThreadpoolTimer(timer, &due, 0, 0);
}

VOID CALLBACK cancel_write(PTP_CALLBACK_INSTANCE, PVOID context, PTP_TIMER timer) {
    PendingWrite &write = *static_cast<PendingWrite *>(context);
    AcquireSRWLockExclusive(&write.lock);
    if (write.writing && !CancelSynchronousIo(write.thread) && ++write.tries < kCancelTries)
        arm(timer, int64_t{kTimerBackoff_ms} * 10'000);
    ReleaseSRWLockExclusive(&write.lock);
}

// Bytes that WriteFile took before it ended or was cancelled; 0 when no timer could be had, since
// the write could then not be bounded.
size_t write_cancelled_at(HANDLE handle, const char *line, DWORD len, int64_t wait_100ns) {
    PendingWrite write;
    write.thread = OpenThread(THREAD_TERMINATE, FALSE, GetCurrentThreadId());
    PTP_TIMER timer = write.thread ? CreateThreadpoolTimer(cancel_write, &write, nullptr) : nullptr;
    DWORD written = 0;
    if (timer) {
        arm(timer, wait_100ns > 0 ? wait_100ns : 1);
        // Cancelled, it reports what the reader had already taken of the line.
        WriteFile(handle, line, len, &written, nullptr);
        AcquireSRWLockExclusive(&write.lock);
        write.writing = false;
        ReleaseSRWLockExclusive(&write.lock);
        SetThreadpoolTimer(timer, nullptr, 0, 0);
        WaitForThreadpoolTimerCallbacks(timer, TRUE);
        CloseThreadpoolTimer(timer);
    }
    if (write.thread)
        CloseHandle(write.thread);
    return written;
}

} // namespace

bool log_target_accepts(int32_t value) {
    if (value == 0)
        return false;
    const HANDLE handle = as_handle(value);
    // A file, pipe or console: anything else (an event, a thread, the pseudo-handles -1 and -2, a
    // closed value) is no file, and its access bits would mean something else.
    SetLastError(NO_ERROR);
    if (GetFileType(handle) == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR)
        return false;
    PUBLIC_OBJECT_BASIC_INFORMATION info{};
    if (NtQueryObject(handle, ObjectBasicInformation, &info, sizeof info, nullptr) < 0)
        return false;
    // Write access, or append access only (every write then lands at the end of the file).
    return (info.GrantedAccess & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
}

size_t log_target_write(int32_t value, const char *line, size_t len, int wait_ms) {
    // No signal on Windows: a pipe without its reader just fails the write.
    const HANDLE handle = as_handle(value);
    // A disk file takes every line, but on a share that hangs its write does not return: the
    // library's own thread writes it, and the call waits for the line only within the bound. Its
    // identity is the handle value alone: asking the file would ask the share.
    if (log_writer_active(value) || GetFileType(handle) == FILE_TYPE_DISK)
        return log_writer_queue(value, LogTargetIdentity{0, 0, true}, line, len) ? len : 0;
    size_t done = 0;
    while (done < len) {
        const DWORD chunk =
            len - done > kMostPerWrite ? kMostPerWrite : static_cast<DWORD>(len - done);
        // One write for the whole line, as a message pipe shows it; a line longer than a pipe
        // holds gets the wait once for each 4 KiB, as the reader takes it.
        const int64_t pages = 1 + static_cast<int64_t>(chunk / 4096);
        const DWORD written = static_cast<DWORD>(
            write_cancelled_at(handle, line + done, chunk, pages * wait_ms * 10'000));
        if (written == 0)
            break;
        done += written;
    }
    return done;
}

void log_target_release(int32_t value) { log_writer_release(value); }

intptr_t log_writer_own_handle(int32_t value) {
    HANDLE own = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), as_handle(value), GetCurrentProcess(), &own, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
        return kNoOwnHandle;
    return reinterpret_cast<intptr_t>(own);
}

bool log_writer_write_all(intptr_t own, const char *data, size_t len) {
    const HANDLE handle = reinterpret_cast<HANDLE>(own);
    size_t done = 0;
    while (done < len) {
        const DWORD chunk =
            len - done > kMostPerWrite ? kMostPerWrite : static_cast<DWORD>(len - done);
        DWORD written = 0;
        if (!win_file_calls().write_file(handle, data + done, chunk, &written, nullptr) ||
            written == 0)
            return false;
        done += written;
    }
    return true;
}

void log_writer_close_own(intptr_t own) {
    win_file_calls().close_handle(reinterpret_cast<HANDLE>(own));
}

} // namespace morvel::platform
