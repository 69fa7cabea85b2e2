/*
 * Relays text lines over a local socket with libuv. Connect runs its own loop on a detached
 * thread. Callers on other threads queue messages with Send, which wakes the loop through an async
 * handle; on_wake then hands the queue to uv_write. On the other side, on_read feeds incoming
 * bytes through a LineReader into a queue that Receive and ReceiveFor drain, and reading pauses
 * while too many unread bytes are held. One mutex guards the state shared by loop and callers,
 * with condition variables for connect or loop exit, incoming lines and send room. Closing marks
 * the object closed, then closes both handles on the loop, and deletion waits until the loop or
 * both handles are finished.
 */
#include "browser/pipe_connection.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "platform/sigpipe.h"
#include "platform/unix_socket.h"

namespace orvex {

namespace {

// Keeps a message's bytes alive from uv_write until on_write deletes it; req.data points back to
// the whole request.
struct WriteRequest {
    uv_write_t req{};
    std::string text;
};

// Connect sets data to this object on both handles.
PipeConnection* connection_of(const uv_handle_t* handle) { return static_cast<PipeConnection*>(handle->data); }

// What one queued message counts against a limit: its bytes, its line feed
// and its keeping.
size_t QueuedCost(size_t bytes) {
    // A 1,000-byte message costs 1,001 plus sizeof(std::string), which is 1,033 where a string
    // object takes 32 bytes.
    return bytes + 1 + sizeof(std::string);
}

}  // namespace

std::shared_ptr<PipeConnection> PipeConnection::Create() {
    // The deleter sends the last release through destroy, which has to wait for the loop or the
    // handles before freeing.
    return std::shared_ptr<PipeConnection>(new PipeConnection(), &PipeConnection::destroy);
}

void PipeConnection::destroy(PipeConnection* self) {
    self->Close();
    if (self->owns_loop_) {
        {
            std::unique_lock lock(self->mutex_);
            // The loop thread clears loop_running_ as its last step, so after this wait nothing on
            // that thread touches the object.
            self->state_cv_.wait(lock, [self] { return !self->loop_running_; });
        }
        // The loop is closed only if uv_loop_init succeeded.
        if (self->loop_ready_) uv_loop_close(&self->own_loop_);
        delete self;
        return;
    }
    // Here the handles belong to a loop run elsewhere: while they are still closing, orphaned_
    // leaves the delete to after_handle_closed.
    bool now = false;
    {
        std::lock_guard lock(self->mutex_);
        now = self->handles_done_locked();
        if (!now) self->orphaned_ = true;
    }
    if (now) delete self;
}

bool PipeConnection::handles_done_locked() const {
    // A handle that was never initialised counts as done.
    return (!pipe_ready_ || pipe_closed_) && (!wake_ready_ || wake_closed_);
}

bool PipeConnection::Connect(const std::string& name) {
    owns_loop_ = true;
    loop_ = &own_loop_;
    std::string path;
    try {
        path = PipeSocketPath(name).native();
    } catch (const std::exception&) {
        mark_closed();
        return false;
    }
    if (uv_loop_init(&own_loop_) != 0) {
        mark_closed();
        return false;
    }
    // Each ready flag is set only after its init succeeds, so abandon_setup and close_handles
    // touch only initialised handles.
    loop_ready_ = true;
    if (uv_pipe_init(loop_, &pipe_, 0) != 0) {
        abandon_setup();
        return false;
    }
    pipe_ready_ = true;
    pipe_.data = this;
    if (uv_async_init(loop_, &wake_, &PipeConnection::on_wake) != 0) {
        abandon_setup();
        return false;
    }
    wake_.data = this;
    wake_ready_ = true;

    // on_connect frees this request.
    auto* req = new uv_connect_t();
    req->data = this;
    uv_pipe_connect(req, &pipe_, path.c_str(), &PipeConnection::on_connect);
    {
        std::lock_guard lock(mutex_);
        // Set before the thread starts, so a destroy racing with thread start still waits for the
        // loop.
        loop_running_ = true;
    }
    try {
        std::thread([this] {
            BlockSigpipeInThisThread();
            uv_run(loop_, UV_RUN_DEFAULT);
            // The thread's last touch of this object: destroy() goes on
            // once the lock is released.
            std::lock_guard lock(mutex_);
            loop_running_ = false;
            state_cv_.notify_all();
        }).detach();
    } catch (...) {
        std::lock_guard lock(mutex_);
        // No loop thread runs, so nothing would clear the flag and destroy would wait forever.
        loop_running_ = false;
        throw;
    }

    std::unique_lock lock(mutex_);
    // on_connect sets connect_done_ on the loop thread; a Close during the connect makes the
    // result false.
    state_cv_.wait(lock, [this] { return connect_done_; });
    return connected_ && !closed_;
}

void PipeConnection::abandon_setup() {
    mark_closed();
    if (pipe_ready_ && !uv_is_closing(reinterpret_cast<uv_handle_t*>(&pipe_))) {
        // Null callbacks: no loop runs yet, so the uv_run below drives these closes on the calling
        // thread.
        uv_close(reinterpret_cast<uv_handle_t*>(&pipe_), nullptr);
    }
    if (wake_ready_ && !uv_is_closing(reinterpret_cast<uv_handle_t*>(&wake_))) {
        uv_close(reinterpret_cast<uv_handle_t*>(&wake_), nullptr);
    }
    // Runs the close callbacks, so the loop can be closed without EBUSY.
    uv_run(loop_, UV_RUN_DEFAULT);
    std::lock_guard lock(mutex_);
    // Set here because the null callbacks never call after_handle_closed.
    pipe_closed_ = true;
    wake_closed_ = true;
}

void PipeConnection::on_connect(uv_connect_t* req, int status) {
    auto* self = static_cast<PipeConnection*>(req->data);
    // The request is freed at once; only status is used afterwards.
    delete req;
    if (status == 0) {
        uv_os_fd_t fd = -1;
        // A peer running as another user is treated like a refused connection.
        if (uv_fileno(reinterpret_cast<uv_handle_t*>(&self->pipe_), &fd) != 0 || !PeerIsSameUser(fd)) {
            status = UV_EACCES;
        }
    }
    if (status == 0 && uv_read_start(reinterpret_cast<uv_stream_t*>(&self->pipe_), &PipeConnection::on_alloc,
                                     &PipeConnection::on_read) != 0) {
        status = UV_EIO;
    }
    {
        std::lock_guard lock(self->mutex_);
        self->connect_done_ = true;
        if (status == 0 && !self->closed_) {
            self->connected_ = true;
        } else {
            self->closed_ = true;
        }
    }
    self->state_cv_.notify_all();
    // A failed connect closes both handles, which ends the loop through after_handle_closed.
    if (status != 0) self->close_handles();
}

void PipeConnection::on_alloc(uv_handle_t*, size_t suggested, uv_buf_t* buf) {
    // At least 4,096 bytes; on_read frees the buffer after every call, errors and zero-length
    // reads included.
    const size_t size = std::max<size_t>(suggested, 4096);
    buf->base = new char[size];
    buf->len = size;
}

void PipeConnection::on_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) {
    PipeConnection* self = connection_of(reinterpret_cast<uv_handle_t*>(stream));
    if (nread > 0) {
        // A zero nread means no data this time; a negative one (end of stream or error) closes the
        // connection.
        self->handle_data(buf->base, static_cast<size_t>(nread));
    } else if (nread < 0) {
        self->close_handles();
    }
    delete[] buf->base;
}

