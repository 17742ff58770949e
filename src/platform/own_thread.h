// Threads of the library's own that may be left to end on their own (a call into a file system
// that does not answer): how one starts, and how the library's code outlives the host's unload.
#pragma once

#include <pthread.h>

namespace morvel::platform {

// Starts body(arg) on a new thread, detached when asked. On POSIX every signal is blocked on it,
// so that the host's handlers never run there. False when no thread can be had.
bool start_own_thread(pthread_t *thread, void *(*body)(void *), void *arg, bool detached);

// Once a thread may still run the library's code after the host unloads the library (dlclose,
// FreeLibrary), the library stays loaded until the process ends: RTLD_NODELETE on POSIX, a pinned
// module on Windows. Idempotent and cheap after the first call.
void keep_library_loaded();

} // namespace morvel::platform
