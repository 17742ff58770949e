// A host that unloads the DLL (FreeLibrary) while a thread of the library is left in a file call
// that does not return: the DLL stays loaded from then on, and that thread, once the call
// returns, closes its file and ends in the library's own code. The test loads a build of the DLL
// of its own (morvel-test-hooks.dll), which adds the entry point that fills the table of file
// calls; a DLL whose threads have all ended unloads as before.
#include "hanging_calls.h"
#include "test_support.h"
#include "win_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "morvel.h"

namespace {

using namespace std::chrono_literals;
using morvel_win_test::HangingCalls;
using morvel_win_test::TempDir;
using Clock = std::chrono::steady_clock;

template <class Fn> std::chrono::milliseconds time_of(Fn fn) {
    const auto began = Clock::now();
    fn();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
}

struct Library {
    HMODULE module = nullptr;
    decltype(&create_context) create = nullptr;
    decltype(&free_context) release = nullptr;
    decltype(&start_decode) start = nullptr;
    decltype(&stop_decode) stop = nullptr;
    decltype(&fill_pixel_buffer_at_time) fill = nullptr;
    void (*set_file_calls)(const void *) = nullptr;
};

template <typename T> bool find(HMODULE module, const char *name, T &out) {
    out = reinterpret_cast<T>(reinterpret_cast<void *>(GetProcAddress(module, name)));
    EXPECT_NE(out, nullptr) << name;
    return out != nullptr;
}

bool load(Library &lib) {
    lib.module = LoadLibraryW(MORVEL_HOOKS_DLL);
    if (!lib.module) {
        ADD_FAILURE() << "LoadLibrary: error " << GetLastError();
        return false;
    }
    return find(lib.module, "create_context", lib.create) &&
           find(lib.module, "free_context", lib.release) &&
           find(lib.module, "start_decode", lib.start) &&
           find(lib.module, "stop_decode", lib.stop) &&
           find(lib.module, "fill_pixel_buffer_at_time", lib.fill) &&
           find(lib.module, "morvel_test_set_file_calls", lib.set_file_calls);
}

bool loaded() { return GetModuleHandleW(L"morvel-test-hooks.dll") != nullptr; }

constexpr int kSide = 64;

// One test, in order: once pinned, the DLL stays for the process's life.
TEST(PinnedDll, StaysLoadedWhileALeftThreadLivesAndUnloadsOtherwise) {
    TempDir dir;
    const std::filesystem::path path = dir.path() / L"pinned-clip.webm";
    ASSERT_TRUE(CopyFileW(morvel_win_test::wide(morvel_test::fixture("motion_30fps.webm")).c_str(),
                          path.c_str(), FALSE));
    const std::wstring wide = path.wstring();
    const std::u16string name(wide.begin(), wide.end());
    std::vector<uint8_t> pixels(size_t{4} * kSide * kSide);
    ASSERT_FALSE(loaded());

    // Every call returned: the DLL goes with FreeLibrary.
    {
        Library lib;
        ASSERT_TRUE(load(lib));
        DecoderContext *ctx = lib.create(name.c_str(), 0);
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(lib.start(ctx), 0);
        EXPECT_TRUE(morvel_test::eventually([&] {
            return lib.fill(ctx, 0, pixels.data(), kSide, kSide, 4 * kSide, nullptr) == 0;
        }));
        lib.release(&ctx);
        FreeLibrary(lib.module);
        EXPECT_FALSE(loaded()) << "a DLL whose threads all ended stayed loaded";
    }

    // The decoding thread is left in a ReadFile that does not return.
    Library lib;
    ASSERT_TRUE(load(lib));
    lib.set_file_calls(&HangingCalls::table());
    HangingCalls::watch(L"pinned-clip.webm");
    DecoderContext *ctx = lib.create(name.c_str(), 0);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(lib.start(ctx), 0);
    ASSERT_TRUE(morvel_test::eventually(
        [&] { return lib.fill(ctx, 0, pixels.data(), kSide, kSide, 4 * kSide, nullptr) == 0; }));
    HangingCalls::hang(morvel_win_test::kHungRead);
    int32_t ret = 0;
    for (int frame = 1; frame < 60 && ret == 0; ++frame)
        ret = lib.fill(ctx, frame * 33333, pixels.data(), kSide, kSide, 4 * kSide, nullptr);
    EXPECT_EQ(ret, 1);
    ASSERT_GT(HangingCalls::held(), 0) << "the decoding thread is not in a read";
    EXPECT_LT(time_of([&] { lib.stop(ctx); }), morvel_test::time_bound(200ms));
    EXPECT_LT(time_of([&] { lib.release(&ctx); }), morvel_test::time_bound(200ms));
    FreeLibrary(lib.module);
    EXPECT_TRUE(loaded()) << "the DLL was unloaded under a thread that still runs its code";
    // The read returns into the library's code, which closes the file and ends the thread.
    HangingCalls::release();
    EXPECT_TRUE(morvel_test::eventually([] { return HangingCalls::open_handles() == 0; }));
    EXPECT_TRUE(morvel_test::eventually([] { return HangingCalls::held() == 0; }));
}

} // namespace
