/* A C host of the older library: loads liborvex.so with dlopen, resolves
 * every export by name and drives named agents, sessions by key, history,
 * rename, reset, delete, listing and turns against the scripted model server
 * (a child process), with approvals, user input and a stop answered from
 * another thread, and every result code.
 *   c_legacy_test <liborvex.so> <scripted server program>
 * Prints "N passed, N failed". */
#include "legacy_host.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/time.h>

#include "c_check.h"
#include "orvex.h"

/* Every name here must resolve with dlsym on the loaded library; test_start_up walks this table
   and prints each one that does not, so an export added to or removed from the library has to be
   added to or removed from this list too. */
static const char* kExports[] = {
    "orvex_init", "orvex_free", "orvex_set_event_handler", "orvex_free_event", "orvex_free_string",
    "orvex_set_model_config", "orvex_mcp_register_service", "orvex_create_agent", "orvex_new_session",
    "orvex_get_history", "orvex_delete_session", "orvex_reset_session", "orvex_rename_session",
    "orvex_list_agent_sessions", "orvex_agent_process_message", "orvex_agent_stop", "orvex_agent_stop_all",
    "orvex_set_approval_response", "orvex_set_tool_user_input", "orvex_cron_add", "orvex_cron_remove",
    "orvex_cron_list", "orvex_cron_set_enabled",
};

/* Set once in main from the command line, before any test runs; each turn test hands it to
   server_start to launch the scripted model server as a child process. */
static const char* g_server_program;
/* The single event log shared by every test and by the answering threads; attach_log clears it and
   points it at the current context, so at most one context feeds it at a time. */
static event_log g_log;

static int is_dir(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

static int exists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}

/* Packs both init arguments into one struct because quietly passes a single void* to the function
   it calls. */
typedef struct init_args {
    const char* base;
    const char* workspace;
} init_args;

static void* do_init(void* arg) {
    init_args* a = arg;
    return SYM(orvex_init)(a->base, a->workspace);
}

/* Either path may be NULL; test_start_up shows that a NULL base falls back to <home>/.orvex. */
static orvex_context* init_quiet(const char* base, const char* workspace) {
    init_args a = {base, workspace};
    return quietly(do_init, &a);
}

/* While set, the handler itself answers, on the turn's own thread and
 * before the turn waits: an "agent.approval" with g_approval_in_handler and
 * the "agent.tool_call" of a user-input tool with g_input_in_handler. Every
 * answer it gave and every one refused are counted. */
static int g_answers_in_handler;
/* Passed as the decision to orvex_set_approval_response; test_turns sets it to
   ORVEX_APPROVAL_APPROVED. */
static int g_approval_in_handler;
/* The JSON text given to orvex_set_tool_user_input, such as {"Which?":"A"}. */
static const char* g_input_in_handler;
/* Reset to zero before each in-handler turn; a passing turn ends with 2 answered (the question,
   then the approval) and 0 refused. */
static int g_handler_answered, g_handler_refused;

/* Installed as g_log.free_event by attach_log. When g_answers_in_handler is set, it answers from
   inside the event path, before the turn starts waiting; whether or not it answers, it then frees
   the event through orvex_free_event. */
static int free_event_adapter(void* ctx, const void* event) {
    const orvex_event_t* e = event;
    if (g_answers_in_handler) {
        char key[256];
        /* Pulls the session key out of the event's JSON data, because the answer calls need the
           key of the session that asked. */
        member_text(e->data, "sessionKey", key, sizeof key);
        /* The value 1 means "no answer attempted": the event was neither an approval nor a
           user-input tool call. It keeps such events out of both counters. */
        int rc = 1;
        if (strcmp(e->type, "agent.approval") == 0) {
            rc = SYM(orvex_set_approval_response)(ctx, key, g_approval_in_handler);
        } else if (strcmp(e->type, "agent.tool_call") == 0 && strstr(e->data, "\"need_user_input\":true")) {
            rc = SYM(orvex_set_tool_user_input)(ctx, key, g_input_in_handler);
        }
        if (rc == ORVEX_OK) g_handler_answered++;
        /* Any result other than OK or the sentinel 1 means the library refused an answer it was
           given, for example because nothing was pending yet. */
        if (rc != ORVEX_OK && rc != 1) g_handler_refused++;
    }
    return SYM(orvex_free_event)(ctx, event);
}

/* Clearing first drops events from an earlier context, so the event indexes later found by
   log_find start at this context's first event. */
static void attach_log(orvex_context* ctx) {
    log_clear(&g_log);
    g_log.ctx = ctx;
    g_log.free_event = free_event_adapter;
    CHECK(SYM(orvex_set_event_handler)(ctx, (orvex_event_handler_t)log_event, &g_log) == ORVEX_OK);
}

/* The session id behind a key, read from the agent's sessions.json. */
static int session_id_of(const char* sessions_dir, const char* key, char* out, size_t out_size) {
    char path[4096];
    snprintf(path, sizeof path, "%s/sessions.json", sessions_dir);
    char* index = read_whole_file(path);
    if (!index) return 0;
    char needle[512];
    snprintf(needle, sizeof needle, "\"%s\"", key);
    const char* at = strstr(index, needle);
    const char* id = at ? strstr(at, "\"sessionId\": \"") : NULL;
    int ok = 0;
    if (id) {
        id += strlen("\"sessionId\": \"");
        const char* end = strchr(id, '"');
        if (end && (size_t)(end - id) < out_size) {
            memcpy(out, id, (size_t)(end - id));
            out[end - id] = '\0';
            ok = 1;
        }
    }
    free(index);
    return ok;
}

/* ---- Start-up, result codes, agents ----------------------------------- */

