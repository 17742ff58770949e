// Clip input: a file opened without blocking, whose reads wait for data in short slices so that a
// stop can end them. FFmpeg's own file protocol blocks in read() on a FIFO whose writer stalls,
// and its descriptor is out of reach, so the library reads the clip itself.
#include "platform/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morvel::platform {

namespace {
// How long one wait for data lasts before the interrupt is asked again.
constexpr int kPollSliceMs = 10;
} // namespace

struct InputFile {
    int fd;
    bool seekable;
    bool fifo;
};

namespace {

// O_NONBLOCK: opening a FIFO does not wait for a writer, and its reads never block. O_NOCTTY: a
// daemon that opens a terminal as a clip gains no controlling terminal.
constexpr int kOpenFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

InputFile *input_file_from(int fd, const struct stat &st) {
    InputFile *file = new (std::nothrow) InputFile{fd, S_ISREG(st.st_mode), S_ISFIFO(st.st_mode)};
    if (!file)
        close(fd);
    return file;
}

} // namespace

InputFile *input_file_open(const char *utf8_name) {
    const int fd = open(utf8_name, kOpenFlags);
    if (fd < 0)
        return nullptr;
    struct stat st {};
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    return input_file_from(fd, st);
}

InputFile *input_file_open_regular(const char *utf8_name) {
    struct stat named {};
    if (stat(utf8_name, &named) != 0 || !S_ISREG(named.st_mode))
        return nullptr;
    const int fd = open(utf8_name, kOpenFlags);
    if (fd < 0)
        return nullptr;
    // The name may have been given to another file between the two looks.
    struct stat opened {};
    if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != named.st_dev ||
        opened.st_ino != named.st_ino) {
        close(fd);
        return nullptr;
    }
    return input_file_from(fd, opened);
}

char *input_file_full_name(const char *utf8_name) {
    if (utf8_name[0] == '/')
        return strdup(utf8_name);
    char *folder = getcwd(nullptr, 0);
    if (!folder)
        return nullptr;
    const size_t size = std::strlen(folder) + 1 + std::strlen(utf8_name) + 1;
    char *full = static_cast<char *>(std::malloc(size));
    if (full)
        std::snprintf(full, size, "%s/%s", folder, utf8_name);
    std::free(folder);
    return full;
}

bool input_file_wait_for_data(InputFile *file, int timeout_ms) {
    if (!file->fifo)
        return true;
    // Without a writer a read finds the end at once. A reader opened before any writer sees no
    // hang-up until a writer has come and gone, so poll waits for the first bytes.
    pollfd waiting{file->fd, POLLIN, 0};
    int ready;
    do
        ready = poll(&waiting, 1, timeout_ms);
    while (ready < 0 && errno == EINTR);
    return ready > 0 && (waiting.revents & POLLIN) != 0;
}

int input_file_read(InputFile *file, uint8_t *buffer, int size, ReadInterrupted interrupted,
                    void *opaque) {
    for (;;) {
        const ssize_t n = read(file->fd, buffer, static_cast<size_t>(size));
        if (n >= 0)
            return static_cast<int>(n);
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        if (interrupted && interrupted(opaque))
            return -2;
        pollfd waiting{file->fd, POLLIN, 0};
        poll(&waiting, 1, kPollSliceMs);
    }
}

int64_t input_file_seek(InputFile *file, int64_t offset, int whence) {
    if (!file->seekable)
        return -1;
    return lseek(file->fd, static_cast<off_t>(offset), whence);
}

int64_t input_file_size(InputFile *file) {
    struct stat st {};
    if (!file->seekable || fstat(file->fd, &st) != 0)
        return -1;
    return st.st_size;
}

bool input_file_seekable(const InputFile *file) { return file->seekable; }

void input_file_close(InputFile *file) {
    if (!file)
        return;
    close(file->fd);
    delete file;
}

} // namespace morvel::platform
