// One call under its session's keeper: the call's socket to its call
// keeper, the shell's end as the call keeper tells it (or, once that keeper
// is gone, as the shell's pidfd does), and the stop of the call.
#include "platform/call_keeper.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/call_keeper_protocol.h"
#include "platform/keeper_detail.h"
#include "platform/pidfd.h"
#include "platform/proc_reader.h"

namespace orvex {

using namespace keeper_detail;

CallKeeper CallKeeper::Start(const SpawnOptions& options, std::string* error, int* error_number) {
    auto session = std::make_shared<SessionKeeper>();
    CallKeeper call = session->Run(options, false, error, error_number);
    if (call) call.own_session_ = std::move(session);
    return call;
}

CallKeeper::~CallKeeper() {
    release();
}

CallKeeper::CallKeeper(CallKeeper&& other) noexcept {
    *this = std::move(other);
}

CallKeeper& CallKeeper::operator=(CallKeeper&& other) noexcept {
    if (this == &other) return *this;
    release();
    control_ = std::move(other.control_);
    keeper_pidfd_ = std::move(other.keeper_pidfd_);
    shell_pidfd_ = std::move(other.shell_pidfd_);
    session_pidfd_ = std::move(other.session_pidfd_);
    keeper_gone_ = std::exchange(other.keeper_gone_, false);
    keeper_pid_ = std::exchange(other.keeper_pid_, 0);
    session_pid_ = std::exchange(other.session_pid_, 0);
    next_nudge_ = other.next_nudge_;
    traced_since_ = other.traced_since_;
    shell_pid_ = std::exchange(other.shell_pid_, 0);
    exited_ = std::exchange(other.exited_, false);
    lost_ = std::exchange(other.lost_, false);
    outlived_ = std::exchange(other.outlived_, false);
    exit_code_ = std::exchange(other.exit_code_, -1);
    lost_processes_ = std::move(other.lost_processes_);
    lost_known_ = std::move(other.lost_known_);
    own_session_ = std::move(other.own_session_);
    return *this;
}

// A call still running when it is dropped is stopped by its keeper (the
// end of its socket); a session of its own ends with it.
void CallKeeper::release() {
    end_outlived_shell();
    outlived_ = false;
    control_.reset();
    keeper_pidfd_.reset();
    shell_pidfd_.reset();
    session_pidfd_.reset();
    shell_pid_ = 0;
    own_session_.reset();
}

void CallKeeper::read_messages(int timeout_ms) {
    if (exited_ || !control_.valid()) return;
    if (!Readable(control_.get(), timeout_ms)) return;
    for (;;) {
        KeeperMessage message{};
        const ssize_t got = ::recv(control_.get(), &message, sizeof message, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (got != static_cast<ssize_t>(sizeof message)) {
            // The call keeper is gone (killed, say): the shell's status is
            // lost, and what ran below it may run on.
            mark_lost(false);
            return;
        }
        if (message.kind == kKeeperShellExited) {
            exited_ = true;
            exit_code_ = message.value;
            control_.reset();
            return;
        }
        if (message.kind == kKeeperHeld) keeper_gone_ = true;
    }
}

bool CallKeeper::keeper_gone() {
    if (!keeper_gone_ && keeper_pidfd_.valid() && Readable(keeper_pidfd_.get(), 0)) keeper_gone_ = true;
    return keeper_gone_;
}

void CallKeeper::check_shell_end() {
    if (exited_ || outlived_ || !shell_pidfd_.valid() || !keeper_gone() || !Readable(shell_pidfd_.get(), 0)) return;
    read_messages(0);
    if (!exited_) mark_lost(false);
}

void CallKeeper::wait_for_news(int timeout_ms) {
    if (outlived_) {
        Readable(shell_pidfd_.get(), timeout_ms);
        outlived_shell_running();
        return;
    }
    if (exited_ || !control_.valid()) return;
    pollfd fds[2] = {{control_.get(), POLLIN, 0}, {shell_pidfd_.get(), POLLIN, 0}};
    const nfds_t count = keeper_gone() && shell_pidfd_.valid() ? 2 : 1;
    int rc;
    do {
        rc = ::poll(fds, count, timeout_ms);
    } while (rc < 0 && errno == EINTR);
    read_messages(0);
    check_shell_end();
}

void CallKeeper::mark_lost(bool keeper_alive) {
    const auto name = [this](int pid, unsigned long long start) {
        if (lost_processes_.size() >= kMaxLostNamed) return;
        lost_processes_.push_back(pid);
        lost_known_.push_back({pid, start});
    };
    const auto name_each = [&name](const std::vector<KnownProcess>& found) {
        for (const KnownProcess& known : found) name(known.pid, known.start);
    };
    if (keeper_alive) {
        // What runs below the call keeper, proven through its pidfd; without
        // one, as /proc's lists show it (its pid names it while the call's
        // socket is open: it exits only after its last word).
        if (keeper_pidfd_.valid()) {
            name_each(ProvenBelow(keeper_pid_, keeper_pidfd_.get()));
        } else {
            for (const int pid : ProcessesBelow(keeper_pid_)) {
                ProcessStat stat;
                if (ReadStat(pid, &stat) && stat.state != 'Z') name(pid, stat.start);
            }
        }
    } else if (shell_pid_ > 0) {
        // What of the call's group runs on below the session's keeper (the
        // shell included), proven through its pidfd while it lives; with
        // that keeper gone as well, the shell and what runs below it,
        // proven through the shell's.
        if (session_pidfd_ && Alive(session_pidfd_->get())) {
            WalkBelow(session_pid_, session_pidfd_->get(), kMaxWalkDepth, kMaxHeld,
                      [this, &name](int pid, int, const ProcessStat& stat) {
                          if (stat.group == shell_pid_) name(pid, stat.start);
                          return kWalkBelow;
                      });
        } else if (shell_pidfd_.valid() && Alive(shell_pidfd_.get())) {
            ProcessStat shell;
            if (ReadStat(shell_pid_, &shell) && Alive(shell_pidfd_.get())) name(shell_pid_, shell.start);
            name_each(ProvenBelow(shell_pid_, shell_pidfd_.get()));
        }
        // The shell may not have come to the session's keeper yet when the
        // call's socket ends: it is what is known of the call (where its
        // pidfd is held, as long as that says its pid is still its own).
        ProcessStat shell;
        if (lost_processes_.empty() && ReadStat(shell_pid_, &shell) && shell.group == shell_pid_ &&
            shell.state != 'Z' && (!shell_pidfd_.valid() || Alive(shell_pidfd_.get()))) {
            name(shell_pid_, shell.start);
        }
    }
    lost_ = true;
    exit_code_ = -1;
    control_.reset();
    // Nothing that could stop the shell is left but its pidfd: the call
    // goes on while it runs, so that a time-out still ends it on time and
    // a call without one ends when it does.
    outlived_ = !keeper_alive && shell_pidfd_.valid() && Alive(shell_pidfd_.get());
    exited_ = !outlived_;
}

bool CallKeeper::outlived_shell_running() {
    if (!outlived_) return !exited_;
    if (Alive(shell_pidfd_.get())) return true;
    // Came to this process (a subreaper or a namespace's first process):
    // reaped here, so that no zombie of the call is left.
    siginfo_t info{};
    ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(shell_pidfd_.get()), &info, WEXITED | WNOHANG);
    outlived_ = false;
    exited_ = true;
    return false;
}

void CallKeeper::end_outlived_shell() {
    if (!outlived_) return;
    // Frozen first, the shell and then what it started, each proven by its
    // parent through pidfds (a shell that has exited has nothing below it
    // to prove: its pid may be another's), so that none starts anything
    // unseen; then all killed, each before its parent. The group is not
    // signalled by number: its leader may be reaped by another.
    std::vector<HeldProcess> held;
    SignalThroughPidfd(shell_pidfd_.get(), SIGSTOP);
    const bool complete = EndBelow(shell_pid_, shell_pidfd_.get(), held);
    // What could not be proven (no pidfd to be had) is named, never
    // signalled: what the shell's lists show, read while it is still there
    // to own its pid, for telling only.
    std::vector<int> unproven;
    if (!complete) {
        for (const int pid : ProcessesBelow(shell_pid_)) {
            if (ProcessState(pid) != 'Z') unproven.push_back(pid);
        }
        if (!Alive(shell_pidfd_.get())) unproven.clear();
    }
    SignalThroughPidfd(shell_pidfd_.get(), SIGKILL);
    // Those that came to this process (a subreaper) are reaped by it.
    const auto deadline = Clock::now() + kReapAfterKill;
    WaitReadable(shell_pidfd_.get(), deadline);
    for (const HeldProcess& process : held) {
        WaitReadable(process.pidfd.get(), deadline);
        siginfo_t info{};
        ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(process.pidfd.get()), &info, WEXITED | WNOHANG);
    }
    outlived_shell_running();
    // What was named as possibly running and is gone now is no longer named.
    lost_processes_.clear();
    std::erase_if(lost_known_, [](const KnownProcess& known) {
        ProcessStat stat;
        return !ReadStat(known.pid, &stat) || stat.start != known.start || stat.state == 'Z';
    });
    for (const KnownProcess& known : lost_known_) lost_processes_.push_back(known.pid);
    for (const int pid : unproven) {
        const bool named = std::find(lost_processes_.begin(), lost_processes_.end(), pid) != lost_processes_.end();
        if (!named && lost_processes_.size() < kMaxLostNamed && ProcessState(pid) != 0) lost_processes_.push_back(pid);
    }
}

