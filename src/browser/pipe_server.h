// The listening end of the browser-connector pipe (library side only).
#pragma once

#include <uv.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "browser/pipe_connection.h"
#include "platform/unix_socket.h"

namespace orvex {

class PipeServer {
public:
    // Called on the server's loop thread with each accepted connection of a
    // peer running as our user; ownership moves to the callee.
    using ConnectionCallback = std::function<void(std::shared_ptr<PipeConnection>)>;

    enum ListenResult { kListening = 0, kNameInUse = 1, kFailed = 2 };

    explicit PipeServer(std::string pipe_name);
    // Stops the loop, closes every connection still on it and joins the loop
    // thread. Must not run on the server's loop thread.
    ~PipeServer();
    PipeServer(const PipeServer&) = delete;
    PipeServer& operator=(const PipeServer&) = delete;

    // Binds the name and starts serving. kNameInUse when a live server
    // already serves it ("address already in use"); kFailed for anything
    // else, with the reason in `error` (may be null). A failed Listen leaves
    // nothing running; destroy the server then. Call once.
    int Listen(ConnectionCallback callback, std::string* error);

private:
    static void on_connection(uv_stream_t* server, int status);
    static void on_stop(uv_async_t* handle);
    static void on_pipe_closed(uv_handle_t* handle);
    static void on_stop_closed(uv_handle_t* handle);
    void stop_if_done();
    int fail(int code, std::string text, std::string* error);

    std::string name_;
    ConnectionCallback callback_;
    uv_loop_t loop_{};
    uv_pipe_t server_pipe_{};
    uv_async_t stop_signal_{};
    std::thread loop_thread_;
    std::mutex mutex_;
    UnixListener listener_;
    bool loop_ready_ = false;
    bool pipe_ready_ = false;
    bool stop_ready_ = false;
    bool stop_closed_ = false;
    bool pipe_closed_ = false;
    bool listening_ = false;
    bool stop_requested_ = false;
};

}  // namespace orvex
