// The holder of the relay's current pipe connection. Two ordinary threads
// share it (standard output side and standard input side); only the slot
// keeps a connection beyond one call, so a connection is never released on
// its own loop thread.
//
// Lock order: the slot's mutex, then a connection's own.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "browser/pipe_connection.h"
#include "frame.h"

namespace orvex::bridgehost {

class ConnectionSlot {
public:
    explicit ConnectionSlot(std::string pipe_name) : pipe_name_(std::move(pipe_name)) {}
    ~ConnectionSlot() { Disconnect(); }
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;

    // Connects a fresh client connection (blocking until the outcome is
    // known) and makes it current, closing the previous one. False when the
    // pipe is not served or its server is not our own user.
    bool Connect();

    // Closes and drops the current connection, if any.
    void Disconnect();

    // True while a connection is current.
    bool Live();

    // The next line of the current connection; blocks without holding the
    // slot's mutex, so the other thread can send meanwhile. When no line
    // comes (connection closed) or the line is over kMaxFrameBytes, the
    // connection is dropped; the over-long line is still returned.
    std::optional<std::string> Receive();

    // Sends one line on the current connection, first waiting while the
    // library has not read what was sent before (PipeConnection's bound on
    // unsent bytes). Without a connection the text is dropped; a connection
    // that refuses it is dropped too (the other thread connects again).
    void Send(std::string text);

private:
    void drop_if_current(const std::shared_ptr<PipeConnection>& connection);

    const std::string pipe_name_;
    std::mutex mutex_;
    // A connection found closed (Receive) or refusing (Send) is dropped at
    // once, so holding one means it is live.
    std::shared_ptr<PipeConnection> current_;
};

}  // namespace orvex::bridgehost
