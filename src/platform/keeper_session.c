/* The keeper of a session's shell calls: a small program of the engine's
 * own, built static and embedded in the libraries (see session_keeper.cpp),
 * that leads a session of its own and is a child subreaper. Every process a
 * call starts, also one that calls setsid or forks twice, stays its
 * descendant, so it knows whether anything is left without looking at the
 * rest of the machine, and it signals only its own descendants.
 *
 *   orvex-keeper <control fd> <host pid>
 *
 * For each call the host sends a request over the control socket (see
 * call_keeper_protocol.h) with the call's own socket; a call keeper, forked
 * for the call, starts the call's shell in a process group of its own,
 * under the call's Landlock ruleset when there is one (the keepers stay
 * unconfined), tells the host its exit status and stops its group when
 * asked. Confined calls of a session share one scoped domain (Landlock ABI
 * 6): a process of the keeper's in it forks their call keepers, so that a
 * later call may signal what an earlier one left running, and nothing else.
 *
 * The keeper owes nothing to its host: it starts with default signal
 * dispositions and an empty mask, ignores every signal it can, is not
 * dumpable (no process of the user attaches to it), and watches the host
 * process itself. Only system calls and a little of libc: it runs for as
 * long as the session's processes do, beside a host of any size. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "keeper_call.h"
#include "keeper_scope.h"
#include "keeper_shared.h"
#include "keeper_tree.h"

/* Call keepers the session keeper forks itself that it keeps track of. */
#define MAX_CALLS 1024
/* Runs handed to the scoped process at most while it has not told of them. */
#define MAX_FORWARDED 64
/* Shells told early (see early_shells) kept at most. */
#define MAX_EARLY 64

/* The session's calls whose call keeper runs, or ran and was lost: the
 * session keeper holds a copy of each call's socket, so that a call keeper
 * a command ends (the command may signal it) leaves a call the session
 * keeper, which the command cannot signal, stops at the host's word (its
 * time-out, the engine's stop, the host letting go) and then reports lost:
 * the end of the socket without the shell's status. */
struct Call {
    pid_t keeper;
    pid_t shell;    /* as the call keeper told; 0 until then */
    int socket;     /* -1: none */
    int held;       /* the call keeper was lost: the session keeper holds the call */
    int shell_gone; /* the shell was reaped here */
    long kill_at;   /* stopping: when the call's group gets SIGKILL; else 0 */
};

/* What the session keeper holds and knows, made in main() and handed to
 * whatever reads or changes it. */
struct Session {
    int control_fd;
    int child_signals;
    int host_pidfd;
    /* The keeper's own list of children, opened before any command runs and
     * read again from its start whenever asked: what the keeper must know of
     * its tree needs no descriptor that a lowered limit could refuse. */
    int own_children_fd;
    /* Made before any command runs, so that the keeper waits whatever its
     * descriptor limit becomes (0 included): an epoll set of what the keeper
     * listens to, and one of its child signals alone. */
    int main_set;
    int children_set;
    /* The descriptor limit the keeper started with, restored where it can be. */
    struct rlimit started_nofile;
    /* How many call keepers the scoped process has forked and not yet reaped,
     * as it last told. */
    int scope_live;
    /* The session's scoped process (Landlock ABI 6), pid 0 while there is none. */
    struct Scope scope;
    /* How the scoped process ended when nobody asked it to (its wait status),
     * until the host is told with its next answer; -1: no such end. */
    int scope_lost_status;
    /* That end was the keeper's kill of a scoped process that took no runs. */
    int scope_stuck;
    struct Call calls[MAX_CALLS];
    int call_count;
    /* The call keepers' notes (kNoteShell): read here, written by them. */
    int notes_in;
    int notes_out;
    /* Runs handed to the scoped process whose call keeper it has not told
     * yet, oldest first: a copy of each call's socket. */
    int forwarded_calls[MAX_FORWARDED];
    int forwarded;
    /* Shells told by call keepers of the scoped process's that it has not told
     * of yet (its note may come after theirs): kept until it does. */
    struct KeeperMessage early_shells[MAX_EARLY];
    int early_count;
};

