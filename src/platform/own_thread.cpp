// The start of the library's own threads, and the library kept loaded while one may outlive its
// host's unload.
#include "platform/own_thread.h"

#include <mutex>

#if defined(_WIN32)
#include <windows.h>
#else
#include <csignal>
#include <dlfcn.h>
#endif

namespace morvel::platform {

bool start_own_thread(pthread_t *thread, void *(*body)(void *), void *arg, bool detached) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return false;
    if (detached)
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
#if defined(_WIN32)
    const int rc = pthread_create(thread, &attr, body, arg);
#else
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const int rc = pthread_create(thread, &attr, body, arg);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
#endif
    pthread_attr_destroy(&attr);
    return rc == 0;
}

void keep_library_loaded() {
    static std::once_flag once;
    std::call_once(once, [] {
#if defined(_WIN32)
        // Pinned, the module is never unloaded, whatever FreeLibrary calls follow.
        HMODULE module = nullptr;
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                           reinterpret_cast<LPCWSTR>(&keep_library_loaded), &module);
#else
        Dl_info info{};
        if (dladdr(reinterpret_cast<void *>(&keep_library_loaded), &info) != 0 && info.dli_fname)
            dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
#endif
    });
}

} // namespace morvel::platform
