#include "platform/home_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace orvex {

namespace {

// The home directory of the account `lookup` finds (getpwuid_r or
// getpwnam_r with a buffer grown as the system asks); nullopt when there
// is none.
template <typename Lookup>
std::optional<std::string> account_home(Lookup lookup) {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    while (lookup(&entry, buffer.data(), buffer.size(), &result) == ERANGE && buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (result == nullptr || result->pw_dir == nullptr) return std::nullopt;
    return std::string(result->pw_dir);
}

}  // namespace

std::string AccountHomeDirectory() {
    return account_home([](passwd* entry, char* buffer, size_t size, passwd** result) {
               return getpwuid_r(getuid(), entry, buffer, size, result);
           })
        .value_or(std::string());
}

std::optional<std::string> AccountHomeDirectoryNamed(const std::string& name) {
    if (name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
    auto home = account_home([&](passwd* entry, char* buffer, size_t size, passwd** result) {
        return getpwnam_r(name.c_str(), entry, buffer, size, result);
    });
    if (home && home->empty()) return std::nullopt;
    return home;
}

}  // namespace orvex
