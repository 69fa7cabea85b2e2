// The kernel's confinement of the commands a session runs unasked: they may
// change files only in the session's workspace and its private temporary
// folder (besides /dev/null and its kin), never in the engine's state, not
// even where the workspace holds the base directory; with Landlock ABI 6
// they signal, and reach abstract Unix sockets of, only processes of their
// own command. Reading, the network and sockets by path stay free.
//
// Threads: a session's part is used by the turn that runs its commands and
// discarded from a host thread; the registry is shared by every loop of a
// context. Each guards its own state.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/logging.h"
#include "core/mutex.h"

namespace orvex {

class LandlockRuleset;
struct ConfinedCommand;

// One session's part: its private temporary folder, made (owner-only, under
// the system's temporary folder) for its first confined command and removed
// when the session is destroyed or when the last loop holding it goes.
class SessionConfinement {
public:
    SessionConfinement(Logger logger, std::string session_id);
    ~SessionConfinement();
    SessionConfinement(const SessionConfinement&) = delete;
    SessionConfinement& operator=(const SessionConfinement&) = delete;

    // The rules one command runs under: writes beneath `writable_dirs` (the
    // workspace roots of the call) and the session's temporary folder (also
    // its TMPDIR, TMP and TEMP), on /dev/null, /dev/zero and /dev/full, and
    // nowhere in `base_dir` (the engine's base directory, empty: none)
    // outside a root that lies in it: a root that holds it gets rules on the
    // entries beside the way down to it instead (see
    // LandlockRuleset::ForWrites). The rules of the last call serve again
    // while the folders they were made for stay as they were (see
    // LandlockRuleset::Current). Null when they cannot be made (logged);
    // the command then runs unconfined and the gate reads it as such.
    std::shared_ptr<const ConfinedCommand> Prepare(const std::vector<std::string>& writable_dirs,
                                                   const std::string& base_dir);

    // The folder, empty while none exists.
    std::string TempDir() const;
    // Removes the folder with everything in it; a later command makes a new one.
    void RemoveTempDir();

private:
    void remove_temp_dir_locked() REQUIRES(mutex_);
    // The rules for `dirs`, the last ones while they are current; null
    // (with `error`) when they cannot be made.
    std::shared_ptr<const LandlockRuleset> rules_for(const std::vector<std::string>& dirs, const std::string& base_dir,
                                                     std::string* error);

    Logger logger_;
    const std::string session_id_;
    mutable Mutex mutex_;
    std::string temp_dir_ GUARDED_BY(mutex_);
    // The last rules made, and what for: listing a workspace that holds
    // the base directory for every command would cost more than the
    // command's start.
    std::vector<std::string> rules_dirs_ GUARDED_BY(mutex_);
    std::string rules_base_dir_ GUARDED_BY(mutex_);
    std::shared_ptr<const LandlockRuleset> rules_ GUARDED_BY(mutex_);
};

// One per context: whether commands run confined at all (asked of the kernel
// once, when the context starts), and each session's part, shared by every
// loop that serves the session.
class ConfinementRegistry {
public:
    // Logs one line: the Landlock ABI commands are confined with (below ABI
    // 6, that their signals and abstract sockets are not), or that commands
    // run unconfined (no Landlock, or one too old to confine them).
    explicit ConfinementRegistry(Logger logger);
    // Removes the folders of the sessions whose parts are still held.
    ~ConfinementRegistry();
    ConfinementRegistry(const ConfinementRegistry&) = delete;
    ConfinementRegistry& operator=(const ConfinementRegistry&) = delete;

    bool enabled() const { return enabled_; }

    // The session's part; null when commands run unconfined.
    std::shared_ptr<SessionConfinement> ForSession(const std::string& session_id);
    // The session is destroyed: its folder goes now.
    void DiscardSession(const std::string& session_id);

private:
    Logger logger_;
    const bool enabled_;
    Mutex mutex_;
    std::map<std::string, std::weak_ptr<SessionConfinement>> sessions_ GUARDED_BY(mutex_);
};

}  // namespace orvex