static void test_start_up(const char* home) {
    /* A missing export is reported by name and counted as a failure, but the walk continues, so
       one run lists every missing export. */
    for (size_t i = 0; i < sizeof kExports / sizeof kExports[0]; i++) {
        void* sym = dlsym(g_lib, kExports[i]);
        if (!sym) fprintf(stderr, "missing export %s\n", kExports[i]);
        CHECK(sym != NULL);
    }

    /* Defaults: ~/.orvex; the workspace is not made at start-up. */
    orvex_context* ctx = init_quiet(NULL, NULL);
    /* With no base, start-up must create <home>/.orvex but not its workspace or logs folders. */
    CHECK(ctx != NULL);
    char path[4300];
    snprintf(path, sizeof path, "%s/.orvex", home);
    CHECK(is_dir(path));
    snprintf(path, sizeof path, "%s/.orvex/workspace", home);
    CHECK(!exists(path));
    snprintf(path, sizeof path, "%s/.orvex/logs", home);
    CHECK(!exists(path));
    CHECK(SYM(orvex_free)(ctx) == ORVEX_OK);
    /* Freeing a NULL context is an argument error, not a no-op. */
    CHECK(SYM(orvex_free)(NULL) == ORVEX_ERR_INVALID_ARGUMENT);

    /* Start-up prunes log files older than the retention (7 days). */
    char logs[4096], old_log[4200], new_log[4200], old_txt[4200];
    snprintf(logs, sizeof logs, "%s/pruned/logs", home);
    /* mkdir -p makes <home>/pruned/logs in one step; the single quotes keep the path as one shell
       word. */
    snprintf(path, sizeof path, "mkdir -p '%s'", logs);
    CHECK(system(path) == 0);
    snprintf(old_log, sizeof old_log, "%s/a.log", logs);
    snprintf(new_log, sizeof new_log, "%s/b.log", logs);
    snprintf(old_txt, sizeof old_txt, "%s/c.txt", logs);
    write_whole_file(old_log, "old");
    write_whole_file(new_log, "new");
    write_whole_file(old_txt, "old");
    /* Both access time and modification time are set to 8 × 86400 = 691200 seconds ago, one day
       past the 7-day retention. */
    struct timeval aged[2] = {{time(NULL) - 8 * 86400, 0}, {time(NULL) - 8 * 86400, 0}};
    CHECK(utimes(old_log, aged) == 0 && utimes(old_txt, aged) == 0);
    snprintf(path, sizeof path, "%s/pruned", home);
    ctx = init_quiet(path, NULL);
    CHECK(ctx != NULL);
    /* Only the aged .log file goes; the fresh .log stays, and the aged .txt stays because only
       .log files are pruned. */
    CHECK(!exists(old_log) && exists(new_log) && exists(old_txt));
    CHECK(SYM(orvex_free)(ctx) == ORVEX_OK);

    /* The start-up log names its steps in their order: the built-in tools
     * right after their registry, before the MCP manager and the cron
     * scheduler (which reads the stored jobs). */
    snprintf(path, sizeof path, "%s/ordered", home);
    mkdir(path, 0700);
    char jobs[4400];
    snprintf(jobs, sizeof jobs, "%s/cron.json", path);
    /* An empty job array makes the scheduler log "Loaded 0 cron jobs from", which is one of the
       expected steps below. */
    write_whole_file(jobs, "[]\n");
    /* Captures stderr only around the init call; stderr_end returns the captured text, which is
       freed after the steps are matched. */
    stderr_begin(home);
    ctx = init_quiet(path, NULL);
    char* err = stderr_end();
    CHECK(ctx != NULL);
    const char* steps[] = {
        "Orvex SDK initializing (embedded engine) from dynamic in-memory config",
        "SkillLoader initialized",
        "ToolRegistry initialized",
        " built-in tools", /* "Registered <n> built-in tools" */
        "MCPToolManager initialized",
        "Loaded 0 cron jobs from",
        "Cron scheduler set, cron tool registered",
        "Orvex SDK fully initialized with embedded engine",
    };
    const char* at = err;
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; i++) {
        /* Each search starts at the previous match, so the steps must appear in this order. Once
           one is missing, at stays NULL and every later step is also reported. */
        at = at ? strstr(at, steps[i]) : NULL;
        if (!at) fprintf(stderr, "start-up step out of order or missing: %s\n", steps[i]);
        CHECK(at != NULL);
    }
    free(err);
    if (ctx) CHECK(SYM(orvex_free)(ctx) == ORVEX_OK);

    /* A base directory below a regular file cannot be made. */
    snprintf(path, sizeof path, "%s/plain-file", home);
    write_whole_file(path, "x");
    char below[4400];
    snprintf(below, sizeof below, "%s/base", path);
    /* The base would have to sit below a regular file, so init fails and returns NULL. */
    CHECK(init_quiet(below, NULL) == NULL);
}

