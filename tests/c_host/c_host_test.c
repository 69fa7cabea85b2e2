/* A C host: loads liborvex_c.so with dlopen, resolves every export by name and
 * drives start-up, the event handler and tear-down. Prints "N passed, N failed". */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "orvex_c.h"
#include "c_check.h"

/* Hosts compile these values in; they may never change. */
_Static_assert(ORVEX_APPROVAL_APPROVED == 0 && ORVEX_APPROVAL_DENIED == 1 && ORVEX_APPROVAL_TIMEOUT == 2 &&
                   ORVEX_APPROVAL_PENDING == 3,
               "approval decision values");
/* Only these four approval values and these two runtime values are pinned; a header that renumbers
   them fails the build rather than a host at run time. */
_Static_assert(ORVEX_RUNTIME_MANAGED == 0 && ORVEX_RUNTIME_SYSTEM == 2, "runtime kind values");

/* Every name test_exports_resolve looks up with dlsym. Any missing one counts as a failure and
   makes run_all stop before the other tests, which call these exports through SYM and would
   otherwise call through a null pointer. */
static const char* kExports[] = {
    "orvex_init", "orvex_free", "orvex_set_event_handler", "orvex_free_event",
    "orvex_set_model_config", "orvex_session_create", "orvex_session_destroy",
    "orvex_session_rename", "orvex_session_list", "orvex_session_get_history",
    "orvex_session_process_message", "orvex_session_stop", "orvex_session_stop_all",
    "orvex_session_set_approval", "orvex_session_set_tool_user_response",
    "orvex_automation_start", "orvex_automation_stop", "orvex_automation_add",
    "orvex_automation_remove", "orvex_automation_list", "orvex_automation_list_sessions",
    "orvex_automation_update", "orvex_mcp_register_service", "orvex_set_python_binary",
    "orvex_set_node_binary", "orvex_free_string",
};

/* True for anything stat can reach, file or directory, following symlinks. */
static int exists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}

