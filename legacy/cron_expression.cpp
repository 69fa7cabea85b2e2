#include "legacy/cron_expression.h"

#include <array>
#include <climits>
#include <cstdint>
#include <ctime>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "core/civil_date.h"

namespace orvex::legacy {
namespace {

using Clock = std::chrono::system_clock;

// A year and a quarter of minutes: how far ahead a schedule is searched.
constexpr int64_t kSearchMinutes = 525960;
// The fast search reads the zone's UTC offset at most this far apart and
// treats it as fixed in between; zones change it months apart.
constexpr int64_t kOffsetProbeSpan = 7 * 86400;

// std::stoi's reading of a number (sign, digits, rest ignored) with texts
// of our own: libstdc++ says only "stoi", which callers log and show.
int read_number(std::string_view text) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    const size_t digits_begin = i;
    int64_t value = 0;
    bool overflow = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (!overflow) {
            value = value * 10 + (text[i] - '0');
            if (value > static_cast<int64_t>(INT_MAX) + 1) overflow = true;
        }
    }
    if (i == digits_begin) throw std::invalid_argument("invalid stoi argument");
    if (negative) value = -value;
    if (overflow || value > INT_MAX || value < INT_MIN) throw std::out_of_range("stoi argument out of range");
    return static_cast<int>(value);
}

bool list_matches(const std::vector<int>& list, int value) {
    if (list.empty()) return true;
    for (int v : list) {
        if (v == value) return true;
    }
    return false;
}

Clock::time_point from_seconds(int64_t seconds) {
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(seconds)));
}

int64_t to_seconds(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The UTC offset of the local time at `seconds`, as localtime_r sees it.
long utc_offset_at(int64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm local {};
    localtime_r(&t, &local);
    return local.tm_gmtoff;
}

// The fields as tables: which values match, and the next matching minute or
// hour at or after a value (60 or 24: none left in the hour or day).
struct FieldTables {
    std::array<bool, 60> minute{};
    std::array<bool, 24> hour{};
    std::array<bool, 32> day{};
    std::array<bool, 13> month{};
    std::array<bool, 7> weekday{};
    std::array<int, 61> next_minute{};
    std::array<int, 25> next_hour{};
    bool satisfiable = true;

    template <size_t N>
    static bool fill(std::array<bool, N>& table, const std::vector<int>& list, int min) {
        bool any = false;
        for (size_t i = 0; i < N; ++i) {
            table[i] = static_cast<int>(i) >= min && list_matches(list, static_cast<int>(i));
            any = any || table[i];
        }
        return any;
    }

    explicit FieldTables(const CronExpression& e) {
        // Every table is filled, even after one has turned out empty.
        const bool any_minute = fill(minute, e.minute(), 0);
        const bool any_hour = fill(hour, e.hour(), 0);
        const bool any_day = fill(day, e.day(), 1);
        const bool any_month = fill(month, e.month(), 1);
        const bool any_weekday = fill(weekday, e.weekday(), 0);
        satisfiable = any_minute && any_hour && any_day && any_month && any_weekday;
        next_minute[60] = 60;
        for (int i = 59; i >= 0; --i) next_minute[i] = minute[i] ? i : next_minute[i + 1];
        next_hour[24] = 24;
        for (int i = 23; i >= 0; --i) next_hour[i] = hour[i] ? i : next_hour[i + 1];
    }

    // The first matching local minute at or after `from` (local seconds since
    // 1970, on a whole minute), not later than `limit`.
    std::optional<int64_t> first_match(int64_t from, int64_t limit) const {
        if (!satisfiable) return std::nullopt;
        int64_t days = FloorDiv(from, 86400);
        const int64_t in_day = from - days * 86400;
        int h = static_cast<int>(in_day / 3600);
        int mi = static_cast<int>(in_day % 3600 / 60);
        int64_t y = 0;
        int mo = 0;
        int d = 0;
        CivilFromDays(days, y, mo, d);
        auto next_day = [&] {
            ++days;
            h = 0;
            mi = 0;
            if (++d > DaysInMonth(y, mo)) {
                d = 1;
                if (++mo > 12) {
                    mo = 1;
                    ++y;
                }
            }
        };
        while (days * 86400 + h * 3600 + mi * 60 <= limit) {
            if (!month[static_cast<size_t>(mo)]) {
                days += DaysInMonth(y, mo) - d;
                d = DaysInMonth(y, mo);
                next_day();
                continue;
            }
            const int weekday_now = static_cast<int>(FloorDiv(days + 4, 7) * -7 + days + 4);
            if (!day[static_cast<size_t>(d)] || !weekday[static_cast<size_t>(weekday_now)]) {
                next_day();
                continue;
            }
            const int nh = next_hour[static_cast<size_t>(h)];
            if (nh == 24) {
                next_day();
                continue;
            }
            if (nh != h) {
                h = nh;
                mi = 0;
            }
            const int nm = next_minute[static_cast<size_t>(mi)];
            if (nm == 60) {
                mi = 0;
                if (++h == 24) next_day();
                continue;
            }
            const int64_t found = days * 86400 + h * 3600 + nm * 60;
            if (found > limit) return std::nullopt;
            return found;
        }
        return std::nullopt;
    }
};

}  // namespace

