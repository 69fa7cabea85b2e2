// The user's home directory and "~/" expansion.
#include "core/utils.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/home_dir.h"

namespace orvex {

namespace {

// The Windows profile variables count only with 1 to 259 characters.
const char* ProfileVariable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return nullptr;
    const size_t length = std::strlen(value);
    return (length >= 1 && length <= 259) ? value : nullptr;
}

}  // namespace

std::string GetHomeDirectory() {
    if (const char* profile = ProfileVariable("USERPROFILE")) return profile;
    const char* drive = ProfileVariable("HOMEDRIVE");
    const char* path = ProfileVariable("HOMEPATH");
    if (drive != nullptr && path != nullptr) return std::string(drive) + path;
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') return home;
    // Empty when no home is known at all; callers then work relative to the
    // current directory rather than under a made-up root.
    return AccountHomeDirectory();
}

std::string InheritedHomeDirectory() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') return home;
    return GetHomeDirectory();
}

std::optional<std::string> AccountHomeDirectoryOf(const std::string& name) {
    return AccountHomeDirectoryNamed(name);
}

std::string ExpandHomePath(const std::string& path) {
    if (path.size() >= 2 && path[0] == '~' && path[1] == '/') {
        return GetHomeDirectory() + path.substr(1);
    }
    return path;
}

}  // namespace orvex
