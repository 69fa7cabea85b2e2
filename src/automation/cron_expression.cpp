/*
 * Parses six-field cron text into one bitset per field and finds the next matching instant in the
 * process's local zone. Parse splits the text at white space, then parse_field expands each comma
 * list into set bits after range checks. NextAfter searches wall-clock time with next_civil_match,
 * which moves a Civil date-time from coarse to fine (month, day, hour, minute, second). It then
 * maps each wall-clock match to real instants using the zone offsets from localtime_r, covering
 * skipped and repeated wall times, and keeps the earliest instant at or after the start.
 */
#include "automation/cron_expression.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <vector>

#include "core/civil_date.h"

namespace orvex {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
// How many years after the start year the search may reach.
constexpr int64_t kMaxYearsAhead = 4;

const std::array<const char*, 12> kMonthNames = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                 "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
const std::array<const char*, 7> kDayNames = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

// Empty parts are kept: "1,,2" gives "1", "", "2" and "" gives one empty part. parse_value then
// rejects the empty atom as "Invalid value ''".
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t begin = 0;
    while (true) {
        const size_t end = text.find(separator, begin);
        parts.push_back(text.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
        if (end == std::string::npos) return parts;
        begin = end + 1;
    }
}

}  // namespace

std::vector<std::string> SplitCronFields(const std::string& text) {
    std::vector<std::string> tokens;
    std::string current;
    for (char c : text) {
        // Runs of any of these characters count as one separator, and leading or trailing white
        // space yields no empty field.
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            if (!current.empty()) tokens.push_back(std::move(current));
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) tokens.push_back(std::move(current));
    return tokens;
}

namespace {

// A plain decimal number, or a name when `names` is given (names[i] stands
// for i + first_name_value).
int parse_value(const std::string& token, const char* const* names, size_t name_count, int first_name_value) {
    // More than four digits are rejected before std::stoi, so it cannot overflow; four-digit
    // values fail the field's range check later.
    if (!token.empty() && std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        if (token.size() > 4) throw CronParseError("Specified range exceeds maximum");
        return std::stoi(token);
    }
    // Names must be exactly three letters; the copy is uppercased so "mon" and "Mon" match "MON".
    if (names && token.size() == 3) {
        std::string upper = token;
        for (char& c : upper) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        for (size_t i = 0; i < name_count; ++i) {
            if (upper == names[i]) return static_cast<int>(i) + first_name_value;
        }
    }
    throw CronParseError("Invalid value '" + token + "'");
}

struct FieldSpec {
    int min;
    int max;
    const char* const* names = nullptr;
    size_t name_count = 0;
};

template <size_t N>
void parse_field(const std::string& text, std::bitset<N>& bits, const FieldSpec& field) {
    // A trailing comma is caught here. An empty atom elsewhere, as in ",5" or "1,,2", fails in
    // parse_value instead.
    if (!text.empty() && text.back() == ',') throw CronParseError("Value cannot end with comma");
    auto value = [&](const std::string& token) {
        // Name offsets follow the field's minimum: months start at 1, so JAN is 1, and days of
        // week start at 0, so SUN is 0.
        return parse_value(token, field.names, field.name_count, field.min == 0 ? 0 : 1);
    };
    for (const std::string& atom : split(text, ',')) {
        const std::vector<std::string> step_parts = split(atom, '/');
        if (step_parts.size() > 2) throw CronParseError("Incrementer must have two fields");
        const std::string& base = step_parts[0];
        int first = field.min;
        int last = field.max;
        if (base != "*") {
            const std::vector<std::string> range = split(base, '-');
            if (range.size() > 2) throw CronParseError("Specified range requires two fields");
            first = value(range[0]);
            last = range.size() == 2 ? value(range[1]) : first;
        }
        // Range checks come before any step, so "70/5" in minutes fails even though a step
        // follows.
        if (first > field.max || last > field.max) throw CronParseError("Specified range exceeds maximum");
        if (first < field.min || last < field.min) throw CronParseError("Specified range is less than minimum");
        if (first > last) throw CronParseError("Specified range start exceeds range end");
        int step = 1;
        if (step_parts.size() == 2) {
            step = value(step_parts[1]);
            if (step <= 0) throw CronParseError("Incrementer must be a positive value");
            // "a/step" runs to the end of the field.
            if (base.find('-') == std::string::npos) last = field.max;
        }
        for (int v = first; v <= last; v += step) bits.set(static_cast<size_t>(v));
    }
}

// The zone's offset from UTC in seconds at an instant.
std::optional<int64_t> offset_at(int64_t instant) {
    const time_t t = static_cast<time_t>(instant);
    struct tm local {};
    // tm_gmtoff is the local offset east of UTC in seconds, e.g. 3600 for UTC+1; a failed
    // conversion makes the caller give up.
    if (localtime_r(&t, &local) == nullptr) return std::nullopt;
    return static_cast<int64_t>(local.tm_gmtoff);
}

// The first set bit at or above `from`, or -1.
template <size_t N>
int next_bit(const std::bitset<N>& bits, int from, int max) {
    for (int v = std::max(from, 0); v <= max; ++v) {
        if (bits.test(static_cast<size_t>(v))) return v;
    }
    return -1;
}

}  // namespace