std::vector<int> parse_cron_field(const std::string& field, int min, int max) {
    const std::string_view text = field;
    std::vector<int> values;
    if (text == "*") return values;
    if (text.size() >= 3 && text.substr(0, 2) == "*/") {
        const int step = read_number(text.substr(2));
        if (step > 0) {
            for (int64_t v = min; v <= max; v += step) values.push_back(static_cast<int>(v));
        }
        return values;
    }
    size_t start = 0;
    while (start < text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        const std::string_view item = text.substr(start, comma - start);
        const size_t minus = item.find('-');
        if (!item.empty() && minus != std::string_view::npos) {
            const int lo = read_number(item.substr(0, minus));
            const int hi = read_number(item.substr(minus + 1));
            for (int64_t v = lo; v <= hi && v <= max; ++v) values.push_back(static_cast<int>(v));
        } else {
            values.push_back(read_number(item));
        }
        start = comma + 1;
    }
    return values;
}

CronExpression::CronExpression(const std::string& text) {
    std::istringstream stream(text);
    // Fields with no token left are "*". (Filled in first: GCC 12 misreads
    // an assignment of "*" after the stream read as an overflow.)
    std::array<std::string, 5> fields = {"*", "*", "*", "*", "*"};
    for (auto& field : fields) {
        std::string token;
        if (!(stream >> token)) break;
        field.swap(token);
    }
    minute_ = parse_cron_field(fields[0], 0, 59);
    hour_ = parse_cron_field(fields[1], 0, 23);
    day_ = parse_cron_field(fields[2], 1, 31);
    month_ = parse_cron_field(fields[3], 1, 12);
    weekday_ = parse_cron_field(fields[4], 0, 6);
}

bool CronExpression::matches(int minute, int hour, int day, int month, int weekday) const {
    return list_matches(minute_, minute) && list_matches(hour_, hour) && list_matches(day_, day) &&
           list_matches(month_, month) && list_matches(weekday_, weekday);
}

Clock::time_point CronExpression::NextRunByMinuteWalk(Clock::time_point t, bool* fallback) const {
    if (fallback != nullptr) *fallback = false;
    const time_t s = static_cast<time_t>(to_seconds(t));
    struct tm local {};
    localtime_r(&s, &local);
    local.tm_sec = 0;
    local.tm_min += 1;
    time_t candidate = mktime(&local);
    for (int64_t i = 0; i < kSearchMinutes; ++i) {
        if (matches(local.tm_min, local.tm_hour, local.tm_mday, local.tm_mon + 1, local.tm_wday)) {
            return from_seconds(candidate);
        }
        local.tm_min += 1;
        candidate = mktime(&local);
    }
    if (fallback != nullptr) *fallback = true;
    return t + std::chrono::hours(1);
}

// The walk above steps through real minutes: adding one to the minutes and
// normalising with the previous daylight-saving flag moves exactly 60 s on.
// So its answer is the first whole minute (from the one after t's) whose
// local time matches. Between changes of the UTC offset local time is that
// minute plus a fixed offset, so the search runs on calendar arithmetic and
// skips whole months, days and hours, reading the offset only at the ends
// of each stretch and bisecting to the minute where it changes.
Clock::time_point CronExpression::NextRun(Clock::time_point t, bool* fallback) const {
    if (fallback != nullptr) *fallback = false;
    const int64_t s = to_seconds(t);
    const time_t s_time = static_cast<time_t>(s);
    struct tm local {};
    localtime_r(&s_time, &local);
    const int64_t first = s - local.tm_sec + 60;
    const int64_t last = first + (kSearchMinutes - 1) * 60;
    const FieldTables tables(*this);

    int64_t m = first;
    long offset = local.tm_gmtoff;
    while (tables.satisfiable && m <= last) {
        if (offset % 60 != 0) return NextRunByMinuteWalk(t, fallback);  // offsets with seconds: rare, old
        const int64_t span_end = std::min(last, m + kOffsetProbeSpan);
        const std::optional<int64_t> local_match = tables.first_match(m + offset, span_end + offset);
        const std::optional<int64_t> candidate =
            local_match ? std::optional<int64_t>(*local_match - offset) : std::nullopt;
        const int64_t probe = candidate ? *candidate : span_end;
        const long probe_offset = utc_offset_at(probe);
        if (probe_offset == offset) {
            if (candidate) return from_seconds(*candidate);
            m = span_end + 60;
            offset = utc_offset_at(m);
            continue;
        }
        // The offset changes within (m, probe]: find the first minute of the new one.
        int64_t lo = 0;  // minutes after m, still the old offset
        int64_t hi = (probe - m) / 60;
        while (hi - lo > 1) {
            const int64_t mid = lo + (hi - lo) / 2;
            if (utc_offset_at(m + mid * 60) == offset) {
                lo = mid;
            } else {
                hi = mid;
            }
        }
        m += hi * 60;
        offset = utc_offset_at(m);
    }
    if (fallback != nullptr) *fallback = true;
    return t + std::chrono::hours(1);
}

}  // namespace orvex::legacy
