// STUB until the log configuration lands.
#include "morvel.h"

int32_t hd_file_log = 0;
char g_filename[1024] = {};

int32_t set_hd_file_log(int32_t value) { hd_file_log = value; return 0; }  // STUB
int32_t set_filename(const char16_t *) { return 0; }                      // STUB
