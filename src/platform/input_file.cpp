// Clip input: a file opened without blocking, whose reads wait for data in short slices so that a
// stop can end them. FFmpeg's own file protocol blocks in read() on a FIFO whose writer stalls,
// and its descriptor is out of reach, so the library reads the clip itself.
#include "platform/platform.h"

#include <cerrno>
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

InputFile *input_file_open(const char *utf8_name) {
    // O_NONBLOCK: opening a FIFO does not wait for a writer, and its reads never block.
    const int fd = open(utf8_name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st {};
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    InputFile *file = new (std::nothrow) InputFile{fd, S_ISREG(st.st_mode), S_ISFIFO(st.st_mode)};
    if (!file)
        close(fd);
    return file;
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
