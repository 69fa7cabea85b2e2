// The events a context hands to its host: the host's handler, its user data
// and the events the host holds until it returns them with orvex_free_event.
// Both libraries' contexts own one.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/mutex.h"
#include "core/thread_annotations.h"
#include "orvex_types.h"

namespace orvex {

// One event handed to the host. The host sees only `event`; the flags let a
// record outlive its removal from the pending table while a handler still
// reads it.
struct EventRecord {
    orvex_event_t event{nullptr, nullptr};
    bool in_handler = false;  // the emitting thread is inside the host's handler
    bool detached = false;    // removed from the table; the emitting thread frees it
};

class EventHandOver {
  public:
    EventHandOver() = default;
    ~EventHandOver();
    EventHandOver(const EventHandOver&) = delete;
    EventHandOver& operator=(const EventHandOver&) = delete;

    // Serialises `data` (compact, sorted, strict UTF-8), files a copy among
    // the pending events and calls the handler on the calling thread without
    // the lock held. Without a handler, or when the copies cannot be
    // allocated, the event is dropped. A JSON type error for invalid UTF-8
    // propagates to the caller.
    void Emit(const std::string& type, const nlohmann::json& data) EXCLUDES(mutex_);

    // Installs or (with NULL) clears the handler; clearing frees the events
    // the host still holds.
    void SetHandler(orvex_event_handler_t handler, void* user_data) EXCLUDES(mutex_);

    // Takes back an event the host received. False when it is not pending
    // (already returned, or another context's).
    bool Release(const orvex_event_t* event) EXCLUDES(mutex_);

    // Frees every pending event; the host's records become invalid.
    void Clear() EXCLUDES(mutex_);

    // How many events the host holds.
    size_t PendingCount() EXCLUDES(mutex_);

    // True while the calling thread runs the host's handler for an event of
    // this hand-over: the host called back from inside its handler, on the
    // thread of the turn or run that raised the event.
    bool InHandlerOnThisThread() const;

  private:
    void release_locked(EventRecord* record) REQUIRES(mutex_);

    Mutex mutex_;
    orvex_event_handler_t handler_ GUARDED_BY(mutex_) = nullptr;
    void* user_data_ GUARDED_BY(mutex_) = nullptr;
    std::unordered_map<const orvex_event_t*, EventRecord*> pending_ GUARDED_BY(mutex_);
};

}  // namespace orvex
