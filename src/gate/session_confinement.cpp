/*
 * Confines the commands of a session with Landlock write rules and a private temporary folder, and
 * cleans up what those commands leave behind. Prepare builds a ConfinedCommand from the given
 * writable folders plus the session's temporary folder, reusing a cached ruleset while its inputs
 * match and it is still current. RememberLeftovers records process sessions that still hold
 * processes after a call, and StartedByEarlierCalls checks signal targets against them. End and
 * EndTogether take all of that state under the lock, end the recorded process sessions, report
 * processes found by their TMPDIR outside those sessions, and then remove the folders under one
 * shared deadline. ConfinementRegistry hands out one SessionConfinement per session id through
 * weak pointers and decides once whether confinement is used at all.
 */
#include "gate/session_confinement.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "platform/file.h"
#include "platform/landlock.h"
#include "platform/process_session.h"
#include "gate/confined_command.h"

namespace orvex {

// With confines false, Prepare returns null at once and nothing else is ever made.
SessionConfinement::SessionConfinement(Logger logger, std::string session_id, bool confines)
    : logger_(std::move(logger)), session_id_(std::move(session_id)), confines_(confines) {}

// Destruction ends whatever is left; after an earlier End, take_leftovers finds nothing, so no
// processes are ended twice.
SessionConfinement::~SessionConfinement() {
    try {
        End();
    } catch (...) {
        // What could not be ended or logged stays; a destructor throws nothing.
    }
}

std::shared_ptr<const ConfinedCommand> SessionConfinement::Prepare(const std::vector<std::string>& writable_dirs,
                                                                   const std::string& base_dir) {
    // Disabled confinement returns null without a warning; the registry already logged why at its
    // start.
    if (!confines_) return nullptr;
    std::string temp_dir;
    {
        MutexLock lock(mutex_);
        // The folder is made on the first Prepare and then reused; if making it fails, it stays
        // empty and the next Prepare tries again.
        if (temp_dir_.empty()) temp_dir_ = CreatePrivateTempDirectory("orvex-session-");
        // A copy is taken so that the rules are built without holding the mutex.
        temp_dir = temp_dir_;
    }
    std::string error;
    if (temp_dir.empty()) {
        error = "no private temporary folder could be made";
    } else {
        std::vector<std::string> dirs = writable_dirs;
        // The temporary folder goes last, and the extended list is also the cache key checked in
        // rules_for.
        dirs.push_back(temp_dir);
        std::shared_ptr<const LandlockRuleset> ruleset = rules_for(dirs, base_dir, &error);
        if (ruleset) {
            auto command = std::make_shared<ConfinedCommand>();
            command->ruleset = std::move(ruleset);
            // All three common variables name the same folder; EndTogether later looks for
            // "TMPDIR=" plus this folder in process environments.
            command->environment = {"TMPDIR=" + temp_dir, "TMP=" + temp_dir, "TEMP=" + temp_dir};
            command->writable_dirs = std::move(dirs);
            if (!base_dir.empty()) command->kept_out_dirs = {base_dir};
            command->signals_scoped = LandlockAbiVersion() >= kLandlockAbiScopes;
            return command;
        }
    }
    // Reached when the folder could not be made or the ruleset was not valid; error holds the
    // reason.
    if (logger_) {
        logger_->warn("Command confinement for session {} could not be prepared ({}); the command runs unconfined",
                      session_id_, error);
    }
    return nullptr;
}

std::shared_ptr<const LandlockRuleset> SessionConfinement::rules_for(const std::vector<std::string>& dirs,
                                                                     const std::string& base_dir, std::string* error) {
    {
        MutexLock lock(mutex_);
        // A cache hit needs the same folders in the same order (vector equality), the same base
        // folder, and a ruleset that is still Current.
        if (rules_ && rules_dirs_ == dirs && rules_base_dir_ == base_dir && rules_->Current()) return rules_;
    }
    // Built without the lock; two callers may both build one, and the last to store it becomes the
    // cache.
    auto made = std::make_shared<const LandlockRuleset>(LandlockRuleset::ForWrites(dirs, base_dir, error));
    // An invalid ruleset is neither cached nor returned.
    if (!made->valid()) return nullptr;
    MutexLock lock(mutex_);
    rules_dirs_ = dirs;
    rules_base_dir_ = base_dir;
    rules_ = made;
    return made;
}

std::string SessionConfinement::TempDir() const {
    MutexLock lock(mutex_);
    return temp_dir_;
}

namespace {

using Clock = std::chrono::steady_clock;

// Out-of-reach processes named one by one for a session; the rest are counted.
constexpr size_t kMaxNamedOutOfReach = 8;

bool holds(const std::vector<int>& ids, int id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// A process's own name for the log: printable ASCII as it is, every other
// byte (and the backslash) as \xNN, so that it can neither break nor fake
// a line.
std::string printable_name(const std::string& name) {
    std::string out;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        // For example, a newline becomes \x0a and a backslash \x5c, so an escape in the output can
        // only come from this function.
        if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
            out.push_back(c);
        } else {
            // "\xNN" takes four characters plus the terminator, so eight bytes are enough.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        }
    }
    return out;
}

}  // namespace

void SessionConfinement::RememberLeftovers(int process_session) {
    // Ids of zero or below are ignored.
    if (process_session <= 0) return;
    std::vector<int> known;
    {
        MutexLock lock(mutex_);
        // A snapshot, so that SessionsWithProcesses runs without the lock.
        known = process_sessions_;
    }
    known.push_back(process_session);
    const std::vector<int> occupied = SessionsWithProcesses(known);
    // With {12, 40} recorded, a new 57, and 40 and 57 found occupied, 12 is dropped and 57 added,
    // leaving {40, 57}. Only ids in the snapshot are judged, so one added meanwhile by another
    // thread stays.
    MutexLock lock(mutex_);
    // A session found empty is forgotten: its id is free again, and a new
    // session may come to bear it.
    std::erase_if(process_sessions_, [&](int id) { return holds(known, id) && !holds(occupied, id); });
    if (holds(occupied, process_session) && !holds(process_sessions_, process_session)) {
        process_sessions_.push_back(process_session);
    }
}

std::vector<int> SessionConfinement::StartedByEarlierCalls(const std::vector<int>& targets) const {
    std::vector<int> sessions;
    {
        MutexLock lock(mutex_);
        sessions = process_sessions_;
    }
    // No recorded sessions or no targets yields an empty result.
    if (sessions.empty() || targets.empty()) return {};
    const std::vector<int> members = ProcessesInSessions(sessions);
    // A negative target names a process group, and only then is session occupancy queried.
    const bool any_group = std::any_of(targets.begin(), targets.end(), [](int target) { return target < 0; });
    // A call's processes are in its shell's group, whose id is the session's.
    const std::vector<int> occupied = any_group ? SessionsWithProcesses(sessions) : std::vector<int>();
    std::vector<int> started;
    for (const int target : targets) {
        const int id = target < 0 ? -target : target;
        // For targets {123, -40}, 123 is kept if it is a process in a recorded session, and -40 if
        // session 40 still has processes; each is kept with its sign.
        if (holds(members, id) || (target < 0 && holds(occupied, id))) started.push_back(target);
    }
    return started;
}

SessionConfinement::Leftovers SessionConfinement::take_leftovers() {
    MutexLock lock(mutex_);
    // The moved-from members are cleared explicitly, and dropping rules_ makes the next Prepare
    // build new rules.
    Leftovers taken{std::move(process_sessions_), std::move(temp_dir_)};
    process_sessions_.clear();
    temp_dir_.clear();
    rules_.reset();
    return taken;
}

void SessionConfinement::End() {
    EndTogether({this});
}

void SessionConfinement::EndTogether(const std::vector<SessionConfinement*>& parts) {
    std::vector<Leftovers> taken;
    std::vector<int> process_sessions;
    std::vector<std::string> temp_entries;
    for (SessionConfinement* part : parts) {
        // Taking empties each part, so a part ended again contributes nothing.
        taken.push_back(part->take_leftovers());
        const Leftovers& left = taken.back();
        process_sessions.insert(process_sessions.end(), left.process_sessions.begin(), left.process_sessions.end());
        // The order of these entries is the order of the parts that have a folder, which the entry
        // index below relies on.
        if (!left.temp_dir.empty()) temp_entries.push_back("TMPDIR=" + left.temp_dir);
        if (!left.process_sessions.empty() && part->logger_) {
            part->logger_->info("Ending the processes that commands of session {} left running", part->session_id_);
        }
    }
    // Nothing may go on writing into the folders while they are removed.
    if (!process_sessions.empty()) {
        // The sessions of all parts are ended in one call.
        const SessionsEnding ending = EndProcessSessions(process_sessions, kLeftoverGrace, kLeftoverSettle);
        if (ending.remaining > 0) {
            // The warning is logged once, by the first part that has a logger.
            for (SessionConfinement* part : parts) {
                if (!part->logger_) continue;
                part->logger_->warn("{} processes that commands left running were still there after SIGKILL",
                                    ending.remaining);
                break;
            }
        }
    }
    // A process that left its command's session by itself (setsid) is out
    // of that reach. It may not even be the command's any more, so it is
    // only named, found by the folder it was handed as its TMPDIR.
    std::vector<EnvironmentSighting> sightings = ProcessesWithEnvironmentEntry(temp_entries);
    // Processes in a recorded session were already ended; only those in other sessions are
    // reported.
    std::erase_if(sightings, [&](const EnvironmentSighting& seen) { return holds(process_sessions, seen.session); });
    // entry counts only parts with a folder: for parts A (no folder), B and C, B's sightings carry
    // entry 0 and C's carry entry 1.
    size_t entry = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (taken[i].temp_dir.empty()) continue;
        std::vector<EnvironmentSighting> own;
        for (const EnvironmentSighting& seen : sightings) {
            if (seen.entry == entry) own.push_back(seen);
        }
        ++entry;
        parts[i]->log_out_of_reach(own);
    }
    // One deadline for every folder, so that the host waits as long for the
    // end of a context as for that of one session.
    const auto deadline = Clock::now() + kTempDirRemovalDeadline;
    for (size_t i = 0; i < parts.size(); ++i) {
        // The folders are removed one after another, so later ones get only what is left of the
        // deadline.
        if (!taken[i].temp_dir.empty()) parts[i]->remove_temp_dir(taken[i].temp_dir, deadline);
    }
}

