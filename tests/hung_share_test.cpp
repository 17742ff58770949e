// The log file and the clip on a real share that hangs: a FUSE file system (its daemon a child
// process, tests/support/hanging_fs.c) that stops answering on command, as a network share whose
// server goes away does. The library is loaded by path, as a host does, so that its unloading can
// be seen too. tests/hung_storage_test.cpp holds the same calls with interposers in every build.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_process.h"
#include "morvel.h"
#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

template <class Fn> std::chrono::milliseconds time_of(Fn fn) {
    const auto began = Clock::now();
    fn();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
}

// The entry points, looked up by name in the library loaded by path.
struct Library {
    void *handle = nullptr;
    decltype(&create_context) create = nullptr;
    decltype(&start_decode) start = nullptr;
    decltype(&fill_pixel_buffer_at_time) fill = nullptr;
    decltype(&stop_decode) stop = nullptr;
    decltype(&free_context) release = nullptr;
    decltype(&set_hd_file_log) set_log = nullptr;
    decltype(&stop_time_measure) measure = nullptr;

    explicit Library(int flags) {
        handle = dlopen(MORVEL_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL | flags);
        if (!handle)
            return;
        create = reinterpret_cast<decltype(create)>(dlsym(handle, "create_context"));
        start = reinterpret_cast<decltype(start)>(dlsym(handle, "start_decode"));
        fill = reinterpret_cast<decltype(fill)>(dlsym(handle, "fill_pixel_buffer_at_time"));
        stop = reinterpret_cast<decltype(stop)>(dlsym(handle, "stop_decode"));
        release = reinterpret_cast<decltype(release)>(dlsym(handle, "free_context"));
        set_log = reinterpret_cast<decltype(set_log)>(dlsym(handle, "set_hd_file_log"));
        measure = reinterpret_cast<decltype(measure)>(dlsym(handle, "stop_time_measure"));
    }
    bool ok() const {
        return handle && create && start && fill && stop && release && set_log && measure;
    }
    int32_t fill_at(DecoderContext *ctx, int64_t time_us) const {
        static std::vector<uint8_t> pixels(size_t{4} * 64 * 64);
        return fill(ctx, time_us, pixels.data(), 64, 64, 4 * 64, nullptr);
    }
};