static void test_agents_and_codes(const char* home) {
    char base[4096], path[4400];
    snprintf(base, sizeof base, "%s/codes", home);
    orvex_context* ctx = init_quiet(base, NULL);
    CHECK(ctx != NULL);
    if (!ctx) return;
    attach_log(ctx);

    /* No agent exists after start-up. */
    char* key = NULL;
    /* The agent "main" has not been created yet, so making a session for it fails and key is left
       NULL. */
    CHECK(SYM(orvex_new_session)(ctx, "main", NULL, NULL, &key) == ORVEX_ERR_INVALID_ARGUMENT);
    CHECK(key == NULL);

    CHECK(SYM(orvex_create_agent)(NULL, "main") == ORVEX_ERR_INVALID_ARGUMENT);
    CHECK(SYM(orvex_create_agent)(ctx, NULL) == ORVEX_ERR_INVALID_ARGUMENT);
    /* An empty id stands for "main", and creating the same agent again also returns OK. */
    CHECK(SYM(orvex_create_agent)(ctx, "") == ORVEX_OK); /* "main" */
    CHECK(SYM(orvex_create_agent)(ctx, "main") == ORVEX_OK);
    snprintf(path, sizeof path, "%s/agents/main/sessions", base);
    CHECK(is_dir(path));

    /* Ids that cannot name a folder. */
    char long_id[80];
    memset(long_id, 'a', 65);
    long_id[65] = '\0';
    /* The cases are the dot names, a path separator, 65 characters, a non-ASCII UTF-8 name and a
       byte that is not UTF-8. Each is refused by every export that takes an agent id, whether
       given directly or inside a key. */
    const char* bad_ids[] = {"..", ".", "a/b", long_id, "caf\xc3\xa9", "x\xff"};
    for (size_t i = 0; i < sizeof bad_ids / sizeof bad_ids[0]; i++) {
        CHECK(SYM(orvex_create_agent)(ctx, bad_ids[i]) == ORVEX_ERR_INVALID_ARGUMENT);
        CHECK(SYM(orvex_new_session)(ctx, bad_ids[i], NULL, NULL, &key) == ORVEX_ERR_INVALID_ARGUMENT);
        char* json = NULL;
        CHECK(SYM(orvex_list_agent_sessions)(ctx, bad_ids[i], &json) == ORVEX_ERR_INVALID_ARGUMENT);
        char bad_key[200];
        /* Wraps the bad id in an otherwise well-formed key, so key parsing must check the agent
           part itself. */
        snprintf(bad_key, sizeof bad_key, "agent:%s:x", bad_ids[i]);
        CHECK(SYM(orvex_get_history)(ctx, bad_key, 0, &json) == ORVEX_ERR_INVALID_ARGUMENT);
        CHECK(SYM(orvex_agent_stop)(ctx, bad_key) == ORVEX_ERR_INVALID_ARGUMENT);
    }
    /* create_agent treats "" as "main", but new_session refuses an empty agent id. */
    CHECK(SYM(orvex_new_session)(ctx, "", NULL, NULL, &key) == ORVEX_ERR_INVALID_ARGUMENT);
    memset(long_id, 'b', 64);
    long_id[64] = '\0';
    /* 64 characters are accepted where 65 were refused, so the length limit lies between the two. */
    CHECK(SYM(orvex_create_agent)(ctx, long_id) == ORVEX_OK);

    /* Keys that are not session keys: -2 in every export that takes one. */
    const char* bad_keys[] = {"main:abc", "agent::x", "agent:main", "agent:main:", "Agent:main:x", ""};
    for (size_t i = 0; i < sizeof bad_keys / sizeof bad_keys[0]; i++) {
        char* json = NULL;
        orvex_agent_response_t response;
        CHECK(SYM(orvex_get_history)(ctx, bad_keys[i], 0, &json) == ORVEX_ERR_INVALID_ARGUMENT);
        CHECK(SYM(orvex_delete_session)(ctx, bad_keys[i]) == ORVEX_ERR_INVALID_ARGUMENT);
        CHECK(SYM(orvex_reset_session)(ctx, bad_keys[i]) == ORVEX_ERR_INVALID_ARGUMENT);
        CHECK(SYM(orvex_rename_session)(ctx, bad_keys[i], "x") == ORVEX_ERR_INVALID_ARGUMENT);
        /* An empty model string is allowed here; the key alone causes the refusal. */
        CHECK(SYM(orvex_agent_process_message)(ctx, bad_keys[i], "hi", NULL, "", &response) ==
              ORVEX_ERR_INVALID_ARGUMENT);
        CHECK(SYM(orvex_agent_stop)(ctx, bad_keys[i]) == ORVEX_ERR_INVALID_ARGUMENT);
        CHECK(SYM(orvex_set_approval_response)(ctx, bad_keys[i], 0) == ORVEX_ERR_INVALID_ARGUMENT);
        CHECK(SYM(orvex_set_tool_user_input)(ctx, bad_keys[i], "x") == ORVEX_ERR_INVALID_ARGUMENT);
    }

    /* NULL where an argument is required. */
    char* json = NULL;
    orvex_agent_response_t response;
    /* Each call below leaves out one required argument (an out pointer, a key, a name, a message
       or a model) and expects -2. */
    CHECK(SYM(orvex_new_session)(ctx, "main", NULL, NULL, NULL) == ORVEX_ERR_INVALID_ARGUMENT);
    CHECK(SYM(orvex_get_history)(ctx, NULL, 0, &json) == ORVEX_ERR_INVALID_ARGUMENT);
    CHECK(SYM(orvex_get_history)(ctx, "agent:main:x", 0, NULL) == ORVEX_ERR_INVALID_ARGUMENT);
    CHECK(SYM(orvex_list_agent_sessions)(ctx, "main", NULL) == ORVEX_ERR_INVALID_ARGUMENT);
    CHECK(SYM(orvex_rename_session)(ctx, "agent:main:x", NULL) == ORVEX_ERR_INVALID_ARGUMENT);
    CHECK(SYM(orvex_agent_process_message)(ctx, "agent:main:x", NULL, NULL, "", &response) ==
          ORVEX_ERR_INVALID_ARGUMENT);
    CHECK(SYM(orvex_agent_process_message)(ctx, "agent:main:x", "hi", NULL, NULL, &response) ==
          ORVEX_ERR_INVALID_ARGUMENT);
    CHECK(SYM(orvex_agent_process_message)(ctx, "agent:main:x", "hi", NULL, "", NULL) ==
          ORVEX_ERR_INVALID_ARGUMENT);
    CHECK(SYM(orvex_agent_stop_all)(NULL) == ORVEX_ERR_INVALID_ARGUMENT);
    /* Stopping all loops when none is running succeeds. */
    CHECK(SYM(orvex_agent_stop_all)(ctx) == ORVEX_OK);
    CHECK(SYM(orvex_set_event_handler)(NULL, NULL, NULL) == ORVEX_ERR_INVALID_ARGUMENT);
    CHECK(SYM(orvex_free_event)(ctx, NULL) == ORVEX_ERR_INVALID_ARGUMENT);
    /* An event the library did not hand out cannot be freed through orvex_free_event. */
    orvex_event_t stray = {"x", "{}"};
    CHECK(SYM(orvex_free_event)(ctx, &stray) == ORVEX_ERR_INVALID_ARGUMENT);
    /* Called with NULL to show it returns without a result code; the test only needs it to come
       back. */
    SYM(orvex_free_string)(NULL);

    /* Agents not created. */
    CHECK(SYM(orvex_get_history)(ctx, "agent:nobody:x", 0, &json) == ORVEX_ERR_INVALID_ARGUMENT);
    CHECK(SYM(orvex_delete_session)(ctx, "agent:nobody:x") == ORVEX_ERR_INVALID_ARGUMENT);
    CHECK(SYM(orvex_list_agent_sessions)(ctx, "nobody", &json) == ORVEX_ERR_INVALID_ARGUMENT);
    CHECK(SYM(orvex_agent_stop)(ctx, "agent:nobody:x") == ORVEX_ERR_INVALID_ARGUMENT);
    CHECK(SYM(orvex_set_approval_response)(ctx, "agent:nobody:x", 0) == ORVEX_ERR_INVALID_ARGUMENT);
    CHECK(SYM(orvex_agent_process_message)(ctx, "agent:nobody:x", "hi", NULL, "", &response) ==
          ORVEX_ERR_INVALID_ARGUMENT);

    /* Nothing pending; a session with no loop; an unknown session. */
    CHECK(SYM(orvex_agent_stop)(ctx, "agent:main:nothing") == ORVEX_OK);
    CHECK(SYM(orvex_set_approval_response)(ctx, "agent:main:nothing", 0) == ORVEX_ERR_INVALID_ARGUMENT);
    CHECK(SYM(orvex_set_tool_user_input)(ctx, "agent:main:nothing", "x") == ORVEX_ERR_INVALID_ARGUMENT);
    CHECK(SYM(orvex_agent_process_message)(ctx, "agent:main:nothing", "hi", NULL, "", &response) ==
          ORVEX_ERR_INVALID_ARGUMENT);

    /* Texts that are not UTF-8 change nothing. */
    CHECK(SYM(orvex_new_session)(ctx, "main", "bad \xc3", NULL, &key) == ORVEX_ERR_INVALID_ARGUMENT);
    CHECK(SYM(orvex_list_agent_sessions)(ctx, "main", &json) == ORVEX_OK);
    CHECK(json && strcmp(json, "{\"sessions\":[]}") == 0);
    SYM(orvex_free_string)(json);

    /* A folder that cannot be made: -1. */
    snprintf(path, sizeof path, "%s/agents/blocked", base);
    /* A regular file sits where the agent's folder would go, so creation fails with the internal
       error code rather than the argument one. */
    write_whole_file(path, "x");
    CHECK(SYM(orvex_create_agent)(ctx, "blocked") == ORVEX_ERR_INTERNAL);

    /* Model configuration and MCP documents. */
    CHECK(SYM(orvex_set_model_config)(ctx, NULL) == ORVEX_ERR_INVALID_ARGUMENT);
    /* Text that is not JSON, or an id of the wrong type, is a config error; a document with no id
       at all is an argument error. */
    CHECK(SYM(orvex_set_model_config)(ctx, "not json") == ORVEX_ERR_CONFIG);
    CHECK(SYM(orvex_set_model_config)(ctx, "{\"id\":5}") == ORVEX_ERR_CONFIG);
    CHECK(SYM(orvex_set_model_config)(ctx, "{\"baseUrl\":\"http://x\"}") == ORVEX_ERR_INVALID_ARGUMENT);
    /* Port 9 is never contacted here; setting the config only has to parse and store it. */
    CHECK(SYM(orvex_set_model_config)(ctx, "{\"id\":\"p\",\"baseUrl\":\"http://127.0.0.1:9/v1\",\"api_key\":\"k\","
                                           "\"models\":[{\"id\":\"m\"}]}") == ORVEX_OK);
    /* An empty document, broken JSON and a document with no name are refused as arguments. */
    CHECK(SYM(orvex_mcp_register_service)(ctx, "") == ORVEX_ERR_INVALID_ARGUMENT);
    CHECK(SYM(orvex_mcp_register_service)(ctx, "{") == ORVEX_ERR_INVALID_ARGUMENT);
    CHECK(SYM(orvex_mcp_register_service)(ctx, "{\"url\":\"http://127.0.0.1:9\"}") == ORVEX_ERR_INVALID_ARGUMENT);
    /* A server that cannot be reached still counts as registered. */
    CHECK(SYM(orvex_mcp_register_service)(ctx, "{\"name\":\"n\",\"url\":\"http://127.0.0.1:9/mcp\",\"timeout\":1}") ==
          ORVEX_OK);

    CHECK(SYM(orvex_free)(ctx) == ORVEX_OK);
}

