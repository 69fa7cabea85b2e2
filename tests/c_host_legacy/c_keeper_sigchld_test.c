/* A C host that ignores SIGCHLD for its whole life, as some hosts do, with
 * both libraries loaded (dlopen, RTLD_LOCAL), one after the other: in each,
 * a Bash call of `echo hi` gives "hi", a long call ends when the host stops
 * its turn, and freeing the context returns. A library call that has not
 * returned within its bound fails the host at once (it cannot be unwound).
 *   c_keeper_sigchld_test <liborvex.so> <scripted server> <liborvex_c.so>
 * Prints "N passed, N failed". */
#include "legacy_host.h"

#include <dlfcn.h>
#include <errno.h>

#include "c_check.h"
#include "orvex.h"

/* Generous: it fails the host only when reached. */
enum { kBoundSeconds = 60 };

static const char* g_server_program;
static const char* g_new_path;
static void* g_new_lib;

#define NEW_SYM(type, name) ((type)dlsym(g_new_lib, name))

typedef struct new_message_result {
    char* text;
    char* session_id;
    int32_t total_tokens;
    char* status;
} new_message_result;

/* One library as this host drives it. */
typedef struct library {
    const char* name;
    orvex_context* ctx;
    event_log log;
    char session[256];
    int (*open)(struct library*, const char* base, const char* workspace, const llm_server* server);
    int (*turn)(struct library*);
    int (*stop)(struct library*);
    int (*free_context)(struct library*);
} library;

static int old_free_event(void* ctx, const void* event) {
    return SYM(orvex_free_event)(ctx, event);
}

static int old_open(library* lib, const char* base, const char* workspace, const llm_server* server) {
    lib->ctx = SYM(orvex_init)(base, NULL);
    if (!lib->ctx) return 0;
    lib->log.ctx = lib->ctx;
    lib->log.free_event = old_free_event;
    SYM(orvex_set_event_handler)(lib->ctx, (orvex_event_handler_t)log_event, &lib->log);
    char config[512];
    scripted_model_config(config, sizeof config, server, "api_key");
    char* key = NULL;
    int ok = SYM(orvex_set_model_config)(lib->ctx, config) == ORVEX_OK &&
             SYM(orvex_create_agent)(lib->ctx, "main") == ORVEX_OK &&
             SYM(orvex_new_session)(lib->ctx, "main", NULL, workspace, &key) == ORVEX_OK;
    if (ok) snprintf(lib->session, sizeof lib->session, "%s", key);
    SYM(orvex_free_string)(key);
    return ok;
}

static int old_turn(library* lib) {
    orvex_agent_response_t response = {0};
    int rc = SYM(orvex_agent_process_message)(lib->ctx, lib->session, "go", NULL, "scripted/model", &response);
    if (rc == ORVEX_OK) {
        SYM(orvex_free_string)(response.content);
        SYM(orvex_free_string)(response.session_key);
        SYM(orvex_free_string)(response.stop_reason);
    }
    return rc == ORVEX_OK;
}

static int old_stop(library* lib) {
    return SYM(orvex_agent_stop)(lib->ctx, lib->session) == ORVEX_OK;
}

static int old_free(library* lib) {
    return SYM(orvex_free)(lib->ctx) == ORVEX_OK;
}

static int new_free_event(void* ctx, const void* event) {
    return NEW_SYM(orvex_result_t(*)(void*, const void*), "orvex_free_event")(ctx, event);
}

static int new_open(library* lib, const char* base, const char* workspace, const llm_server* server) {
    lib->ctx = NEW_SYM(orvex_context * (*)(const char*, const char*, const char*), "orvex_init")(base, NULL, NULL);
    if (!lib->ctx) return 0;
    lib->log.ctx = lib->ctx;
    lib->log.free_event = new_free_event;
    NEW_SYM(orvex_result_t(*)(orvex_context*, orvex_event_handler_t, void*), "orvex_set_event_handler")
    (lib->ctx, (orvex_event_handler_t)log_event, &lib->log);
    char config[512];
    scripted_model_config(config, sizeof config, server, "apiKey");
    char* id = NULL;
    int ok = NEW_SYM(orvex_result_t(*)(orvex_context*, const char*), "orvex_set_model_config")(lib->ctx, config) ==
                 ORVEX_OK &&
             NEW_SYM(orvex_result_t(*)(orvex_context*, const char*, const char*, char**), "orvex_session_create")(
                 lib->ctx, NULL, workspace, &id) == ORVEX_OK;
    if (ok) snprintf(lib->session, sizeof lib->session, "%s", id);
    NEW_SYM(void (*)(char*), "orvex_free_string")(id);
    return ok;
}

static int new_turn(library* lib) {
    new_message_result result = {0};
    int rc =
        NEW_SYM(orvex_result_t(*)(orvex_context*, const char*, const char*, const char*, const char*, const char*,
                                  new_message_result*),
                "orvex_session_process_message")(lib->ctx, lib->session, "go", "scripted/model", NULL, NULL, &result);
    void (*free_string)(char*) = NEW_SYM(void (*)(char*), "orvex_free_string");
    free_string(result.text);
    free_string(result.session_id);
    free_string(result.status);
    return rc == ORVEX_OK;
}

static int new_stop(library* lib) {
    return NEW_SYM(orvex_result_t(*)(orvex_context*, const char*), "orvex_session_stop")(lib->ctx, lib->session) ==
           ORVEX_OK;
}