// The daemon and its mount, for one test.
class HungShare : public ::testing::Test {
protected:
    void SetUp() override {
#if !defined(MORVEL_HANGING_FS_PATH)
        GTEST_SKIP() << "built without libfuse3 (libfuse3-dev): no FUSE file system to hang";
#else
        if (access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "no /dev/fuse: FUSE file systems cannot be mounted here";
        dir_ = morvel_test::make_temp_dir("morvel-hung-share-");
        mount_ = dir_ / "share";
        std::filesystem::create_directory(mount_);
        daemon_ = fork();
        ASSERT_GE(daemon_, 0);
        if (daemon_ == 0) {
            const std::string clip = morvel_test::fixture("motion_30fps.webm");
            execl(MORVEL_HANGING_FS_PATH, MORVEL_HANGING_FS_PATH, mount_.c_str(), clip.c_str(),
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        const auto deadline = Clock::now() + morvel_test::time_bound(5s);
        struct stat st {};
        while (stat(clip().c_str(), &st) != 0 && Clock::now() < deadline) {
            int status = 0;
            if (waitpid(daemon_, &status, WNOHANG) == daemon_) {
                daemon_ = -1;
                GTEST_SKIP() << "the FUSE file system could not be mounted here (status " << status
                             << "): a container without the right to mount";
            }
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_EQ(stat(clip().c_str(), &st), 0) << "the share did not come up";
#endif
    }
    void TearDown() override {
        if (daemon_ > 0) {
            answer(); // a process waiting on the share cannot even be killed until it answers
            kill(daemon_, SIGTERM);
            int status = 0;
            const auto deadline = Clock::now() + 5s;
            while (waitpid(daemon_, &status, WNOHANG) == 0 && Clock::now() < deadline)
                std::this_thread::sleep_for(5ms);
            if (kill(daemon_, 0) == 0) {
                umount2(mount_.c_str(), MNT_DETACH);
                kill(daemon_, SIGKILL);
                waitpid(daemon_, &status, 0);
            }
        }
        if (!dir_.empty()) {
            umount2(mount_.c_str(), MNT_DETACH);
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
        }
    }
    void hang() const { kill(daemon_, SIGUSR1); }
    void answer() const { kill(daemon_, SIGUSR2); }
    std::string clip() const { return (mount_ / "clip.webm").string(); }
    std::string log_file() const { return (mount_ / "log.txt").string(); }

    std::filesystem::path dir_, mount_;
    pid_t daemon_ = -1;
};

// A log file on the share: no call that logs waits for the share longer than its bound.
TEST_F(HungShare, LogFileHoldsNoCall) {
    Library lib(RTLD_NODELETE);
    ASSERT_TRUE(lib.ok()) << dlerror();
    const int fd = open(log_file().c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(lib.set_log(fd), 0);
    lib.measure(0, "before"); // the share answers: the line is written
    hang();
    const std::u16string missing = morvel_test::utf16((dir_ / "missing.webm").string());
    DecoderContext *ctx = nullptr;
    EXPECT_LT(time_of([&] { ctx = lib.create(missing.c_str(), fd); }),
              morvel_test::time_bound(200ms));
    EXPECT_EQ(ctx, nullptr);
    EXPECT_LT(time_of([&] { lib.measure(0, "hung"); }), morvel_test::time_bound(200ms));
    EXPECT_LT(time_of([&] { lib.set_log(0); }), morvel_test::time_bound(200ms));
    answer();
    close(fd);
}

// A clip on the share: the fill gives up while the decoding thread waits in its read, the stop
// and the free return within their bounds, and create_context on the hung share gives up too.
TEST_F(HungShare, ClipHoldsNoCall) {
    Library lib(RTLD_NODELETE);
    ASSERT_TRUE(lib.ok()) << dlerror();
    const std::u16string name = morvel_test::utf16(clip());
    DecoderContext *ctx = lib.create(name.c_str(), 0);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(lib.start(ctx), 0);
    ASSERT_TRUE(morvel_test::eventually([&] { return lib.fill_at(ctx, 0) == 0; }));
    hang();
    int32_t ret = 0;
    std::chrono::milliseconds took{};
    for (int frame = 1; frame < 120 && ret == 0; ++frame)
        took = time_of([&] { ret = lib.fill_at(ctx, (frame % 60) * 33333); });
    EXPECT_EQ(ret, 1);
    EXPECT_LT(took, morvel_test::time_bound(600ms));
    EXPECT_LT(time_of([&] { lib.stop(ctx); }), morvel_test::time_bound(200ms));
    EXPECT_LT(time_of([&] { lib.release(&ctx); }), morvel_test::time_bound(300ms));

    DecoderContext *late = nullptr;
    EXPECT_LT(time_of([&] { late = lib.create(name.c_str(), 0); }),
              morvel_test::time_bound(4500ms));
    EXPECT_EQ(late, nullptr);
    answer();
}

// The host unloads the library while the clip file's thread still waits on the share: the library
// stays loaded, so that thread returns into its code when the share answers. In a child, since
// the library then stays loaded for good.
TEST_F(HungShare, UnloadWhileTheFilesThreadWaitsKeepsItsCode) {
    const pid_t daemon = daemon_;
    const std::string name = clip();
    const std::string result = morvel_test::run_in_child([&]() -> std::string {
        std::string failure;
        {
            Library lib(0);
            if (!lib.ok())
                return dlerror();
            const std::u16string wide = morvel_test::utf16(name);
            DecoderContext *ctx = lib.create(wide.c_str(), 0);
            if (!ctx)
                return "the clip did not open";
            lib.start(ctx);
            if (!morvel_test::eventually([&] { return lib.fill_at(ctx, 0) == 0; }))
                return "no picture";
            kill(daemon, SIGUSR1);
            for (int frame = 1; frame < 120 && lib.fill_at(ctx, (frame % 60) * 33333) == 0;
                 ++frame) {
            }
            lib.stop(ctx);
            lib.release(&ctx);
            dlclose(lib.handle);
            if (!dlopen(MORVEL_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD))
                failure = "the library was unloaded while the file's thread waited";
        }
        kill(daemon, SIGUSR2);
        std::this_thread::sleep_for(200ms); // the thread returns, closes the file and ends
        return failure;
    });
    answer();
    EXPECT_EQ(result, "");
}

} // namespace
