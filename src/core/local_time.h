// The local time of the machine's zone, as the prompts write it.
#pragma once

#include <ctime>

namespace orvex {

// `seconds` since 1970 broken down in local time, with the zone read from TZ
// as tzset does; *bias_minutes gets the standard-time bias (UTC = local +
// bias). tzset and the zone globals it sets belong to the whole process, so
// every caller goes through one lock: turns of several contexts ask at once.
std::tm LocalTimeWithBias(std::time_t seconds, long* bias_minutes);

}  // namespace orvex
