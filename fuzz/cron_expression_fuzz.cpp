// Cron expressions as the automation scheduler reads them (five fields get a
// leading "0 ") and the search for the next run, in one of a few time zones
// with odd daylight-saving rules. Input: one byte for the zone, five bytes
// for the start time, then the expression.
//
// In UTC the answer is checked outright: it matches every field, and no
// earlier second after the start does (looked at when the gap is short).
#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "automation/automation_scheduler.h"
#include "automation/cron_expression.h"
#include "fuzz_support.h"

namespace {

// POSIX zone rules, so no zone database is needed: UTC; New York; Berlin;
// Lord Howe (half-hour change); Chatham (UTC+12:45); one with changes at
// negative hours; and one south of the equator with changes at midnight.
const char* const kZones[] = {
    "UTC0",
    "EST5EDT,M3.2.0,M11.1.0",
    "CET-1CEST,M3.5.0,M10.5.0/3",
    "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0",
    "<+1245>-12:45<+1345>,M9.5.0/2:45,M4.1.0/3:45",
    "<-02>2<-01>,M3.5.0/-1,M10.5.0/0",
    "<-03>3<-02>,M10.3.0/0,M2.3.0/0",
};

bool MatchesUtc(const orvex::CronExpression& expr, int64_t instant) {
    const time_t t = static_cast<time_t>(instant);
    struct tm utc {};
    FUZZ_CHECK(::gmtime_r(&t, &utc) != nullptr);
    return expr.MatchesSecond(utc.tm_sec) && expr.MatchesMinute(utc.tm_min) && expr.MatchesHour(utc.tm_hour) &&
           expr.MatchesDayOfMonth(utc.tm_mday) && expr.MatchesMonth(utc.tm_mon + 1) &&
           expr.MatchesDayOfWeek(utc.tm_wday);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // 0 .. 2^33 seconds: 1970 to the year 2242.
    const auto input = orvex::fuzz::ReadScheduleInput(data, size, kZones, 33);
    if (!input) return 0;
    const size_t zone = input->zone;
    const int64_t after = input->after;
    const std::string& text = input->text;

    std::optional<orvex::CronExpression> expr;
    try {
        expr = orvex::CronExpression::Parse(orvex::AutomationScheduler::normalize_cron_expression(text));
    } catch (const orvex::CronParseError&) {
        return 0;  // the only failure the scheduler expects
    }
    const std::optional<int64_t> next = expr->NextAfter(after);
    if (!next) return 0;
    FUZZ_CHECK(*next > after);
    if (zone == 0) {
        FUZZ_CHECK(MatchesUtc(*expr, *next));
        if (*next - after <= 20000) {
            for (int64_t t = after + 1; t < *next; ++t) FUZZ_CHECK(!MatchesUtc(*expr, t));
        }
    }
    return 0;
}
