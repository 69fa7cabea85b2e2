/*
 * Runs a libuv loop on a thread of its own that accepts Unix-domain connections, checks each
 * peer's user and hands every accepted PipeConnection, driven by this loop, to the callback.
 * Listen sets up the loop, server pipe and stop signal in that order, marking each with a ready
 * flag so that fail and the destructor act only on what exists. The destructor posts the stop
 * signal; on_stop closes the connections and both server handles, and stop_if_done ends the loop's
 * run once both close callbacks have run, after which the destructor joins the thread.
 */
#include "browser/pipe_server.h"

#include <utility>

#include "platform/sigpipe.h"

namespace orvex {

namespace {

uv_handle_t* as_handle(void* handle) { return static_cast<uv_handle_t*>(handle); }

}  // namespace

PipeServer::PipeServer(std::string pipe_name) : name_(std::move(pipe_name)) {}

// Returns `code` so each failing step can end with `return fail(...)`.
int PipeServer::fail(int code, std::string text, std::string* error) {
    if (error) *error = std::move(text);
    // Handles that were initialised are closed and their callbacks run here,
    // so the loop closes cleanly and no descriptor is left behind.
    if (pipe_ready_ && !uv_is_closing(as_handle(&server_pipe_))) uv_close(as_handle(&server_pipe_), nullptr);
    if (stop_ready_ && !uv_is_closing(as_handle(&stop_signal_))) uv_close(as_handle(&stop_signal_), nullptr);
    if (loop_ready_) {
        uv_run(&loop_, UV_RUN_DEFAULT);
        uv_loop_close(&loop_);
        // Cleared so the destructor neither runs nor closes this loop a second time.
        loop_ready_ = false;
    }
    pipe_ready_ = false;
    stop_ready_ = false;
    return code;
}

int PipeServer::Listen(ConnectionCallback callback, std::string* error) {
    callback_ = std::move(callback);
    std::string path;
    try {
        path = PipeSocketPath(name_).native();
    } catch (const std::exception& e) {
        return fail(kFailed, e.what(), error);
    }
    if (uv_loop_init(&loop_) != 0) return fail(kFailed, "failed to initialize libuv loop", error);
    loop_ready_ = true;
    if (uv_pipe_init(&loop_, &server_pipe_, 0) != 0) return fail(kFailed, "failed to initialize libuv pipe server", error);
    pipe_ready_ = true;
    // on_pipe_closed and on_connection find the server through this pointer.
    server_pipe_.data = this;
    if (uv_async_init(&loop_, &stop_signal_, &PipeServer::on_stop) != 0) {
        return fail(kFailed, "failed to initialize libuv close signal", error);
    }
    stop_signal_.data = this;
    stop_ready_ = true;

    switch (listener_.Bind(path)) {
        case UnixListener::Result::InUse:
            return fail(kNameInUse, uv_strerror(UV_EADDRINUSE), error);
        case UnixListener::Result::Failed:
            // A nonzero error() is a positive errno, negated into libuv's negative error form;
            // zero means the listener left only a text.
            return fail(kFailed, listener_.error() != 0 ? uv_strerror(-listener_.error()) : listener_.error_text(),
                        error);
        case UnixListener::Result::Bound:
            break;
    }
    const int fd = listener_.Release();
    // After Release the listener no longer holds the descriptor, so a refused descriptor is closed
    // here by hand.
    if (int rc = uv_pipe_open(&server_pipe_, fd); rc != 0) {
        ::close(fd);
        return fail(kFailed, uv_strerror(rc), error);
    }
    if (int rc = uv_listen(reinterpret_cast<uv_stream_t*>(&server_pipe_), 16, &PipeServer::on_connection); rc != 0) {
        return fail(kFailed, uv_strerror(rc), error);
    }
    listening_ = true;
    // SIGPIPE is blocked on this thread before the loop runs, because every socket write of the
    // server and its connections happens here.
    loop_thread_ = std::thread([this] {
        BlockSigpipeInThisThread();
        uv_run(&loop_, UV_RUN_DEFAULT);
    });
    return kListening;
}

void PipeServer::on_connection(uv_stream_t* server, int status) {
    auto* self = static_cast<PipeServer*>(server->data);
    if (status < 0) return;
    std::shared_ptr<PipeConnection> conn = PipeConnection::Create();
    // Set before any close_handles call below, which closes the handles on this loop.
    conn->loop_ = &self->loop_;
    if (uv_pipe_init(&self->loop_, &conn->pipe_, 0) != 0) return;
    conn->pipe_ready_ = true;
    conn->pipe_.data = conn.get();
    if (uv_accept(server, reinterpret_cast<uv_stream_t*>(&conn->pipe_)) != 0) {
        conn->close_handles();
        return;
    }
    uv_os_fd_t fd = -1;
    // A peer whose descriptor cannot be read or that runs as another user is dropped before any
    // byte is read.
    if (uv_fileno(as_handle(&conn->pipe_), &fd) != 0 || !PeerIsSameUser(fd)) {
        conn->close_handles();
        return;
    }
    if (uv_async_init(&self->loop_, &conn->wake_, &PipeConnection::on_wake) != 0) {
        conn->close_handles();
        return;
    }
    conn->wake_.data = conn.get();
    conn->wake_ready_ = true;
    {
        std::lock_guard lock(conn->mutex_);
        // Set under the lock because Send on other threads reads it.
        conn->connected_ = true;
    }
    if (uv_read_start(reinterpret_cast<uv_stream_t*>(&conn->pipe_), &PipeConnection::on_alloc,
                      &PipeConnection::on_read) != 0) {
        conn->close_handles();
    }
    // Without a callback the last owner goes at return and the connection closes.
    if (self->callback_) self->callback_(std::move(conn));
}

void PipeServer::on_stop(uv_async_t* handle) {
    auto* self = static_cast<PipeServer*>(handle->data);
    // Connections still open on this loop end with the server.
    uv_walk(
        &self->loop_,
        [](uv_handle_t* h, void* arg) {
            // Matches each accepted connection still on the loop; the server pipe comes in as
            // `arg` and is skipped.
            if (h->type == UV_NAMED_PIPE && h != arg && !uv_is_closing(h) && h->data != nullptr) {
                static_cast<PipeConnection*>(h->data)->close_handles();
            }
        },
        &self->server_pipe_);
    auto* pipe = as_handle(&self->server_pipe_);
    // When Listen never reached uv_listen or the pipe is already closing, no close callback will
    // come, so the pipe counts as closed now.
    if (!self->listening_ || self->pipe_closed_ || uv_is_closing(pipe)) {
        self->pipe_closed_ = true;
    } else {
        uv_close(pipe, &PipeServer::on_pipe_closed);
    }
    auto* stop = as_handle(&self->stop_signal_);
    if (self->stop_ready_ && !self->stop_closed_ && !uv_is_closing(stop)) uv_close(stop, &PipeServer::on_stop_closed);
    self->stop_if_done();
}

void PipeServer::on_pipe_closed(uv_handle_t* handle) {
    auto* self = static_cast<PipeServer*>(handle->data);
    self->pipe_closed_ = true;
    self->stop_if_done();
}

void PipeServer::on_stop_closed(uv_handle_t* handle) {
    auto* self = static_cast<PipeServer*>(handle->data);
    self->stop_closed_ = true;
    self->stop_if_done();
}

void PipeServer::stop_if_done() {
    // An uninitialised stop signal has no close callback to wait for.
    if (pipe_closed_ && (!stop_ready_ || stop_closed_)) uv_stop(&loop_);
}

PipeServer::~PipeServer() {
    {
        std::lock_guard lock(mutex_);
        if (!stop_requested_) {
            stop_requested_ = true;
            // The flag keeps a second send from happening; without a listening loop no thread
            // exists to receive it.
            if (stop_ready_ && listening_) uv_async_send(&stop_signal_);
        }
    }
    if (loop_thread_.joinable()) loop_thread_.join();
    if (loop_ready_) {
        // Close callbacks of connections closed by the stop still have to run.
        uv_run(&loop_, UV_RUN_DEFAULT);
        uv_loop_close(&loop_);
    }
}

}  // namespace orvex
