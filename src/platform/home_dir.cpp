#include "platform/home_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace orvex {

std::string AccountHomeDirectory() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == ERANGE &&
           buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (result == nullptr || result->pw_dir == nullptr) return {};
    return result->pw_dir;
}

}  // namespace orvex
