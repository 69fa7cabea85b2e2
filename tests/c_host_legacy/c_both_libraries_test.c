/* One process, both libraries: loads liborvex.so and liborvex_c.so with
 * dlopen (RTLD_LOCAL), gives each its own base directory and scripted model
 * server and runs a turn in each at the same time. Every export resolves
 * inside the library it was looked up in, and each turn's events come in
 * its own library's form.
 *   c_both_libraries_test <liborvex.so> <scripted server> <liborvex_c.so>
 * Prints "N passed, N failed". */
#include "legacy_host.h"

#include <dlfcn.h>

#include "c_check.h"
#include "orvex.h"

/* The newer library's exports this host uses; orvex.h names the others. */
typedef orvex_context* (*new_init_fn)(const char*, const char*, const char*);
typedef orvex_result_t (*new_session_create_fn)(orvex_context*, const char*, const char*, char**);
/* Passed by pointer to the newer library's orvex_session_process_message, so its field order and
   types must match what that library writes; after a successful turn the three strings are
   released with that library's orvex_free_string, and total_tokens is not read. */
typedef struct new_message_result {
    char* text;
    char* session_id;
    int32_t total_tokens;
    char* status;
} new_message_result;
typedef orvex_result_t (*new_process_fn)(orvex_context*, const char*, const char*, const char*, const char*,
                                         const char*, new_message_result*);

/* Exports of both libraries; test_both looks each name up in both handles and requires two
   distinct addresses, each inside the library it was asked of. */
static const char* kShared[] = {"orvex_init", "orvex_free", "orvex_set_event_handler", "orvex_free_event",
                                "orvex_set_model_config", "orvex_free_string"};

/* Set by test_both before any thread starts; every NEW_SYM lookup goes through it. */
static void* g_new_lib;
static const char* g_server_program;
static const char* g_new_path;
/* One log per library, filled by log_event from that library's turn thread and read only after
   run_both has joined both threads. */
static event_log g_old_log, g_new_log;

/* Resolves the name anew at each use and only in the newer library's handle, so a same-named
   export of liborvex.so is never picked up. */
#define NEW_SYM(type, name) ((type)dlsym(g_new_lib, name))

/* The log's free_event hook takes a plain context pointer; each adapter hands an event back to the
   library that produced it. */
static int old_free_event(void* ctx, const void* event) { return SYM(orvex_free_event)(ctx, event); }
static int new_free_event(void* ctx, const void* event) {
    return NEW_SYM(orvex_result_t (*)(void*, const void*), "orvex_free_event")(ctx, event);
}

/* Whether `fn` lies in the library whose handle is `lib`. */
static int lies_in(void* fn, void* lib) {
    Dl_info info;
    if (!dladdr(fn, &info)) return 0;
    /* RTLD_NOLOAD yields a handle only if the object is already loaded, so comparing it with `lib`
       identifies the owner without loading anything; the dlclose drops the reference this dlopen
       added. */
    void* owner = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    int same = owner == lib;
    if (owner) dlclose(owner);
    return same;
}

/* One per library; ok and answer are written by the turn thread and read only after it is joined,
   with answer holding at most 127 bytes of the reply. */
typedef struct turn {
    pthread_t thread;
    const char* base;
    llm_server server;
    int ok;
    char answer[128];
} turn;

static void* old_turn(void* arg) {
    turn* t = arg;
    orvex_context* ctx = SYM(orvex_init)(t->base, NULL);
    if (!ctx) return NULL;
    g_old_log.ctx = ctx;
    g_old_log.free_event = old_free_event;
    SYM(orvex_set_event_handler)(ctx, (orvex_event_handler_t)log_event, &g_old_log);
    char config[512];
    scripted_model_config(config, sizeof config, &t->server, "api_key");
    char* key = NULL;
    orvex_agent_response_t response = {0};
    if (SYM(orvex_set_model_config)(ctx, config) == ORVEX_OK && SYM(orvex_create_agent)(ctx, "main") == ORVEX_OK &&
        SYM(orvex_new_session)(ctx, "main", NULL, NULL, &key) == ORVEX_OK &&
        SYM(orvex_agent_process_message)(ctx, key, "Hi", NULL, "scripted/model", &response) == ORVEX_OK) {
        t->ok = 1;
        /* The reply is copied before its strings go back to the library. */
        snprintf(t->answer, sizeof t->answer, "%s", response.content ? response.content : "");
        SYM(orvex_free_string)(response.content);
        SYM(orvex_free_string)(response.session_key);
        SYM(orvex_free_string)(response.stop_reason);
    }
    /* Runs on every path; key is still NULL when the session was never created. */
    SYM(orvex_free_string)(key);
    SYM(orvex_free)(ctx);
    return NULL;
}

