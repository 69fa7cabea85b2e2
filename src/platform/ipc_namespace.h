// Whether the keeper of a session's calls can give its confined calls an
// IPC namespace of their own (see confined_privileges.h): the host asks once
// and tells the user what stays within a confined command's reach.
#pragma once

namespace orvex {

// Whether a keeper this process starts will hold CAP_SYS_ADMIN, which a new
// IPC namespace needs without a user namespace: root keeps its bounding set
// across the keeper's exec, another user only its ambient set. Asks the
// kernel, changes nothing.
bool SessionIpcNamespacePossible();

}  // namespace orvex
