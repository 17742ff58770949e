/* The portable library's glibc floor is that of Debian 12's FFmpeg (GLIBC_2.35). libstdc++,
 * linked in statically, names glibc 2.36's arc4random (for std::random_device, which the library
 * never uses): this stand-in, drawn from getrandom (glibc 2.25), keeps the floor where it is. */
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/random.h>

uint32_t arc4random(void) {
    uint32_t value = 0;
    /* Four bytes come whole from getrandom; only a signal makes it try again. */
    while (getrandom(&value, sizeof value, 0) < 0 && errno == EINTR) {
    }
    return value;
}
