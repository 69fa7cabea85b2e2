// Byte-level pieces of reading JSON text the way the JSON library's reader
// does, shared by the parsers of pipe lines and frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace orvex {

// Length of the well-formed UTF-8 sequence at s (RFC 3629, as the JSON
// library checks it), or 0.
inline size_t Utf8SequenceLength(const unsigned char* s, size_t n) {
    const unsigned char c = s[0];
    auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        return i < n && s[i] >= lo && s[i] <= hi;
    };
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

// True when any of the 8 bytes is a control character, '"', '\\' or not
// ASCII: the bytes that need a closer look inside a JSON string.
inline bool WordNeedsAttention(uint64_t v) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHighs = 0x8080808080808080ULL;
    if (v & kHighs) return true;
    const auto has_zero = [](uint64_t x) {
        return ((x - kOnes) & ~x & kHighs) != 0;
    };
    const bool below_space = ((v - kOnes * 0x20) & ~v & kHighs) != 0;  // exact once no byte is >= 0x80
    return below_space || has_zero(v ^ (kOnes * '"')) || has_zero(v ^ (kOnes * '\\'));
}

// The first position from `pos` (at most n) inside a JSON string whose byte
// needs a closer look: a quote, a backslash, a control character or a byte
// of a multi-byte sequence. Page text and Base64 run at memory speed.
inline size_t PlainStringRun(const char* s, size_t pos, size_t n) {
#ifdef __SSE2__
    // 16 bytes at a time: a signed compare below 0x20 also catches every
    // byte >= 0x80, so one mask covers all that needs a look.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (pos + 16 <= n) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + pos));
        const __m128i special = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)), _mm_cmplt_epi8(chunk, space));
        const int mask = _mm_movemask_epi8(special);
        if (mask != 0) return pos + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        pos += 16;
    }
#endif
    while (pos + 8 <= n) {
        uint64_t word;
        std::memcpy(&word, s + pos, 8);
        if (WordNeedsAttention(word)) break;
        pos += 8;
    }
    while (pos < n) {
        const auto c = static_cast<unsigned char>(s[pos]);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
        ++pos;
    }
    return pos;
}

// JSON white space.
inline bool IsJsonSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace orvex