void SessionConfinement::log_out_of_reach(const std::vector<EnvironmentSighting>& sightings) const {
    if (!logger_) return;
    // With 11 sightings, eight are named and one line reports the other 3.
    const size_t named = std::min(sightings.size(), kMaxNamedOutOfReach);
    for (size_t i = 0; i < named; ++i) {
        logger_->warn("Process {} ({}) of a command of session {} runs in a session of its own and was not stopped",
                      sightings[i].pid, printable_name(sightings[i].name), session_id_);
    }
    if (sightings.size() > named) {
        logger_->warn("{} more processes of commands of session {} run in sessions of their own and were not stopped",
                      sightings.size() - named, session_id_);
    }
}

void SessionConfinement::remove_temp_dir(const std::string& temp_dir, Clock::time_point deadline) const {
    // Nothing is logged after success or without a logger.
    if (RemoveTree(temp_dir, deadline) || !logger_) return;
    // Failure is told apart from running out of time by checking the clock afterwards.
    if (Clock::now() >= deadline) {
        logger_->warn(
            "The temporary folder {} of session {} was not removed within {} s; what is left of it stays "
            "behind",
            temp_dir, session_id_, kTempDirRemovalDeadline.count());
    } else {
        logger_->warn("Could not remove the temporary folder {} of session {}", temp_dir, session_id_);
    }
}

