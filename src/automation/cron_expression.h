// Six-field cron expressions (seconds, minutes, hours, day of month, month,
// day of week) as the automation scheduler reads them, and the search for the
// next matching local time.
//
// Syntax of one field: a comma-separated list of atoms; an atom is "*", a
// number, a range "a-b" or either of those followed by "/step" ("a/step" runs
// from a to the field's maximum). Months accept JAN..DEC and days of week
// SUN..SAT (any letter case, whole atoms only); day of week runs 0..6 with 0
// for Sunday. "?" alone means "*" in the day-of-month and day-of-week fields.
// Fields are separated by runs of white space.
//
// Matching rules where cron dialects differ (we follow croncpp):
// - Day of month and day of week must both match (AND, not Vixie cron's OR).
// - The search looks no further than the fourth year after the start year;
//   an expression without a match in that span (30 February, or 29 February
//   on a weekday that will not come round in time) never matches.
// - Local time: an instant matches when the local wall-clock reading matches.
//   A wall time skipped by a forward clock change runs shifted forward by the
//   size of the change (02:30 on a spring-forward night runs at 03:30), unless
//   a real match comes sooner; a wall time repeated by a backward change
//   matches at both of its instants.
#pragma once

#include <bitset>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvex {

// A malformed expression; what() says what is wrong.
class CronParseError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The fields of an expression: the text split at runs of white space.
std::vector<std::string> SplitCronFields(const std::string& text);

class CronExpression {
  public:
    // Throws CronParseError.
    static CronExpression Parse(const std::string& text);

    // The first matching instant strictly after `after` (seconds since 1970),
    // in the process's local time zone; nothing when none lies in the search
    // span or local time cannot be computed.
    std::optional<int64_t> NextAfter(int64_t after) const;

    bool MatchesSecond(int v) const { return seconds_.test(v); }
    bool MatchesMinute(int v) const { return minutes_.test(v); }
    bool MatchesHour(int v) const { return hours_.test(v); }
    bool MatchesDayOfMonth(int v) const { return days_of_month_.test(v); }
    bool MatchesMonth(int v) const { return months_.test(v); }
    bool MatchesDayOfWeek(int v) const { return days_of_week_.test(v); }

  private:
    struct Civil;
    // The first wall-clock time at or after `from` (local seconds, counted
    // like seconds since 1970 but without any zone) that matches, bounded by
    // the year limit.
    std::optional<int64_t> next_civil_match(int64_t from, int64_t last_year) const;

    // Bit v is set when value v matches (indices are the field's own values).
    std::bitset<60> seconds_;
    std::bitset<60> minutes_;
    std::bitset<24> hours_;
    std::bitset<32> days_of_month_;  // 1..31
    std::bitset<13> months_;         // 1..12
    std::bitset<7> days_of_week_;    // 0..6, Sunday 0
};

}  // namespace orvex
