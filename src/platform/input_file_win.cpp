// Clip input on Windows: the file opened by its wide name. A pipe is read only once data has
// arrived, so that a stop ends a read whose writer stalls, as with a FIFO elsewhere. On a share
// that hangs (SMB whose server is away) the open, a disk file's reads, its seeks, size and the
// close may not return: those calls are made by the file's own thread (platform/call_agent.h),
// which the caller waits for within the same bounds as on POSIX.
#include "platform/call_agent.h"
#include "platform/file_calls_win.h"
#include "platform/platform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <windows.h>

namespace morvel::platform {

namespace {

// How long one wait for data on a pipe lasts before the interrupt is asked again.
constexpr DWORD kPollSliceMs = 10;

// The wide form of a UTF-8 name; empty when it is not UTF-8.
std::wstring wide_form(const char *utf8_name) {
    const int length =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8_name, -1, nullptr, 0);
    if (length <= 1)
        return {};
    std::wstring name(static_cast<size_t>(length), L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8_name, -1, name.data(), length) !=
        length)
        return {};
    name.resize(static_cast<size_t>(length - 1));
    return name;
}

// \\.\ names devices and pipes, not files.
bool device_namespace(const std::wstring &name) { return name.rfind(L"\\\\.\\", 0) == 0; }

// The name made absolute against the current folder; empty when GetFullPathNameW fails.
std::wstring full_name(const std::wstring &name) {
    const DWORD needed = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
    if (needed == 0)
        return {};
    std::wstring full(needed, L'\0');
    const DWORD written = GetFullPathNameW(name.c_str(), needed, full.data(), nullptr);
    if (written == 0 || written >= needed)
        return {};
    full.resize(written);
    return full;
}

// The wide form of a UTF-8 name, made absolute and given the \\?\ prefix when it is longer than
// the classic path limit, so that long names open as well. Empty when the name is not UTF-8.
std::wstring wide_name(const char *utf8_name) {
    std::wstring name = wide_form(utf8_name);
    if (name.empty() || device_namespace(name) || name.rfind(L"\\\\?\\", 0) == 0)
        return name;
    // \\?\ turns off the folding of "." and "..", of slashes and of relative names: fold first.
    const std::wstring full = full_name(name);
    if (full.empty())
        return {};
    if (full.size() < MAX_PATH)
        return name;
    if (full.rfind(L"\\\\", 0) == 0) // \\server\share\... becomes \\?\UNC\server\share\...
        return L"\\\\?\\UNC" + full.substr(1);
    return L"\\\\?\\" + full;
}

enum Call : int { kOpen = 1, kOpenRegular, kSize, kRead, kSeek, kClose };

