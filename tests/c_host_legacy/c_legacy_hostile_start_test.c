/* A C host of the older library: orvex_init over folders a stranger may have
 * prepared. Workspace plugin manifests (read at start-up although their
 * plugins are not enabled) holding a 200,000-deep array or a config schema
 * that deep, a FIFO where a manifest belongs, and a FIFO or folder where
 * cron.json belongs: start-up returns within a generous deadline, on a host
 * thread with a 1 MiB stack, and succeeds.
 *   c_legacy_hostile_start_test <liborvex.so> <scripted server program>
 * Prints "N passed, N failed". */
#include "legacy_host.h"

#include <sys/stat.h>

#include "c_check.h"
#include "orvex.h"

enum { kDeadlineSeconds = 30, kHostStack = 1 << 20, kDeepManifest = 200000 };

typedef struct init_call {
    const char* base;
    const char* workspace;
    orvex_context* ctx;
} init_call;

static void* init_main(void* arg) {
    init_call* call = arg;
    call->ctx = SYM(orvex_init)(call->base, call->workspace);
    return NULL;
}

/* orvex_init on a thread of its own with a 1 MiB stack; 1 when it returned
 * within the deadline (its context in *out). A start-up still running then
 * waits in an open of one of `fifos` (NULL-terminated): each is opened for
 * writing until it returns, so a fault fails the check instead of hanging. */
static int init_within(const char* base, const char* workspace, const char* const* fifos, orvex_context** out) {
    init_call call = {base, workspace, NULL};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kHostStack);
    pthread_t thread;
    int ok = pthread_create(&thread, &attr, init_main, &call) == 0;
    pthread_attr_destroy(&attr);
    if (!ok) return 0;
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += kDeadlineSeconds;
    int in_time = pthread_timedjoin_np(thread, NULL, &deadline) == 0;
    while (!in_time) {
        for (const char* const* f = fifos; f && *f; f++) {
            int fd = open(*f, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) close(fd);
        }
        struct timespec soon;
        clock_gettime(CLOCK_REALTIME, &soon);
        soon.tv_nsec += 50 * 1000000L;
        if (soon.tv_nsec >= 1000000000L) {
            soon.tv_sec++;
            soon.tv_nsec -= 1000000000L;
        }
        if (pthread_timedjoin_np(thread, NULL, &soon) == 0) break;
    }
    *out = call.ctx;
    return in_time;
}

static void make_dirs(const char* path) {
    char cmd[4400];
    snprintf(cmd, sizeof cmd, "mkdir -p '%s'", path);
    CHECK(system(cmd) == 0);
}

/* Starts a context over `base` and `workspace`, checks that it came up in
 * time and frees it. Standard error of the start-up is returned (freed by
 * the caller). */
static char* start_and_free(const char* home, const char* name, const char* base, const char* workspace,
                            const char* const* fifos) {
    orvex_context* ctx = NULL;
    fflush(stdout);
    int saved = dup(1);
    int sink = open("/dev/null", O_WRONLY);
    dup2(sink, 1);
    close(sink);
    stderr_begin(home);
    const int in_time = init_within(base, workspace, fifos, &ctx);
    char* err = stderr_end();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    if (!in_time || !ctx) fprintf(stderr, "%s: in time %d, context %p\n%s\n", name, in_time, (void*)ctx, err);
    CHECK(in_time);
    CHECK(ctx != NULL);
    if (ctx) CHECK(SYM(orvex_free)(ctx) == ORVEX_OK);
    return err;
}

/* Writes `before`, kDeepManifest '[', as many ']' and `after` to `path`. */
static void write_deep(const char* path, const char* before, const char* after) {
    FILE* f = fopen(path, "wb");
    CHECK(f != NULL);
    if (!f) return;
    fputs(before, f);
    for (int i = 0; i < kDeepManifest; i++) fputc('[', f);
    for (int i = 0; i < kDeepManifest; i++) fputc(']', f);
    fputs(after, f);
    fclose(f);
}

/* Two workspace plugins that are not enabled: one manifest is a deep array,
 * the other a valid manifest whose config schema is one. */
static void test_deep_manifests(const char* home) {
    char base[4300], workspace[4300], plugin[4400], array_manifest[4500], schema_manifest[4500];
    snprintf(base, sizeof base, "%s/deep", home);
    snprintf(workspace, sizeof workspace, "%s/deep-ws", home);
    snprintf(plugin, sizeof plugin, "%s/.tessivar/plugins/deep-array", workspace);
    snprintf(array_manifest, sizeof array_manifest, "%s/orvex.plugin.json", plugin);
    make_dirs(plugin);
    write_deep(array_manifest, "", "");
    snprintf(plugin, sizeof plugin, "%s/.tessivar/plugins/deep-schema", workspace);
    snprintf(schema_manifest, sizeof schema_manifest, "%s/orvex.plugin.json", plugin);
    make_dirs(plugin);
    write_deep(schema_manifest, "{\"id\":\"deep-schema\",\"name\":\"Deep\",\"configSchema\":", "}");

    char* err = start_and_free(home, "deep manifests", base, workspace, NULL);
    /* Each is reported like any other manifest that does not parse. */
    const char* manifests[] = {array_manifest, schema_manifest};
    for (int i = 0; i < 2; i++) {
        char line[4600];
        snprintf(line, sizeof line, "Failed to parse plugin manifest %s", manifests[i]);
        const int reported = err && strstr(err, line);
        if (!reported) fprintf(stderr, "not reported: %s\n%s\n", manifests[i], err ? err : "");
        CHECK(reported);
    }
    free(err);
}

static void test_fifo_manifest(const char* home) {
    char base[4300], workspace[4300], plugin[4400], manifest[4500];
    snprintf(base, sizeof base, "%s/fifo", home);
    snprintf(workspace, sizeof workspace, "%s/fifo-ws", home);
    snprintf(plugin, sizeof plugin, "%s/.tessivar/plugins/pipe", workspace);
    snprintf(manifest, sizeof manifest, "%s/orvex.plugin.json", plugin);
    make_dirs(plugin);
    CHECK(mkfifo(manifest, 0600) == 0);
    const char* fifos[] = {manifest, NULL};
    free(start_and_free(home, "FIFO manifest", base, workspace, fifos));
}

/* cron.json is read at start-up: a FIFO or a folder under its name is
 * refused at once and logged. */
static void test_special_cron_file(const char* home) {
    const char* kinds[] = {"fifo", "folder"};
    for (int i = 0; i < 2; i++) {
        char base[4300], cron[4400];
        snprintf(base, sizeof base, "%s/cron-%s", home, kinds[i]);
        snprintf(cron, sizeof cron, "%s/cron.json", base);
        make_dirs(base);
        CHECK(i == 0 ? mkfifo(cron, 0600) == 0 : mkdir(cron, 0700) == 0);
        const char* fifos[] = {cron, NULL};
        char* err = start_and_free(home, kinds[i], base, NULL, fifos);
        const int logged = err && strstr(err, "Failed to load cron jobs: cannot read ");
        if (!logged) fprintf(stderr, "cron.json as a %s not logged:\n%s\n", kinds[i], err ? err : "");
        CHECK(logged);
        free(err);
    }
}

static void run_all(const char* home) {
    test_fifo_manifest(home);
    test_special_cron_file(home);
    /* Last: before the reader's depth limit this one overflowed the stack. */
    test_deep_manifests(home);
}

int main(int argc, char** argv) { return run_c_host(argc, argv, run_all); }
