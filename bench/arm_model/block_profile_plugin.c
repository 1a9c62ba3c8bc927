/* A TCG plugin for user-mode emulation: counts how often each translated
 * block runs and writes, at exit, one line per block that ran:
 *
 *   <guest address, hex> <instructions> <executions> <instruction bytes, hex>
 *
 * to the file named by the `out=` argument. The model of the ARM cores
 * (model.py) turns these into instructions and cycles a frame.
 *
 * qemu's distribution packages ship neither plugins nor the plugin API
 * header, so the few API functions used here are declared below as the
 * API (version 1, which qemu 7.2 and later accept) defines them.
 *
 *   qemu-aarch64 -plugin ./libblock_profile.so,out=blocks.txt program ...
 */
#include <pthread.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define PLUGIN_EXPORT __attribute__((visibility("default")))

typedef uint64_t qemu_plugin_id_t;
typedef struct qemu_info_t qemu_info_t;
struct qemu_plugin_tb;
struct qemu_plugin_insn;
enum qemu_plugin_cb_flags { QEMU_PLUGIN_CB_NO_REGS };
typedef void (*qemu_plugin_udata_cb_t)(qemu_plugin_id_t id, void* userdata);
typedef void (*qemu_plugin_vcpu_udata_cb_t)(unsigned int vcpu_index, void* userdata);
typedef void (*qemu_plugin_vcpu_tb_trans_cb_t)(qemu_plugin_id_t id, struct qemu_plugin_tb* tb);

void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_tb_trans_cb_t cb);
void qemu_plugin_register_vcpu_tb_exec_cb(struct qemu_plugin_tb* tb, qemu_plugin_vcpu_udata_cb_t cb,
                                          enum qemu_plugin_cb_flags flags, void* userdata);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, qemu_plugin_udata_cb_t cb, void* userdata);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb* tb);
uint64_t qemu_plugin_tb_vaddr(const struct qemu_plugin_tb* tb);
struct qemu_plugin_insn* qemu_plugin_tb_get_insn(const struct qemu_plugin_tb* tb, size_t idx);
const void* qemu_plugin_insn_data(const struct qemu_plugin_insn* insn);
size_t qemu_plugin_insn_size(const struct qemu_plugin_insn* insn);

PLUGIN_EXPORT int qemu_plugin_version = 1;

/* One translation of a block. A block translated again (after its cache
 * entry was flushed) gets a record of its own; model.py adds them up. */
struct Block {
    struct Block* next;
    uint64_t vaddr;
    size_t insns;
    uint64_t executions; /* atomic: the guest's threads run side by side */
    size_t size;
    unsigned char bytes[];
};

static struct Block* blocks;
static pthread_mutex_t blocks_lock = PTHREAD_MUTEX_INITIALIZER;
static char* out_path;

static void on_exec(unsigned int vcpu, void* userdata) {
    (void)vcpu;
    __atomic_fetch_add(&((struct Block*)userdata)->executions, 1, __ATOMIC_RELAXED);
}

static void on_translate(qemu_plugin_id_t id, struct qemu_plugin_tb* tb) {
    (void)id;
    const size_t n = qemu_plugin_tb_n_insns(tb);
    size_t size = 0;
    for (size_t i = 0; i < n; ++i) size += qemu_plugin_insn_size(qemu_plugin_tb_get_insn(tb, i));
    struct Block* b = calloc(1, sizeof *b + size);
    if (b == NULL) return; /* that block goes uncounted rather than the guest aborted */
    b->vaddr = qemu_plugin_tb_vaddr(tb);
    b->insns = n;
    b->size = size;
    size_t at = 0;
    for (size_t i = 0; i < n; ++i) {
        const struct qemu_plugin_insn* insn = qemu_plugin_tb_get_insn(tb, i);
        const size_t s = qemu_plugin_insn_size(insn);
        memcpy(b->bytes + at, qemu_plugin_insn_data(insn), s);
        at += s;
    }
    pthread_mutex_lock(&blocks_lock);
    b->next = blocks;
    blocks = b;
    pthread_mutex_unlock(&blocks_lock);
    qemu_plugin_register_vcpu_tb_exec_cb(tb, on_exec, QEMU_PLUGIN_CB_NO_REGS, b);
}

static void write_profile(qemu_plugin_id_t id, void* userdata) {
    (void)id;
    (void)userdata;
    FILE* f = fopen(out_path, "w");
    if (f == NULL) {
        perror(out_path);
        return;
    }
    pthread_mutex_lock(&blocks_lock);
    for (const struct Block* b = blocks; b != NULL; b = b->next) {
        const uint64_t executions = __atomic_load_n(&b->executions, __ATOMIC_RELAXED);
        if (executions == 0) continue;
        fprintf(f, "%llx %zu %llu ", (unsigned long long)b->vaddr, b->insns,
                (unsigned long long)executions);
        for (size_t i = 0; i < b->size; ++i) fprintf(f, "%02x", b->bytes[i]);
        fputc('\n', f);
    }
    pthread_mutex_unlock(&blocks_lock);
    fclose(f);
}

PLUGIN_EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t* info, int argc,
                                      char** argv) {
    (void)info;
    for (int i = 0; i < argc; ++i) {
        if (strncmp(argv[i], "out=", 4) == 0) out_path = strdup(argv[i] + 4);
    }
    if (out_path == NULL) {
        fprintf(stderr, "block_profile: give the output file as out=PATH\n");
        return -1;
    }
    qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
    qemu_plugin_register_atexit_cb(id, write_profile, NULL);
    return 0;
}
