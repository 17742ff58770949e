/* A qemu-user plugin that counts the guest instructions executed in each mapped file (the
 * program, libswscale, libvpx, libc...) and prints the counts at exit, most first:
 *
 *   qemu-aarch64 -plugin ./insn_by_library.so -d plugin PROGRAM ARGS...
 *
 * Instruction counts are what an emulator measures steadily, where its times say little about a
 * real board. Each translated block is attributed once, when it is translated, to the file whose
 * mapping holds its host address (qemu maps the guest's files into its own address space, so the
 * emulator's /proc/self/maps names them); each execution then adds the block's length to that
 * file's count for the executing thread. The plugin interface of qemu 7.2 (version 1) is
 * declared here, the few functions used, since Debian ships no header for it. */
#include <inttypes.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef uint64_t qemu_plugin_id_t;
struct qemu_plugin_tb;
struct qemu_plugin_insn;
typedef struct qemu_info_t qemu_info_t;
typedef void (*tb_trans_cb)(qemu_plugin_id_t id, struct qemu_plugin_tb *tb);
typedef void (*vcpu_udata_cb)(unsigned int vcpu_index, void *userdata);
typedef void (*udata_cb)(qemu_plugin_id_t id, void *userdata);
enum { CB_NO_REGS = 0 };

void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, tb_trans_cb cb);
void qemu_plugin_register_vcpu_tb_exec_cb(struct qemu_plugin_tb *tb, vcpu_udata_cb cb, int flags,
                                          void *userdata);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb *tb);
struct qemu_plugin_insn *qemu_plugin_tb_get_insn(const struct qemu_plugin_tb *tb, size_t idx);
void *qemu_plugin_insn_haddr(const struct qemu_plugin_insn *insn);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, udata_cb cb, void *userdata);
void qemu_plugin_outs(const char *string);

__attribute__((visibility("default"))) int qemu_plugin_version = 1;

enum { kMaxFiles = 256, kMaxThreads = 64, kMaxMaps = 4096 };

struct mapping {
    uintptr_t begin, end;
    int file;
};

static char *names[kMaxFiles];
static int n_names;
static struct mapping maps[kMaxMaps];
static int n_maps;
/* Per thread (qemu's vcpu index), per file: no two threads write one counter. Blocks of threads
 * past the last index share the last row, atomically. */
static uint64_t counts[kMaxThreads][kMaxFiles];

static int file_index(const char *name) {
    for (int i = 0; i < n_names; ++i)
        if (strcmp(names[i], name) == 0)
            return i;
    if (n_names == kMaxFiles)
        return 0;
    names[n_names] = strdup(name);
    return n_names++;
}

/* Rereads the emulator's mappings: files the guest loaded since the last reading are new. */
static void read_maps(void) {
    FILE *f = fopen("/proc/self/maps", "r");
    if (!f)
        return;
    char line[4096];
    n_maps = 0;
    while (fgets(line, sizeof line, f) && n_maps < kMaxMaps) {
        uintptr_t begin, end;
        char perms[8];
        int name_at = 0;
        if (sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %7s %*s %*s %*s %n", &begin, &end, perms,
                   &name_at) < 3 ||
            name_at == 0)
            continue;
        char *name = line + name_at;
        name[strcspn(name, "\n")] = '\0';
        if (name[0] != '/')
            continue;
        const char *slash = strrchr(name, '/');
        maps[n_maps++] = (struct mapping){begin, end, file_index(slash + 1)};
    }
    fclose(f);
}

static int file_of(uintptr_t address) {
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < n_maps; ++i)
            if (address >= maps[i].begin && address < maps[i].end)
                return maps[i].file;
        if (pass == 0)
            read_maps();
    }
    return file_index("[no file: generated or anonymous code]");
}

/* userdata: the file index in the low 16 bits, the block's instructions above. */
static void block_executed(unsigned int vcpu, void *userdata) {
    const uintptr_t packed = (uintptr_t)userdata;
    const uint64_t n = packed >> 16;
    if (vcpu < kMaxThreads - 1)
        counts[vcpu][packed & 0xffff] += n;
    else
        atomic_fetch_add((_Atomic uint64_t *)&counts[kMaxThreads - 1][packed & 0xffff], n);
}

static void block_translated(qemu_plugin_id_t id, struct qemu_plugin_tb *tb) {
    (void)id;
    const size_t n = qemu_plugin_tb_n_insns(tb);
    if (n == 0)
        return;
    const int file = file_of((uintptr_t)qemu_plugin_insn_haddr(qemu_plugin_tb_get_insn(tb, 0)));
    qemu_plugin_register_vcpu_tb_exec_cb(tb, block_executed, CB_NO_REGS,
                                         (void *)(((uintptr_t)n << 16) | (uintptr_t)file));
}

static void at_exit(qemu_plugin_id_t id, void *userdata) {
    (void)id;
    (void)userdata;
    uint64_t total_of[kMaxFiles] = {0}, total = 0;
    for (int t = 0; t < kMaxThreads; ++t)
        for (int i = 0; i < n_names; ++i)
            total_of[i] += counts[t][i];
    for (int i = 0; i < n_names; ++i)
        total += total_of[i];
    char line[512];
    snprintf(line, sizeof line, "insns total %" PRIu64 "\n", total);
    qemu_plugin_outs(line);
    for (;;) { /* most first */
        int best = -1;
        for (int i = 0; i < n_names; ++i)
            if (total_of[i] && (best < 0 || total_of[i] > total_of[best]))
                best = i;
        if (best < 0)
            break;
        snprintf(line, sizeof line, "insns %" PRIu64 " %5.1f%% %s\n", total_of[best],
                 100.0 * (double)total_of[best] / (double)(total ? total : 1), names[best]);
        qemu_plugin_outs(line);
        total_of[best] = 0;
    }
}

__attribute__((visibility("default"))) int
qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t *info, int argc, char **argv) {
    (void)info;
    (void)argc;
    (void)argv;
    read_maps();
    qemu_plugin_register_vcpu_tb_trans_cb(id, block_translated);
    qemu_plugin_register_atexit_cb(id, at_exit, NULL);
    return 0;
}