HANDLE open_for_reading(const std::wstring &name) {
    // A folder does not open without FILE_FLAG_BACKUP_SEMANTICS, so it is refused here already.
    return win_file_calls().create_file(name.c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
}

// The file's agent: the call's arguments and results, under the agent's mutex.
struct Agent final : CallAgent {
    Agent();
    std::wstring name; // a copy: an open left to the agent outlives the caller's name
    HANDLE handle = INVALID_HANDLE_VALUE;
    DWORD type = FILE_TYPE_UNKNOWN;
    int64_t offset = 0;
    DWORD method = FILE_BEGIN;
    int64_t result = -1;
    std::vector<uint8_t> buffer; // the agent's own: the caller copies from it
};

// Opens the name; with `regular`, only a disk file, else a disk file or a pipe: a device (CON,
// NUL, COM1, in any folder) is no clip, and a read from the console could not be ended by a stop.
HANDLE open_named(const std::wstring &name, bool regular, DWORD *type) {
    const HANDLE handle = open_for_reading(name);
    if (handle == INVALID_HANDLE_VALUE)
        return handle;
    *type = GetFileType(handle);
    if (*type != FILE_TYPE_DISK && (regular || *type != FILE_TYPE_PIPE)) {
        win_file_calls().close_handle(handle);
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

void perform(CallAgent *base, int which, std::unique_lock<std::mutex> &lock) {
    Agent &agent = *static_cast<Agent *>(base);
    const std::wstring opened = agent.name;
    const HANDLE file = agent.handle;
    LARGE_INTEGER to;
    to.QuadPart = agent.offset;
    const DWORD from = agent.method;
    uint8_t *into = agent.buffer.data();
    const DWORD size = static_cast<DWORD>(agent.buffer.size());
    lock.unlock();
    const WinFileCalls &calls = win_file_calls();
    int64_t got = -1;
    HANDLE opened_handle = INVALID_HANDLE_VALUE;
    DWORD opened_type = FILE_TYPE_UNKNOWN;
    switch (which) {
    case kOpen:
    case kOpenRegular:
        opened_handle = open_named(opened, which == kOpenRegular, &opened_type);
        break;
    case kSize: {
        LARGE_INTEGER bytes;
        if (calls.get_file_size_ex(file, &bytes))
            got = bytes.QuadPart;
        break;
    }
    case kRead: {
        DWORD read = 0;
        if (calls.read_file(file, into, size, &read, nullptr))
            got = read;
        break;
    }
    case kSeek: {
        LARGE_INTEGER position;
        if (calls.set_file_pointer_ex(file, to, &position, from))
            got = position.QuadPart;
        break;
    }
    case kClose:
        got = file == INVALID_HANDLE_VALUE || calls.close_handle(file) ? 0 : -1;
        break;
    default:
        break;
    }
    lock.lock();
    agent.result = got;
    if (which == kOpen || which == kOpenRegular) {
        agent.handle = opened_handle;
        agent.type = opened_type;
    } else if (which == kClose) {
        agent.handle = INVALID_HANDLE_VALUE;
    }
}

void release_left(CallAgent *base) {
    const HANDLE handle = static_cast<Agent *>(base)->handle;
    if (handle != INVALID_HANDLE_VALUE)
        win_file_calls().close_handle(handle);
}

void destroy(CallAgent *base) { delete static_cast<Agent *>(base); }

constexpr CallAgentOps kAgentOps{perform, kClose, release_left, destroy};

Agent::Agent() : CallAgent(kAgentOps) {}

} // namespace

struct InputFile {
    HANDLE handle; // the agent's; the caller reads a pipe with it directly
    bool pipe;     // else a disk file
    bool hung;     // a call did not return in time: the agent has the file now
    Agent *agent;  // null once hung
};

namespace {

// The call on the file's agent; false when the file is hung, or became hung by this call.
bool agent_call(InputFile *file, Call call, int64_t bound_us, ReadInterrupted interrupted,
                void *opaque, std::unique_lock<std::mutex> &lock) {
    if (file->hung)
        return false;
    lock = std::unique_lock<std::mutex>(file->agent->mutex);
    if (call_agent_wait(file->agent, call, lock, bound_us, interrupted, opaque))
        return true;
    file->hung = true;
    file->agent = nullptr;
    return false;
}

InputFile *open_through_agent(const std::wstring &name, bool regular, ReadInterrupted interrupted,
                              void *opaque) {
    InputFile *file = new (std::nothrow) InputFile{INVALID_HANDLE_VALUE, false, false, nullptr};
    if (!file)
        return nullptr;
    file->agent = new (std::nothrow) Agent;
    if (file->agent && !call_agent_start(file->agent))
        delete std::exchange(file->agent, nullptr);
    if (!file->agent) {
        delete file;
        return nullptr;
    }
    std::unique_lock<std::mutex> lock(file->agent->mutex);
    try {
        file->agent->name = name;
    } catch (const std::bad_alloc &) {
        lock.unlock();
        input_file_close(file);
        return nullptr;
    }
    if (!call_agent_wait(file->agent, regular ? kOpenRegular : kOpen, lock, kOpenBound_us,
                         interrupted, opaque)) {
        delete file; // the agent closes what it opens, if it ever does
        return nullptr;
    }
    const HANDLE handle = file->agent->handle;
    const DWORD type = file->agent->type;
    lock.unlock();
    if (handle == INVALID_HANDLE_VALUE) {
        input_file_close(file);
        return nullptr;
    }
    file->handle = handle;
    file->pipe = type == FILE_TYPE_PIPE;
    return file;
}

} // namespace

InputFile *input_file_open_regular(const char *utf8_name, ReadInterrupted interrupted,
                                   void *opaque) {
    const std::wstring name = wide_name(utf8_name);
    // A pipe's server would take the open as its client's.
    if (name.empty() || device_namespace(name))
        return nullptr;
    return open_through_agent(name, true, interrupted, opaque);
}

char *input_file_full_name(const char *utf8_name) {
    std::wstring name = wide_form(utf8_name);
    if (name.empty())
        return nullptr;
    if (!device_namespace(name) && name.rfind(L"\\\\?\\", 0) != 0)
        name = full_name(name);
    if (name.empty())
        return nullptr;
    const int bytes =
        WideCharToMultiByte(CP_UTF8, 0, name.c_str(), -1, nullptr, 0, nullptr, nullptr);
    char *full = bytes > 0 ? static_cast<char *>(std::malloc(static_cast<size_t>(bytes))) : nullptr;
    if (full &&
        WideCharToMultiByte(CP_UTF8, 0, name.c_str(), -1, full, bytes, nullptr, nullptr) != bytes) {
        std::free(full);
        return nullptr;
    }
    return full;
}

InputFile *input_file_open(const char *utf8_name) {
    const std::wstring name = wide_name(utf8_name);
    if (name.empty())
        return nullptr;
    return open_through_agent(name, false, nullptr, nullptr);
}

// A named pipe opens only once its server exists, and its reads already wait for data.
bool input_file_wait_for_data(InputFile *, int) { return true; }

int input_file_read(InputFile *file, uint8_t *buffer, int size, ReadInterrupted interrupted,
                    void *opaque) {
    if (size <= 0)
        return 0;
    if (file->pipe) {
        for (;;) {
            DWORD available = 0;
            if (!PeekNamedPipe(file->handle, nullptr, 0, nullptr, &available, nullptr))
                return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1; // the writer has gone: the end
            if (available > 0)
                break;
            if (interrupted && interrupted(opaque))
                return -2;
            Sleep(kPollSliceMs);
        }
        DWORD got = 0;
        if (!win_file_calls().read_file(file->handle, buffer, static_cast<DWORD>(size), &got,
                                        nullptr))
            return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
        return static_cast<int>(got);
    }
    if (file->hung)
        return -1;
    {
        std::lock_guard<std::mutex> lock(file->agent->mutex);
        try {
            file->agent->buffer.resize(static_cast<size_t>(size));
        } catch (const std::bad_alloc &) {
            return -1;
        }
    }
    std::unique_lock<std::mutex> lock;
    // No bound but the caller's: a share that is slow to answer still plays.
    if (!agent_call(file, kRead, -1, interrupted, opaque, lock))
        return interrupted && interrupted(opaque) ? -2 : -1;
    const int64_t n = file->agent->result;
    if (n < 0)
        return -1;
    std::memcpy(buffer, file->agent->buffer.data(), static_cast<size_t>(n));
    return static_cast<int>(n);
}

int64_t input_file_seek(InputFile *file, int64_t offset, int whence) {
    if (file->pipe)
        return -1;
    DWORD method;
    switch (whence) {
    case SEEK_SET:
        method = FILE_BEGIN;
        break;
    case SEEK_CUR:
        method = FILE_CURRENT;
        break;
    case SEEK_END:
        method = FILE_END;
        break;
    default:
        return -1;
    }
    std::unique_lock<std::mutex> lock;
    if (!file->hung) {
        std::lock_guard<std::mutex> args(file->agent->mutex);
        file->agent->offset = offset;
        file->agent->method = method;
    }
    if (!agent_call(file, kSeek, kSeekBound_us, nullptr, nullptr, lock))
        return -1;
    return file->agent->result;
}

int64_t input_file_size(InputFile *file) {
    std::unique_lock<std::mutex> lock;
    if (file->pipe || !agent_call(file, kSize, kSeekBound_us, nullptr, nullptr, lock))
        return -1;
    return file->agent->result;
}

bool input_file_seekable(const InputFile *file) { return !file->pipe; }

void input_file_close(InputFile *file) {
    if (!file)
        return;
    std::unique_lock<std::mutex> lock;
    // The agent ends with the close; left with a close that hangs, it ends when that returns.
    if (agent_call(file, kClose, kCloseBound_us, nullptr, nullptr, lock)) {
        lock.unlock();
        call_agent_join(file->agent);
    }
    delete file;
}

} // namespace morvel::platform

namespace morvel::platform {

// Windows has no fork(): nothing but the process itself holds the file.
void input_file_forget(InputFile *file) { input_file_close(file); }

} // namespace morvel::platform
