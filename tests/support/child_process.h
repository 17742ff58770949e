// A test's steps that change the process for good (its user, its mounts, its descriptor table, a
// library it unloads) run in a child process of their own. POSIX only.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace morvel_test {

// Runs body in a child process and returns what it returned ("" for passed, by the callers'
// convention, "SKIP: why" when it could not set up); a child that ends otherwise is reported by
// its status, one still running after 60 s is killed.
inline std::string run_in_child(const std::function<std::string()> &body) {
    int report[2];
    if (pipe(report) != 0)
        return std::string("no pipe: ") + std::strerror(errno);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        return std::string("no fork: ") + std::strerror(errno);
    if (pid == 0) {
        close(report[0]);
        const std::string result = body();
        const ssize_t n = write(report[1], result.data(), result.size());
        _exit(n == static_cast<ssize_t>(result.size()) ? 0 : 1);
    }
    close(report[1]);
    std::string result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        pollfd p{report[0], POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char buf[512];
            const ssize_t n = read(report[0], buf, sizeof buf);
            if (n <= 0)
                break;
            result.append(buf, static_cast<size_t>(n));
        } else if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            result += "the child did not finish within 60 s";
            break;
        }
    }
    close(report[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (result.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
        result = "the child ended with status " + std::to_string(status);
    return result;
}

} // namespace morvel_test