struct CronExpression::Civil {
    int64_t year;
    int month, day, hour, minute, second;

    // FloorDiv keeps the time of day non-negative before 1970: -1 gives day -1 with rest 86399,
    // i.e. 23:59:59 on 31 December 1969.
    static Civil From(int64_t local_seconds) {
        Civil c{};
        const int64_t days = FloorDiv(local_seconds, kSecondsPerDay);
        int64_t rest = local_seconds - days * kSecondsPerDay;
        CivilFromDays(days, c.year, c.month, c.day);
        c.hour = static_cast<int>(rest / 3600);
        rest %= 3600;
        c.minute = static_cast<int>(rest / 60);
        c.second = static_cast<int>(rest % 60);
        return c;
    }
    int64_t Seconds() const {
        return DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
    }
    // Each Next* moves to the start of the next unit and clears the finer fields. An overflow
    // cascades upward, e.g. NextDay on 31 December moves to 1 January of the next year.
    void NextMonth() {
        if (++month > 12) {
            month = 1;
            ++year;
        }
        day = 1;
        hour = minute = second = 0;
    }
    void NextDay() {
        if (++day > DaysInMonth(year, month)) {
            NextMonth();
            return;
        }
        hour = minute = second = 0;
    }
    void NextHour() {
        if (++hour > 23) {
            NextDay();
            return;
        }
        minute = second = 0;
    }
    void NextMinute() {
        if (++minute > 59) {
            NextHour();
            return;
        }
        second = 0;
    }
};

CronExpression CronExpression::Parse(const std::string& text) {
    // An empty text is reported on its own; white-space-only text reaches the field count check.
    if (text.empty()) throw CronParseError("Invalid empty cron expression");
    const std::vector<std::string> fields = SplitCronFields(text);
    if (fields.size() != 6) throw CronParseError("cron expression must have six fields");
    CronExpression expr;
    parse_field(fields[0], expr.seconds_, {0, 59});
    parse_field(fields[1], expr.minutes_, {0, 59});
    parse_field(fields[2], expr.hours_, {0, 23});
    // "?" is replaced only when it is the whole field.
    parse_field(fields[3] == "?" ? std::string("*") : fields[3], expr.days_of_month_, {1, 31});
    parse_field(fields[4], expr.months_, {1, 12, kMonthNames.data(), kMonthNames.size()});
    parse_field(fields[5] == "?" ? std::string("*") : fields[5], expr.days_of_week_,
                {0, 6, kDayNames.data(), kDayNames.size()});
    return expr;
}

