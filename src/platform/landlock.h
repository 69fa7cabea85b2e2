// Landlock: the kernel's confinement of what a process may change on the
// file system (and, on newer kernels, whom it may signal or reach through
// abstract Unix sockets), which an unprivileged process applies to itself
// and every process it starts. The engine prepares a ruleset here and a spawned child
// applies it between fork and exec (see SpawnOptions::confine_writes).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/file.h"

namespace orvex {

// The lowest ABI the engine confines with: below it (ABI 1 and 2, Linux
// before 6.2) truncate(2) by path is beyond Landlock's control, so a
// command could still empty any file it can name.
inline constexpr int kMinLandlockAbi = 3;

// The first ABIs with further rights the engine uses when the kernel has
// them: ioctl on devices (ABI 5), and the scopes that keep signals and
// abstract Unix sockets inside the domain (ABI 6).
inline constexpr int kLandlockAbiDeviceIoctl = 5;
inline constexpr int kLandlockAbiScopes = 6;

// The highest Landlock ABI the kernel offers, asked once per process; 0
// without Landlock (an older kernel, Landlock not enabled at boot, another
// platform), and at most the cap a test has set.
int LandlockAbiVersion();

// Makes LandlockAbiVersion report 0 (true) or the kernel's answer (false),
// so that a test can take the path of a kernel without Landlock.
void ForceLandlockUnavailable(bool unavailable);

// Makes LandlockAbiVersion report at most `abi` (a negative cap lifts it),
// so that a test can take the path of an older kernel; rulesets are then
// made with that ABI's rights only.
void CapLandlockAbi(int abi);

// A ruleset that lets a process create, write, truncate, rename, link and
// remove files, folders, links, FIFOs and sockets only beneath the given
// folders, and write only to /dev/null, /dev/zero and /dev/full besides.
// No device file can be made anywhere, so no terminal or disk is reached
// through a node of its own. Made with the highest ABI the kernel has:
//   - ABI 5: ioctl on devices is refused except on those three, so a
//     terminal the process can still open for reading takes no TIOCSTI;
//   - ABI 6: the domain is scoped: its processes signal, and connect to
//     abstract Unix sockets of, only processes in the same domain (or one
//     nested in it); signals from outside, the engine's stop among them,
//     still reach them.
// Reading and executing stay free, as do the network and sockets by path.
class LandlockRuleset {
public:
    LandlockRuleset() = default;
    LandlockRuleset(LandlockRuleset&&) noexcept = default;
    LandlockRuleset& operator=(LandlockRuleset&&) noexcept = default;

    // `kept_out` (empty: none) stays unwritable even where a writable folder
    // holds it (the engine's base directory in a workspace that is the home
    // folder): such a folder gets no rule of its own; instead, in it and in
    // each folder on the way down to `kept_out`, every entry beside the way
    // gets one (folders the rights above, other files the right to write and
    // truncate), links skipped and never followed. The folders on the way
    // thus take no new entries and lose none, and `kept_out` stays as it is.
    // Rules attach to inodes, not names, so an entry beside that could lead
    // into `kept_out` gets none either: a file with more than one link, a
    // mount (a bind mount of `kept_out`, say), and an entry that is
    // `kept_out` or a folder on the way under another name. A hard link or
    // mount deeper inside a folder beside is covered by that folder's rule.
    // A folder inside `kept_out` keeps its plain rule.
    //
    // Invalid (with the reason in `error`) when the kernel has no usable
    // Landlock or a folder cannot be opened or listed; a device file the
    // system lacks is left out.
    //
    // `own_scope` false: the ruleset holds no scope even with ABI 6, for a
    // process that already runs in a scoped domain it shares with others
    // (the session keeper's, see call_keeper.h).
    static LandlockRuleset ForWrites(const std::vector<std::string>& writable_dirs, const std::string& kept_out,
                                     std::string* error, bool own_scope = true);

    // A writable folder the caller opened (any descriptor of it, O_PATH
    // will do), and where it lies: its path with no link in it, for the way
    // down to the folder kept out and for messages. `fd` -1: the folder
    // `path` leads to, as ForWrites takes it.
    struct OpenedFolder {
        std::string path;
        int fd = -1;
    };
    // The same for folders the caller opened once: each rule goes on the
    // folder of its descriptor, none is looked up by its path. Whether each
    // is still the folder its caller meant is the caller's to know: Current
    // looks only at the way down to the folder kept out.
    static LandlockRuleset ForOpenedFolders(const std::vector<OpenedFolder>& writable, const std::string& kept_out,
                                            std::string* error, bool own_scope = true);

    bool valid() const { return fd_.valid(); }
    // The ruleset's descriptor (close-on-exec), for the spawn path.
    int fd() const { return fd_.get(); }

    // Whether the rules still stand for the folders they were made for, so
    // that a later command may run under them too: the same ABI is seen,
    // each writable folder is still the one it was, the folder kept out as
    // well, and no entry was added to, removed from or renamed in a folder
    // on the way down to it. Neither of the two changes that leave those
    // folders' time stamps as they were may have happened either: a file
    // beside the way that got a rule gaining a link (any change of its
    // attributes counts, `touch` and `chmod` too), and a mount or unmount
    // anywhere in the process's mount namespace; the process watches both
    // for all its rulesets at once (one inotify instance, the open mount
    // table), so the check costs no listing. Rules made from a folder listed
    // within two seconds of its last change are never current: a change
    // right after could keep its time stamps.
    bool Current() const;

private:
    // A folder the rules depend on, as it was when they were made.
    struct FolderMark {
        std::string path;
        bool follow_links = true;  // looked up as a writable folder is given
        bool present = true;
        bool listed = false;  // its entries got rules: its times count too
        uint64_t device = 0;
        uint64_t inode = 0;
        int64_t modified_ns = 0;
        int64_t changed_ns = 0;
    };
    static bool Matches(const FolderMark& mark);

    UniqueFd fd_;
    int abi_ = 0;  // made with; a kernel seen otherwise needs other rules
    // False when a folder listed had changed just before: a change right
    // after could leave its time stamps as they were.
    bool reusable_ = true;
    std::vector<FolderMark> marks_;
    // Where folders were listed: how many changes without time stamps (a
    // new link to a file with a rule, a mount) the process had seen before.
    std::optional<int64_t> unstamped_;
};

// The child's side, between fork and exec: no new privileges (a set-uid
// program gains nothing), then the ruleset on the process itself. Only
// async-signal-safe calls; false with errno set when either step fails.
bool RestrictSelfInChild(int ruleset_fd);

}  // namespace orvex
