// The log pipe on Windows, where the log-file value is a file HANDLE: an anonymous pipe, whose
// handles fit the int fields as the library's 32-bit log-file value does.
#include "host_support/log_pipe.h"

#include <windows.h>

#include "morvel.h"

namespace morvel_host {

namespace {
HANDLE as_handle(int value) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(value)); }
int as_value(HANDLE handle) { return static_cast<int>(reinterpret_cast<intptr_t>(handle)); }
} // namespace

LogPipe::LogPipe() {
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, nullptr, 0))
        return;
    fds_[0] = as_value(read_end);
    fds_[1] = as_value(write_end);
    reader_ = std::thread([this] {
        char buf[65536];
        DWORD n = 0;
        while (ReadFile(as_handle(fds_[0]), buf, sizeof buf, &n, nullptr) && n > 0)
            text_.append(buf, n);
    });
}

std::string LogPipe::finish() {
    if (reader_.joinable()) {
        set_hd_file_log(0);
        CloseHandle(as_handle(fds_[1])); // the reader sees the end once every line is read
        reader_.join();
        CloseHandle(as_handle(fds_[0]));
    }
    return text_;
}

} // namespace morvel_host
