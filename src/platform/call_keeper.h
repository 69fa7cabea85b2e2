// Shell calls under a keeper: a small program of the engine's
// (call_keeper_program.c, embedded in the library and started from a
// sealed memfd, so no copy of the host lingers) that leads a session of its
// own and is a child subreaper. One keeper serves every call of a session
// (SessionKeeper), so a session costs the host two descriptors however many
// of its calls left something running; each call talks with a call keeper
// of its own over a socket that closes with the call (CallKeeper).
// Everything a call starts, also what calls setsid or forks twice, stays
// the keeper's descendant: whether anything is left is known without
// looking at the rest of the machine, and ending the session's processes
// signals only the keeper's descendants, proven as such through pidfds.
// The keepers are never confined; a call's ruleset applies to its shell.
// The keeper watches the host process itself: when the host dies, or drops
// the session's control socket, the keeper ends everything below it.
//
// Every wait on a keeper is bounded: a keeper that does not answer (a
// command stopped or traced it) is continued, and in the end killed through
// its pidfd; what ran below it may then run on, and is named.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/process.h"

namespace orvex {

class CallKeeper;

// The keeper of one session's calls, started for the session's first call
// (and again after it exited because nothing of the session ran any more).
// Thread-safe: calls of a session and its end may come from any thread.
class SessionKeeper {
public:
    SessionKeeper() = default;
    // Ends what runs (as BeginEnd with the keeper's own bounds, then
    // WaitEnded).
    ~SessionKeeper();
    SessionKeeper(const SessionKeeper&) = delete;
    SessionKeeper& operator=(const SessionKeeper&) = delete;

    // Starts `options.args` under the session's keeper, in a process group
    // of its own, under options.confine_writes when set; new_session,
    // new_process_group and die_with_parent are the keeper's business and
    // ignored. `in_session_scope`: the ruleset holds no scope, and the call
    // runs in the domain the session's confined calls share (Landlock ABI
    // 6). Empty (with the reason and errno, as SpawnChild gives them) when
    // the program could not be started.
    CallKeeper Run(const SpawnOptions& options, bool in_session_scope, std::string* error = nullptr,
                   int* error_number = nullptr);

    // Whether the keeper runs; one that has exited is reaped here.
    bool Running();
    // How many processes of the session run outside its calls (what calls
    // left running); 0 once the keeper is gone.
    int LeftRunning();

    // Whether `pid` is one of the keeper's descendants now (its parents,
    // read from /proc, lead to the keeper within a bounded number of steps,
    // and the keeper still lives): for what is told, never for a signal.
    bool HasDescendant(int pid);
    // Whether `group` is led by a descendant.
    bool HasGroup(int group) { return HasDescendant(group); }

    // Asks the keeper to end every descendant: SIGTERM and SIGCONT, up to
    // `grace` for them to go, then SIGKILL again and again until none is
    // left, up to `settle` more; it then exits.
    void BeginEnd(std::chrono::milliseconds grace, std::chrono::milliseconds settle);
    // Waits until the keeper has exited, up to `deadline` (continuing it,
    // should a command have stopped it), and reaps it; a keeper still there
    // at the deadline is killed through its pidfd and reaped. False when it
    // was killed, or said that processes were still there after its last
    // SIGKILL.
    bool WaitEnded(std::chrono::steady_clock::time_point deadline);
    // Lets the processes run on without a keeper: it exits, and they go to
    // whoever inherits orphans.
    void Release();
    // The processes that may run on because the keeper had to be killed
    // (pids, as read from /proc just before); empty otherwise.
    std::vector<int> LostProcesses() const;

    int KeeperPid() const;

private:
    bool start_locked(std::string* error, int* error_number);
    bool reap_locked(bool kill_first);
    bool running_locked();
    void kill_locked();
    void reap_earlier_locked();

    mutable std::mutex mutex_;
    int pid_ = 0;
    UniqueFd pidfd_;
    UniqueFd control_;
    bool ending_ = false;
    bool left_running_ = false;
    std::vector<int> lost_;
    // Keepers killed whose zombies a tracer held: reaped as soon as may be.
    std::vector<UniqueFd> unreaped_;
};

// What a call left running, held by the keeper of a session that served
// that call alone (CallKeeper::Start): the hand-over from the call to
// whoever ends it. Destroying it ends what is left.
class CallLeftovers {
public:
    explicit CallLeftovers(std::shared_ptr<SessionKeeper> keeper) : keeper_(std::move(keeper)) {}
    ~CallLeftovers() = default;
    CallLeftovers(const CallLeftovers&) = delete;
    CallLeftovers& operator=(const CallLeftovers&) = delete;

