#include "core/host_turns.h"

namespace orvex {

bool HostTurns::Enter(const std::string& session) {
    MutexLock lock(mutex_);
    if (closing_) return false;
    running_.insert(session);
    return true;
}

void HostTurns::Leave(const std::string& session) {
    // Notified under the lock: the closing thread cannot return from its
    // wait, and destroy this object, before the lock is released here.
    MutexLock lock(mutex_);
    running_.erase(running_.find(session));
    if (running_.empty()) ended_.NotifyAll();
}

void HostTurns::CloseAndWait(const std::function<void(const std::vector<std::string>& sessions)>& stop,
                             std::chrono::milliseconds restop) {
    MutexLock lock(mutex_);
    closing_ = true;
    while (!running_.empty()) {
        const std::vector<std::string> sessions(running_.begin(), running_.end());
        lock.Unlock();
        stop(sessions);
        lock.Lock();
        if (!running_.empty()) ended_.WaitFor(restop);
    }
}

}  // namespace orvex