static void add_call(struct Session* session, pid_t keeper, int socket) {
    if (session->call_count == MAX_CALLS) {
        if (socket >= 0) close(socket);
        return;
    }
    struct Call call = {keeper, 0, socket, 0, 0, 0};
    for (int i = 0; i < session->early_count; ++i) {
        if (session->early_shells[i].value != keeper) continue;
        call.shell = session->early_shells[i].extra;
        session->early_shells[i] = session->early_shells[--session->early_count];
        break;
    }
    session->calls[session->call_count++] = call;
}

static void drop_call(struct Session* session, int i) {
    if (session->calls[i].socket >= 0) {
        if (session->calls[i].held) epoll_ctl(session->main_set, EPOLL_CTL_DEL, session->calls[i].socket, NULL);
        close(session->calls[i].socket);
    }
    session->calls[i] = session->calls[--session->call_count];
}

static int find_call(const struct Session* session, pid_t keeper) {
    for (int i = 0; i < session->call_count; ++i)
        if (session->calls[i].keeper == keeper) return i;
    return -1;
}

static int is_call(const struct Session* session, pid_t pid) {
    return pid > 0 && find_call(session, pid) >= 0;
}

static void read_notes(struct Session* session) {
    struct KeeperMessage note;
    while (recv(session->notes_in, &note, sizeof note, MSG_DONTWAIT) == (ssize_t)sizeof note) {
        if (note.kind != kNoteShell) continue;
        const int i = find_call(session, note.value);
        if (i >= 0) {
            session->calls[i].shell = note.extra;
        } else if (session->forwarded > 0) {
            /* Oldest out first: a call keeper never told of is forgotten. */
            if (session->early_count == MAX_EARLY)
                memmove(session->early_shells, session->early_shells + 1, sizeof note * --session->early_count);
            session->early_shells[session->early_count++] = note;
        }
    }
}

/* Signals the call's process group: through pidfds of the descendants in
 * it, and by its number while its leader, the shell, is the keeper's own
 * unreaped child (the number then names no other group). */
static void signal_group(const struct Session* session, const struct Call* call, int first, int second) {
    signal_tree(session->own_children_fd, first, second, call->shell);
    if (!call->shell_gone) {
        kill(-call->shell, first);
        if (second != 0) kill(-call->shell, second);
    }
}

/* A call keeper ended. One that exited told its last word; one a signal
 * ended (a command may send it) leaves its call to the session keeper,
 * once its shell is known to have started (else nothing of the command
 * ran, and the end of the socket tells the host so). */
static void call_keeper_ended(struct Session* session, pid_t keeper, int signalled) {
    const int i = find_call(session, keeper);
    if (i < 0) return;
    read_notes(session);
    struct Call* call = &session->calls[i];
    /* The shell came to this process as its call keeper went: one that is
     * no child of it any more was reaped here already, and its number is
     * no longer the call's to signal. */
    if (call->shell > 0 && !call->shell_gone) {
        siginfo_t info;
        memset(&info, 0, sizeof info);
        if (waitid(P_PID, (id_t)call->shell, &info, WEXITED | WNOHANG | WNOWAIT | __WALL) != 0) call->shell_gone = 1;
    }
    if (!signalled || call->shell <= 0 || call->shell_gone || call->socket < 0) {
        drop_call(session, i);
        return;
    }
    call->keeper = 0;
    call->held = 1;
    struct epoll_event event = {.events = EPOLLIN, .data.fd = call->socket};
    if (epoll_ctl(session->main_set, EPOLL_CTL_ADD, call->socket, &event) != 0) {
        /* Not listened to, it cannot be stopped at the host's word: the
         * call's group goes now, and the end of the socket tells the host. */
        signal_group(session, call, SIGKILL, 0);
        drop_call(session, i);
        return;
    }
    /* The host learns it from this process, which the command cannot
     * signal, not from a call keeper that can no longer speak. */
    send_on(call->socket, kKeeperHeld, call->shell, 0);
}

/* The shell of a call whose keeper was lost ended: the call ends, lost
 * (what its group left runs on, held like any call's leftovers). */
static void shell_reaped(struct Session* session, pid_t pid) {
    /* A shell's note may still wait to be read: it is known before its
     * end is taken for another process's. */
    read_notes(session);
    for (int i = 0; i < session->call_count; ++i) {
        if (session->calls[i].shell != pid) continue;
        session->calls[i].shell_gone = 1;
        if (session->calls[i].keeper == 0 && session->calls[i].kill_at == 0) drop_call(session, i);
        return;
    }
}

