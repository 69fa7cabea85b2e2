// The turns a context runs on its host's threads (each inside a call of the
// turn export), counted so that tear-down can stop them and wait until every
// such call has returned before the context goes. Both libraries' contexts
// own one.
#pragma once

#include <functional>

#include "core/mutex.h"
#include "core/thread_annotations.h"

namespace orvex {

class HostTurns {
  public:
    HostTurns() = default;
    HostTurns(const HostTurns&) = delete;
    HostTurns& operator=(const HostTurns&) = delete;

    // Counts a turn call in; false once the context is closing, when the
    // call must not start.
    bool Enter() EXCLUDES(mutex_);
    // Counts it out: the last touch of the context by that call.
    void Leave() EXCLUDES(mutex_);

    // Refuses new turns, then calls `stop` (which asks the running turns to
    // end) until no turn call is left. `stop` runs without the lock, again
    // every `restop` while calls remain: a turn that had not reached its
    // loop when it was asked runs on otherwise.
    void CloseAndWait(const std::function<void()>& stop,
                      std::chrono::milliseconds restop = std::chrono::milliseconds(100)) EXCLUDES(mutex_);

  private:
    Mutex mutex_;
    CondVar ended_{mutex_};
    int running_ GUARDED_BY(mutex_) = 0;
    bool closing_ GUARDED_BY(mutex_) = false;
};

// One turn call counted in a HostTurns for its scope.
class HostTurnScope {
  public:
    explicit HostTurnScope(HostTurns& turns) : turns_(turns), entered_(turns.Enter()) {}
    ~HostTurnScope() {
        if (entered_) turns_.Leave();
    }
    HostTurnScope(const HostTurnScope&) = delete;
    HostTurnScope& operator=(const HostTurnScope&) = delete;

    // False when the context is closing: the call returns without a turn.
    bool entered() const { return entered_; }

  private:
    HostTurns& turns_;
    const bool entered_;
};

}  // namespace orvex
