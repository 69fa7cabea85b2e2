// Shell calls under a keeper: a small program of the engine's
// (keeper_session.c, keeper_scope.c and keeper_call.c, embedded in the library and started from a
// sealed memfd, so no copy of the host lingers) that leads a session of its
// own and is a child subreaper. One keeper serves every call of a session
// (SessionKeeper), so a session costs the host two descriptors however many
// of its calls left something running (its pidfd and its socket); each call talks with a call keeper
// of its own over a socket that closes with the call (CallKeeper). The
// keeper exits only when the host asks (after a call, when nothing of the
// session runs; at the session's end), and the host reaps it then.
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
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/mutex.h"
#include "platform/proc_reader.h"
#include "platform/process.h"

namespace orvex {

class CallKeeper;

// A loss of a session's keeper or of its scoped process (an end nobody
// asked for, or a keeper the engine had to kill): one record for each,
// queued as it is found until a call's result, or the session's end, takes
// it, so that each is told once.
struct KeeperLoss {
    // The session's scoped process, else the session's keeper.
    bool scope = false;
    // What happened, in words ("was killed by signal 9 (Killed)", ...).
    std::string what;
    // The processes of the session that may run on out of the keeper's
    // reach (pids; a keeper's loss only).
    std::vector<int> pids;
};

// The keeper of one session's calls, started for the session's first call
// (and again after it exited because nothing of the session ran any more).
// Thread-safe: calls of a session and its end may come from any thread.
// The waits on the keeper's answers and on its exit hold no lock (the
// keeper's descriptors are shared with them, which work without it). Two
// bounded waits hold it: the reaping of a keeper the engine killed (up to
// a second), and, in WaitEnded, the ending of what lost keepers left (up
// to the ending's deadline).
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
    // the program could not be started. The command is sent once: a call
    // whose call keeper went after it took the command is lost (Lost()),
    // never sent again.
    CallKeeper Run(const SpawnOptions& options, bool in_session_scope, std::string* error = nullptr,
                   int* error_number = nullptr) EXCLUDES(mutex_);

    // Whether the keeper runs; one that has exited is reaped here.
    bool Running() EXCLUDES(mutex_);
    // How many processes of the session run outside its calls (what calls
    // left running); 0 once the keeper is gone as asked. A keeper that could
    // not read its list of children takes them to run (1, and
    // Unreadable()); one lost (TakeLosses()) counts the processes of the session
    // the engine knows to run still.
    int LeftRunning() EXCLUDES(mutex_);
    // The losses found since the last call (see KeeperLoss), oldest first;
    // taken, they are not told again.
    std::vector<KeeperLoss> TakeLosses() EXCLUDES(mutex_);
    // The keeper never exits on its own while the session lives: asked
    // here (after each call), it exits when nothing of the session runs,
    // and is reaped at once, so none is left a zombie of the host's. True
    // when it is gone.
    bool ReleaseIfIdle() EXCLUDES(mutex_);
    // Whether the keeper's last answer said it could not read its list of
    // children (a process lowered its descriptor limit, say).
    bool Unreadable() const EXCLUDES(mutex_);
    // Whether `pid` is one of the keeper's descendants now (its parents,
    // read from /proc, lead to the keeper within a bounded number of steps,
    // and the keeper still lives): for what is told, never for a signal.
    bool HasDescendant(int pid) EXCLUDES(mutex_);
    // Whether `group` is led by a descendant.
    bool HasGroup(int group) EXCLUDES(mutex_) { return HasDescendant(group); }

    // Asks the keeper to end every descendant: SIGTERM and SIGCONT, up to
    // `grace` for them to go, then SIGKILL again and again until none is
    // left, up to `settle` more; it then exits.
    void BeginEnd(std::chrono::milliseconds grace, std::chrono::milliseconds settle) EXCLUDES(mutex_);
    // Waits until the keeper has exited, up to `deadline` (continuing it,
    // should a command have stopped it), and reaps it; a keeper still there
    // at the deadline is killed through its pidfd and reaped. False when it
    // was killed, or said that processes were still there after its last
    // SIGKILL.
    bool WaitEnded(std::chrono::steady_clock::time_point deadline) EXCLUDES(mutex_);
    // Whether the keeper's last ending said processes were still there
    // after its last SIGKILL.
    bool LeftAfterLastKill() const EXCLUDES(mutex_);
    // Whether the last ending saw every process go within its grace: no
    // SIGKILL was needed (the keeper's own helpers are not waited for).
    bool EndedWithinGrace() const EXCLUDES(mutex_);
    // Lets the processes run on without a keeper: it exits, and they go to
    // whoever inherits orphans.
    void Release() EXCLUDES(mutex_);
    // The processes that may run on because the keeper was lost (pids, as
    // read from /proc just before the engine killed it, or those the
    // engine knew of that still ran when it found it gone); empty
    // otherwise.
    std::vector<int> LostProcesses() const EXCLUDES(mutex_);