/* ---- Sessions by key -------------------------------------------------- */

static char* history_of(orvex_context* ctx, const char* key, int limit) {
    /* Returns the history JSON, which the caller frees with orvex_free_string. A limit of 0
       returns every message; a limit of 1 returns only the last one, as the CRLF transcript check
       shows. */
    char* json = NULL;
    CHECK(SYM(orvex_get_history)(ctx, key, limit, &json) == ORVEX_OK);
    return json;
}

static void test_sessions(const char* home) {
    char base[4096], ws[4096], sessions_dir[4400], path[8192];
    snprintf(base, sizeof base, "%s/sessions", home);
    snprintf(ws, sizeof ws, "%s/work/deep/proj", home);
    /* Uses "Ops" because that is the spelling of the first create_agent call. */
    snprintf(sessions_dir, sizeof sessions_dir, "%s/agents/Ops/sessions", base);

    orvex_context* ctx = init_quiet(base, NULL);
    CHECK(ctx != NULL);
    if (!ctx) return;
    attach_log(ctx);
    CHECK(SYM(orvex_create_agent)(ctx, "Ops") == ORVEX_OK);
    /* Ids differ only in case here, so this finds the agent made on the line above and returns OK
       without making a second one. */
    CHECK(SYM(orvex_create_agent)(ctx, "ops") == ORVEX_OK); /* the same agent */
    CHECK(is_dir(sessions_dir));

    char* first = NULL;
    CHECK(SYM(orvex_new_session)(ctx, "Ops", NULL, NULL, &first) == ORVEX_OK);
    /* "agent:Ops:" and an 8-4-4-4-12 id. */
    CHECK(first && strncmp(first, "agent:Ops:", 10) == 0 && strlen(first) == 10 + 36);
    CHECK(first && first[18] == '-' && first[23] == '-' && first[28] == '-' && first[33] == '-');
    /* With no workspace given, the first new session creates <base>/workspace; start-up alone does
       not. */
    snprintf(path, sizeof path, "%s/workspace", base);
    CHECK(is_dir(path));

    /* The 5 ms pause gives the second session a later creation time, so the newest-first listing
       has a fixed order. */
    usleep(5000);
    char* second = NULL;
    /* Creates the nested workspace path, missing parents included, as the is_dir check below
       requires. */
    CHECK(SYM(orvex_new_session)(ctx, "ops", "Caf\xc3\xa9", ws, &second) == ORVEX_OK);
    CHECK(is_dir(ws));

    /* Newest first; members in byte order; the keys as the store writes them. */
    char* json = NULL;
    /* The lookup in upper case still finds the agent, while the listed keys come back in the
       lowercase form "agent:ops:". */
    CHECK(SYM(orvex_list_agent_sessions)(ctx, "OPS", &json) == ORVEX_OK);
    /* Checks the start of the listing only, and so also fixes member order: displayName comes
       before sessionKey. */
    static const char kNewest[] = "{\"sessions\":[{\"displayName\":\"Caf\xc3\xa9\",\"sessionKey\":\"agent:ops:";
    CHECK(json && strncmp(json, kNewest, strlen(kNewest)) == 0);
    CHECK(json && count_of(json, "\"sessionKey\"") == 2);
    char expected[8400];
    snprintf(expected, sizeof expected, "\"workspaceDir\":\"%s\"}", ws);
    CHECK(json && strstr(json, expected) != NULL);
    SYM(orvex_free_string)(json);

    /* History: empty, then a renamed session keeps it. */
    json = history_of(ctx, first, 0);
    CHECK(json && strcmp(json, "[]") == 0);
    SYM(orvex_free_string)(json);
    /* An unknown session of a known agent reads back as "[]", not as an error. */
    json = history_of(ctx, "agent:ops:unknown", 0);
    CHECK(json && strcmp(json, "[]") == 0);
    SYM(orvex_free_string)(json);

    CHECK(SYM(orvex_rename_session)(ctx, first, "Renamed") == ORVEX_OK);
    /* Renaming an unknown session is accepted as well. */
    CHECK(SYM(orvex_rename_session)(ctx, "agent:ops:unknown", "x") == ORVEX_OK);
    CHECK(SYM(orvex_list_agent_sessions)(ctx, "ops", &json) == ORVEX_OK);
    CHECK(json && strstr(json, "\"displayName\":\"Renamed\"") != NULL);
    SYM(orvex_free_string)(json);

    /* A transcript written by an earlier run, with a CRLF line end. */
    char sid[64];
    char lower[128];
    /* The index stores keys in lowercase, so the key returned as "agent:Ops:..." has to be lowered
       before session_id_of can find it. */
    snprintf(lower, sizeof lower, "%s", first);
    for (char* p = lower; *p; p++)
        if (*p >= 'A' && *p <= 'Z') *p = (char)(*p - 'A' + 'a');
    CHECK(session_id_of(sessions_dir, lower, sid, sizeof sid));
    snprintf(path, sizeof path, "%s/%s.jsonl", sessions_dir, sid);
    /* Writes the session's transcript directly. Its two messages end with CRLF and a non-JSON line
       sits between them; the history below still holds exactly the two messages. */
    write_whole_file(path,
                     "{\"id\":\"00000001\",\"message\":{\"content\":[{\"text\":\"q\",\"type\":\"text\"}],\"role\":\"user\"},"
                     "\"parent_id\":\"\",\"timestamp\":\"1\",\"type\":\"message\"}\r\n"
                     "not json\n"
                     "{\"id\":\"00000002\",\"message\":{\"content\":[{\"text\":\"a\",\"type\":\"text\"}],\"role\":"
                     "\"assistant\"},\"parent_id\":\"00000001\",\"timestamp\":\"2\",\"type\":\"message\"}\r\n");
    json = history_of(ctx, first, 0);
    CHECK(json && count_of(json, "\"type\":\"message\"") == 2);
    CHECK(json && strstr(json, "\"text\":\"q\"") != NULL);
    SYM(orvex_free_string)(json);
    json = history_of(ctx, first, 1);
    CHECK(json && count_of(json, "\"type\":\"message\"") == 1 && strstr(json, "\"text\":\"a\"") != NULL);
    SYM(orvex_free_string)(json);

    /* Reset: the transcript is kept as <id>.jsonl.reset.<ms>. */
    CHECK(SYM(orvex_reset_session)(ctx, first) == ORVEX_OK);
    /* Reset removes the transcript under its old name; the loop below then looks for exactly one
       archive with the prefix <sid>.jsonl.reset. */
    CHECK(!exists(path));
    int archived = 0;
    DIR* d = opendir(sessions_dir);
    struct dirent* e;
    char prefix[128];
    snprintf(prefix, sizeof prefix, "%s.jsonl.reset.", sid);
    while (d && (e = readdir(d)) != NULL) archived += strncmp(e->d_name, prefix, strlen(prefix)) == 0;
    if (d) closedir(d);
    CHECK(archived == 1);
    json = history_of(ctx, first, 0);
    CHECK(json && strcmp(json, "[]") == 0);
    SYM(orvex_free_string)(json);
    CHECK(SYM(orvex_reset_session)(ctx, "agent:ops:unknown") == ORVEX_OK);

    /* A transcript that cannot be removed: -4. */
    char sid2[64];
    /* The id is read again after the reset rather than reusing sid. */
    CHECK(session_id_of(sessions_dir, lower, sid2, sizeof sid2));
    snprintf(path, sizeof path, "%s/%s.jsonl", sessions_dir, sid2);
    /* A non-empty directory at the transcript path cannot be removed, which makes delete fail with
       the session error code. It is cleared away again before the successful delete. */
    mkdir(path, 0700);
    char inner[8300];
    snprintf(inner, sizeof inner, "%s/keep", path);
    write_whole_file(inner, "x");
    CHECK(SYM(orvex_delete_session)(ctx, first) == ORVEX_ERR_SESSION);
    unlink(inner);
    rmdir(path);

    CHECK(SYM(orvex_delete_session)(ctx, first) == ORVEX_OK);
    /* Deleting an unknown session succeeds, and afterwards only the second session is left. */
    CHECK(SYM(orvex_delete_session)(ctx, "agent:ops:unknown") == ORVEX_OK);
    CHECK(SYM(orvex_list_agent_sessions)(ctx, "ops", &json) == ORVEX_OK);
    CHECK(json && count_of(json, "\"sessionKey\"") == 1);
    SYM(orvex_free_string)(json);

    SYM(orvex_free_string)(first);
    SYM(orvex_free_string)(second);
    CHECK(SYM(orvex_free)(ctx) == ORVEX_OK);
}

