// Five-field cron expressions of the older library's cron jobs (minute, hour,
// day of month, month, day of week) in its own small syntax, evaluated in the
// machine's local time. The newer automations parse a different dialect
// (automation/cron_expression.h); the two share nothing on purpose.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace orvex::legacy {

// One field: "*", "*/N", or a comma list of numbers and "lo-hi" ranges. Single
// numbers are kept as written (a value no time has simply never matches);
// steps and ranges stop at `max`. Throws std::invalid_argument "invalid stoi
// argument" or std::out_of_range "stoi argument out of range".
std::vector<int> parse_cron_field(const std::string& text, int min, int max);

class CronExpression {
public:
    using Clock = std::chrono::system_clock;

    // Missing fields are "*", tokens after the fifth are ignored. Throws the
    // errors of parse_cron_field.
    explicit CronExpression(const std::string& text);

    // The first local minute after t's minute that matches, searched over a
    // year of minutes (525,960); when none does, t + 1 hour and *fallback is
    // set, so callers can tell a schedule that never fires from a real time.
    Clock::time_point NextRun(Clock::time_point t, bool* fallback = nullptr) const;

    // The same answer found one minute at a time through mktime, as the
    // schedule was first defined. Kept as the reference that the fast search
    // is checked against; far too slow for schedules that never match.
    Clock::time_point NextRunByMinuteWalk(Clock::time_point t, bool* fallback = nullptr) const;

    // Empty: any value.
    const std::vector<int>& minute() const { return minute_; }
    const std::vector<int>& hour() const { return hour_; }
    const std::vector<int>& day() const { return day_; }
    const std::vector<int>& month() const { return month_; }
    const std::vector<int>& weekday() const { return weekday_; }

private:
    bool matches(int minute, int hour, int day, int month, int weekday) const;

    std::vector<int> minute_;
    std::vector<int> hour_;
    std::vector<int> day_;
    std::vector<int> month_;
    std::vector<int> weekday_;
};

}  // namespace orvex::legacy
