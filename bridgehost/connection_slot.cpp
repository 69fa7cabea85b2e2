#include "connection_slot.h"

#include <utility>

namespace orvex::bridgehost {

bool ConnectionSlot::Connect() {
    auto fresh = PipeConnection::Create();
    if (!fresh->Connect(pipe_name_)) return false;
    std::shared_ptr<PipeConnection> previous;
    {
        std::lock_guard lock(mutex_);
        previous = std::exchange(current_, std::move(fresh));
        if (previous) previous->Close();
    }
    // `previous` is released here, on this ordinary thread.
    return true;
}

void ConnectionSlot::Disconnect() {
    std::shared_ptr<PipeConnection> gone;
    {
        std::lock_guard lock(mutex_);
        gone = std::move(current_);
        current_.reset();
        if (gone) gone->Close();
    }
}

bool ConnectionSlot::Live() {
    std::lock_guard lock(mutex_);
    return current_ != nullptr;
}

std::optional<std::string> ConnectionSlot::Receive() {
    std::shared_ptr<PipeConnection> connection;
    {
        std::lock_guard lock(mutex_);
        connection = current_;
    }
    if (!connection) return std::nullopt;
    std::optional<std::string> line = connection->Receive();
    if (!line || line->size() > kMaxFrameBytes) drop_if_current(connection);
    return line;
}

void ConnectionSlot::Send(std::string text) {
    std::shared_ptr<PipeConnection> connection;
    {
        std::lock_guard lock(mutex_);
        connection = current_;
    }
    if (!connection) return;
    // A library that is slow to read holds this thread, and with it the
    // browser's writes, rather than the relay's memory. Waiting without the
    // slot's lock lets the other thread drop the connection meanwhile.
    connection->WaitForRoom(text.size());
    std::lock_guard lock(mutex_);
    if (current_ != connection) return;
    if (current_->Send(std::move(text)) == SendResult::Closed) {
        current_->Close();
        current_.reset();
    }
}

void ConnectionSlot::drop_if_current(const std::shared_ptr<PipeConnection>& connection) {
    std::lock_guard lock(mutex_);
    if (current_ == connection) {
        current_->Close();
        current_.reset();
    }
}

}  // namespace orvex::bridgehost
