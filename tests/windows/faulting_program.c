/* A Windows program that reads through a null pointer: what a fault in a test program looks like
   to the Wine launcher. */
#include <stdio.h>

int main(int argc, char **argv) {
    (void)argv;
    volatile int *nowhere = (volatile int *)(size_t)(argc - 1);
    puts("about to fault");
    fflush(stdout);
    return *nowhere;
}