/* Deleting a session takes its direct children along; the store of a new
 * context finds what an earlier one left. */
static void test_delete_cascade(const char* home) {
    /* Builds the store on disk before any context exists, so the new context has to load it. */
    char base[4096], dir[4400], path[8192];
    snprintf(base, sizeof base, "%s/cascade", home);
    snprintf(dir, sizeof dir, "%s/agents/kids/sessions", base);
    char cmd[8400];
    snprintf(cmd, sizeof cmd, "mkdir -p '%s'", dir);
    CHECK(system(cmd) == 0);
    snprintf(path, sizeof path, "%s/sessions.json", dir);
    /* The index holds three sessions: parent, child (whose parent is parent) and grandchild (whose
       parent is child). Each has an empty transcript written below. */
    write_whole_file(path,
                     "{\"agent:kids:child\":{\"createdAt\":\"2\",\"displayName\":\"c\",\"parentSessionKey\":"
                     "\"agent:kids:parent\",\"sessionId\":\"bbbbbbbbbbbb\",\"updatedAt\":\"2\"},"
                     "\"agent:kids:grandchild\":{\"createdAt\":\"3\",\"displayName\":\"g\",\"parentSessionKey\":"
                     "\"agent:kids:child\",\"sessionId\":\"cccccccccccc\",\"updatedAt\":\"3\"},"
                     "\"agent:kids:parent\":{\"createdAt\":\"1\",\"displayName\":\"p\",\"sessionId\":\"aaaaaaaaaaaa\","
                     "\"updatedAt\":\"1\"}}");
    const char* ids[] = {"aaaaaaaaaaaa", "bbbbbbbbbbbb", "cccccccccccc"};
    for (int i = 0; i < 3; i++) {
        snprintf(path, sizeof path, "%s/%s.jsonl", dir, ids[i]);
        write_whole_file(path, "");
    }

    orvex_context* ctx = init_quiet(base, NULL);
    CHECK(ctx != NULL);
    if (!ctx) return;
    /* The folder already exists, but the agent still has to be created in this context before it
       can be listed. */
    CHECK(SYM(orvex_create_agent)(ctx, "kids") == ORVEX_OK);
    char* json = NULL;
    CHECK(SYM(orvex_list_agent_sessions)(ctx, "kids", &json) == ORVEX_OK);
    CHECK(json && count_of(json, "\"sessionKey\"") == 3);
    SYM(orvex_free_string)(json);

    CHECK(SYM(orvex_delete_session)(ctx, "agent:kids:parent") == ORVEX_OK);
    CHECK(SYM(orvex_list_agent_sessions)(ctx, "kids", &json) == ORVEX_OK);
    /* Deleting parent also removes child, its direct child, but not grandchild. Only grandchild's
       entry and transcript remain. */
    CHECK(json && count_of(json, "\"sessionKey\"") == 1 && strstr(json, "\"sessionKey\":\"agent:kids:grandchild\""));
    SYM(orvex_free_string)(json);
    snprintf(path, sizeof path, "%s/aaaaaaaaaaaa.jsonl", dir);
    CHECK(!exists(path));
    snprintf(path, sizeof path, "%s/bbbbbbbbbbbb.jsonl", dir);
    CHECK(!exists(path));
    snprintf(path, sizeof path, "%s/cccccccccccc.jsonl", dir);
    CHECK(exists(path));
    CHECK(SYM(orvex_free)(ctx) == ORVEX_OK);
}

