#include "core/local_time.h"

#include "core/mutex.h"

namespace orvex {

std::tm LocalTimeWithBias(std::time_t seconds, long* bias_minutes) {
    static Mutex zone_mutex;
    MutexLock lock(zone_mutex);
    std::tm local{};
    tzset();
    localtime_r(&seconds, &local);
    // glibc keeps the standard-time offset in seconds west of Greenwich.
    *bias_minutes = ::timezone / 60;
    return local;
}

}  // namespace orvex
