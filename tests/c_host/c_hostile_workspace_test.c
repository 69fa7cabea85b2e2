/* Start-up over a workspace someone else made: a plugin manifest nested
 * 200,000 levels deep, a FIFO and a folder where manifests belong, and a
 * FIFO or a folder in place of the skill and app lists and an identity file.
 * Workspace manifests are read even for plugins that are not enabled, so
 * orvex_init must come back, with a context, without waiting for a writer
 * and without running out of stack. A watchdog ends a start-up that hangs.
 * Prints "N passed, N failed". */
#define _GNU_SOURCE
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "c_check.h"
#include "orvex_c.h"

enum { kDepth = 200000, kDeadlineSeconds = 60 };

static int write_file(const char* path, const char* text, size_t size) {
    FILE* f = fopen(path, "wb");
    if (!f) return 0;
    int ok = fwrite(text, 1, size, f) == size;
    return fclose(f) == 0 && ok;
}

static double now_seconds(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void on_deadline(int sig) {
    (void)sig;
    static const char text[] = "FAILED: orvex_init did not return\n";
    if (write(2, text, sizeof text - 1) < 0) _exit(1);
    _exit(1);
}

/* `parent`/`name`, made as a folder. */
static void make_dir(char* out, size_t size, const char* parent, const char* name) {
    snprintf(out, size, "%s/%s", parent, name);
    CHECK(mkdir(out, 0700) == 0);
}

static void test(const char* home) {
    char base[4200], ws[4200], plugins[4300], dir[4400], path[4600];
    make_dir(base, sizeof base, home, "base");
    make_dir(ws, sizeof ws, home, "ws");
    make_dir(dir, sizeof dir, ws, ".tessivar");
    make_dir(plugins, sizeof plugins, dir, "plugins");

    /* 200,000 nested arrays: 400 KB. */
    char* deep = malloc(2 * kDepth);
    memset(deep, '[', kDepth);
    memset(deep + kDepth, ']', kDepth);
    make_dir(dir, sizeof dir, plugins, "deep");
    snprintf(path, sizeof path, "%s/orvex.plugin.json", dir);
    CHECK(write_file(path, deep, 2 * kDepth));
    /* The same, unclosed, under the name that is read first. */
    make_dir(dir, sizeof dir, plugins, "deep-open");
    snprintf(path, sizeof path, "%s/tessivar.plugin.json", dir);
    CHECK(write_file(path, deep, kDepth));
    free(deep);

    make_dir(dir, sizeof dir, plugins, "fifo");
    snprintf(path, sizeof path, "%s/orvex.plugin.json", dir);
    CHECK(mkfifo(path, 0600) == 0);
    make_dir(dir, sizeof dir, plugins, "folder");
    snprintf(path, sizeof path, "%s/tessivar.plugin.json", dir);
    CHECK(mkdir(path, 0700) == 0);
    make_dir(dir, sizeof dir, plugins, "good");
    snprintf(path, sizeof path, "%s/orvex.plugin.json", dir);
    CHECK(write_file(path, "{\"id\":\"good\"}", 13));

    make_dir(dir, sizeof dir, base, "skills");
    snprintf(path, sizeof path, "%s/skills_list.json", dir);
    CHECK(mkfifo(path, 0600) == 0);
    make_dir(dir, sizeof dir, base, "apps");
    snprintf(path, sizeof path, "%s/apps_list.json", dir);
    CHECK(mkdir(path, 0700) == 0);
    snprintf(path, sizeof path, "%s/SOUL.md", base);
    CHECK(mkfifo(path, 0600) == 0);

    signal(SIGALRM, on_deadline);
    alarm(kDeadlineSeconds);
    const double started = now_seconds();
    orvex_context* ctx = SYM(orvex_init)(base, ws, NULL);
    const double took = now_seconds() - started;
    alarm(0);
    CHECK(ctx != NULL);
    fprintf(stderr, "orvex_init took %.2f s\n", took);
    if (ctx) CHECK(SYM(orvex_free)(ctx) == ORVEX_OK);
}

int main(int argc, char** argv) { return run_c_host(argc, argv, test); }
