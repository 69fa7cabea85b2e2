// The older library's five-field cron expressions: the parser (which may only
// fail with its two errors) and the fast next-run search, in zones with odd
// daylight-saving rules. Input: one byte for the zone, five bytes for the
// start time, then the expression.
//
// Every answer lies after the start; a real answer matches every field in
// local time; and when it is near, the minute-by-minute walk that the search
// stands for gives the same time.
#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#include "fuzz_support.h"
#include "legacy/cron_expression.h"

namespace {

using Clock = std::chrono::system_clock;

const char* const kZones[] = {
    "UTC0",
    "EST5EDT,M3.2.0,M11.1.0",
    "IST-5:30",
    "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0",
    "<-03>3<-02>,M10.3.0/0,M2.3.0/0",
};

bool InList(const std::vector<int>& list, int value) {
    if (list.empty()) return true;
    for (int v : list) {
        if (v == value) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // 0 .. 2^32 seconds: 1970 to 2106.
    const auto input = orvex::fuzz::ReadScheduleInput(data, size, kZones, 32);
    if (!input) return 0;
    const int64_t after = input->after;
    const std::string& text = input->text;

    std::optional<orvex::legacy::CronExpression> expr;
    try {
        expr.emplace(text);
    } catch (const std::invalid_argument& e) {
        FUZZ_CHECK(std::string(e.what()) == "invalid stoi argument");
        return 0;
    } catch (const std::out_of_range& e) {
        FUZZ_CHECK(std::string(e.what()) == "stoi argument out of range");
        return 0;
    }
    const Clock::time_point start{std::chrono::seconds(after)};
    bool fallback = false;
    const Clock::time_point next = expr->NextRun(start, &fallback);
    FUZZ_CHECK(next > start);
    if (fallback) {
        FUZZ_CHECK(next == start + std::chrono::hours(1));
        return 0;
    }
    const time_t t = Clock::to_time_t(next);
    struct tm local {};
    FUZZ_CHECK(::localtime_r(&t, &local) != nullptr);
    FUZZ_CHECK(local.tm_sec == 0);
    FUZZ_CHECK(InList(expr->minute(), local.tm_min) && InList(expr->hour(), local.tm_hour) &&
               InList(expr->day(), local.tm_mday) && InList(expr->month(), local.tm_mon + 1) &&
               InList(expr->weekday(), local.tm_wday));
    if (next - start <= std::chrono::hours(24 * 40)) FUZZ_CHECK(expr->NextRunByMinuteWalk(start) == next);
    return 0;
}
