// Waits keyed by a request id: one thread registers a wait and blocks, another
// delivers the reply. Approvals, answers to user questions, sidecar requests
// and browser tool requests all follow this protocol.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/mutex.h"

namespace orvex {

// How a wait ended.
enum class WaitEnd {
    Delivered,  // a reply arrived; Value is set
    TimedOut,   // the deadline passed first
    Cancelled,  // the cancel predicate turned true
    Withdrawn,  // someone else withdrew the key while it was waited for
};

template <typename Value>
struct WaitOutcome {
    WaitEnd end = WaitEnd::Withdrawn;
    std::optional<Value> value;  // set only when end == Delivered
};

// The usual sequence on the waiting side is:
//
//   if (!replies.Register(id)) throw ...;          // duplicate id
//   replies.RunRegistered(id, [&] { emit event; }); // rolled back if it throws
//   auto outcome = replies.Wait(id, deadline, is_cancelled);
//
// and on the answering side `replies.Deliver(id, value)`. Wait always ends the
// registration, so a late Deliver is refused (returns false).
//
// Meta is what the waiting side records beside a registration (the session a
// question belongs to, say) so the answering side can read it back.
//
// Thread-safe. The cancel predicate is called without the internal lock held,
// so it may take locks of its own.
template <typename Value, typename Meta = std::monostate, typename Key = std::string>
class PendingReplies {
public:
    using Clock = std::chrono::steady_clock;

    // How often a waiter re-checks its cancel predicate when nothing wakes it.
    explicit PendingReplies(std::chrono::milliseconds poll_interval = std::chrono::milliseconds(200))
        : poll_interval_(poll_interval), cv_(mutex_) {}

    PendingReplies(const PendingReplies&) = delete;
    PendingReplies& operator=(const PendingReplies&) = delete;

    // Registers a wait under key. False when one is already registered.
    bool Register(const Key& key, Meta meta = {}) EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        return slots_.try_emplace(key, Slot{std::move(meta), std::nullopt}).second;
    }

    // Runs on_registered (typically: raise the event that asks for the reply)
    // between Register and Wait, without the lock held, so an answer given at
    // once, even from inside the callback, is kept. If it throws, the
    // registration is withdrawn and the exception passes on.
    template <typename F>
    void RunRegistered(const Key& key, F&& on_registered) {
        try {
            std::forward<F>(on_registered)();
        } catch (...) {
            Withdraw(key);
            throw;
        }
    }

    // Hands value to the wait under key. False when no wait is registered. A
    // second delivery before the waiter wakes replaces the first. meta_out,
    // when given, receives what the waiter registered.
    bool Deliver(const Key& key, Value value, Meta* meta_out = nullptr) EXCLUDES(mutex_) {
        {
            MutexLock lock(mutex_);
            auto it = slots_.find(key);
            if (it == slots_.end()) return false;
            it->second.reply = std::move(value);
            if (meta_out) *meta_out = it->second.meta;
        }
        cv_.NotifyAll();
        return true;
    }

    // Like Deliver, but the first reply wins: false also when the wait under
    // key already has one (a second answer to the same request is dropped).
    bool DeliverOnce(const Key& key, Value value) {
        {
            MutexLock lock(mutex_);
            auto it = slots_.find(key);
            if (it == slots_.end() || it->second.reply) return false;
            it->second.reply = std::move(value);
        }
        cv_.NotifyAll();
        return true;
    }

    // Whether the wait under key has a reply not yet taken by its waiter.
    bool IsAnswered(const Key& key) const {
        MutexLock lock(mutex_);
        auto it = slots_.find(key);
        return it != slots_.end() && it->second.reply.has_value();
    }

    // (key, meta) of every registration still without a reply, in key order.
    std::vector<std::pair<Key, Meta>> Unanswered() const {
        MutexLock lock(mutex_);
        std::vector<std::pair<Key, Meta>> open;
        for (const auto& [key, slot] : slots_) {
            if (!slot.reply) open.emplace_back(key, slot.meta);
        }
        return open;
    }

    // Removes the registration under key (and any reply not yet taken). A
    // thread waiting for it wakes with WaitEnd::Withdrawn.
    void Withdraw(const Key& key) EXCLUDES(mutex_) {
        {
            MutexLock lock(mutex_);
            slots_.erase(key);
        }
        cv_.NotifyAll();
    }

    // Wakes every waiter so that it checks its cancel predicate now, instead
    // of at its next poll. A waiter that was checking its predicate at that
    // moment checks it once more before it sleeps, so no wake-up is lost.
    void WakeAll() EXCLUDES(mutex_) {
        {
            MutexLock lock(mutex_);
            ++wake_ups_;
        }
        cv_.NotifyAll();
    }

    bool IsPending(const Key& key) const EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        return slots_.count(key) != 0;
    }

    // The keys registered right now, in key order.
    std::vector<Key> PendingKeys() const EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        std::vector<Key> keys;
        keys.reserve(slots_.size());
        for (const auto& entry : slots_) keys.push_back(entry.first);
        return keys;
    }

    // Blocks until a reply for key arrives, the deadline passes, or
    // is_cancelled (may be empty) returns true. The predicate is checked before
    // the first wait and after every wake-up. On every outcome the key is no
    // longer registered afterwards.
    WaitOutcome<Value> Wait(const Key& key, std::optional<Clock::time_point> deadline,
                            const std::function<bool()>& is_cancelled = {}) EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        for (;;) {
            const uint64_t wake_ups_seen = wake_ups_;
            if (is_cancelled) {
                lock.Unlock();
                const bool cancelled = is_cancelled();
                lock.Lock();
                if (cancelled) return Finish(key, WaitEnd::Cancelled);
            }
            auto it = slots_.find(key);
            if (it == slots_.end()) return WaitOutcome<Value>{WaitEnd::Withdrawn, std::nullopt};
            if (it->second.reply) return Finish(key, WaitEnd::Delivered);
            const auto now = Clock::now();
            if (deadline && now >= *deadline) return Finish(key, WaitEnd::TimedOut);
            auto until = now + poll_interval_;
            if (!is_cancelled) until = deadline ? *deadline : Clock::time_point::max();
            if (deadline && *deadline < until) until = *deadline;
            if (wake_ups_ != wake_ups_seen) continue;  // woken while the predicate ran
            if (until == Clock::time_point::max()) {
                cv_.Wait();
            } else {
                cv_.WaitUntil(until);
            }
        }
    }

private:
    // Takes the registration out; returns the reply when one had arrived.
    WaitOutcome<Value> Finish(const Key& key, WaitEnd end) REQUIRES(mutex_) {
        WaitOutcome<Value> outcome{end, std::nullopt};
        auto it = slots_.find(key);
        if (it != slots_.end()) {
            if (it->second.reply && end != WaitEnd::Cancelled) {
                // A reply that arrived together with the deadline still counts:
                // the host did answer. A stop wins over a late answer.
                outcome.end = WaitEnd::Delivered;
                outcome.value = std::move(it->second.reply);
            }
            slots_.erase(it);
        }
        return outcome;
    }

    struct Slot {
        Meta meta;
        std::optional<Value> reply;
    };

    const std::chrono::milliseconds poll_interval_;
    mutable Mutex mutex_;
    CondVar cv_;
    std::map<Key, Slot> slots_ GUARDED_BY(mutex_);
    uint64_t wake_ups_ GUARDED_BY(mutex_) = 0;
};

}  // namespace orvex
