/* A C host of the older library's cron jobs: loads liborvex.so with dlopen,
 * checks the four orvex_cron_* exports (arguments, defaults, a schedule that
 * does not parse, prefixes, enabling, jobs kept across contexts) and lets
 * jobs come due at the next minute against the scripted model server: their
 * events and envelopes, a failed run, a run stopped by the host, the run's
 * session under the agent, and orvex_free returning only after the run in
 * flight has ended. A chat turn's model manages jobs through the Cron tool.
 *   c_legacy_cron_test <liborvex.so> <scripted server program>
 * Prints "N passed, N failed". */
#include "legacy_host.h"

#include <sys/stat.h>

#include "c_check.h"
#include "orvex.h"

static const char* g_server_program;
static event_log g_log;

static void* do_init(void* arg) { return SYM(orvex_init)((const char*)arg, NULL); }

static int free_event_adapter(void* ctx, const void* event) { return SYM(orvex_free_event)(ctx, event); }

/* A context over `base` with the agent "main" and the event log attached,
 * and with `server` (when not NULL) as its provider "scripted"; NULL on
 * failure. */
static orvex_context* open_context(const char* base, const llm_server* server) {
    orvex_context* ctx = quietly(do_init, (void*)base);
    CHECK(ctx != NULL);
    if (!ctx) return NULL;
    log_clear(&g_log);
    g_log.ctx = ctx;
    g_log.free_event = free_event_adapter;
    CHECK(SYM(orvex_set_event_handler)(ctx, (orvex_event_handler_t)log_event, &g_log) == ORVEX_OK);
    CHECK(SYM(orvex_create_agent)(ctx, "main") == ORVEX_OK);
    if (server) {
        char config[512];
        scripted_model_config(config, sizeof config, server, "api_key");
        CHECK(SYM(orvex_set_model_config)(ctx, config) == ORVEX_OK);
    }
    return ctx;
}

static char* cron_list(orvex_context* ctx) {
    char* json = NULL;
    CHECK(SYM(orvex_cron_list)(ctx, &json) == ORVEX_OK);
    return json;
}

