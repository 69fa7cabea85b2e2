// Resident-memory readings for benchmarks (Linux /proc).
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

namespace orvex::bench {

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); 0 when absent.
inline long StatusKib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    }
    return 0;
}

// Lets VmHWM start again from the current resident size, so each repetition
// measures its own peak.
inline void ResetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace orvex::bench
