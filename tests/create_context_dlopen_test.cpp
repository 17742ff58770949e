// A host that loads the library by name at run time opens, describes and frees every fixture clip.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include "fixture_clips.h"
#include "morvel.h"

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

} // namespace
