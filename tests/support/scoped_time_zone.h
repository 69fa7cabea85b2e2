// Helpers for tests of local-time code: a process-wide time zone for one
// scope, and UTC date texts as seconds since 1970.
#pragma once

#include <time.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "support/scoped_env.h"

namespace orvex::test {

// Sets TZ (a POSIX zone rule needs no zone database) and restores it.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const std::string& tz) : env_(std::make_unique<ScopedEnv>()) {
        env_->Set("TZ", tz);
        ::tzset();
    }
    ~ScopedTimeZone() {
        env_.reset();  // restores TZ before the zone is read again
        ::tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::unique_ptr<ScopedEnv> env_;
};

// "YYYY-MM-DDTHH:MM:SSZ" -> seconds since 1970.
inline int64_t Utc(const std::string& text) {
    struct tm tm {};
    if (!::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm)) return -1;
    return static_cast<int64_t>(::timegm(&tm));
}

// Seconds since 1970 -> "YYYY-MM-DDTHH:MM:SSZ" (for readable failures).
inline std::string UtcText(int64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm tm {};
    ::gmtime_r(&t, &tm);
    char buffer[32];
    ::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buffer;
}

}  // namespace orvex::test
