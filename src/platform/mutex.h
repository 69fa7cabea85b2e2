// A mutex, its scoped lock and a condition variable that clang's thread-safety
// analysis understands (libstdc++'s std::mutex carries no annotations). Same
// cost as the std types they wrap.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "platform/thread_annotations.h"

namespace orvex {

class CondVar;

// A plain, non-recursive mutex.
class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void Lock() ACQUIRE() { mu_.lock(); }
    void Unlock() RELEASE() { mu_.unlock(); }
    // Tells the analysis the caller holds the mutex (e.g. inside a lambda
    // that runs under it); checks nothing at run time.
    void AssertHeld() const ASSERT_CAPABILITY(this) {}

private:
    friend class CondVar;
    std::mutex mu_;
};

// Holds a Mutex for its scope. Unlock/Lock let a caller drop it for a while
// (to call out without it) and take it back before the scope ends.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
    ~MutexLock() RELEASE() {
        if (held_) mu_.Unlock();
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void Unlock() RELEASE() {
        mu_.Unlock();
        held_ = false;
    }
    void Lock() ACQUIRE() {
        mu_.Lock();
        held_ = true;
    }

private:
    Mutex& mu_;
    bool held_ = true;
};

// A reader/writer lock: exclusive for changes, shared for reads.
class CAPABILITY("shared_mutex") SharedMutex {
public:
    SharedMutex() = default;
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    void Lock() ACQUIRE() { mu_.lock(); }
    void Unlock() RELEASE() { mu_.unlock(); }
    void LockShared() ACQUIRE_SHARED() { mu_.lock_shared(); }
    void UnlockShared() RELEASE_SHARED() { mu_.unlock_shared(); }
    void AssertHeld() const ASSERT_CAPABILITY(this) {}

private:
    std::shared_mutex mu_;
};

// Holds a SharedMutex exclusively for its scope.
class SCOPED_CAPABILITY WriterLock {
public:
    explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
    ~WriterLock() RELEASE() { mu_.Unlock(); }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

private:
    SharedMutex& mu_;
};

// Holds a SharedMutex shared for its scope.
class SCOPED_CAPABILITY ReaderLock {
public:
    explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.LockShared(); }
    ~ReaderLock() RELEASE() { mu_.UnlockShared(); }
    ReaderLock(const ReaderLock&) = delete;
    ReaderLock& operator=(const ReaderLock&) = delete;

private:
    SharedMutex& mu_;
};

// A condition variable bound to one Mutex; the caller of a wait holds that
// mutex (the analysis cannot tie the two together, so this is not checked).
class CondVar {
public:
    explicit CondVar(Mutex& mu) : mu_(mu) {}
    CondVar(const CondVar&) = delete;
    CondVar& operator=(const CondVar&) = delete;

    void Wait() {
        std::unique_lock<std::mutex> lock(mu_.mu_, std::adopt_lock);
        cv_.wait(lock);
        lock.release();
    }
    // False when `deadline` passed without a notification.
    template <typename Clock, typename Duration>
    bool WaitUntil(const std::chrono::time_point<Clock, Duration>& deadline) {
        std::unique_lock<std::mutex> lock(mu_.mu_, std::adopt_lock);
        const bool notified = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
        lock.release();
        return notified;
    }
    template <typename Rep, typename Period>
    bool WaitFor(const std::chrono::duration<Rep, Period>& timeout) {
        return WaitUntil(std::chrono::steady_clock::now() + timeout);
    }
    // Waits until `done()` holds or `deadline` passes; returns done(). The
    // predicate runs with the mutex held (a lambda says so with AssertHeld).
    template <typename Clock, typename Duration, typename Predicate>
    bool WaitUntil(const std::chrono::time_point<Clock, Duration>& deadline, Predicate done) {
        std::unique_lock<std::mutex> lock(mu_.mu_, std::adopt_lock);
        const bool result = cv_.wait_until(lock, deadline, std::move(done));
        lock.release();
        return result;
    }
    template <typename Rep, typename Period, typename Predicate>
    bool WaitFor(const std::chrono::duration<Rep, Period>& timeout, Predicate done) {
        return WaitUntil(std::chrono::steady_clock::now() + timeout, std::move(done));
    }
    void NotifyOne() { cv_.notify_one(); }
    void NotifyAll() { cv_.notify_all(); }

private:
    Mutex& mu_;
    std::condition_variable cv_;
};

}  // namespace orvex