void CallKeeper::take_over_stop() {
    read_messages(0);
    if (exited_) return;
    // A call keeper a tracer holds cannot stop the call: it is given up,
    // and the shell is ended as one whose keepers are gone.
    if (!keeper_gone() && keeper_pidfd_.valid()) {
        SignalThroughPidfd(keeper_pidfd_.get(), SIGKILL);
        WaitReadable(keeper_pidfd_.get(), Clock::now() + kReapAfterKill);
    }
    mark_lost(false);
    end_outlived_shell();
}

void CallKeeper::nudge_or_kill(Clock::time_point deadline) {
    // Its keepers are gone already: only the shell's end is left to wait for.
    if (outlived_) return;
    if (Clock::now() < deadline) {
        if (keeper_pidfd_.valid()) SignalThroughPidfd(keeper_pidfd_.get(), SIGCONT);
        return;
    }
    // Past the bound, with a pidfd or without: the call keeper is given up.
    // Without one it is not signalled; the end of the call's socket stops
    // the command once it runs again.
    mark_lost(!keeper_gone() && !Readable(control_.get(), 0));
    if (keeper_pidfd_.valid()) SignalThroughPidfd(keeper_pidfd_.get(), SIGKILL);
}

void CallKeeper::check_unreported_end() {
    if (exited_ || outlived_ || shell_pid_ <= 0 || keeper_pid_ <= 0 || !keeper_pidfd_.valid()) return;
    ProcessStat shell;
    if (!ReadStat(shell_pid_, &shell) || shell.state != 'Z' || shell.parent != keeper_pid_) {
        traced_since_ = {};
        return;
    }
    // The shell has ended and its call keeper has not reaped it: stopped,
    // it is continued now; traced, it cannot tell, and is given up once it
    // stays so (a tracer that lets it run, strace say, lets it answer).
    const char state = ProcessState(keeper_pid_);
    if (state == 'T') SignalThroughPidfd(keeper_pidfd_.get(), SIGCONT);
    if (state != 't') {
        traced_since_ = {};
        return;
    }
    const auto now = Clock::now();
    if (traced_since_ == Clock::time_point{}) traced_since_ = now;
    if (now - traced_since_ < kTracedUntold || Readable(control_.get(), 0)) return;
    mark_lost(true);
    SignalThroughPidfd(keeper_pidfd_.get(), SIGKILL);
}

