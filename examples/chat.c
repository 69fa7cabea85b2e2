/*
 * chat - a terminal chat over the Orvex C interface.
 *
 * Streams the model's reply, shows tool calls and their results, asks on the
 * terminal before a risky tool call runs, answers the model's questions and
 * stops a reply on Ctrl-C (Ctrl-C at the prompt, Ctrl-D or /quit leave).
 *
 * With ORVEX_BASE_URL and ORVEX_MODEL set (ORVEX_API_KEY, ORVEX_PROVIDER
 * optional) it talks to that chat-completions endpoint. Without them it
 * starts the scripted stand-in server that is built next to it and plays a
 * short conversation that uses the built-in tools.
 *
 * Everything runs in a fresh directory in $TMPDIR (else /tmp), removed at
 * the end (ORVEX_WORKSPACE overrides the workspace); the engine's log goes to
 * a file there.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "orvex_c.h"
#include "shown_text.h"

extern char** environ;

#define DIM "\033[2m"
#define BOLD "\033[1m"
#define RED "\033[31m"
#define CYAN "\033[36m"
#define YELLOW "\033[33m"
#define RESET "\033[0m"

static orvex_context* g_ctx;
static char g_session[128];
static atomic_int g_turn_running;
static atomic_int g_quitting;
static int g_interrupt_pipe[2] = {-1, -1};
static int g_text_open; /* a reply line is being printed */
static int g_text_dim;  /* it is currently printing reasoning */

/* ---- A small reader for the compact JSON of event data ---------------- */

static const char* skip_ws(const char* p) {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
    return p;
}

static const char* skip_string(const char* p) {
    ++p; /* opening quote */
    while (*p && *p != '"') p += (*p == '\\' && p[1]) ? 2 : 1;
    return *p ? p + 1 : p;
}

/* Returns the position just after the value at p. */
static const char* skip_value(const char* p) {
    p = skip_ws(p);
    if (*p == '"') return skip_string(p);
    if (*p == '{' || *p == '[') {
        int depth = 0;
        while (*p) {
            if (*p == '"') {
                p = skip_string(p);
                continue;
            }
            if (*p == '{' || *p == '[') ++depth;
            if (*p == '}' || *p == ']') {
                if (--depth == 0) return p + 1;
            }
            ++p;
        }
        return p;
    }
    while (*p && *p != ',' && *p != '}' && *p != ']') ++p;
    return p;
}

/* The value of member `key` of the object at obj, or NULL. */
static const char* json_get(const char* obj, const char* key) {
    if (!obj) return NULL;
    const char* p = skip_ws(obj);
    if (*p != '{') return NULL;
    p = skip_ws(p + 1);
    const size_t key_len = strlen(key);
    while (*p == '"') {
        const char* name = p + 1;
        const char* after = skip_string(p);
        const int match = (size_t)(after - 1 - name) == key_len && strncmp(name, key, key_len) == 0;
        p = skip_ws(after);
        if (*p != ':') return NULL;
        p = skip_ws(p + 1);
        if (match) return p;
        p = skip_ws(skip_value(p));
        if (*p != ',') return NULL;
        p = skip_ws(p + 1);
    }
    return NULL;
}

