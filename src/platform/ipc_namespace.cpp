#include "platform/ipc_namespace.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace orvex {

bool SessionIpcNamespacePossible() {
    if (::geteuid() == 0) return ::prctl(PR_CAPBSET_READ, CAP_SYS_ADMIN, 0, 0, 0) == 1;
    return ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, CAP_SYS_ADMIN, 0, 0) == 1;
}

}  // namespace orvex
