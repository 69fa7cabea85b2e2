#include "tools/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/process.h"

namespace orvex {
namespace {

using Clock = std::chrono::steady_clock;

// Longest wait between two looks at the stop callback, the time-out and the
// child's state.
constexpr int kPollIntervalMs = 50;
constexpr size_t kReadChunk = 64 * 1024;
// Bytes read from one pipe before the loop looks at the stop flag again, so a
// fast writer cannot keep the call from noticing a stop.
constexpr size_t kReadBudgetPerTurn = 1024 * 1024;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

class FdCloser {
public:
    explicit FdCloser(int fd = -1) : fd_(fd) {}
    ~FdCloser() { reset(); }
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// One output stream: its first half goes into the shared arrival-order text,
// its last half is kept in a ring, anything between is counted and dropped.
class RetainedStream {
public:
    RetainedStream(const char* name, size_t limit)
        : name_(name), head_budget_(limit / 2), tail_capacity_(limit - limit / 2) {}

    void Add(std::string& combined, const char* data, size_t n) {
        if (!head_full_) {
            const size_t room = head_budget_ - head_used_;
            size_t take = std::min(room, n);
            if (take < n) {
                // The head ends inside this chunk; end it on a character boundary.
                for (int i = 0; i < 3 && take > 0 && is_continuation(data[take]); ++i) --take;
                head_full_ = true;
            }
            combined.append(data, take);
            head_used_ += take;
            data += take;
            n -= take;
        }
        if (n == 0) return;
        spilled_ += n;
        push_tail(data, n);
    }

    // Appends the kept tail, after a marker when bytes were dropped.
    void Finish(std::string& combined) const {
        std::string tail = tail_contents();
        uint64_t dropped = spilled_ - tail.size();
        if (dropped > 0) {
            size_t skip = 0;
            while (skip < 3 && skip < tail.size() && is_continuation(tail[skip])) ++skip;
            tail.erase(0, skip);
            dropped += skip;
            combined += "\n\n[... " + std::to_string(dropped) + " bytes of " + name_ + " omitted ...]\n\n";
        }
        combined += tail;
    }

private:
    void push_tail(const char* data, size_t n) {
        if (tail_capacity_ == 0) return;
        if (n >= tail_capacity_) {
            ring_.assign(data + (n - tail_capacity_), tail_capacity_);
            ring_pos_ = 0;
            return;
        }
        if (ring_.size() < tail_capacity_) {
            const size_t k = std::min(tail_capacity_ - ring_.size(), n);
            ring_.append(data, k);
            data += k;
            n -= k;
        }
        // Full ring: ring_pos_ is both the oldest byte and the next write.
        while (n > 0) {
            const size_t k = std::min(n, tail_capacity_ - ring_pos_);
            std::memcpy(ring_.data() + ring_pos_, data, k);
            ring_pos_ = (ring_pos_ + k) % tail_capacity_;
            data += k;
            n -= k;
        }
    }

    std::string tail_contents() const {
        if (ring_.size() < tail_capacity_ || ring_pos_ == 0) return ring_;
        std::string out;
        out.reserve(ring_.size());
        out.append(ring_, ring_pos_, std::string::npos);
        out.append(ring_, 0, ring_pos_);
        return out;
    }

