/* The smallest host: initialise a context in a temporary base directory,
 * install an event handler, list sessions and free the context. */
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
    char base[] = "/tmp/orvex_hello_XXXXXX";
    const char* dir = argc > 1 ? argv[1] : mkdtemp(base);
    g_ctx = orvex_init(dir, NULL, NULL);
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
    printf("orvex_free -> %d\n", rc);
    return rc == ORVEX_OK ? 0 : 1;
}