static void put_utf8(char** out, unsigned long cp) {
    char* o = *out;
    if (cp < 0x80) {
        *o++ = (char)cp;
    } else if (cp < 0x800) {
        *o++ = (char)(0xC0 | (cp >> 6));
        *o++ = (char)(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *o++ = (char)(0xE0 | (cp >> 12));
        *o++ = (char)(0x80 | ((cp >> 6) & 0x3F));
        *o++ = (char)(0x80 | (cp & 0x3F));
    } else {
        *o++ = (char)(0xF0 | (cp >> 18));
        *o++ = (char)(0x80 | ((cp >> 12) & 0x3F));
        *o++ = (char)(0x80 | ((cp >> 6) & 0x3F));
        *o++ = (char)(0x80 | (cp & 0x3F));
    }
    *out = o;
}

/* A malloc'd copy of the value at v: strings decoded, anything else as written. */
static char* json_text(const char* v) {
    if (!v) return strdup("");
    v = skip_ws(v);
    const char* end = skip_value(v);
    if (*v != '"') {
        char* raw = malloc((size_t)(end - v) + 1);
        if (!raw) return NULL;
        memcpy(raw, v, (size_t)(end - v));
        raw[end - v] = '\0';
        return raw;
    }
    char* out = malloc((size_t)(end - v) + 4);
    if (!out) return NULL;
    char* o = out;
    for (const char* p = v + 1; p < end - 1; ++p) {
        if (*p != '\\') {
            *o++ = *p;
            continue;
        }
        ++p;
        switch (*p) {
            case 'n': *o++ = '\n'; break;
            case 't': *o++ = '\t'; break;
            case 'r': *o++ = '\r'; break;
            case 'b': *o++ = '\b'; break;
            case 'f': *o++ = '\f'; break;
            case 'u': {
                unsigned long cp = strtoul((char[]){p[1], p[2], p[3], p[4], 0}, NULL, 16);
                p += 4;
                if (cp >= 0xD800 && cp < 0xDC00 && p[1] == '\\' && p[2] == 'u') {
                    const unsigned long low = strtoul((char[]){p[3], p[4], p[5], p[6], 0}, NULL, 16);
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    p += 6;
                }
                put_utf8(&o, cp);
                break;
            }
            default: *o++ = *p; break;
        }
    }
    *o = '\0';
    return out;
}

static int json_true(const char* v) { return v && strncmp(skip_ws(v), "true", 4) == 0; }

/* First element of the array at v, or NULL; then the element after `elem`. */
static const char* json_first(const char* v) {
    if (!v) return NULL;
    v = skip_ws(v);
    if (*v != '[') return NULL;
    v = skip_ws(v + 1);
    return *v == ']' ? NULL : v;
}

static const char* json_next(const char* elem) {
    const char* p = skip_ws(skip_value(elem));
    return *p == ',' ? skip_ws(p + 1) : NULL;
}

/* Writes text as a JSON string (quotes included) into a growing buffer. */
static void json_quote(char* out, size_t size, const char* text) {
    size_t n = 0;
    if (n + 1 < size) out[n++] = '"';
    for (const unsigned char* p = (const unsigned char*)text; *p && n + 8 < size; ++p) {
        if (*p == '"' || *p == '\\') {
            out[n++] = '\\';
            out[n++] = (char)*p;
        } else if (*p < 0x20) {
            n += (size_t)snprintf(out + n, size - n, "\\u%04x", *p);
        } else {
            out[n++] = (char)*p;
        }
    }
    if (n + 1 < size) out[n++] = '"';
    out[n] = '\0';
}

/* ---- Terminal input that Ctrl-C can interrupt ------------------------- */

enum { LINE_OK = 1, LINE_EOF = 0, LINE_INTERRUPTED = -1 };

static int read_line(const char* prompt, char* buf, size_t size) {
    fputs(prompt, stdout);
    fflush(stdout);
    size_t n = 0;
    for (;;) {
        struct pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {g_interrupt_pipe[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return LINE_EOF;
        }
        if (fds[1].revents & POLLIN) {
            char drain[16];
            (void)!read(g_interrupt_pipe[0], drain, sizeof drain);
            fputc('\n', stdout);
            return LINE_INTERRUPTED;
        }
        if (!(fds[0].revents & (POLLIN | POLLHUP))) continue;
        char c;
        const ssize_t got = read(STDIN_FILENO, &c, 1);
        if (got <= 0) {
            if (n > 0) break;
            return LINE_EOF;
        }
        if (c == '\n') break;
        if (n + 1 < size) buf[n++] = c;
    }
    buf[n] = '\0';
    return LINE_OK;
}

/* ---- Events ----------------------------------------------------------- */

static void end_text_line(void) {
    if (g_text_open) {
        fputs(RESET "\n", stdout);
        g_text_open = 0;
    }
}

/* The string member `key` of the event data, decoded and shown on the
 * terminal as shown_text.h describes (line breaks kept and indented by
 * `indent` when `lines`): a model's or a command's text can neither drive the
 * terminal nor pass for a line of the chat's own. */
static void show_member(const char* data, const char* key, int lines, const char* indent, size_t limit) {
    size_t len = 0;
    char* text = shown_json_decode(json_get(data, key), &len);
    if (!text) return;
    if (lines) {
        print_shown_lines(stdout, text, len, indent, limit);
    } else {
        print_shown(stdout, text, len < limit ? len : limit);
        if (len > limit) fputs(" …", stdout);
    }
    free(text);
}

/* Asks the questions of a user-response tool and hands the answers back. */
static void answer_questions(const char* data) {
    char* id = json_text(json_get(data, "id"));
    const char* input = json_get(data, "input");
    char answer[4096] = "";
    size_t used = 0;
    const char* question = json_first(json_get(input, "questions"));
    if (!question) {
        char line[1024];
        char* raw = json_text(input);
        fputs(YELLOW "  ? The model asks: ", stdout);
        print_shown(stdout, raw ? raw : "", raw ? strlen(raw) : 0);
        fputs("\n" RESET, stdout);
        free(raw);
        if (read_line("  your answer> ", line, sizeof line) == LINE_OK) snprintf(answer, sizeof answer, "%s", line);
    }
    for (; question && used < sizeof answer; question = json_next(question)) {
        char* text = json_text(json_get(question, "question"));
        fputs(YELLOW "  ? ", stdout);
        show_member(question, "question", 0, "", 1000);
        fputs("\n" RESET, stdout);
        const char* labels[16];
        int count = 0;
        for (const char* opt = json_first(json_get(question, "options")); opt && count < 16; opt = json_next(opt)) {
            labels[count++] = opt;
            printf("    %d) ", count);
            show_member(opt, "label", 0, "", 200);
            fputs(" " DIM, stdout);
            show_member(opt, "description", 0, "", 400);
            fputs(RESET "\n", stdout);
        }
        char line[1024];
        const int got = read_line("  your choice (number or text)> ", line, sizeof line);
        char* chosen = NULL;
        if (got == LINE_OK) {
            const int pick = atoi(line);
            chosen = (pick >= 1 && pick <= count) ? json_text(json_get(labels[pick - 1], "label")) : strdup(line);
        }
        used += (size_t)snprintf(answer + used, sizeof answer - used, "%s%s: %s", used ? "\n" : "", text ? text : "",
                                 chosen ? chosen : "(no answer)");
        free(chosen);
        free(text);
    }
    if (orvex_session_set_tool_user_response(g_ctx, g_session, id, answer) != ORVEX_OK) {
        printf(RED "  (the answer was not taken)\n" RESET);
    }
    free(id);
}

/* Questions and approvals are answered right here, inside the handler: the
 * turn registered its wait before it raised the event and waits while the
 * user makes up their mind. */
static void on_event(const orvex_event_t* event, void* user_data) {
    (void)user_data;
    const char* type = event->type;
    const char* data = event->data;
    if (strcmp(type, "agent.text_delta") == 0 || strcmp(type, "agent.thinking_delta") == 0) {
        const int thinking = type[6] == 't' && type[7] == 'h';
        if (!g_text_open) {
            fputs(BOLD CYAN "orvex> " RESET, stdout);
            g_text_open = 1;
            g_text_dim = 0;
        }
        if (thinking != g_text_dim) {
            fputs(thinking ? DIM : RESET, stdout);
            g_text_dim = thinking;
        }
        show_member(data, thinking ? "thinking" : "text", 1, "", (size_t)-1);
        fflush(stdout);
    } else if (strcmp(type, "agent.tool_call") == 0) {
        end_text_line();
        /* The arguments as the compact JSON the event carries: its escapes
         * (\u001b) stay text, and what it holds raw (U+009B, U+202E) is shown
         * as the approval line shows it. */
        char* input = json_text(json_get(data, "input"));
        fputs(YELLOW "  ⚙ ", stdout);
        show_member(data, "name", 0, "", 200);
        fputs(" " RESET DIM, stdout);
        if (input) {
            size_t len = strlen(input);
            if (len > 170) {
                len = 160;
                while (len > 0 && ((unsigned char)input[len] & 0xC0) == 0x80) --len; /* keep UTF-8 whole */
            }
            print_shown(stdout, input, len);
            if (len < strlen(input)) fputs("…", stdout);
        }
        fputs(RESET "\n", stdout);
        if (json_true(json_get(data, "need_user_response"))) answer_questions(data);
        free(input);
    } else if (strcmp(type, "agent.tool_result") == 0) {
        end_text_line();
        const char* content = json_get(data, "content");
        const int failed = json_true(json_get(data, "is_error"));
        fputs(failed ? RED : DIM, stdout);
        fputs("    ", stdout);
        if (content && content[0] == '"' && content[1] != '"') {
            show_member(data, "content", 1, "    ", 600);
        } else {
            fputs("(done, no output)", stdout);
        }
        fputs(RESET "\n", stdout);
    } else if (strcmp(type, "agent.approval") == 0) {
        end_text_line();
        char* id = json_text(json_get(data, "tool_call_id"));
        fputs(BOLD YELLOW "  ⚠ Approval needed: " RESET, stdout);
        /* The model asked to lift the confinement: approved, the command runs
         * with all of the user's rights, however harmless its text looks. */
        if (json_true(json_get(data, "unconfined"))) fputs(BOLD RED "run without confinement: " RESET, stdout);
        /* Decoded here rather than by json_text, which ends at a \u0000:
         * nothing after one may go unseen. */
        print_shown_json(stdout, json_get(data, "command"));
        fputc('\n', stdout);
        char line[64];
        int decision = 1;
        if (read_line("  Allow it? [y/N] ", line, sizeof line) == LINE_OK && (line[0] == 'y' || line[0] == 'Y')) {
            decision = 0;
        }
        if (orvex_session_set_approval(g_ctx, g_session, id, decision) != ORVEX_OK) {
            printf(RED "  (the answer was not taken)\n" RESET);
        }
        free(id);
    } else if (strcmp(type, "agent.message_end") == 0) {
        end_text_line();
        const char* error = json_get(data, "error");
        if (error && *error == '"' && error[1] != '"') {
            fputs(RED "  [", stdout);
            show_member(data, "error", 0, "", 2000);
            fputs("]\n" RESET, stdout);
        }
    }
    fflush(stdout);
    orvex_free_event(g_ctx, event);
}

/* ---- Ctrl-C ----------------------------------------------------------- */

static void* signal_thread(void* arg) {
    sigset_t* set = arg;
    for (;;) {
        int sig = 0;
        if (sigwait(set, &sig) != 0) continue;
        if (atomic_load(&g_quitting)) return NULL;
        if (sig == SIGINT && atomic_load(&g_turn_running)) {
            orvex_session_stop(g_ctx, g_session);
        }
        (void)!write(g_interrupt_pipe[1], "x", 1);
    }
}

/* ---- Set-up ----------------------------------------------------------- */

static int remove_entry(const char* path, const struct stat* st, int flag, struct FTW* ftw) {
    (void)st;
    (void)flag;
    (void)ftw;
    return remove(path);
}

static pid_t start_standin(const char* workspace, const char* scratch, int* port) {
    char self[4096];
    const char* server = getenv("ORVEX_STANDIN_SERVER");
    char path[4200];
    if (!server) {
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) return -1;
        self[n] = '\0';
        char* slash = strrchr(self, '/');
        if (slash) *slash = '\0';
        snprintf(path, sizeof path, "%s/scripted_server", self);
        server = path;
    }
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    char* argv[] = {(char*)server, (char*)workspace, (char*)scratch, NULL};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, server, &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(to_child[0]);
    close(from_child[1]);
    if (rc != 0) {
        fprintf(stderr, "Cannot start the stand-in server %s: %s\n", server, strerror(rc));
        close(to_child[1]);
        close(from_child[0]);
        return -1;
    }
    /* Its stdin stays open for as long as we run; closing it ends the server. */
    char line[64] = "";
    size_t n = 0;
    char c;
    while (n + 1 < sizeof line && read(from_child[0], &c, 1) == 1 && c != '\n') line[n++] = c;
    line[n] = '\0';
    close(from_child[0]);
    if (sscanf(line, "PORT %d", port) != 1) {
        fprintf(stderr, "The stand-in server did not report its port\n");
        kill(pid, SIGTERM);
        waitpid(pid, NULL, 0);
        return -1;
    }
    return pid;
}

static void say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    fflush(stdout);
}

