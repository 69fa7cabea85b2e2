// DirectoryWatcher against real files: the watched file's life cycle, other
// changes, the whole-directory mode, stopping and failures.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/directory_watcher.h"
#include "support/capture_logger.h"
#include "support/temp_dir.h"

namespace orvex {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::CaptureLogger;
using test::TempDir;

// Upper bound on every wait, so a missing event fails the test instead of hanging it.
constexpr auto kDeadline = 10s;
// Long enough for any event of an earlier step to have been reported.
constexpr auto kQuiet = 800ms;

// Counts callbacks and lets a test wait for them.
class Recorder {
public:
    // The lambda captures this, so the Recorder must outlive the watcher; each test declares it
    // first so it is destroyed last.
    DirectoryWatcher::Callback Callback() {
        return [this](const std::string& reason) {
            std::lock_guard<std::mutex> lock(mu_);
            reasons_.push_back(reason);
            // Notifying while holding the lock means a waiter sees the pushed reason as soon as it
            // wakes.
            cv_.notify_all();
        };
    }

    size_t Count() {
        std::lock_guard<std::mutex> lock(mu_);
        return reasons_.size();
    }

    // Waits until more than `seen` callbacks came (or the deadline passed).
    bool WaitBeyond(size_t seen) {
        std::unique_lock<std::mutex> lock(mu_);
        // wait_for with a predicate returns the predicate's last value, so false means the
        // deadline passed with no new callback.
        return cv_.wait_for(lock, kDeadline, [&] { return reasons_.size() > seen; });
    }

    // Waits until no callback came for kQuiet; returns the count then.
    size_t Settle() {
        std::unique_lock<std::mutex> lock(mu_);
        const auto give_up = std::chrono::steady_clock::now() + kDeadline;
        for (;;) {
            // Each round waits up to kQuiet for the count to change; a quiet round ends the loop,
            // and a busy one repeats until give_up, so a steady stream of events returns after
            // about kDeadline plus one kQuiet.
            const size_t before = reasons_.size();
            cv_.wait_for(lock, kQuiet, [&] { return reasons_.size() != before; });
            if (reasons_.size() == before || std::chrono::steady_clock::now() > give_up) {
                return reasons_.size();
            }
        }
    }

