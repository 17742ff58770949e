/* Linked by lld-link against the MSVC-style libMorvel.lib, with no C runtime at all: the entry
 * point calls functions and reads variables through the import library alone. Its exit status
 * is 0 when every answer was the expected one. */
#include "morvel.h"

int host_entry(void) {
    static const char16_t name[] = {'c', 'l', 'i', 'p', 0};
    int64_t ticks = 0;
    if (hd_file_log != 0 || g_filename[0] != 0)
        return 2;
    if (set_filename(name) != 5 || g_filename[0] != 'c' || g_filename[3] != 'p')
        return 3;
    if (start_time_measure(&ticks) == 0 || ticks == 0)
        return 4;
    if (query_info(0, 0) != 0)
        return 5;
    return 0;
}
