// The kernel's confinement of the commands a session runs unasked: they may
// change files only in the session's workspace, its private temporary folder
// and the terminal devices. Reading, the network and signals stay free.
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
    // workspace roots of the call), the session's temporary folder (also
    // its TMPDIR, TMP and TEMP) and the devices a shell writes to. Null when
    // they cannot be made (logged); the command then runs unconfined and the
    // gate reads it as such.
    std::shared_ptr<const ConfinedCommand> Prepare(const std::vector<std::string>& writable_dirs);

    // The folder, empty while none exists.
    std::string TempDir() const;
    // Removes the folder with everything in it; a later command makes a new one.
    void RemoveTempDir();

private:
    void remove_temp_dir_locked() REQUIRES(mutex_);

    Logger logger_;
    const std::string session_id_;
    mutable Mutex mutex_;
    std::string temp_dir_ GUARDED_BY(mutex_);
};

// One per context: whether commands run confined at all (asked of the kernel
// once, when the context starts), and each session's part, shared by every
// loop that serves the session.
class ConfinementRegistry {
public:
    // Logs one line: the Landlock ABI commands are confined with, or that
    // commands run unconfined (no Landlock, or one too old to confine them).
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
