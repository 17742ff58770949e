/* A FUSE file system that hangs on command, as a network share whose server goes away does:
 *   morvel_hanging_fs MOUNTPOINT CLIP
 * serves /clip.webm (the bytes of CLIP, read straight through on every read) and /log.txt (an
 * empty file that takes writes). SIGUSR1 makes every request wait, from lookups to writes, until
 * SIGUSR2 (each request 10 s at most); SIGTERM unmounts and ends. Exits with 77 when it cannot
 * mount. */
#define FUSE_USE_VERSION 31

#include <errno.h>
#include <fuse.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t hanging = 0;
static char *clip_bytes = NULL;
static size_t clip_size = 0;
static size_t log_size = 0;

static void on_hang(int sig) { hanging = sig == SIGUSR1; }

/* A request while hung waits until the share answers again, or 10 s at most, so that a library
 * without bounds of its own fails a test rather than hangs it. */
static void answer_when_back(void) {
    const struct timespec slice = {0, 1000000};
    for (int waited_ms = 0; hanging && waited_ms < 10000; ++waited_ms)
        nanosleep(&slice, NULL);
}

static int fs_getattr(const char *path, struct stat *st, struct fuse_file_info *fi) {
    (void)fi;
    answer_when_back();
    memset(st, 0, sizeof *st);
    if (strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
    } else if (strcmp(path, "/clip.webm") == 0) {
        st->st_mode = S_IFREG | 0444;
        st->st_nlink = 1;
        st->st_size = (off_t)clip_size;
    } else if (strcmp(path, "/log.txt") == 0) {
        st->st_mode = S_IFREG | 0666;
        st->st_nlink = 1;
        st->st_size = (off_t)log_size;
    } else {
        return -ENOENT;
    }
    return 0;
}

static int fs_open(const char *path, struct fuse_file_info *fi) {
    answer_when_back();
    if (strcmp(path, "/clip.webm") == 0) {
        fi->direct_io = 1; /* every read reaches the file system, none the page cache */
        return (fi->flags & O_ACCMODE) == O_RDONLY ? 0 : -EACCES;
    }
    return strcmp(path, "/log.txt") == 0 ? 0 : -ENOENT;
}

static int fs_read(const char *path, char *buf, size_t size, off_t offset,
                   struct fuse_file_info *fi) {
    (void)fi;
    answer_when_back();
    if (strcmp(path, "/clip.webm") != 0)
        return 0;
    if ((size_t)offset >= clip_size)
        return 0;
    if (size > clip_size - (size_t)offset)
        size = clip_size - (size_t)offset;
    memcpy(buf, clip_bytes + offset, size);
    return (int)size;
}

static int fs_write(const char *path, const char *buf, size_t size, off_t offset,
                    struct fuse_file_info *fi) {
    (void)buf;
    (void)fi;
    answer_when_back();
    if (strcmp(path, "/log.txt") != 0)
        return -EACCES;
    if ((size_t)offset + size > log_size)
        log_size = (size_t)offset + size;
    return (int)size;
}

static int fs_truncate(const char *path, off_t size, struct fuse_file_info *fi) {
    (void)fi;
    answer_when_back();
    if (strcmp(path, "/log.txt") != 0)
        return -EACCES;
    log_size = (size_t)size;
    return 0;
}

static int fs_flush(const char *path, struct fuse_file_info *fi) {
    (void)path;
    (void)fi;
    answer_when_back();
    return 0;
}

static int fs_release(const char *path, struct fuse_file_info *fi) {
    (void)path;
    (void)fi;
    answer_when_back();
    return 0;
}

static void *fs_init(struct fuse_conn_info *conn, struct fuse_config *cfg) {
    (void)conn;
    /* Nothing is taken from the kernel's caches: each look at a file asks the file system. */
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    return NULL;
}

static const struct fuse_operations operations = {
    .getattr = fs_getattr,
    .open = fs_open,
    .read = fs_read,
    .write = fs_write,
    .truncate = fs_truncate,
    .flush = fs_flush,
    .release = fs_release,
    .init = fs_init,
};

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s MOUNTPOINT CLIP\n", argv[0]);
        return 2;
    }
    FILE *in = fopen(argv[2], "rb");
    if (!in || fseek(in, 0, SEEK_END) != 0)
        return 2;
    clip_size = (size_t)ftell(in);
    clip_bytes = malloc(clip_size ? clip_size : 1);
    rewind(in);
    if (!clip_bytes || fread(clip_bytes, 1, clip_size, in) != clip_size)
        return 2;
    fclose(in);

    struct sigaction hang = {0};
    hang.sa_handler = on_hang;
    sigemptyset(&hang.sa_mask);
    sigaction(SIGUSR1, &hang, NULL);
    sigaction(SIGUSR2, &hang, NULL);

    char *fuse_argv[] = {argv[0], "-o", "fsname=morvel-hanging", NULL};
    struct fuse_args args = FUSE_ARGS_INIT(3, fuse_argv);
    struct fuse *fs = fuse_new(&args, &operations, sizeof operations, NULL);
    if (!fs)
        return 77;
    if (fuse_mount(fs, argv[1]) != 0) {
        fuse_destroy(fs);
        return 77;
    }
    if (fuse_set_signal_handlers(fuse_get_session(fs)) != 0) {
        fuse_unmount(fs);
        fuse_destroy(fs);
        return 2;
    }
    /* One thread: while one request waits, the others queue behind it, as at a server away. */
    const int ret = fuse_loop(fs);
    fuse_remove_signal_handlers(fuse_get_session(fs));
    fuse_unmount(fs);
    fuse_destroy(fs);
    free(clip_bytes);
    return ret == 0 ? 0 : 1;
}
