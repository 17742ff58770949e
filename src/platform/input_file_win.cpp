// Clip input on Windows: the file opened by its wide name. A disk file is read with plain
// blocking reads, which always end; a pipe is read only once data has arrived, so that a stop
// ends a read whose writer stalls, as with a FIFO elsewhere.
#include "platform/platform.h"

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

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

} // namespace

struct InputFile {
    HANDLE handle;
    bool pipe; // else a disk file
};

namespace {

HANDLE open_for_reading(const std::wstring &name) {
    // A folder does not open without FILE_FLAG_BACKUP_SEMANTICS, so it is refused here already.
    return CreateFileW(name.c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
}

} // namespace

InputFile *input_file_open_regular(const char *utf8_name, ReadInterrupted, void *) {
    const std::wstring name = wide_name(utf8_name);
    // A pipe's server would take the open as its client's.
    if (name.empty() || device_namespace(name))
        return nullptr;
    const HANDLE handle = open_for_reading(name);
    if (handle == INVALID_HANDLE_VALUE)
        return nullptr;
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        CloseHandle(handle);
        return nullptr;
    }
    InputFile *file = new (std::nothrow) InputFile{handle, false};
    if (!file)
        CloseHandle(handle);
    return file;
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
    const HANDLE handle = open_for_reading(name);
    if (handle == INVALID_HANDLE_VALUE)
        return nullptr;
    // A device (CON, NUL, COM1, in any folder) is no clip, and a read from the console could not
    // be ended by a stop.
    const DWORD type = GetFileType(handle);
    if (type != FILE_TYPE_DISK && type != FILE_TYPE_PIPE) {
        CloseHandle(handle);
        return nullptr;
    }
    InputFile *file = new (std::nothrow) InputFile{handle, type == FILE_TYPE_PIPE};
    if (!file)
        CloseHandle(handle);
    return file;
}

// A named pipe opens only once its server exists, and its reads already wait for data.
bool input_file_wait_for_data(InputFile *, int) { return true; }

int input_file_read(InputFile *file, uint8_t *buffer, int size, ReadInterrupted interrupted,
                    void *opaque) {
    if (size <= 0)
        return 0;
    while (file->pipe) {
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
    if (!ReadFile(file->handle, buffer, static_cast<DWORD>(size), &got, nullptr))
        return file->pipe && GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
    return static_cast<int>(got);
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
    LARGE_INTEGER distance, position;
    distance.QuadPart = offset;
    if (!SetFilePointerEx(file->handle, distance, &position, method))
        return -1;
    return position.QuadPart;
}

int64_t input_file_size(InputFile *file) {
    LARGE_INTEGER size;
    if (file->pipe || !GetFileSizeEx(file->handle, &size))
        return -1;
    return size.QuadPart;
}

bool input_file_seekable(const InputFile *file) { return !file->pipe; }

void input_file_close(InputFile *file) {
    if (!file)
        return;
    CloseHandle(file->handle);
    delete file;
}

} // namespace morvel::platform

namespace morvel::platform {

// Windows has no fork(): nothing but the process itself holds the file.
void input_file_forget(InputFile *file) { input_file_close(file); }

} // namespace morvel::platform