static int new_free(library* lib) {
    return NEW_SYM(orvex_result_t(*)(orvex_context*), "orvex_free")(lib->ctx) == ORVEX_OK;
}

/* ---- Bounded calls ---------------------------------------------------- */

/* A library call run on a thread of its own, so that the host can tell
 * when it does not return. */
typedef struct bounded {
    pthread_mutex_t mu;
    pthread_cond_t changed;
    int done;
    int ok;
    library* lib;
    int (*call)(library*);
    pthread_t thread;
} bounded;

static void* bounded_main(void* arg) {
    bounded* b = arg;
    int ok = b->call(b->lib);
    pthread_mutex_lock(&b->mu);
    b->ok = ok;
    b->done = 1;
    pthread_cond_broadcast(&b->changed);
    pthread_mutex_unlock(&b->mu);
    return NULL;
}

/* Starts `call`; the record lives until the call has returned (a call that
 * hangs ends the host first). */
static bounded* bounded_start(library* lib, int (*call)(library*)) {
    bounded* b = calloc(1, sizeof *b);
    pthread_mutex_init(&b->mu, NULL);
    pthread_cond_init(&b->changed, NULL);
    b->lib = lib;
    b->call = call;
    pthread_create(&b->thread, NULL, bounded_main, b);
    return b;
}

/* Whether the call returned ORVEX_OK; a call that has not returned within
 * the bound ends the host as failed. */
static int bounded_join(bounded* b, const char* what) {
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += kBoundSeconds;
    pthread_mutex_lock(&b->mu);
    while (!b->done) {
        if (pthread_cond_timedwait(&b->changed, &b->mu, &deadline) == ETIMEDOUT) break;
    }
    int done = b->done;
    int ok = b->ok;
    pthread_mutex_unlock(&b->mu);
    if (!done) {
        fprintf(stderr, "FAILED: %s did not return within %d s\n", what, kBoundSeconds);
        printf("%d passed, %d failed\n", g_passed, g_failed + 1);
        fflush(stdout);
        _exit(1);
    }
    pthread_join(b->thread, NULL);
    pthread_cond_destroy(&b->changed);
    pthread_mutex_destroy(&b->mu);
    free(b);
    return ok;
}

/* Waits within the bound for `path` to exist. */
static int file_appears(const char* path) {
    for (int i = 0; i < kBoundSeconds * 100; i++) {
        if (access(path, F_OK) == 0) return 1;
        usleep(10000);
    }
    return access(path, F_OK) == 0;
}

/* The data of the tool result of call `id`, or NULL. */
static const char* tool_result(event_log* log, const char* id) {
    char needle[64];
    snprintf(needle, sizeof needle, "\"tool_call_id\":\"%s\"", id);
    for (int i = log_find(log, "agent.tool_result", 0); i >= 0; i = log_find(log, "agent.tool_result", i + 1)) {
        if (strstr(log->data[i], needle)) return log->data[i];
    }
    return NULL;
}

static void drive(library* lib, const char* home) {
    log_init(&lib->log);
    char base[4096], workspace[4096], started[4200];
    snprintf(base, sizeof base, "%s/%s", home, lib->name);
    snprintf(workspace, sizeof workspace, "%s/%s-workspace", home, lib->name);
    snprintf(started, sizeof started, "%s/long.started", workspace);
    const char* replies[] = {"tool:e1:Bash:{\"command\":\"echo hi\"}", "text:done",
                             "tool:l1:Bash:{\"command\":\"echo > long.started; sleep 1000\"}", "text:done", NULL};
    llm_server server = {0};
    CHECK(server_start(&server, g_server_program, replies) == 0);
    CHECK(lib->open(lib, base, workspace, &server));

    CHECK(bounded_join(bounded_start(lib, lib->turn), "a turn running `echo hi`"));
    const char* echoed = tool_result(&lib->log, "e1");
    CHECK(echoed && strstr(echoed, "\"content\":\"hi\\n\""));

    bounded* long_turn = bounded_start(lib, lib->turn);
    CHECK(file_appears(started));
    CHECK(lib->stop(lib));
    CHECK(bounded_join(long_turn, "a stopped turn"));
    const char* stopped = tool_result(&lib->log, "l1");
    CHECK(stopped && strstr(stopped, "Command cancelled"));

    CHECK(bounded_join(bounded_start(lib, lib->free_context), "freeing the context"));
    server_stop(&server);
    log_clear(&lib->log);
}

static void test_ignoring_host(const char* home) {
    g_new_lib = dlopen(g_new_path, RTLD_NOW | RTLD_LOCAL);
    CHECK(g_new_lib != NULL);
    if (!g_new_lib) return;
    /* Before anything of either library runs. */
    CHECK(signal(SIGCHLD, SIG_IGN) != SIG_ERR);
    library older = {.name = "older", .open = old_open, .turn = old_turn, .stop = old_stop, .free_context = old_free};
    library newer = {.name = "newer", .open = new_open, .turn = new_turn, .stop = new_stop, .free_context = new_free};
    drive(&older, home);
    drive(&newer, home);
}

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s liborvex.so scripted-server liborvex_c.so\n", argv[0]);
        return 2;
    }
    g_server_program = argv[2];
    g_new_path = argv[3];
    return run_c_host(argc, argv, test_ignoring_host);
}
