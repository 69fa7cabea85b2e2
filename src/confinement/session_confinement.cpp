#include "confinement/session_confinement.h"

#include <algorithm>
#include <utility>

#include "platform/bound_folder.h"
#include "platform/call_keeper.h"
#include "platform/ipc_namespace.h"
#include "platform/file.h"
#include "platform/landlock.h"
#include "confinement/confined_command.h"

namespace orvex {

SessionConfinement::SessionConfinement(Logger logger, std::string session_id, bool confines)
    : logger_(std::move(logger)),
      session_id_(std::move(session_id)),
      confines_(confines),
      keeper_(std::make_shared<SessionKeeper>()) {}

SessionConfinement::~SessionConfinement() {
    try {
        End();
    } catch (...) {
        // What could not be ended or logged stays; a destructor throws nothing.
    }
}

std::shared_ptr<const BoundFolder> SessionConfinement::place_locked(const std::string& dir, const std::string& what,
                                                                    std::string* error, std::string* refusal) {
    std::shared_ptr<const BoundFolder>& held = places_[dir];
    if (!held) {
        held = BoundFolder::Open(dir, error);
    } else if (!held->StillThere()) {
        *refusal = what + " is no longer the folder it was opened as";
    }
    return held;
}

void SessionConfinement::BindWorkingDirectory(const std::string& dir) {
    if (!confines_ || dir.empty()) return;
    std::string ignored;
    MutexLock lock(mutex_);
    place_locked(dir, {}, &ignored, &ignored);
}

std::shared_ptr<const ConfinedCommand> SessionConfinement::Prepare(const std::vector<std::string>& writable_dirs,
                                                                   const std::string& base_dir) {
    if (!confines_) return nullptr;
    std::string temp_dir;
    std::string error;
    std::string refusal;
    // The places as the session opened them: the writable folders, then the
    // temporary folder.
    std::vector<std::shared_ptr<const BoundFolder>> places;
    {
        MutexLock lock(mutex_);
        if (temp_dir_.empty()) temp_dir_ = CreatePrivateTempDirectory("orvex-session-");
        temp_dir = temp_dir_;
        std::vector<std::string> dirs = writable_dirs;
        if (!temp_dir.empty()) dirs.push_back(temp_dir);
        for (size_t i = 0; i < dirs.size() && error.empty() && refusal.empty(); ++i) {
            const std::string what = i == 0 && !writable_dirs.empty() ? "the session's working directory"
                                     : i < writable_dirs.size()       ? "the call's workdir " + dirs[i]
                                                                      : "the session's temporary folder";
            places.push_back(place_locked(dirs[i], what, &error, &refusal));
        }
    }
    if (!refusal.empty()) {
        auto refused = std::make_shared<ConfinedCommand>();
        refused->refusal = std::move(refusal);
        return refused;
    }
    if (temp_dir.empty()) {
        error = "no private temporary folder could be made";
    } else if (error.empty()) {
        std::vector<std::string> dirs = writable_dirs;
        dirs.push_back(temp_dir);
        std::shared_ptr<const LandlockRuleset> ruleset = rules_for(dirs, places, base_dir, &error);
        if (ruleset) {
            auto command = std::make_shared<ConfinedCommand>();
            command->ruleset = std::move(ruleset);
            command->environment = {"TMPDIR=" + temp_dir, "TMP=" + temp_dir, "TEMP=" + temp_dir};
            command->writable_dirs = std::move(dirs);
            if (!base_dir.empty()) command->kept_out_dirs = {base_dir};
            if (!writable_dirs.empty()) command->start_folder = places.front();
            command->signals_scoped = LandlockAbiVersion() >= kLandlockAbiScopes;
            command->session_scope = command->signals_scoped;
            // Where the keeper can make them, the calls get their own IPC
            // namespace and a read-only view of the machine, or do not run.
            if (!command->session_scope || !SessionIpcNamespacePossible()) return command;
            command->view_places = SessionViewPlaces::Open(std::move(places), command->kept_out_dirs, &error);
            if (command->view_places) return command;
        }
    }
    if (logger_) {
        logger_->warn("Command confinement for session {} could not be prepared ({}); the command runs unconfined",
                      session_id_, error);
    }
    return nullptr;
}

std::shared_ptr<const LandlockRuleset> SessionConfinement::rules_for(
    const std::vector<std::string>& dirs, const std::vector<std::shared_ptr<const BoundFolder>>& folders,
    const std::string& base_dir, std::string* error) {
    {
        MutexLock lock(mutex_);
        if (rules_ && rules_dirs_ == dirs && rules_base_dir_ == base_dir && rules_->Current()) return rules_;
    }
    std::vector<LandlockRuleset::OpenedFolder> opened;
    for (const auto& folder : folders) opened.push_back({folder->resolved(), folder->fd()});
    // No scope of their own: the session's confined calls share the scoped
    // domain of its keeper.
    auto made =
        std::make_shared<const LandlockRuleset>(LandlockRuleset::ForOpenedFolders(opened, base_dir, error, false));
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

using Clock = std::chrono::steady_clock;

namespace {

std::string DescribePids(const std::vector<int>& pids) {
    std::string text;
    for (const int pid : pids) text += (text.empty() ? "" : ", ") + std::to_string(pid);
    return text.empty() ? "none found" : text;
}

}  // namespace

void SessionConfinement::NoteLoss(const KeeperLoss& loss) const {
    if (!logger_) return;
    if (loss.scope) {
        logger_->warn(
            "The scoped process of session {} {}; later confined commands run in a new scope and cannot signal "
            "what earlier ones left running",
            session_id_, loss.what);
    } else if (loss.pids.empty()) {
        logger_->warn("The keeper of session {} {}; what it held may run on out of reach", session_id_, loss.what);
    } else {
        logger_->warn("The keeper of session {} {}; these processes it held may run on: {}", session_id_, loss.what,
                      DescribePids(loss.pids));
    }
}

void SessionConfinement::RememberLeftovers(std::unique_ptr<CallLeftovers> leftovers) {
    MutexLock lock(mutex_);
    // A keeper whose processes have all gone has exited: it is reaped and
    // forgotten, and nothing of it is signalled any more.
    std::erase_if(leftovers_, [](const std::unique_ptr<CallLeftovers>& held) { return held->Done(); });
    if (leftovers) leftovers_.push_back(std::move(leftovers));
}

std::vector<int> SessionConfinement::StartedByEarlierCalls(const std::vector<int>& targets) const {
    MutexLock lock(mutex_);
    std::vector<int> started;
    for (const int target : targets) {
        const bool ours = (target < 0 ? keeper_->HasGroup(-target) : keeper_->HasDescendant(target)) ||
                          std::any_of(leftovers_.begin(), leftovers_.end(), [target](const auto& held) {
                              return target < 0 ? held->HasGroup(-target) : held->HasDescendant(target);
                          });
        if (ours) started.push_back(target);
    }
    return started;
}

SessionConfinement::Leftovers SessionConfinement::take_leftovers() {
    MutexLock lock(mutex_);
    places_.erase(temp_dir_);
    Leftovers taken{std::move(leftovers_), std::move(temp_dir_)};
    leftovers_.clear();
    temp_dir_.clear();
    rules_.reset();
    return taken;
}

void SessionConfinement::End() {
    EndTogether({this});
}

void SessionConfinement::EndTogether(const std::vector<SessionConfinement*>& parts) {
    std::vector<Leftovers> taken;
    for (SessionConfinement* part : parts) {
        taken.push_back(part->take_leftovers());
        std::erase_if(taken.back().calls, [](const std::unique_ptr<CallLeftovers>& held) { return held->Done(); });
        if ((!taken.back().calls.empty() || part->keeper_->LeftRunning() > 0) && part->logger_) {
            part->logger_->info("Ending the processes that commands of session {} left running", part->session_id_);
        }
    }
    // Every keeper at once, under one grace and one settle; nothing may go
    // on writing into the folders while they are removed.
    for (size_t i = 0; i < parts.size(); ++i) {
        parts[i]->keeper_->BeginEnd(kLeftoverGrace, kLeftoverSettle);
        for (const auto& held : taken[i].calls) held->BeginEnd(kLeftoverGrace, kLeftoverSettle);
    }
    const auto ended_by = Clock::now() + kLeftoverGrace + kLeftoverSettle + std::chrono::seconds(1);
    for (size_t i = 0; i < parts.size(); ++i) {
        SessionConfinement& part = *parts[i];
        size_t remaining = 0;
        part.keeper_->WaitEnded(ended_by);
        if (part.keeper_->LeftAfterLastKill()) ++remaining;
        if (part.keeper_->Unreadable() && part.logger_) {
            // A process lowered the keeper's limits: it took the session's
            // processes to run, and ended them by the rounds it could do.
            part.logger_->warn(
                "The keeper of session {} could not read its list of processes (its limits were lowered); it took "
                "them to be running and ended them from the top down",
                part.session_id_);
        }
        for (const auto& held : taken[i].calls) {
            if (!held->WaitEnded(ended_by)) ++remaining;
        }
        // Stopped, traced, or running without an answer and killed; or
        // gone unasked: each loss no call has told is logged here, once.
        for (const KeeperLoss& loss : part.keeper_->TakeLosses()) part.NoteLoss(loss);
        if (remaining > 0 && part.logger_) {
            part.logger_->warn("Processes that {} commands of session {} left running were still there after SIGKILL",
                               remaining, part.session_id_);
        }
        taken[i].calls.clear();
    }
    // One deadline for every folder, so that the host waits as long for the
    // end of a context as for that of one session.
    const auto deadline = Clock::now() + kTempDirRemovalDeadline;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (!taken[i].temp_dir.empty()) parts[i]->remove_temp_dir(taken[i].temp_dir, deadline);
    }
}

void SessionConfinement::remove_temp_dir(const std::string& temp_dir, Clock::time_point deadline) const {
    if (RemoveTree(temp_dir, deadline) || !logger_) return;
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

// What the keeper takes from a confined command besides its writes, and
// what stays within its reach: the calls share an IPC namespace and a
// read-only view of the machine only below the session's scoped process,
// and only where the keeper may make them. Where it may, a call whose
// scoped process could not make them (a namespace limit reached, a
// security module or a seccomp policy of the host) does not run: what the
// line says is what every confined command got.
void LogSharedObjects(const Logger& logger, int abi) {
    if (!logger) return;
    if (abi >= kLandlockAbiScopes && SessionIpcNamespacePossible()) {
        logger->info(
            "Commands that run unasked keep at most the capabilities container runtimes keep by default but SETFCAP, "
            "FSETID, NET_RAW and MKNOD, set no set-ID bit, use no kernel keyring and share an IPC namespace of "
            "their session's, and every mount outside the places they may write is read-only to them; a command "
            "whose session cannot get these does not run");
        return;
    }
    logger->warn(
        "Commands that run unasked keep at most the capabilities container runtimes keep by default but SETFCAP, "
        "FSETID, NET_RAW and MKNOD, set no set-ID bit and use no kernel keyring, but reach the System V objects "
        "and POSIX message queues of the user's other processes, and may change the modes, owners, attributes "
        "and times of files outside the places they may write as far as their permissions let them ({}); a "
        "separate account keeps them apart",
        abi >= kLandlockAbiScopes ? "an IPC namespace and a read-only view need CAP_SYS_ADMIN"
                                  : "an IPC namespace and a read-only view need Landlock ABI 6");
}

bool ConfinementUsable(const Logger& logger) {
    const int abi = LandlockAbiVersion();
    if (abi >= kLandlockAbiScopes) {
        if (logger) logger->info("Commands that run unasked are confined by Landlock (ABI {})", abi);
        LogSharedObjects(logger, abi);
        return true;
    }
    if (abi >= kMinLandlockAbi) {
        if (logger) {
            logger->warn(
                "Landlock ABI {} cannot confine signals and abstract sockets: commands run confined in their "
                "writes only",
                abi);
        }
        LogSharedObjects(logger, abi);
        return true;
    }
    if (!logger) return false;
    if (abi > 0) {
        logger->warn("Landlock ABI {} cannot confine truncation: commands run unconfined", abi);
    } else {
        logger->warn("Landlock is not available: commands run unconfined");
    }
    return false;
}

}  // namespace

ConfinementRegistry::ConfinementRegistry(Logger logger)
    : logger_(std::move(logger)), enabled_(ConfinementUsable(logger_)) {
    // Asked once per process; every shell call says it again when it fails.
    const std::string& missing = MissingKeeperKernelFeatures();
    if (!missing.empty() && logger_) {
        logger_->warn("The shell tools cannot run commands: the kernel lacks what their keeper needs: {}", missing);
    }
}

ConfinementRegistry::~ConfinementRegistry() {
    try {
        EndAll();
    } catch (...) {
        // What could not be ended or logged stays; a destructor throws nothing.
    }
}

std::shared_ptr<SessionConfinement> ConfinementRegistry::ForSession(const std::string& session_id) {
    MutexLock lock(mutex_);
    std::erase_if(sessions_, [](const auto& entry) { return entry.second.expired(); });
    std::weak_ptr<SessionConfinement>& slot = sessions_[session_id];
    auto session = slot.lock();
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
        sessions_.erase(it);
    }
    if (session) session->End();
}

void ConfinementRegistry::EndAll() {
    std::vector<std::shared_ptr<SessionConfinement>> held;
    {
        MutexLock lock(mutex_);
        for (auto& [id, weak] : sessions_) {
            if (auto session = weak.lock()) held.push_back(std::move(session));
        }
    }
    std::vector<SessionConfinement*> parts;
    for (const auto& session : held) parts.push_back(session.get());
    SessionConfinement::EndTogether(parts);
}

}  // namespace orvex
