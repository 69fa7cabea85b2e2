/* Shared by the C hosts of liborvex: a log of the events the handler saw, a
 * helper thread that answers from outside the handler, the scripted model
 * server as a child process, quiet start-up and standard error (the SDK
 * logger's sink) collected in a file. */
#ifndef ORVEX_LEGACY_HOST_H
#define ORVEX_LEGACY_HOST_H

#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "c_check.h"

/* ---- Events ----------------------------------------------------------- */

#define MAX_EVENTS 4096

/* Copies of the events of one context, in the order the handler saw them. */
typedef struct event_log {
    pthread_mutex_t mu;
    pthread_cond_t changed;
    int count;
    char* types[MAX_EVENTS];
    char* data[MAX_EVENTS];
    /* Returns an event to its library: set to the library's orvex_free_event. */
    int (*free_event)(void* ctx, const void* event);
    void* ctx;
} event_log;

static inline void log_init(event_log* log) {
    memset(log, 0, sizeof *log);
    pthread_mutex_init(&log->mu, NULL);
    pthread_cond_init(&log->changed, NULL);
}

static inline void log_clear(event_log* log) {
    pthread_mutex_lock(&log->mu);
    for (int i = 0; i < log->count; i++) {
        free(log->types[i]);
        free(log->data[i]);
    }
    log->count = 0;
    pthread_mutex_unlock(&log->mu);
}

/* The handler: both libraries hand over {const char* type; const char* data}. */
static inline void log_event(const void* event, void* user) {
    event_log* log = user;
    const char* const* fields = event;
    pthread_mutex_lock(&log->mu);
    if (log->count < MAX_EVENTS) {
        log->types[log->count] = strdup(fields[0]);
        log->data[log->count] = strdup(fields[1]);
        log->count++;
    }
    pthread_cond_broadcast(&log->changed);
    pthread_mutex_unlock(&log->mu);
    log->free_event(log->ctx, event);
}

/* Index of the first event of that type at or after `from`, or -1. */
static inline int log_find(event_log* log, const char* type, int from) {
    int found = -1;
    if (from < 0) return -1;
    pthread_mutex_lock(&log->mu);
    for (int i = from; i < log->count && found < 0; i++)
        if (strcmp(log->types[i], type) == 0) found = i;
    pthread_mutex_unlock(&log->mu);
    return found;
}

/* Waits up to `ms` for an event of that type; its index or -1. */
static inline int log_wait(event_log* log, const char* type, int ms) {
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += (long)(ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&log->mu);
    int found = -1;
    for (;;) {
        for (int i = 0; i < log->count && found < 0; i++)
            if (strcmp(log->types[i], type) == 0) found = i;
        if (found >= 0) break;
        if (pthread_cond_timedwait(&log->changed, &log->mu, &deadline) != 0) break;
    }
    pthread_mutex_unlock(&log->mu);
    return found;
}

/* ---- The scripted model server ---------------------------------------- */

typedef struct llm_server {
    pid_t pid;
    int port;
    char base_url[128];
} llm_server;

/* Starts `program` with the scripted replies (NULL-terminated); 0 on success. */
static inline int server_start(llm_server* server, const char* program, const char* const* replies) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const char* argv[128];
    int argc = 0;
    argv[argc++] = program;
    for (; replies && *replies && argc < 126; replies++) argv[argc++] = *replies;
    argv[argc] = NULL;
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        /* The server ends with its host, however the host ends. */
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        execv(program, (char* const*)argv);
        _exit(127);
    }
    close(fds[1]);
    char line[32] = {0};
    ssize_t n = read(fds[0], line, sizeof line - 1);
    close(fds[0]);
    server->pid = pid;
    server->port = n > 0 ? atoi(line) : 0;
    snprintf(server->base_url, sizeof server->base_url, "http://127.0.0.1:%d/v1", server->port);
    return server->port > 0 ? 0 : -1;
}

static inline void server_stop(llm_server* server) {
    if (server->pid <= 0) return;
    kill(server->pid, SIGTERM);
    int status;
    waitpid(server->pid, &status, 0);
    server->pid = 0;
}

/* The model configuration that names the server provider "scripted" with
 * the one model "model"; `key_name` is "api_key" for liborvex and "apiKey"
 * for liborvex_c. */
