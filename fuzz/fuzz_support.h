// Helpers shared by the fuzz targets. Each target defines
// LLVMFuzzerTestOneInput; libFuzzer drives it in the clang build, and
// replay_main.cpp feeds it every file of its corpus in the ordinary build.
//
// A target reports a finding by crashing: a sanitizer report, an uncaught
// exception the parser promises not to throw, or a failed FUZZ_CHECK.
#pragma once

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "core/logging.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace orvex::fuzz {

// An invariant of the parser under test; a failure aborts, which the fuzzer
// records as a crash with the input that caused it.
#define FUZZ_CHECK(condition)                                                                    \
    do {                                                                                         \
        if (!(condition)) {                                                                      \
            std::fprintf(stderr, "%s:%d: FUZZ_CHECK failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                        \
        }                                                                                        \
    } while (0)

inline std::string_view AsText(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The input cut at every NUL byte: targets whose input has several parts
// (a pattern and a subject, files and a patch) separate them with NULs.
inline std::vector<std::string_view> SplitAtNul(std::string_view text) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        const size_t nul = text.find('\0', start);
        parts.push_back(text.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
        if (nul == std::string_view::npos) return parts;
        start = nul + 1;
    }
}

// Well-formed UTF-8 as PCRE2 checks it: no overlong forms, no surrogates,
// nothing above U+10FFFF.
inline bool IsValidUtf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
        const unsigned char c = byte(i);
        size_t extra = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + extra >= text.size()) return false;
        for (size_t k = 1; k <= extra; ++k) {
            if ((byte(i + k) & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (byte(i + k) & 0x3F);
        }
        if ((extra == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
            (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF))) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

// Piece lengths for feeding a text in several deliveries, drawn from `seed`
// so that the fuzzer controls where the text is cut (1 to 64 bytes each).
inline std::vector<size_t> PieceLengths(size_t total, uint32_t seed) {
    std::vector<size_t> lengths;
    uint32_t state = seed * 2654435761u + 1;
    while (total > 0) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        const size_t piece = std::min<size_t>(total, 1 + state % 64);
        lengths.push_back(piece);
        total -= piece;
    }
    return lengths;
}

// A logger that formats every message at every level and writes nothing, so
// the log calls of the parsers run too.
inline const Logger& QuietLogger() {
    static const Logger logger = [] {
        auto made = std::make_shared<spdlog::logger>("fuzz", std::make_shared<spdlog::sinks::null_sink_mt>());
        made->set_level(spdlog::level::trace);
        return made;
    }();
    return logger;
}

// A private directory for targets that read files, removed at exit.
inline const std::filesystem::path& ScratchDir() {
    static const struct Dir {
        std::filesystem::path path;
        Dir() {
            // Memory-backed where there is one: targets rewrite a file for
            // every input, and ext4 flushes a truncated file when it is closed.
            const std::filesystem::path base =
                ::access("/dev/shm", W_OK) == 0 ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path();
            std::string pattern = (base / "orvex-fuzz-XXXXXX").string();
            if (::mkdtemp(pattern.data()) == nullptr) std::abort();
            path = pattern;
        }
        ~Dir() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    } dir;
    return dir.path;
}

// Makes the POSIX zone rule (such as "EST5EDT,M3.2.0,M11.1.0") the
// process's local time zone; the zone database is not needed. Setting it
// again for every input would dominate the run, so an unchanged rule is
// left alone.
inline void UseTimeZone(const char* rule) {
    static std::string current;
    if (current == rule) return;
    current = rule;
    ::setenv("TZ", rule, 1);
    ::tzset();
}

// The input of a schedule target: byte 0 picks one of `zones` (made the
// local zone), bytes 1-5 an instant below 2^`bits` seconds, the rest is the
// expression's text. Nothing for an input of under six bytes.
struct ScheduleInput {
    size_t zone = 0;
    int64_t after = 0;
    std::string text;
};
template <size_t N>
std::optional<ScheduleInput> ReadScheduleInput(const uint8_t* data, size_t size, const char* const (&zones)[N],
                                               int bits) {
    if (size < 6) return std::nullopt;
    ScheduleInput input;
    input.zone = data[0] % N;
    for (int i = 1; i <= 5; ++i) input.after = (input.after << 8) | data[i];
    input.after &= (int64_t{1} << bits) - 1;
    input.text = std::string(AsText(data + 6, size - 6));
    UseTimeZone(zones[input.zone]);
    return input;
}

// Replaces the file's content with `bytes`.
void WriteWholeFile(const std::filesystem::path& path, std::string_view bytes);

}  // namespace orvex::fuzz
