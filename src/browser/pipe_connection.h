// One end of the browser-connector pipe: lines of text over a Unix-domain
// socket, driven by a libuv loop.
//
// Callers on ordinary threads Send, Receive (or ReceiveFor) and Close; every
// socket operation happens on the loop's thread. A client connection
// (Connect) owns its loop and the thread that runs it; a connection accepted
// by PipeServer runs on the server's loop and owns neither.
//
// Framing: a sender appends one line feed to each message; a receiver cuts
// lines at line feeds (see LineReader). Lines longer than
// LineReader::kDefaultMaxLine close the connection.
//
// Only peers running as our own user are accepted: the peer's credentials
// are checked after the connect and after every accept.
//
// Memory is bounded both ways: what waits to be written to a peer that does
// not read is limited (kMaxUnsentBytes; Send then answers Full), and while
// the owner leaves more than kMaxUnreadBytes of received lines untaken the
// connection stops reading, so the peer finds its own writes waiting.
//
// This module depends on nothing above the platform and core layers, so the
// native-messaging host program links it as well.
#pragma once

#include <uv.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "browser/line_reader.h"

namespace orvex {

class PipeServer;

// What Send did with a message.
enum class SendResult {
    Queued,  // waits to be written; says nothing about delivery
    Closed,  // not connected, closed or closing: nothing queued
    Full,    // the peer is not reading and kMaxUnsentBytes already wait
};

class PipeConnection {
public:
    // Bytes that may wait to be written to the peer: queued, or handed to
    // the socket and not yet written. A message larger than this is still
    // taken when nothing else waits, so every message can be sent.
    static constexpr size_t kMaxUnsentBytes = size_t{16} << 20;
    // Received lines not yet taken beyond which reading pauses until the
    // owner takes them.
    static constexpr size_t kMaxUnreadBytes = size_t{16} << 20;

    // Connections are always held through shared pointers. Letting go of the
    // last one closes the connection; an accepted connection's handles stay
    // valid until their close callbacks have run on the server's loop. The
    // last owner of a client connection must not be its own loop thread
    // (nothing there owns one).
    static std::shared_ptr<PipeConnection> Create();

    PipeConnection(const PipeConnection&) = delete;
    PipeConnection& operator=(const PipeConnection&) = delete;

    // Connects to the pipe `name` (see PipeSocketPath). Blocks until the
    // outcome is known. Call once per object; after false, drop the object.
    bool Connect(const std::string& name);

    // Queues one message (a line feed is appended), unless the connection is
    // not connected, closed or closing, or kMaxUnsentBytes already wait.
    SendResult Send(std::string text);

    // Blocks until a message of `size` bytes would be queued rather than
    // refused as Full, or the connection closes (then false). For a sender
    // that would rather wait for a slow peer than fail.
    bool WaitForRoom(size_t size);

    // The oldest received line; blocks until one arrives. Nothing once the
    // connection is closed and every line received before has been taken.
    std::optional<std::string> Receive();
    // Like Receive but waits at most `milliseconds` (<= 0: never waits).
    std::optional<std::string> ReceiveFor(int64_t milliseconds);

    // Sends are refused and waits end at once; lines queued before are
    // still written, then the socket closes on the loop thread. Repeatable.
    void Close();

    // True when the peer sent a line over the limit (the connection was
    // closed because of it), for the owner's log.
    bool LineLimitExceeded() const;

private:
    friend class PipeServer;
    struct Deleter;

    PipeConnection() = default;
    ~PipeConnection() = default;
    static void destroy(PipeConnection* self);

    // Loop-thread steps.
    static void on_connect(uv_connect_t* req, int status);
    static void on_alloc(uv_handle_t* handle, size_t suggested, uv_buf_t* buf);
    static void on_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf);
    static void on_wake(uv_async_t* handle);
    static void on_write(uv_write_t* req, int status);
    static void on_pipe_closed(uv_handle_t* handle);
    static void on_wake_closed(uv_handle_t* handle);
    void handle_data(const char* data, size_t size);
    // The oldest received line, if any; wakes the loop to read again once
    // little enough is left. Lock held.
    std::optional<std::string> take_line_locked();
    bool has_room_locked(size_t size) const;
    void flush_outgoing();
    void close_handles();
    // After a close callback: stops an owned loop once both handles are
    // closed; deletes an orphaned accepted connection.
    void after_handle_closed(bool pipe);
    bool handles_done_locked() const;
    // Any thread.
    void mark_closed();
    // Connect failed after handles were set up: close them on this thread.
    void abandon_setup();

    uv_loop_t own_loop_{};
    uv_loop_t* loop_ = nullptr;
    uv_pipe_t pipe_{};
    uv_async_t wake_{};
    bool owns_loop_ = false;
    bool loop_ready_ = false;
    bool pipe_ready_ = false;
    bool wake_ready_ = false;
    // Loop thread only: writes handed to libuv and not yet completed, and a
    // close that waits for them.
    int writes_in_flight_ = 0;
    bool close_after_writes_ = false;

    mutable std::mutex mutex_;
    std::condition_variable incoming_cv_;
    std::condition_variable state_cv_;
    std::condition_variable room_cv_;  // notified as writes complete and on close
    std::deque<std::string> incoming_;
    std::deque<std::string> outgoing_;
    size_t unsent_bytes_ = 0;  // outgoing_ and writes not yet completed
    size_t unread_bytes_ = 0;  // incoming_
    // An owned loop's thread has started and has not yet finished with this
    // object. The thread is detached, and destroy() waits for this instead
    // of joining it: a joinable thread that has finished but is not yet
    // joined when the process ends (a secondary bridge's daemon thread
    // dropping its connection just then) is a thread leak to ThreadSanitizer.
    bool loop_running_ = false;
    bool reading_paused_ = false;
    bool resume_reading_ = false;  // the loop is asked to read again
    LineReader reader_;
    bool connected_ = false;
    bool closed_ = false;
    bool close_requested_ = false;
    bool connect_done_ = false;
    bool line_limit_exceeded_ = false;
    // Close-callback state; under mutex_ because the last owner reads it.
    bool pipe_closed_ = false;
    bool wake_closed_ = false;
    bool orphaned_ = false;  // no owner left; the last close callback deletes
};

}  // namespace orvex