/* One entry per thread of this process, skipping "." and ".."; it depends on Linux procfs. */
static int count_threads(void) {
    DIR* d = opendir("/proc/self/task");
    int n = 0;
    struct dirent* e;
    while ((e = readdir(d)) != NULL) n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

/* Runs orvex_init with stdout captured into `out` (at most out_size bytes). */
static orvex_context* init_capturing(const char* base, const char* ws, const char* db, char* out,
                                     size_t out_size) {
    char path[4200];
    snprintf(path, sizeof path, "%s/stdout_XXXXXX", getenv("HOME")); /* run_c_host's fresh home */
    /* mkstemp both creates and opens the file, so the name cannot be taken between choosing it and
       opening it. */
    int fd = mkstemp(path);
    /* Flushing first keeps output already buffered by this program out of the capture. */
    fflush(stdout);
    /* A copy of the real stdout, so fd 1 can be put back after the call. */
    int saved = dup(1);
    dup2(fd, 1);
    orvex_context* ctx = SYM(orvex_init)(base, ws, db);
    /* orvex_init may leave its stdio output buffered; flushing before restoring fd 1 sends it into
       the file instead of the terminal. */
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    /* Rewind to read from the start. At most out_size - 1 bytes are read so the NUL always fits;
       longer output is cut, and a failed read (-1) gives an empty string. */
    lseek(fd, 0, SEEK_SET);
    ssize_t n = read(fd, out, out_size - 1);
    out[n > 0 ? n : 0] = '\0';
    close(fd);
    /* The file is only scratch space; the context is returned whether or not init succeeded. */
    unlink(path);
    return ctx;
}

/* True when the lines appear in `text` in this order. */
static int in_order(const char* text, const char** lines, int count) {
    const char* at = text;
    for (int i = 0; i < count; i++) {
        /* Each search starts just past the previous match, so the lines must appear in this order
           without overlapping, though other text may sit between them. For "b\na\n" with {"a",
           "b"}, "a" is found at offset 2, then "b" is searched from offset 4 and missed. */
        const char* hit = strstr(at, lines[i]);
        if (!hit) {
            fprintf(stderr, "missing or out of order: %s\n", lines[i]);
            return 0;
        }
        at = hit + strlen(lines[i]);
    }
    return 1;
}

static void test_exports_resolve(void) {
    for (size_t i = 0; i < sizeof kExports / sizeof kExports[0]; i++) {
        /* Plain dlsym rather than SYM, so a missing export is reported by name. */
        void* p = dlsym(g_lib, kExports[i]);
        if (!p) fprintf(stderr, "missing export %s\n", kExports[i]);
        CHECK(p != NULL);
    }
}

static void test_default_layout(const char* home) {
    char out[16384];
    /* With no paths given, everything lands under the fresh HOME from run_c_host. This must run
       before anything else creates .orvex there, or the first-start messages below would not
       appear. */
    orvex_context* ctx = init_capturing(NULL, NULL, NULL, out, sizeof out);
    CHECK(ctx != NULL);
    const char* fresh[] = {
        "[SDK] Base directory already exists\n",
        "[SDK] Missing identity file: SOUL.md\n",
        "[SDK] Missing identity file: IDENTITY.md\n",
        "[SDK] Missing identity file: USER.md\n",
        "[SDK] Initializing identity files...\n",
        "[SDK] Created file: SOUL.md\n",
        "[SDK] Created file: IDENTITY.md\n",
        "[SDK] Created file: USER.md\n",
        "[SDK] Identity files setup complete!\n",
    };
    CHECK(in_order(out, fresh, 9));

    char path[4096];
    snprintf(path, sizeof path, "%s/.orvex", home);
    struct stat st;
    /* The base directory must be private to the user: exactly mode 0700. */
    CHECK(stat(path, &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 0777) == 0700);
    snprintf(path, sizeof path, "%s/.orvex/SOUL.md", home);
    CHECK(stat(path, &st) == 0 && (st.st_mode & 0777) == 0600);
    char* soul = read_whole_file(path);
    /* 24 is the length of the expected heading, newline included. */
    CHECK(soul && strncmp(soul, "# SOUL.md - Who You Are\n", 24) == 0);
    free(soul);
    snprintf(path, sizeof path, "%s/.orvex/orvex.db", home);
    CHECK(exists(path));
    snprintf(path, sizeof path, "%s/.orvex/workspace", home);
    CHECK(!exists(path)); /* created by the first session, not by start-up */
    CHECK(SYM(orvex_free)(ctx) == ORVEX_OK);

    /* Second start: nothing rewritten. */
    snprintf(path, sizeof path, "%s/.orvex/USER.md", home);
    /* Replacing USER.md with our own text shows that a second start leaves existing identity files
       alone. */
    FILE* f = fopen(path, "w");
    fputs("mine\n", f);
    fclose(f);
    ctx = init_capturing(NULL, NULL, NULL, out, sizeof out);
    CHECK(ctx != NULL);
    const char* again[] = {"[SDK] Base directory already exists\n",
                           "[SDK] Identity files already initialized\n"};
    CHECK(in_order(out, again, 2));
    char* user = read_whole_file(path);
    CHECK(user && strcmp(user, "mine\n") == 0);
    free(user);
    CHECK(SYM(orvex_free)(ctx) == ORVEX_OK);

    /* Only USER.md missing: the others are reported as skipped. */
    unlink(path);
    ctx = init_capturing(NULL, NULL, NULL, out, sizeof out);
    const char* partial[] = {"[SDK] Missing identity file: USER.md\n",
                             "[SDK] File already exists, skipping: SOUL.md\n",
                             "[SDK] File already exists, skipping: IDENTITY.md\n",
                             "[SDK] Created file: USER.md\n"};
    CHECK(ctx != NULL && in_order(out, partial, 4));
    CHECK(SYM(orvex_free)(ctx) == ORVEX_OK);
}

static void test_explicit_paths(const char* home) {
    char base[4096], ws[4096], db[4096], out[16384];
    snprintf(base, sizeof base, "%s/custom/base", home);
    snprintf(ws, sizeof ws, "%s/custom/does-not-exist", home);
    /* Neither custom/base nor custom/data/dir exists yet; the checks below show the database file
       is created along with its parent directories, while the given workspace is not. */
    snprintf(db, sizeof db, "%s/custom/data/dir/x.db", home);
    orvex_context* ctx = init_capturing(base, ws, db, out, sizeof out);
    CHECK(ctx != NULL);
    CHECK(exists(db));
    CHECK(!exists(ws));
    CHECK(SYM(orvex_free)(ctx) == ORVEX_OK);

    /* A bare database file name lives in the current directory. */
    char cwd[4096];
    CHECK(getcwd(cwd, sizeof cwd) != NULL);
    /* A bare database name resolves against the current directory, so the test moves into HOME and
       moves back afterwards. */
    CHECK(chdir(home) == 0);
    ctx = init_capturing(base, NULL, "bare.db", out, sizeof out);
    CHECK(ctx != NULL);
    CHECK(exists("bare.db"));
    CHECK(SYM(orvex_free)(ctx) == ORVEX_OK);
    CHECK(chdir(cwd) == 0);
}

static void test_failing_base(const char* home) {
    char file[4096], base[sizeof file + 8], out[16384];
    snprintf(file, sizeof file, "%s/regular-file", home);
    FILE* f = fopen(file, "w");
    fputs("x", f);
    fclose(f);
    /* The base lies under a regular file, so no directory can be created there and init must
       return NULL. The buffer is 8 bytes longer than file to fit the "/sub" suffix. */
    snprintf(base, sizeof base, "%s/sub", file);
    /* Counted before the failing init, so the check below can compare against it. */
    int threads = count_threads();
    orvex_context* ctx = init_capturing(base, NULL, NULL, out, sizeof out);
    CHECK(ctx == NULL);
    /* It leaves no thread of its own; one of an earlier context that was
     * still ending when counted may have gone meanwhile. */
    CHECK(count_threads() <= threads);
}

static int g_events;
/* Handler used only to show that orvex_set_event_handler accepts a non-null callback. */
static void on_event(const orvex_event_t* e, void* user) {
    (void)user;
    g_events++;
    (void)e;
}

static void test_null_arguments(const char* home) {
    char base[4096], out[16384];
    snprintf(base, sizeof base, "%s/nulls", home);
    /* A real context is needed so each call below can be made invalid by exactly one NULL
       argument. */
    orvex_context* ctx = init_capturing(base, NULL, NULL, out, sizeof out);
    CHECK(ctx != NULL);
    char* s = NULL;
    orvex_message_result_t r;
    memset(&r, 0, sizeof r);

    /* Each check passes NULL for one required pointer, with the others valid where possible, and
       expects ORVEX_ERR_INVALID_ARGUMENT. */
    CHECK(SYM(orvex_free)(NULL) == ORVEX_ERR_INVALID_ARGUMENT);
    CHECK(SYM(orvex_set_event_handler)(NULL, on_event, NULL) == ORVEX_ERR_INVALID_ARGUMENT);
    CHECK(SYM(orvex_free_event)(NULL, NULL) == ORVEX_ERR_INVALID_ARGUMENT);
    CHECK(SYM(orvex_free_event)(ctx, NULL) == ORVEX_ERR_INVALID_ARGUMENT);
    orvex_event_t fake = {"x", "{}"};
    /* An event the library never handed out is refused rather than freed. */
    CHECK(SYM(orvex_free_event)(ctx, &fake) == ORVEX_ERR_INVALID_ARGUMENT);
    CHECK(SYM(orvex_set_model_config)(NULL, "{}") == ORVEX_ERR_INVALID_ARGUMENT);
    CHECK(SYM(orvex_set_model_config)(ctx, NULL) == ORVEX_ERR_INVALID_ARGUMENT);
    CHECK(SYM(orvex_session_create)(NULL, NULL, NULL, &s) == ORVEX_ERR_INVALID_ARGUMENT);
    CHECK(SYM(orvex_session_create)(ctx, NULL, NULL, NULL) == ORVEX_ERR_INVALID_ARGUMENT);
    CHECK(SYM(orvex_session_destroy)(ctx, NULL) == ORVEX_ERR_INVALID_ARGUMENT);
    CHECK(SYM(orvex_session_rename)(ctx, NULL, "x") == ORVEX_ERR_INVALID_ARGUMENT);
    CHECK(SYM(orvex_session_list)(ctx, NULL) == ORVEX_ERR_INVALID_ARGUMENT);
    CHECK(SYM(orvex_session_get_history)(ctx, NULL, 0, &s) == ORVEX_ERR_INVALID_ARGUMENT);
    CHECK(SYM(orvex_session_process_message)(ctx, NULL, "hi", NULL, NULL, NULL, &r) ==
          ORVEX_ERR_INVALID_ARGUMENT);
    CHECK(SYM(orvex_session_process_message)(ctx, "id", "hi", NULL, NULL, NULL, NULL) ==
          ORVEX_ERR_INVALID_ARGUMENT);
    CHECK(SYM(orvex_session_stop)(ctx, NULL) == ORVEX_ERR_INVALID_ARGUMENT);
    CHECK(SYM(orvex_session_stop_all)(NULL) == ORVEX_ERR_INVALID_ARGUMENT);
    CHECK(SYM(orvex_session_set_approval)(ctx, NULL, "c", ORVEX_APPROVAL_APPROVED) == ORVEX_ERR_INVALID_ARGUMENT);
    CHECK(SYM(orvex_session_set_tool_user_response)(ctx, "s", "c", NULL) ==
          ORVEX_ERR_INVALID_ARGUMENT);
    CHECK(SYM(orvex_automation_start)(NULL) == ORVEX_ERR_INVALID_ARGUMENT);
    CHECK(SYM(orvex_automation_stop)(NULL) == ORVEX_ERR_INVALID_ARGUMENT);
    /* The name and other strings are given but the prompt argument is NULL, which alone must make
       the call fail. */
    CHECK(SYM(orvex_automation_add)(ctx, "n", NULL, "p", NULL, "/tmp", &s) ==
          ORVEX_ERR_INVALID_ARGUMENT);
    CHECK(SYM(orvex_automation_remove)(ctx, NULL) == ORVEX_ERR_INVALID_ARGUMENT);
    CHECK(SYM(orvex_automation_list)(ctx, NULL) == ORVEX_ERR_INVALID_ARGUMENT);
    CHECK(SYM(orvex_automation_list_sessions)(ctx, NULL) == ORVEX_ERR_INVALID_ARGUMENT);
    /* An update that names no automation is refused even when every change is NULL. */
    CHECK(SYM(orvex_automation_update)(ctx, NULL, NULL, NULL, NULL, NULL, NULL, 1) ==
          ORVEX_ERR_INVALID_ARGUMENT);
    CHECK(SYM(orvex_mcp_register_service)(ctx, NULL) == ORVEX_ERR_INVALID_ARGUMENT);
    CHECK(SYM(orvex_set_python_binary)(NULL, ORVEX_RUNTIME_MANAGED, NULL, NULL, NULL) == ORVEX_ERR_INVALID_ARGUMENT);
    CHECK(SYM(orvex_set_node_binary)(NULL, ORVEX_RUNTIME_SYSTEM, NULL, NULL, NULL) == ORVEX_ERR_INVALID_ARGUMENT);
    /* No result is checked here; freeing a NULL string must simply return. */
    SYM(orvex_free_string)(NULL);

    CHECK(SYM(orvex_set_event_handler)(ctx, on_event, NULL) == ORVEX_OK);
    /* Setting a NULL handler is accepted as well. */
    CHECK(SYM(orvex_set_event_handler)(ctx, NULL, NULL) == ORVEX_OK);
    CHECK(SYM(orvex_free)(ctx) == ORVEX_OK);
}

static void run_all(const char* home) {
    test_exports_resolve();
    if (g_failed) return; /* the rest calls every export */
    test_default_layout(home);
    test_explicit_paths(home);
    test_failing_base(home);
    test_null_arguments(home);
}

/* run_c_host loads the library named by argv[1], runs every test in a fresh HOME and exits 1 when
   any check failed, 2 when setup failed. */
int main(int argc, char** argv) { return run_c_host(argc, argv, run_all); }