/* The held calls: a stop (or the host's end of the socket) ends the call's
 * group as its call keeper would have, SIGTERM, the grace, SIGKILL; then the
 * call ends, lost. The wait's bound until the next SIGKILL is due (-1:
 * none). */
static int tend_held_calls(struct Session* session) {
    int wait_ms = -1;
    const long now = now_ms();
    for (int i = 0; i < session->call_count; ++i) {
        struct Call* call = &session->calls[i];
        if (!call->held) continue;
        if (call->kill_at == 0) {
            struct KeeperMessage message;
            const ssize_t n = recv(call->socket, &message, sizeof message, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n == (ssize_t)sizeof message && message.kind != kKeeperStop) continue;
            const int grace = n == (ssize_t)sizeof message ? message.value : 300;
            epoll_ctl(session->main_set, EPOLL_CTL_DEL, call->socket, NULL);
            call->held = 0;
            signal_group(session, call, SIGTERM, SIGCONT);
            call->kill_at = now + (grace > 0 ? grace : 1);
        }
    }
    for (int i = 0; i < session->call_count; ++i) {
        struct Call* call = &session->calls[i];
        if (call->kill_at == 0) continue;
        if (call->kill_at > now) {
            const long left = call->kill_at - now;
            if (wait_ms < 0 || left < wait_ms) wait_ms = (int)left;
            continue;
        }
        signal_group(session, call, SIGKILL, 0);
        drop_call(session, i--);
    }
    return wait_ms;
}

/* The scoped process told that the oldest run it was handed has a call
 * keeper (`keeper` > 0), or failed (it told the host why). */
static void forwarded_done(struct Session* session, pid_t keeper) {
    if (session->forwarded == 0) return;
    const int socket = session->forwarded_calls[0];
    --session->forwarded;
    memmove(session->forwarded_calls, session->forwarded_calls + 1, sizeof(int) * (size_t)session->forwarded);
    if (keeper > 0) {
        add_call(session, keeper, socket);
    } else if (socket >= 0) {
        /* Told by the scoped process where it could not tell the call. */
        if (keeper < 0) send_on(socket, kKeeperFailed, -keeper, kFailedScope);
        close(socket);
    }
}

/* The scoped process went with runs it had not told of (after its notes
 * were read). The oldest it may have received and forked a call keeper for
 * just before it went: its copy is closed without a word, so that a call
 * keeper that took it goes on, and otherwise the call's socket ends and
 * the host sends the call again. The others were never received: they did
 * not start. */
static void forwarded_lost(struct Session* session) {
    for (int i = 0; i < session->forwarded; ++i) {
        if (session->forwarded_calls[i] < 0) continue;
        if (i > 0) send_on(session->forwarded_calls[i], kKeeperFailed, ECHILD, kFailedScopeLost);
        close(session->forwarded_calls[i]);
    }
    session->forwarded = 0;
}

/* A process of the user (a command too, unconfined) may lower the keeper's
 * limits: the descriptor limit goes back to what it was where the kernel
 * lets it, else as high as the hard limit allows. */
static void restore_limits(const struct Session* session) {
    struct rlimit now;
    if (getrlimit(RLIMIT_NOFILE, &now) != 0) return;
    if (now.rlim_cur < session->started_nofile.rlim_cur) {
        if (setrlimit(RLIMIT_NOFILE, &session->started_nofile) != 0 && now.rlim_cur < now.rlim_max) {
            struct rlimit up = {now.rlim_max, now.rlim_max};
            setrlimit(RLIMIT_NOFILE, &up);
        }
    }
}

static void forget_scope_socket(struct Session* session) {
    if (session->scope.socket < 0) return;
    epoll_ctl(session->main_set, EPOLL_CTL_DEL, session->scope.socket, NULL);
    close(session->scope.socket);
    session->scope.socket = -1;
}

static void read_scope_notes(struct Session* session);

/* The scoped process is gone, reaped: its children came to this process
 * before it could be reaped. A call keeper of its own that is no child of
 * this process now was reaped by it, and the note that says so may have
 * gone with it (killed between its wait and its word): the call ends here
 * as it would have on the note, held when its shell is this process's. */
