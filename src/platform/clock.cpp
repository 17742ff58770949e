// STUB until the clock lands.
#include "platform/platform.h"

namespace morvel::platform {
void sleep_ms(uint32_t) {}                                  // STUB
int query_performance_counter(int64_t *) { return 0; }      // STUB
int query_performance_frequency(int64_t *) { return 0; }    // STUB
}