    std::vector<std::string> Reasons() {
        std::lock_guard<std::mutex> lock(mu_);
        return reasons_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> reasons_;
};

// trunc rewrites an existing file in place rather than replacing it, which is the "written in
// place" case below.
void WriteFile(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Expects that `change` gives at least one callback, then lets it settle.
#define EXPECT_CALLBACK(recorder, ...)                                               \
    do {                                                                             \
        const size_t before_ = (recorder).Settle();                                  \
        __VA_ARGS__;                                                                 \
        EXPECT_TRUE((recorder).WaitBeyond(before_)) << "no callback: " #__VA_ARGS__; \
    } while (0)

// Expects that `change` gives no callback.
#define EXPECT_NO_CALLBACK(recorder, ...)                                      \
    do {                                                                       \
        const size_t before_ = (recorder).Settle();                            \
        __VA_ARGS__;                                                           \
        EXPECT_EQ((recorder).Settle(), before_) << "callback: " #__VA_ARGS__; \
    } while (0)

ORVEX_THREADED_TEST(DirectoryWatcher, WatchedFileLifeCycle);
TEST(DirectoryWatcher, WatchedFileLifeCycle) {
    TempDir dir;
    const fs::path watched = dir.path() / "skills_list.json";
    Recorder recorder;
    // Only the entry named skills_list.json is watched, and a null logger is passed.
    DirectoryWatcher watcher(dir.path(), "skills_list.json", recorder.Callback(), nullptr);
    ASSERT_TRUE(watcher.Start());

    EXPECT_CALLBACK(recorder, WriteFile(watched, "[]"));  // appears
    EXPECT_CALLBACK(recorder, WriteFile(watched, "[1]"));  // written in place
    // In single-file mode, changes to other names and new subdirectories must not call back.
    EXPECT_NO_CALLBACK(recorder, WriteFile(dir.path() / "other.json", "x"));
    EXPECT_NO_CALLBACK(recorder, fs::remove(dir.path() / "other.json"));
    EXPECT_NO_CALLBACK(recorder, fs::create_directory(dir.path() / "sub"));
    // The usual atomic save: a temporary file renamed over the watched one.
    EXPECT_CALLBACK(recorder, {
        WriteFile(dir.path() / "skills_list.json.tmp", "[2]");
        fs::rename(dir.path() / "skills_list.json.tmp", watched);
    });
    // Removal, recreation and renaming away each count as a change to the watched name.
    EXPECT_CALLBACK(recorder, fs::remove(watched));
    EXPECT_CALLBACK(recorder, WriteFile(watched, "[3]"));
    EXPECT_CALLBACK(recorder, fs::rename(watched, dir.path() / "moved.json"));  // disappears

    EXPECT_TRUE(watcher.Stop());
    // Every callback's reason is checked against this one fixed text.
    for (const auto& reason : recorder.Reasons()) EXPECT_EQ(reason, "filesystem event (win32)");
}

ORVEX_THREADED_TEST(DirectoryWatcher, WholeDirectoryButNotSubdirectories);
TEST(DirectoryWatcher, WholeDirectoryButNotSubdirectories) {
    TempDir dir;
    fs::create_directory(dir.path() / "sub");
    Recorder recorder;
    // An empty name watches every entry of the directory.
    DirectoryWatcher watcher(dir.path(), "", recorder.Callback(), nullptr);
    ASSERT_TRUE(watcher.Start());

    const fs::path a = dir.path() / "a.txt";
    EXPECT_CALLBACK(recorder, WriteFile(a, "1"));                       // creation
    // The temporary stream is flushed and closed at the end of the full expression, inside the
    // macro's step.
    EXPECT_CALLBACK(recorder, std::ofstream(a, std::ios::app) << "2");  // write / size
    EXPECT_CALLBACK(recorder, fs::resize_file(a, 0));                   // size
    EXPECT_CALLBACK(recorder, fs::rename(a, dir.path() / "b.txt"));     // rename
    EXPECT_CALLBACK(recorder, fs::remove(dir.path() / "b.txt"));        // deletion
    // Only the top level is watched, so files inside a subdirectory must not call back.
    EXPECT_NO_CALLBACK(recorder, WriteFile(dir.path() / "sub" / "inner.txt", "x"));
    EXPECT_NO_CALLBACK(recorder, fs::remove(dir.path() / "sub" / "inner.txt"));
    EXPECT_TRUE(watcher.Stop());
}

ORVEX_THREADED_TEST(DirectoryWatcher, StartStopAndRestart);
TEST(DirectoryWatcher, StartStopAndRestart) {
    TempDir dir;
    Recorder recorder;
    DirectoryWatcher watcher(dir.path(), "", recorder.Callback(), nullptr);
    // Stop returns false when no watch thread was running.
    EXPECT_FALSE(watcher.Stop());  // never started

    ASSERT_TRUE(watcher.Start());
    // A second Start on a running watcher reports success and starts nothing new.
    EXPECT_TRUE(watcher.Start());  // already running: nothing new
    EXPECT_TRUE(watcher.Stop());
    EXPECT_FALSE(watcher.Stop());
    // While stopped, changes must not reach the callback.
    EXPECT_NO_CALLBACK(recorder, WriteFile(dir.path() / "while-stopped", "x"));

    ASSERT_TRUE(watcher.Start());
    EXPECT_CALLBACK(recorder, WriteFile(dir.path() / "after-restart", "x"));
    // The destructor stops the running watcher.
}

ORVEX_THREADED_TEST(DirectoryWatcher, StopEndsTheThreadAndWaitsForACallbackInProgress);
TEST(DirectoryWatcher, StopEndsTheThreadAndWaitsForACallbackInProgress) {
    TempDir dir;
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> callback_done{false};
    std::atomic<int> calls{0};
    DirectoryWatcher watcher(
        dir.path(), "",
        [&](const std::string&) {
            // Only the first call blocks; later events from the same write return at once, so they
            // cannot hold up Stop.
            if (calls++ == 0) {
                entered.set_value();
                released.wait();
                callback_done = true;
            }
        },
        nullptr);
    ASSERT_TRUE(watcher.Start());
    WriteFile(dir.path() / "x", "1");
    ASSERT_EQ(entered.get_future().wait_for(kDeadline), std::future_status::ready);

    // Stop runs on its own thread because it must block while the callback is held. The result is
    // true only if callback_done was already set when Stop returned, which shows that Stop waited
    // for the callback in progress.
    auto stopping = std::async(std::launch::async, [&] {
        const bool was_running = watcher.Stop();
        return was_running && callback_done.load();
    });
    release.set_value();
    ASSERT_EQ(stopping.wait_for(kDeadline), std::future_status::ready);
    EXPECT_TRUE(stopping.get());

    // An idle watcher stops well within its wait period.
    ASSERT_TRUE(watcher.Start());
    // With no callback running, Stop must still return within kDeadline.
    auto idle_stop = std::async(std::launch::async, [&] { return watcher.Stop(); });
    ASSERT_EQ(idle_stop.wait_for(kDeadline), std::future_status::ready);
    EXPECT_TRUE(idle_stop.get());
}

TEST(DirectoryWatcher, MissingDirectoryLogsOnceAndNeverCallsBack) {
    TempDir dir;
    CaptureLogger log;
    Recorder recorder;
    const fs::path missing = dir.path() / "missing";
    DirectoryWatcher watcher(missing, "skills_list.json", recorder.Callback(), log.logger());
    // Start reports success even for a missing directory; the failure shows up as a watch thread
    // that has already ended and a warning.
    EXPECT_TRUE(watcher.Start());
    // Stop returns false because the watch thread already ended, as with a watcher that was never
    // started.
    EXPECT_FALSE(watcher.Stop());  // the thread ended on its own
    fs::create_directory(missing);
    // A directory created after the failed start is not watched.
    EXPECT_NO_CALLBACK(recorder, WriteFile(missing / "skills_list.json", "[]"));

    // Exactly one line is logged: the warning, once.
    EXPECT_EQ(log.Lines(),
              std::vector<std::string>{"[warning] Failed to watch directory: " + missing.string()});
}

ORVEX_THREADED_TEST(DirectoryWatcher, ThrowingCallbackIsLoggedAndWatchingGoesOn);
TEST(DirectoryWatcher, ThrowingCallbackIsLoggedAndWatchingGoesOn) {
    TempDir dir;
    CaptureLogger log;
    Recorder recorder;
    auto record = recorder.Callback();
    DirectoryWatcher watcher(
        dir.path(), "",
        [&](const std::string& reason) {
            // The reason is recorded before throwing, so the count includes every call that threw.
            record(reason);
            throw std::runtime_error("boom");
        },
        log.logger());
    ASSERT_TRUE(watcher.Start());
    EXPECT_CALLBACK(recorder, WriteFile(dir.path() / "one", "1"));
    EXPECT_CALLBACK(recorder, WriteFile(dir.path() / "two", "2"));
    EXPECT_TRUE(watcher.Stop());
    // Every throw is logged, and none ended the watch thread.
    EXPECT_GE(recorder.Count(), 2u);
    // The counts are equal, so each throw was logged once and the thread kept delivering events
    // after it.
    EXPECT_EQ(log.Count("[warning] Directory watcher callback failed: boom"), recorder.Count());
}

ORVEX_THREADED_TEST(DirectoryWatcher, RemovedDirectoryEndsWatching);
TEST(DirectoryWatcher, RemovedDirectoryEndsWatching) {
    TempDir dir;
    const fs::path watched_dir = dir.path() / "skills";
    fs::create_directory(watched_dir);
    WriteFile(watched_dir / "skills_list.json", "[]");
    Recorder recorder;
    DirectoryWatcher watcher(watched_dir, "skills_list.json", recorder.Callback(), nullptr);
    ASSERT_TRUE(watcher.Start());
    // Removing the watched directory itself gives a callback.
    EXPECT_CALLBACK(recorder, fs::remove_all(watched_dir));
    // Recreated directory is a new one; the old watch is gone, and Stop
    // returns promptly either way.
    fs::create_directory(watched_dir);
    // Stop's return value is ignored; the test only checks that it returns within kDeadline.
    auto stopping = std::async(std::launch::async, [&] { watcher.Stop(); });
    EXPECT_EQ(stopping.wait_for(kDeadline), std::future_status::ready);
}

}  // namespace
}  // namespace orvex
