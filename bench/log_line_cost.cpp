// What one log line costs the calling thread, for each kind of log file: a file on disk, a pipe,
// a socket, a pty's slave and a pty's master, each read as fast as it comes by a thread of its
// own. Each line is one stop_time_measure call ("bench:12.345ms"); FFmpeg's default callback is
// quiet, so only the log file's own path is measured. Prints per kind the median nanoseconds a
// line over the rounds, their range, and the lines that arrived against those logged.
//   morvel_log_line_cost [ROUNDS [LINES_A_ROUND]]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

extern "C" {
#include <libavutil/log.h>
}

#include "measure.h"
#include "morvel.h"

namespace {

using Clock = std::chrono::steady_clock;

// A log file and the thread that reads it (none for a file on disk).
struct Target {
    int write_fd = -1;
    int read_fd = -1;
    int other_fd = -1;
    std::atomic<bool> stop{false};
    std::atomic<long> arrived{0};
    std::thread reader;

    void start_reader() {
        reader = std::thread([this] {
            char buf[65536];
            for (;;) {
                pollfd p{read_fd, POLLIN, 0};
                if (poll(&p, 1, 20) <= 0) {
                    if (stop.load())
                        return;
                    continue;
                }
                const ssize_t n = read(read_fd, buf, sizeof buf);
                if (n <= 0)
                    return;
                long feeds = 0;
                for (ssize_t i = 0; i < n; ++i)
                    feeds += buf[i] == '\n';
                arrived.fetch_add(feeds);
            }
        });
    }
    ~Target() {
        stop.store(true);
        if (reader.joinable())
            reader.join();
        for (int fd : {write_fd, read_fd, other_fd})
            if (fd >= 0)
                close(fd);
    }
};

bool make(const std::string &kind, Target &t) {
    int fds[2];
    if (kind == "file") {
        char name[] = "/tmp/morvel_log_line_cost_XXXXXX";
        t.write_fd = mkstemp(name);
        unlink(name);
        return t.write_fd >= 0;
    }
    if (kind == "pipe" && pipe(fds) == 0) {
        t.read_fd = fds[0];
        t.write_fd = fds[1];
    } else if (kind == "socket" && socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
        t.read_fd = fds[0];
        t.write_fd = fds[1];
    } else if ((kind == "pty_slave" || kind == "pty_master") &&
               openpty(&fds[0], &fds[1], nullptr, nullptr, nullptr) == 0) {
        termios raw{};
        tcgetattr(fds[1], &raw);
        cfmakeraw(&raw);
        tcsetattr(fds[1], TCSANOW, &raw);
        const bool slave = kind == "pty_slave";
        t.write_fd = slave ? fds[1] : fds[0];
        t.read_fd = slave ? fds[0] : fds[1];
    } else {
        return false;
    }
    t.start_reader();
    return true;
}

} // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 21;
    const int lines = argc > 2 ? std::atoi(argv[2]) : 2000;
    av_log_set_level(AV_LOG_QUIET);
    std::printf("%-11s %22s %s\n", "log file", "ns a line: median (range)", "lines arrived/logged");
    for (const std::string kind : {"file", "pipe", "socket", "pty_slave", "pty_master"}) {
        Target target;
        if (!make(kind, target)) {
            std::printf("%-11s (cannot be made here)\n", kind.c_str());
            continue;
        }
        set_hd_file_log(target.write_fd);
        int64_t start = 0;
        start_time_measure(&start);
        for (int i = 0; i < lines; ++i) // warm-up
            stop_time_measure(start, "bench");
        std::vector<double> ns;
        for (int r = 0; r < rounds; ++r) {
            const auto begin = Clock::now();
            for (int i = 0; i < lines; ++i)
                stop_time_measure(start, "bench");
            ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - begin).count() /
                         lines);
        }
        // Let the reader take what is on its way, then stop writing.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        set_hd_file_log(0);
        const long logged = static_cast<long>(rounds + 1) * lines;
        const std::string arrived = kind == "file" ? "-" : std::to_string(target.arrived.load());
        std::printf("%-11s %22s %s/%ld\n", kind.c_str(), bench::spread(ns, 3).c_str(),
                    arrived.c_str(), logged);
    }
    return 0;
}
