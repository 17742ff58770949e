/* A host built against the installed package only: opens the clip given, prints its size. */
#include <stdio.h>
#include <string.h>

#include <morvel.h>

int main(int argc, char **argv) {
    char16_t name[1024];
    size_t i;
    if (argc != 2 || strlen(argv[1]) >= sizeof name / sizeof name[0])
        return 2;
    for (i = 0; argv[1][i]; ++i) /* the test passes an ASCII path */
        name[i] = (char16_t)(unsigned char)argv[1][i];
    name[i] = 0;

    DecoderContext *ctx = create_context(name, 0);
    if (!ctx) {
        fprintf(stderr, "consumer: cannot open %s\n", argv[1]);
        return 1;
    }
    ClipInfo info;
    query_info(ctx, &info);
    free_context(&ctx);
    set_hd_file_log(0); /* the exported variables link too */
    printf("consumer: %dx%d, hd_file_log %d, context %s\n", (int)info.width, (int)info.height,
           (int)hd_file_log, ctx ? "kept" : "freed");
    return 0;
}