static void test_exports(const char* home) {
    char base[4096], workspace[4200];
    snprintf(base, sizeof base, "%s/exports", home);
    snprintf(workspace, sizeof workspace, "%s/ws", base);
    orvex_context* ctx = open_context(base, NULL);
    if (!ctx) return;
    /* A schedule that never comes due while the test runs. */
    const char* yearly = "0 0 1 1 *";
    const char* message = "Summarise the overnight build failures and mail the team";
    char* id = NULL;

    CHECK(SYM(orvex_cron_add)(ctx, "main", "n", "", message, NULL, workspace, &id) == ORVEX_ERR_INVALID_ARGUMENT);
    CHECK(SYM(orvex_cron_add)(ctx, "main", "n", NULL, message, NULL, workspace, &id) == ORVEX_ERR_INVALID_ARGUMENT);
    CHECK(SYM(orvex_cron_add)(ctx, "main", "n", yearly, "", NULL, workspace, &id) == ORVEX_ERR_INVALID_ARGUMENT);
    CHECK(SYM(orvex_cron_add)(ctx, "main", "n", yearly, message, NULL, "", &id) == ORVEX_ERR_INVALID_ARGUMENT);
    CHECK(SYM(orvex_cron_add)(ctx, "main", "n", yearly, message, NULL, workspace, NULL) ==
          ORVEX_ERR_INVALID_ARGUMENT);
    CHECK(SYM(orvex_cron_add)(NULL, "main", "n", yearly, message, NULL, workspace, &id) ==
          ORVEX_ERR_INVALID_ARGUMENT);
    CHECK(SYM(orvex_cron_add)(ctx, "ghost", "n", yearly, message, NULL, workspace, &id) ==
          ORVEX_ERR_INVALID_ARGUMENT);
    CHECK(SYM(orvex_cron_remove)(ctx, "") == ORVEX_ERR_INVALID_ARGUMENT);
    CHECK(SYM(orvex_cron_set_enabled)(ctx, "", true) == ORVEX_ERR_INVALID_ARGUMENT);
    CHECK(SYM(orvex_cron_list)(ctx, NULL) == ORVEX_ERR_INVALID_ARGUMENT);
    CHECK(id == NULL);

    char* json = cron_list(ctx);
    CHECK(json && strcmp(json, "{\"count\":0,\"jobs\":[]}") == 0);
    SYM(orvex_free_string)(json);

    /* No agent and no name: "main", named after the message's first 40 bytes. */
    CHECK(SYM(orvex_cron_add)(ctx, NULL, NULL, yearly, message, NULL, workspace, &id) == ORVEX_OK);
    CHECK(id && strncmp(id, "cron_", 5) == 0);
    json = cron_list(ctx);
    char expected[8192];
    snprintf(expected, sizeof expected,
             "{\"count\":1,\"jobs\":[{\"agentId\":\"main\",\"enabled\":true,\"id\":\"%s\",\"message\":\"%s\","
             "\"model\":\"\",\"name\":\"%.40s\",\"schedule\":\"%s\",\"workspace_dir\":\"%s\"}]}",
             id ? id : "", message, message, yearly, workspace);
    CHECK(json && strcmp(json, expected) == 0);
    SYM(orvex_free_string)(json);

    /* A schedule that does not parse: -1, logged, and nothing added. */
    char* bad_id = NULL;
    stderr_begin(home);
    const int bad = SYM(orvex_cron_add)(ctx, "main", "bad", "x * * * *", message, NULL, workspace, &bad_id);
    char* err = stderr_end();
    CHECK(bad == ORVEX_ERR_INTERNAL);
    CHECK(bad_id == NULL);
    CHECK(err && strstr(err, "SDK Error: invalid stoi argument") != NULL);
    free(err);
    json = cron_list(ctx);
    CHECK(json && strstr(json, "\"count\":1,") != NULL);
    SYM(orvex_free_string)(json);

    /* Enabling and disabling by a prefix of the id; any non-zero byte enables. */
    char* second = NULL;
    CHECK(SYM(orvex_cron_add)(ctx, "Main", "second", "*/5 * * * *", "ping", "scripted/model", workspace, &second) ==
          ORVEX_OK);
    char prefix[128] = {0};
    if (second) memcpy(prefix, second, strlen(second) - 3);
    CHECK(SYM(orvex_cron_set_enabled)(ctx, prefix, false) == ORVEX_OK);
    json = cron_list(ctx);
    CHECK(json && count_of(json, "\"enabled\":false") == 1 && strstr(json, "\"agentId\":\"Main\"") != NULL);
    SYM(orvex_free_string)(json);
    CHECK(SYM(orvex_cron_set_enabled)(ctx, second, (bool)2) == ORVEX_OK);
    json = cron_list(ctx);
    CHECK(json && count_of(json, "\"enabled\":false") == 0);
    SYM(orvex_free_string)(json);
    CHECK(SYM(orvex_cron_set_enabled)(ctx, "cron_nosuchjob", true) == ORVEX_ERR_INVALID_ARGUMENT);

    /* Removal by a unique prefix logs the full id. */
    stderr_begin(home);
    CHECK(SYM(orvex_cron_remove)(ctx, prefix) == ORVEX_OK);
    err = stderr_end();
    char line[256];
    snprintf(line, sizeof line, "Cron job removed via C API: %s", second ? second : "?");
    CHECK(err && strstr(err, line) != NULL);
    free(err);
    CHECK(SYM(orvex_cron_remove)(ctx, prefix) == ORVEX_ERR_INVALID_ARGUMENT);
    CHECK(SYM(orvex_cron_remove)(ctx, "cron_nosuchjob") == ORVEX_ERR_INVALID_ARGUMENT);
    SYM(orvex_free_string)(second);
    CHECK(SYM(orvex_free)(ctx) == ORVEX_OK);

    /* The remaining job is found again by a new context over the same base. */
    ctx = open_context(base, NULL);
    if (ctx) {
        json = cron_list(ctx);
        CHECK(json && strstr(json, "\"count\":1,") != NULL && id && strstr(json, id) != NULL);
        SYM(orvex_free_string)(json);
        CHECK(SYM(orvex_free)(ctx) == ORVEX_OK);
    }
    SYM(orvex_free_string)(id);

    /* A job file written before start-up is the context's list. */
    snprintf(base, sizeof base, "%s/stored", home);
    mkdir(base, 0700);
    char path[4200];
    snprintf(path, sizeof path, "%s/cron.json", base);
    write_whole_file(path,
                     "[{\"agentId\":\"ops\",\"enabled\":false,\"id\":\"cron_0123abcd\",\"message\":\"m\","
                     "\"model\":\"\",\"name\":\"stored\",\"schedule\":\"0 9 * * 1\",\"workspaceDir\":\"/w\"}]\n");
    ctx = open_context(base, NULL);
    if (ctx) {
        json = cron_list(ctx);
        CHECK(json && strcmp(json,
                             "{\"count\":1,\"jobs\":[{\"agentId\":\"ops\",\"enabled\":false,\"id\":\"cron_0123abcd\","
                             "\"message\":\"m\",\"model\":\"\",\"name\":\"stored\",\"schedule\":\"0 9 * * 1\","
                             "\"workspace_dir\":\"/w\"}]}") == 0);
        SYM(orvex_free_string)(json);
        CHECK(SYM(orvex_cron_set_enabled)(ctx, "cron_0123", true) == ORVEX_OK);
        CHECK(SYM(orvex_free)(ctx) == ORVEX_OK);
    }
}

