// File calls that do not return, as on an SMB share whose server is away: a table of the
// library's Win32 file calls (platform/file_calls_win.h) that holds the chosen calls of the
// watched clip (every write, for the log file) until release(), or kHungCallMost at most, so that
// a library without a bound of its own fails a test instead of hanging it. The held call is then
// made for real. Handles opened for the watched name are counted until they are closed.
#pragma once

#include <windows.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>

namespace morvel_win_test {

enum HungCall : unsigned {
    kHungOpen = 1,
    kHungRead = 2,
    kHungWrite = 4,
    kHungSize = 8,
    kHungClose = 16,
};
constexpr DWORD kHungCallMost_ms = 8000;

// The same layout as the library's table.
struct FileCallTable {
    HANDLE(WINAPI *create_file)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
    BOOL(WINAPI *read_file)(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
    BOOL(WINAPI *write_file)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
    BOOL(WINAPI *set_file_pointer_ex)(HANDLE, LARGE_INTEGER, PLARGE_INTEGER, DWORD);
    BOOL(WINAPI *get_file_size_ex)(HANDLE, PLARGE_INTEGER);
    BOOL(WINAPI *close_handle)(HANDLE);
};

class HangingCalls {
public:
    // The clip whose calls may hang: a name that ends with suffix.
    static void watch(const std::wstring &suffix) {
        std::lock_guard<std::mutex> lock(state().mutex);
        state().suffix = suffix;
    }
    // From now on the chosen calls are held.
    static void hang(unsigned kinds) {
        ResetEvent(released());
        state().kinds.store(kinds);
    }
    // Lets the held calls go, and holds no more.
    static void release() {
        state().kinds.store(0);
        SetEvent(released());
    }
    static int held() { return state().held.load(); }
    // Handles opened for the watched name and not closed yet.
    static size_t open_handles() {
        std::lock_guard<std::mutex> lock(state().mutex);
        return state().handles.size();
    }
    static const FileCallTable &table() {
        static const FileCallTable calls{create_file,         read_file,        write_file,
                                         set_file_pointer_ex, get_file_size_ex, close_handle};
        return calls;
    }

private:
    struct State {
        std::mutex mutex;
        std::wstring suffix;      // under mutex
        std::set<HANDLE> handles; // under mutex
        std::atomic<unsigned> kinds{0};
        std::atomic<int> held{0};
    };
    static State &state() {
        static State s;
        return s;
    }
    static HANDLE released() {
        static const HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
        return event;
    }
    static bool watched(HANDLE handle) {
        std::lock_guard<std::mutex> lock(state().mutex);
        return state().handles.count(handle) != 0;
    }
    static bool watched(LPCWSTR name) {
        std::lock_guard<std::mutex> lock(state().mutex);
        const std::wstring text(name);
        const std::wstring &suffix = state().suffix;
        return !suffix.empty() && text.size() >= suffix.size() &&
               text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
    }
    static void hold_if(unsigned kind, bool applies) {
        if (!applies || (state().kinds.load() & kind) == 0)
            return;
        state().held.fetch_add(1);
        WaitForSingleObject(released(), kHungCallMost_ms);
        state().held.fetch_sub(1);
    }
    static HANDLE WINAPI create_file(LPCWSTR name, DWORD access, DWORD share,
                                     LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                                     HANDLE model) {
        const bool mine = watched(name);
        hold_if(kHungOpen, mine);
        const HANDLE handle = CreateFileW(name, access, share, security, disposition, flags, model);
        if (mine && handle != INVALID_HANDLE_VALUE) {
            std::lock_guard<std::mutex> lock(state().mutex);
            state().handles.insert(handle);
        }
        return handle;
    }
    static BOOL WINAPI read_file(HANDLE handle, LPVOID buffer, DWORD size, LPDWORD got,
                                 LPOVERLAPPED overlapped) {
        hold_if(kHungRead, watched(handle));
        return ReadFile(handle, buffer, size, got, overlapped);
    }
    // Only the log file is written through the table.
    static BOOL WINAPI write_file(HANDLE handle, LPCVOID data, DWORD size, LPDWORD written,
                                  LPOVERLAPPED overlapped) {
        hold_if(kHungWrite, true);
        return WriteFile(handle, data, size, written, overlapped);
    }
    static BOOL WINAPI set_file_pointer_ex(HANDLE handle, LARGE_INTEGER to, PLARGE_INTEGER at,
                                           DWORD method) {
        return SetFilePointerEx(handle, to, at, method);
    }
    static BOOL WINAPI get_file_size_ex(HANDLE handle, PLARGE_INTEGER size) {
        hold_if(kHungSize, watched(handle));
        return GetFileSizeEx(handle, size);
    }
    static BOOL WINAPI close_handle(HANDLE handle) {
        const bool mine = watched(handle);
        hold_if(kHungClose, mine);
        const BOOL closed = CloseHandle(handle);
        if (mine && closed) {
            std::lock_guard<std::mutex> lock(state().mutex);
            state().handles.erase(handle);
        }
        return closed;
    }
};

} // namespace morvel_win_test