void PipeConnection::handle_data(const char* data, size_t size) {
    bool within_limit = true;
    bool pause = false;
    {
        std::lock_guard lock(mutex_);
        // Once the limit is exceeded the reader is unusable, so later bytes are dropped.
        if (!line_limit_exceeded_) {
            const size_t before = incoming_.size();
            within_limit = reader_.Append(data, size, incoming_);
            if (!within_limit) line_limit_exceeded_ = true;
            // Counts only the lines this Append added: lines of 10 and 20 bytes add 11 + 21 plus
            // two string sizes.
            for (size_t i = before; i < incoming_.size(); ++i) unread_bytes_ += QueuedCost(incoming_[i].size());
            // Pausing happens once per crossing; uv_read_stop is called outside the lock.
            if (unread_bytes_ >= kMaxUnreadBytes && !reading_paused_) {
                reading_paused_ = true;
                pause = true;
            }
        }
    }
    incoming_cv_.notify_all();
    if (!within_limit) {
        close_handles();
    } else if (pause) {
        uv_read_stop(reinterpret_cast<uv_stream_t*>(&pipe_));
    }
}

std::optional<std::string> PipeConnection::take_line_locked() {
    if (incoming_.empty()) return std::nullopt;
    std::string line = std::move(incoming_.front());
    incoming_.pop_front();
    // Undoes exactly what handle_data added for this line.
    unread_bytes_ -= QueuedCost(line.size());
    // Half the limit before reading again, so a reader that keeps up wakes
    // the loop once per half, not once per line.
    if (reading_paused_ && !resume_reading_ && unread_bytes_ <= kMaxUnreadBytes / 2 && !closed_ && wake_ready_) {
        // Set once per pause, so later takes send no further wakes; on_wake clears it together
        // with reading_paused_.
        resume_reading_ = true;
        uv_async_send(&wake_);
    }
    return line;
}

