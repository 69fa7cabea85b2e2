/* A host of liborvex_c that answers inside its event handler, on the turn's
 * own thread: the question of a user-response tool, the approval of a risky
 * tool call and the approval to go on past the iteration budget. Each wait is
 * registered before its event goes out, so every such answer is heard, turn
 * after turn. The model is the scripted server, a child process.
 *   c_answers_test <liborvex_c.so> <scripted server program>
 * Prints "N passed, N failed". */
#include "legacy_host.h"

#include "c_check.h"
#include "orvex_c.h"

static const char* g_server_program;
static orvex_context* g_ctx;
static event_log g_log;

/* While set, the handler answers every request it sees: questions with "B",
 * tool-call approvals with approval, the budget approval with
 * g_budget_decision. It counts the answers taken and refused. */
static int g_answer_in_handler;
static int g_budget_decision;
static int g_answered, g_refused;

static int free_event(void* ctx, const void* event) {
    return SYM(orvex_free_event)(ctx, event);
}

static void on_event(const orvex_event_t* e, void* user) {
    if (g_answer_in_handler) {
        char session[128], id[128];
        member_text(e->data, "sessionId", session, sizeof session);
        int rc = 1;
        if (strcmp(e->type, "agent.approval") == 0) {
            member_text(e->data, "tool_call_id", id, sizeof id);
            const int budget = strncmp(id, "max_iterations_reached_", 23) == 0;
            rc = SYM(orvex_session_set_approval)(g_ctx, session, id,
                                                 budget ? g_budget_decision : ORVEX_APPROVAL_APPROVED);
        } else if (strcmp(e->type, "agent.tool_call") == 0 && strstr(e->data, "\"need_user_response\":true")) {
            member_text(e->data, "id", id, sizeof id);
            rc = SYM(orvex_session_set_tool_user_response)(g_ctx, session, id, "B");
        }
        if (rc == ORVEX_OK) g_answered++;
        if (rc != ORVEX_OK && rc != 1) g_refused++;
    }
    log_event(e, user);
}

typedef struct init_args {
    const char* base;
} init_args;

static void* do_init(void* arg) {
    return SYM(orvex_init)(((init_args*)arg)->base, NULL, NULL);
}

typedef struct turn_result {
    int rc;
    char text[128];
    char status[32];
} turn_result;

/* One turn in a new session, answered inside the handler; the session id
 * goes to `session`. */
static turn_result answered_turn(const char* message, char* session, size_t session_size) {
    turn_result out = {.rc = -100};
    char* id = NULL;
    CHECK(SYM(orvex_session_create)(g_ctx, "answers", NULL, &id) == ORVEX_OK);
    snprintf(session, session_size, "%s", id ? id : "");
    SYM(orvex_free_string)(id);
    log_clear(&g_log);
    g_answered = g_refused = 0;
    g_answer_in_handler = 1;
    orvex_message_result_t result = {0};
    out.rc = SYM(orvex_session_process_message)(g_ctx, session, message, "scripted/model", NULL, NULL, &result);
    g_answer_in_handler = 0;
    if (out.rc == ORVEX_OK) {
        snprintf(out.text, sizeof out.text, "%s", result.text ? result.text : "");
        snprintf(out.status, sizeof out.status, "%s", result.status ? result.status : "");
        SYM(orvex_free_string)(result.text);
        SYM(orvex_free_string)(result.session_id);
        SYM(orvex_free_string)(result.status);
    }
    return out;
}

enum { kTurns = 3, kBudget = 32 };

