/* Shared by the C host programs: pass/fail counting, dlsym'd exports and
 * reading a whole file. */
#ifndef ORVEX_C_CHECK_H
#define ORVEX_C_CHECK_H

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static int g_passed, g_failed;
#define CHECK(cond)                                                           \
    do {                                                                      \
        if (cond) {                                                           \
            g_passed++;                                                       \
        } else {                                                              \
            g_failed++;                                                       \
            fprintf(stderr, "FAILED %s:%d: %s\n", __FILE__, __LINE__, #cond); \
        }                                                                     \
    } while (0)

/* The loaded library; SYM(orvex_x) is the export with its declared type. */
static void* g_lib;
#define SYM(name) ((__typeof__(&name))dlsym(g_lib, #name))

/* The whole file at `path` as a NUL-terminated text the caller frees; NULL
 * when it cannot be opened. */
static inline char* read_whole_file(const char* path) {
    FILE* f = fopen(path, "rb");
    if (!f) return NULL;
    fseek(f, 0, SEEK_END);
    long n = ftell(f);
    fseek(f, 0, SEEK_SET);
    char* buf = malloc((size_t)n + 1);
    size_t got = fread(buf, 1, (size_t)n, f);
    buf[got] = '\0';
    fclose(f);
    return buf;
}

/* Loads the library named by argv[1] into g_lib, points HOME at a fresh
 * directory in $TMPDIR (else /tmp), runs `test` with it, removes it and
 * prints "N passed, N failed". Returns the process's exit code. */
static inline int run_c_host(int argc, char** argv, void (*test)(const char* home)) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s path/to/liborvex_c.so\n", argv[0]);
        return 2;
    }
    const char* tmpdir = getenv("TMPDIR");
    char home[4096];
    snprintf(home, sizeof home, "%s/orvex_c_host_XXXXXX", tmpdir && *tmpdir ? tmpdir : "/tmp");
    if (!mkdtemp(home)) {
        perror("mkdtemp");
        return 2;
    }
    setenv("HOME", home, 1);
    unsetenv("USERPROFILE");
    unsetenv("HOMEDRIVE");
    unsetenv("HOMEPATH");

    g_lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!g_lib) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 2;
    }
    test(home);

    char cmd[4200];
    snprintf(cmd, sizeof cmd, "rm -rf '%s'", home);
    if (system(cmd) != 0) fprintf(stderr, "cleanup failed\n");
    printf("%d passed, %d failed\n", g_passed, g_failed);
    return g_failed ? 1 : 0;
}

#endif