bool PipeConnection::has_room_locked(size_t size) const {
    // An empty queue always accepts one message, so a message larger than kMaxUnsentBytes can
    // still go out alone.
    return unsent_bytes_ == 0 || unsent_bytes_ + QueuedCost(size) <= kMaxUnsentBytes;
}

SendResult PipeConnection::Send(std::string text) {
    std::lock_guard lock(mutex_);
    // Checking close_requested_ keeps lines sent after Close out of the last flush.
    if (!connected_ || closed_ || close_requested_) return SendResult::Closed;
    if (!has_room_locked(text.size())) return SendResult::Full;
    unsent_bytes_ += QueuedCost(text.size());
    outgoing_.push_back(std::move(text));
    // Several sends may be merged into one on_wake, which flushes the whole queue.
    uv_async_send(&wake_);
    return SendResult::Queued;
}

bool PipeConnection::WaitForRoom(size_t size) {
    std::unique_lock lock(mutex_);
    const auto open = [this] {
        return connected_ && !closed_ && !close_requested_;
    };
    // Woken by on_write freeing room or by mark_closed; another sender may take the room first, so
    // Send can still return Full.
    room_cv_.wait(lock, [&] { return !open() || has_room_locked(size); });
    return open();
}

void PipeConnection::on_wake(uv_async_t* handle) {
    PipeConnection* self = connection_of(reinterpret_cast<uv_handle_t*>(handle));
    // The close request is read before the flush: Send refuses once a close
    // is requested, so every line sent before Close is in this flush. (Read
    // after it, a Send and Close landing during the flush would close the
    // socket with that line still queued.)
    bool close = false;
    bool resume = false;
    {
        std::lock_guard lock(self->mutex_);
        close = self->close_requested_;
        if (self->resume_reading_) {
            self->resume_reading_ = false;
            self->reading_paused_ = false;
            // Reading restarts only when no close is pending.
            resume = !close;
        }
    }
    auto* stream = reinterpret_cast<uv_stream_t*>(&self->pipe_);
    if (resume && !uv_is_closing(reinterpret_cast<uv_handle_t*>(stream)) &&
        uv_read_start(stream, &PipeConnection::on_alloc, &PipeConnection::on_read) != 0) {
        self->close_handles();
        return;
    }
    self->flush_outgoing();
    if (!close) return;
    // Closing the socket now would cancel writes libuv has not finished
    // (a line sent just before Close would be lost): close after the last.
    if (self->writes_in_flight_ == 0) {
        self->close_handles();
    } else {
        self->close_after_writes_ = true;
    }
}

void PipeConnection::flush_outgoing() {
    std::deque<std::string> batch;
    {
        std::lock_guard lock(mutex_);
        // Swapping under the lock lets Send keep queueing while the writes are started.
        batch.swap(outgoing_);
    }
    if (uv_is_closing(reinterpret_cast<uv_handle_t*>(&pipe_))) return;
    for (std::string& message : batch) {
        auto* write = new WriteRequest();
        write->text = std::move(message);
        write->req.data = write;
        // The line feed goes as a buffer of its own: appending it could
        // copy a message of many megabytes.
        static char line_feed = '\n';
        uv_buf_t bufs[2] = {uv_buf_init(write->text.data(), static_cast<unsigned int>(write->text.size())),
                            uv_buf_init(&line_feed, 1)};
        // uv_buf_init takes an unsigned int length, so the full size_t length is set again for
        // very large messages.
        bufs[0].len = write->text.size();
        if (uv_write(&write->req, reinterpret_cast<uv_stream_t*>(&pipe_), bufs, 2, &PipeConnection::on_write) != 0) {
            // The remaining messages of the batch are not written once the connection closes.
            delete write;
            close_handles();
            return;
        }
        // Only the loop thread touches writes_in_flight_, so it needs no lock.
        ++writes_in_flight_;
    }
}

