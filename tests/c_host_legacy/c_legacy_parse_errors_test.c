/* A C host of the older library: model configuration and MCP service
 * documents that are malformed right where they carry a key (a raw line feed
 * inside the key's string, the text cut off inside or right after it) are
 * refused with the usual codes, and the key shows up in no log line, no
 * output and no event.
 *   c_legacy_parse_errors_test <liborvex.so> <scripted server program>
 * Prints "N passed, N failed". */
#include "legacy_host.h"

#include "c_check.h"
#include "orvex.h"

#define KEY "sk-live-7f3a9c2e5b8d1046aa"

static event_log g_log;

static void* do_init(void* arg) { return SYM(orvex_init)((const char*)arg, NULL); }

static int free_event_adapter(void* ctx, const void* event) { return SYM(orvex_free_event)(ctx, event); }

/* Standard output and standard error of the calls between capture_begin and
 * capture_end, in one file under `home`; capture_end returns the text (freed
 * by the caller). */
static int g_saved_out = -1, g_saved_err = -1;
static char g_capture_path[4200];

static void capture_begin(const char* home) {
    snprintf(g_capture_path, sizeof g_capture_path, "%s/captured.txt", home);
    fflush(stdout);
    fflush(stderr);
    g_saved_out = dup(1);
    g_saved_err = dup(2);
    int fd = open(g_capture_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
}

static char* capture_end(void) {
    fflush(stdout);
    fflush(stderr);
    dup2(g_saved_out, 1);
    dup2(g_saved_err, 2);
    close(g_saved_out);
    close(g_saved_err);
    return read_whole_file(g_capture_path);
}

typedef struct hostile_document {
    const char* name;
    int mcp; /* 1: orvex_mcp_register_service; 0: orvex_set_model_config */
    const char* text;
    orvex_result_t expected;
} hostile_document;

static const hostile_document kDocuments[] = {
    {"model: line feed in the key", 0,
     "{\"id\":\"leaky\",\"api_key\":\"" KEY "\n\",\"baseUrl\":\"http://127.0.0.1:9/v1\"}", ORVEX_ERR_CONFIG},
    {"model: cut inside the key", 0, "{\"id\":\"leaky\",\"api_key\":\"" KEY, ORVEX_ERR_CONFIG},
    {"model: cut after the key", 0, "{\"id\":\"leaky\",\"api_key\":\"" KEY "\"", ORVEX_ERR_CONFIG},
    {"model: bad byte after the key", 0, "{\"id\":\"leaky\",\"api_key\":\"" KEY "\"x}", ORVEX_ERR_CONFIG},
    {"model: wrong type beside the key", 0, "{\"id\":\"leaky\",\"api_key\":\"" KEY "\",\"timeout\":\"soon\"}",
     ORVEX_ERR_CONFIG},
    {"mcp: line feed in the token", 1,
     "{\"name\":\"leaky\",\"url\":\"http://127.0.0.1:9/mcp\",\"auth_token\":\"" KEY "\n\"}",
     ORVEX_ERR_INVALID_ARGUMENT},
    {"mcp: cut inside the token", 1, "{\"name\":\"leaky\",\"url\":\"http://127.0.0.1:9/mcp\",\"auth_token\":\"" KEY,
     ORVEX_ERR_INVALID_ARGUMENT},
    {"mcp: cut after the token", 1,
     "{\"name\":\"leaky\",\"url\":\"http://127.0.0.1:9/mcp\",\"auth_token\":\"" KEY "\"",
     ORVEX_ERR_INVALID_ARGUMENT},
};

static void test_keys_stay_out_of_errors(const char* home) {
    char base[4300];
    snprintf(base, sizeof base, "%s/keys", home);
    orvex_context* ctx = quietly(do_init, base);
    CHECK(ctx != NULL);
    if (!ctx) return;
    log_clear(&g_log);
    g_log.ctx = ctx;
    g_log.free_event = free_event_adapter;
    CHECK(SYM(orvex_set_event_handler)(ctx, (orvex_event_handler_t)log_event, &g_log) == ORVEX_OK);

    for (size_t i = 0; i < sizeof kDocuments / sizeof kDocuments[0]; i++) {
        const hostile_document* d = &kDocuments[i];
        capture_begin(home);
        const orvex_result_t rc = d->mcp ? SYM(orvex_mcp_register_service)(ctx, d->text)
                                         : SYM(orvex_set_model_config)(ctx, d->text);
        char* out = capture_end();
        if (rc != d->expected) fprintf(stderr, "%s: result %d\n", d->name, (int)rc);
        CHECK(rc == d->expected);
        /* The refusal is logged (so the check below is not vacuous), without
         * the key or any part of it that a quote could carry. */
        const int logged = out && strstr(out, "SDK Error: ") != NULL;
        const int leaked = out && (strstr(out, KEY) || strstr(out, "sk-live") || strstr(out, "5b8d1046"));
        if (!logged || leaked) fprintf(stderr, "%s: logged %d, leaked %d:\n%s\n", d->name, logged, leaked, out);
        CHECK(logged);
        CHECK(!leaked);
        free(out);
    }

    CHECK(SYM(orvex_free)(ctx) == ORVEX_OK);
    pthread_mutex_lock(&g_log.mu);
    for (int i = 0; i < g_log.count; i++) {
        const int leaked = strstr(g_log.data[i], "sk-live") != NULL;
        if (leaked) fprintf(stderr, "event %s holds the key: %s\n", g_log.types[i], g_log.data[i]);
        CHECK(!leaked);
    }
    pthread_mutex_unlock(&g_log.mu);
}

static void run_all(const char* home) {
    log_init(&g_log);
    test_keys_stay_out_of_errors(home);
    log_clear(&g_log);
}

int main(int argc, char** argv) { return run_c_host(argc, argv, run_all); }
