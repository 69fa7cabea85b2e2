// Exit codes of children ended by a signal.
#include "platform/exit_status.h"

#include <signal.h>

namespace orvex {

bool EndedByForceKill(int exit_code) { return exit_code == 128 + SIGKILL; }

}  // namespace orvex
