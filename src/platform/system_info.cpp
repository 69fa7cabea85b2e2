#include "platform/system_info.h"

#include <sys/utsname.h>

namespace orvex {

std::string KernelName() {
    struct utsname info {};
    if (uname(&info) != 0) return {};
    return info.sysname;
}

}  // namespace orvex
