/* A qemu-user plugin that counts the guest instructions executed between
 * marks, as callgrind's --dump-before does on x86_64 for
 * benchmarks/instructions.py. A mark is the guest entering one system call
 * (getppid, 173 on aarch64, unless sys=N says another): each time, and once
 * more at exit, the plugin appends "PART INSTRUCTIONS" to the file that out=
 * names, the instructions counted since the mark before; part 1 is the
 * start-up.
 *
 * Built against the qemu-plugin.h of the qemu-user it is loaded into (the
 * header's API version must be that qemu's), and nothing else but libc:
 *
 *     gcc -std=c11 -O2 -shared -fPIC -I DIR-OF-qemu-plugin.h -o insn.so insn.c
 *     qemu-aarch64 -plugin ./insn.so,out=counts.txt PROGRAM ...
 *
 * Each translation block adds its length to the count when it starts, by an
 * inline add that costs no call: a block always runs to its end in user mode
 * but for a guest fault, which the programs counted here do not take. The
 * count is one plain integer: the programs counted run their guest code in
 * one thread. */
#include <qemu-plugin.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

QEMU_PLUGIN_EXPORT int qemu_plugin_version = QEMU_PLUGIN_VERSION;

static uint64_t executed;
static uint64_t at_last_mark;
static uint64_t part = 1;
static int64_t marker = 173;
static FILE* out;

static void write_part(void) {
    fprintf(out, "%llu %llu\n", (unsigned long long)part,
            (unsigned long long)(executed - at_last_mark));
    /* A guest that ends by a signal leaves the parts written so far. */
    fflush(out);
    at_last_mark = executed;
    part++;
}

static void on_translation(qemu_plugin_id_t id, struct qemu_plugin_tb* tb) {
    (void)id;
    qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &executed,
                                             qemu_plugin_tb_n_insns(tb));
}

static void on_syscall(qemu_plugin_id_t id, unsigned int vcpu, int64_t number, uint64_t a1,
                       uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7,
                       uint64_t a8) {
    (void)id, (void)vcpu, (void)a1, (void)a2, (void)a3, (void)a4, (void)a5, (void)a6, (void)a7,
        (void)a8;
    if (number == marker) {
        write_part();
    }
}

static void on_exit(qemu_plugin_id_t id, void* data) {
    (void)id, (void)data;
    write_part();
    fclose(out);
}

/* A decimal number of at most 18 digits, or -1. */
static int64_t parse_number(const char* text) {
    int64_t value = 0;
    size_t digits = strspn(text, "0123456789");
    if (digits == 0 || digits > 18 || text[digits] != '\0') {
        return -1;
    }
    for (size_t i = 0; i < digits; i++) {
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

QEMU_PLUGIN_EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t* info, int argc,
                                           char** argv) {
    (void)info;
    const char* path = NULL;
    for (int i = 0; i < argc; i++) {
        if (strncmp(argv[i], "out=", 4) == 0) {
            path = argv[i] + 4;
        } else if (strncmp(argv[i], "sys=", 4) == 0 && parse_number(argv[i] + 4) >= 0) {
            marker = parse_number(argv[i] + 4);
        } else {
            fprintf(stderr, "insn plugin: unknown argument %s (takes out=PATH and sys=N)\n",
                    argv[i]);
            return -1;
        }
    }
    if (path == NULL) {
        fprintf(stderr, "insn plugin: out=PATH is missing\n");
        return -1;
    }
    out = fopen(path, "w");
    if (out == NULL) {
        perror(path);
        return -1;
    }
    qemu_plugin_register_vcpu_tb_trans_cb(id, on_translation);
    qemu_plugin_register_vcpu_syscall_cb(id, on_syscall);
    qemu_plugin_register_atexit_cb(id, on_exit, NULL);
    return 0;
}