    // True once the keeper has exited (everything it kept ended, or it was
    // killed); it is then reaped, and nothing is signalled any more.
    bool Done() { return !keeper_->Running(); }
    void BeginEnd(std::chrono::milliseconds grace, std::chrono::milliseconds settle) {
        keeper_->BeginEnd(grace, settle);
    }
    bool WaitEnded(std::chrono::steady_clock::time_point deadline) { return keeper_->WaitEnded(deadline); }
    void Release() { keeper_->Release(); }
    bool HasDescendant(int pid) { return keeper_->HasDescendant(pid); }
    bool HasGroup(int group) { return keeper_->HasGroup(group); }
    int KeeperPid() const { return keeper_->KeeperPid(); }

private:
    std::shared_ptr<SessionKeeper> keeper_;
};

// One call, from the start of its shell until its exit: the call's socket
// to its call keeper.
class CallKeeper {
public:
    // The call alone under a session keeper of its own.
    static CallKeeper Start(const SpawnOptions& options, std::string* error = nullptr, int* error_number = nullptr);

    CallKeeper() = default;
    ~CallKeeper();
    CallKeeper(CallKeeper&& other) noexcept;
    CallKeeper& operator=(CallKeeper&& other) noexcept;
    CallKeeper(const CallKeeper&) = delete;
    CallKeeper& operator=(const CallKeeper&) = delete;

    explicit operator bool() const { return control_.valid() || shell_pid_ > 0; }
    // The shell's pid, also its process group's id.
    int ShellPid() const { return shell_pid_; }

    // False once the shell has exited (or the call keeper is gone). Does
    // not block.
    bool ShellRunning();
    // Waits up to `timeout` for the shell to exit; true when it has.
    bool WaitShell(std::chrono::milliseconds timeout);
    // SIGTERM to the command's process group, up to `grace` for the shell
    // to exit, then SIGKILL to the group. Returns once the shell has
    // exited, or once the call keeper, which does not answer, was killed
    // (bounded either way).
    void Stop(std::chrono::milliseconds grace);
    // The shell's exit code once it has exited (128 + signal when one ended
    // it); -1 while it runs, or when the call keeper was lost.
    int ExitCode() const { return exited_ ? exit_code_ : -1; }
    // Whether the call keeper was lost before it told the shell's status
    // (killed by a command, or by the host because it did not answer), and
    // which processes of the call it had below it then (pids): they may run
    // on.
    bool Lost() const { return lost_; }
    const std::vector<int>& LostProcesses() const { return lost_processes_; }

    // Once the shell has exited: for a call started alone (Start), what it
    // left running, or null when nothing is left (its keeper has then
    // exited and is reaped here). Null for a call of a session: the
    // session's keeper holds what it left.
    std::unique_ptr<CallLeftovers> TakeLeftovers();

private:
    friend class SessionKeeper;
    // Reads what the call keeper has sent, waiting up to `timeout_ms` for
    // the first message or its end.
    void read_messages(int timeout_ms);
    // The call keeper does not answer: continue it, and at `deadline` kill
    // it through its pidfd.
    void nudge_or_kill(std::chrono::steady_clock::time_point deadline);
    void open_keeper_pidfd();
    void release();

    UniqueFd control_;
    UniqueFd keeper_pidfd_;
    int keeper_pid_ = 0;
    int shell_pid_ = 0;
    bool exited_ = false;
    bool lost_ = false;
    int exit_code_ = -1;
    std::vector<int> lost_processes_;
    std::chrono::steady_clock::time_point next_nudge_{};
    // The session keeper of a call started alone.
    std::shared_ptr<SessionKeeper> own_session_;
};

// What the kernel must offer the keeper: pidfds (pidfd_open,
// pidfd_send_signal, waitid on a pidfd), close_range, and the lists of
// each process's children (/proc/<pid>/task/<tid>/children). Checked once
// per process; empty when all are there, else what is missing, in words.
const std::string& MissingKeeperKernelFeatures();

}  // namespace orvex
