/* How the example hosts show a command on their approval line
 * (examples/shown_text.h): nothing in it reaches the terminal as a control,
 * a line or paragraph separator or a bidirectional control, and what it was
 * stays readable. The hosts' whole line is checked by check_install.sh.
 *   c_shown_text_test [ignored arguments]
 * Prints "N passed, N failed". */
#define _POSIX_C_SOURCE 200809L /* open_memstream */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "../../examples/shown_text.h"
#include "c_check.h"

/* What print_shown (json: print_shown_json) prints for `len` bytes of `in`. */
static char* shown(const char* in, size_t len, int json) {
    char* out = NULL;
    size_t size = 0;
    FILE* f = open_memstream(&out, &size);
    if (!f) return NULL;
    if (json) {
        print_shown_json(f, in);
    } else {
        print_shown(f, in, len);
    }
    fclose(f);
    return out;
}

/* Whether `text` holds a byte below 0x20 or DEL, or one of the code points
 * that move, break or reorder a line, raw. */
static int holds_raw_control(const char* text) {
    static const char* const kRaw[] = {"\xC2\x80",     "\xC2\x85",     "\xC2\x9B",     "\xC2\x9F",     "\xD8\x9C",
                                       "\xE2\x80\x8E", "\xE2\x80\x8F", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAA",
                                       "\xE2\x80\xAB", "\xE2\x80\xAC", "\xE2\x80\xAD", "\xE2\x80\xAE", "\xE2\x81\xA6",
                                       "\xE2\x81\xA7", "\xE2\x81\xA8", "\xE2\x81\xA9"};
    for (const unsigned char* p = (const unsigned char*)text; *p; p++) {
        if (*p < 0x20 || *p == 0x7F) return 1;
    }
    for (size_t i = 0; i < sizeof kRaw / sizeof kRaw[0]; i++) {
        if (strstr(text, kRaw[i])) return 1;
    }
    return 0;
}

struct shown_case {
    const char* what;
    const char* in; /* text, or a JSON string with its quotes */
    size_t len;     /* of text; 0: up to its NUL */
    int json;
    const char* expected;
};

static const struct shown_case kCases[] = {
    {"C0 controls and DEL in caret notation",
     "a\x1b[2J\r\n\t\b\a\x7f"
     "b",
     0, 0, "a^[[2J^M^J^I^H^G^?b"},
    {"a NUL byte hides nothing after it", "ls\0; echo x", 11, 0, "ls^@; echo x"},
    {"C1 controls, 8-bit CSI first",
     "\xC2\x9B"
     "31m\xC2\x80\xC2\x85\xC2\x9F",
     0, 0, "\\u009b31m\\u0080\\u0085\\u009f"},
    {"line and paragraph separators",
     "a\xE2\x80\xA8"
     "b\xE2\x80\xA9"
     "c",
     0, 0, "a\\u2028b\\u2029c"},
    {"bidirectional controls",
     "\xD8\x9C\xE2\x80\x8E\xE2\x80\x8F\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\xAE"
     "\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9",
     0, 0, "\\u061c\\u200e\\u200f\\u202a\\u202b\\u202c\\u202d\\u202e\\u2066\\u2067\\u2068\\u2069"},
    {"other text as it is", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xE2\x80\x8B", 0, 0,
     "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xE2\x80\x8B"},
    {"bytes that are not UTF-8", "\xFF\xC0\xAF\xC2\xE2\x80\xED\xA0\x80\xF4\x90\x80\x80z", 0, 0,
     "\\xff\\xc0\\xaf\\xc2\\xe2\\x80\\xed\\xa0\\x80\\xf4\\x90\\x80\\x80z"},
    {"a sequence cut by the end", "a\xE2\x80", 3, 0, "a\\xe2\\x80"},
    {"JSON escapes decoded, then shown",
     "\"echo \\u001b[2K\\u009b\\u202e\\n\\r\\t\\u0000x \\\"q\\\" \\\\ \\ud83d\\ude00 \xC2\x85\"", 0, 1,
     "echo ^[[2K\\u009b\\u202e^J^M^I^@x \"q\" \\ \xF0\x9F\x98\x80 \\u0085"},
    {"a lone surrogate", "\"a\\ud800b\"", 0, 1, "a\\xed\\xa0\\x80b"},
    {"a broken \\u escape", "\"a\\u12\"", 0, 1, "au12"},
};

int main(void) {
    for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; i++) {
        const struct shown_case* c = &kCases[i];
        char* out = shown(c->in, c->len ? c->len : strlen(c->in), c->json);
        CHECK(out != NULL);
        if (!out) continue;
        if (strcmp(out, c->expected) != 0) fprintf(stderr, "%s: got \"%s\"\n", c->what, out);
        CHECK(strcmp(out, c->expected) == 0);
        CHECK(!holds_raw_control(out));
        free(out);
    }
    /* Every C0 control, DEL and C1 control, one at a time. */
    for (unsigned cp = 0; cp < 0xA0; cp++) {
        if (cp >= 0x20 && cp < 0x7F) continue;
        char in[2];
        const size_t len = cp < 0x80 ? 1 : 2;
        if (len == 1) {
            in[0] = (char)cp;
        } else {
            in[0] = (char)(0xC0 | (cp >> 6));
            in[1] = (char)(0x80 | (cp & 0x3F));
        }
        char* out = shown(in, len, 0);
        CHECK(out && !holds_raw_control(out) && strlen(out) == (len == 1 ? 2u : 6u));
        free(out);
    }
    printf("%d passed, %d failed\n", g_passed, g_failed);
    return g_failed ? 1 : 0;
}
