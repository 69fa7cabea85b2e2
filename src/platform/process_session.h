// The processes of a session (setsid), as /proc shows them: what a command
// left running after its shell, the session's leader, exited; ending them;
// and finding processes by an entry of their environment. Linux only:
// elsewhere nothing is found and nothing is signalled.
//
// The sessions asked about are those of shells already reaped. The kernel
// keeps a session id from being taken again only while some process of that
// session lives; once the last one is gone the number is free, and a new
// process given it may start a session of its own under it. A session whose
// leader (the process whose pid is the session id) is alive is therefore
// another one, and counts as having no processes here.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace orvex {

// Of `session_ids`, those that still have a live process (a zombie is not
// one), in the order given.
std::vector<int> SessionsWithProcesses(const std::vector<int>& session_ids);

// The live processes of those sessions.
std::vector<int> ProcessesInSessions(const std::vector<int>& session_ids);

// What EndProcessSessions did.
struct SessionsEnding {
    size_t terminated = 0;  // processes sent SIGTERM
    size_t killed = 0;      // processes sent SIGKILL (some of them started after the SIGTERM)
    size_t remaining = 0;   // still alive when the wait gave up
};

// Ends the live processes of `session_ids` (as ProcessesInSessions finds
// them): SIGTERM to each, then up to `grace`, looking every few
// milliseconds, for them to go; then SIGKILL to what is left and to what
// they started meanwhile, again and again, up to `settle` until none is
// left. A zombie counts as gone (it no longer runs or writes); reaping it is
// its parent's business. Each signal goes through a pidfd opened for the
// pid and only after /proc shows, with the pidfd already open, that the pid
// is still in one of the sessions, so a pid taken by a new process
// meanwhile is never signalled (where the kernel has no pidfd, kill(2)
// follows the same check).
SessionsEnding EndProcessSessions(const std::vector<int>& session_ids, std::chrono::milliseconds grace,
                                  std::chrono::milliseconds settle);

// A live process found by its environment.
struct EnvironmentSighting {
    int pid = 0;
    int session = 0;
    // What the process calls itself (/proc/<pid>/comm, at most 64 bytes):
    // the process's own text, to be escaped before it is shown.
    std::string name;
    // Which of the entries asked about it holds.
    size_t entry = 0;
};

// The live processes, this one aside, whose environment as they were
// started holds one of `entries` (NAME=value, matched whole). Only the
// environments this process may read are looked at (those of its user).
std::vector<EnvironmentSighting> ProcessesWithEnvironmentEntry(const std::vector<std::string>& entries);

}  // namespace orvex
