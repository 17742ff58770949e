// What the library opens as a clip on POSIX, and how: never a FIFO by the reread of a name, never a
// terminal as the process's controlling one.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "damaged_clip.h"
#include "host_support/file_bytes.h"
#include "host_support/scoped_context.h"
#include "lone_fill.h"
#include "ring_probe.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using morvel_test::eventually;
using morvel_test::RingProbe;

// A third program's writer waits at a FIFO put where the clip was: the reread after a rest must
// not open it, since even a non-blocking open for reading lets that writer go on (to write into a
// pipe the library then closes, and die of SIGPIPE).
TEST(RereadByName, FifoAtTheNameIsNotOpened) {
    const fs::path dir = morvel_test::make_temp_dir("morvel-fifo-");
    const fs::path path = dir / "clip.ivf";
    ASSERT_TRUE(morvel_host::write_file(path.string(), morvel_test::garbage_ivf(50)));
    morvel_host::ScopedContext clip(path.string());
    ASSERT_NE(clip.ctx, nullptr);
    RingProbe ring(clip.ctx);
    morvel_test::LogCapture quiet;
    ASSERT_EQ(start_decode(clip.ctx), 0);
    ASSERT_TRUE(eventually([&] { return ring.producer_resting(); }));

    fs::remove(path);
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    std::atomic<bool> released{false};
    std::thread writer([&] {
        const int fd = open(path.c_str(), O_WRONLY); // waits for a reader
        released.store(true);
        if (fd >= 0)
            close(fd);
    });
    seek_to_position(clip.ctx, 0);
    // The seek woke the worker; the file it still holds yields nothing, and it rests again.
    EXPECT_TRUE(eventually([&] { return ring.producer_resting(); }));
    EXPECT_FALSE(released.load());

    // The test's own reader lets the writer go.
    const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    writer.join();
    if (reader >= 0)
        close(reader);
    fs::remove_all(dir);
}

// A daemon (a session leader without a terminal) that is handed a terminal as its clip must not
// gain it as its controlling terminal.
TEST(ClipFiles, TerminalIsNotTakenAsTheControllingTerminal) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setsid() < 0)
            _exit(2);
        const int master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            _exit(2);
        const std::string terminal = ptsname(master);
        // Refused after its read stalls for a few seconds: a terminal is no clip.
        DecoderContext *ctx = create_context(morvel_test::utf16(terminal).c_str(), 0);
        free_context(&ctx);
        const int tty = open("/dev/tty", O_RDWR | O_NOCTTY);
        _exit(tty >= 0 ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 2) << "no terminal could be made";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the clip's terminal became the controlling terminal";
}

} // namespace
