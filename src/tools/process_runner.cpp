#include "tools/process_runner.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/bound_folder.h"
#include "platform/ipc_namespace.h"
#include "platform/pipe.h"
#include "platform/process.h"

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

// One output stream: its first half goes into a text (which may be shared
// with the other stream, in arrival order), its last half is kept in a ring,
// anything between is counted and dropped.
class RetainedStream {
public:
    RetainedStream(const char* name, size_t limit)
        : name_(name), head_budget_(limit / 2), tail_capacity_(limit - limit / 2) {}

    void Add(std::string& text, const char* data, size_t n) {
        if (!head_full_) {
            const size_t room = head_budget_ - head_used_;
            size_t take = std::min(room, n);
            if (take < n) {
                // The head ends inside this chunk; end it on a character boundary.
                for (int i = 0; i < 3 && take > 0 && is_continuation(data[take]); ++i) --take;
                head_full_ = true;
            }
            text.append(data, take);
            head_used_ += take;
            data += take;
            n -= take;
        }
        if (n == 0) return;
        spilled_ += n;
        push_tail(data, n);
    }

    // Appends the kept tail, after a marker when bytes were dropped.
    void Finish(std::string& text) const {
        std::string tail = tail_contents();
        uint64_t dropped = spilled_ - tail.size();
        if (dropped > 0) {
            size_t skip = 0;
            while (skip < 3 && skip < tail.size() && is_continuation(tail[skip])) ++skip;
            tail.erase(0, skip);
            dropped += skip;
            text += "\n\n[... " + std::to_string(dropped) + " bytes of " + name_ + " omitted ...]\n\n";
        }
        text += tail;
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

// What the child writes: both streams in one text in arrival order (what
// the model reads), and standard error once more on its own (where programs
// report what they could not do), each stream bounded.
class OutputCapture {
public:
    // Streams are numbered as the pipes are: 0 standard output, 1 standard error.
    static constexpr int kStderr = 1;

    explicit OutputCapture(size_t limit)
        : streams_{RetainedStream("stdout", limit), RetainedStream("stderr", limit)}, error_copy_("stderr", limit) {}

    void Add(int stream, const char* data, size_t n) {
        streams_[stream].Add(combined_, data, n);
        if (stream == kStderr) error_copy_.Add(standard_error_, data, n);
    }

    void Finish(ProcessRunResult& result) {
        for (const auto& stream : streams_) stream.Finish(combined_);
        error_copy_.Finish(standard_error_);
        result.output = std::move(combined_);
        result.standard_error = std::move(standard_error_);
    }

private:
    std::array<RetainedStream, 2> streams_;
    RetainedStream error_copy_;
    std::string combined_;
    std::string standard_error_;
};

using PipeState = PipeReader::State;

// Reads what is ready, at most `budget` bytes, without blocking.
PipeState read_ready(PipeReader& pipe, OutputCapture& capture, int stream, size_t budget, char* buffer) {
    while (budget > 0) {
        size_t got = 0;
        const PipeState state = pipe.ReadSome(buffer, std::min(kReadChunk, budget), &got);
        if (state != PipeState::Open) return state;
        if (got == 0) return PipeState::Open;
        capture.Add(stream, buffer, got);
        budget -= got;
    }
    return PipeState::Open;
}

// What the pipe holds right now; a background job that keeps writing cannot
// make this last.
PipeState drain_available(PipeReader& pipe, OutputCapture& capture, int stream, char* buffer) {
    const size_t budget = pipe.Available().value_or(kReadBudgetPerTurn * 64);
    if (budget == 0) return PipeState::Open;
    return read_ready(pipe, capture, stream, budget, buffer);
}

}  // namespace

ProcessRunResult run_process_with_timeout(const std::vector<std::string>& args,
                                          const std::function<bool()>& is_cancelled, int32_t timeout_ms,
                                          bool& timed_out, const std::string& working_dir,
                                          size_t max_retained_per_stream, const ConfinedCommand* confined,
                                          int passed_fd, const std::shared_ptr<SessionKeeper>& session) {
    timed_out = false;
    ProcessRunResult result;
    if (args.empty()) return result;

    // The keeper leads a session of its own, confined or not: nothing a
    // command starts has a controlling terminal, so nothing reads from,
    // writes to or injects into the host's terminal by /dev/tty.
    SpawnOptions options;
    options.args = args;
    options.workdir = working_dir;
    if (confined != nullptr) {
        // Without its rules, or where a place of the session is not the
        // folder it was, the command must not run at all.
        if (!confined->refusal.empty()) result.failure = confined->refusal;
        if (!confined->ruleset) return result;
        options.confine_writes = confined->ruleset.get();
        if (!confined->environment.empty()) options.env = EnvironmentWith(confined->environment);
        // The folder the session opened, not whatever its path leads to now.
        if (confined->start_folder && confined->start_folder->path() == working_dir) {
            options.workdir_fd = confined->start_folder->fd();
        }
        if (confined->view_places) {
            for (const auto& folder : confined->view_places->writable) options.view_writable.push_back(folder->fd());
            for (const auto& fd : confined->view_places->kept_out) options.view_kept_out.push_back(fd.get());
        }
    }
    options.passed_fd = passed_fd;
    options.passed_fd_target = kPassedFdNumber;
    std::array<PipeReader, 2> pipes;
    std::string why;
    int why_number = 0;
    CallKeeper child;
    {
        // Only the keeper and what it starts hold the write ends.
        UniqueFd out_write, err_write;
        if (!MakeOutputPipe(pipes[0], out_write) || !MakeOutputPipe(pipes[1], err_write)) {
            if (errno == EMFILE) result.failure = "the engine's process has run out of file descriptors (EMFILE)";
            if (errno == ENFILE) result.failure = "the system has run out of file descriptors (ENFILE)";
            return result;
        }
        options.stdout_fd = out_write.get();
        options.stderr_fd = err_write.get();
        child = session ? session->Run(options, confined != nullptr && confined->session_scope, &why, &why_number)
                        : CallKeeper::Start(options, &why, &why_number);
    }
    if (!child) {
        if (session) result.losses = session->TakeLosses();
        if (why_number == E2BIG) result.too_long_error = why;
        // Where the keeper itself failed, saying so: the command never ran.
        if (why.starts_with("the ")) result.failure = why;
        return result;
    }

    const auto start = Clock::now();
    OutputCapture capture(max_retained_per_stream);
    std::array<bool, 2> open{true, true};
    std::vector<char> buffer(kReadChunk);

    const auto stop_child = [&](int32_t code) {
        child.Stop(std::chrono::milliseconds(300));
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
            std::array<PipeReader*, 2> watched{};
            std::array<int, 2> index{};
            std::array<bool, 2> ready{};
            size_t count = 0;
            for (int i = 0; i < 2; ++i) {
                if (!open[i]) continue;
                watched[count] = &pipes[i];
                index[count++] = i;
            }
            if (!WaitForPipes(watched.data(), ready.data(), count, std::chrono::milliseconds(wait_ms))) failed = true;
            for (size_t k = 0; k < count && !failed; ++k) {
                if (!ready[k]) continue;
                const int i = index[k];
                const PipeState state = read_ready(pipes[i], capture, i, kReadBudgetPerTurn, buffer.data());
                if (state == PipeState::Closed) open[i] = false;
                if (state == PipeState::Failed) failed = true;
            }
        } else {
            // Both pipes closed: only the child's exit is left to wait for.
            child.WaitShell(std::chrono::milliseconds(wait_ms));
        }
        if (failed) {
            stop_child(-1);
            break;
        }

        if (!child.ShellRunning()) {
            for (int i = 0; i < 2 && !failed; ++i) {
                if (open[i] && drain_available(pipes[i], capture, i, buffer.data()) == PipeState::Failed) {
                    failed = true;
                }
            }
            result.exit_code = failed ? -1 : child.ExitCode();
            break;
        }
    }

    capture.Finish(result);
    result.leftovers = child.TakeLeftovers();
    if (child.Lost()) {
        result.keeper_lost = true;
        result.keeper_lost_before_start = child.LostBeforeStart();
        result.lost_processes = child.LostProcesses();
        // Named as possibly running: they end with the session.
        if (session) session->EndWithSession(child.LostKnown());
        if (result.exit_code >= 0) result.exit_code = -1;
    }
    // The session's keeper exits once nothing of the session runs, asked
    // here, and is reaped at once: none is left a zombie of the host's.
    if (session) {
        session->ReleaseIfIdle();
        result.losses = session->TakeLosses();
    }
    return result;
}

}  // namespace orvex
