/* A C host of the older library at the edges of a context's life:
 *   - text that is not UTF-8 at every export that takes text: refused with
 *     ORVEX_ERR_INVALID_ARGUMENT, nothing stored, no event, and ordinary
 *     turns still run; a question keeps waiting for an answer that is UTF-8;
 *   - orvex_free while a turn streams, or waits for an approval or an
 *     answer, on another thread: the turn is stopped and its call returns
 *     before the context goes (ASan sees any later touch);
 *   - orvex_free from inside the event handler: refused, the context goes on.
 *   c_legacy_lifecycle_test <liborvex.so> <scripted server program>
 * Prints "N passed, N failed". */
#include "legacy_host.h"

#include <sys/stat.h>

#include "c_check.h"
#include "orvex.h"

static const char* g_server_program;
static event_log g_log;

/* Latin-1, a lone continuation byte, a sequence cut short. */
static const char* const kBad[] = {"caf\xe9", "a\x80z", "ab\xe2\x82"};
enum { kBadCount = sizeof kBad / sizeof kBad[0] };

/* What the handler does besides logging: answer a question with each bad
 * text and then "B" (g_answer_key), or free its own context. */
static const char* g_answer_key;
static int g_bad_answers_refused, g_good_answer_rc = 1;
static orvex_context* g_free_from_handler;
static int g_free_in_handler_rc = 1;

static int free_event(void* ctx, const void* event) { return SYM(orvex_free_event)(ctx, event); }

static void on_event(const orvex_event_t* e, void* user) {
    if (g_answer_key && strcmp(e->type, "agent.tool_call") == 0 && strstr(e->data, "\"need_user_input\":true")) {
        for (int i = 0; i < kBadCount; i++)
            g_bad_answers_refused += SYM(orvex_set_tool_user_input)(g_log.ctx, g_answer_key, kBad[i]) ==
                                     ORVEX_ERR_INVALID_ARGUMENT;
        g_good_answer_rc = SYM(orvex_set_tool_user_input)(g_log.ctx, g_answer_key, "B");
    }
    if (g_free_from_handler && strcmp(e->type, "agent.text_delta") == 0) {
        g_free_in_handler_rc = SYM(orvex_free)(g_free_from_handler);
        g_free_from_handler = NULL;
    }
    log_event(e, user);
}

typedef struct init_args {
    const char* base;
    const char* workspace;
} init_args;

static void* do_init(void* arg) {
    init_args* a = arg;
    return SYM(orvex_init)(a->base, a->workspace);
}

static orvex_context* init_quiet(const char* base, const char* workspace) {
    init_args a = {base, workspace};
    return quietly(do_init, &a);
}

static int exists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}

/* A context over home/<name> with the agent "main", the scripted model and
 * the handler above; NULL on failure. */
static orvex_context* open_context(const char* home, const char* name, const llm_server* server) {
    char base[4200];
    snprintf(base, sizeof base, "%s/%s", home, name);
    orvex_context* ctx = init_quiet(base, NULL);
    CHECK(ctx != NULL);
    if (!ctx) return NULL;
    log_clear(&g_log);
    g_log.ctx = ctx;
    g_log.free_event = free_event;
    CHECK(SYM(orvex_set_event_handler)(ctx, on_event, &g_log) == ORVEX_OK);
    CHECK(SYM(orvex_create_agent)(ctx, "main") == ORVEX_OK);
    char config[512];
    scripted_model_config(config, sizeof config, server, "api_key");
    CHECK(SYM(orvex_set_model_config)(ctx, config) == ORVEX_OK);
    return ctx;
}

/* Runs a turn; its content (or "") goes to `content`. */
static int run_turn(orvex_context* ctx, const char* key, const char* message, char* content, size_t size) {
    orvex_agent_response_t response;
    memset(&response, 0, sizeof response);
    const int rc = SYM(orvex_agent_process_message)(ctx, key, message, NULL, "scripted/model", &response);
    snprintf(content, size, "%s", response.content ? response.content : "");
    SYM(orvex_free_string)(response.content);
    SYM(orvex_free_string)(response.session_key);
    SYM(orvex_free_string)(response.stop_reason);
    return rc;
}

/* Everything a refused call could have changed, as one text to free. */
static char* state_of(orvex_context* ctx, const char* key) {
    char *history = NULL, *sessions = NULL, *jobs = NULL;
    CHECK(SYM(orvex_get_history)(ctx, key, 0, &history) == ORVEX_OK);
    CHECK(SYM(orvex_list_agent_sessions)(ctx, "main", &sessions) == ORVEX_OK);
    CHECK(SYM(orvex_cron_list)(ctx, &jobs) == ORVEX_OK);
    size_t size = strlen(history ? history : "") + strlen(sessions ? sessions : "") + strlen(jobs ? jobs : "") + 1;
    char* state = malloc(size);
    snprintf(state, size, "%s%s%s", history ? history : "", sessions ? sessions : "", jobs ? jobs : "");
    SYM(orvex_free_string)(history);
    SYM(orvex_free_string)(sessions);
    SYM(orvex_free_string)(jobs);
    return state;
}