void PipeConnection::on_write(uv_write_t* req, int status) {
    auto* write = static_cast<WriteRequest*>(req->data);
    PipeConnection* self = connection_of(reinterpret_cast<uv_handle_t*>(req->handle));
    // The cost is read before the request is freed.
    const size_t cost = QueuedCost(write->text.size());
    delete write;
    {
        std::lock_guard lock(self->mutex_);
        self->unsent_bytes_ -= cost;
    }
    self->room_cv_.notify_all();
    --self->writes_in_flight_;
    // UV_ECANCELED comes from closing the pipe, not from a failed write; after a requested close,
    // the last finished write closes the handles.
    if ((status < 0 && status != UV_ECANCELED) || (self->close_after_writes_ && self->writes_in_flight_ == 0)) {
        self->close_handles();
    }
}

std::optional<std::string> PipeConnection::Receive() {
    std::unique_lock lock(mutex_);
    incoming_cv_.wait(lock, [this] { return !incoming_.empty() || closed_; });
    return take_line_locked();
}

std::optional<std::string> PipeConnection::ReceiveFor(int64_t milliseconds) {
    using Clock = std::chrono::steady_clock;
    // A zero or negative wait leaves the deadline at now, so the call only checks the queue.
    auto deadline = Clock::now();
    if (milliseconds > 0) {
        const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - deadline);
        // Waits too long to add to now are clamped to the latest time point instead of
        // overflowing.
        deadline = milliseconds >= room.count() ? Clock::time_point::max()
                                                : deadline + std::chrono::milliseconds(milliseconds);
    }
    std::unique_lock lock(mutex_);
    // Lines queued before a close are still returned; nothing comes back on timeout or when closed
    // with an empty queue.
    incoming_cv_.wait_until(lock, deadline, [this] { return !incoming_.empty() || closed_; });
    return take_line_locked();
}

void PipeConnection::Close() {
    {
        std::lock_guard lock(mutex_);
        if (!close_requested_) {
            close_requested_ = true;
            // No wake is sent once closed, since the loop may already have ended.
            if (wake_ready_ && !closed_) uv_async_send(&wake_);
        }
    }
    mark_closed();
}

bool PipeConnection::LineLimitExceeded() const {
    std::lock_guard lock(mutex_);
    return line_limit_exceeded_;
}

void PipeConnection::mark_closed() {
    {
        std::lock_guard lock(mutex_);
        connected_ = false;
        closed_ = true;
    }
    incoming_cv_.notify_all();
    state_cv_.notify_all();
    room_cv_.notify_all();
}

void PipeConnection::close_handles() {
    // Waiting callers wake first; the handle flags are read under the lock, and uv_close runs on
    // the loop thread.
    mark_closed();
    auto* pipe = reinterpret_cast<uv_handle_t*>(&pipe_);
    auto* wake = reinterpret_cast<uv_handle_t*>(&wake_);
    bool pipe_closed = false;
    bool wake_closed = false;
    {
        std::lock_guard lock(mutex_);
        pipe_closed = pipe_closed_;
        wake_closed = wake_closed_;
    }
    if (pipe_ready_ && !pipe_closed && !uv_is_closing(pipe)) uv_close(pipe, &PipeConnection::on_pipe_closed);
    if (wake_ready_ && !wake_closed && !uv_is_closing(wake)) uv_close(wake, &PipeConnection::on_wake_closed);
}

void PipeConnection::on_pipe_closed(uv_handle_t* handle) {
    // A handle with no data pointer is skipped.
    if (PipeConnection* self = connection_of(handle)) self->after_handle_closed(true);
}

void PipeConnection::on_wake_closed(uv_handle_t* handle) {
    if (PipeConnection* self = connection_of(handle)) self->after_handle_closed(false);
}

void PipeConnection::after_handle_closed(bool pipe) {
    bool done = false;
    bool orphaned = false;
    bool owns_loop = false;
    uv_loop_t* loop = nullptr;
    {
        // One critical section: once the last flag is set, a last owner
        // letting go on another thread may delete this object at once.
        std::lock_guard lock(mutex_);
        (pipe ? pipe_closed_ : wake_closed_) = true;
        done = handles_done_locked();
        orphaned = orphaned_;
        owns_loop = owns_loop_;
        loop = loop_;
    }
    if (!done) return;
    if (owns_loop) {
        // uv_stop makes uv_run return; the thread then clears loop_running_ and destroy closes the
        // loop.
        uv_stop(loop);  // the owner joins the loop thread before deleting
    } else if (orphaned) {
        // orphaned_ means destroy has already run and left the delete to this point.
        delete this;
    }
}

}  // namespace orvex
