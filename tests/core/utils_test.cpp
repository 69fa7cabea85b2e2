// Shared helpers: ids, hex, Base64, trimming, dates, text decoding, home
// directory and UTF-8/UTF-16 conversion.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/text_encoding.h"
#include "core/utils.h"
#include "support/child_capture.h"
#include "support/non_utf8_texts.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace orvex {
namespace {

using test::ScopedEnv;
using test::TempDir;

// Accepts only digits and lowercase a to f, so the checks below also fail if GenerateId or
// RandomHexString ever emits an uppercase hex letter.
bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// A valid id is exactly 36 characters, with dashes at indexes 8, 13, 18 and 23 and lowercase hex
// everywhere else, giving 8-4-4-4-12 groups of 32 hex digits in all.
bool HasIdShape(const std::string& id) {
    if (id.size() != 36) return false;
    for (size_t i = 0; i < id.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? id[i] != '-' : !IsLowerHex(id[i])) return false;
    }
    return true;
}

// Builds a byte string from integers so that bytes above 0x7F can be written as numbers; each int
// is narrowed to char, so 0xFF becomes the single byte 0xFF.
std::string Bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// ---------------------------------------------------------------------------
// Ids and hex

TEST(Ids, ShapeAndAllBitsRandom) {
    // Index 14 is the first character of the third group and index 19 is the first of the fourth;
    // over 500 ids, each must show more than four distinct characters.
    std::set<char> version_digits;
    std::set<char> variant_digits;
    std::set<std::string> seen;
    for (int i = 0; i < 500; ++i) {
        const std::string id = GenerateId();
        ASSERT_TRUE(HasIdShape(id)) << id;
        version_digits.insert(id[14]);
        variant_digits.insert(id[19]);
        // insert returns false in second when the id is already in the set, so any repeat among
        // the 500 ids fails here.
        EXPECT_TRUE(seen.insert(id).second) << "duplicate " << id;
    }
    // No version or variant bits: those positions take many values.
    EXPECT_GT(version_digits.size(), 4u);
    EXPECT_GT(variant_digits.size(), 4u);
}

ORVEX_THREADED_TEST(Ids, UniqueAcrossManyThreads);
TEST(Ids, UniqueAcrossManyThreads) {
    constexpr int kThreads = 16;
    constexpr int kPerThread = 2000;
    std::mutex mu;
    std::set<std::string> all;
    std::set<std::string> first_of_thread;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread generates its ids without holding the lock, so the threads draw at the same
        // time; only the merge into the shared sets runs under mu.
        threads.emplace_back([&] {
            std::vector<std::string> mine;
            for (int i = 0; i < kPerThread; ++i) mine.push_back(GenerateId());
            std::string hex = RandomHexString(32);
            std::lock_guard<std::mutex> lock(mu);
            all.insert(mine.begin(), mine.end());
            // Ids are 36 characters with dashes and the hex strings are 32 characters without, so
            // the two kinds never collide. A size of 2 * kThreads therefore needs all 16 first ids
            // to differ and all 16 hex strings to differ.
            first_of_thread.insert(mine.front());
            first_of_thread.insert(hex);
        });
    }
    for (auto& t : threads) t.join();
    // 16 threads times 2000 ids each must give 32000 distinct ids.
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
    // Each thread's engine starts from its own seed.
    EXPECT_EQ(first_of_thread.size(), static_cast<size_t>(2 * kThreads));
}

TEST(Ids, RandomHexStringLengthsAndAlphabet) {
    // Includes n = 0, which must give an empty string.
    for (size_t n : {0u, 1u, 8u, 16u, 32u}) {
        const std::string hex = RandomHexString(n);
        EXPECT_EQ(hex.size(), n);
        for (char c : hex) EXPECT_TRUE(IsLowerHex(c)) << hex;
    }
    const std::string long_hex = RandomHexString(4096);
    // 4096 characters must use all 16 hex digits; a generator that only produced some of them
    // would fail here.
    EXPECT_EQ(std::set<char>(long_hex.begin(), long_hex.end()).size(), 16u);
    EXPECT_NE(RandomHexString(32), RandomHexString(32));
}

