#include "platform/process_session.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <set>
#include <thread>

#include "platform/fd_io.h"
#include "platform/file.h"
#include "platform/pidfd.h"

namespace orvex {
namespace {

using Clock = std::chrono::steady_clock;

// How often a wait for processes to go looks again.
constexpr auto kPollInterval = std::chrono::milliseconds(10);
// A stat line is a few hundred bytes; a name of at most 16 is inside it.
constexpr size_t kMaxStatBytes = 4096;
constexpr size_t kMaxNameBytes = 64;
// An environment is bounded by the kernel's limit on a program's arguments
// (a quarter of the stack limit); this is far beyond a real one.
constexpr size_t kMaxEnvironmentBytes = size_t{64} << 20;
constexpr size_t kReadChunk = 64 * 1024;

struct ProcessStat {
    int pid = 0;
    char state = 0;
    int session = 0;

    // A zombie (or one being torn down) no longer runs.
    bool live() const { return state != 'Z' && state != 'X' && state != 'x'; }
    bool leader() const { return pid == session; }
};

UniqueFd open_proc_file(int pid, const char* name) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/%s", pid, name);
    return UniqueFd(::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
}

// At most `max` bytes of a file of /proc; nullopt when it cannot be read.
std::optional<std::string> read_small_proc_file(int pid, const char* name, size_t max) {
    const UniqueFd fd = open_proc_file(pid, name);
    if (!fd.valid()) return std::nullopt;
    std::string text(max, '\0');
    size_t used = 0;
    while (used < max) {
        const int64_t got = ReadSome(fd.get(), text.data() + used, max - used);
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        used += static_cast<size_t>(got);
    }
    text.resize(used);
    return text;
}

std::optional<ProcessStat> read_stat(int pid) {
    const std::optional<std::string> text = read_small_proc_file(pid, "stat", kMaxStatBytes);
    if (!text) return std::nullopt;
    // The name in parentheses may hold anything, parentheses too: the
    // fields start after the last one.
    const size_t paren = text->rfind(')');
    if (paren == std::string::npos) return std::nullopt;
    ProcessStat stat;
    stat.pid = pid;
    int parent = 0;
    int group = 0;
    if (std::sscanf(text->c_str() + paren + 1, " %c %d %d %d", &stat.state, &parent, &group, &stat.session) != 4) {
        return std::nullopt;
    }
    return stat;
}

int pid_of_entry(const char* name) {
    long pid = 0;
    for (const char* c = name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9' || pid > 100000000) return 0;
        pid = pid * 10 + (*c - '0');
    }
    return static_cast<int>(pid);
}

// Every process /proc lists, with its stat line as it was when read.
template <typename Visit>
void for_each_process(Visit visit) {
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return;
    while (const dirent* entry = ::readdir(dir)) {
        const int pid = pid_of_entry(entry->d_name);
        if (pid <= 0) continue;
        if (const std::optional<ProcessStat> stat = read_stat(pid)) visit(*stat);
    }
    ::closedir(dir);
}

// The live processes of `sessions`, but for sessions whose leader lives
// (see the header: such a session is another one).
std::vector<ProcessStat> members_of(const std::set<int>& sessions) {
    std::vector<ProcessStat> members;
    std::set<int> led;
    for_each_process([&](const ProcessStat& stat) {
        if (!stat.live() || sessions.count(stat.session) == 0) return;
        if (stat.leader()) {
            led.insert(stat.session);
        } else {
            members.push_back(stat);
        }
    });
    std::erase_if(members, [&](const ProcessStat& stat) { return led.count(stat.session) != 0; });
    return members;
}

// Signals `pid` when it is, still, a process of one of `sessions`. The
// pidfd is opened first: should the pid change hands after the check, the
// pidfd names the process that ended, and the signal goes nowhere.
bool signal_member(int pid, const std::set<int>& sessions, int signo) {
    const UniqueFd pidfd(OpenPidfd(pid));
    if (!pidfd.valid() && errno != ENOSYS) return false;  // gone already
    const std::optional<ProcessStat> stat = read_stat(pid);
    if (!stat || !stat->live() || stat->leader() || sessions.count(stat->session) == 0) return false;
    if (pidfd.valid()) return SignalThroughPidfd(pidfd.get(), signo);
    return ::kill(pid, signo) == 0;
}

// Which of `entries` the process's environment holds, entries.size() when
// none. Read in chunks, each entry kept only as far as the longest asked
// about, so a huge environment costs no memory.
size_t matching_entry(int pid, const std::vector<std::string>& entries, size_t longest) {
    const UniqueFd fd = open_proc_file(pid, "environ");
    if (!fd.valid()) return entries.size();
    std::string chunk(kReadChunk, '\0');
    std::string current;
    bool too_long = false;
    size_t total = 0;
    const auto finish_entry = [&]() -> size_t {
        size_t found = entries.size();
        if (!too_long) {
            const auto it = std::find(entries.begin(), entries.end(), current);
            if (it != entries.end()) found = static_cast<size_t>(it - entries.begin());
        }
        current.clear();
        too_long = false;
        return found;
    };
    while (total < kMaxEnvironmentBytes) {
        const int64_t got = ReadSome(fd.get(), chunk.data(), chunk.size());
        if (got <= 0) break;
        total += static_cast<size_t>(got);
        for (int64_t i = 0; i < got; ++i) {
            const char c = chunk[static_cast<size_t>(i)];
            if (c == '\0') {
                const size_t found = finish_entry();
                if (found < entries.size()) return found;
            } else if (current.size() < longest) {
                current.push_back(c);
            } else {
                too_long = true;
            }
        }
    }
    return current.empty() ? entries.size() : finish_entry();
}

std::string name_of(int pid) {
    std::string name = read_small_proc_file(pid, "comm", kMaxNameBytes).value_or("");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

}  // namespace

std::vector<int> SessionsWithProcesses(const std::vector<int>& session_ids) {
    if (session_ids.empty()) return {};
    std::set<int> occupied;
    for (const ProcessStat& member : members_of({session_ids.begin(), session_ids.end()})) {
        occupied.insert(member.session);
    }
    std::vector<int> found;
    for (const int id : session_ids) {
        if (occupied.count(id) != 0 && std::find(found.begin(), found.end(), id) == found.end()) found.push_back(id);
    }
    return found;
}

std::vector<int> ProcessesInSessions(const std::vector<int>& session_ids) {
    std::vector<int> pids;
    if (session_ids.empty()) return pids;
    for (const ProcessStat& member : members_of({session_ids.begin(), session_ids.end()})) {
        pids.push_back(member.pid);
    }
    return pids;
}

SessionsEnding EndProcessSessions(const std::vector<int>& session_ids, std::chrono::milliseconds grace,
                                  std::chrono::milliseconds settle) {
    SessionsEnding ending;
    const std::set<int> sessions(session_ids.begin(), session_ids.end());
    if (sessions.empty()) return ending;

    // SIGTERM to each, also to what they start during the grace.
    std::set<int> terminated;
    const auto grace_end = Clock::now() + grace;
    for (;;) {
        const std::vector<ProcessStat> members = members_of(sessions);
        if (members.empty()) return ending;
        for (const ProcessStat& member : members) {
            if (terminated.insert(member.pid).second && signal_member(member.pid, sessions, SIGTERM)) {
                ++ending.terminated;
            }
        }
        if (Clock::now() >= grace_end) break;
        std::this_thread::sleep_for(kPollInterval);
    }

    std::set<int> killed;
    const auto settle_end = Clock::now() + settle;
    for (;;) {
        const std::vector<ProcessStat> members = members_of(sessions);
        if (members.empty()) return ending;
        if (Clock::now() >= settle_end) {
            ending.remaining = members.size();
            return ending;
        }
        for (const ProcessStat& member : members) {
            if (signal_member(member.pid, sessions, SIGKILL) && killed.insert(member.pid).second) ++ending.killed;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
}

std::vector<EnvironmentSighting> ProcessesWithEnvironmentEntry(const std::vector<std::string>& entries) {
    std::vector<EnvironmentSighting> found;
    if (entries.empty()) return found;
    size_t longest = 0;
    for (const std::string& entry : entries) longest = std::max(longest, entry.size());
    const int self = static_cast<int>(::getpid());
    for_each_process([&](const ProcessStat& stat) {
        if (!stat.live() || stat.pid == self) return;
        const size_t entry = matching_entry(stat.pid, entries, longest);
        if (entry >= entries.size()) return;
        found.push_back(EnvironmentSighting{stat.pid, stat.session, name_of(stat.pid), entry});
    });
    return found;
}

}  // namespace orvex
