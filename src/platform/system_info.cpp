/*
 * Thin wrappers over uname and getpid; KernelName gives empty text when uname fails.
 */
#include "platform/system_info.h"

#include <sys/utsname.h>
#include <unistd.h>

namespace orvex {

std::string KernelName() {
    struct utsname info {};
    if (uname(&info) != 0) return {};
    return info.sysname;
}

int CurrentProcessId() { return static_cast<int>(::getpid()); }

}  // namespace orvex
