// Which process the caller runs in: a context made before a fork() belongs to the parent.
#include "platform/platform.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace morvel::platform {

#if defined(_WIN32)
int64_t process_id() { return static_cast<int64_t>(GetCurrentProcessId()); }
#else
int64_t process_id() { return static_cast<int64_t>(getpid()); }
#endif

} // namespace morvel::platform