std::optional<int64_t> CronExpression::next_civil_match(int64_t from, int64_t last_year) const {
    Civil t = Civil::From(from);
    // The search runs on wall-clock time only; zone offsets are applied by NextAfter afterwards.
    while (t.year <= last_year) {
        if (!months_.test(static_cast<size_t>(t.month))) {
            t.NextMonth();
            continue;
        }
        const int64_t day_number = DaysFromCivil(t.year, t.month, t.day);
        // Day 0 gives (0 + 11) % 7 = 4, Thursday. C++'s % keeps the sign, so day -1 gives (-1 +
        // 11) % 7 = 3, Wednesday, and the +11 keeps the result non-negative.
        const int weekday = static_cast<int>(((day_number % 7) + 11) % 7);  // 1970-01-01 was a Thursday
        if (!days_of_month_.test(static_cast<size_t>(t.day)) || !days_of_week_.test(static_cast<size_t>(weekday))) {
            t.NextDay();
            continue;
        }
        const int hour = next_bit(hours_, t.hour, 23);
        if (hour < 0) {
            t.NextDay();
            continue;
        }
        // Jumping to a later hour makes every minute and second of that hour count, so they
        // restart at 0.
        if (hour != t.hour) {
            t.hour = hour;
            t.minute = t.second = 0;
        }
        const int minute = next_bit(minutes_, t.minute, 59);
        if (minute < 0) {
            // No minute is left in this hour, so the search resumes at the next hour's start and
            // rechecks the month and day, which may have changed.
            t.NextHour();
            continue;
        }
        if (minute != t.minute) {
            t.minute = minute;
            t.second = 0;
        }
        const int second = next_bit(seconds_, t.second, 59);
        if (second < 0) {
            t.NextMinute();
            continue;
        }
        t.second = second;
        return t.Seconds();
    }
    return std::nullopt;
}

std::optional<int64_t> CronExpression::NextAfter(int64_t after) const {
    // Starting one second later makes the result strictly after `after`.
    const int64_t start = after + 1;
    const auto start_offset = offset_at(start);
    if (!start_offset) return std::nullopt;
    // The year limit comes from the start's local year; with offset 3600, a start at 23:30 UTC on
    // 31 December counts in the next year.
    const int64_t last_year = Civil::From(start + *start_offset).year + kMaxYearsAhead;
    // Grows as instants_of meets new offsets; the cut-off below uses it.
    int64_t highest_offset = *start_offset;

    // Every instant at which the wall clock reads `local`; for a wall time in
    // a forward gap, the instant one gap later.
    auto instants_of = [&](int64_t local) {
        std::vector<int64_t> found;
        std::vector<int64_t> offsets;
        // Offsets two days either side of the wall time, and at the instants they imply, cover the
        // offsets in force on both sides of a nearby clock change.
        for (int64_t probe : {local - 2 * kSecondsPerDay, local + 2 * kSecondsPerDay}) {
            if (auto o = offset_at(probe)) {
                offsets.push_back(*o);
                if (auto again = offset_at(local - *o)) offsets.push_back(*again);
            }
        }
        std::sort(offsets.begin(), offsets.end());
        offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
        for (int64_t o : offsets) {
            highest_offset = std::max(highest_offset, o);
            // An offset counts only when the zone really uses it at the implied instant, so a
            // repeated wall time gives two instants and a skipped one gives none.
            if (offset_at(local - o) == o) found.push_back(local - o);
        }
        if (found.empty() && !offsets.empty()) {
            // Skipped wall time: read it with the offset in force before the
            // change, which lands it after the change by the gap's size.
            const int64_t earliest = local - offsets.back();
            // Example with offsets 3600 and 7200 and a change at 02:00 local: local 02:30 is
            // consistent with neither. earliest is 02:30 - 7200, where the offset is 3600, so the
            // result is 02:30 - 3600 = 01:30 UTC, which reads 03:30 local.
            if (auto before = offset_at(earliest)) found.push_back(local - *before);
        }
        return found;
    };

    // A backward change in the next hours repeats wall times that read
    // earlier than the start; begin the wall-clock search that much earlier.
    int64_t from = start + *start_offset;
    // Example: offset 7200 now and 3600 six hours later moves `from` back 3600 seconds, so
    // repeated wall times that read earlier than the start are found. Instants before `start` are
    // dropped below.
    if (auto later = offset_at(start + 6 * 3600); later && *later < *start_offset) from -= *start_offset - *later;

    std::optional<int64_t> best;
    for (int guard = 0; guard < 200000; ++guard) {
        const auto local = next_civil_match(from, last_year);
        if (!local) break;
        // No later wall time can map before the best instant found so far.
        if (best && *local - highest_offset > *best) break;
        for (int64_t instant : instants_of(*local)) {
            // Instants before the start come from the earlier `from` and are skipped. Among the
            // rest, the smallest wins, since wall-clock order and instant order can differ around
            // a change.
            if (instant >= start && (!best || instant < *best)) best = instant;
        }
        // The loop stops at the year limit, at the cut-off above, or after 200000 wall-clock
        // matches.
        from = *local + 1;
    }
    return best;
}

}  // namespace orvex