/* ---- Turns ------------------------------------------------------------ */

typedef enum { ANSWER_APPROVAL, ANSWER_INPUT, ANSWER_STOP } answer_kind;

/* Waits on another thread for an event, then answers the session. */
typedef struct answerer {
    /* Fields are set by a designated initializer; the fields left out start at zero. */
    pthread_t thread;
    orvex_context* ctx;
    const char* key;
    const char* wait_for;
    answer_kind kind;
    int decision;
    const char* input;
    /* Set to 1 only if the event turned up within the wait; otherwise the thread answers nothing. */
    int seen;
    /* The result code of the answering call, checked after join. */
    int result;
} answerer;

static void* answer_main(void* arg) {
    answerer* a = arg;
    /* Blocks until the log holds an event of the wait_for type, with a limit of 30000 passed to
       log_wait. */
    a->seen = log_wait(&g_log, a->wait_for, 30000) >= 0;
    if (!a->seen) return NULL;
    switch (a->kind) {
        case ANSWER_APPROVAL: a->result = SYM(orvex_set_approval_response)(a->ctx, a->key, a->decision); break;
        case ANSWER_INPUT: a->result = SYM(orvex_set_tool_user_input)(a->ctx, a->key, a->input); break;
        case ANSWER_STOP:
            /* Stop once the wait has surely begun. */
            usleep(300000);
            a->result = SYM(orvex_agent_stop)(a->ctx, a->key);
            break;
    }
    return NULL;
}

static void answer_start(answerer* a) { pthread_create(&a->thread, NULL, answer_main, a); }
static void answer_join(answerer* a) { pthread_join(a->thread, NULL); }

/* The data of event i, or "". */
static const char* event_data(int i) { return i >= 0 && i < g_log.count ? g_log.data[i] : ""; }

static char* new_session(orvex_context* ctx) {
    char* key = NULL;
    CHECK(SYM(orvex_new_session)(ctx, "main", NULL, NULL, &key) == ORVEX_OK);
    return key;
}

/* Zeroing the response first means free_response only ever frees strings that the library filled
   in, or NULL. */