// Two processes forked from one state draw apart from it and from each
// other: the same draws would give them the same temporary file names and
// ids (a writer killed mid-save then kept its sibling from saving).
TEST(Ids, ForkedProcessesDrawTheirOwn) {
    // Joins an id, 32 hex digits and a decimal RandomUint32, so one comparison covers all three
    // generators. It is drawn before any fork.
    const std::string parent_first = GenerateId() + RandomHexString(32) + std::to_string(RandomUint32());
    std::vector<std::string> draws;
    for (int child = 0; child < 2; ++child) {
        int out[2];
        // One pipe per child: the child writes its draws, and the parent reads until end of file.
        ASSERT_EQ(::pipe(out), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child leaves through _exit, which skips atexit handlers and stdio flushing inherited
        // from the test process; the exit code reports whether the whole string was written.
        if (pid == 0) {
            const std::string mine = GenerateId() + RandomHexString(32) + std::to_string(RandomUint32());
            const bool sent = ::write(out[1], mine.data(), mine.size()) == static_cast<ssize_t>(mine.size());
            ::_exit(sent ? 0 : 1);
        }
        ::close(out[1]);
        std::string got;
        char buffer[256];
        // Appends chunks until read returns 0 at end of file, or -1 on error.
        for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<size_t>(n));
        ::close(out[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        draws.push_back(got);
    }
    // Drawn after both forks; it must differ from each child's draws and from the parent's own
    // earlier draw.
    const std::string parent_next = GenerateId() + RandomHexString(32) + std::to_string(RandomUint32());
    EXPECT_NE(draws[0], draws[1]);
    EXPECT_NE(draws[0], parent_next);
    EXPECT_NE(draws[1], parent_next);
    EXPECT_NE(parent_first, parent_next);
}

// ---------------------------------------------------------------------------
// Base64, checked against the system's base64 tool

TEST(Base64, MatchesBase64Tool) {
    std::string all_bytes;
    // Every byte value from 0 to 255, once each.
    for (int i = 0; i < 256; ++i) all_bytes.push_back(static_cast<char>(i));
    std::string long_text;
    // Takes the low byte of i * 7919 for a varied byte pattern; for example, i = 1 gives 7919 &
    // 0xFF = 239.
    for (int i = 0; i < 1000; ++i) long_text.push_back(static_cast<char>((i * 7919) & 0xFF));
    // The lengths 0 to 6 of the short inputs cover all three remainders of length modulo 3, so
    // every padding case is checked.
    const std::vector<std::string> inputs = {
        "", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\0\0", 3),
        Bytes({0xFF, 0xFE, 0xFD}), "\xE4\xB8\xAD\xE6\x96\x87", all_bytes, long_text,
    };
    TempDir dir;
    for (size_t i = 0; i < inputs.size(); ++i) {
        const auto file = dir.path() / ("in" + std::to_string(i));
        std::ofstream(file, std::ios::binary) << inputs[i];
        // -w0 turns off line wrapping in the base64 tool, so its output is one unbroken line
        // comparable with Base64Encode.
        const auto run = test::RunAndCapture({"base64", "-w0", file.string()});
        ASSERT_TRUE(run.started);
        ASSERT_EQ(run.exit_code, 0);
        EXPECT_EQ(Base64Encode(inputs[i]), run.output) << "input #" << i;
    }
    // The long input crosses the 64-column line length of the plain filter.
    EXPECT_EQ(Base64Encode(long_text).find('\n'), std::string::npos);
}

// ---------------------------------------------------------------------------
// Trimming and dates

TEST(TrimWhitespace, Cases) {
    // Only the ASCII space, \t, \n, \r, \v and \f are stripped. The UTF-8 no-break space (C2 A0)
    // and a leading NUL byte are kept.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {" \t \t ", ""},
        {"abc", "abc"},
        {"  a b  ", "a b"},
        {"\n\r\v\f\tx\t\f\v\r\n", "x"},
        {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // non-ASCII bytes stay
        {std::string("\0x", 2), std::string("\0x", 2)},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(TrimWhitespace(in), want) << "[" << in << "]";
}

TEST(ParseDate, Cases) {
    // Results are milliseconds since the epoch at UTC midnight, and 0 marks a rejected input. Only
    // the first 10 characters are read: 2000-01-01 gives 946684800 seconds times 1000. Month 13,
    // month 00 and day 00 are rejected, yet February 30 rolls over to the same value as March 1.
    const std::vector<std::pair<std::string, int64_t>> cases = {
        {"2024-02-30", 1709251200000},            // normalised into March 1
        {"2024-05-01T10:00:00", 1714521600000},   // time part ignored
        {"2000-01-01", 946684800000},
        {"2024-03-01 junk", 1709251200000},
        {"2024-5-1", 0},                          // shorter than 10
        {"", 0},
        {"abcdefghij", 0},
        {"2024/05/01", 0},
        {"2024-13-01", 0},
        {"2024-00-10", 0},
        {"2024-01-00", 0},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(ParseDate(in), want) << in;
}

TEST(FormatCurrentDateTime, EnglishNamesAndStandardBias) {
    // Each pair is a POSIX TZ string and the suffix it must produce. The suffix follows the zone's
    // standard offset in whole hours only.
    const std::vector<std::pair<std::string, std::string>> zones = {
        {"UTC0", "GMT+0"},
        {"<+08>-8", "GMT+8"},
        {"EST5EDT,M3.2.0,M11.1.0", "GMT-5"},  // daylight saving not applied
        {"<+0530>-5:30", "GMT+5"},           // minutes dropped
    };
    const std::set<std::string> weekdays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                            "Thursday", "Friday", "Saturday"};
    const std::set<std::string> months = {"January", "February", "March",     "April",
                                          "May",     "June",     "July",      "August",
                                          "September", "October", "November", "December"};
    for (const auto& [tz, suffix] : zones) {
        ScopedEnv env;
        env.Set("TZ", tz);
        // tzset makes the C library reread TZ before FormatCurrentDateTime runs.
        tzset();
        const std::string text = FormatCurrentDateTime();
        SCOPED_TRACE(tz + " -> " + text);
        // "<Weekday>, <Month> DD, YYYY at HH:MM:SS GMT<sign><hours>"
        const size_t comma = text.find(", ");
        ASSERT_NE(comma, std::string::npos);
        EXPECT_TRUE(weekdays.count(text.substr(0, comma)));
        const size_t month_end = text.find(' ', comma + 2);
        ASSERT_NE(month_end, std::string::npos);
        EXPECT_TRUE(months.count(text.substr(comma + 2, month_end - comma - 2)));
        // The rest has a fixed layout, for example "01, 2024 at 10:00:00 GMT+8": day at 0 to 1, ",
        // " at 2, year at 4 to 7, " at " at 8, the time colons at 14 and 17, and the suffix from
        // 20. With "GMT+0" the rest is 26 characters long.
        const std::string rest = text.substr(month_end + 1);
        ASSERT_GE(rest.size(), 25u);
        EXPECT_EQ(rest.substr(2, 2), ", ");
        EXPECT_EQ(rest.substr(8, 4), " at ");
        EXPECT_EQ(rest[14], ':');
        EXPECT_EQ(rest[17], ':');
        EXPECT_EQ(rest.substr(20), " " + suffix);
    }
    // Once the last ScopedEnv of the loop is gone, this makes the C library reread TZ.
    tzset();
}

// ---------------------------------------------------------------------------
// Text decoding

TEST(DecodeTextToUtf8, ByteOrderMarksAndBrokenInput) {
    // The UTF-8 encoding of U+FFFD, the replacement character.
    const std::string fffd = "\xEF\xBF\xBD";
    const std::string grin = "\xF0\x9F\x98\x80";  // U+1F600
    // EF BB BF is stripped without checking what follows. FF FE means UTF-16 LE and FE FF means
    // UTF-16 BE, but FF FE 00 00 is taken as UTF-32 LE first, and 00 00 FE FF as UTF-32 BE. For
    // example, FE FF D8 3D DE 00 is a surrogate pair that decodes to U+1F600. Input with no mark
    // comes back unchanged, even when it is invalid.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {Bytes({0xEF, 0xBB, 0xBF, 'a', 'b', 'c'}), "abc"},
        {Bytes({0xEF, 0xBB, 0xBF, 0xFF}), "\xFF"},  // UTF-8 after its mark is not checked
        {Bytes({0xFF, 0xFE, 0x41, 0x00, 0x42, 0x00}), "AB"},
        {Bytes({0xFE, 0xFF, 0xD8, 0x3D, 0xDE, 0x00}), grin},
        {Bytes({0xFF, 0xFE, 0x3D, 0xD8, 0x00, 0xDE}), grin},
        {Bytes({0xFF, 0xFE, 0x41, 0x00, 0x42}), "A" + fffd},      // odd trailing byte
        {Bytes({0xFF, 0xFE}), ""},
        {Bytes({0xFF, 0xFE, 0x3D, 0xD8, 0x41, 0x00}), fffd + "A"},  // high without low
        {Bytes({0xFF, 0xFE, 0x00, 0xDE, 0x41, 0x00}), fffd + "A"},  // lone low
        {Bytes({0xFF, 0xFE, 0x3D, 0xD8}), fffd},                    // high at the end
        {Bytes({0xFF, 0xFE, 0xE9, 0x00, 0x2C, 0x4E}), "\xC3\xA9\xE4\xB8\xAC"},
        {Bytes({0xFF, 0xFE, 0x00, 0x00, 0x00, 0xF6, 0x01, 0x00}), grin},  // UTF-32 LE
        {Bytes({0x00, 0x00, 0xFE, 0xFF, 0x00, 0x01, 0xF6, 0x00, 0x00, 0x00, 0x00, 0x41}),
         grin + "A"},                                                      // UTF-32 BE
        {Bytes({0xFF, 0xFE, 0x00, 0x00, 0x00, 0xD8, 0x00, 0x00}), fffd},  // surrogate value
        {Bytes({0xFF, 0xFE, 0x00, 0x00, 0x00, 0x00, 0x11, 0x00}), fffd},  // above U+10FFFF
        {Bytes({0xFF, 0xFE, 0x00, 0x00, 0x41, 0x00, 0x00, 0x00, 0x42}), "A" + fffd},
        {"plain \xFF\xC3 bytes", "plain \xFF\xC3 bytes"},  // no mark: unchanged
        {"", ""},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(DecodeTextToUtf8(cases[i].first), cases[i].second) << "case #" << i;
    }
}

// The last text uses an explicit length of 10 so the embedded NUL is part of the round trip rather
// than the end of the string.
TEST(TextEncoding, Utf16RoundTrips) {
    const std::vector<std::string> texts = {
        "", "plain ascii", "caf\xC3\xA9", "\xE4\xB8\xAD\xE6\x96\x87", "\xF0\x9F\x98\x80 grin",
        "\xF4\x8F\xBF\xBF",  // U+10FFFF
        std::string("nul\0inside", 10),
    };
    for (const auto& text : texts) {
        EXPECT_EQ(WideToUtf8(Utf8ToWide(text)), text);
        EXPECT_TRUE(IsValidUtf8(text));
    }
    // U+1F600 lies above U+FFFF, so it becomes the surrogate pair D83D DE00.
    EXPECT_EQ(Utf8ToWide("\xF0\x9F\x98\x80"), std::u16string(u"\xD83D\xDE00"));
    EXPECT_EQ(Utf8ToWide("a\xC3\xA9"), std::u16string(u"a\u00E9"));
}

// C0 can never start a sequence, so C0 AF gives two replacements. ED allows only 80 to 9F after
// it, and F4 only 80 to 8F, so every byte of those sequences is replaced on its own. F0 9F 98 is a
// truncated but valid prefix and gives one replacement.
TEST(TextEncoding, InvalidSequencesBecomeReplacementCharacters) {
    const std::string fffd = "\xEF\xBF\xBD";
    // Each maximal broken subsequence is one U+FFFD.
    const std::vector<std::pair<std::string, std::string>> utf8_cases = {
        {"\xC3", fffd},
        {"a\xE2\x82", "a" + fffd},
        {"\xE2\x82" "b", fffd + "b"},
        {"\xC0\xAF", fffd + fffd},               // overlong
        {"\xED\xA0\x80", fffd + fffd + fffd},    // encoded surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
        {"\xF0\x9F\x98", fffd},
        {"\x80x", fffd + "x"},
        {"\xFE\xFF", fffd + fffd},
    };
    for (const auto& [in, want] : utf8_cases) {
        EXPECT_EQ(WideToUtf8(Utf8ToWide(in)), want);
        EXPECT_FALSE(IsValidUtf8(in));
    }
    // Each lone surrogate gives one U+FFFD, and a low surrogate placed before a high one gives
    // two.
    const std::vector<std::pair<std::u16string, std::string>> utf16_cases = {
        {u"\xD83D", fffd},
        {u"\xDE00" "a", fffd + "a"},
        {u"\xD83D" "a", fffd + "a"},
        {u"\xDE00\xD83D", fffd + fffd},
    };
    for (const auto& [in, want] : utf16_cases) EXPECT_EQ(WideToUtf8(in), want);
}

TEST(TextEncoding, Windows1252) {
    // 0x80 is the euro sign and 0x93 and 0x94 are curly quotes. The unassigned bytes 81, 8D, 8F,
    // 90 and 9D map to the control characters with the same numbers, encoded as C2 xx, and 0x9F
    // becomes U+0178 (C5 B8).
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "plain"},
        {"\x80", "\xE2\x82\xAC"},                 // euro sign
        {"caf\xE9", "caf\xC3\xA9"},
        {"\x93q\x94", "\xE2\x80\x9Cq\xE2\x80\x9D"},  // curly quotes
        {"\x81\x8D\x8F\x90\x9D", "\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D"},
        {"\x9F\xFF", "\xC5\xB8\xC3\xBF"},
    };
    for (const auto& [in, want] : cases) {
        const std::string out = DecodeWindows1252(in);
        EXPECT_EQ(out, want);
        EXPECT_TRUE(IsValidUtf8(out));
    }
}

