// Keeping SIGPIPE from ending the host: a write to a pipe or socket whose
// reader has gone must fail with EPIPE, never kill the process that embeds
// the library. The host's own signal handling stays untouched.
#pragma once

#include <memory>

namespace orvex {

// Blocks SIGPIPE in the calling thread for good. For threads the library
// starts.
void BlockSigpipeInThisThread();

// Blocks SIGPIPE on the calling (host) thread for its own lifetime, for
// libraries that write to sockets without MSG_NOSIGNAL (OpenSSL). A SIGPIPE
// raised meanwhile is consumed before the thread's own mask comes back,
// unless one was already pending when the guard began.
class ScopedSigpipeBlock {
public:
    ScopedSigpipeBlock();
    ~ScopedSigpipeBlock();
    ScopedSigpipeBlock(const ScopedSigpipeBlock&) = delete;
    ScopedSigpipeBlock& operator=(const ScopedSigpipeBlock&) = delete;

private:
    struct SavedMask;
    std::unique_ptr<SavedMask> saved_;
};

}  // namespace orvex