bool CallKeeper::continue_if_stopped() {
    if (!keeper_pidfd_.valid() || ProcessState(keeper_pid_) != 'T') return false;
    SignalThroughPidfd(keeper_pidfd_.get(), SIGCONT);
    return true;
}

bool CallKeeper::ShellRunning() {
    if (outlived_) return outlived_shell_running();
    if (!control_.valid()) return false;
    read_messages(0);
    check_shell_end();
    check_unreported_end();
    // A command may have stopped its call keeper: it must run to tell the
    // shell's end.
    if (!exited_ && continue_if_stopped()) {
        next_nudge_ = Clock::now() + std::chrono::seconds(1);
    } else if (!exited_ && keeper_pidfd_.valid() && Clock::now() >= next_nudge_) {
        SignalThroughPidfd(keeper_pidfd_.get(), SIGCONT);
        next_nudge_ = Clock::now() + std::chrono::seconds(1);
    }
    return !exited_;
}

bool CallKeeper::WaitShell(std::chrono::milliseconds timeout) {
    if (!control_.valid() && !outlived_) return true;
    const auto deadline = Clock::now() + timeout;
    while (!exited_) {
        const int wait_ms = MillisecondsUntil(deadline);
        // The shell may have ended while its call keeper was stopped.
        check_unreported_end();
        if (exited_) break;
        wait_for_news(continue_if_stopped() ? std::min(wait_ms, kStoppedRecheckMs)
                                            : std::min(wait_ms, kNudgeIntervalMs));
        if (wait_ms <= 0) break;
    }
    return exited_;
}