static void scope_calls_ended(struct Session* session) {
    for (int i = session->call_count - 1; i >= 0; --i) {
        const pid_t keeper = session->calls[i].keeper;
        if (keeper <= 0) continue;
        siginfo_t info;
        memset(&info, 0, sizeof info);
        if (waitid(P_PID, (id_t)keeper, &info, WEXITED | WNOHANG | WNOWAIT | __WALL) == 0) continue;
        call_keeper_ended(session, keeper, 1);
    }
}

/* Reaps every child that has exited; 1 while some child is left. */
static int reap(struct Session* session) {
    for (;;) {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, WNOHANG | __WALL);
        if (pid > 0) {
            if (pid == session->scope.pid) {
                /* Only end_scope() ends it, and reaps it there: this end
                 * came from elsewhere (a command of the session's scope
                 * may signal it). */
                session->scope_lost_status = status;
                /* What it told before it went comes first: a run it
                 * forked is never taken for one it did not. */
                read_scope_notes(session);
                session->scope.pid = 0;
                session->scope_live = 0;
                forwarded_lost(session);
                if (session->scope.pidfd >= 0) close(session->scope.pidfd);
                forget_scope_socket(session);
                session->scope.pidfd = -1;
                scope_calls_ended(session);
                continue;
            }
            /* A call keeper of the scoped process's comes here once that
             * process is gone. */
            call_keeper_ended(session, pid, WIFSIGNALED(status));
            shell_reaped(session, pid);
            continue;
        }
        if (pid == 0) return 1;
        if (errno == EINTR) continue;
        return 0; /* ECHILD */
    }
}

/* Why end_scope() ends the scoped process. */
enum ScopeEnd {
    /* The keeper asked: the session ends, or nothing of it runs. */
    kScopeAsked,
    /* A run could not be handed to it: it is gone, or going. */
    kScopeGone,
    /* It took none of the runs handed to it while as many as it may hold
     * waited (a process of the user stopped or traced it, say). */
    kScopeStuck,
};

/* The session's scoped process goes at once: it is the keeper's own
 * helper, which ignores SIGTERM and holds nothing but call keepers, not a
 * process of the session to wait for. Any end but one the keeper asked for
 * is a loss, told to the host with its next answer. */
static void end_scope(struct Session* session, enum ScopeEnd why) {
    if (session->scope.pid == 0) return;
    /* Gone already, before the keeper asked: a loss all the same (the
     * wait below then finds no such child). */
    int status = 0;
    const int was_gone = waitpid(session->scope.pid, &status, WNOHANG | __WALL) == session->scope.pid;
    int reaped = was_gone;
    if (!was_gone && session->scope.pidfd >= 0) syscall(SYS_pidfd_send_signal, session->scope.pidfd, SIGKILL, NULL, 0);
    /* What it told before it went comes first. */
    read_scope_notes(session);
    forget_scope_socket(session);
    /* Without a pidfd, the end of its socket ends it (it may have been
     * stopped: SIGCONT through the walk). The wait is bounded: a tracer can
     * hold its end from its parent as long as it likes, and a scoped
     * process not reaped here is reaped with the keeper's other children
     * (or goes to init with the keeper). */
    const long bound = now_ms() + 2000;
    while (!reaped) {
        const pid_t pid = waitpid(session->scope.pid, &status, WNOHANG | __WALL);
        if (pid == session->scope.pid) reaped = 1;
        if (pid == session->scope.pid || (pid < 0 && errno != EINTR)) break;
        if (now_ms() >= bound) break;
        if (pid == 0) wait_a_little(session->children_set, session->child_signals, 5);
    }
    if (was_gone || why != kScopeAsked) {
        /* Not reaped in time: it was killed here all the same. */
        session->scope_lost_status = reaped ? status : SIGKILL;
        if (why == kScopeStuck) session->scope_stuck = 1;
    }
    if (session->scope.pidfd >= 0) close(session->scope.pidfd);
    session->scope.pidfd = -1;
    session->scope.pid = 0;
    session->scope_live = 0;
    forwarded_lost(session);
    if (reaped) scope_calls_ended(session);
}

