/* A host of the older library, liborvex: one named agent, one session, one
 * turn, every returned text freed.
 *
 *   older_host [base directory] [message]
 *
 * The model endpoint comes from the environment:
 *   ORVEX_BASE_URL  chat-completions base URL, for example
 *                   https://api.openai.com/v1 ("/chat/completions" is appended)
 *   ORVEX_MODEL     the model's id, for example gpt-4o
 *   ORVEX_API_KEY   the key (may be unset for a local server)
 *   ORVEX_PROVIDER  the provider id (default "openai")
 * Without a base directory it works in a fresh one under $TMPDIR (or /tmp).
 * Prints every event, then the answer; exits 0 when the turn answered. A
 * risky tool call is asked about on standard input (y approves; anything
 * else, or its end, denies); one that the model asked to run without the
 * confinement of commands is shown as "run without confinement: <command>",
 * the command's control characters, line separators and bidirectional
 * controls escaped (shown_text.h). */
#define _POSIX_C_SOURCE 200809L /* mkdtemp */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "orvex.h"
#include "shown_text.h"

static orvex_context* g_ctx;
static char* g_key; /* the session the turn runs in */

/* The value of the top-level member `name` of the compact JSON object `data`
 * (the text after its colon), or NULL. */
static const char* json_member(const char* data, const char* name) {
    const size_t len = strlen(name);
    int depth = 0;
    for (const char* p = data; *p; p++) {
        if (*p == '{' || *p == '[') {
            depth++;
        } else if (*p == '}' || *p == ']') {
            depth--;
        } else if (*p == '"') {
            const char* start = ++p;
            while (*p && *p != '"') p += (*p == '\\' && p[1]) ? 2 : 1;
            if (!*p) return NULL;
            /* In compact JSON only a member's name is followed by a colon. */
            if (depth == 1 && p[1] == ':' && (size_t)(p - start) == len && strncmp(start, name, len) == 0) {
                return p + 2;
            }
        }
    }
    return NULL;
}

/* The turn waits inside this handler while the user decides. */
static void answer_approval(const char* data) {
    const char* unconfined = json_member(data, "unconfined");
    if (unconfined && strncmp(unconfined, "true", 4) == 0) {
        /* Approved, the command runs with all of the user's rights, however
         * harmless its text looks. */
        fputs("run without confinement: ", stdout);
        print_shown_json(stdout, json_member(data, "command"));
        putchar('\n');
    }
    fputs("allow it? [y/N] ", stdout);
    fflush(stdout);
    char line[64];
    const int approved = fgets(line, sizeof line, stdin) && (line[0] == 'y' || line[0] == 'Y');
    if (feof(stdin)) putchar('\n');
    if (orvex_set_approval_response(g_ctx, g_key, approved ? ORVEX_APPROVAL_APPROVED : ORVEX_APPROVAL_DENIED) !=
        ORVEX_OK) {
        fprintf(stderr, "the answer was not taken\n");
    }
}

static void on_event(const orvex_event_t* event, void* user_data) {
    (void)user_data;
    /* The data holds the model's text as raw UTF-8 (a command's \u202e
     * too): shown the same way as the command. */
    printf("event %s ", event->type);
    print_shown(stdout, event->data, strlen(event->data));
    putchar('\n');
    if (strcmp(event->type, "agent.approval") == 0) answer_approval(event->data);
    orvex_free_event(g_ctx, event);
}

/* `text` as a JSON string, quotes included; 0 when it does not fit. */
static int json_quote(char* out, size_t size, const char* text) {
    size_t n = 0;
    if (size < 3) return 0;
    out[n++] = '"';
    for (const unsigned char* p = (const unsigned char*)text; *p; p++) {
        char piece[8];
        if (*p == '"' || *p == '\\') {
            snprintf(piece, sizeof piece, "\\%c", *p);
        } else if (*p < 0x20) {
            snprintf(piece, sizeof piece, "\\u%04x", *p);
        } else {
            piece[0] = (char)*p;
            piece[1] = '\0';
        }
        const size_t len = strlen(piece);
        if (n + len + 2 > size) return 0;
        memcpy(out + n, piece, len);
        n += len;
    }
    out[n++] = '"';
    out[n] = '\0';
    return 1;
}