    // Processes the engine named as possibly running (a call whose call
    // keeper was lost): ended with the session, as far as they can still
    // be proven to be those named.
    void EndWithSession(const std::vector<KnownProcess>& processes) EXCLUDES(mutex_);

    int KeeperPid() const EXCLUDES(mutex_);

private:
    // Where the session is. One value, which every step below reads and
    // changes under mutex_:
    //   kStarting     no keeper runs: the session's next call starts one
    //                 (before its first call, and after a keeper exited
    //                 as asked);
    //   kIdle         the keeper runs, and no call of the engine's is in
    //                 hand;
    //   kRunningCall  a call was handed to the keeper, until the engine
    //                 asks what the call left (LeftRunning, ReleaseIfIdle);
    //   kEnding       the keeper was asked to exit (to end everything, to
    //                 let go, or as nothing of the session ran): it exits,
    //                 and is reaped;
    //   kLost         the keeper went unasked, or the engine killed it: the
    //                 loss is recorded, what it held is the session's
    //                 orphans, and the next call starts another keeper.
    enum class Stage { kStarting, kIdle, kRunningCall, kEnding, kLost };

    // Run's steps.
    struct RunParts;
    struct FirstWord;
    enum class HandOver { kSent, kRefused, kKeeperGone };
    // A call that cannot run is refused before any keeper is involved; its
    // request is made once, for both of its attempts.
    static bool prepare_run(const SpawnOptions& options, bool in_session_scope, RunParts* parts, std::string* error,
                            int* error_number);
    // One keeper serves every call of the session: one that went since the
    // last call is started anew.
    bool start_or_reuse_locked(std::string* error, int* error_number) REQUIRES(mutex_);
    bool start_locked(std::string* error, int* error_number) REQUIRES(mutex_);
    // Sends the call with its descriptors: kKeeperGone when the keeper is
    // gone (its end of the socket, or it could not take the call and was
    // killed), so that a new one takes the call.
    HandOver hand_over_locked(const SpawnOptions& options, const RunParts& parts, int keeper_end, std::string* error,
                              int* error_number) REQUIRES(mutex_);
    // Waits, bounded and without the lock, for the call keeper's first
    // words, continuing the keepers a command may have stopped meanwhile.
    FirstWord await_first_word(CallKeeper& call, const UniqueFd& session_pidfd) EXCLUDES(mutex_);
    // Takes the pids the call keeper told, and the pidfd it sent with
    // them: once the shell's is known, a call lost ran its command, and is
    // never sent again.
    static void take_call_pids(CallKeeper& call, int keeper_pid, int shell_pid, UniqueFd passed);
    // No first word in time: the call keeper is killed, and a session
    // keeper stopped or traced too; why the call failed, in words.
    std::string give_up_start(CallKeeper& call) EXCLUDES(mutex_);

    // Asks the keeper how many processes run outside its calls, with
    // kQuery* `flags`: 1 with its answer, 0 when it is gone (or ending),
    // -1 when it did not answer in time (stopped or traced).
    int query(int flags, int* left, int* extra) EXCLUDES(mutex_, query_mutex_);
    // A call's answers were taken: the session is idle again.
    void call_answered_locked() REQUIRES(mutex_);
    // Notes what runs below the keeper now (KnownProcess), proven through
    // its pidfd.
    void remember_processes() EXCLUDES(mutex_);
    // Reads the answers that came after their question's bound: what they
    // tell of the scoped process is kept, and one that said the keeper
    // exits makes its exit one the engine asked for. True when one did.
    bool read_late_answers_locked(int control) REQUIRES(mutex_);
    // Keeps what an answer's flags (`extra`) tell of a scoped process lost.
    void note_scope_loss_locked(int extra) REQUIRES(mutex_);