/* The text of `key`'s string value in `json`, copied into `out`. */
static int string_member(const char* json, const char* key, char* out, size_t out_size) {
    char needle[64];
    snprintf(needle, sizeof needle, "\"%s\":\"", key);
    const char* at = json ? strstr(json, needle) : NULL;
    if (!at) return 0;
    at += strlen(needle);
    const char* end = strchr(at, '"');
    if (!end || (size_t)(end - at) >= out_size) return 0;
    memcpy(out, at, (size_t)(end - at));
    out[end - at] = '\0';
    return 1;
}

/* Waits up to `ms` for an event of that type after index `after`. */
static int log_wait_after(event_log* log, const char* type, int after, int ms) {
    const struct timespec step = {0, 20 * 1000000L};
    for (int waited = 0; waited <= ms; waited += 20) {
        const int found = log_find(log, type, after + 1);
        if (found >= 0) return found;
        nanosleep(&step, NULL);
    }
    return -1;
}

/* Waits past the next minute boundary when it is under `seconds` away. */
static void avoid_minute_boundary(int seconds) {
    const time_t now = time(NULL);
    const int into_minute = (int)(now % 60);
    if (into_minute < 60 - seconds) return;
    struct timespec pause = {61 - into_minute, 0};
    nanosleep(&pause, NULL);
}

