// Whether the keeper of a session's calls can give its confined calls an
// IPC namespace and a mount view of their own (see confined_privileges.h and
// session_mount_view.h): the host asks once and tells the user what stays
// within a confined command's reach; it hands the keeper the places the view
// keeps writable, and names what the keeper could not make.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/bound_folder.h"
#include "platform/file.h"

namespace orvex {

// Whether a keeper this process starts will hold CAP_SYS_ADMIN, which a new
// IPC namespace and a mount namespace need without a user namespace: root
// keeps its bounding set across the keeper's exec, another user only its
// ambient set. Asks the kernel, changes nothing.
bool SessionIpcNamespacePossible();

// The places a session's mount view keeps writable (the roots and the
// temporary folder of a confined call: the folders the session opened once,
// as its Landlock rules hold them), and the ones within them it makes
// read-only again (the engine's state, which no confined command moves),
// as O_PATH descriptors for the keeper.
struct SessionViewPlaces {
    std::vector<std::shared_ptr<const BoundFolder>> writable;
    std::vector<UniqueFd> kept_out;
    // Null (with the reason in `error`) when the keeper takes so many places
    // in no run; a kept-out place that does not exist is left out.
    static std::shared_ptr<const SessionViewPlaces> Open(std::vector<std::shared_ptr<const BoundFolder>> writable,
                                                         const std::vector<std::string>& kept_out_dirs,
                                                         std::string* error);
};

// For a run in a session's scope: the kRun* bits that count the view's
// places into `flags`, and their descriptors onto `fds` (none where
// `writable` is empty: no view). False when the keeper takes so many
// places in no run.
bool AddViewPlaces(const std::vector<int>& writable, const std::vector<int>& kept_out, int* flags,
                   std::vector<int>* fds);

// The keeper's kKeeperFailed value when the session's scoped process could
// not make what a confined call was to run in (at least 1 << kFailedStepShift):
// what failed and why, for the call's error; empty for any other value.
std::string DescribeSessionNamespaceFailure(int value);

}  // namespace orvex