    // Whether the keeper runs; one found exited is reaped (reap_locked).
    bool running_locked() REQUIRES(mutex_);
    // Once the keeper's end of its socket is gone: waits, bounded, for it
    // to exit and reaps it; false when it did not exit in time.
    bool reaped_after_hang_up(const UniqueFd& pidfd) EXCLUDES(mutex_);
    // Reaps the keeper through its pidfd; an end nobody asked for is its
    // loss. True once it is gone.
    bool reap_locked(bool block) REQUIRES(mutex_);
    // Kills a keeper that does not answer, and records its loss.
    void kill_locked() REQUIRES(mutex_);
    // The one place a loss is recorded: queued for the next call's result
    // (bounded: a session whose keepers are killed again and again between
    // two calls tells the latest).
    void record_loss_locked(KeeperLoss loss) REQUIRES(mutex_);
    // The keeper is lost (`what` happened; `pids` may run on): kLost.
    void lose_locked(std::string what, std::vector<int> pids) REQUIRES(mutex_);
    // Of `below`, those still running are kept as a lost keeper's orphans;
    // their pids.
    std::vector<int> adopt_locked(const std::vector<KnownProcess>& below) REQUIRES(mutex_);
    // Hands each orphan that still runs to `act` with a pidfd proven to name
    // it, one at a time (however many there are, the host holds one pidfd
    // of them at once); those gone are forgotten, those that cannot be
    // looked at (descriptors ran out) are kept. How many ran.
    size_t each_orphan_locked(const std::function<void(const KnownProcess&, int pidfd)>& act) REQUIRES(mutex_);
    void reap_earlier_locked() REQUIRES(mutex_);
    // Where the host inherits orphans (a child subreaper, or a PID
    // namespace's first process), the keeper's own helpers (its children
    // in its process group) come to the host when the keeper exits: they
    // are held by pidfds, to be reaped by them.
    void hold_helpers_locked() REQUIRES(mutex_);
    // Once the keeper is gone: waits for the helpers held, up to
    // `deadline`, and reaps those that came to this host.
    void reap_helpers(std::chrono::steady_clock::time_point deadline) EXCLUDES(mutex_);
    // Ends what lost keepers left that the engine can still prove: frozen,
    // then what they started, then all killed.
    void end_orphans_locked(std::chrono::steady_clock::time_point deadline) REQUIRES(mutex_);

    mutable Mutex mutex_;
    // Serializes questions to the keeper, whose answers are read without
    // mutex_; taken before it.
    Mutex query_mutex_ ACQUIRED_BEFORE(mutex_);
    Stage stage_ GUARDED_BY(mutex_) = Stage::kStarting;

    // The keeper that runs (kIdle, kRunningCall, kEnding; pid_ 0 otherwise).
    // Its descriptors are shared with the waits that run without the lock:
    // one stays open while a wait uses it, even once the keeper is reaped.
    int pid_ GUARDED_BY(mutex_) = 0;
    std::shared_ptr<const UniqueFd> pidfd_ GUARDED_BY(mutex_);
    std::shared_ptr<const UniqueFd> control_ GUARDED_BY(mutex_);
    // What ran below it after the last call.
    std::vector<KnownProcess> known_ GUARDED_BY(mutex_);
    // Its last answer said it could not read its list of children.
    bool unreadable_ GUARDED_BY(mutex_) = false;

    // How the last keeper's ending went, as its exit status told.
    struct Ended {
        bool left_running = false;
        bool after_kill = false;
    };
    Ended ended_ GUARDED_BY(mutex_);

    // The losses not told yet, and the processes the last keeper lost may
    // have left running (LostProcesses()).
    std::vector<KeeperLoss> pending_losses_ GUARDED_BY(mutex_);
    std::vector<int> lost_ GUARDED_BY(mutex_);

    // What ran below keepers that were lost, kept until the session ends (a
    // later keeper does not hold them), and their ending.
    struct Orphans {
        std::vector<KnownProcess> known;
        // BeginEnd was asked (SIGTERM), and they are awaited until the grace
        // ends: WaitEnded ends them as well.
        bool ending = false;
        std::chrono::steady_clock::time_point grace_end{};
        // Some still ran at the session's end: no clean end.
        bool ran_on = false;
    };
    Orphans orphans_ GUARDED_BY(mutex_);

