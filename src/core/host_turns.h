// The turns a context runs on its host's threads (each inside a call of the
// turn export), counted with their sessions so that tear-down can stop them
// and wait until every such call has returned before the context goes.
// Both libraries' contexts own one.
#pragma once

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/mutex.h"
#include "core/thread_annotations.h"

namespace orvex {

class HostTurns {
  public:
    HostTurns() = default;
    HostTurns(const HostTurns&) = delete;
    HostTurns& operator=(const HostTurns&) = delete;

    // Counts a turn call of `session` in; false once the context is
    // closing, when the call must not start.
    bool Enter(const std::string& session) EXCLUDES(mutex_);
    // Counts it out: the last touch of the context by that call.
    void Leave(const std::string& session) EXCLUDES(mutex_);

    // Refuses new turns, then calls `stop` with the sessions of the turn
    // calls left (it asks their turns to end) until none is left. `stop`
    // runs without the lock, again every `restop` while calls remain: a
    // turn that had not reached its loop when it was asked runs on
    // otherwise.
    void CloseAndWait(const std::function<void(const std::vector<std::string>& sessions)>& stop,
                      std::chrono::milliseconds restop = std::chrono::milliseconds(100)) EXCLUDES(mutex_);

  private:
    Mutex mutex_;
    CondVar ended_{mutex_};
    std::multiset<std::string> running_ GUARDED_BY(mutex_);
    bool closing_ GUARDED_BY(mutex_) = false;
};

// One turn call counted in a HostTurns for its scope.
class HostTurnScope {
  public:
    HostTurnScope(HostTurns& turns, std::string session)
        : turns_(turns), session_(std::move(session)), entered_(turns.Enter(session_)) {}
    ~HostTurnScope() {
        if (entered_) turns_.Leave(session_);
    }
    HostTurnScope(const HostTurnScope&) = delete;
    HostTurnScope& operator=(const HostTurnScope&) = delete;

    // False when the context is closing: the call returns without a turn.
    bool entered() const { return entered_; }

  private:
    HostTurns& turns_;
    const std::string session_;
    const bool entered_;
};

}  // namespace orvex
