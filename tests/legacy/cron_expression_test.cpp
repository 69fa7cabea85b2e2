/*
 * Checks CronExpression's next-run search in several process time zones, set through
 * ScopedTimeZone, against fixed worked examples and daylight-saving edges. Each answer of the fast
 * NextRun is also checked against NextRunByMinuteWalk, which steps minute by minute through
 * mktime. When nothing matches, both return t plus one hour and raise the fallback flag, and both
 * must agree on that flag too. Field parsing and the std::stoi error texts are pinned down
 * separately. A final cross-check runs the croner package through node on random expressions in
 * the subset both read alike.
 */
#include "legacy/cron_expression.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "support/child_capture.h"
#include "support/node_peer.h"
#include "support/scoped_time_zone.h"
#include "support/temp_dir.h"

namespace orvex::legacy {
namespace {

using Clock = std::chrono::system_clock;
using test::ScopedTimeZone;
using test::UtcText;

// "YYYY-MM-DD HH:MM:SS" in the current zone (mktime picks the offset).
int64_t Local(const std::string& text) {
    // Returns -1 when the text does not parse; every caller here passes well-formed text.
    struct tm tm {};
    if (::strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm) == nullptr) return -1;
    // -1 lets mktime choose standard or summer time; the zero from the initializer would claim
    // standard time and shift summer dates by an hour.
    tm.tm_isdst = -1;
    return static_cast<int64_t>(::mktime(&tm));
}

// %Z is part of the text, so two instants with the same wall-clock time in a repeated hour (01:30
// EDT and 01:30 EST) compare as different.
std::string LocalText(int64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm tm {};
    ::localtime_r(&t, &tm);
    char buffer[40];
    ::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S %Z", &tm);
    return buffer;
}

Clock::time_point At(int64_t seconds) { return Clock::time_point(std::chrono::seconds(seconds)); }
int64_t Seconds(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// ---- worked examples in three zones ---------------------------------------

struct Zone {
    const char* name;
    const char* tz;
};

class CronExpressionZones : public ::testing::TestWithParam<Zone> {
protected:
    // The zone is set per parameter in SetUp and held until teardown, so every case of the test
    // runs under it.
    void SetUp() override { zone_ = std::make_unique<ScopedTimeZone>(GetParam().tz); }
    std::unique_ptr<ScopedTimeZone> zone_;
};

TEST_P(CronExpressionZones, WorkedExamples) {
    struct Case {
        std::string expression;
        std::string start;     // local
        std::string expected;  // local, or "+1h": the fallback, t + 3600 s
    };
    // t falls on a Tuesday.
    const std::string t = "2026-03-10 14:37:25";
    const std::vector<Case> cases = {
        {"*/15 9-17 * * 1-5", t, "2026-03-10 14:45:00"},
        {"*/15 9-17 * * 1-5", "2026-03-13 17:50:00", "2026-03-16 09:00:00"},
        {"0 12 13 * 5", t, "2026-03-13 12:00:00"},
        {"30 8 1 * 1", t, "2026-06-01 08:30:00"},
        {"5", t, "2026-03-10 15:05:00"},
        {"", t, "2026-03-10 14:38:00"},
        {"*/0 * * * *", t, "2026-03-10 14:38:00"},
        {"70-80 * * * *", t, "2026-03-10 14:38:00"},
        {"5-3 * * * *", t, "2026-03-10 14:38:00"},
        {"5--1 * * * *", t, "2026-03-10 14:38:00"},
        {"*/5,10 * * * *", t, "2026-03-10 14:40:00"},
        {"1-5/2 * * * *", t, "2026-03-10 15:01:00"},
        {"1, * * * *", t, "2026-03-10 15:01:00"},
        {"*/2 * */2 * *", t, "2026-03-11 00:00:00"},
        {"0-5 0 0-3 * *", t, "2026-04-01 00:00:00"},
        {"60 * * * *", t, "+1h"},
        {"0 9 * * 7", t, "+1h"},
        {"0 0 31 4 *", t, "+1h"},
        {"0 0 29 2 *", "2026-03-01 00:00:00", "+1h"},
        {"0 0 29 2 *", "2027-03-01 00:00:00", "2028-02-29 00:00:00"},
        {"0 9 * * 1 2026", t, "2026-03-16 09:00:00"},
        {"  0\t9\n* * 1  ", t, "2026-03-16 09:00:00"},
        {"38 14 * * *", "2026-03-10 14:38:00", "2026-03-11 14:38:00"},  // never t's own minute
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("'" + c.expression + "' after " + c.start);
        const int64_t start = Local(c.start);
        // A fallback case expects exactly start + 3600 s, with no rounding to a minute.
        const int64_t expected = c.expected == "+1h" ? start + 3600 : Local(c.expected);
        const CronExpression expression(c.expression);
        bool fallback = false;
        const int64_t fast = Seconds(expression.NextRun(At(start), &fallback));
        EXPECT_EQ(LocalText(fast), LocalText(expected));
        EXPECT_EQ(fallback, c.expected == "+1h");
        bool walk_fallback = false;
        // The walk must give the same instant and the same fallback flag as the fast search for
        // every case.
        EXPECT_EQ(LocalText(Seconds(expression.NextRunByMinuteWalk(At(start), &walk_fallback))), LocalText(fast));
        EXPECT_EQ(walk_fallback, fallback);
    }
}

// UTC, a fixed +5:30 offset (the POSIX string's sign is inverted), and a POSIX rule string with US
// summer time.
INSTANTIATE_TEST_SUITE_P(Zones, CronExpressionZones,
                         ::testing::Values(Zone{"Utc", "UTC0"}, Zone{"PlusFiveThirty", "IST-5:30"},
                                           Zone{"NewYorkRules", "EST5EDT,M3.2.0,M11.1.0"}),
                         [](const ::testing::TestParamInfo<Zone>& info) { return std::string(info.param.name); });

// The fallback adds one hour to t itself, keeping its 250 ms, rather than to the start of a
// minute.
TEST(CronExpression, FallbackKeepsTheFractionOfT) {
    ScopedTimeZone zone("UTC0");
    const Clock::time_point t = At(Local("2026-03-10 14:37:25")) + std::chrono::milliseconds(250);
    EXPECT_EQ(CronExpression("60 * * * *").NextRun(t), t + std::chrono::hours(1));
    EXPECT_EQ(CronExpression("60 * * * *").NextRunByMinuteWalk(t), t + std::chrono::hours(1));
}

// Both changes of a zone with daylight-saving time, as the walk through
// mktime settles them: a local time that does not exist is never reached, one
// that exists twice can match twice.
TEST(CronExpression, AroundDaylightSavingChanges) {
    ScopedTimeZone zone("EST5EDT,M3.2.0,M11.1.0");
    struct Case {
        std::string expression;
        int64_t start;     // UTC
        int64_t expected;  // UTC
    };
    using test::Utc;
    // Tracing the first case: 05:00Z is 00:00 EST on 2026-03-08. 02:30 does not exist that day, so
    // the next match is 02:30 EDT on the 9th, which is 06:30Z. In the last case, 05:10Z is 01:10
    // EDT on 2026-11-01; 02:00 EDT never comes because clocks go back to 01:00, so the match is
    // 02:00 EST, 07:00Z.
    const std::vector<Case> cases = {
        // 2026-03-08: 02:00 EST becomes 03:00 EDT; 02:30 that day does not exist.
        {"30 2 * * *", Utc("2026-03-08T05:00:00Z"), Utc("2026-03-09T06:30:00Z")},
        {"0 3 * * *", Utc("2026-03-08T06:30:00Z"), Utc("2026-03-08T07:00:00Z")},
        {"* * * * *", Utc("2026-03-08T06:59:10Z"), Utc("2026-03-08T07:00:00Z")},  // 01:59 EST -> 03:00 EDT
        // 2026-11-01: 02:00 EDT becomes 01:00 EST; 01:30 happens twice.
        {"30 1 * * *", Utc("2026-11-01T04:00:00Z"), Utc("2026-11-01T05:30:00Z")},  // 01:30 EDT
        {"30 1 * * *", Utc("2026-11-01T05:45:00Z"), Utc("2026-11-01T06:30:00Z")},  // then 01:30 EST
        {"30 1 * * *", Utc("2026-11-01T06:45:00Z"), Utc("2026-11-02T06:30:00Z")},
        {"0 2 * * *", Utc("2026-11-01T05:10:00Z"), Utc("2026-11-01T07:00:00Z")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("'" + c.expression + "' after " + UtcText(c.start));
        const CronExpression expression(c.expression);
        EXPECT_EQ(UtcText(Seconds(expression.NextRun(At(c.start)))), UtcText(c.expected));
        EXPECT_EQ(UtcText(Seconds(expression.NextRunByMinuteWalk(At(c.start)))), UtcText(c.expected));
    }
}

// An empty list stands for every value. Lists keep their order and repeats ("3,1,3"). A single
// value is not checked against the range (60 stays), and a range is cut at the top (57-70) but not
// at the bottom (0-3 with min 1). A step after a range is ignored (1-5/2 gives 1…5), a step after
// a single number leaves just that number (5/2 gives 5), and a negative step gives the empty list.
// std::stoi reads "+7" as 7 and stops at the first non-digit of "2x".
TEST(CronExpression, FieldLists) {
    struct Case {
        std::string text;
        int min;
        int max;
        std::vector<int> expected;
    };
    const std::vector<Case> cases = {
        {"*", 0, 59, {}},
        {"*/15", 0, 59, {0, 15, 30, 45}},
        {"*/2", 1, 31, {1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31}},
        {"*/-3", 0, 59, {}},
        {"*/5,10", 0, 12, {0, 5, 10}},
        {"5/2", 0, 59, {5}},
        {"1-5/2", 0, 59, {1, 2, 3, 4, 5}},
        {"0-3", 1, 31, {0, 1, 2, 3}},
        {"57-70", 0, 59, {57, 58, 59}},
        {"60", 0, 59, {60}},
        {"3,1,3", 0, 59, {3, 1, 3}},
        {"1,", 0, 59, {1}},
        {"+7", 0, 59, {7}},
        {"2x", 0, 59, {2}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_cron_field(c.text, c.min, c.max), c.expected) << c.text;
    }
}

// These are std::stoi's own messages, passed through unchanged: invalid_argument for text that
// starts without a digit or sign, and out_of_range for numbers beyond int, whether in a value, a
// step or a range end.
TEST(CronExpression, ErrorTexts) {
    struct Case {
        std::string expression;
        std::string error;
        bool out_of_range;
    };
    const std::vector<Case> cases = {
        {"1,,2 * * * *", "invalid stoi argument", false}, {",1 * * * *", "invalid stoi argument", false},
        {"*/ * * * *", "invalid stoi argument", false},   {"-5 * * * *", "invalid stoi argument", false},
        {"0 9 * * MON", "invalid stoi argument", false},  {"*,5 * * * *", "invalid stoi argument", false},
        {"0 9 ? * *", "invalid stoi argument", false},    {"0 9 L * *", "invalid stoi argument", false},
        {"*/x * * * *", "invalid stoi argument", false},  {"99999999999 * * * *", "stoi argument out of range", true},
        {"0 */2147483648 * * *", "stoi argument out of range", true},
        {"1-99999999999 * * * *", "stoi argument out of range", true},
    };
    for (const Case& c : cases) {
        try {
            CronExpression expression(c.expression);
            ADD_FAILURE() << "'" << c.expression << "' parsed";
        } catch (const std::out_of_range& e) {
            EXPECT_TRUE(c.out_of_range) << c.expression;
            EXPECT_STREQ(e.what(), c.error.c_str()) << c.expression;
        } catch (const std::invalid_argument& e) {
            EXPECT_FALSE(c.out_of_range) << c.expression;
            EXPECT_STREQ(e.what(), c.error.c_str()) << c.expression;
        }
    }
    // INT_MAX still fits in int, so it parses without error even though it can never match.
    EXPECT_NO_THROW(CronExpression("2147483647 0-2147483647 * * *"));
}

// ---- the fast search against the minute walk ---------------------------------

// Any text of the grammar, out-of-range values and odd forms included, with
// a lean toward expressions that match within a year (a never-matching one
// costs the walk half a million mktime calls).
std::string RandomGrammarField(std::mt19937& rng, int min, int max) {
    // Draws uniformly from the closed range [lo, hi].
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    // Three draws in ten give "*". One in ten gives a step that ranges from -1 to the span plus
    // two, so zero, negative and too-large steps all occur.
    switch (pick(0, 9)) {
        case 0:
        case 1:
        case 2: return "*";
        case 3: return "*/" + std::to_string(pick(-1, max - min + 2));
        default: break;
    }
    std::string field;
    for (int items = pick(1, 3); items > 0; --items) {
        if (!field.empty()) field += ",";
        switch (pick(0, 5)) {
            case 0: {
                const int lo = pick(min, max);
                // The range end can lie two below its start or three past max, so descending and
                // overlong ranges appear.
                field += std::to_string(lo) + "-" + std::to_string(pick(lo - 2, max + 3));
                break;
            }
            case 1: field += std::to_string(pick(min, max)) + "/" + std::to_string(pick(1, 9)); break;
            // Values reach one below min, which for day and month means 0, and in about one draw
            // in 21 one above max.
            case 2: field += std::to_string(pick(std::max(0, min - 1), max + (pick(0, 20) == 0 ? 1 : 0))); break;
            default: field += std::to_string(pick(min, max)); break;
        }
    }
    return field;
}

// Fields in order: minute, hour, day of month, month, day of week.
std::string RandomGrammarExpression(std::mt19937& rng) {
    return RandomGrammarField(rng, 0, 59) + " " + RandomGrammarField(rng, 0, 23) + " " +
           RandomGrammarField(rng, 1, 31) + " " + RandomGrammarField(rng, 1, 12) + " " +
           RandomGrammarField(rng, 0, 6);
}

// Start times spread over ten years, a third of them within two days of a
// daylight-saving change of the US rules.
int64_t RandomStart(std::mt19937& rng) {
    auto pick = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
    const int64_t year = pick(2020, 2030);
    if (pick(0, 2) == 0) {
        // The window runs 2 days before to 9 days after March 8 or November 1. That covers every
        // date the second Sunday of March and the first Sunday of November can fall on, so the
        // change day is always inside.
        const std::string change = pick(0, 1) == 0 ? "-03-08T07:00:00Z" : "-11-01T06:00:00Z";
        return test::Utc(std::to_string(year) + change) + pick(-2 * 86400, 9 * 86400);
    }
    return test::Utc(std::to_string(year) + "-01-01T00:00:00Z") + pick(0, 365LL * 86400);
}

class CronExpressionSearch : public ::testing::TestWithParam<Zone> {};

// The fixed seed makes every run draw the same expressions and start times, so a failure can be
// reproduced.
TEST_P(CronExpressionSearch, SameAnswerAsTheMinuteWalk) {
    ScopedTimeZone zone(GetParam().tz);
    std::mt19937 rng(20260310u);
    int never_matching = 0;
    for (int i = 0; i < 700; ++i) {
        const std::string text = RandomGrammarExpression(rng);
        const int64_t start = RandomStart(rng);
        const CronExpression expression(text);
        bool fast_fallback = false;
        const Clock::time_point fast = expression.NextRun(At(start), &fast_fallback);
        // Only the first two never-matching expressions are also walked; after that, the walk's
        // cost per case outweighs what it adds.
        if (fast_fallback && ++never_matching > 2) continue;  // the walk's answer costs ~0.5 s here
        bool walk_fallback = false;
        const Clock::time_point walk = expression.NextRunByMinuteWalk(At(start), &walk_fallback);
        // Local text with the zone abbreviation shows both the wall-clock time and which offset
        // applied.
        ASSERT_EQ(LocalText(Seconds(fast)), LocalText(Seconds(walk))) << "'" << text << "' after " << UtcText(start);
        ASSERT_EQ(fast_fallback, walk_fallback) << text;
    }
    // Never-matching forms the random draw rarely makes.
    for (const char* text : {"0 0 29 2 1", "0 0 31 4,6,9,11 *", "0 0 29 2 *"}) {
        for (const char* start : {"2026-03-10T14:37:25Z"}) {
            const CronExpression expression(text);
            bool fast_fallback = false;
            bool walk_fallback = false;
            const auto fast = expression.NextRun(At(test::Utc(start)), &fast_fallback);
            const auto walk = expression.NextRunByMinuteWalk(At(test::Utc(start)), &walk_fallback);
            EXPECT_EQ(LocalText(Seconds(fast)), LocalText(Seconds(walk))) << text << " after " << start;
            EXPECT_EQ(fast_fallback, walk_fallback) << text << " after " << start;
        }
    }
}

// Adds a zone whose summer shift is half an hour with half-hour offsets, and a tz database name in
// place of a POSIX rule.
INSTANTIATE_TEST_SUITE_P(Zones, CronExpressionSearch,
                         ::testing::Values(Zone{"Utc", "UTC0"}, Zone{"PlusFiveThirty", "IST-5:30"},
                                           Zone{"NewYorkRules", "EST5EDT,M3.2.0,M11.1.0"},
                                           Zone{"LordHoweRules", "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0"},
                                           Zone{"NewYorkDatabase", "America/New_York"}),
                         [](const ::testing::TestParamInfo<Zone>& info) { return std::string(info.param.name); });

// ---- against the croner package --------------------------------------------

// The subset both read alike: numbers inside the field's range, ascending
// ranges, "*/N" and lists of these; day of month and day of week both apply.
std::string CommonField(std::mt19937& rng, int min, int max) {
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    // One draw in three gives "*".
    if (pick(0, 2) == 0) return "*";
    // Steps run from 1 to half the span plus one, always valid for the field.
    if (pick(0, 4) == 0) return "*/" + std::to_string(pick(1, (max - min) / 2 + 1));
    std::string field;
    for (int items = pick(1, 3); items > 0; --items) {
        if (!field.empty()) field += ",";
        const int lo = pick(min, max);
        // Every range here is ascending and ends inside the field, which keeps within the shared
        // subset.
        field += pick(0, 2) == 0 ? std::to_string(lo) + "-" + std::to_string(pick(lo, max)) : std::to_string(lo);
    }
    return field;
}

// Writes 1000 random cases to a JSON file as [expression, start] pairs, then runs the node script
// on it. The script prints one line per case, in order: epoch seconds or "none". Each line is then
// compared with NextRun in the same zone.
void CrossCheckWithCroner(const std::string& tz, unsigned seed) {
    ORVEX_REQUIRE_NODE_PACKAGE("croner");
    ScopedTimeZone zone(tz);
    std::mt19937 rng(seed);
    std::vector<std::pair<std::string, int64_t>> cases;
    nlohmann::json input = {{"timezone", tz}, {"cases", nlohmann::json::array()}};
    for (int i = 0; i < 1000; ++i) {
        const std::string expression = CommonField(rng, 0, 59) + " " + CommonField(rng, 0, 23) + " " +
                                       CommonField(rng, 1, 31) + " " + CommonField(rng, 1, 12) + " " +
                                       CommonField(rng, 0, 6);
        const int64_t start = RandomStart(rng);
        cases.emplace_back(expression, start);
        input["cases"].push_back({expression, start});
    }
    test::TempDir dir;
    const std::filesystem::path file = dir.path() / "cases.json";
    std::ofstream(file) << input.dump();
    // The reference script of the newer cron layer answers the same question.
    const std::filesystem::path script = std::filesystem::path(ORVEX_TEST_SOURCE_DIR) / "automation/croner_next.mjs";
    // The script is started with the plain command name "node", found through PATH.
    const test::CapturedRun run = test::RunAndCapture({"node", script.string(), file.string()});
    ASSERT_TRUE(run.started);
    ASSERT_EQ(run.exit_code, 0) << run.output;
    std::istringstream lines(run.output);
    int compared = 0;
    for (const auto& [text, start] : cases) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line)) << "croner gave fewer answers than cases";
        SCOPED_TRACE("'" + text + "' after " + UtcText(start));
        bool fallback = false;
        const int64_t ours = Seconds(CronExpression(text).NextRun(At(start), &fallback));
        // When we fall back, croner may answer "none" or an instant; either way the case is not
        // counted.
        if (fallback) {
            // Nothing within a year of minutes; croner looks further.
            if (line != "none") {
                // croner's instant must lie more than 525959 minutes after start, beyond what
                // NextRun searched.
                EXPECT_GT(std::stoll(line) - start, 525959LL * 60);
            }
            continue;
        }
        ASSERT_NE(line, "none");
        EXPECT_EQ(UtcText(ours), UtcText(std::stoll(line)));
        ++compared;
    }
    // At least 800 of the 1000 cases must be compared, so a run where nearly everything falls back
    // cannot pass.
    EXPECT_GT(compared, 800);
}

TEST(CronExpression, AgreesWithCronerInUtc) { CrossCheckWithCroner("UTC", 1u); }
// A tz database name is used here, since the zone string is also handed to croner.
TEST(CronExpression, AgreesWithCronerAtPlusFiveThirty) { CrossCheckWithCroner("Asia/Kolkata", 2u); }
TEST(CronExpression, AgreesWithCronerInNewYork) { CrossCheckWithCroner("America/New_York", 3u); }

}  // namespace
}  // namespace orvex::legacy