void CallKeeper::Stop(std::chrono::milliseconds grace) {
    if (outlived_) return end_outlived_shell();
    if (!control_.valid() || exited_) return;
    if (!Send(control_.get(), kKeeperStop, static_cast<int>(grace.count()), 0)) {
        read_messages(0);
        if (!exited_) mark_lost(false);
        return end_outlived_shell();
    }
    const auto sent_at = Clock::now();
    const auto deadline = sent_at + grace + kAnswerDeadline;
    Clock::time_point traced_since{};
    while (!exited_) {
        if (outlived_) return end_outlived_shell();
        const bool past_margin = Clock::now() >= sent_at + grace + kHeldStopMargin;
        if (keeper_gone()) {
            // The call is the session keeper's to stop, which a command may
            // have stopped: it is continued. One that has not ended the
            // call by the grace and a margin (stopped again and again, or
            // it never learned that the call keeper went) leaves the shell
            // to the engine, which holds it.
            if (session_pidfd_) SignalThroughPidfd(session_pidfd_->get(), SIGCONT);
            if (past_margin) return take_over_stop();
        } else if (keeper_pidfd_.valid() && shell_pidfd_.valid() && ProcessState(keeper_pid_) == 't') {
            // A tracer holds the call keeper (its pidfd says its pid is its
            // own): one still held by the grace and a margin leaves the
            // shell to the engine likewise.
            if (traced_since == Clock::time_point{}) traced_since = Clock::now();
            if (past_margin && Clock::now() - traced_since >= kTracedUntold) return take_over_stop();
        } else {
            traced_since = {};
        }
        nudge_or_kill(deadline);
        const int wait_ms = continue_if_stopped() ? kStoppedRecheckMs : kNudgeIntervalMs;
        wait_for_news(std::min(wait_ms, std::max(1, MillisecondsUntil(deadline))));
    }
}

std::unique_ptr<CallLeftovers> CallKeeper::TakeLeftovers() {
    // A shell that outlived its keepers, still running as the call is
    // dropped, is stopped as a keeper would stop it.
    end_outlived_shell();
    if (!exited_ && !outlived_) {
        // The shell's status is awaited, bounded like a stop.
        const auto deadline = Clock::now() + kAnswerDeadline;
        while (!exited_ && !outlived_) {
            nudge_or_kill(deadline);
            const int wait_ms = continue_if_stopped() ? kStoppedRecheckMs : kNudgeIntervalMs;
            wait_for_news(std::min(wait_ms, std::max(1, MillisecondsUntil(deadline))));
        }
    }
    std::shared_ptr<SessionKeeper> session = std::move(own_session_);
    if (!session) return nullptr;
    if (session->LeftRunning() > 0) return std::make_unique<CallLeftovers>(std::move(session));
    // Nothing left: the keeper exits as asked.
    session->Release();
    return nullptr;
}

}  // namespace orvex
