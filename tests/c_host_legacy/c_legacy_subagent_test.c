/* A C host of the older library's subagents: loads liborvex.so with dlopen
 * and lets the scripted model (a child process) call SpawnSubagent. The
 * child's turn runs in a child session of the agent and its answer lands in
 * that session; a chain of nested spawns is refused past the default depth
 * of 5.
 *   c_legacy_subagent_test <liborvex.so> <scripted server program>
 * Prints "N passed, N failed". */
#include "legacy_host.h"

#include "c_check.h"
#include "orvex.h"

static const char* g_server_program;
static event_log g_log;

static void* do_init(void* arg) { return SYM(orvex_init)((const char*)arg, NULL); }

static int free_event_adapter(void* ctx, const void* event) { return SYM(orvex_free_event)(ctx, event); }

/* A context over `base` whose provider "scripted" is the server, with the
 * agent "main" and the event log attached; NULL on failure. */
static orvex_context* open_context(const char* base, const llm_server* server) {
    orvex_context* ctx = quietly(do_init, (void*)base);
    CHECK(ctx != NULL);
    if (!ctx) return NULL;
    log_clear(&g_log);
    g_log.ctx = ctx;
    g_log.free_event = free_event_adapter;
    CHECK(SYM(orvex_set_event_handler)(ctx, (orvex_event_handler_t)log_event, &g_log) == ORVEX_OK);
    CHECK(SYM(orvex_create_agent)(ctx, "main") == ORVEX_OK);
    char config[512];
    scripted_model_config(config, sizeof config, server, "api_key");
    CHECK(SYM(orvex_set_model_config)(ctx, config) == ORVEX_OK);
    return ctx;
}

#define MAX_CHILDREN 16
#define KEY_PREFIX "\"sessionKey\":\"agent:main:subagent:"

/* The subagent session keys of agent main, as listed; their count. */
static int subagent_keys(orvex_context* ctx, char keys[MAX_CHILDREN][128]) {
    char* json = NULL;
    CHECK(SYM(orvex_list_agent_sessions)(ctx, "main", &json) == ORVEX_OK);
    int n = 0;
    for (const char* p = json; p && (p = strstr(p, KEY_PREFIX)) != NULL && n < MAX_CHILDREN; n++) {
        p += strlen("\"sessionKey\":\"");
        const char* end = strchr(p, '"');
        size_t len = end ? (size_t)(end - p) : 0;
        if (len >= sizeof keys[n]) len = 0;
        memcpy(keys[n], p, len);
        keys[n][len] = '\0';
        p += len;
    }
    SYM(orvex_free_string)(json);
    return n;
}

static int history_contains(orvex_context* ctx, const char* key, const char* text) {
    char* json = NULL;
    CHECK(SYM(orvex_get_history)(ctx, key, 0, &json) == ORVEX_OK);
    int found = json && strstr(json, text) != NULL;
    SYM(orvex_free_string)(json);
    return found;
}

static char* new_session(orvex_context* ctx) {
    char* key = NULL;
    CHECK(SYM(orvex_new_session)(ctx, "main", NULL, NULL, &key) == ORVEX_OK);
    return key;
}

/* One turn; the answer compared with `expected`. */
static void run_turn(orvex_context* ctx, const char* key, const char* expected) {
    orvex_agent_response_t response;
    memset(&response, 0, sizeof response);
    CHECK(SYM(orvex_agent_process_message)(ctx, key, "Go", NULL, "scripted/model", &response) == ORVEX_OK);
    CHECK(response.content && strcmp(response.content, expected) == 0);
    SYM(orvex_free_string)(response.content);
    SYM(orvex_free_string)(response.session_key);
    SYM(orvex_free_string)(response.stop_reason);
}

static void test_spawn(const char* home) {
    const char* replies[] = {
        "tool:call_1:SpawnSubagent:{\"task\":\"Count the files\"}",
        "json:There are 3 files.",
        "text:Done",
        NULL,
    };
    llm_server server;
    CHECK(server_start(&server, g_server_program, replies) == 0);
    char base[4096];
    snprintf(base, sizeof base, "%s/spawn", home);
    orvex_context* ctx = open_context(base, &server);
    if (ctx) {
        char* key = new_session(ctx);
        run_turn(ctx, key, "Done");

        /* The parent's tool result reports the accepted spawn. */
        const int result = log_find(&g_log, "agent.tool_result", 0);
        CHECK(result >= 0 && strstr(g_log.data[result], "Subagent spawned successfully") != NULL);
        CHECK(result >= 0 && strstr(g_log.data[result], "accepted") != NULL);

        /* The child session of the agent holds the child's answer. */
        char keys[MAX_CHILDREN][128];
        CHECK(subagent_keys(ctx, keys) == 1);
        CHECK(history_contains(ctx, keys[0], "There are 3 files."));
        CHECK(history_contains(ctx, key, keys[0]));
        SYM(orvex_free_string)(key);
        CHECK(SYM(orvex_free)(ctx) == ORVEX_OK);
    }
    server_stop(&server);
}

static void test_nested_depth(const char* home) {
    /* Each child spawns the next; the sixth level is refused, then every
     * child answers, innermost first, and the parent ends. */
    const char* replies[] = {
        "tool:c1:SpawnSubagent:{\"task\":\"level 1\"}",
        "jsontool:c2:SpawnSubagent:{\"task\":\"level 2\"}",
        "jsontool:c3:SpawnSubagent:{\"task\":\"level 3\"}",
        "jsontool:c4:SpawnSubagent:{\"task\":\"level 4\"}",
        "jsontool:c5:SpawnSubagent:{\"task\":\"level 5\"}",
        "jsontool:c6:SpawnSubagent:{\"task\":\"level 6\"}",
        "json:answer 5",
        "json:answer 4",
        "json:answer 3",
        "json:answer 2",
        "json:answer 1",
        "text:Done",
        NULL,
    };
    llm_server server;
    CHECK(server_start(&server, g_server_program, replies) == 0);
    char base[4096];
    snprintf(base, sizeof base, "%s/nested", home);
    orvex_context* ctx = open_context(base, &server);
    if (ctx) {
        char* key = new_session(ctx);
        run_turn(ctx, key, "Done");

        char keys[MAX_CHILDREN][128];
        const int n = subagent_keys(ctx, keys);
        CHECK(n == 5);
        int refused = 0;
        for (int i = 0; i < n; i++) {
            if (history_contains(ctx, keys[i], "Max spawn depth (5) exceeded")) {
                refused++;
                CHECK(history_contains(ctx, keys[i], "answer 5"));
            }
        }
        CHECK(refused == 1);
        SYM(orvex_free_string)(key);
        CHECK(SYM(orvex_free)(ctx) == ORVEX_OK);
    }
    server_stop(&server);
}

static void run_all(const char* home) {
    log_init(&g_log);
    test_spawn(home);
    test_nested_depth(home);
    log_clear(&g_log);
}

int main(int argc, char** argv) {
    g_server_program = server_program_arg(argc, argv);
    if (!g_server_program) return 2;
    return run_c_host(argc, argv, run_all);
}
