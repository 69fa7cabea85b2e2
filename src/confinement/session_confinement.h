// The kernel's confinement of the commands a session runs unasked: they may
// change files only in the session's workspace and its private temporary
// folder (besides /dev/null and its kin), never in the engine's state, not
// even where the workspace holds the base directory; with Landlock ABI 6
// they signal, and reach abstract Unix sockets of, only processes of their
// own command. Reading, the network and sockets by path stay free.
//
// Confined or not, what a session's commands leave running ends with the
// session: every call's shell runs under the session's keeper
// (SessionKeeper), which the part holds.
//
// Threads: a session's part is used by the turn that runs its commands and
// ended from a host thread; the registry is shared by every loop of a
// context. Each guards its own state.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/logging.h"
#include "core/mutex.h"

namespace orvex {

class BoundFolder;
class LandlockRuleset;
struct ConfinedCommand;
class CallLeftovers;
class SessionKeeper;
struct KeeperLoss;

// How long ending a session waits for what its commands left running to
// go after SIGTERM before SIGKILL follows: about what a server needs to
// close its files, short enough that the host hardly notices.
inline constexpr std::chrono::milliseconds kLeftoverGrace{500};
// How long it then waits for the killed processes to be gone, so that none
// writes into the temporary folder while it is removed; only a process
// stuck in the kernel takes that long.
inline constexpr std::chrono::milliseconds kLeftoverSettle{2000};
// How long removing a session's temporary folder may take. A static tree
// of a few hundred thousand entries goes in a few seconds (200,000 in
// about 5), but a process outside the calls' trees (one a command handed
// work to) may keep filling the folder, and the removal runs on the host's
// thread (orvex_session_destroy, orvex_free): past this, what is left
// stays behind, named in a warning.
inline constexpr std::chrono::seconds kTempDirRemovalDeadline{10};

// One session's part: whether its commands run confined, its private
// temporary folder, made (owner-only, under the system's temporary folder)
// for its first confined command, and the keepers of its calls that left
// processes running. All of it ends when the session is destroyed or
// when the last loop holding it goes (see End).
class SessionConfinement {
public:
    // `confines`: whether the kernel can confine commands at all (see
    // ConfinementRegistry::enabled); without, Prepare gives null and only
    // what the calls leave running is kept track of.
    SessionConfinement(Logger logger, std::string session_id, bool confines = true);
    ~SessionConfinement();
    SessionConfinement(const SessionConfinement&) = delete;
    SessionConfinement& operator=(const SessionConfinement&) = delete;

    // Whether the session's commands run confined unless the host approved
    // them; the gate reads them as confined only then.
    bool Confines() const { return confines_; }

    // The rules one command runs under: writes beneath `writable_dirs` (the
    // workspace roots of the call) and the session's temporary folder (also
    // its TMPDIR, TMP and TEMP), on /dev/null, /dev/zero and /dev/full, and
    // nowhere in `base_dir` (the engine's base directory, empty: none)
    // outside a root that lies in it: a root that holds it gets rules on the
    // entries beside the way down to it instead (see
    // LandlockRuleset::ForWrites). The rules of the last call serve again
    // while the folders they were made for stay as they were (see
    // LandlockRuleset::Current). Null when the session does not confine, or
    // when they cannot be made (logged); the command then runs unconfined
    // and the gate reads it as such.
    //
    // Each writable folder (the first of `writable_dirs` is the session's
    // working directory, where the command starts) and the temporary folder
    // is opened once, the first time the session meets it (see
    // BindWorkingDirectory), and every later rule, view and start uses that
    // opened folder, never the path again. Where a path no longer leads to
    // the folder it was opened as (replaced by a link or another folder,
    // moved or removed), the command gets a ConfinedCommand whose `refusal`
    // names it, and runs nowhere.
    std::shared_ptr<const ConfinedCommand> Prepare(const std::vector<std::string>& writable_dirs,
                                                   const std::string& base_dir);
    // The session's working directory is judged: it is opened now (as
    // Prepare would at the first command; nothing where the session does
    // not confine, or where it cannot be opened now).
    void BindWorkingDirectory(const std::string& dir);