// Outside text: UTF-8 as it is, else the whole text as Windows-1252; a
// document's byte-order mark decides first.
TEST(TextEncoding, OutsideTextIsUtf8ElseWindows1252) {
    // Each fixture must decode to the same text through both entry points.
    for (const test::NonUtf8Text& text : test::NonUtf8Texts()) {
        EXPECT_EQ(Utf8OrWindows1252(text.bytes), text.decoded) << text.name;
        EXPECT_EQ(DecodeDocumentText(text.bytes), text.decoded) << text.name;
    }
    // In the third case, C3 A9 is valid but the lone E9 is not, so all three bytes go through the
    // code page: C3 becomes C3 83, A9 becomes C2 A9 and E9 becomes C3 A9.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"h\xC3\xA9 \xE2\x82\xAC", "h\xC3\xA9 \xE2\x82\xAC"},  // UTF-8 stays
        {"\xC3\xA9\xE9", "\xC3\x83\xC2\xA9\xC3\xA9"},          // one bad byte: the whole text is the code page
        {std::string("a\0\xFF", 3), std::string("a\0\xC3\xBF", 4)},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(Utf8OrWindows1252(in), want);
    // A byte-order mark first; whatever follows a UTF-8 mark is still checked.
    EXPECT_EQ(DecodeDocumentText(Bytes({0xEF, 0xBB, 0xBF, 'c', 'a', 'f', 0xE9})), "caf\xC3\xA9");
    EXPECT_EQ(DecodeDocumentText(Bytes({0xFF, 0xFE, 0xE9, 0x00})), "\xC3\xA9");
    // Without mark handling, FF FE E9 00 is invalid UTF-8, so each byte is mapped: FF to C3 BF, FE
    // to C3 BE, E9 to C3 A9, and the NUL is kept. The explicit length of 7 keeps that NUL.
    EXPECT_EQ(Utf8OrWindows1252(Bytes({0xFF, 0xFE, 0xE9, 0x00})), std::string("\xC3\xBF\xC3\xBE\xC3\xA9\0", 7));
}

