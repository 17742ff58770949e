// STUB until the converter lands.
#include "platform/platform.h"

namespace morvel::platform {
int utf16_to_utf8(const char16_t *, int, char *, int) { return 0; }  // STUB
}
