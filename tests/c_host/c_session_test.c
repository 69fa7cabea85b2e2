/* A C host for the session exports: loads liborvex_c.so with dlopen and drives
 * create, list, rename, destroy and history across a restart, with every
 * result code the exports answer. Prints "N passed, N failed". */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "c_check.h"
#include "orvex_c.h"

/* Counts events that reach the handler; the checks on turn exports with unknown ids reset it and
   expect it to stay 0. */
static int g_events;
/* `user` is the context given at registration, so each event is counted and then handed back
   through orvex_free_event on that same context. */
static void on_event(const orvex_event_t* e, void* user) {
    orvex_context* ctx = user;
    g_events++;
    SYM(orvex_free_event)(ctx, e);
}

/* stat follows links; a missing path and a non-folder both give 0. This lets the test see that a
   workspace is absent before a session creates it and present after. */
static int is_dir(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

static orvex_context* init_quiet(const char* base) {
    /* Start-up prints "[SDK] " progress lines on stdout; keep the report clean. */
    fflush(stdout);
    /* A copy of fd 1 keeps the real stdout so it can be put back after start-up. */
    int saved = dup(1);
    FILE* sink = fopen("/dev/null", "w");
    dup2(fileno(sink), 1);
    orvex_context* ctx = SYM(orvex_init)(base, NULL, NULL);
    /* Flushed again before restoring so any start-up text still buffered in stdout goes to
       /dev/null and not into the report. */
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    fclose(sink);
    return ctx;
}

/* The caller frees the returned JSON with orvex_free_string; a non-OK result counts as a failed
   check. */
static char* list_sessions(orvex_context* ctx) {
    char* json = NULL;
    CHECK(SYM(orvex_session_list)(ctx, &json) == ORVEX_OK);
    return json;
}

/* The history as returned, or NULL on a non-zero result (stored in *rc). */
static char* history(orvex_context* ctx, const char* id, int limit, int* rc) {
    char* json = NULL;
    *rc = SYM(orvex_session_get_history)(ctx, id, limit, &json);
    return json;
}

/* Counts matches that do not overlap, skipping the needle's length after each hit; for a
   two-session list, "\"sessionId\"" gives 2. */
static int count_of(const char* text, const char* needle) {
    int n = 0;
    for (const char* p = text; (p = strstr(p, needle)) != NULL; p += strlen(needle)) n++;
    return n;
}

/* Four records, m1 to m4, chained by parent_id: a user question, an assistant tool call c1, its
   tool result, then a reply with é in UTF-8. */
static void write_transcript(const char* path) {
    static const char* lines[] = {
        "{\"id\":\"m1\",\"message\":{\"content\":[{\"text\":\"question\",\"type\":\"text\"}],\"role\":\"user\"},"
        "\"parent_id\":\"\",\"timestamp\":\"1\",\"type\":\"message\"}",
        "{\"id\":\"m2\",\"message\":{\"content\":[{\"arguments\":{},\"id\":\"c1\",\"name\":\"Read\",\"type\":"
        "\"tool_call\"}],\"role\":\"assistant\",\"status\":\"complete\"},\"parent_id\":\"m1\",\"timestamp\":\"2\","
        "\"type\":\"message\"}",
        "{\"id\":\"m3\",\"message\":{\"content\":[{\"text\":\"r\",\"type\":\"text\"}],\"is_error\":false,\"role\":"
        "\"tool_result\",\"tool_call_id\":\"c1\",\"tool_name\":\"Read\"},\"parent_id\":\"m2\",\"timestamp\":\"3\","
        "\"type\":\"message\"}",
        "{\"id\":\"m4\",\"message\":{\"content\":[{\"text\":\"caf\xc3\xa9\",\"type\":\"text\"}],\"role\":"
        "\"assistant\",\"status\":\"complete\"},\"parent_id\":\"m3\",\"timestamp\":\"4\",\"type\":\"message\"}",
    };
    FILE* f = fopen(path, "wb");
    /* Lines end in "\r\n" so the history checks can show that no carriage return survives into the
       returned JSON. */
    for (size_t i = 0; i < sizeof lines / sizeof lines[0]; i++) fprintf(f, "%s\r\n", lines[i]);
    fclose(f);
}

static void test_sessions(const char* home) {
    /* ws is three levels down under a folder that does not exist yet, and blocked will be a
       regular file. */
    char base[4096], ws[4096], blocked[4096], path[8192], expected[8192];
    snprintf(base, sizeof base, "%s/base", home);
    snprintf(ws, sizeof ws, "%s/work/deep/proj", home);
    snprintf(blocked, sizeof blocked, "%s/file", home);

    orvex_context* ctx = init_quiet(base);
    CHECK(ctx != NULL);
    if (!ctx) return;
    CHECK(SYM(orvex_set_event_handler)(ctx, on_event, ctx) == ORVEX_OK);

    /* A fresh base holds no sessions, so the list is an empty array. */
    char* json = list_sessions(ctx);
    CHECK(json && strcmp(json, "{\"sessions\":[]}") == 0);
    SYM(orvex_free_string)(json);

    /* Defaults: the context's workspace is created on demand. */
    char* first = NULL;
    snprintf(path, sizeof path, "%s/workspace", base);
    CHECK(!is_dir(path));
    CHECK(SYM(orvex_session_create)(ctx, NULL, NULL, &first) == ORVEX_OK);
    /* The id is checked only by its length, 36 characters. */
    CHECK(first && strlen(first) == 36);
    CHECK(is_dir(path));

    /* 5 ms apart so the second session's update time is later than the first's, which makes the
       newest-first order below certain. */
    usleep(5000);
    char* second = NULL;
    CHECK(SYM(orvex_session_create)(ctx, "Caf\xc3\xa9", ws, &second) == ORVEX_OK);
    CHECK(is_dir(ws));

    /* A workspace under a regular file cannot be made. */
    FILE* f = fopen(blocked, "w");
    fclose(f);
    char sub[8192];
    snprintf(sub, sizeof sub, "%s/below", blocked);
    char* none = NULL;
    /* blocked is a regular file, so blocked/below cannot be made; creation is refused and the out
       id stays NULL. */
    CHECK(SYM(orvex_session_create)(ctx, "x", sub, &none) == ORVEX_ERR_INVALID_ARGUMENT);
    CHECK(none == NULL);

    /* Newest first, members in byte order, text as UTF-8. */
    json = list_sessions(ctx);
    /* The second session comes first because it is newer. The prefix stops at "updatedAt" because
       that value varies, and workspaceDir is checked apart with strstr. */
    snprintf(expected, sizeof expected,
             "{\"sessions\":[{\"displayName\":\"Caf\xc3\xa9\",\"expertId\":\"\",\"model\":\"\",\"sessionId\":\"%s\","
             "\"status\":\"pending\",\"updatedAt\":",
             second);
    CHECK(json && strncmp(json, expected, strlen(expected)) == 0);
    snprintf(expected, sizeof expected, "\"workspaceDir\":\"%s\"}", ws);
    CHECK(json && strstr(json, expected) != NULL);
    /* The first session was created with a NULL name, so its displayName is empty. */
    snprintf(expected, sizeof expected,
             "{\"displayName\":\"\",\"expertId\":\"\",\"model\":\"\",\"sessionId\":\"%s\",\"status\":\"pending\"",
             first);
    CHECK(json && strstr(json, expected) != NULL);
    CHECK(json && count_of(json, "\"sessionId\"") == 2);
    SYM(orvex_free_string)(json);

    /* Renaming moves the session to the top. */
    usleep(5000);
    /* The pause before this rename gives it a later time than the second session's creation, which
       puts the renamed session at the top. */
    CHECK(SYM(orvex_session_rename)(ctx, first, "Renamed") == ORVEX_OK);
    CHECK(SYM(orvex_session_rename)(ctx, "no-such-session", "x") == ORVEX_ERR_INVALID_ARGUMENT);
    json = list_sessions(ctx);
    snprintf(expected, sizeof expected,
             "{\"sessions\":[{\"displayName\":\"Renamed\",\"expertId\":\"\",\"model\":\"\",\"sessionId\":\"%s\"",
             first);
    CHECK(json && strncmp(json, expected, strlen(expected)) == 0);
    SYM(orvex_free_string)(json);

    /* History: empty, unknown, then a transcript with a tool round. */
    int rc;
    /* A known session with no transcript yet gives "[]". */
    json = history(ctx, second, 0, &rc);
    CHECK(rc == ORVEX_OK && json && strcmp(json, "[]") == 0);
    SYM(orvex_free_string)(json);
    json = history(ctx, "no-such-session", 0, &rc);
    CHECK(rc == ORVEX_ERR_INVALID_ARGUMENT && json == NULL);

    snprintf(path, sizeof path, "%s/projects/proj/%s.jsonl", base, second);
    write_transcript(path);
    /* Expected ids for each limit: 0 or a negative limit gives all four, and 3 gives the last
       three. With 2, the last two records would be m3 and m4, yet only m4 is expected, so a tool
       result is not returned without its call. */
    struct {
        int limit;
        const char* ids;
    } limits[] = {{0, "m1m2m3m4"}, {-3, "m1m2m3m4"}, {4, "m1m2m3m4"}, {3, "m2m3m4"}, {2, "m4"}, {1, "m4"}};
    for (size_t i = 0; i < sizeof limits / sizeof limits[0]; i++) {
        json = history(ctx, second, limits[i].limit, &rc);
        CHECK(rc == ORVEX_OK && json != NULL);
        if (!json) continue;
        char ids[64] = "";
        /* A match on "\"id\":\"m" is 7 bytes and p + 6 is its 'm'; two bytes such as "m3" are
           copied. The tool call's own id "c1" does not match. */
        for (const char* p = json; (p = strstr(p, "\"id\":\"m")) != NULL; p += 7) strncat(ids, p + 6, 2);
        CHECK(strcmp(ids, limits[i].ids) == 0);
        CHECK(json[0] == '[' && strstr(json, "\r") == NULL);
        SYM(orvex_free_string)(json);
    }
    json = history(ctx, second, 1, &rc);
    CHECK(json && strcmp(json,
                         "[{\"id\":\"m4\",\"message\":{\"content\":[{\"text\":\"caf\xc3\xa9\",\"type\":\"text\"}],"
                         "\"role\":\"assistant\",\"status\":\"complete\"},\"parent_id\":\"m3\",\"timestamp\":\"4\","
                         "\"type\":\"message\"}]") == 0);
    SYM(orvex_free_string)(json);

    /* Turn exports with ids that name nothing; no events are raised. */
    orvex_message_result_t result = {NULL, NULL, 7, NULL};
    g_events = 0;
    CHECK(SYM(orvex_session_process_message)(ctx, "no-such-session", "hi", "p/m", NULL, NULL, &result) ==
          ORVEX_ERR_INVALID_ARGUMENT);
    CHECK(result.text == NULL && result.total_tokens == 7);
    /* The session exists here; the only change from the call above is the NULL model, and it is
       refused too. */
    CHECK(SYM(orvex_session_process_message)(ctx, first, "hi", NULL, NULL, NULL, &result) ==
          ORVEX_ERR_INVALID_ARGUMENT);
    CHECK(SYM(orvex_session_stop)(ctx, "no-such-session") == ORVEX_ERR_INVALID_ARGUMENT);
    /* With no turn running, stopping all still succeeds. */
    CHECK(SYM(orvex_session_stop_all)(ctx) == ORVEX_OK);
    CHECK(SYM(orvex_session_set_approval)(ctx, "no-such-session", "call", 0) == ORVEX_ERR_INVALID_ARGUMENT);
    CHECK(SYM(orvex_session_set_approval)(ctx, first, NULL, 0) == ORVEX_ERR_INVALID_ARGUMENT);
    CHECK(SYM(orvex_session_set_tool_user_response)(ctx, "no-such-session", "call", "yes") ==
          ORVEX_ERR_INVALID_ARGUMENT);
    /* A known session that never ran a turn has nothing pending. */
    CHECK(SYM(orvex_session_set_approval)(ctx, first, "call", ORVEX_APPROVAL_APPROVED) == ORVEX_ERR_INVALID_ARGUMENT);
    CHECK(SYM(orvex_session_set_tool_user_response)(ctx, first, "call", "yes") == ORVEX_ERR_INVALID_ARGUMENT);
    /* None of the refused calls above raised an event. */
    CHECK(g_events == 0);

    /* Destroy: gone from the list and from lookups; the transcript stays. */
    CHECK(SYM(orvex_session_destroy)(ctx, second) == ORVEX_OK);
    /* A second destroy of the same id is refused. */
    CHECK(SYM(orvex_session_destroy)(ctx, second) == ORVEX_ERR_INVALID_ARGUMENT);
    CHECK(SYM(orvex_session_rename)(ctx, second, "x") == ORVEX_ERR_INVALID_ARGUMENT);
    json = history(ctx, second, 0, &rc);
    CHECK(rc == ORVEX_ERR_INVALID_ARGUMENT);
    /* The transcript written earlier is still on disk after the destroy. */
    CHECK(access(path, F_OK) == 0);
    json = list_sessions(ctx);
    CHECK(json && count_of(json, "\"sessionId\"") == 1 && strstr(json, first) != NULL);
    SYM(orvex_free_string)(json);
    CHECK(SYM(orvex_free)(ctx) == ORVEX_OK);

    /* After a restart the sessions are found again, the deleted one is not. */
    ctx = init_quiet(base);
    CHECK(ctx != NULL);
    if (!ctx) return;
    json = list_sessions(ctx);
    snprintf(expected, sizeof expected, "{\"sessions\":[{\"displayName\":\"Renamed\",\"expertId\":\"\",\"model\":\"\","
                                        "\"sessionId\":\"%s\",\"status\":\"pending\",\"updatedAt\":",
             first);
    CHECK(json && strncmp(json, expected, strlen(expected)) == 0 && count_of(json, "\"sessionId\"") == 1);
    SYM(orvex_free_string)(json);

    /* A failing row write fails creation with -4 and leaves no session. */
    char command[8400];
    /* The sqlite3 command-line tool adds a trigger that aborts every insert into the sessions
       table, so the next creation's row write fails. system gives 0 only when the command
       succeeded. */
    snprintf(command, sizeof command,
             "sqlite3 '%s/orvex.db' \"CREATE TRIGGER no_insert BEFORE INSERT ON sessions BEGIN SELECT "
             "RAISE(ABORT, 'blocked'); END;\"",
             base);
    CHECK(system(command) == 0);
    char* lost = NULL;
    CHECK(SYM(orvex_session_create)(ctx, "lost", ws, &lost) == ORVEX_ERR_SESSION);
    CHECK(lost == NULL);
    json = list_sessions(ctx);
    CHECK(json && count_of(json, "\"sessionId\"") == 1);
    SYM(orvex_free_string)(json);
    CHECK(SYM(orvex_free)(ctx) == ORVEX_OK);

    /* The ids are freed only here because they are used in the expected text and calls up to the
       end. */
    SYM(orvex_free_string)(first);
    SYM(orvex_free_string)(second);
}

int main(int argc, char** argv) { return run_c_host(argc, argv, test_sessions); }
