// A host that loads the library by name at run time opens, describes and frees every fixture clip.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <dlfcn.h>

#include "child_process.h"
#include "fixture_clips.h"
#include "morvel.h"
#include "stalled_target.h"

namespace {

// The three entry points, looked up by their plain names as a C# or C host does.
struct MorvelLibrary {
    void *handle = nullptr;
    decltype(&create_context) create = nullptr;
    decltype(&query_info) query = nullptr;
    decltype(&free_context) release = nullptr;

    MorvelLibrary() {
        // NODELETE: some libraries FFmpeg depends on (libgomp, libgcrypt, libpixman) allocate in
        // their load-time initialisers and never free; once dlclose unmapped them, LeakSanitizer
        // would count those blocks as leaks.
        handle = dlopen(MORVEL_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (!handle)
            return;
        create = reinterpret_cast<decltype(create)>(dlsym(handle, "create_context"));
        query = reinterpret_cast<decltype(query)>(dlsym(handle, "query_info"));
        release = reinterpret_cast<decltype(release)>(dlsym(handle, "free_context"));
    }
    ~MorvelLibrary() {
        if (handle)
            dlclose(handle);
    }
};

TEST(DlopenHost, OpensDescribesAndFreesEveryFixture) {
    MorvelLibrary lib;
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    ASSERT_NE(lib.create, nullptr);
    ASSERT_NE(lib.query, nullptr);
    ASSERT_NE(lib.release, nullptr);
    morvel_test::open_describe_and_free_every_fixture(lib.create, lib.query, lib.release);
}

// A log file that is a pty master is written by a thread of the library's own, which may wait in
// write for good: a host that unloads the library meanwhile must not unmap the code that thread
// returns into. In a child, since the library stays loaded for good after it.
TEST(DlopenHost, UnloadWhileTheLibrarysLogThreadWaitsInWriteKeepsItsCode) {
    const std::string result = morvel_test::run_in_child([]() -> std::string {
        void *handle = dlopen(MORVEL_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            return dlerror();
        const auto set_log =
            reinterpret_cast<decltype(&set_hd_file_log)>(dlsym(handle, "set_hd_file_log"));
        const auto stop =
            reinterpret_cast<decltype(&stop_time_measure)>(dlsym(handle, "stop_time_measure"));
        if (!set_log || !stop)
            return "no entry points";
        morvel_test::StalledTarget master(morvel_test::StalledTarget::kTerminalMaster);
        if (!master.ok())
            return "no pty";
        master.fill();
        if (set_log(master.write_end()) != 0)
            return "the pty master was refused";
        stop(0, "unload"); // the thread takes it, and waits: the pty is full
        dlclose(handle);
        // Room: the write returns, into the library's code.
        const std::string text = master.drain_until("ms\n", std::chrono::seconds(10));
        if (text.rfind("unload:", 0) != 0)
            return "the line did not arrive: " + text;
        if (!dlopen(MORVEL_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD))
            return "the library was unloaded while its thread lived";
        return "";
    });
    EXPECT_EQ(result, "");
}

} // namespace