int main(void) {
    const char* tmpdir = getenv("TMPDIR");
    char root[256];
    snprintf(root, sizeof root, "%s/orvex-chat-XXXXXX", tmpdir && *tmpdir ? tmpdir : "/tmp");
    if (!mkdtemp(root)) {
        perror("mkdtemp");
        return 1;
    }
    char base[512], workspace[512], scratch[512], log_path[512];
    snprintf(base, sizeof base, "%s/base", root);
    snprintf(workspace, sizeof workspace, "%s/workspace", root);
    snprintf(scratch, sizeof scratch, "%s/scratch", root);
    snprintf(log_path, sizeof log_path, "%s/engine.log", root);
    const char* ws_override = getenv("ORVEX_WORKSPACE");
    if (ws_override && *ws_override) snprintf(workspace, sizeof workspace, "%s", ws_override);
    mkdir(workspace, 0700);

    /* Ctrl-C and termination go to one thread; every other thread blocks them. */
    static sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, NULL);
    signal(SIGPIPE, SIG_IGN);
    if (pipe2(g_interrupt_pipe, O_CLOEXEC) != 0) return 1;

    /* The engine logs to stderr; keep the chat clean and the log in a file. */
    const int saved_stderr = dup(STDERR_FILENO);
    FILE* log = fopen(log_path, "w");
    if (log) dup2(fileno(log), STDERR_FILENO);

    const char* base_url = getenv("ORVEX_BASE_URL");
    const char* model = getenv("ORVEX_MODEL");
    const char* key = getenv("ORVEX_API_KEY");
    const char* provider = getenv("ORVEX_PROVIDER");
    if (!provider || !*provider) provider = "openai";
    const int real_endpoint = base_url && *base_url && model && *model;
    pid_t standin = -1;
    char standin_url[64];
    if (!real_endpoint) {
        mkdir(scratch, 0700);
        char scratch_file[600];
        snprintf(scratch_file, sizeof scratch_file, "%s/old-draft.txt", scratch);
        FILE* f = fopen(scratch_file, "w");
        if (f) {
            fputs("an old draft\n", f);
            fclose(f);
        }
        int port = 0;
        standin = start_standin(workspace, scratch, &port);
        if (standin < 0) return 1;
        snprintf(standin_url, sizeof standin_url, "http://127.0.0.1:%d/v1", port);
        base_url = standin_url;
        model = "scripted-model";
        key = "stand-in";
    }

    /* Start-up reports its progress on stdout; that belongs in the log too. */
    fflush(stdout);
    const int saved_stdout = dup(STDOUT_FILENO);
    if (log) dup2(fileno(log), STDOUT_FILENO);
    g_ctx = orvex_init(base, workspace, NULL);
    fflush(stdout);
    dup2(saved_stdout, STDOUT_FILENO);
    close(saved_stdout);
    if (!g_ctx) {
        dprintf(saved_stderr, "orvex_init failed; see %s\n", log_path);
        return 1;
    }
    orvex_set_event_handler(g_ctx, on_event, NULL);

    char q_provider[256], q_url[2048], q_key[2048], q_model[512], config[6000];
    json_quote(q_provider, sizeof q_provider, provider);
    json_quote(q_url, sizeof q_url, base_url);
    json_quote(q_key, sizeof q_key, key ? key : "");
    json_quote(q_model, sizeof q_model, model);
    snprintf(config, sizeof config, "{\"provider\":%s,\"baseUrl\":%s,\"apiKey\":%s,\"models\":[{\"id\":%s}]}",
             q_provider, q_url, q_key, q_model);
    char model_ref[600];
    snprintf(model_ref, sizeof model_ref, "%s/%s", provider, model);
    char* session = NULL;
    if (orvex_set_model_config(g_ctx, config) != ORVEX_OK ||
        orvex_session_create(g_ctx, "Terminal chat", workspace, &session) != ORVEX_OK || !session) {
        dprintf(saved_stderr, "Could not configure the model or create a session; see %s\n", log_path);
        orvex_free(g_ctx);
        return 1;
    }
    snprintf(g_session, sizeof g_session, "%s", session);
    orvex_free_string(session);

    pthread_t signal_handler;
    pthread_create(&signal_handler, NULL, signal_thread, &signals);

    say(BOLD "Orvex terminal chat" RESET "\n");
    if (real_endpoint) {
        say("Model %s at %s\n", model_ref, base_url);
    } else {
        say(YELLOW "No model endpoint configured (set ORVEX_BASE_URL, ORVEX_MODEL and ORVEX_API_KEY):" RESET
                   "\nusing the scripted stand-in server at %s, which plays a short demo conversation.\n",
            base_url);
    }
    say(DIM "Workspace: %s\nEngine log: %s\nCtrl-C stops a reply; Ctrl-C at the prompt, Ctrl-D or /quit exits." RESET
            "\n\n",
        workspace, log_path);

    char line[8192];
    for (;;) {
        const int got = read_line(BOLD "you> " RESET, line, sizeof line);
        if (got != LINE_OK || strcmp(line, "/quit") == 0) break;
        if (line[0] == '\0') continue;
        orvex_message_result_t result = {0};
        atomic_store(&g_turn_running, 1);
        const orvex_result_t rc =
            orvex_session_process_message(g_ctx, g_session, line, model_ref, NULL, NULL, &result);
        atomic_store(&g_turn_running, 0);
        end_text_line();
        if (rc != ORVEX_OK) {
            say(RED "  (the message failed with code %d; see %s)\n" RESET, (int)rc, log_path);
        } else {
            if (result.status && strcmp(result.status, "complete") != 0) say(DIM "  (%s)\n" RESET, result.status);
            orvex_free_string(result.text);
            orvex_free_string(result.session_id);
            orvex_free_string(result.status);
        }
        /* A Ctrl-C that arrived after the turn ended must not end the next prompt. */
        char drain[16];
        struct pollfd pending = {g_interrupt_pipe[0], POLLIN, 0};
        while (poll(&pending, 1, 0) > 0 && read(g_interrupt_pipe[0], drain, sizeof drain) > 0) {
        }
        say("\n");
    }

    say("Bye.\n");
    atomic_store(&g_quitting, 1);
    pthread_kill(signal_handler, SIGTERM);
    pthread_join(signal_handler, NULL);
    orvex_free(g_ctx);
    if (standin > 0) {
        kill(standin, SIGTERM);
        waitpid(standin, NULL, 0);
    }
    if (log) fclose(log);
    nftw(root, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    return 0;
}
