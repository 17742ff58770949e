// Helpers for the Windows tests: handles, pipes that collect what is written to them, wide paths.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace morvel_win_test {

namespace fs = std::filesystem;

// The log-file value of a handle: its low 32 bits, as .NET's SafeFileHandle gives them.
inline int32_t value_of(HANDLE handle) {
    return static_cast<int32_t>(reinterpret_cast<intptr_t>(handle));
}

// Owns one handle.
class Handle {
public:
    explicit Handle(HANDLE handle = nullptr)
        : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    ~Handle() { reset(); }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    HANDLE get() const { return handle_; }
    int32_t value() const { return value_of(handle_); }
    explicit operator bool() const { return handle_ != nullptr; }
    void reset(HANDLE handle = nullptr) {
        if (handle_)
            CloseHandle(handle_);
        handle_ = handle;
    }

private:
    HANDLE handle_;
};

inline std::wstring wide(const std::u16string &text) {
    return std::wstring(text.begin(), text.end());
}
inline std::wstring wide(const std::string &utf8) { return wide(morvel_test::utf16(utf8)); }

// UTF-8 form of a wide text, for comparing with the library's log lines.
inline std::string utf8(const std::wstring &text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
    return out;
}

// An anonymous pipe whose read end a thread drains; the write end is what the library gets.
class PipeReader {
public:
    PipeReader() {
        HANDLE read_end = nullptr, write_end = nullptr;
        if (!CreatePipe(&read_end, &write_end, nullptr, 0))
            return;
        read_.reset(read_end);
        write_.reset(write_end);
        reader_ = std::thread([this] {
            char buf[65536];
            DWORD got = 0;
            while (ReadFile(read_.get(), buf, sizeof buf, &got, nullptr) && got > 0)
                text_.append(buf, got);
        });
    }
    ~PipeReader() { finish(); }
    PipeReader(const PipeReader &) = delete;
    PipeReader &operator=(const PipeReader &) = delete;

    HANDLE write_end() const { return write_.get(); }
    HANDLE read_end() const { return read_.get(); }
    // Closes the write end (the library must no longer use it) and returns all that arrived.
    std::string finish() {
        if (reader_.joinable()) {
            write_.reset();
            reader_.join();
        }
        return text_;
    }

private:
    Handle read_, write_;
    std::thread reader_;
    std::string text_;
};

// A named pipe in message mode: every WriteFile call on the client end arrives as one message, so
// the messages show how the lines were written.
class MessagePipe {
public:
    MessagePipe() {
        static std::atomic<int> serial{0};
        const std::wstring name = L"\\\\.\\pipe\\morvel-test-" +
                                  std::to_wstring(GetCurrentProcessId()) + L"-" +
                                  std::to_wstring(serial.fetch_add(1));
        server_.reset(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND,
                                       PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1,
                                       1 << 16, 1 << 16, 0, nullptr));
        if (!server_)
            return;
        client_.reset(
            CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        reader_ = std::thread([this] {
            std::vector<char> buf(1 << 20);
            DWORD got = 0;
            while (
                ReadFile(server_.get(), buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr))
                messages_.emplace_back(buf.data(), got);
        });
    }
    ~MessagePipe() { finish(); }
    MessagePipe(const MessagePipe &) = delete;
    MessagePipe &operator=(const MessagePipe &) = delete;

    HANDLE client() const { return client_.get(); }
    std::vector<std::string> finish() {
        if (reader_.joinable()) {
            client_.reset();
            reader_.join();
        }
        return messages_;
    }

private:
    Handle server_, client_;
    std::thread reader_;
    std::vector<std::string> messages_;
};

// A fresh folder under the temporary folder, removed with its contents at the end.
class TempDir {
public:
    TempDir() {
        static std::atomic<int> serial{0};
        wchar_t base[MAX_PATH + 1];
        GetTempPathW(MAX_PATH + 1, base);
        for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
            fs::path candidate =
                fs::path(base) / (L"morvel-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                  std::to_wstring(serial.fetch_add(1)));
            if (CreateDirectoryW(candidate.c_str(), nullptr))
                path_ = candidate;
        }
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const fs::path &path() const { return path_; }

private:
    fs::path path_;
};

// Reads a whole file through its wide name.
inline std::string read_file(const fs::path &path) {
    Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr));
    std::string out;
    char buf[4096];
    DWORD got = 0;
    while (file && ReadFile(file.get(), buf, sizeof buf, &got, nullptr) && got > 0)
        out.append(buf, got);
    return out;
}

} // namespace morvel_win_test