static void test_due_run(const char* home) {
    /* The three jobs come due at the next minute and run in list order: the
     * first one's model call fails, the host stops the second, and the
     * third one's answer is held back, so it is still in flight when the
     * context is freed. The stopped run may end before its model call is
     * made, so the reply it could take is the same as the last run's. The
     * hold is long beside the few checks made while it lasts, even on a
     * loaded machine. */
    const char* replies[] = {"error:401", "slow:8000:Cron answer", "slow:8000:Cron answer", NULL};
    llm_server server;
    CHECK(server_start(&server, g_server_program, replies) == 0);
    char base[4096], workspace[4200];
    snprintf(base, sizeof base, "%s/due", home);
    snprintf(workspace, sizeof workspace, "%s/ws", base);
    orvex_context* ctx = open_context(base, &server);
    if (ctx) {
        char* failing = NULL;
        char* id = NULL;
        /* Five fields have minute resolution: a job comes due at the next
         * minute boundary, at most a minute away. The three must come due at
         * the same boundary, so none is added just before one. */
        avoid_minute_boundary(5);
        CHECK(SYM(orvex_cron_add)(ctx, "main", "fails", "* * * * *", "Fail", "scripted/model", workspace, &failing) ==
              ORVEX_OK);
        char* stopped = NULL;
        CHECK(SYM(orvex_cron_add)(ctx, "main", "stopped", "* * * * *", "Wait", "scripted/model", workspace, &stopped) ==
              ORVEX_OK);
        CHECK(SYM(orvex_cron_add)(ctx, "main", "tick", "* * * * *", "Say hi", "scripted/model", workspace, &id) ==
              ORVEX_OK);

        /* A turn that ended only with the model's error is a failed run. */
        const int failed = log_wait(&g_log, "cron.run_finished", 75000);
        CHECK(failed >= 0);
        if (failed >= 0) {
            const char* data = g_log.data[failed];
            CHECK(strstr(data, "\"status\":\"failed\"") != NULL);
            CHECK(strstr(data, "\"error\":\"OpenAI streaming API error (HTTP 401)\"") != NULL);
            CHECK(failing && strstr(data, failing) != NULL);
            CHECK(strstr(data, "\"source\":\"cron\"") != NULL && strstr(data, "\"trigger\":\"scheduled\"") != NULL);
        }

        /* A run stopped by the host through its session key is a failed run. */
        const int stop_started = log_wait_after(&g_log, "cron.run_started", failed, 75000);
        CHECK(stop_started > failed);
        int stop_finished = stop_started;
        if (stop_started >= 0) {
            char stop_key[256] = {0}, finished_run[128] = {0};
            const char* data = g_log.data[stop_started];
            CHECK(stopped && strstr(data, stopped) != NULL);
            CHECK(string_member(data, "sessionKey", stop_key, sizeof stop_key));
            CHECK(SYM(orvex_agent_stop)(ctx, stop_key) == ORVEX_OK);
            stop_finished = log_wait_after(&g_log, "cron.run_finished", stop_started, 30000);
            CHECK(stop_finished > stop_started);
            if (stop_finished >= 0) {
                const char* finished = g_log.data[stop_finished];
                /* A failed run's envelope names its job, not its run. */
                CHECK(strstr(finished, "\"status\":\"failed\"") != NULL);
                CHECK(strstr(finished, "\"error\":\"[Stopped]\"") != NULL);
                CHECK(string_member(finished, "jobId", finished_run, sizeof finished_run) &&
                      strcmp(finished_run, stopped) == 0);
            }
        }

        const int started = log_wait_after(&g_log, "cron.run_started", stop_finished, 75000);
        CHECK(started > stop_finished);
        char session_key[256] = {0}, run_id[128] = {0}, job_id[128] = {0};
        if (started >= 0) {
            const char* data = g_log.data[started];
            CHECK(strstr(data, "\"source\":\"cron\"") != NULL);
            CHECK(strstr(data, "\"trigger\":\"scheduled\"") != NULL);
            CHECK(strstr(data, "\"status\":\"running\"") != NULL);
            CHECK(strstr(data, "\"agentId\":\"main\"") != NULL);
            CHECK(string_member(data, "runId", run_id, sizeof run_id) && strncmp(run_id, "run_", 4) == 0);
            CHECK(string_member(data, "jobId", job_id, sizeof job_id) && id && strcmp(job_id, id) == 0);
            CHECK(string_member(data, "sessionKey", session_key, sizeof session_key) &&
                  strncmp(session_key, "agent:main:cron:", 16) == 0);
        }

        /* The run's session is one of the agent's sessions while it runs. */
        char* sessions = NULL;
        CHECK(SYM(orvex_list_agent_sessions)(ctx, "main", &sessions) == ORVEX_OK);
        CHECK(sessions && session_key[0] && strstr(sessions, session_key) != NULL);
        SYM(orvex_free_string)(sessions);
        CHECK(log_find(&g_log, "cron.run_finished", started) < 0);

        /* orvex_free waits for the run: its last event is in by the time it returns. */
        CHECK(SYM(orvex_free)(ctx) == ORVEX_OK);
        const int finished = log_find(&g_log, "cron.run_finished", started);
        CHECK(finished > started);
        if (finished >= 0) {
            const char* data = g_log.data[finished];
            char finished_run[128] = {0};
            CHECK(strstr(data, "\"status\":\"completed\"") != NULL);
            CHECK(strstr(data, "\"content\":\"Cron answer\"") != NULL);
            CHECK(strstr(data, "\"source\":\"cron\"") != NULL && strstr(data, "\"trigger\":\"scheduled\"") != NULL);
            CHECK(string_member(data, "runId", finished_run, sizeof finished_run) &&
                  strcmp(finished_run, run_id) == 0);
            CHECK(strstr(data, job_id) != NULL && strstr(data, session_key) != NULL);
        }
        SYM(orvex_free_string)(id);
        SYM(orvex_free_string)(failing);
        SYM(orvex_free_string)(stopped);
    }
    server_stop(&server);
}