static int run_turn(orvex_context* ctx, const char* key, const char* message, orvex_agent_response_t* response) {
    memset(response, 0, sizeof *response);
    return SYM(orvex_agent_process_message)(ctx, key, message, NULL, "scripted/model", response);
}

/* Each of the three strings in the response is separately owned and freed through the library. */
static void free_response(orvex_agent_response_t* response) {
    SYM(orvex_free_string)(response->content);
    SYM(orvex_free_string)(response->session_key);
    SYM(orvex_free_string)(response->stop_reason);
}

static void test_turns(const char* home) {
    char q1[512], q2[512];
    /* Each question reply carries its own call id, so each turn's tool call can be told apart. */
    question_reply(q1, sizeof q1, "call_ask");
    question_reply(q2, sizeof q2, "call_stop");
    /* Three turns answered inside the handler: a question, a risky call, the answer. */
    enum { kHandlerTurns = 3 };
    char handler_replies[kHandlerTurns][3][512];
    for (int t = 0; t < kHandlerTurns; t++) {
        char id[32];
        snprintf(id, sizeof id, "call_hask%d", t);
        question_reply(handler_replies[t][0], sizeof handler_replies[t][0], id);
        snprintf(handler_replies[t][1], sizeof handler_replies[t][1],
                 "tool:call_hrm%d:Bash:{\"command\":\"rm -f /var/tmp/orvex-legacy-host-none\"}", t);
        snprintf(handler_replies[t][2], sizeof handler_replies[t][2], "text:Answered in the handler %d", t);
    }
    /* The server serves replies in order across all turns: the plain answer (1), the tool call and
       "Removed" (2), q1 and "Thanks" (2), q2 alone because the stop ends that turn (1), and the
       error (1). That is 7, and the nine in-handler replies make 16. The zero-filled rest of the
       32 slots supplies the NULL terminator. */
    const char* replies[32] = {
        "text:Hello from the model",
        "tool:call_rm:Bash:{\"command\":\"rm -f /var/tmp/orvex-legacy-host-none\"}",
        "text:Removed",
        q1,
        "text:Thanks",
        q2,
        "error:500",
    };
    size_t queued = 7;
    for (int t = 0; t < kHandlerTurns; t++)
        for (int r = 0; r < 3; r++) replies[queued++] = handler_replies[t][r];
    llm_server server;
    CHECK(server_start(&server, g_server_program, replies) == 0);

    char base[4096];
    snprintf(base, sizeof base, "%s/turns", home);
    orvex_context* ctx = init_quiet(base, NULL);
    CHECK(ctx != NULL);
    if (!ctx) {
        server_stop(&server);
        return;
    }
    attach_log(ctx);
    CHECK(SYM(orvex_create_agent)(ctx, "main") == ORVEX_OK);
    char config[512];
    scripted_model_config(config, sizeof config, &server, "api_key");
    CHECK(SYM(orvex_set_model_config)(ctx, config) == ORVEX_OK);

    /* A plain answer: the events in the older envelope and order. */
    orvex_agent_response_t response;
    char* key = new_session(ctx);
    CHECK(run_turn(ctx, key, "Hi", &response) == ORVEX_OK);
    CHECK(response.content && strcmp(response.content, "Hello from the model") == 0);
    CHECK(response.session_key && strcmp(response.session_key, key) == 0);
    /* A plain answer ends with an empty stop reason and a token count of zero. */
    CHECK(response.stop_reason && strcmp(response.stop_reason, "") == 0);
    CHECK(response.total_tokens == 0);
    free_response(&response);
    int start = log_find(&g_log, "agent.message_start", 0);
    int end = log_find(&g_log, "agent.message_end", 0);
    /* message_end must be the last event logged for the turn. */
    CHECK(start >= 0 && end > start && end == g_log.count - 1);
    char expected[512];
    /* Sequences count from 1, so the event at index end carries sequence end + 1. */
    snprintf(expected, sizeof expected,
             "{\"agentId\":\"main\",\"content\":\"Hello from the model\",\"sequence\":%d,\"sessionKey\":\"%s\","
             "\"source\":\"chat\"}",
             end + 1, key);
    CHECK(strcmp(event_data(end), expected) == 0);
    /* Every event in the old envelope carries its 1-based sequence and source "chat", and has no
       runId. */
    for (int i = 0; i < g_log.count; i++) {
        char seq[32];
        snprintf(seq, sizeof seq, "\"sequence\":%d,", i + 1);
        CHECK(strstr(g_log.data[i], seq) != NULL);
        CHECK(strstr(g_log.data[i], "\"source\":\"chat\"") != NULL);
        CHECK(strstr(g_log.data[i], "\"runId\"") == NULL);
    }
    char* json = history_of(ctx, key, 0);
    /* The history holds two messages: the user's and the model's answer. */
    CHECK(json && count_of(json, "\"type\":\"message\"") == 2);
    CHECK(json && strstr(json, "\"role\":\"user\"") && strstr(json, "\"text\":\"Hello from the model\""));
    SYM(orvex_free_string)(json);
    SYM(orvex_free_string)(key);

    /* An approval answered from another thread as soon as it is asked. */
    log_clear(&g_log);
    key = new_session(ctx);
    /* The decision is left at its zero default. */
    answerer approve = {.ctx = ctx, .key = key, .wait_for = "agent.approval", .kind = ANSWER_APPROVAL};
    answer_start(&approve);
    CHECK(run_turn(ctx, key, "Remove it", &response) == ORVEX_OK);
    answer_join(&approve);
    CHECK(approve.seen && approve.result == ORVEX_OK);
    CHECK(response.content && strcmp(response.content, "Removed") == 0);
    free_response(&response);
    int asked = log_find(&g_log, "agent.approval", 0);
    CHECK(asked >= 0 && strstr(event_data(asked), "\"command\":\"rm -f /var/tmp/orvex-legacy-host-none\""));
    CHECK(asked >= 0 && strstr(event_data(asked), "\"session_key\":"));
    /* An ordinary approval: nothing says it lifts the confinement. */
    CHECK(asked >= 0 && !strstr(event_data(asked), "\"unconfined\""));
    /* A tool result has to follow the approval request. */
    CHECK(log_find(&g_log, "agent.tool_result", asked) > asked);
    /* Once the turn is over, no approval is pending, so a second answer is refused. */
    CHECK(SYM(orvex_set_approval_response)(ctx, key, 0) == ORVEX_ERR_INVALID_ARGUMENT);
    SYM(orvex_free_string)(key);

    /* A user-input tool answered from another thread. */
    log_clear(&g_log);
    key = new_session(ctx);
    answerer input = {.ctx = ctx, .key = key, .wait_for = "agent.tool_call", .kind = ANSWER_INPUT,
                      .input = "{\"Which?\":\"B\"}"};
    answer_start(&input);
    CHECK(run_turn(ctx, key, "Ask me", &response) == ORVEX_OK);
    answer_join(&input);
    CHECK(input.seen && input.result == ORVEX_OK);
    CHECK(response.content && strcmp(response.content, "Thanks") == 0);
    free_response(&response);
    int call = log_find(&g_log, "agent.tool_call", 0);
    CHECK(call >= 0 && strstr(event_data(call), "\"need_user_input\":true"));
    json = history_of(ctx, key, 0);
    CHECK(json && strstr(json, "Which?") && strstr(json, "\"role\":\"tool_result\""));
    SYM(orvex_free_string)(json);
    SYM(orvex_free_string)(key);

    /* A stop ends a user-input wait at once; the answer then finds nothing. */
    log_clear(&g_log);
    key = new_session(ctx);
    answerer stop = {.ctx = ctx, .key = key, .wait_for = "agent.tool_call", .kind = ANSWER_STOP};
    answer_start(&stop);
    CHECK(run_turn(ctx, key, "Ask and stop", &response) == ORVEX_OK);
    answer_join(&stop);
    CHECK(stop.seen && stop.result == ORVEX_OK);
    /* A stopped turn still returns OK, but with empty content; its message_end carries the
       "[Stopped]" error. */
    CHECK(response.content && strcmp(response.content, "") == 0);
    free_response(&response);
    end = log_find(&g_log, "agent.message_end", 0);
    CHECK(end >= 0 && strstr(event_data(end), "\"error\":\"[Stopped]\""));
    /* The stop cleared the pending input, so a late answer finds nothing and is refused. */
    CHECK(SYM(orvex_set_tool_user_input)(ctx, key, "late") == ORVEX_ERR_INVALID_ARGUMENT);
    SYM(orvex_free_string)(key);

    /* A failing model call is recorded and read back with its four fields. */
    log_clear(&g_log);
    key = new_session(ctx);
    /* The model call fails with the scripted 500, yet the turn returns OK; the failure shows up in
       message_end and in the stored message. */
    CHECK(run_turn(ctx, key, "Fail", &response) == ORVEX_OK);
    free_response(&response);
    end = log_find(&g_log, "agent.message_end", 0);
    CHECK(end >= 0 && strstr(event_data(end), "\"error\":"));
    json = history_of(ctx, key, 0);
    CHECK(json && strstr(json, "\"stop_reason\":\"error\""));
    CHECK(json && strstr(json, "\"api\":\"openai-completions\""));
    CHECK(json && strstr(json, "\"error_message\":"));
    CHECK(json && strstr(json, "\"model\":\"model\""));
    CHECK(json && strstr(json, "\"provider\":\"scripted\""));
    SYM(orvex_free_string)(json);
    SYM(orvex_free_string)(key);

    /* Requests are recorded before their events: the handler itself, on the
     * turn's thread, answers the question and the approval, turn after turn. */
    for (int t = 0; t < kHandlerTurns; t++) {
        log_clear(&g_log);
        key = new_session(ctx);
        g_handler_answered = g_handler_refused = 0;
        /* Handler answering is switched on only for the length of run_turn, so that events from
           other turns are never answered. */
        g_approval_in_handler = ORVEX_APPROVAL_APPROVED;
        g_input_in_handler = "{\"Which?\":\"A\"}";
        g_answers_in_handler = 1;
        CHECK(run_turn(ctx, key, "Ask, then remove it", &response) == ORVEX_OK);
        g_answers_in_handler = 0;
        /* Exactly two answers are expected, the user input and then the approval, and none
           refused. That shows each request was already pending when its event reached the handler. */
        CHECK(g_handler_answered == 2 && g_handler_refused == 0);
        char expected_text[64];
        snprintf(expected_text, sizeof expected_text, "Answered in the handler %d", t);
        CHECK(response.content && strcmp(response.content, expected_text) == 0);
        free_response(&response);
        const int first = log_find(&g_log, "agent.tool_result", 0);
        const int second = log_find(&g_log, "agent.tool_result", first + 1);
        /* The first tool result is the user input, its JSON escaped inside the content string. */
        CHECK(first >= 0 && strstr(event_data(first), "\"content\":\"{\\\"Which?\\\":\\\"A\\\"}\""));
        /* The second tool result is the approved removal, so it must not say denied. */
        CHECK(second > first && !strstr(event_data(second), "denied"));
        CHECK(SYM(orvex_set_approval_response)(ctx, key, 0) == ORVEX_ERR_INVALID_ARGUMENT);
        CHECK(SYM(orvex_set_tool_user_input)(ctx, key, "late") == ORVEX_ERR_INVALID_ARGUMENT);
        SYM(orvex_free_string)(key);
    }

    /* The context is freed before the server is stopped. */
    CHECK(SYM(orvex_free)(ctx) == ORVEX_OK);
    server_stop(&server);
}

static void run_all(const char* home) {
    /* The log is initialised once for all tests; each test then clears and reattaches it. */
    log_init(&g_log);
    test_start_up(home);
    test_agents_and_codes(home);
    test_sessions(home);
    test_delete_cascade(home);
    test_turns(home);
    log_clear(&g_log);
}

int main(int argc, char** argv) {
    /* Without the scripted server program argument, the host exits with 2 before running any test. */
    g_server_program = server_program_arg(argc, argv);
    if (!g_server_program) return 2;
    /* run_c_host receives run_all together with the home directory the tests build under. */
    return run_c_host(argc, argv, run_all);
}
