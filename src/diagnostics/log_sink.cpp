// STUB until the log sink lands.
#include "diagnostics/log_sink.h"

int av_logf(void *, int, const char *, ...) { return 0; }  // STUB
int av_set_hd_file_log(int32_t) { return 0; }              // STUB
