// The Win32 file calls that a share that hangs may keep, reached through one table, so that a
// test build can put calls that do not return in their place. The DLL exports no way to change
// it; a test links the library's objects or adds an entry point of its own.
#pragma once

#include <windows.h>

namespace morvel::platform {

struct WinFileCalls {
    HANDLE(WINAPI *create_file)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
    BOOL(WINAPI *read_file)(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
    BOOL(WINAPI *write_file)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
    BOOL(WINAPI *set_file_pointer_ex)(HANDLE, LARGE_INTEGER, PLARGE_INTEGER, DWORD);
    BOOL(WINAPI *get_file_size_ex)(HANDLE, PLARGE_INTEGER);
    BOOL(WINAPI *close_handle)(HANDLE);
};

// The calls in use: the system's own unless a test set others.
const WinFileCalls &win_file_calls();

// The system's own calls.
const WinFileCalls &win_system_file_calls();

// Puts calls in place of the system's (null: the system's again). The table must outlive every
// call made through it, a call left on its own included.
void set_win_file_calls(const WinFileCalls *calls);

} // namespace morvel::platform