/* The model manages jobs through the Cron tool of a chat turn: an added job
 * belongs to the turn's agent and session workspace, the listing shows it,
 * and an unknown id is an error result, not a failed turn. */
static void test_cron_tool(const char* home) {
    const char* replies[] = {
        "tool:c1:Cron:{\"action\":\"add\",\"name\":\"from model\",\"schedule\":\"0 9 * * 1\",\"message\":\"Standup\"}",
        "tool:c2:Cron:{\"action\":\"list\"}",
        "tool:c3:Cron:{\"action\":\"run\",\"id\":\"cron_nosuchjob\"}",
        "tool:c4:Cron:{\"action\":\"remove\",\"id\":\"cron_nosuchjob\"}",
        "text:Done",
        NULL};
    llm_server server;
    CHECK(server_start(&server, g_server_program, replies) == 0);
    char base[4096], workspace[4200];
    snprintf(base, sizeof base, "%s/tool", home);
    snprintf(workspace, sizeof workspace, "%s/session-ws", base);
    orvex_context* ctx = open_context(base, &server);
    if (ctx) {
        char* key = NULL;
        CHECK(SYM(orvex_new_session)(ctx, "main", NULL, workspace, &key) == ORVEX_OK);
        orvex_agent_response_t response = {0};
        CHECK(SYM(orvex_agent_process_message)(ctx, key, "Plan the standup", "", "scripted/model", &response) ==
              ORVEX_OK);
        CHECK(response.content && strcmp(response.content, "Done") == 0);

        char* list = cron_list(ctx);
        CHECK(list && strstr(list, "\"count\":1") != NULL);
        CHECK(list && strstr(list, "\"name\":\"from model\"") != NULL);
        CHECK(list && strstr(list, "\"schedule\":\"0 9 * * 1\"") != NULL);
        CHECK(list && strstr(list, "\"agentId\":\"main\"") != NULL);
        CHECK(list && strstr(list, "session-ws") != NULL);
        SYM(orvex_free_string)(list);

        /* Results in call order: add, list (showing the new job), then the two errors. */
        int at = -1;
        /* Tool results are JSON texts inside the event's JSON. */
        const char* expected[] = {"\\\"ok\\\":true", "from model", "Cron job not found: cron_nosuchjob",
                                  "\\\"ok\\\":false"};
        for (int i = 0; i < 4; ++i) {
            at = log_find(&g_log, "agent.tool_result", at + 1);
            CHECK(at >= 0);
            if (at < 0) break;
            CHECK(strstr(g_log.data[at], expected[i]) != NULL);
        }
        SYM(orvex_free_string)(response.content);
        SYM(orvex_free_string)(response.session_key);
        SYM(orvex_free_string)(response.stop_reason);
        SYM(orvex_free_string)(key);
        CHECK(SYM(orvex_free)(ctx) == ORVEX_OK);
    }
    server_stop(&server);
}

static void run_all(const char* home) {
    log_init(&g_log);
    test_exports(home);
    test_cron_tool(home);
    test_due_run(home);
    log_clear(&g_log);
}

int main(int argc, char** argv) {
    g_server_program = server_program_arg(argc, argv);
    if (!g_server_program) return 2;
    return run_c_host(argc, argv, run_all);
}
