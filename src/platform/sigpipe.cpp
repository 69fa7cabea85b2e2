/*
 * Keeps SIGPIPE away from the calling thread, either permanently for library threads or for a
 * guard's lifetime. The guard notes whether a SIGPIPE was already pending before it blocks the
 * signal. On destruction, if none was pending, it consumes one raised meanwhile, then restores the
 * saved mask, so the old mask never delivers a SIGPIPE caused inside the guard.
 */
#include "platform/sigpipe.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>

namespace orvex {

namespace {

sigset_t PipeOnly() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
}

}  // namespace

void BlockSigpipeInThisThread() {
    const sigset_t set = PipeOnly();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

struct ScopedSigpipeBlock::SavedMask {
    sigset_t old_mask{};
    bool was_pending = false;
};

ScopedSigpipeBlock::ScopedSigpipeBlock() : saved_(std::make_unique<SavedMask>()) {
    const sigset_t pipe_only = PipeOnly();
    sigset_t pending;
    sigpending(&pending);
    saved_->was_pending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &saved_->old_mask);
}

ScopedSigpipeBlock::~ScopedSigpipeBlock() {
    if (!saved_->was_pending) {
        sigset_t pending;
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE) == 1) {
            const sigset_t pipe_only = PipeOnly();
            const timespec zero{0, 0};
            // A zero timeout takes the signal only if it is pending; EINTR is retried, and any
            // other failure ends the wait.
            while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
    }
    pthread_sigmask(SIG_SETMASK, &saved_->old_mask, nullptr);
}

}  // namespace orvex