TEST(TextEncoding, EscapedForLogKeepsOneQuietLine) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"rm -r /tmp/x", "rm -r /tmp/x"},
        {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},           // letters stay
        {"a\nb\r\x1b[2Jc\x7f", "a\\x0ab\\x0d\\x1b[2Jc\\x7f"},              // C0 and DEL
        {"\xC2\x9B" "31m\xC2\x85", "\\u009b31m\\u0085"},                        // C1: CSI, NEL
        {"x\xE2\x80\xAE" "cod.exe\xE2\x80\xA8y", "x\\u202ecod.exe\\u2028y"},  // bidi, separator
        {"\xD8\x9C\xE2\x81\xA6", "\\u061c\\u2066"},
        {"a\\x0a", "a\\\\x0a"},                                                  // a backslash is doubled
        {"\xFF\xC3", "\\xff\\xc3"},                                              // not UTF-8
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(EscapedForLog(in), want) << in;
    // Bounded, cut on a character boundary.
    EXPECT_EQ(EscapedForLog("ab\xC3\xA9z", 3), "ab... (3 more bytes)");
}

// ---------------------------------------------------------------------------
// Home directory

TEST(HomeDirectory, ResolutionOrder) {
    // A 260-character value is passed over: in case 4 USERPROFILE falls through to HOMEDRIVE plus
    // HOMEPATH, and in case 6 HOMEPATH falls through to HOME.
    const std::string long_value(260, 'x');
    struct Case {
        std::optional<std::string> userprofile, homedrive, homepath, home;
        std::string want;  // empty: the password database's entry
    };
    // The cases show this order: a usable USERPROFILE, then HOMEDRIVE joined with HOMEPATH when
    // both are usable, then a non-empty HOME, then the password database. An empty USERPROFILE or
    // HOME counts as absent.
    const std::vector<Case> cases = {
        {"/profile", "C:", "\\Users\\u", "/home/h", "/profile"},
        {std::nullopt, "C:", "\\Users\\u", "/home/h", "C:\\Users\\u"},
        {"", "C:", "\\Users\\u", std::nullopt, "C:\\Users\\u"},
        {long_value, "D:", "\\d", "/home/h", "D:\\d"},
        {std::nullopt, "C:", std::nullopt, "/home/h", "/home/h"},
        {std::nullopt, "C:", long_value, "/home/h", "/home/h"},
        {std::nullopt, std::nullopt, std::nullopt, "/home/h", "/home/h"},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, ""},
        {std::nullopt, std::nullopt, std::nullopt, "", ""},
    };
    // getpwuid can return null, and pw_dir can be null too; either way db_home stays empty.
    const passwd* pw = getpwuid(getuid());
    const std::string db_home = pw && pw->pw_dir ? pw->pw_dir : "";
    for (size_t i = 0; i < cases.size(); ++i) {
        ScopedEnv env;
        env.Set("USERPROFILE", cases[i].userprofile);
        env.Set("HOMEDRIVE", cases[i].homedrive);
        env.Set("HOMEPATH", cases[i].homepath);
        env.Set("HOME", cases[i].home);
        const std::string want = cases[i].want.empty() ? db_home : cases[i].want;
        EXPECT_EQ(GetHomeDirectory(), want) << "case #" << i;
        // No case may resolve to a bare drive root, for example from HOMEDRIVE when HOMEPATH is
        // missing.
        EXPECT_NE(GetHomeDirectory(), "C:\\");
    }
}

TEST(HomeDirectory, ExpandHomePath) {
    ScopedEnv env;
    env.Set("USERPROFILE", "C:\\Users\\u");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"~/skills", "C:\\Users\\u/skills"},
        {"~/", "C:\\Users\\u/"},
        {"~\\skills", "~\\skills"},
        {"~", "~"},
        {"~user/x", "~user/x"},
        {"/abs/~/x", "/abs/~/x"},
        {"", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(ExpandHomePath(in), want) << in;
}

TEST(NowMillis, FollowsSystemClock) {
    // time() truncates to whole seconds, so the lower bound is rounded down and the upper bound
    // adds one second, so that any millisecond within the current second still passes.
    const int64_t before = static_cast<int64_t>(std::time(nullptr)) * 1000;
    const int64_t now = NowMillis();
    const int64_t after = (static_cast<int64_t>(std::time(nullptr)) + 1) * 1000;
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
}

}  // namespace
}  // namespace orvex
