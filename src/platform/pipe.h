// The read end of a pipe that a child writes into, and the wait on several
// of them. The descriptor stays inside: callers outside the platform layer
// only read, wait and close.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

namespace orvex {

class UniqueFd;

class PipeReader {
public:
    enum class State { Open, Closed, Failed };

    PipeReader() = default;
    ~PipeReader();
    PipeReader(PipeReader&& other) noexcept;
    PipeReader& operator=(PipeReader&& other) noexcept;
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;

    bool valid() const { return fd_ >= 0; }

    // Reads at most `size` bytes that are ready now, without blocking, into
    // `buffer`; *got is how many. Open with *got == 0: nothing is ready yet.
    // Closed: every writer has let go and the pipe is empty.
    State ReadSome(char* buffer, size_t size, size_t* got);

    // Bytes waiting in the pipe now; nullopt when the system cannot say.
    std::optional<size_t> Available() const;

    void Close();

private:
    friend bool MakeOutputPipe(PipeReader& read_end, UniqueFd& write_end);
    friend bool WaitForPipes(PipeReader* const* pipes, bool* ready, size_t count,
                             std::chrono::milliseconds timeout);
    int fd_ = -1;
};

// Makes a pipe: a non-blocking read end in `read_end` and a blocking write
// end for a child in `write_end`, both close-on-exec. False on failure.
bool MakeOutputPipe(PipeReader& read_end, UniqueFd& write_end);

// Waits up to `timeout` until one of the `count` pipes has data, has closed
// or has failed, and marks those in `ready`. An interrupted wait returns
// true with nothing marked; false only when the wait itself failed.
bool WaitForPipes(PipeReader* const* pipes, bool* ready, size_t count, std::chrono::milliseconds timeout);

}  // namespace orvex