    // The keeper's own helpers held for a host that inherits them, and
    // keepers killed whose zombies a tracer held: reaped as soon as may be.
    std::vector<std::shared_ptr<const UniqueFd>> helpers_ GUARDED_BY(mutex_);
    std::vector<std::shared_ptr<const UniqueFd>> unreaped_ GUARDED_BY(mutex_);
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
    // killed), or exits now as nothing it kept runs any more; it is then
    // reaped, and nothing is signalled any more.
    bool Done() { return keeper_->ReleaseIfIdle(); }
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

    explicit operator bool() const { return control_.valid() || shell_pid_ > 0 || lost_; }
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
    const std::vector<KnownProcess>& LostKnown() const { return lost_known_; }
    // Lost before it told whether the shell started: the command may have
    // run (it is never sent again).
    bool LostBeforeStart() const { return lost_ && shell_pid_ == 0; }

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
    // The shell has ended (a zombie of its call keeper) and the call
    // keeper has not told it: continued at once, or, traced, given up.
    void check_unreported_end();
    // A call keeper seen stopped is continued at once: true when it was
    // stopped, so that the wait that follows is short (a process of the
    // user that stops it again and again leaves it only the moments
    // between, and each is taken).
    bool continue_if_stopped();
    // The call keeper is gone or given up: what of the call may run on is
    // named (read from /proc, for telling only).
    void mark_lost(bool keeper_alive);
    // Whether the call keeper is gone (the session keeper said it holds
    // the call, or its pidfd says it ended).
    bool keeper_gone();
    // The call keeper went and the shell has ended: the call ends, lost
    // (a word the call keeper sent before it went counts first).
    void check_shell_end();
    // Waits up to `timeout_ms` for a word on the call's socket or, once the
    // call keeper is gone, the shell's end.
    void wait_for_news(int timeout_ms);
    // The shell outlived every keeper of its call: whether it still runs,
    // as its pidfd tells (an end is taken, and reaped where it came to
    // this process).
    bool outlived_shell_running();
    // Stops a shell that outlived its keepers, and what runs below it,
    // proven by parent, as a keeper's stop would; waits for it, bounded.
    // What could not be proven is named, never signalled.
    void end_outlived_shell();
    // The session's keeper did not end the stopped call in time (stopped
    // itself, or it never learned the call keeper went), or a tracer holds
    // the call keeper: the shell is the engine's to end, as one that
    // outlived its keepers (a call keeper still there is killed first).
    void take_over_stop();
    void release();

    UniqueFd control_;
    // The call keeper's and the shell's pidfds, each opened by the call
    // keeper itself (its own, and its unreaped child's) and sent with its
    // pids: the engine holds no pidfd it opened by a number. Invalid when
    // none came (descriptors ran out): the process is then never signalled.
    UniqueFd keeper_pidfd_;
    UniqueFd shell_pidfd_;
    // The session keeper's, for continuing it while the call is its own.
    std::shared_ptr<const UniqueFd> session_pidfd_;
    bool keeper_gone_ = false;
    int keeper_pid_ = 0;
    // The session keeper's pid, for naming what runs on below it.
    int session_pid_ = 0;
    int shell_pid_ = 0;
    bool exited_ = false;
    bool lost_ = false;
    // Lost, with the shell still running: only its pidfd holds it, and the
    // call lasts until it ends, is stopped or times out.
    bool outlived_ = false;
    int exit_code_ = -1;
    std::vector<int> lost_processes_;
    std::vector<KnownProcess> lost_known_;
    std::chrono::steady_clock::time_point next_nudge_{};
    // Since when the call keeper was seen traced with its shell's end
    // untold.
    std::chrono::steady_clock::time_point traced_since_{};
    // The session keeper of a call started alone.
    std::shared_ptr<SessionKeeper> own_session_;
};

// What the kernel must offer the keeper: pidfds (pidfd_open,
// pidfd_send_signal, waitid on a pidfd), close_range, and the lists of
// each process's children (/proc/<pid>/task/<tid>/children). Checked once
// per process; empty when all are there, else what is missing, in words.
const std::string& MissingKeeperKernelFeatures();

}  // namespace orvex