/* "end", or the host is gone: every descendant gets SIGTERM and SIGCONT (a
 * stopped one must run to act on it), up to `grace_ms` to go, then SIGKILL
 * again and again until no child is left, up to `settle_ms` more. Whether
 * anything is left is the kernel's answer to waitpid (no child left: since
 * every orphan comes to the keeper, nothing of the session runs), never a
 * read of /proc. The exit status tells whether SIGKILL was needed. */
static void end_all(struct Session* session, int grace_ms, int settle_ms) {
    const long grace_end = now_ms() + grace_ms;
    const long settle_end = grace_end + settle_ms;
    /* Where the limit stays too low for a walk, the keeper's own children
     * are signalled by their numbers, and the rounds reach the rest. */
    restore_limits(session);
    signal_tree(session->own_children_fd, SIGTERM, SIGCONT, 0);
    end_scope(session, kScopeAsked);
    while (reap(session) && now_ms() < grace_end) wait_a_little(session->children_set, session->child_signals, 10);
    if (!reap(session)) _exit(0);
    while (reap(session)) {
        if (now_ms() >= settle_end) _exit(kKeeperExitLeftRunning);
        signal_tree(session->own_children_fd, SIGKILL, 0, 0);
        reap(session);
        wait_a_little(session->children_set, session->child_signals, 5);
    }
    _exit(kKeeperExitAfterKill);
}

static void handle_run(struct Session* session, const struct KeeperMessage* message, int* fds, int count,
                       int truncated) {
    if (count != expected_fds(message->value)) {
        /* Descriptors the kernel could not hand over: the keeper's limit
         * (lowered by a process of the user) has no room for them. Where
         * not even the call's socket came, its end tells the host. */
        if (count > 0) send_on(fds[0], kKeeperFailed, truncated ? EMFILE : EINVAL, 0);
        return;
    }
    if (message->value & kRunInSessionScope) {
        /* A mount view made for other places cannot change: a new scope. */
        if (session->scope.pid != 0 && !scope_fits(&session->scope, message->value, fds, count))
            end_scope(session, kScopeAsked);
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (session->scope.pid == 0) {
                int error = start_scope(session->child_signals, session->notes_out, &session->scope, message->value,
                                        fds, count);
                if (error == 0) {
                    session->scope_live = 0;
                    struct epoll_event event = {.events = EPOLLIN, .data.fd = session->scope.socket};
                    if (epoll_ctl(session->main_set, EPOLL_CTL_ADD, session->scope.socket, &event) != 0) {
                        error = errno;
                        end_scope(session, kScopeAsked);
                    }
                }
                if (error != 0) {
                    send_on(fds[0], kKeeperFailed, error, 0);
                    return;
                }
            }
            /* A command may have stopped it. */
            if (session->scope.pidfd >= 0) syscall(SYS_pidfd_send_signal, session->scope.pidfd, SIGCONT, NULL, 0);
            if (session->forwarded < MAX_FORWARDED && send_run(session->scope.socket, message, fds, count) == 0) {
                session->forwarded_calls[session->forwarded++] = fds[0];
                fds[0] = -1;
                return;
            }
            /* The scoped process is gone (a command may end it), or takes
             * nothing: a new one, a new domain. */
            end_scope(session, session->forwarded >= MAX_FORWARDED ? kScopeStuck : kScopeGone);
        }
        send_on(fds[0], kKeeperFailed, ECHILD, 0);
        return;
    }
    const pid_t pid = fork();
    if (pid == 0) run_call(fds, message->value, message->extra, session->child_signals, session->notes_out);
    if (pid < 0) {
        send_on(fds[0], kKeeperFailed, errno, 0);
        return;
    }
    add_call(session, pid, fds[0]);
    fds[0] = -1;
}

/* Reads what the scoped process told: runs it forked, calls of it that
 * ended. */
static void read_scope_notes(struct Session* session) {
    if (session->scope.socket < 0) return;
    struct KeeperMessage note;
    while (recv(session->scope.socket, &note, sizeof note, MSG_DONTWAIT) == (ssize_t)sizeof note) {
        if (note.kind == kKeeperCallPid) {
            forwarded_done(session, note.value);
            session->scope_live = note.extra;
        } else if (note.kind == kKeeperLeft) {
            session->scope_live = note.value;
        } else if (note.kind == kNoteCallEnded) {
            call_keeper_ended(session, note.value, note.extra);
        }
    }
}

