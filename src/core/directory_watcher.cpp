// The watcher's thread and its rules over the platform's directory watch.
#include "core/directory_watcher.h"

#include <chrono>
#include <exception>

#include "platform/sigpipe.h"

namespace orvex {

namespace {

constexpr char kReason[] = "filesystem event (win32)";
constexpr auto kWait = std::chrono::milliseconds(500);
// A write arrives as several events (truncate, writes, close); those that
// follow each other this closely are reported once.
constexpr auto kSettle = std::chrono::milliseconds(20);
constexpr auto kMaxSettle = std::chrono::milliseconds(200);

}  // namespace

DirectoryWatcher::DirectoryWatcher(std::filesystem::path directory, std::string file_name,
                                   Callback callback, Logger logger)
    : directory_(std::move(directory)),
      file_name_(std::move(file_name)),
      callback_(std::move(callback)),
      logger_(std::move(logger)) {}

DirectoryWatcher::~DirectoryWatcher() { Stop(); }

bool DirectoryWatcher::file_state_changed() {
    const FileStamp now = ReadFileStamp(directory_ / file_name_);
    const bool changed = now.exists != last_state_.exists || (now.exists && !(now == last_state_));
    last_state_ = now;
    return changed;
}

bool DirectoryWatcher::Start() {
    if (running_) return true;
    stop_ = false;
    if (thread_.joinable()) thread_.join();
    // The watch is in place before Start returns, so a change the owner makes
    // right after starting (or between its last load and the start) is seen.
    if (!watch_.Open(directory_)) {
        if (logger_) logger_->warn("Failed to watch directory: {}", directory_.string());
        return true;
    }
    if (!file_name_.empty()) last_state_ = ReadFileStamp(directory_ / file_name_);
    running_ = true;
    try {
        thread_ = std::thread(&DirectoryWatcher::watch_loop, this);
    } catch (...) {
        running_ = false;
        watch_.Close();
        throw;
    }
    return true;
}

bool DirectoryWatcher::Stop() {
    stop_ = true;
    watch_.Wake();
    if (thread_.joinable()) thread_.join();
    return running_.exchange(false);
}

void DirectoryWatcher::notify() {
    if (!callback_) return;
    // A throwing callback must not take the host process down with it.
    try {
        callback_(kReason);
    } catch (const std::exception& e) {
        if (logger_) logger_->warn("Directory watcher callback failed: {}", e.what());
    } catch (...) {
        if (logger_) logger_->warn("Directory watcher callback failed: unknown exception");
    }
}

void DirectoryWatcher::watch_loop() {
    BlockSigpipeInThisThread();
    while (!stop_) {
        const DirectoryWatch::WaitResult waited = watch_.Wait(kWait);
        if (waited == DirectoryWatch::WaitResult::Failed) break;
        if (waited == DirectoryWatch::WaitResult::Nothing || stop_) continue;

        DirectoryEvents batch;
        if (!watch_.Drain(file_name_, batch)) break;
        const auto settle_end = std::chrono::steady_clock::now() + kMaxSettle;
        while (!stop_ && !batch.watch_gone && std::chrono::steady_clock::now() < settle_end) {
            if (!watch_.WaitForMore(kSettle)) break;
            if (!watch_.Drain(file_name_, batch)) break;
        }

        bool fire;
        if (file_name_.empty()) {
            fire = batch.any_file || batch.overflow || batch.watch_gone;
        } else {
            // File times tick coarsely, so two writes within one tick look
            // unchanged; an event naming the file counts as well.
            const bool state_changed = file_state_changed();
            fire = state_changed || batch.named_file;
        }
        if (fire && !stop_) notify();
        if (batch.watch_gone) break;
    }

    watch_.Close();
    // Ending on request leaves the flag to Stop, which reports it.
    if (!stop_) running_ = false;
}

}  // namespace orvex