static void* new_turn(void* arg) {
    turn* t = arg;
    orvex_context* ctx = NEW_SYM(new_init_fn, "orvex_init")(t->base, NULL, NULL);
    if (!ctx) return NULL;
    g_new_log.ctx = ctx;
    g_new_log.free_event = new_free_event;
    NEW_SYM(orvex_result_t (*)(orvex_context*, orvex_event_handler_t, void*), "orvex_set_event_handler")(
        ctx, (orvex_event_handler_t)log_event, &g_new_log);
    char config[512];
    scripted_model_config(config, sizeof config, &t->server, "apiKey");
    char* id = NULL;
    new_message_result result = {0};
    void (*free_string)(char*) = NEW_SYM(void (*)(char*), "orvex_free_string");
    if (NEW_SYM(orvex_result_t (*)(orvex_context*, const char*), "orvex_set_model_config")(ctx, config) == ORVEX_OK &&
        NEW_SYM(new_session_create_fn, "orvex_session_create")(ctx, NULL, NULL, &id) == ORVEX_OK &&
        NEW_SYM(new_process_fn, "orvex_session_process_message")(ctx, id, "Hi", "scripted/model", NULL, NULL,
                                                                 &result) == ORVEX_OK) {
        t->ok = 1;
        snprintf(t->answer, sizeof t->answer, "%s", result.text ? result.text : "");
        free_string(result.text);
        free_string(result.session_id);
        free_string(result.status);
    }
    free_string(id);
    NEW_SYM(orvex_result_t (*)(orvex_context*), "orvex_free")(ctx);
    return NULL;
}

/* Both turns run at once on their own threads; this returns only after both have ended. */
static void* run_both(void* arg) {
    turn* turns = arg;
    pthread_create(&turns[0].thread, NULL, old_turn, &turns[0]);
    pthread_create(&turns[1].thread, NULL, new_turn, &turns[1]);
    pthread_join(turns[0].thread, NULL);
    pthread_join(turns[1].thread, NULL);
    return NULL;
}

static void test_both(const char* home) {
    /* RTLD_LOCAL keeps this library's exports out of the global scope, so it is reachable only
       through g_new_lib. */
    g_new_lib = dlopen(g_new_path, RTLD_NOW | RTLD_LOCAL);
    CHECK(g_new_lib != NULL);
    if (!g_new_lib) return;

    /* Each name resolves to a function of the library it was asked of. */
    for (size_t i = 0; i < sizeof kShared / sizeof kShared[0]; i++) {
        void* old_fn = dlsym(g_lib, kShared[i]);
        void* new_fn = dlsym(g_new_lib, kShared[i]);
        CHECK(old_fn && new_fn && old_fn != new_fn);
        CHECK(lies_in(old_fn, g_lib));
        CHECK(lies_in(new_fn, g_new_lib));
    }
    /* Each library's orvex_init carries only its own version tag, ORVEX_1 for the older and
       ORVEX_C_1 for the newer; asking for the other tag must fail. */
    CHECK(dlvsym(g_lib, "orvex_init", "ORVEX_1") != NULL);
    CHECK(dlvsym(g_lib, "orvex_init", "ORVEX_C_1") == NULL);
    CHECK(dlvsym(g_new_lib, "orvex_init", "ORVEX_C_1") != NULL);
    CHECK(dlvsym(g_new_lib, "orvex_init", "ORVEX_1") == NULL);
    /* Agents are created only through the older library's API. */
    CHECK(dlsym(g_new_lib, "orvex_create_agent") == NULL);

    log_init(&g_old_log);
    log_init(&g_new_log);
    turn turns[2];
    memset(turns, 0, sizeof turns);
    char old_base[4096], new_base[4096];
    snprintf(old_base, sizeof old_base, "%s/older", home);
    snprintf(new_base, sizeof new_base, "%s/newer", home);
    turns[0].base = old_base;
    turns[1].base = new_base;
    const char* old_replies[] = {"slow:200:Older answer", NULL};
    const char* new_replies[] = {"slow:200:Newer answer", NULL};
    CHECK(server_start(&turns[0].server, g_server_program, old_replies) == 0);
    CHECK(server_start(&turns[1].server, g_server_program, new_replies) == 0);

    quietly(run_both, turns);

    CHECK(turns[0].ok && strcmp(turns[0].answer, "Older answer") == 0);
    CHECK(turns[1].ok && strcmp(turns[1].answer, "Newer answer") == 0);
    /* The older envelope on one side, the newer session id on the other. */
    int end = log_find(&g_old_log, "agent.message_end", 0);
    /* Only the older library wraps a message's end in the chat envelope with the reply as content. */
    CHECK(end >= 0 && strstr(g_old_log.data[end], "\"source\":\"chat\"") &&
          strstr(g_old_log.data[end], "\"content\":\"Older answer\""));
    CHECK(g_new_log.count > 0);
    /* The envelope's source field never appears on the newer side, and the newer session id field
       never appears on the older side. */
    for (int i = 0; i < g_new_log.count; i++) CHECK(strstr(g_new_log.data[i], "\"source\":\"chat\"") == NULL);
    for (int i = 0; i < g_old_log.count; i++) CHECK(strstr(g_old_log.data[i], "\"sessionId\"") == NULL);
    char path[4200];
    /* Each library keeps its own storage under its base: session files under agents for the older,
       orvex.db and no agents directory for the newer. */
    snprintf(path, sizeof path, "%s/agents/main/sessions/sessions.json", old_base);
    CHECK(access(path, F_OK) == 0);
    snprintf(path, sizeof path, "%s/orvex.db", new_base);
    CHECK(access(path, F_OK) == 0);
    snprintf(path, sizeof path, "%s/agents", new_base);
    CHECK(access(path, F_OK) != 0);

    server_stop(&turns[0].server);
    server_stop(&turns[1].server);
    log_clear(&g_old_log);
    log_clear(&g_new_log);
}

int main(int argc, char** argv) {
    /* A usage error exits with 2, apart from the counts a run prints. */
    if (argc < 4) {
        fprintf(stderr, "usage: %s liborvex.so scripted-server liborvex_c.so\n", argv[0]);
        return 2;
    }
    g_server_program = argv[2];
    g_new_path = argv[3];
    return run_c_host(argc, argv, test_both);
}
