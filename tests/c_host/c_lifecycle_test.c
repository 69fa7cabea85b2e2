/* A host of liborvex_c that ends its context while turns run, as a desktop
 * host closing a window mid-reply does: orvex_free on one thread while a
 * turn streams, or waits for an approval or an answer, on another. The turn
 * is stopped and its call returns before the context goes (ASan sees any
 * later touch). orvex_free from inside the event handler is refused and the
 * context goes on. The model is the scripted server, a child process.
 *   c_lifecycle_test <liborvex_c.so> <scripted server program>
 * Prints "N passed, N failed". */
#include "legacy_host.h"

#include "c_check.h"
#include "orvex_c.h"

static const char* g_server_program;
static event_log g_log;

/* While set, the handler frees this context at the first text delta. */
static orvex_context* g_free_from_handler;
static int g_free_in_handler_rc = 1;

static int free_event(void* ctx, const void* event) { return SYM(orvex_free_event)(ctx, event); }

static void on_event(const orvex_event_t* e, void* user) {
    if (g_free_from_handler && strcmp(e->type, "agent.text_delta") == 0) {
        g_free_in_handler_rc = SYM(orvex_free)(g_free_from_handler);
        g_free_from_handler = NULL;
    }
    log_event(e, user);
}

static void* do_init(void* arg) { return SYM(orvex_init)((const char*)arg, NULL, NULL); }

/* A context over home/<name> with the scripted model, the handler above and
 * one session (its id in `session`); NULL on failure. */
static orvex_context* open_context(const char* home, const char* name, const llm_server* server, char* session,
                                   size_t size) {
    char base[4200];
    snprintf(base, sizeof base, "%s/%s", home, name);
    orvex_context* ctx = quietly(do_init, base);
    CHECK(ctx != NULL);
    if (!ctx) return NULL;
    log_clear(&g_log);
    g_log.ctx = ctx;
    g_log.free_event = free_event;
    CHECK(SYM(orvex_set_event_handler)(ctx, on_event, &g_log) == ORVEX_OK);
    char config[512];
    scripted_model_config(config, sizeof config, server, "apiKey");
    CHECK(SYM(orvex_set_model_config)(ctx, config) == ORVEX_OK);
    char* id = NULL;
    CHECK(SYM(orvex_session_create)(ctx, name, NULL, &id) == ORVEX_OK);
    snprintf(session, size, "%s", id ? id : "");
    SYM(orvex_free_string)(id);
    return ctx;
}

typedef struct turn_call {
    pthread_t thread;
    orvex_context* ctx;
    const char* session;
    int rc;
    char text[256];
    char status[32];
} turn_call;

static void run_turn(turn_call* call, const char* message) {
    orvex_message_result_t result = {0};
    call->rc = SYM(orvex_session_process_message)(call->ctx, call->session, message, "scripted/model", NULL, NULL,
                                                   &result);
    snprintf(call->text, sizeof call->text, "%s", result.text ? result.text : "");
    snprintf(call->status, sizeof call->status, "%s", result.status ? result.status : "");
    SYM(orvex_free_string)(result.text);
    SYM(orvex_free_string)(result.session_id);
    SYM(orvex_free_string)(result.status);
}

static void* turn_main(void* arg) {
    run_turn(arg, "Go");
    return NULL;
}

static void test_free_during_turns(const char* home) {
    held_turn cases[kHeldTurns];
    held_turns(home, cases);
    for (size_t i = 0; i < kHeldTurns; i++) {
        const char* replies[] = {cases[i].reply, "text:must not be asked", NULL};
        llm_server server;
        CHECK(server_start(&server, g_server_program, replies) == 0);
        char session[128];
        orvex_context* ctx = open_context(home, cases[i].name, &server, session, sizeof session);
        if (!ctx) {
            server_stop(&server);
            continue;
        }
        turn_call call = {.ctx = ctx, .session = session, .rc = 1};
        pthread_create(&call.thread, NULL, turn_main, &call);
        CHECK(log_wait(&g_log, cases[i].announced, 30000) >= 0);
        const int rc = SYM(orvex_free)(ctx);
        if (rc != ORVEX_OK) fprintf(stderr, "%s: orvex_free gave %d\n", cases[i].name, rc);
        CHECK(rc == ORVEX_OK);
        /* The turn had ended, its last event handed over, before the free. */
        CHECK(log_find(&g_log, "agent.message_end", 0) >= 0);
        pthread_join(call.thread, NULL);
        CHECK(call.rc == ORVEX_OK && strcmp(call.status, "incomplete") == 0);
        server_stop(&server);
    }
}

static void test_free_from_handler(const char* home) {
    const char* replies[] = {"text:Answer", "text:Again", NULL};
    llm_server server;
    CHECK(server_start(&server, g_server_program, replies) == 0);
    char session[128];
    orvex_context* ctx = open_context(home, "handler", &server, session, sizeof session);
    if (ctx) {
        turn_call call = {.ctx = ctx, .session = session};
        g_free_from_handler = ctx;
        run_turn(&call, "Hi");
        CHECK(call.rc == ORVEX_OK && strcmp(call.text, "Answer") == 0);
        CHECK(g_free_in_handler_rc == ORVEX_ERR_INVALID_ARGUMENT);
        run_turn(&call, "Still there?");
        CHECK(call.rc == ORVEX_OK && strcmp(call.text, "Again") == 0);
        CHECK(SYM(orvex_free)(ctx) == ORVEX_OK);
    }
    server_stop(&server);
}

static void run_all(const char* home) {
    test_free_during_turns(home);
    test_free_from_handler(home);
}

int main(int argc, char** argv) {
    g_server_program = server_program_arg(argc, argv);
    if (!g_server_program) return 2;
    log_init(&g_log);
    return run_c_host(argc, argv, run_all);
}
