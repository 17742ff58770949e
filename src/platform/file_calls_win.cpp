// The table of file calls: the system's, or a test's.
#include "platform/file_calls_win.h"

#include <atomic>

namespace morvel::platform {

namespace {
const WinFileCalls kSystem{CreateFileW,      ReadFile,      WriteFile,
                           SetFilePointerEx, GetFileSizeEx, CloseHandle};
std::atomic<const WinFileCalls *> g_calls{&kSystem};
} // namespace

const WinFileCalls &win_file_calls() { return *g_calls.load(std::memory_order_acquire); }

const WinFileCalls &win_system_file_calls() { return kSystem; }

void set_win_file_calls(const WinFileCalls *calls) {
    g_calls.store(calls ? calls : &kSystem, std::memory_order_release);
}

} // namespace morvel::platform