/* Processes of the session outside its calls: what calls left running.
 * Where the keeper's list of children cannot be read, `*unknown` is set
 * and they are taken to run. */
static int left_running(const struct Session* session, int* unknown) {
    static pid_t kids[MAX_CHILDREN];
    const int count = own_children(session->own_children_fd, kids, MAX_CHILDREN);
    *unknown = count < 0;
    if (count < 0) return 1;
    int left = 0;
    for (int i = 0; i < count; ++i) {
        if (kids[i] != session->scope.pid && !is_call(session, kids[i])) ++left;
    }
    return left;
}

/* Nothing of the session runs: no call, nothing left, the scoped process
 * idle. No child left at all (waitpid's ECHILD) is the kernel's word for
 * it; otherwise only a list that was read shows it, and one that could not
 * be read shows nothing: the session's processes are then taken to run. */
static int idle(struct Session* session) {
    static pid_t kids[2];
    read_scope_notes(session);
    if (session->forwarded > 0 || session->scope_live > 0 || session->call_count > 0) return 0;
    if (!reap(session)) return 1;
    const int count = own_children(session->own_children_fd, kids, 2);
    if (count < 0) return 0;
    for (int i = 0; i < count; ++i) {
        if (kids[i] != session->scope.pid) return 0;
    }
    return 1;
}

/* The flags that tell the host of a scoped process lost since the last
 * answer; told once. */
static int scope_loss_flags(struct Session* session) {
    if (session->scope_lost_status < 0) return 0;
    const int status = session->scope_lost_status;
    const int stuck = session->scope_stuck ? kLeftScopeStuck : 0;
    session->scope_lost_status = -1;
    session->scope_stuck = 0;
    if (WIFSIGNALED(status)) {
        return kLeftScopeLost | stuck | kLeftScopeSignalled | (WTERMSIG(status) << kLeftScopeCodeShift);
    }
    return kLeftScopeLost | stuck | ((WEXITSTATUS(status) & 0xff) << kLeftScopeCodeShift);
}

/* The host asks whether anything of the session runs, and with
 * kQueryReleaseIfIdle that the keeper exit when nothing does (the host
 * reaps it then; it never exits on its own, so it is never left a zombie
 * of the host's). Call keepers that have told their shell's end are given
 * a moment to exit. */
static void answer_query(struct Session* session, int flags) {
    if (flags & kQueryReleaseIfIdle) {
        const long until = now_ms() + 200;
        for (;;) {
            if (idle(session)) {
                /* A request (or the host's end) came meanwhile. */
                struct KeeperMessage pending;
                if (recv(session->control_fd, &pending, sizeof pending, MSG_PEEK | MSG_DONTWAIT) >= 0 ||
                    errno != EAGAIN) {
                    break;
                }
                end_scope(session, kScopeAsked);
                send_on(session->control_fd, kKeeperLeft, 0, kLeftExiting | scope_loss_flags(session));
                _exit(0);
            }
            int unknown = 0;
            if (left_running(session, &unknown) > 0 || now_ms() >= until) break;
            wait_a_little(session->children_set, session->child_signals, 10);
            reap(session);
        }
    }
    reap(session);
    read_scope_notes(session);
    int unknown = 0;
    const int left = left_running(session, &unknown);
    send_on(session->control_fd, kKeeperLeft, left, (unknown ? kLeftUnknown : 0) | scope_loss_flags(session));
}