static void run(const char* home) {
    /* Per turn: a question, a command outside the base directory and the
     * workspace (so it asks), the answer. Then twice the whole iteration
     * budget of harmless calls: once approved to go on, once refused. */
    static char replies[kTurns * 3 + 2 * kBudget + 1][512];
    const char* specs[sizeof replies / sizeof replies[0] + 1];
    size_t n = 0;
    for (int t = 0; t < kTurns; t++) {
        char id[32];
        snprintf(id, sizeof id, "ask_%d", t);
        question_reply(replies[n++], sizeof replies[0], id);
        snprintf(replies[n++], sizeof replies[0], "tool:rm_%d:Bash:{\"command\":\"rm -f %s/outside-none\"}", t, home);
        snprintf(replies[n++], sizeof replies[0], "text:Done %d", t);
    }
    for (int pass = 0; pass < 2; pass++) {
        for (int i = 0; i < kBudget; i++) {
            snprintf(replies[n++], sizeof replies[0], "tool:read_%d_%d:Read:{\"path\":\"none\"}", pass, i);
        }
        if (pass == 0) snprintf(replies[n++], sizeof replies[0], "text:Past the budget");
    }
    for (size_t i = 0; i < n; i++) specs[i] = replies[i];
    specs[n] = NULL;

    llm_server server;
    CHECK(server_start(&server, g_server_program, specs) == 0);
    char base[4200];
    snprintf(base, sizeof base, "%s/answers", home);
    init_args args = {base};
    g_ctx = quietly(do_init, &args);
    CHECK(g_ctx != NULL);
    if (!g_ctx) {
        server_stop(&server);
        return;
    }
    g_log.ctx = g_ctx;
    g_log.free_event = free_event;
    CHECK(SYM(orvex_set_event_handler)(g_ctx, on_event, &g_log) == ORVEX_OK);
    char config[512];
    snprintf(config, sizeof config,
             "{\"id\":\"scripted\",\"baseUrl\":\"%s\",\"apiKey\":\"k\","
             "\"models\":[{\"id\":\"model\",\"contextWindow\":32768}]}",
             server.base_url);
    CHECK(SYM(orvex_set_model_config)(g_ctx, config) == ORVEX_OK);

    char session[128];
    for (int t = 0; t < kTurns; t++) {
        const turn_result out = answered_turn("Ask me, then remove it", session, sizeof session);
        char want[32];
        snprintf(want, sizeof want, "Done %d", t);
        CHECK(out.rc == ORVEX_OK && strcmp(out.status, "complete") == 0 && strcmp(out.text, want) == 0);
        CHECK(g_answered == 2 && g_refused == 0);
        const int question = log_find(&g_log, "agent.tool_result", 0);
        const int command = log_find(&g_log, "agent.tool_result", question + 1);
        CHECK(question >= 0 && strstr(g_log.data[question], "\"content\":\"B\""));
        CHECK(command > question && !strstr(g_log.data[command], "\"is_error\""));
        /* Each wait ended with its answer; nothing is pending now. */
        char id[32];
        snprintf(id, sizeof id, "ask_%d", t);
        CHECK(SYM(orvex_session_set_tool_user_response)(g_ctx, session, id, "late") == ORVEX_ERR_INVALID_ARGUMENT);
        snprintf(id, sizeof id, "rm_%d", t);
        CHECK(SYM(orvex_session_set_approval)(g_ctx, session, id, 0) == ORVEX_ERR_INVALID_ARGUMENT);
    }

    g_budget_decision = ORVEX_APPROVAL_APPROVED;
    turn_result out = answered_turn("Read on", session, sizeof session);
    CHECK(out.rc == ORVEX_OK && strcmp(out.status, "complete") == 0 && strcmp(out.text, "Past the budget") == 0);
    CHECK(g_answered == 1 && g_refused == 0);
    const int asked = log_find(&g_log, "agent.approval", 0);
    CHECK(asked >= 0 && strstr(g_log.data[asked], "\"command\":\"Max iterations reached, Want to continue?\""));

    g_budget_decision = ORVEX_APPROVAL_DENIED;
    out = answered_turn("Read on", session, sizeof session);
    CHECK(out.rc == ORVEX_OK && strcmp(out.status, "incomplete") == 0 &&
          strcmp(out.text, "Max iterations reached") == 0);
    CHECK(g_answered == 1 && g_refused == 0);

    CHECK(SYM(orvex_free)(g_ctx) == ORVEX_OK);
    server_stop(&server);
}

int main(int argc, char** argv) {
    g_server_program = server_program_arg(argc, argv);
    if (!g_server_program) return 2;
    log_init(&g_log);
    return run_c_host(argc, argv, run);
}
