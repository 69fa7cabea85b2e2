// A cron clock that a test moves by hand, and that tells the test when the
// scheduler thread has gone to sleep (its pass is over).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "legacy/cron_scheduler.h"

namespace orvex::test {

class ManualCronClock : public legacy::CronClock {
public:
    explicit ManualCronClock(Clock::time_point now) : now_(now) {}

    Clock::time_point Now() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return now_;
    }
    void Set(Clock::time_point now) {
        std::lock_guard<std::mutex> lock(mutex_);
        now_ = now;
    }
    void Advance(Clock::duration by) {
        std::lock_guard<std::mutex> lock(mutex_);
        now_ += by;
    }

    void WaitUntil(CondVar& cv, Clock::time_point deadline, const std::function<bool()>& woken) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++sleeps_;
            deadline_ = deadline;
        }
        sleep_cv_.notify_all();
        // Polls the hand-set time; real notifications end the wait at once.
        while (!woken() && Now() < deadline) cv.WaitFor(std::chrono::milliseconds(1));
    }

    // Waits (up to 20 s) until the thread has begun its `count`-th sleep;
    // returns that sleep's deadline.
    Clock::time_point WaitForSleep(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        sleep_cv_.wait_for(lock, std::chrono::seconds(20), [&] { return sleeps_ >= count; });
        return deadline_;
    }
    int Sleeps() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sleeps_;
    }

private:
    std::mutex mutex_;
    std::condition_variable sleep_cv_;
    Clock::time_point now_;
    Clock::time_point deadline_{};
    int sleeps_ = 0;
};

}  // namespace orvex::test