    // The folder, empty while none exists.
    std::string TempDir() const;

    // The keeper the session's calls run under (started by its first call).
    std::shared_ptr<SessionKeeper> Keeper() const { return keeper_; }

    // A call's shell has exited; `leftovers` (null: nothing) is what it
    // left running under a keeper of its own, kept to be ended with this
    // session. Keepers whose processes have all gone by themselves are
    // dropped here.
    void RememberLeftovers(std::unique_ptr<CallLeftovers> leftovers);
    // A loss of the session's keeper or of its scoped process, taken from
    // the keeper's queue (SessionKeeper::TakeLosses): logged, with the
    // processes the engine knew to run still.
    void NoteLoss(const KeeperLoss& loss) const;
    // Of `targets` (pids; a negative one names a process group), those
    // that are processes, or groups, under the session's keeper (or the
    // keepers held): started by the session's calls and still running.
    std::vector<int> StartedByEarlierCalls(const std::vector<int>& targets) const;

    // The session is over: what its calls left running is ended by their
    // keepers, every descendant of each, also what left its call's session
    // (SIGTERM and SIGCONT, kLeftoverGrace, then SIGKILL until none is left,
    // up to kLeftoverSettle), and the folder is removed within
    // kTempDirRemovalDeadline (what is left stays behind, with a warning).
    // A later command starts afresh.
    void End();
    // End for several parts at once: one grace and one deadline for all.
    static void EndTogether(const std::vector<SessionConfinement*>& parts);

private:
    // What End takes out of a part, under its lock, to work on without it.
    struct Leftovers {
        std::vector<std::unique_ptr<CallLeftovers>> calls;
        std::string temp_dir;
    };
    Leftovers take_leftovers();
    void remove_temp_dir(const std::string& temp_dir, std::chrono::steady_clock::time_point deadline) const;
    // The rules for `dirs`, opened as `folders`, the last ones while they
    // are current; null (with `error`) when they cannot be made.
    std::shared_ptr<const LandlockRuleset> rules_for(const std::vector<std::string>& dirs,
                                                     const std::vector<std::shared_ptr<const BoundFolder>>& folders,
                                                     const std::string& base_dir, std::string* error);
    // The folder `dir` was opened as, opened now where the session has not
    // yet: null with `error` set where it cannot be opened; with `refusal`
    // set (`what` naming it) where `dir` no longer leads to it.
    std::shared_ptr<const BoundFolder> place_locked(const std::string& dir, const std::string& what, std::string* error,
                                                    std::string* refusal) REQUIRES(mutex_);

    Logger logger_;
    const std::string session_id_;
    const bool confines_;
    const std::shared_ptr<SessionKeeper> keeper_;
    mutable Mutex mutex_;
    std::string temp_dir_ GUARDED_BY(mutex_);
    // Every place the session opened, by its path as given.
    std::map<std::string, std::shared_ptr<const BoundFolder>> places_ GUARDED_BY(mutex_);
    // The keepers of calls that left processes running, oldest first.
    std::vector<std::unique_ptr<CallLeftovers>> leftovers_ GUARDED_BY(mutex_);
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
    // Ends the sessions whose parts are still held (see EndAll).
    ~ConfinementRegistry();
    ConfinementRegistry(const ConfinementRegistry&) = delete;
    ConfinementRegistry& operator=(const ConfinementRegistry&) = delete;

    bool enabled() const { return enabled_; }

    // The session's part, confining its commands when enabled().
    std::shared_ptr<SessionConfinement> ForSession(const std::string& session_id);
    // The session is destroyed: what its calls left running and its folder
    // go now (SessionConfinement::End).
    void DiscardSession(const std::string& session_id);
    // The context is freed: every session whose part is still held ends, all
    // at once (SessionConfinement::EndTogether).
    void EndAll();

private:
    Logger logger_;
    const bool enabled_;
    Mutex mutex_;
    std::map<std::string, std::weak_ptr<SessionConfinement>> sessions_ GUARDED_BY(mutex_);
};

}  // namespace orvex