namespace {

bool ConfinementUsable(const Logger& logger) {
    const int abi = LandlockAbiVersion();
    // Three tiers: full confinement, writes-only confinement, or none.
    if (abi >= kLandlockAbiScopes) {
        if (logger) logger->info("Commands that run unasked are confined by Landlock (ABI {})", abi);
        return true;
    }
    if (abi >= kMinLandlockAbi) {
        if (logger) {
            logger->warn(
                "Landlock ABI {} cannot confine signals and abstract sockets: commands run confined in their "
                "writes only",
                abi);
        }
        return true;
    }
    // Without a logger, the unusable case returns false without giving a reason.
    if (!logger) return false;
    if (abi > 0) {
        logger->warn("Landlock ABI {} cannot confine truncation: commands run unconfined", abi);
    } else {
        logger->warn("Landlock is not available: commands run unconfined");
    }
    return false;
}

}  // namespace

// Usability is decided and logged once; every session made afterwards takes this value.
ConfinementRegistry::ConfinementRegistry(Logger logger)
    : logger_(std::move(logger)), enabled_(ConfinementUsable(logger_)) {}

ConfinementRegistry::~ConfinementRegistry() {
    try {
        EndAll();
    } catch (...) {
        // What could not be ended or logged stays; a destructor throws nothing.
    }
}

std::shared_ptr<SessionConfinement> ConfinementRegistry::ForSession(const std::string& session_id) {
    MutexLock lock(mutex_);
    // Expired entries are pruned on every call, so the map does not keep ended sessions.
    std::erase_if(sessions_, [](const auto& entry) { return entry.second.expired(); });
    std::weak_ptr<SessionConfinement>& slot = sessions_[session_id];
    auto session = slot.lock();
    // The registry holds only weak references, so a session's confinement ends, through its
    // destructor, when its last holder lets go.
    if (!session) {
        session = std::make_shared<SessionConfinement>(logger_, session_id, enabled_);
        slot = session;
    }
    return session;
}

void ConfinementRegistry::DiscardSession(const std::string& session_id) {
    std::shared_ptr<SessionConfinement> session;
    {
        MutexLock lock(mutex_);
        auto it = sessions_.find(session_id);
        if (it == sessions_.end()) return;
        session = it->second.lock();
        // The entry is erased under the lock, while End runs outside it because it may wait for
        // processes and folder removal.
        sessions_.erase(it);
    }
    if (session) session->End();
}

void ConfinementRegistry::EndAll() {
    // Strong references keep every part alive through EndTogether; their entries stay in the map,
    // emptied.
    std::vector<std::shared_ptr<SessionConfinement>> held;
    {
        MutexLock lock(mutex_);
        for (auto& [id, weak] : sessions_) {
            if (auto session = weak.lock()) held.push_back(std::move(session));
        }
    }
    std::vector<SessionConfinement*> parts;
    for (const auto& session : held) parts.push_back(session.get());
    // Ending all parts in one pass shares one process ending and one removal deadline.
    SessionConfinement::EndTogether(parts);
}

}  // namespace orvex
