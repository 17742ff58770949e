/*
 * Collects log text through a pipe: a thread appends to text_ until finish() closes the write end,
 * and is joined before text_ is returned.
 */
#include "host_support/log_pipe.h"

#include <cerrno>

#include <unistd.h>

#include "morvel.h"

namespace morvel_host {

LogPipe::LogPipe() {
    if (pipe(fds_) != 0) {
        fds_[0] = fds_[1] = -1;
        return;
    }
    reader_ = std::thread([this] {
        char buf[65536];
        for (;;) {
            const ssize_t n = read(fds_[0], buf, sizeof buf);
            if (n > 0)
                text_.append(buf, static_cast<size_t>(n));
            else if (n == 0 || errno != EINTR)
                return;
        }
    });
}

std::string LogPipe::finish() {
    if (reader_.joinable()) {
        // Comes before the close, so that no line goes to a closed or reused descriptor.
        set_hd_file_log(0);
        close(fds_[1]); // the reader sees the end once every line written before is read
        reader_.join();
        close(fds_[0]);
    }
    return text_;
}

} // namespace morvel_host
