// A logger for tests that keeps every line in memory as "[level] message"
// (spdlog's level names: "trace", "debug", "info", "warning", "error",
// "critical"), so that a test can check what a component logged.
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orvex::test {

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(base_sink<std::mutex>::mutex_);
        return lines_;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(base_sink<std::mutex>::mutex_);
        lines_.clear();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const auto level = spdlog::level::to_string_view(msg.level);
        lines_.push_back("[" + std::string(level.data(), level.size()) + "] " +
                         std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

private:
    std::vector<std::string> lines_;
};

// A logger named "orvex_sdk" (not registered globally) writing into a
// CaptureSink. `level` filters at the sink, as the SDK logger does.
class CaptureLogger {
public:
    explicit CaptureLogger(spdlog::level::level_enum level = spdlog::level::trace)
        : sink_(std::make_shared<CaptureSink>()),
          logger_(std::make_shared<spdlog::logger>("orvex_sdk", sink_)) {
        logger_->set_level(spdlog::level::trace);
        sink_->set_level(level);
    }

    const std::shared_ptr<spdlog::logger>& logger() const { return logger_; }
    std::vector<std::string> Lines() const { return sink_->Lines(); }
    void Clear() { sink_->Clear(); }

    // Lines containing `fragment` (e.g. "[warning] Failed to ...").
    size_t Count(const std::string& fragment) const {
        const auto lines = sink_->Lines();
        return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(fragment) != std::string::npos;
        }));
    }
    bool Contains(const std::string& fragment) const { return Count(fragment) > 0; }

private:
    std::shared_ptr<CaptureSink> sink_;
    std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace orvex::test
