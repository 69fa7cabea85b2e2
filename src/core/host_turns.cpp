#include "core/host_turns.h"

namespace orvex {

bool HostTurns::Enter() {
    MutexLock lock(mutex_);
    if (closing_) return false;
    ++running_;
    return true;
}

void HostTurns::Leave() {
    // Notified under the lock: the closing thread cannot return from its
    // wait, and destroy this object, before the lock is released here.
    MutexLock lock(mutex_);
    if (--running_ == 0) ended_.NotifyAll();
}

void HostTurns::CloseAndWait(const std::function<void()>& stop, std::chrono::milliseconds restop) {
    MutexLock lock(mutex_);
    closing_ = true;
    while (running_ > 0) {
        lock.Unlock();
        stop();
        lock.Lock();
        if (running_ > 0) ended_.WaitFor(restop);
    }
}

}  // namespace orvex
