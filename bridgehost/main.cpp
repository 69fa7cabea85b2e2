// bridgehost: the native-messaging host of the browser extension. The
// browser starts it and talks to it in length-prefixed frames on standard
// input and output; it relays each message as one line on the
// browser-connector pipe that the library serves, and each line back as a
// frame. It checks only that every message is JSON, ignores its command
// line and always exits with 0.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include "browser/browser_messages.h"
#include "browser/message_parser.h"
#include "connection_slot.h"
#include "core/json_util.h"
#include "platform/fd_io.h"

namespace orvex::bridgehost {
namespace {

constexpr auto kRetryPause = std::chrono::milliseconds(500);

void Log(const std::string& text) {
    std::string line = "[browser_native_host] " + text + "\n";
    WriteFully(STDERR_FILENO, line.data(), line.size());
}

// The compact re-serialisation of one message, or nothing when it is not
// strict JSON (or holds text that is not UTF-8).
std::optional<std::string> Recompact(std::string text) {
    nlohmann::json value = ParseMessageLine(std::move(text));
    if (value.is_discarded()) return std::nullopt;
    try {
        return DumpJson(value);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

// Sleeps up to `pause`, waking early once the relay stops.
void PauseWhileRunning(const std::atomic<bool>& running, std::chrono::milliseconds pause) {
    const auto until = std::chrono::steady_clock::now() + pause;
    while (running.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void RunStdinReader(ConnectionSlot& slot, std::atomic<bool>& running) {
    auto keep_going = [&running] { return running.load(); };
    while (running.load()) {
        unsigned char header[4];
        if (ReadExactly(STDIN_FILENO, reinterpret_cast<char*>(header), 4, keep_going) != ReadOutcome::Done) break;
        const uint32_t length = uint32_t(header[0]) | uint32_t(header[1]) << 8 | uint32_t(header[2]) << 16 |
                                uint32_t(header[3]) << 24;
        if (length == 0 || length > kMaxFrameBytes) break;
        std::string text(length, '\0');
        if (ReadExactly(STDIN_FILENO, text.data(), length, keep_going) != ReadOutcome::Done) break;
        std::optional<std::string> compact = Recompact(std::move(text));
        if (!compact) continue;
        slot.Send(std::move(*compact));
    }
    running.store(false);
    slot.Disconnect();
}

// One frame on standard output; false when the output has failed.
bool WriteFrame(const std::string& text) {
    const auto length = static_cast<uint32_t>(text.size());
    const unsigned char header[4] = {static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
                                     static_cast<unsigned char>(length >> 16),
                                     static_cast<unsigned char>(length >> 24)};
    return WriteFully(STDOUT_FILENO, reinterpret_cast<const char*>(header), 4) &&
           WriteFully(STDOUT_FILENO, text.data(), text.size());
}

int Run() {
    // A browser that lets us go closes our output; that must end the relay
    // through a failed write, not a signal. (Standard input and output are
    // unbuffered descriptors here, so there is no text mode to switch off.)
    IgnoreSigpipeInProcess();
    Log("starting");
    Log(std::string("connecting to browser automation pipe: ") + kBrowserPipeName);

    ConnectionSlot slot(kBrowserPipeName);
    std::atomic<bool> running{true};
    bool waiting_logged = false;
    std::thread stdin_thread([&] { RunStdinReader(slot, running); });

    while (running.load()) {
        if (!slot.Live()) {
            if (!slot.Connect()) {
                if (!waiting_logged) Log("waiting for browser automation pipe");
                waiting_logged = true;
                PauseWhileRunning(running, kRetryPause);
                continue;
            }
            // A stop while the connection was being made found no
            // connection to close; without this check the wait below
            // would outlast it.
            if (!running.load()) break;
            Log("connected to browser automation pipe");
            waiting_logged = false;
        }
        std::optional<std::string> line = slot.Receive();
        if (!line) {
            PauseWhileRunning(running, kRetryPause);
            continue;
        }
        if (line->empty()) continue;
        std::optional<std::string> compact = Recompact(std::move(*line));
        if (!compact) continue;
        if (compact->size() > kMaxFrameBytes || !WriteFrame(*compact)) {
            running.store(false);
            slot.Disconnect();
            break;
        }
    }

    Log("shutting down");
    slot.Disconnect();
    stdin_thread.join();
    slot.Disconnect();
    return 0;
}

}  // namespace
}  // namespace orvex::bridgehost

int main() {
    return orvex::bridgehost::Run();
}
