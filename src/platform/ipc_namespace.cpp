/*
 * Prepares what the host needs to confine a session's calls in namespaces of their own. It checks
 * whether the keeper will hold the needed capability, and opens as descriptors the folders a mount
 * view keeps writable or makes read-only again. It packs their counts and descriptors into a run's
 * flags and descriptor list. It also turns a failure value the keeper sends back into a readable
 * message by splitting it into a step and an errno.
 */
#include "platform/ipc_namespace.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/call_keeper_protocol.h"

namespace orvex {

bool SessionIpcNamespacePossible() {
    // prctl answers 1 when CAP_SYS_ADMIN is in the set asked about, 0 when not and -1 on error, so
    // only 1 counts as possible.
    if (::geteuid() == 0) return ::prctl(PR_CAPBSET_READ, CAP_SYS_ADMIN, 0, 0, 0) == 1;
    return ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, CAP_SYS_ADMIN, 0, 0) == 1;
}

std::shared_ptr<const SessionViewPlaces> SessionViewPlaces::Open(
    std::vector<std::shared_ptr<const BoundFolder>> writable, const std::vector<std::string>& kept_out_dirs,
    std::string* error) {
    auto places = std::make_shared<SessionViewPlaces>();
    places->writable = std::move(writable);
    // Links followed as the Landlock rules follow them for the same texts:
    // the keeper mounts on the folders these name, never on a path.
    for (const std::string& dir : kept_out_dirs) {
        // A kept-out folder that cannot be opened is skipped without an error, so the count check
        // below sees only the ones that opened.
        if (UniqueFd fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)); fd.valid()) {
            places->kept_out.push_back(std::move(fd));
        }
    }
    // Each count must fit in the bits the keeper reads from a run's flags.
    if (places->writable.size() > kRunPlacesMask || places->kept_out.size() > kRunPlacesMask) {
        *error = "more writable folders than the keeper takes";
        return nullptr;
    }
    return places;
}

bool AddViewPlaces(const std::vector<int>& writable, const std::vector<int>& kept_out, int* flags,
                   std::vector<int>* fds) {
    // Without writable places there is no view, so kept-out places add neither bits nor
    // descriptors either.
    if (writable.empty()) return true;
    if (writable.size() > kRunPlacesMask || kept_out.size() > kRunPlacesMask) return false;
    *flags |= static_cast<int>(writable.size()) << kRunWritableShift;
    *flags |= static_cast<int>(kept_out.size()) << kRunKeptOutShift;
    // Writable descriptors come first and kept-out ones after them. With 2 writable and 1 kept
    // out, fds gains w0, w1, k0 and flags carry 2 and 1 at their shifts, which is how the keeper
    // tells the two kinds apart.
    fds->insert(fds->end(), writable.begin(), writable.end());
    fds->insert(fds->end(), kept_out.begin(), kept_out.end());
    return true;
}

namespace {

// Adds to strerror's text a likely cause for the errno values that namespace and mount steps
// commonly fail with.
std::string Cause(int number) {
    const std::string text = std::strerror(number);
    switch (number) {
        case EPERM:
        case EACCES:
            return text + ": refused by the host's security module or seccomp policy, or without CAP_SYS_ADMIN";
        case ENOSPC:
            return text + ": the limit of such namespaces (user.max_*_namespaces) is reached";
        case ENOSYS:
            return text + ": the kernel or the host's seccomp policy does not offer the call";
        case ESTALE:
            return text + ": the folder was moved, removed or replaced while the view was made";
        case ELOOP:
            return text + ": a link lies on its way";
        default:
            return text;
    }
}

}  // namespace

std::string DescribeSessionNamespaceFailure(int value) {
    // The step sits at and above kFailedStepShift and the errno in the low 16 bits. Smaller values
    // name no failed step.
    if (value < (1 << kFailedStepShift)) return {};
    const int number = value & 0xffff;
    std::string what;
    switch (value >> kFailedStepShift) {
        case kFailedIpcNamespace:
            what = "the session's IPC namespace could not be made";
            break;
        case kFailedMountNamespace:
            what = "the session's mount namespace could not be made";
            break;
        case kFailedMountView:
            what = "the session's read-only view of the machine could not be made";
            break;
        case kFailedViewPlace:
            what = "the session's read-only view of the machine could not find a writable folder again";
            break;
        case kFailedViewMountTable:
            what = "the session's read-only view of the machine found a mount not where the mount table names it";
            // The name leads to another mount, or to none, and no mount of
            // the table hides it: no errno says more.
            if (number == ESTALE) return what + ", so the confined command did not run";
            break;
        case kFailedStartFolder:
            // A command of the session may have taken its search right.
            return "the session's working directory could not be entered (" + std::string(std::strerror(number)) +
                   "), so the confined command did not run";
        case kFailedViewWorkdir:
            return "the call's working directory is none of the places of the session's read-only view, so the "
                   "confined command did not run";
        default:
            what = "the session's confinement could not be made";
            break;
    }
    // For example, the mount-namespace step with ENOSPC reads as the step, then the errno text
    // with the namespace-limit hint, then that the command did not run.
    return what + " (" + Cause(number) + "), so the confined command did not run";
}

}  // namespace orvex
