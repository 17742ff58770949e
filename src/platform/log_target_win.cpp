// The log file as a Win32 file HANDLE, what a .NET host has in FileStream.SafeFileHandle.
#include "platform/platform.h"

#include <windows.h>
#include <winternl.h>

namespace morvel::platform {

namespace {

// Handle values are 32-bit quantities that 64-bit Windows sign-extends (LongToHandle).
HANDLE as_handle(int32_t value) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(value)); }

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

void log_target_write(int32_t value, const char *line, size_t len) {
    // No signal on Windows: a pipe without its reader just fails the write.
    const HANDLE handle = as_handle(value);
    while (len > 0) {
        const DWORD chunk = len > 0x40000000u ? 0x40000000u : static_cast<DWORD>(len);
        DWORD written = 0;
        if (!WriteFile(handle, line, chunk, &written, nullptr) || written == 0)
            break;
        line += written;
        len -= written;
    }
}

} // namespace morvel::platform