int main(int argc, char** argv) {
    /* In static storage, not on the stack: a process of the user may lower
     * the keeper's stack limit while it runs, and the table of calls is
     * large. */
    static struct Session state = {
        .control_fd = -1,
        .child_signals = -1,
        .host_pidfd = -1,
        .own_children_fd = -1,
        .main_set = -1,
        .children_set = -1,
        .scope = {.pid = 0, .pidfd = -1, .socket = -1},
        .scope_lost_status = -1,
        .notes_in = -1,
        .notes_out = -1,
    };
    struct Session* const session = &state;
    if (argc < 3) return 125;
    default_signals();
    /* No process of the user attaches to the keeper or reads its memory. */
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    ignore_signals();
    prctl(PR_SET_NAME, "orvex-keeper", 0, 0, 0);
    session->control_fd = atoi(argv[1]);
    const pid_t host = (pid_t)atoi(argv[2]);
    fcntl(session->control_fd, F_SETFD, FD_CLOEXEC);

    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigprocmask(SIG_BLOCK, &chld, NULL);
    session->child_signals = signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
    if (session->child_signals < 0) return 125;
    /* The host itself, not only the end of its socket (a forked child of
     * the host may hold that): opened first, then checked to be the
     * parent still, so the pidfd names the host and not a later process. */
    session->host_pidfd = (int)syscall(SYS_pidfd_open, host, 0);
    if (session->host_pidfd < 0 || getppid() != host) return 0;
    /* Before any command runs: what the keeper needs to know and end its
     * tree whatever its limits become. */
    getrlimit(RLIMIT_NOFILE, &session->started_nofile);
    {
        char path[64];
        snprintf(path, sizeof path, "/proc/self/task/%d/children", (int)getpid());
        session->own_children_fd = open(path, O_RDONLY | O_CLOEXEC);
        if (session->own_children_fd < 0) return 125;
    }
    {
        int notes[2];
        if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, notes) != 0) return 125;
        session->notes_in = notes[0];
        session->notes_out = notes[1];
    }
    session->main_set = wait_set(session->child_signals, session->control_fd);
    session->children_set = wait_set(session->child_signals, -1);
    if (session->main_set < 0 || session->children_set < 0) return 125;
    {
        struct epoll_event host_event = {.events = EPOLLIN, .data.fd = session->host_pidfd};
        struct epoll_event notes_event = {.events = EPOLLIN, .data.fd = session->notes_in};
        if (epoll_ctl(session->main_set, EPOLL_CTL_ADD, session->host_pidfd, &host_event) != 0 ||
            epoll_ctl(session->main_set, EPOLL_CTL_ADD, session->notes_in, &notes_event) != 0) {
            return 125;
        }
    }
    /* The standard streams go too: the keeper writes nothing, and its
     * lowest numbers stay free, so that under a limit lowered to any number
     * above them a request still brings the call's socket, on which the
     * refusal is told. */
    {
        int keep[8] = {session->control_fd, session->child_signals, session->host_pidfd, session->own_children_fd,
                       session->main_set,   session->children_set,  session->notes_in,   session->notes_out};
        close_all_but(keep, 8);
    }

    for (;;) {
        reap(session);
        restore_limits(session);
        /* Runs handed to the scoped process wait for it: a command may
         * have stopped it. */
        read_notes(session);
        int wait_ms = tend_held_calls(session);
        if (session->forwarded > 0 && (wait_ms < 0 || wait_ms > 100)) wait_ms = 100;
        struct epoll_event events[8];
        const int ready = epoll_wait(session->main_set, events, 8, wait_ms);
        if (session->forwarded > 0 && session->scope.pidfd >= 0)
            syscall(SYS_pidfd_send_signal, session->scope.pidfd, SIGCONT, NULL, 0);
        drain_child_signals(session->child_signals);
        /* The host is gone: nothing it started outlives its engine. */
        for (int i = 0; i < ready; ++i) {
            if (events[i].data.fd == session->host_pidfd)
                end_all(session, kKeeperDefaultGraceMs, kKeeperDefaultSettleMs);
        }
        read_scope_notes(session);
        reap(session);
        tend_held_calls(session);
        struct KeeperMessage message;
        int received[MAX_RUN_FDS];
        int truncated = 0;
        const int count = receive_run(session->control_fd, &message, received, &truncated);
        if (count == -2) continue;
        /* The host let go of the session (or is gone). */
        if (count < 0) end_all(session, kKeeperDefaultGraceMs, kKeeperDefaultSettleMs);
        switch (message.kind) {
            case kKeeperRun:
                handle_run(session, &message, received, count, truncated);
                break;
            case kKeeperQuery:
                answer_query(session, message.value);
                break;
            case kKeeperEnd:
                end_all(session, message.value, message.extra);
                break;
            case kKeeperRelease:
                return 0;
            default:
                break;
        }
        for (int i = 0; i < count; ++i) {
            if (received[i] >= 0) close(received[i]);
        }
    }
}
