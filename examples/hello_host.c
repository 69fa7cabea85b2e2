/* The smallest host: initialise a context in a base directory (the one given
 * as the first argument, else a new one in $TMPDIR or /tmp, which is kept so
 * that you can look at what the engine wrote), install an event handler,
 * create and list a session and free the context. */
#include <stdio.h>
#include <stdlib.h>

#include "orvex_c.h"

static orvex_context* g_ctx;

static void on_event(const orvex_event_t* event, void* user_data) {
    (void)user_data;
    printf("event %s %s\n", event->type, event->data);
    orvex_free_event(g_ctx, event);
}

int main(int argc, char** argv) {
    const char* tmpdir = getenv("TMPDIR");
    char base[4096];
    snprintf(base, sizeof base, "%s/orvex_hello_XXXXXX", tmpdir && *tmpdir ? tmpdir : "/tmp");
    const char* dir = argc > 1 ? argv[1] : mkdtemp(base);
    if (!dir) {
        perror("mkdtemp");
        return 1;
    }
    g_ctx = orvex_init(dir, NULL, NULL); /* prints "[SDK] ..." start-up lines */
    if (!g_ctx) {
        fprintf(stderr, "orvex_init failed\n");
        return 1;
    }
    orvex_set_event_handler(g_ctx, on_event, NULL);

    char* id = NULL;
    if (orvex_session_create(g_ctx, "hello", NULL, &id) == ORVEX_OK) {
        printf("created session %s\n", id);
        orvex_free_string(id);
    }
    char* list = NULL;
    if (orvex_session_list(g_ctx, &list) == ORVEX_OK) {
        printf("sessions: %s\n", list);
        orvex_free_string(list);
    }
    int rc = orvex_free(g_ctx);
    printf("orvex_free -> %d\nbase directory: %s\n", rc, dir);
    return rc == ORVEX_OK ? 0 : 1;
}
