#include "core/event_hand_over.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <vector>

#include "core/c_string_buffer.h"
#include "core/json_util.h"

namespace orvex {

namespace {

// The hand-overs whose handler the current thread is inside, innermost
// last (a handler may run a turn of another context).
thread_local std::vector<const EventHandOver*> t_handlers_running;

// Marks the calling thread as inside `hand_over`'s handler for its scope.
class InHandler {
  public:
    explicit InHandler(const EventHandOver* hand_over) { t_handlers_running.push_back(hand_over); }
    ~InHandler() { t_handlers_running.pop_back(); }
    InHandler(const InHandler&) = delete;
    InHandler& operator=(const InHandler&) = delete;
};

void free_record(EventRecord* record) {
    if (!record) return;
    std::free(const_cast<char*>(record->event.type));
    std::free(const_cast<char*>(record->event.data));
    delete record;
}

}  // namespace

EventHandOver::~EventHandOver() { Clear(); }

void EventHandOver::Emit(const std::string& type, const nlohmann::json& data) {
    // Serialise before taking the lock; a JSON error propagates to the caller.
    const std::string payload = DumpJson(data);

    auto* record = new (std::nothrow) EventRecord;
    if (!record) return;
    record->event.type = CopyToCString(type);
    record->event.data = record->event.type ? CopyToCString(payload) : nullptr;
    if (!record->event.type || !record->event.data) {
        free_record(record);
        return;
    }

    orvex_event_handler_t handler;
    void* user_data;
    {
        MutexLock lock(mutex_);
        handler = handler_;
        user_data = user_data_;
        if (!handler) {
            free_record(record);
            return;
        }
        auto [it, inserted] = pending_.try_emplace(&record->event, record);
        if (!inserted) {  // cannot happen with live records, but never leak
            free_record(it->second);
            it->second = record;
        }
        record->in_handler = true;
    }

    {
        InHandler mark(this);
        handler(&record->event, user_data);
    }

    // The host may have returned the event, or cleared the handler, while its
    // handler ran; in both cases the record was detached and is ours to free.
    MutexLock lock(mutex_);
    record->in_handler = false;
    if (record->detached) free_record(record);
}

// Removes a record from the pending table: freed now, or by the emitting
// thread once the handler that holds it returns.
void EventHandOver::release_locked(EventRecord* record) {
    if (record->in_handler) {
        record->detached = true;
    } else {
        free_record(record);
    }
}

void EventHandOver::SetHandler(orvex_event_handler_t handler, void* user_data) {
    MutexLock lock(mutex_);
    handler_ = handler;
    user_data_ = user_data;
    if (!handler) {
        for (auto& [ptr, record] : pending_) release_locked(record);
        pending_.clear();
    }
}

bool EventHandOver::Release(const orvex_event_t* event) {
    MutexLock lock(mutex_);
    auto it = pending_.find(event);
    if (it == pending_.end()) return false;
    EventRecord* record = it->second;
    pending_.erase(it);
    release_locked(record);
    return true;
}

void EventHandOver::Clear() {
    MutexLock lock(mutex_);
    for (auto& [ptr, record] : pending_) release_locked(record);
    pending_.clear();
}

bool EventHandOver::InHandlerOnThisThread() const {
    return std::find(t_handlers_running.begin(), t_handlers_running.end(), this) != t_handlers_running.end();
}

size_t EventHandOver::PendingCount() {
    MutexLock lock(mutex_);
    return pending_.size();
}

}  // namespace orvex
