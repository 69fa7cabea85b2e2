/*
 * Tests CronExpression parsing and next-run search, and
 * AutomationScheduler::normalize_cron_expression. Each table row is normalised, parsed and
 * searched with NextAfter under a process time zone that ScopedTimeZone sets. The tables cover
 * UTC, a half-hour offset and daylight-saving changes, and the results are compared as UTC text.
 * Malformed input must throw CronParseError with an exact message. A randomized cross-check writes
 * generated expressions and start times to a JSON file, runs a node script that uses the croner
 * package, and compares its answers line by line with NextAfter.
 */
#include "automation/cron_expression.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "automation/automation_scheduler.h"
#include "support/scoped_time_zone.h"
#include "support/child_capture.h"
#include "support/node_peer.h"
#include "support/temp_dir.h"

namespace orvex {
namespace {

using test::ScopedTimeZone;
using test::Utc;
using test::UtcText;

// One table row for ExpectNext: `after` is the exclusive start of the search, and `expected` is
// the first matching instant after it.
struct NextCase {
    const char* expression;  // six fields, or five (normalised as the scheduler does)
    const char* after;       // UTC
    const char* expected;    // UTC, or nullptr for "never"
};

void ExpectNext(const std::vector<NextCase>& cases) {
    for (const NextCase& c : cases) {
        SCOPED_TRACE(std::string(c.expression) + " after " + c.after);
        // Normalising first lets five-field rows be used, because Parse on its own rejects five
        // fields (see RejectsMalformedExpressions).
        const auto expr = CronExpression::Parse(AutomationScheduler::normalize_cron_expression(c.expression));
        const auto next = expr.NextAfter(Utc(c.after));
        // A nullptr expectation means NextAfter must find no run within its search bound.
        if (!c.expected) {
            EXPECT_FALSE(next.has_value()) << UtcText(*next);
        } else {
            // ASSERT returns from ExpectNext, so the rows after a case with no result are not
            // checked.
            ASSERT_TRUE(next.has_value());
            EXPECT_EQ(UtcText(*next), c.expected);
        }
    }
}

TEST(CronExpression, NextRunInUtc) {
    // Fields are matched against local wall time in the zone set here. The other tests change only
    // the zone and get different UTC answers.
    ScopedTimeZone tz("UTC0");
    // The search bound is the start year plus four. From 2099-03-01 it ends at 2103, and 2100 is
    // not a leap year, so there is no 29 February in range. From 2100-03-01 the bound reaches
    // 2104, which is a leap year.
    ExpectNext({
        // Five fields run at second 0.
        {"*/5 * * * *", "2024-01-01T00:00:00Z", "2024-01-01T00:05:00Z"},
        {"*/5 * * * *", "2024-01-01T00:02:30Z", "2024-01-01T00:05:00Z"},
        // 2024-01-01 is a Monday; a match at the start second is skipped.
        {"0 9 * * 1", "2024-01-01T08:59:59Z", "2024-01-01T09:00:00Z"},
        {"0 9 * * 1", "2024-01-01T09:00:00Z", "2024-01-08T09:00:00Z"},
        {"* * * * * *", "2024-01-01T23:59:59Z", "2024-01-02T00:00:00Z"},
        {"15,45 * * * * *", "2024-01-01T00:00:15Z", "2024-01-01T00:00:45Z"},
        {"0 0/20 * * * *", "2024-01-01T00:40:00Z", "2024-01-01T01:00:00Z"},
        {"0 10-50/20 * * * *", "2024-01-01T00:30:00Z", "2024-01-01T00:50:00Z"},
        {"0 0 0 1 1 *", "2099-06-01T00:00:00Z", "2100-01-01T00:00:00Z"},
        // Names in any case, "?" for a day field.
        {"0 30 8 ? * mon-fri", "2024-01-06T00:00:00Z", "2024-01-08T08:30:00Z"},
        {"0 0 0 1 jul,Dec ?", "2024-01-01T00:00:00Z", "2024-07-01T00:00:00Z"},
        {"0 0 0 1 JAN-MAR SUN", "2024-01-01T00:00:00Z", "2026-02-01T00:00:00Z"},
        // Day of month AND day of week: the next Friday the 13th.
        {"0 0 12 13 * FRI", "2024-01-01T00:00:00Z", "2024-09-13T12:00:00Z"},
        // Leap days, and the bound of the start year plus four.
        {"0 0 0 29 2 *", "2025-03-01T00:00:00Z", "2028-02-29T00:00:00Z"},
        {"0 0 0 29 2 *", "2100-03-01T00:00:00Z", "2104-02-29T00:00:00Z"},
        {"0 0 0 29 2 *", "2099-03-01T00:00:00Z", nullptr},
        {"0 0 0 30 2 *", "2024-01-01T00:00:00Z", nullptr},
        {"0 0 0 29 2 MON", "2025-01-01T00:00:00Z", nullptr},
    });
}

TEST(CronExpression, NextRunInAZoneWithAHalfHourOffset) {
    // The POSIX zone "IST-5:30" is UTC+5:30, so 09:00 local is 03:30Z.
    ScopedTimeZone tz("IST-5:30");
    ExpectNext({
        {"0 0 9 * * *", "2024-01-01T00:00:00Z", "2024-01-01T03:30:00Z"},
        {"0 0 9 * * *", "2024-01-01T03:30:00Z", "2024-01-02T03:30:00Z"},
        {"0 30 * * * *", "2024-01-01T00:10:00Z", "2024-01-01T01:00:00Z"},
        // Local midnight of the first is 18:30 UTC the day before.
        {"0 0 0 1 * *", "2024-01-15T00:00:00Z", "2024-01-31T18:30:00Z"},
        {"0 0 0 * * SUN", "2024-01-01T00:00:00Z", "2024-01-06T18:30:00Z"},
    });
}

TEST(CronExpression, NextRunAroundDaylightSavingChanges) {
    // US rules: 2024-03-10 02:00 EST -> 03:00 EDT (07:00Z);
    //           2024-11-03 02:00 EDT -> 01:00 EST (06:00Z).
    ScopedTimeZone tz("EST5EDT,M3.2.0,M11.1.0");
    ExpectNext({
        // A skipped wall time runs shifted forward by the gap.
        {"0 30 2 * * *", "2024-03-10T05:00:00Z", "2024-03-10T07:30:00Z"},
        {"0 30 2 * * *", "2024-03-10T07:30:00Z", "2024-03-11T06:30:00Z"},
        {"0 0 * * * *", "2024-03-10T06:30:00Z", "2024-03-10T07:00:00Z"},
        {"0 0 * * * *", "2024-03-10T07:00:00Z", "2024-03-10T08:00:00Z"},
        {"0 0 3 * * *", "2024-03-10T05:00:00Z", "2024-03-10T07:00:00Z"},
        // A repeated wall time matches at both instants.
        {"0 30 1 * * *", "2024-11-03T04:00:00Z", "2024-11-03T05:30:00Z"},
        {"0 30 1 * * *", "2024-11-03T05:30:00Z", "2024-11-03T06:30:00Z"},
        {"0 30 1 * * *", "2024-11-03T06:30:00Z", "2024-11-04T06:30:00Z"},
        // From late in the first pass, the second pass's earlier wall time.
        {"0 30 1 * * *", "2024-11-03T05:40:00Z", "2024-11-03T06:30:00Z"},
        {"0 0 * * * *", "2024-11-03T04:30:00Z", "2024-11-03T05:00:00Z"},
        {"0 0 * * * *", "2024-11-03T05:00:00Z", "2024-11-03T06:00:00Z"},
        {"0 0 * * * *", "2024-11-03T06:00:00Z", "2024-11-03T07:00:00Z"},
        {"0 */15 * * * *", "2024-11-03T05:50:00Z", "2024-11-03T06:00:00Z"},
        // Far from a change, the zone's plain offset.
        {"0 0 9 * * *", "2024-07-01T00:00:00Z", "2024-07-01T13:00:00Z"},
        {"0 0 9 * * *", "2024-12-01T00:00:00Z", "2024-12-01T14:00:00Z"},
    });
}

TEST(CronExpression, RejectsMalformedExpressions) {
    // Pairs of raw input and the exact what() text. Parse gets the text unnormalised, so five
    // fields fail. Month names are rejected in the day-of-week field and day names in the month
    // field. "?" is not accepted in the seconds field.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "Invalid empty cron expression"},
        {"   ", "cron expression must have six fields"},
        {"* * * * *", "cron expression must have six fields"},
        {"* * * * * * *", "cron expression must have six fields"},
        {"60 * * * * *", "Specified range exceeds maximum"},
        {"* * 24 * * *", "Specified range exceeds maximum"},
        {"* * * 0 * *", "Specified range is less than minimum"},
        {"* * * * 0 *", "Specified range is less than minimum"},
        {"* * * * * 7", "Specified range exceeds maximum"},
        {"5-3 * * * * *", "Specified range start exceeds range end"},
        {"*/0 * * * * *", "Incrementer must be a positive value"},
        {"1,2, * * * * *", "Value cannot end with comma"},
        {"1-2-3 * * * * *", "Specified range requires two fields"},
        {"1/2/3 * * * * *", "Incrementer must have two fields"},
        {"? * * * * *", "Invalid value '?'"},
        {",1 * * * * *", "Invalid value ''"},
        {"a * * * * *", "Invalid value 'a'"},
        {"* * * * FOO *", "Invalid value 'FOO'"},
        {"* * * * * MONDAY", "Invalid value 'MONDAY'"},
        {"* * * * MON *", "Invalid value 'MON'"},
        {"99999 * * * * *", "Specified range exceeds maximum"},
    };
    for (const auto& [expression, message] : cases) {
        SCOPED_TRACE(expression);
        try {
            CronExpression::Parse(expression);
            // Reached only when Parse accepts the input. Every row here must fail.
            ADD_FAILURE() << "parsed";
        } catch (const CronParseError& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

TEST(CronExpression, NormalizesOnlyFiveFieldExpressions) {
    // Only exactly five whitespace-separated fields get a leading "0 " seconds field. The original
    // whitespace, tabs and newlines included, is kept. Four, six or no fields come back unchanged.
    EXPECT_EQ(AutomationScheduler::normalize_cron_expression("*/5 * * * *"), "0 */5 * * * *");
    EXPECT_EQ(AutomationScheduler::normalize_cron_expression("*/5\t*  * *\n*"), "0 */5\t*  * *\n*");
    EXPECT_EQ(AutomationScheduler::normalize_cron_expression("1 2 3 4 5 6"), "1 2 3 4 5 6");
    EXPECT_EQ(AutomationScheduler::normalize_cron_expression(""), "");
    EXPECT_EQ(AutomationScheduler::normalize_cron_expression("* * * *"), "* * * *");
}

// ---- cross-check against the croner package ------------------------------

std::string RandomField(std::mt19937& rng, int min, int max, const std::vector<std::string>& names) {
    // Draws uniformly from [lo, hi] inclusive, using the shared generator, so one seed reproduces
    // the same expressions.
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    // croner reads a range ending in "-SUN" as ending at 7 (all week), so
    // that end stays a number.
    auto value = [&](int v, bool range_end = false) {
        // About a quarter of values are spelled as names, indexed from the field's minimum. Months
        // start at 1, so 1 picks "JAN". Days start at 0, so 0 picks "SUN".
        if (!names.empty() && pick(0, 3) == 0 && !(range_end && v == 0)) return names[static_cast<size_t>(v - min)];
        return std::to_string(v);
    };
    auto atom = [&]() -> std::string {
        // Cases 0 and the default both give a single value, so a lone value comes up two times in
        // six.
        switch (pick(0, 5)) {
            case 0: return value(pick(min, max));
            case 1: {
                const int a = pick(min, max);
                return value(a) + "-" + value(pick(a, max), true);
            }
            // The step runs from 1 to half the span plus one. For seconds (0..59) that is 59/2+1 =
            // 30.
            case 2: return "*/" + std::to_string(pick(1, (max - min) / 2 + 1));
            case 3: return std::to_string(pick(min, max)) + "/" + std::to_string(pick(1, (max - min) / 2 + 1));
            case 4: {
                const int a = pick(min, max);
                // A numeric range with its start not above its end, and a step of 1 to 5.
                return std::to_string(a) + "-" + std::to_string(pick(a, max)) + "/" + std::to_string(pick(1, 5));
            }
            default: return value(pick(min, max));
        }
    };
    // One field in three is "*". The others are one to three comma-joined atoms.
    if (pick(0, 2) == 0) return "*";
    std::string field = atom();
    for (int extra = pick(0, 2); extra > 0; --extra) field += "," + atom();
    return field;
}

std::string RandomExpression(std::mt19937& rng) {
    static const std::vector<std::string> kMonths = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                     "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
    static const std::vector<std::string> kDays = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
    // Field order is second, minute, hour, day of month, month, day of week: the six-field form
    // Parse takes. No "?" is produced.
    return RandomField(rng, 0, 59, {}) + " " + RandomField(rng, 0, 59, {}) + " " + RandomField(rng, 0, 23, {}) +
           " " + RandomField(rng, 1, 31, {}) + " " + RandomField(rng, 1, 12, kMonths) + " " +
           RandomField(rng, 0, 6, kDays);
}

// posix_tz drives our side through ScopedTimeZone, and croner_tz names the same zone for croner.
// The seed makes a failing set of cases reproducible.
void CrossCheckWithCroner(const std::string& posix_tz, const std::string& croner_tz, unsigned seed) {
    const std::filesystem::path script = std::filesystem::path(ORVEX_TEST_SOURCE_DIR) / "automation/croner_next.mjs";
    ORVEX_REQUIRE_NODE_PACKAGE("croner");
    ScopedTimeZone tz(posix_tz);
    std::mt19937 rng(seed);
    std::vector<std::pair<std::string, int64_t>> cases;
    nlohmann::json input = {{"timezone", croner_tz}, {"cases", nlohmann::json::array()}};
    // 400 cases, each with a start anywhere in 10×365×86400 = 315,360,000 seconds after
    // 2020-01-01.
    for (int i = 0; i < 400; ++i) {
        const std::string expression = RandomExpression(rng);
        const int64_t start = Utc("2020-01-01T00:00:00Z") +
                              std::uniform_int_distribution<int64_t>(0, 10LL * 365 * 86400)(rng);
        cases.emplace_back(expression, start);
        // Each case goes to the script as a two-element array of expression and start in seconds.
        input["cases"].push_back({expression, start});
    }
    test::TempDir dir;
    const std::filesystem::path file = dir.path() / "cases.json";
    // The temporary stream is flushed and closed at the end of this statement, before node reads
    // the file.
    std::ofstream(file) << input.dump();
    // The script must print one line per case, in input order: an epoch second, or "none".
    const test::CapturedRun run = test::RunAndCapture({"node", script.string(), file.string()});
    ASSERT_TRUE(run.started);
    ASSERT_EQ(run.exit_code, 0) << run.output;
    std::istringstream lines(run.output);
    int compared = 0;
    for (const auto& [expression, start] : cases) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line)) << "croner gave fewer answers than cases";
        SCOPED_TRACE(expression + " after " + UtcText(start));
        const auto ours = CronExpression::Parse(expression).NextAfter(start);
        // With no result from our bounded search, croner may still find a run. It must then lie
        // more than 3×365×86400 = 94,608,000 seconds after the start.
        if (!ours) {
            // Beyond our search bound; croner looks further.
            if (line != "none") {
                EXPECT_GT(std::stoll(line) - start, 3LL * 365 * 86400);
            }
            continue;
        }
        // When we find a run, croner must find the same instant.
        ASSERT_NE(line, "none");
        EXPECT_EQ(UtcText(*ours), UtcText(std::stoll(line)));
        ++compared;
    }
    // At least 300 of the 400 cases must actually be compared, so skipped beyond-bound cases
    // cannot empty the check.
    EXPECT_GT(compared, 300);
}

TEST(CronExpression, AgreesWithCronerInUtc) { CrossCheckWithCroner("UTC0", "UTC", 20240101u); }

TEST(CronExpression, AgreesWithCronerAtPlusFiveThirty) {
    // The POSIX zone is fixed at +5:30, and Asia/Kolkata has kept +5:30 without daylight saving
    // across the sampled years.
    CrossCheckWithCroner("IST-5:30", "Asia/Kolkata", 7u);
}

}  // namespace
}  // namespace orvex
