// bridgehost: the native-messaging host of the browser extension. The
// browser starts it and talks to it in length-prefixed frames on standard
// input and output; it relays each message as one line on the
// browser-connector pipe that the library serves, and each line back as a
// frame. It checks only that every message is JSON, ignores its command
// line and always exits with 0.
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "browser/browser_messages.h"
#include "connection_slot.h"
#include "frame.h"
#include "platform/fd_io.h"
#include "platform/memory_hint.h"

namespace orvex::bridgehost {
namespace {

constexpr auto kRetryPause = std::chrono::milliseconds(500);

void Log(const std::string& text) {
    std::string line = "[browser_native_host] " + text + "\n";
    WriteFully(STDERR_FILENO, line.data(), line.size());
}

// Sleeps up to `pause`, waking early once the relay stops.
void PauseWhileRunning(const std::atomic<bool>& running, std::chrono::milliseconds pause) {
    const auto until = std::chrono::steady_clock::now() + pause;
    while (running.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void RunStdinReader(ConnectionSlot& slot, std::atomic<bool>& running) {
    auto keep_going = [&running] { return running.load(); };
    const ReadExactlyFn read_stdin = [&keep_going](char* data, size_t size) {
        return ReadExactly(STDIN_FILENO, data, size, keep_going) == ReadOutcome::Done;
    };
    while (running.load()) {
        std::optional<std::string> text = ReadFrame(read_stdin);
        if (!text) break;
        std::optional<std::string> compact = Recompact(std::move(*text));
        if (!compact) continue;
        slot.Send(std::move(*compact));
    }
    running.store(false);
    slot.Disconnect();
}

// One frame on standard output; false when the output has failed or the
// relay stopped while the browser was not reading.
bool WriteFrame(const std::string& text, const std::atomic<bool>& running) {
    const std::function<bool()> keep_going = [&running] { return running.load(); };
    const std::array<unsigned char, 4> header = FrameHeader(static_cast<uint32_t>(text.size()));
    return WriteFully(STDOUT_FILENO, reinterpret_cast<const char*>(header.data()), header.size(), keep_going) &&
           WriteFully(STDOUT_FILENO, text.data(), text.size(), keep_going);
}

int Run() {
    // A browser that lets us go closes our output; that must end the relay
    // through a failed write, not a signal. (Standard input and output are
    // unbuffered descriptors here, so there is no text mode to switch off.)
    IgnoreSigpipeInProcess();
    // A browser that stops reading and then closes our input lets us go: a
    // write to it must not block for good, so that it can be given up.
    MakeStreamNonBlocking(STDOUT_FILENO);
    // Messages arrive in reads of 64 KiB and are held whole; each such
    // block goes back to the system when the message has been relayed.
    ReturnLargeBlocksToSystem(size_t{64} << 10);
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
        if (compact->size() > kMaxFrameBytes || !WriteFrame(*compact, running)) {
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
