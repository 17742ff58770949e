// STUB until the stopwatch lands.
#include "morvel.h"

int32_t start_time_measure(int64_t *) { return 0; }  // STUB
void stop_time_measure(int64_t, const char *) {}      // STUB
