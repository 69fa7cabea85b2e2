// Whole-buffer reads and writes on blocking descriptors (standard input and
// output of a helper program), where a short read or write is normal and a
// reader must still notice when its program is asked to stop.
#pragma once

#include <cstddef>
#include <functional>

namespace orvex {

enum class ReadOutcome {
    Done,     // every byte was read
    End,      // end of input before the last byte
    Error,    // a read or poll failure
    Stopped,  // keep_going() turned false while waiting
};

// Reads exactly `size` bytes from `fd`. Waits with poll in slices of
// `slice_ms`, asking `keep_going` between slices, so a caller whose peer
// keeps the descriptor open but silent can still be stopped.
ReadOutcome ReadExactly(int fd, char* data, size_t size, const std::function<bool()>& keep_going,
                        int slice_ms = 50);

// Writes all `size` bytes to `fd`, looping over short writes and EINTR.
// False on any failure (EPIPE included, once SIGPIPE is ignored).
bool WriteFully(int fd, const char* data, size_t size);

// As WriteFully, but a writer whose reader has stopped reading can still be
// stopped: while the descriptor has no room it waits with poll in slices of
// `slice_ms`, asking `keep_going` between them, and gives up (false) once it
// turns false. Only a non-blocking descriptor (MakeStreamNonBlocking) waits
// that way; on a blocking one the write itself blocks.
bool WriteFully(int fd, const char* data, size_t size, const std::function<bool()>& keep_going, int slice_ms = 50);

// Makes a pipe or socket descriptor non-blocking; true when it is now. A
// terminal or file is left as it is: its open file is usually shared with a
// shell, which would find it changed.
bool MakeStreamNonBlocking(int fd);

// Ignores SIGPIPE for the whole process, so a write to a reader that has
// gone fails with EPIPE. Only for programs of our own, never inside the
// library, whose host owns its signal dispositions.
void IgnoreSigpipeInProcess();

}  // namespace orvex