    const char* name_;
    size_t head_budget_;
    size_t head_used_ = 0;
    bool head_full_ = false;
    size_t tail_capacity_;
    std::string ring_;
    size_t ring_pos_ = 0;
    uint64_t spilled_ = 0;
};

enum class PipeState { Open, Closed, Failed };

// Reads what is ready, at most `budget` bytes, without blocking.
PipeState read_ready(int fd, RetainedStream& stream, std::string& combined, size_t budget, char* buffer) {
    while (budget > 0) {
        const ssize_t r = ::read(fd, buffer, std::min(kReadChunk, budget));
        if (r > 0) {
            stream.Add(combined, buffer, static_cast<size_t>(r));
            budget -= static_cast<size_t>(r);
            continue;
        }
        if (r == 0) return PipeState::Closed;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return PipeState::Open;
        return PipeState::Failed;
    }
    return PipeState::Open;
}

// What the pipe holds right now; a background job that keeps writing cannot
// make this last.
PipeState drain_available(int fd, RetainedStream& stream, std::string& combined, char* buffer) {
    int available = 0;
    size_t budget = kReadBudgetPerTurn * 64;
    if (::ioctl(fd, FIONREAD, &available) == 0) budget = static_cast<size_t>(std::max(available, 0));
    if (budget == 0) return PipeState::Open;
    return read_ready(fd, stream, combined, budget, buffer);
}

bool make_pipe(FdCloser& read_end, FdCloser& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    const int flags = ::fcntl(fds[0], F_GETFL);
    return flags >= 0 && ::fcntl(fds[0], F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

ProcessRunResult run_process_with_timeout(const std::vector<std::string>& args,
                                          const std::function<bool()>& is_cancelled, int32_t timeout_ms,
                                          bool& timed_out, const std::string& working_dir,
                                          size_t max_retained_per_stream) {
    timed_out = false;
    ProcessRunResult result;
    if (args.empty()) return result;

    FdCloser out_read, out_write, err_read, err_write;
    if (!make_pipe(out_read, out_write) || !make_pipe(err_read, err_write)) return result;

    SpawnOptions options;
    options.args = args;
    options.workdir = working_dir;
    options.stdout_fd = out_write.get();
    options.stderr_fd = err_write.get();
    options.new_process_group = true;
    ChildProcess child = SpawnChild(options);
    // Only the child may hold the write ends, or the pipes would never close.
    out_write.reset();
    err_write.reset();
    if (!child) return result;

    const auto start = Clock::now();
    std::string combined;
    std::array<RetainedStream, 2> streams{RetainedStream("stdout", max_retained_per_stream),
                                          RetainedStream("stderr", max_retained_per_stream)};
    std::array<int, 2> fds{out_read.get(), err_read.get()};
    std::array<bool, 2> open{true, true};
    std::vector<char> buffer(kReadChunk);

    const auto stop_child = [&](int32_t code) {
        child.Terminate(std::chrono::milliseconds(300));
        result.exit_code = code;
    };

    for (;;) {
        if (is_cancelled && is_cancelled()) {
            stop_child(-3);
            break;
        }
        int wait_ms = kPollIntervalMs;
        if (timeout_ms > 0) {
            const auto elapsed =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
            const int64_t remaining = static_cast<int64_t>(timeout_ms) - elapsed;
            if (remaining <= 0) {
                timed_out = true;
                stop_child(-3);
                break;
            }
            wait_ms = static_cast<int>(std::min<int64_t>(remaining, kPollIntervalMs));
        }

        bool failed = false;
        if (open[0] || open[1]) {
            std::array<pollfd, 2> pfds{};
            std::array<int, 2> index{};
            nfds_t count = 0;
            for (int i = 0; i < 2; ++i) {
                if (!open[i]) continue;
                pfds[count] = pollfd{fds[i], POLLIN, 0};
                index[count++] = i;
            }
            const int rc = ::poll(pfds.data(), count, wait_ms);
            if (rc < 0 && errno != EINTR) failed = true;
            for (nfds_t k = 0; rc > 0 && k < count && !failed; ++k) {
                if ((pfds[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                const int i = index[k];
                const PipeState state =
                    read_ready(fds[i], streams[i], combined, kReadBudgetPerTurn, buffer.data());
                if (state == PipeState::Closed) open[i] = false;
                if (state == PipeState::Failed) failed = true;
            }
        } else {
            // Both pipes closed: only the child's exit is left to wait for.
            child.Wait(std::chrono::milliseconds(wait_ms));
        }
        if (failed) {
            stop_child(-1);
            break;
        }

        if (!child.IsAlive()) {
            for (int i = 0; i < 2 && !failed; ++i) {
                if (open[i] && drain_available(fds[i], streams[i], combined, buffer.data()) == PipeState::Failed) {
                    failed = true;
                }
            }
            result.exit_code = failed ? -1 : child.ExitCode();
            break;
        }
    }

    for (const auto& stream : streams) stream.Finish(combined);
    result.output = std::move(combined);
    return result;
}

}  // namespace orvex