int main(int argc, char** argv) {
    const char* base_url = getenv("ORVEX_BASE_URL");
    const char* model = getenv("ORVEX_MODEL");
    const char* api_key = getenv("ORVEX_API_KEY");
    const char* provider = getenv("ORVEX_PROVIDER");
    if (!base_url || !*base_url || !model || !*model) {
        fprintf(stderr, "usage: ORVEX_BASE_URL=... ORVEX_MODEL=... [ORVEX_API_KEY=...] %s [base directory] [message]\n",
                argv[0]);
        return 2;
    }
    if (!provider || !*provider) provider = "openai";
    const char* message = argc > 2 ? argv[2] : "Hello!";

    char base[4096];
    if (argc > 1) {
        snprintf(base, sizeof base, "%s", argv[1]);
    } else {
        const char* tmp = getenv("TMPDIR");
        snprintf(base, sizeof base, "%s/orvex_older_XXXXXX", tmp && *tmp ? tmp : "/tmp");
        if (!mkdtemp(base)) {
            perror("mkdtemp");
            return 1;
        }
        printf("base directory %s\n", base);
    }

    /* Start-up prints "[SDK] " progress lines on standard output. */
    g_ctx = orvex_init(base, NULL);
    if (!g_ctx) {
        fprintf(stderr, "orvex_init failed\n");
        return 1;
    }
    orvex_set_event_handler(g_ctx, on_event, NULL);

    /* The older library reads the key from "api_key" (not "apiKey"). */
    char q_provider[256], q_url[2048], q_key[2048], q_model[512], config[6000];
    if (!json_quote(q_provider, sizeof q_provider, provider) || !json_quote(q_url, sizeof q_url, base_url) ||
        !json_quote(q_key, sizeof q_key, api_key ? api_key : "") || !json_quote(q_model, sizeof q_model, model)) {
        fprintf(stderr, "a setting is too long\n");
        orvex_free(g_ctx);
        return 1;
    }
    snprintf(config, sizeof config, "{\"id\":%s,\"baseUrl\":%s,\"api_key\":%s,\"models\":[{\"id\":%s}]}", q_provider,
             q_url, q_key, q_model);
    char model_ref[1024];
    snprintf(model_ref, sizeof model_ref, "%s/%s", provider, model);

    int status = 1;
    if (orvex_create_agent(g_ctx, "main") != ORVEX_OK || orvex_set_model_config(g_ctx, config) != ORVEX_OK ||
        orvex_new_session(g_ctx, "main", "hello", NULL, &g_key) != ORVEX_OK) {
        fprintf(stderr, "could not create the agent, configure the model or open a session\n");
    } else {
        printf("session %s\n", g_key);
        orvex_agent_response_t response;
        const orvex_result_t rc = orvex_agent_process_message(g_ctx, g_key, message, NULL, model_ref, &response);
        if (rc == ORVEX_OK) {
            /* A failed model call still returns ORVEX_OK: the content is empty
             * and "agent.message_end" carried {"error": ...}. */
            const char* answer = response.content ? response.content : "";
            /* The model's words: shown as the events are. */
            fputs("answer: ", stdout);
            print_shown(stdout, answer, strlen(answer));
            putchar('\n');
            status = *answer ? 0 : 1;
            orvex_free_string(response.content);
            orvex_free_string(response.session_key);
            orvex_free_string(response.stop_reason);
        } else {
            fprintf(stderr, "orvex_agent_process_message -> %d\n", rc);
        }
        orvex_free_string(g_key);
        g_key = NULL;
    }
    if (orvex_free(g_ctx) != ORVEX_OK) status = 1;
    return status;
}
