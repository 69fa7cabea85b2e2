/* Text a model wrote, shown on a terminal line so that nothing in it can move
 * the cursor, start a new line or turn the direction of what follows: a
 * command that reads "make" on screen but runs something else would make an
 * approval worthless. Used by the example hosts; a host of its own may copy it.
 *
 *   C0 controls and DEL           caret notation: ESC as ^[, a line break as ^J,
 *                                 DEL as ^?
 *   C1 controls (U+0080-U+009F),  \uXXXX: the 8-bit CSI as \u009b, the
 *   line and paragraph separators right-to-left override as \u202e
 *   (U+2028, U+2029), the
 *   bidirectional controls
 *   bytes that are not UTF-8      \xNN
 *
 * Everything else is printed as it is. A text of several lines (a command's
 * output, an answer) may keep its line breaks (print_shown_lines), each line
 * after them indented. */
#ifndef ORVEX_EXAMPLES_SHOWN_TEXT_H
#define ORVEX_EXAMPLES_SHOWN_TEXT_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Whether the code point at or above U+0080 is shown escaped: C1 controls,
 * line and paragraph separators, and the bidirectional marks, embeddings,
 * overrides and isolates. */
static inline int shown_escaped(unsigned long cp) {
    return cp <= 0x9F || cp == 0x061C || cp == 0x200E || cp == 0x200F || cp == 0x2028 || cp == 0x2029 ||
           (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

/* The length of the well-formed UTF-8 character of two to four bytes at `p`
 * (`left` bytes remain), its code point in *cp; 0 when the bytes are not one
 * (overlong forms and surrogates included). */
static inline size_t shown_utf8_char(const unsigned char* p, size_t left, unsigned long* cp) {
    size_t len;
    unsigned long min;
    if (p[0] >= 0xC2 && p[0] <= 0xDF) {
        len = 2, min = 0x80, *cp = p[0] & 0x1Fu;
    } else if (p[0] >= 0xE0 && p[0] <= 0xEF) {
        len = 3, min = 0x800, *cp = p[0] & 0x0Fu;
    } else if (p[0] >= 0xF0 && p[0] <= 0xF4) {
        len = 4, min = 0x10000, *cp = p[0] & 0x07u;
    } else {
        return 0;
    }
    if (left < len) return 0;
    for (size_t i = 1; i < len; i++) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        *cp = (*cp << 6) | (p[i] & 0x3Fu);
    }
    if (*cp < min || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return 0;
    return len;
}

/* Prints `len` bytes of `text` (NUL bytes included) as shown above. */
static inline void print_shown(FILE* out, const char* text, size_t len) {
    const unsigned char* p = (const unsigned char*)text;
    for (size_t i = 0; i < len;) {
        const unsigned char c = p[i];
        unsigned long cp;
        size_t n;
        if (c < 0x20 || c == 0x7F) {
            fprintf(out, "^%c", c ^ 0x40);
            i++;
        } else if (c < 0x80) {
            fputc(c, out);
            i++;
        } else if ((n = shown_utf8_char(p + i, len - i, &cp)) == 0) {
            fprintf(out, "\\x%02x", c);
            i++;
        } else {
            if (shown_escaped(cp)) {
                fprintf(out, "\\u%04lx", cp);
            } else {
                fwrite(p + i, 1, n, out);
            }
            i += n;
        }
    }
}

static inline int shown_hex4(const char* p, unsigned long* value) {
    *value = 0;
    for (int i = 0; i < 4; i++) {
        const char h = p[i];
        const int digit = h >= '0' && h <= '9'   ? h - '0'
                          : h >= 'a' && h <= 'f' ? h - 'a' + 10
                          : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                                 : -1;
        if (digit < 0) return 0;
        *value = *value * 16 + (unsigned long)digit;
    }
    return 1;
}

/* The JSON string that starts at `value` (its opening quote), its escapes
 * decoded, in a malloc'd buffer of *len bytes and a NUL after them: \u0000
 * stays a byte of the text rather than ending it. A surrogate without its
 * other half is kept as the bytes it would take (\xED\xA0\x80). NULL when
 * `value` is no string or memory is short. */
static inline char* shown_json_decode(const char* value, size_t* len) {
    if (!value || *value != '"') return NULL;
    size_t size = 0;
    for (const char* p = value + 1; *p && *p != '"'; p += (*p == '\\' && p[1]) ? 2 : 1) size += 2;
    unsigned char* text = malloc(size + 1);
    if (!text) return NULL;
    size_t n = 0;
    for (const char* p = value + 1; *p && *p != '"'; p++) {
        unsigned long cp = (unsigned char)*p;
        if (*p == '\\' && p[1]) {
            static const char kEscapes[] = "bfnrt", kMeanings[] = "\b\f\n\r\t";
            const char* simple = strchr(kEscapes, *++p);
            unsigned long low;
            if (simple) {
                cp = (unsigned char)kMeanings[simple - kEscapes];
            } else if (*p == 'u' && shown_hex4(p + 1, &cp)) {
                p += 4;
                if (cp >= 0xD800 && cp <= 0xDBFF && p[1] == '\\' && p[2] == 'u' && shown_hex4(p + 3, &low) &&
                    low >= 0xDC00 && low <= 0xDFFF) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    p += 6;
                }
            } else {
                cp = (unsigned char)*p; /* " \ / (and the u of a broken \u escape) */
            }
            /* Written out as UTF-8; a character from the text itself is
             * copied byte by byte below. */
            if (cp < 0x80) {
                text[n++] = (unsigned char)cp;
            } else if (cp < 0x800) {
                text[n++] = (unsigned char)(0xC0 | (cp >> 6));
                text[n++] = (unsigned char)(0x80 | (cp & 0x3F));
            } else if (cp < 0x10000) {
                text[n++] = (unsigned char)(0xE0 | (cp >> 12));
                text[n++] = (unsigned char)(0x80 | ((cp >> 6) & 0x3F));
                text[n++] = (unsigned char)(0x80 | (cp & 0x3F));
            } else {
                text[n++] = (unsigned char)(0xF0 | (cp >> 18));
                text[n++] = (unsigned char)(0x80 | ((cp >> 12) & 0x3F));
                text[n++] = (unsigned char)(0x80 | ((cp >> 6) & 0x3F));
                text[n++] = (unsigned char)(0x80 | (cp & 0x3F));
            }
        } else {
            text[n++] = (unsigned char)cp;
        }
    }
    text[n] = '\0';
    *len = n;
    return (char*)text;
}

/* Prints the JSON string that starts at `value` (its opening quote) as shown
 * above, its escapes decoded first: \u0000 and \u202e are shown, not hidden
 * or obeyed. */
static inline void print_shown_json(FILE* out, const char* value) {
    size_t len = 0;
    char* text = shown_json_decode(value, &len);
    if (!text) return;
    print_shown(out, text, len);
    free(text);
}

/* Prints at most `limit` bytes of `len` bytes of `text` (cut between
 * characters, then " …") as shown above, but for its line breaks: a text of
 * several lines (a command's output, an answer) keeps them, and each line
 * after the first starts with `indent`, so that none can pass for a line of
 * the host's own. */
static inline void print_shown_lines(FILE* out, const char* text, size_t len, const char* indent, size_t limit) {
    size_t shown_len = len;
    if (shown_len > limit) {
        shown_len = limit;
        while (shown_len > 0 && ((unsigned char)text[shown_len] & 0xC0) == 0x80) shown_len--;
    }
    for (size_t start = 0; start < shown_len;) {
        const char* nl = memchr(text + start, '\n', shown_len - start);
        const size_t end = nl ? (size_t)(nl - text) : shown_len;
        print_shown(out, text + start, end - start);
        if (!nl) break;
        fputc('\n', out);
        fputs(indent, out);
        start = end + 1;
    }
    if (shown_len < len) fputs(" …", out);
}

#endif
