#include "gate/session_confinement.h"

#include <utility>

#include "platform/file.h"
#include "platform/landlock.h"
#include "gate/confined_command.h"

namespace orvex {

SessionConfinement::SessionConfinement(Logger logger, std::string session_id)
    : logger_(std::move(logger)), session_id_(std::move(session_id)) {}

SessionConfinement::~SessionConfinement() {
    RemoveTempDir();
}

std::shared_ptr<const ConfinedCommand> SessionConfinement::Prepare(const std::vector<std::string>& writable_dirs,
                                                                   const std::string& base_dir) {
    std::string temp_dir;
    {
        MutexLock lock(mutex_);
        if (temp_dir_.empty()) temp_dir_ = CreatePrivateTempDirectory("orvex-session-");
        temp_dir = temp_dir_;
    }
    std::string error;
    if (temp_dir.empty()) {
        error = "no private temporary folder could be made";
    } else {
        std::vector<std::string> dirs = writable_dirs;
        dirs.push_back(temp_dir);
        std::shared_ptr<const LandlockRuleset> ruleset = rules_for(dirs, base_dir, &error);
        if (ruleset) {
            auto command = std::make_shared<ConfinedCommand>();
            command->ruleset = std::move(ruleset);
            command->environment = {"TMPDIR=" + temp_dir, "TMP=" + temp_dir, "TEMP=" + temp_dir};
            command->writable_dirs = std::move(dirs);
            if (!base_dir.empty()) command->kept_out_dirs = {base_dir};
            return command;
        }
    }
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
        if (rules_ && rules_dirs_ == dirs && rules_base_dir_ == base_dir && rules_->Current()) return rules_;
    }
    auto made = std::make_shared<const LandlockRuleset>(LandlockRuleset::ForWrites(dirs, base_dir, error));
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

void SessionConfinement::RemoveTempDir() {
    MutexLock lock(mutex_);
    remove_temp_dir_locked();
}

void SessionConfinement::remove_temp_dir_locked() {
    if (temp_dir_.empty()) return;
    if (!RemoveTree(temp_dir_) && logger_) {
        logger_->warn("Could not remove the temporary folder {} of session {}", temp_dir_, session_id_);
    }
    temp_dir_.clear();
    rules_.reset();
}

namespace {

bool ConfinementUsable(const Logger& logger) {
    const int abi = LandlockAbiVersion();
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
    : logger_(std::move(logger)), enabled_(ConfinementUsable(logger_)) {}

ConfinementRegistry::~ConfinementRegistry() {
    MutexLock lock(mutex_);
    for (auto& [id, weak] : sessions_) {
        if (auto session = weak.lock()) session->RemoveTempDir();
    }
}

std::shared_ptr<SessionConfinement> ConfinementRegistry::ForSession(const std::string& session_id) {
    if (!enabled_) return nullptr;
    MutexLock lock(mutex_);
    std::erase_if(sessions_, [](const auto& entry) { return entry.second.expired(); });
    std::weak_ptr<SessionConfinement>& slot = sessions_[session_id];
    auto session = slot.lock();
    if (!session) {
        session = std::make_shared<SessionConfinement>(logger_, session_id);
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
    if (session) session->RemoveTempDir();
}

}  // namespace orvex