static inline void scripted_model_config(char* out, size_t size, const llm_server* server, const char* key_name) {
    snprintf(out, size, "{\"id\":\"scripted\",\"baseUrl\":\"%s\",\"%s\":\"k\",\"models\":[{\"id\":\"model\"}]}",
             server->base_url, key_name);
}

/* argv[2] of a host: the scripted server program; NULL, with the usage
 * printed, when it is missing. */
static inline const char* server_program_arg(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s liborvex.so scripted-server\n", argv[0]);
        return NULL;
    }
    return argv[2];
}

/* Writes the scripted reply (for server_start) of one AskUserQuestion call
 * `id`: the question "Which?", options A and B. */
static inline void question_reply(char* out, size_t size, const char* id) {
    snprintf(out, size,
             "tool:%s:AskUserQuestion:{\"questions\":[{\"question\":\"Which?\",\"header\":\"Pick\","
             "\"options\":[{\"label\":\"A\",\"description\":\"a\"},{\"label\":\"B\",\"description\":\"b\"}],"
             "\"multiSelect\":false}]}",
             id);
}

/* A turn that holds on: it streams slowly, or waits for an approval (a
 * command that removes a file outside `home`) or for an answer. */
typedef struct held_turn {
    const char* name;
    char reply[512];       /* its scripted reply */
    const char* announced; /* the event after which it streams or waits */
} held_turn;

enum { kHeldTurns = 3 };

static inline void held_turns(const char* home, held_turn out[kHeldTurns]) {
    out[0] = (held_turn){.name = "streaming", .announced = "agent.text_delta"};
    snprintf(out[0].reply, sizeof out[0].reply, "drip:50:A slow answer that takes its time to arrive");
    out[1] = (held_turn){.name = "approval", .announced = "agent.approval"};
    snprintf(out[1].reply, sizeof out[1].reply, "tool:rm1:Bash:{\"command\":\"rm -f %s/outside/none\"}", home);
    out[2] = (held_turn){.name = "question", .announced = "agent.tool_call"};
    question_reply(out[2].reply, sizeof out[2].reply, "ask1");
}

/* ---- Text helpers ----------------------------------------------------- */

static inline int count_of(const char* text, const char* needle) {
    int n = 0;
    for (const char* p = text; p && (p = strstr(p, needle)) != NULL; p += strlen(needle)) n++;
    return n;
}

/* The text of the string member `name` of a compact JSON object (escapes
 * are not decoded), or "" when it is missing or longer than `size`. */
static inline void member_text(const char* data, const char* name, char* out, size_t size) {
    char needle[64];
    snprintf(needle, sizeof needle, "\"%s\":\"", name);
    out[0] = '\0';
    const char* at = strstr(data, needle);
    if (!at) return;
    at += strlen(needle);
    const char* end = strchr(at, '"');
    if (end && (size_t)(end - at) < size) {
        memcpy(out, at, (size_t)(end - at));
        out[end - at] = '\0';
    }
}

static inline void write_whole_file(const char* path, const char* text) {
    FILE* f = fopen(path, "wb");
    if (!f) return;
    fputs(text, f);
    fclose(f);
}

/* Runs `body(arg)` with standard output sent to /dev/null (start-up prints
 * "[SDK] " lines). */
static inline void* quietly(void* (*body)(void*), void* arg) {
    fflush(stdout);
    int saved = dup(1);
    FILE* sink = fopen("/dev/null", "w");
    dup2(fileno(sink), 1);
    void* result = body(arg);
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    fclose(sink);
    return result;
}

/* Standard error of the calls between stderr_begin and stderr_end, collected
 * in a file under `home`; stderr_end returns its text (freed by the caller). */
static int g_saved_stderr = -1;
static char g_stderr_path[4200];

static inline void stderr_begin(const char* home) {
    snprintf(g_stderr_path, sizeof g_stderr_path, "%s/stderr.txt", home);
    fflush(stderr);
    g_saved_stderr = dup(2);
    int fd = open(g_stderr_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
}

static inline char* stderr_end(void) {
    fflush(stderr);
    dup2(g_saved_stderr, 2);
    close(g_saved_stderr);
    return read_whole_file(g_stderr_path);
}

#endif