/* Every export that takes text, given `bad` in each place; the number of
 * calls that did not answer ORVEX_ERR_INVALID_ARGUMENT. */
static int calls_not_refused(orvex_context* ctx, const char* key, const char* bad, int escaped) {
    const int refused = ORVEX_ERR_INVALID_ARGUMENT;
    char doc[512], bad_key[128];
    int wrong = 0;
    snprintf(doc, sizeof doc, "{\"id\":\"scripted\",\"baseUrl\":\"http://127.0.0.1:9/v1\",\"api_key\":\"%s\"}", bad);
    wrong += SYM(orvex_set_model_config)(ctx, doc) != refused;
    snprintf(doc, sizeof doc, "{\"name\":\"srv\",\"url\":\"http://127.0.0.1:9/mcp\",\"auth_token\":\"%s\"}", bad);
    wrong += SYM(orvex_mcp_register_service)(ctx, doc) != refused;
    if (escaped) return wrong; /* an escape is JSON's, not a text's */

    char* out = NULL;
    orvex_agent_response_t response;
    memset(&response, 0, sizeof response);
    snprintf(bad_key, sizeof bad_key, "agent:main:%s", bad);
    wrong += SYM(orvex_create_agent)(ctx, bad) != refused;
    wrong += SYM(orvex_new_session)(ctx, "main", bad, NULL, &out) != refused;
    wrong += SYM(orvex_new_session)(ctx, "main", "x", bad, &out) != refused;
    wrong += SYM(orvex_list_agent_sessions)(ctx, bad, &out) != refused;
    wrong += SYM(orvex_rename_session)(ctx, key, bad) != refused;
    wrong += SYM(orvex_get_history)(ctx, bad_key, 0, &out) != refused;
    wrong += SYM(orvex_delete_session)(ctx, bad_key) != refused;
    wrong += SYM(orvex_reset_session)(ctx, bad_key) != refused;
    wrong += SYM(orvex_agent_process_message)(ctx, key, bad, NULL, "scripted/model", &response) != refused;
    wrong += SYM(orvex_agent_process_message)(ctx, key, "hi", bad, "scripted/model", &response) != refused;
    wrong += SYM(orvex_agent_process_message)(ctx, key, "hi", NULL, bad, &response) != refused;
    wrong += SYM(orvex_agent_process_message)(ctx, bad_key, "hi", NULL, "scripted/model", &response) != refused;
    wrong += SYM(orvex_agent_stop)(ctx, bad_key) != refused;
    wrong += SYM(orvex_set_approval_response)(ctx, bad_key, 0) != refused;
    wrong += SYM(orvex_set_tool_user_input)(ctx, key, bad) != refused;
    wrong += SYM(orvex_cron_add)(ctx, "main", bad, "0 9 * * *", "m", NULL, "ws", &out) != refused;
    wrong += SYM(orvex_cron_add)(ctx, "main", "n", bad, "m", NULL, "ws", &out) != refused;
    wrong += SYM(orvex_cron_add)(ctx, "main", "n", "0 9 * * *", bad, NULL, "ws", &out) != refused;
    wrong += SYM(orvex_cron_add)(ctx, "main", "n", "0 9 * * *", "m", bad, "ws", &out) != refused;
    wrong += SYM(orvex_cron_add)(ctx, "main", "n", "0 9 * * *", "m", NULL, bad, &out) != refused;
    wrong += SYM(orvex_cron_remove)(ctx, bad) != refused;
    wrong += SYM(orvex_cron_set_enabled)(ctx, bad, false) != refused;
    CHECK(out == NULL && response.content == NULL);
    return wrong;
}

