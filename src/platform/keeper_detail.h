// Internal to the keepers' host side (call_keeper.h); nothing outside it
// includes this. What its files share, the bounds of every wait on a keeper
// among them:
//   session_keeper.cpp  the session's keeper: its start, the hand-over of
//                       each call, the questions on what runs, its end or
//                       loss, and what lost keepers left
//   call_keeper.cpp     one call: its shell's end, its stop, what it left
//   proc_reader.cpp     what /proc tells of the processes below a keeper
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "platform/call_keeper_protocol.h"

namespace orvex::keeper_detail {

using Clock = std::chrono::steady_clock;

// Bounds of an ending the host asks for on its own (a dropped hand-over).
constexpr std::chrono::milliseconds kDefaultGrace{kKeeperDefaultGraceMs};
constexpr std::chrono::milliseconds kDefaultSettle{kKeeperDefaultSettleMs};
// Beyond the keeper's own bounds: its exit after the last SIGKILL.
constexpr std::chrono::milliseconds kExitMargin{1000};
// How long a keeper may take to answer (a call's start, its stop beyond
// the grace, a question) before the host takes it for stopped or traced.
constexpr std::chrono::milliseconds kAnswerDeadline{5000};
// How long a killed keeper may take to be reaped: a tracer holds its zombie
// until it lets go, and then it is reaped later.
constexpr std::chrono::milliseconds kReapAfterKill{1000};
// How long beyond a stop's grace the session's keeper may take to end a
// call whose call keeper is gone before the engine ends the shell itself.
constexpr std::chrono::milliseconds kHeldStopMargin{1000};
// How long a call's start may take: the shell's exec on a loaded machine.
constexpr std::chrono::milliseconds kStartDeadline{30000};
// How often a keeper that keeps the host waiting is continued.
constexpr int kNudgeIntervalMs = 100;
// How soon a keeper found stopped is looked at again: one that a process
// of the user stops again and again moves on only between its stops.
constexpr int kStoppedRecheckMs = 1;
// How many parents HasDescendant follows.
constexpr int kMaxAncestry = 128;
// How long a call keeper may stay traced with its shell's end untold
// before the host gives it up.
constexpr std::chrono::milliseconds kTracedUntold{100};
// How long the host waits for the call keeper's first word before it
// looks for a stopped keeper it does not know yet.
constexpr std::chrono::milliseconds kFirstWordPatience{200};

inline bool Send(int fd, int kind, int value, int extra) {
    const KeeperMessage message{kind, value, extra};
    ssize_t sent;
    do {
        sent = ::send(fd, &message, sizeof message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(sizeof message);
}

inline int MillisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// Whether `fd` has something to read (a pidfd: its process has exited)
// within `timeout_ms`.
inline bool Readable(int fd, int timeout_ms) {
    pollfd ready{fd, POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&ready, 1, timeout_ms);
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
}

// The one bounded wait on a descriptor: until `fd` has something to read
// (a pidfd: its process has exited) or `deadline` has passed. Before each
// poll, `between()` is asked for the poll's bound in ms (a keeper a command
// stopped is continued there, and looked at again the sooner), or for a
// negative number to end the wait at once. True when `fd` was readable.
template <typename Between>
bool WaitReadable(int fd, Clock::time_point deadline, Between between) {
    for (;;) {
        const int interval = between();
        if (interval < 0) return Readable(fd, 0);
        const int left = MillisecondsUntil(deadline);
        if (Readable(fd, std::min(left, interval))) return true;
        if (left <= 0) return false;
    }
}

inline bool WaitReadable(int fd, Clock::time_point deadline) {
    return WaitReadable(fd, deadline, [] { return kNudgeIntervalMs; });
}

}  // namespace orvex::keeper_detail