static void test_host_text(const char* home) {
    char question[512];
    question_reply(question, sizeof question, "ask1");
    const char* replies[] = {question, "text:Thanks", "text:Still fine", NULL};
    llm_server server;
    CHECK(server_start(&server, g_server_program, replies) == 0);

    /* Start-up refuses a directory that is not UTF-8 and makes nothing. */
    char good[4200], bad[4200];
    snprintf(good, sizeof good, "%s/other", home);
    for (int i = 0; i < kBadCount; i++) {
        snprintf(bad, sizeof bad, "%s/other-%s", home, kBad[i]);
        CHECK(init_quiet(bad, NULL) == NULL);
        CHECK(init_quiet(good, bad) == NULL);
        CHECK(!exists(bad) && !exists(good));
    }

    orvex_context* ctx = open_context(home, "text", &server);
    if (!ctx) {
        server_stop(&server);
        return;
    }
    char* key = NULL;
    char* job = NULL;
    CHECK(SYM(orvex_new_session)(ctx, "main", "kept", NULL, &key) == ORVEX_OK);
    CHECK(SYM(orvex_cron_add)(ctx, "main", "daily", "0 9 * * *", "report", NULL, "ws", &job) == ORVEX_OK);
    SYM(orvex_free_string)(job);
    if (!key) {
        SYM(orvex_free)(ctx);
        server_stop(&server);
        return;
    }
    char* before = state_of(ctx, key);
    for (int i = 0; i < kBadCount; i++) CHECK(calls_not_refused(ctx, key, kBad[i], 0) == 0);
    /* An escaped lone surrogate names no character. */
    const char* const escapes[] = {"\\ud800", "\\udc00x", "\\ud800\\u0041"};
    for (int i = 0; i < 3; i++) CHECK(calls_not_refused(ctx, key, escapes[i], 1) == 0);
    char* after = state_of(ctx, key);
    CHECK(strcmp(before, after) == 0);
    free(before);
    free(after);
    CHECK(g_log.count == 0);

    /* The provider kept its document: a question turn, answered in the
     * handler, first with each bad text (refused, the question waits on). */
    char content[256];
    g_answer_key = key;
    CHECK(run_turn(ctx, key, "Ask me", content, sizeof content) == ORVEX_OK);
    g_answer_key = NULL;
    CHECK(strcmp(content, "Thanks") == 0);
    CHECK(g_bad_answers_refused == kBadCount && g_good_answer_rc == ORVEX_OK);
    const int result = log_find(&g_log, "agent.tool_result", 0);
    CHECK(result >= 0 && strstr(g_log.data[result], "\"content\":\"B\""));
    CHECK(run_turn(ctx, key, "Again", content, sizeof content) == ORVEX_OK);
    CHECK(strcmp(content, "Still fine") == 0);
    SYM(orvex_free_string)(key);
    CHECK(SYM(orvex_free)(ctx) == ORVEX_OK);
    server_stop(&server);
}

/* A turn on a thread of its own. */
typedef struct turn_call {
    pthread_t thread;
    orvex_context* ctx;
    const char* key;
    int rc;
} turn_call;

static void* turn_main(void* arg) {
    turn_call* call = arg;
    char content[256];
    call->rc = run_turn(call->ctx, call->key, "Go", content, sizeof content);
    return NULL;
}

static void test_free_during_turns(const char* home) {
    held_turn cases[kHeldTurns];
    held_turns(home, cases);
    for (size_t i = 0; i < kHeldTurns; i++) {
        const char* replies[] = {cases[i].reply, "text:must not be asked", NULL};
        llm_server server;
        CHECK(server_start(&server, g_server_program, replies) == 0);
        orvex_context* ctx = open_context(home, cases[i].name, &server);
        char* key = NULL;
        if (ctx) CHECK(SYM(orvex_new_session)(ctx, "main", NULL, NULL, &key) == ORVEX_OK);
        if (!ctx || !key) {
            server_stop(&server);
            continue;
        }
        turn_call call = {.ctx = ctx, .key = key, .rc = 1};
        pthread_create(&call.thread, NULL, turn_main, &call);
        CHECK(log_wait(&g_log, cases[i].announced, 30000) >= 0);
        const int rc = SYM(orvex_free)(ctx);
        if (rc != ORVEX_OK) fprintf(stderr, "%s: orvex_free gave %d\n", cases[i].name, rc);
        CHECK(rc == ORVEX_OK);
        /* The turn had ended, its last event handed over, before the free. */
        CHECK(log_find(&g_log, "agent.message_end", 0) >= 0);
        pthread_join(call.thread, NULL);
        CHECK(call.rc == ORVEX_OK);
        SYM(orvex_free_string)(key);
        server_stop(&server);
    }
}

static void test_free_from_handler(const char* home) {
    const char* replies[] = {"text:Answer", "text:Again", NULL};
    llm_server server;
    CHECK(server_start(&server, g_server_program, replies) == 0);
    orvex_context* ctx = open_context(home, "handler", &server);
    char* key = NULL;
    if (ctx) CHECK(SYM(orvex_new_session)(ctx, "main", NULL, NULL, &key) == ORVEX_OK);
    if (ctx && key) {
        char content[256];
        g_free_from_handler = ctx;
        CHECK(run_turn(ctx, key, "Hi", content, sizeof content) == ORVEX_OK);
        CHECK(strcmp(content, "Answer") == 0);
        CHECK(g_free_in_handler_rc == ORVEX_ERR_INVALID_ARGUMENT);
        CHECK(run_turn(ctx, key, "Still there?", content, sizeof content) == ORVEX_OK);
        CHECK(strcmp(content, "Again") == 0);
        CHECK(SYM(orvex_free)(ctx) == ORVEX_OK);
    }
    SYM(orvex_free_string)(key);
    server_stop(&server);
}

static void run_all(const char* home) {
    test_host_text(home);
    test_free_during_turns(home);
    test_free_from_handler(home);
}

int main(int argc, char** argv) {
    g_server_program = server_program_arg(argc, argv);
    if (!g_server_program) return 2;
    log_init(&g_log);
    return run_c_host(argc, argv, run_all);
}
