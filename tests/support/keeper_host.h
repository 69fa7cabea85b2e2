// Hosts of different kinds around the keepers of their shell calls, the same
// for both libraries: a host that ignores SIGCHLD, one whose commands stop
// their keeper during a call or after it, one that forks a helper and is
// then killed, one with few descriptors, and a session that stops what its
// earlier call left running. A test program supplies its library as a
// HostLibrary and instantiates the suite:
//
//     INSTANTIATE_TYPED_TEST_SUITE_P(KeeperHostNewer, KeeperHostTest, NewerLibrary);
//
// A host that changes its own process (its signal dispositions, its limits,
// a fork, a SIGKILL) is this program run again as a child that runs the
// suite's DISABLED_Host; all but the killed one run in a PID namespace of
// their own, so that nothing a failing run leaves can outlive it. Every wait
// has a generous bound that only fails the test when it is reached: the
// README's bounds hold on an idle machine, these on one with every core
// busy under the sanitizers.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "support/child_capture.h"
#include "support/landlock_required.h"
#include "support/pid_namespace.h"
#include "support/program_required.h"
#include "support/scoped_env.h"
#include "support/scripted_llm_server.h"
#include "support/self_child.h"
#include "support/temp_dir.h"
#include "support/threaded_tests.h"
#include "support/write_file.h"

namespace orvex::test {

namespace keeper_host {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The bounds of the waits below: for a call of the library to return (a
// turn, a destroy, a free), and for a process to be gone. Reaching one fails
// the test; nothing else depends on them.
constexpr auto kBound = std::chrono::seconds(90);
constexpr auto kGoneBound = std::chrono::seconds(30);

constexpr char kScenarioEnv[] = "ORVEX_TEST_KEEPER_HOST";
constexpr char kDirEnv[] = "ORVEX_TEST_KEEPER_HOST_DIR";
constexpr char kNamespaceEnv[] = "ORVEX_TEST_KEEPER_HOST_NAMESPACE";

}  // namespace keeper_host

struct HostEvent {
    std::string type;
    nlohmann::json data;
};

// One library as a host drives it. Each answers every approval inside its
// event handler with the decision AnswerApprovals set (denied unless set).
class HostLibrary {
public:
    virtual ~HostLibrary() = default;

    // A context over `base` whose model is the scripted server at `base_url`.
    virtual bool Open(const std::filesystem::path& base, const std::string& base_url) = 0;
    // A new session working in `workspace`; empty on failure.
    virtual std::string NewSession(const std::filesystem::path& workspace) = 0;
    // One whole turn of the session; whether the export returned ORVEX_OK.
    virtual bool Turn(const std::string& session) = 0;
    virtual bool Stop(const std::string& session) = 0;
    // The session's end: orvex_session_destroy, orvex_delete_session.
    virtual bool Destroy(const std::string& session) = 0;
    virtual bool Free() = 0;

    void AnswerApprovals(bool approve) { approve_ = approve; }

    // Runs on the turn's thread after each event is kept.
    void SetHook(std::function<void(const HostEvent&)> hook) {
        std::lock_guard<std::mutex> lock(mutex_);
        hook_ = std::move(hook);
    }

    std::vector<HostEvent> Events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    // Tool results by tool call id.
    std::map<std::string, std::string> Results() {
        std::map<std::string, std::string> results;
        for (const HostEvent& e : Events()) {
            if (e.type == "agent.tool_result") results[e.data.value("tool_call_id", "")] = e.data.value("content", "");
        }
        return results;
    }
    size_t Approvals() {
        const std::vector<HostEvent> all = Events();
        return static_cast<size_t>(
            std::count_if(all.begin(), all.end(), [](const HostEvent& e) { return e.type == "agent.approval"; }));
    }

protected:
    // Keeps an event as the handler got it; whether it asks for an approval.
    bool Keep(const char* type, const char* data) {
        HostEvent event{type, nlohmann::json::parse(data, nullptr, false)};
        std::function<void(const HostEvent&)> hook;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back(event);
            hook = hook_;
        }
        if (hook) hook(event);
        return event.type == "agent.approval";
    }
    bool Approving() const { return approve_; }

private:
    std::mutex mutex_;
    std::vector<HostEvent> events_;
    std::function<void(const HostEvent&)> hook_;
    std::atomic<bool> approve_{false};
};

namespace keeper_host {

inline nlohmann::json BashCall(const std::string& command) {
    return {{"command", command}};
}

inline nlohmann::json UnconfinedCall(const std::string& command) {
    return {{"command", command}, {"unconfined", true}};
}

// Polls `done` until it holds or `bound` is reached.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds bound = kBound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return done();
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Those of `pids` that have not ended within the bound.
inline std::vector<int> StillRunning(const std::vector<int>& pids) {
    const auto running = [&] {
        std::vector<int> out;
        for (const int pid : pids) {
            if (!Ended(pid)) out.push_back(pid);
        }
        return out;
    };
    WaitUntil([&] { return running().empty(); }, kGoneBound);
    return running();
}

inline std::string Listed(const std::vector<int>& pids) {
    std::string out;
    for (const int pid : pids) out += (out.empty() ? "" : " ") + std::to_string(pid);
    return out;
}

// The state letter of /proc/<pid>/stat ('R', 'S', 'T', 'Z', ...); 0 when gone.
inline char ProcessState(int pid) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? '\0' : stat[paren + 2];
}

// The children of `process` ("self" or a pid), of all its threads.
inline std::vector<int> ChildrenOf(const std::string& process) {
    std::vector<int> found;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + process + "/task", ec)) {
        std::istringstream children(ReadFile(task.path() / "children"));
        for (int pid = 0; children >> pid;) found.push_back(pid);
    }
    return found;
}

// This process's children that are zombies.
inline std::vector<int> HostZombies() {
    std::vector<int> zombies;
    for (const int pid : ChildrenOf("self")) {
        if (ProcessState(pid) == 'Z') zombies.push_back(pid);
    }
    return zombies;
}

// The host's zombie children as "pid (name)", for a failure's message.
inline std::string NamedZombies() {
    std::string out;
    for (const int pid : HostZombies()) {
        const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
        const size_t open = stat.find('(');
        const size_t close = stat.rfind(')');
        out += (out.empty() ? "" : " ") + std::to_string(pid);
        if (open != std::string::npos && close != std::string::npos && open < close) {
            out += " " + stat.substr(open, close - open + 1);
        }
    }
    return out;
}

// A host that finds a call of its library hung cannot unwind past it (the
// library still uses what it was given): it reports and ends at once, and
// the test that ran it fails.
[[noreturn]] inline void GiveUp(const std::string& what) {
    ADD_FAILURE() << what << " did not return within " << kBound.count() << " s";
    std::fflush(stdout);
    std::_Exit(3);
}

// Runs `call` on a thread of its own and waits for it within the bound.
inline void ReturnsOrGiveUp(const std::string& what, std::function<void()> call) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> returned = done->get_future();
    std::thread([call = std::move(call), done] {
        call();
        done->set_value();
    }).detach();
    if (returned.wait_for(kBound) != std::future_status::ready) GiveUp(what);
}

// A turn run on a thread of its own, for a host that acts while it runs.
class RunningTurn {
public:
    RunningTurn(HostLibrary& library, const std::string& session) {
        std::thread([&library, session, done = done_] {
            const bool ok = library.Turn(session);
            done->set_value(ok);
        }).detach();
        returned_ = done_->get_future();
    }
    // Whether the turn's export returned ORVEX_OK; gives up when it does not return.
    bool Join(const std::string& what) {
        if (returned_.wait_for(kBound) != std::future_status::ready) GiveUp(what);
        return returned_.get();
    }

private:
    std::shared_ptr<std::promise<bool>> done_ = std::make_shared<std::promise<bool>>();
    std::future<bool> returned_;
};

// The host's side of each scenario, run in the child host.
struct Host {
    HostLibrary& library;
    fs::path dir;
    fs::path ws = dir / "workspace";
    ScriptedLlmServer server;

    Host(HostLibrary& lib, fs::path where) : library(lib), dir(std::move(where)) {
        fs::create_directories(ws);
        server.SetFallback(chat::StreamText("done"));
    }

    bool Open() { return library.Open(dir / "base", server.BaseUrl()); }

    void Enqueue(const std::vector<chat::ScriptedToolCall>& calls) { server.Enqueue(chat::StreamToolCalls(calls)); }

    // The numbers a command wrote into `file` of the workspace, once it
    // holds `count` of them.
    std::vector<int> WaitForPids(const std::string& file, size_t count) {
        std::vector<int> pids;
        WaitUntil([&] {
            pids.clear();
            std::istringstream in(ReadFile(ws / file));
            for (int pid = 0; in >> pid;) pids.push_back(pid);
            return pids.size() >= count;
        });
        return pids;
    }

    void Free() {
        ReturnsOrGiveUp("freeing the context", [this] { EXPECT_TRUE(library.Free()); });
    }
};

// SIGCHLD ignored, as some hosts set it: `echo hi` gives "hi"; a stranger
// that leads its own group on the pid the call's shell had is left alone;
// a long command ends with the turn's stop.
inline void IgnoredSigchldHost(Host& host) {
    ASSERT_NE(::signal(SIGCHLD, SIG_IGN), SIG_ERR);
    ASSERT_TRUE(host.Open());
    const std::string session = host.library.NewSession(host.ws);
    ASSERT_FALSE(session.empty());

    // The time-out is there so that a call that never learns its end still
    // returns, and its stop shows whom it signals.
    host.Enqueue({{"e1", "Bash", {{"command", "echo $$ > shell.pid; echo hi"}, {"timeout", 10000}}}});
    RunningTurn echo(host.library, session);
    const std::vector<int> shell = host.WaitForPids("shell.pid", 1);
    ASSERT_EQ(shell.size(), 1u);
    ASSERT_EQ(StillRunning({shell[0]}), std::vector<int>{});
    ChildProcess stranger;
    if (SteerNextPid(shell[0])) {
        SpawnOptions options;
        options.args = {"sleep", "1000"};
        options.new_process_group = true;
        stranger = SpawnChild(options);
    }
    ASSERT_TRUE(stranger);
    EXPECT_TRUE(echo.Join("a turn running `echo hi` in a host that ignores SIGCHLD"));
    EXPECT_EQ(host.library.Results()["e1"], "hi\n");
    EXPECT_FALSE(Ended(stranger.Pid())) << "a process on the freed pid " << shell[0] << " was signalled";

    host.Enqueue({{"l1", "Bash", BashCall("echo $$ > long.pid; sleep 1000")}});
    RunningTurn long_call(host.library, session);
    const std::vector<int> long_shell = host.WaitForPids("long.pid", 1);
    ASSERT_EQ(long_shell.size(), 1u);
    EXPECT_TRUE(host.library.Stop(session));
    EXPECT_TRUE(long_call.Join("a stopped turn in a host that ignores SIGCHLD"));
    EXPECT_EQ(host.library.Results()["l1"].rfind("Error: Command cancelled", 0), 0u) << host.library.Results()["l1"];
    EXPECT_EQ(StillRunning({long_shell[0]}), std::vector<int>{});
    host.Free();
    EXPECT_FALSE(Ended(stranger.Pid()));
}

// Commands approved to run unconfined stop their keeper during the call:
// the time-out and the turn's stop return, and nothing of the calls runs
// on, nor is any keeper left a zombie of the host.
inline void KeeperStoppedInCallHost(Host& host) {
    host.library.AnswerApprovals(true);
    ASSERT_TRUE(host.Open());
    const std::string session = host.library.NewSession(host.ws);
    ASSERT_FALSE(session.empty());
    const auto stopping_command = [](const std::string& ids) {
        return "echo $PPID $$ > " + ids + "; sleep 1000 & echo $! >> " + ids + "; kill -STOP $PPID; : > " + ids + ".sent; sleep 1000";
    };

    nlohmann::json timed = UnconfinedCall(stopping_command("timed.ids"));
    timed["timeout"] = 5000;
    host.Enqueue({{"t1", "Bash", timed}});
    ReturnsOrGiveUp("a turn whose call timed out with its keeper stopped",
                    [&] { EXPECT_TRUE(host.library.Turn(session)); });
    EXPECT_EQ(host.library.Results()["t1"].rfind("Error: ", 0), 0u) << host.library.Results()["t1"];
    const std::vector<int> timed_ids = host.WaitForPids("timed.ids", 3);
    ASSERT_EQ(timed_ids.size(), 3u);

    host.Enqueue({{"s1", "Bash", UnconfinedCall(stopping_command("stopped.ids"))}});
    RunningTurn stopped(host.library, session);
    const std::vector<int> stopped_ids = host.WaitForPids("stopped.ids", 3);
    ASSERT_EQ(stopped_ids.size(), 3u);
    // The host continues a stopped keeper while it waits on it, so the
    // stop shows as the command having sent it, not as a state to catch.
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(host.ws / "stopped.ids.sent"); }));
    EXPECT_TRUE(host.library.Stop(session));
    EXPECT_TRUE(stopped.Join("a stopped turn whose keeper is stopped"));
    EXPECT_EQ(host.library.Results()["s1"].rfind("Error: ", 0), 0u) << host.library.Results()["s1"];

    // The shell and the job it left (the call's group) end with the call.
    EXPECT_EQ(Listed(StillRunning({timed_ids[1], timed_ids[2], stopped_ids[1], stopped_ids[2]})), "")
        << "of the calls' shells and jobs";
    ReturnsOrGiveUp("destroying the session", [&] { EXPECT_TRUE(host.library.Destroy(session)); });
    host.Free();
    EXPECT_EQ(Listed(StillRunning({timed_ids[0], stopped_ids[0]})), "") << "of the calls' keepers";
    WaitUntil([] { return HostZombies().empty(); }, kGoneBound);
    EXPECT_EQ(NamedZombies(), "") << "zombie children of the host";
}

// A command approved to run unconfined has its keeper traced (attached by
// ptrace and left in the tracing stop, which no SIGCONT ends): the turn's
// stop and the context's free return all the same, the keeper is gone and
// none is left a zombie of the host.
inline void KeeperTracedInCallHost(Host& host) {
    host.library.AnswerApprovals(true);
    ASSERT_TRUE(host.Open());
    const std::string session = host.library.NewSession(host.ws);
    ASSERT_FALSE(session.empty());
    const std::string tracer =
        "python3 -c 'import ctypes, os, time; ctypes.CDLL(None).ptrace(16, int(os.environ[\"KEEPER\"]), 0, 0); "
        "time.sleep(1000)'";
    host.Enqueue({{"p1", "Bash",
                   UnconfinedCall("echo $PPID $$ > traced.ids; KEEPER=$PPID " + tracer +
                                  " & echo $! >> traced.ids; sleep 1000")}});
    RunningTurn traced(host.library, session);
    const std::vector<int> ids = host.WaitForPids("traced.ids", 3);
    ASSERT_EQ(ids.size(), 3u);
    ASSERT_TRUE(WaitUntil([&] { return ProcessState(ids[0]) == 't'; })) << "the keeper was not traced";
    EXPECT_TRUE(host.library.Stop(session));
    EXPECT_TRUE(traced.Join("a stopped turn whose keeper is traced"));
    EXPECT_EQ(host.library.Results()["p1"].rfind("Error: ", 0), 0u) << host.library.Results()["p1"];
    // The traced call keeper was given up: the engine, which holds the
    // shell, ended it and what it started (the tracer among them).
    EXPECT_EQ(Listed(StillRunning({ids[1], ids[2]})), "") << "of the call: " << host.library.Results()["p1"];
    host.Free();
    EXPECT_EQ(Listed(StillRunning({ids[0]})), "") << "of the call's keeper";
    WaitUntil([] { return HostZombies().empty(); }, kGoneBound);
    EXPECT_EQ(NamedZombies(), "") << "zombie children of the host";
}

// What a call left running stops its keeper once the call has returned:
// destroying that session ends it, and so does freeing the context for
// another session's.
inline void KeeperStoppedAfterCallHost(Host& host) {
    host.library.AnswerApprovals(true);
    ASSERT_TRUE(host.Open());
    const std::string destroyed = host.library.NewSession(host.ws);
    const std::string freed = host.library.NewSession(host.ws);
    ASSERT_FALSE(destroyed.empty());
    ASSERT_FALSE(freed.empty());
    // The leftover waits for the host's word, then stops its keeper (its
    // parent once the call's shell is gone) and goes on as a sleeper.
    const auto leftover = [](const std::string& name) {
        return "(while [ ! -e go." + name +
               " ]; do sleep 0.05; done; read -r _ _ _ keeper _ < /proc/$BASHPID/stat; echo $keeper > " + name +
               ".keeper; kill -STOP $keeper; exec sleep 1000) & echo $PPID $! > " + name + ".ids";
    };
    std::map<std::string, std::vector<int>> ids;
    const std::vector<std::pair<std::string, std::string>> sessions = {{"destroyed", destroyed}, {"freed", freed}};
    for (const auto& entry : sessions) {
        const std::string name = entry.first;
        const std::string session = entry.second;
        host.Enqueue({{"c-" + name, "Bash", UnconfinedCall(leftover(name))}});
        ReturnsOrGiveUp("a turn that leaves a process", [&] { EXPECT_TRUE(host.library.Turn(session)); });
        ids[name] = host.WaitForPids(name + ".ids", 2);
        ASSERT_EQ(ids[name].size(), 2u);
        WriteFile(host.ws / ("go." + name), "");
        const auto keeper = host.WaitForPids(name + ".keeper", 1);
        ASSERT_EQ(keeper.size(), 1u);
        ids[name].push_back(keeper[0]);
        ASSERT_TRUE(WaitUntil([&] { return ProcessState(keeper[0]) == 'T'; })) << name;
    }

    ReturnsOrGiveUp("destroying a session whose keeper is stopped",
                    [&] { EXPECT_TRUE(host.library.Destroy(destroyed)); });
    EXPECT_EQ(Listed(StillRunning(ids["destroyed"])), "") << "of the destroyed session's keeper and leftover";
    host.Free();
    EXPECT_EQ(Listed(StillRunning(ids["freed"])), "") << "of the freed context's keeper and leftover";
    WaitUntil([] { return HostZombies().empty(); }, kGoneBound);
    EXPECT_EQ(NamedZombies(), "") << "zombie children of the host";
}

// A call leaves a sleeper; the host forks a helper that holds what the
// host had open, says where things are and waits to be killed.
inline void ForkingHost(Host& host) {
    ASSERT_TRUE(host.Open());
    const std::string session = host.library.NewSession(host.ws);
    ASSERT_FALSE(session.empty());
    host.Enqueue({{"f1", "Bash", BashCall("sleep 1000 & echo $! > leftover.pid")}});
    ReturnsOrGiveUp("a turn that leaves a process", [&] { EXPECT_TRUE(host.library.Turn(session)); });
    ASSERT_EQ(host.WaitForPids("leftover.pid", 1).size(), 1u);
    const pid_t helper = ::fork();
    if (helper == 0) {
        for (;;) ::pause();
    }
    ASSERT_GT(helper, 0);
    WriteFile(host.dir / "helper.pid.part", std::to_string(helper));
    fs::rename(host.dir / "helper.pid.part", host.dir / "helper.pid");
    for (;;) ::pause();
}

// Few descriptors (soft limit 256): a session whose calls each leave a
// process goes on working past what two descriptors a call would allow, a
// fresh session after it works, and a call that finds no descriptor left
// says so, while the next one works again.
inline void FewDescriptorsHost(Host& host) {
    constexpr int kLimit = 256;
    constexpr int kCalls = 160;  // more than kLimit / 2
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = kLimit;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    ASSERT_TRUE(host.Open());
    const std::string busy = host.library.NewSession(host.ws);
    ASSERT_FALSE(busy.empty());
    std::vector<chat::ScriptedToolCall> calls;
    for (int i = 0; i < kCalls; ++i)
        calls.push_back({"b" + std::to_string(i), "Bash", BashCall("sleep 1000 & echo $!")});
    host.Enqueue(calls);
    ReturnsOrGiveUp("a turn of many calls that leave processes", [&] { EXPECT_TRUE(host.library.Turn(busy)); });
    std::map<std::string, std::string> results = host.library.Results();
    int failed = 0;
    std::string first_failure;
    for (int i = 0; i < kCalls; ++i) {
        const std::string& result = results["b" + std::to_string(i)];
        if (result.empty() || result.rfind("Error", 0) == 0) {
            if (failed++ == 0) first_failure = "call " + std::to_string(i) + ": " + result;
        }
    }
    EXPECT_EQ(failed, 0) << first_failure;

    const std::string fresh = host.library.NewSession(host.ws);
    ASSERT_FALSE(fresh.empty());
    host.Enqueue({{"n1", "Bash", BashCall("echo fresh")}});
    ReturnsOrGiveUp("a turn of a fresh session", [&] { EXPECT_TRUE(host.library.Turn(fresh)); });
    EXPECT_EQ(host.library.Results()["n1"], "fresh\n");

    EXPECT_EQ(host.library.Approvals(), 0u);
    host.Free();
}

inline void RunHostScenario(HostLibrary& library, const std::string& scenario, const fs::path& dir) {
    Host host(library, dir);
    if (scenario == "sigchld") {
        IgnoredSigchldHost(host);
    } else if (scenario == "stopped-in-call") {
        KeeperStoppedInCallHost(host);
    } else if (scenario == "traced-in-call") {
        KeeperTracedInCallHost(host);
    } else if (scenario == "stopped-after-call") {
        KeeperStoppedAfterCallHost(host);
    } else if (scenario == "forking") {
        ForkingHost(host);
    } else if (scenario == "descriptors") {
        FewDescriptorsHost(host);
    } else {
        FAIL() << "no host scenario " << scenario;
    }
}

// Runs `host_test` (this program's DISABLED_Host) as a host of `scenario`
// over `dir`, in a PID namespace of its own; its output and exit code.
inline CapturedRun RunHostInOwnPidNamespace(const std::string& host_test, const std::string& scenario,
                                            const fs::path& dir) {
    ScopedEnv env;
    env.Set(kScenarioEnv, scenario);
    env.Set(kDirEnv, dir.string());
    return RunInOwnPidNamespace(kNamespaceEnv, host_test);
}

// This process's open descriptors by what they name, without the inode
// ("socket:", "anon_inode:[pidfd]" as "anon_inode:", a file's path).
inline std::map<std::string, int> OpenDescriptors() {
    std::map<std::string, int> open;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_ec;
        const std::string what = fs::read_symlink(entry.path(), link_ec).string();
        ++open[what.substr(0, what.find('['))];
    }
    return open;
}

// What `now` holds more of than `before`, as "2 x socket:", for a
// failure's message; empty when nothing.
inline std::string DescriptorsAdded(const std::map<std::string, int>& before) {
    std::string out;
    for (const auto& [what, count] : OpenDescriptors()) {
        const auto was = before.find(what);
        const int added = count - (was == before.end() ? 0 : was->second);
        if (added > 0) out += (out.empty() ? "" : ", ") + std::to_string(added) + " x " + what;
    }
    return out;
}

inline int PidfdOpen(int pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

inline void PidfdKill(int pidfd) {
    if (pidfd >= 0) ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
}

// Pidfds of `pid`'s children, opened while it lives (so they name them).
inline std::vector<int> ChildPidfds(int pid) {
    std::vector<int> fds;
    for (const int child : ChildrenOf(std::to_string(pid))) {
        const int fd = PidfdOpen(child);
        if (fd >= 0) fds.push_back(fd);
    }
    return fds;
}

// Where a killed host's children came to this process (the first process
// of a PID namespace, or a subreaper), reaps them once they end, as init
// would; returns at once for one that is not this process's child.
inline void ReapIfInherited(int pidfd) {
    WaitUntil(
        [pidfd] {
            siginfo_t info{};
            const int rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info,
                                    WEXITED | WNOHANG);
            return rc != 0 || info.si_pid != 0;
        },
        kGoneBound);
}

}  // namespace keeper_host

template <typename Library>
class KeeperHostTest : public ::testing::Test {
protected:
    // This program's host test of the instantiation that runs.
    static std::string HostTest() {
        return std::string(::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name()) +
               ".DISABLED_Host";
    }

    void ExpectHostPassed(const std::string& scenario) {
        const CapturedRun run = keeper_host::RunHostInOwnPidNamespace(HostTest(), scenario, dir_.path());
        EXPECT_EQ(run.exit_code, 0) << run.output;
        EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
    }

    TempDir dir_;
};

ORVEX_THREADED_SUITE(KeeperHostTest);
TYPED_TEST_SUITE_P(KeeperHostTest);

TYPED_TEST_P(KeeperHostTest, DISABLED_Host) {
    const char* scenario = std::getenv(keeper_host::kScenarioEnv);
    const char* dir = std::getenv(keeper_host::kDirEnv);
    if (scenario == nullptr || dir == nullptr) GTEST_SKIP() << "run by the other tests of KeeperHostTest";
    TypeParam library;
    keeper_host::RunHostScenario(library, scenario, dir);
}

TYPED_TEST_P(KeeperHostTest, AHostThatIgnoresSigchldGetsItsCallsEndedAndSignalsNoStranger) {
    ORVEX_REQUIRE_PROGRAM("unshare");
    this->ExpectHostPassed("sigchld");
}

TYPED_TEST_P(KeeperHostTest, AKeeperStoppedDuringItsCallHoldsNoWaitOfTheHost) {
    ORVEX_REQUIRE_PROGRAM("unshare");
    this->ExpectHostPassed("stopped-in-call");
}

TYPED_TEST_P(KeeperHostTest, AKeeperTracedDuringItsCallHoldsNoWaitOfTheHost) {
    ORVEX_REQUIRE_PROGRAM("unshare");
    ORVEX_REQUIRE_PROGRAM("python3");
    this->ExpectHostPassed("traced-in-call");
}

TYPED_TEST_P(KeeperHostTest, AKeeperStoppedByItsLeftoverHoldsNoEndOfTheHost) {
    ORVEX_REQUIRE_PROGRAM("unshare");
    this->ExpectHostPassed("stopped-after-call");
}

TYPED_TEST_P(KeeperHostTest, CallsThatLeaveProcessesDoNotUseUpTheHostsDescriptors) {
    ORVEX_REQUIRE_PROGRAM("unshare");
    this->ExpectHostPassed("descriptors");
}

// The host forks a helper that holds its descriptors and is then killed:
// what its call left running goes all the same, without waiting for the
// helper.
TYPED_TEST_P(KeeperHostTest, AKilledHostThatForkedLeavesNothingOfItsCallsRunning) {
    namespace fs = std::filesystem;
    const fs::path dir = this->dir_.path();
    SpawnOptions options;
    options.args = {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + this->HostTest(),
                    "--gtest_also_run_disabled_tests"};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back(std::string(keeper_host::kScenarioEnv) + "=forking");
    env.push_back(std::string(keeper_host::kDirEnv) + "=" + dir.string());
    options.env = env;
    options.die_with_parent = true;
    const int out = ::open((dir / "host.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    options.stdout_fd = out;
    ChildProcess host = SpawnChild(options);
    ::close(out);
    ASSERT_TRUE(host);
    const bool ready = keeper_host::WaitUntil([&] { return fs::exists(dir / "helper.pid") || !host.IsAlive(); });
    ASSERT_TRUE(ready && host.IsAlive()) << ReadFile(dir / "host.out");
    const int leftover = ReadPid(dir / "workspace" / "leftover.pid");
    const int helper = ReadPid(dir / "helper.pid");
    ASSERT_GT(leftover, 0);
    ASSERT_GT(helper, 0);
    // Held before the host goes, so that the clean-up below signals these
    // processes and no later holder of their pids.
    const int leftover_fd = keeper_host::PidfdOpen(leftover);
    const int helper_fd = keeper_host::PidfdOpen(helper);
    ASSERT_GE(leftover_fd, 0);
    ASSERT_GE(helper_fd, 0);
    EXPECT_FALSE(Ended(leftover));
    // The host's keeper and helper, which its death hands to the nearest
    // reaper: this process, when it is a PID namespace's first one.
    const std::vector<int> orphans = keeper_host::ChildPidfds(host.Pid());

    ASSERT_EQ(::kill(host.Pid(), SIGKILL), 0);
    host.Wait();
    EXPECT_EQ(keeper_host::StillRunning({leftover}), std::vector<int>{}) << "the call's leftover outlives its host";
    EXPECT_FALSE(Ended(helper));

    keeper_host::PidfdKill(leftover_fd);
    keeper_host::PidfdKill(helper_fd);
    ::close(leftover_fd);
    ::close(helper_fd);
    for (const int fd : orphans) {
        keeper_host::ReapIfInherited(fd);
        ::close(fd);
    }
}

// A session's later call stops the server its earlier call left running
// (confined, without a question); another session's call cannot, and no
// call reaches the host.
TYPED_TEST_P(KeeperHostTest, ALaterCallOfTheSessionStopsWhatAnEarlierOneLeftRunning) {
    ORVEX_REQUIRE_LANDLOCK_ABI(kLandlockAbiScopes);
    namespace fs = std::filesystem;
    TypeParam library;
    keeper_host::Host host(library, this->dir_.path());
    ASSERT_TRUE(host.Open());
    const std::string session = library.NewSession(host.ws);
    const std::string other = library.NewSession(host.ws);
    ASSERT_FALSE(session.empty());
    ASSERT_FALSE(other.empty());
    const auto turn = [&](const std::string& in, const std::vector<chat::ScriptedToolCall>& calls) {
        host.Enqueue(calls);
        keeper_host::ReturnsOrGiveUp("a turn", [&] { EXPECT_TRUE(library.Turn(in)); });
    };

    turn(session, {{"d1", "Bash", keeper_host::BashCall("sleep 1000 & echo $! > dev.pid")}});
    const int server = ReadPid(host.ws / "dev.pid");
    ASSERT_GT(server, 0);

    turn(other, {{"o1", "Bash", keeper_host::BashCall("kill $(cat dev.pid)")}});
    EXPECT_NE(library.Results()["o1"].find("Operation not permitted"), std::string::npos) << library.Results()["o1"];
    EXPECT_FALSE(Ended(server));

    const std::string host_pid = std::to_string(::getpid());
    turn(session, {{"d2", "Bash", keeper_host::BashCall("kill $(cat dev.pid)")},
                   {"d3", "Bash", keeper_host::BashCall("kill -0 " + host_pid)}});
    EXPECT_EQ(library.Results()["d2"], "");
    EXPECT_EQ(keeper_host::StillRunning({server}), std::vector<int>{});
    EXPECT_NE(library.Results()["d3"].find("Operation not permitted"), std::string::npos) << library.Results()["d3"];
    EXPECT_EQ(library.Approvals(), 0u);
    host.Free();
}

// A process a confined call left holds read locks on every file of the
// engine's state, as a reader of the store may: the session's end ends it
// whatever the store answers, and the context is freed.
TYPED_TEST_P(KeeperHostTest, TheSessionsEndEndsALeftoverThatLocksTheStore) {
    ORVEX_REQUIRE_LANDLOCK();
    ORVEX_REQUIRE_PROGRAM("python3");
    TypeParam library;
    keeper_host::Host host(library, this->dir_.path());
    ASSERT_TRUE(host.Open());
    const std::string session = library.NewSession(host.ws);
    ASSERT_FALSE(session.empty());
    WriteFile(host.ws / "hold.py",
              "import fcntl, os, time\n"
              "for folder, _, names in os.walk(open('base.txt').read()):\n"
              "    for name in names:\n"
              "        try:\n"
              "            fd = os.open(os.path.join(folder, name), os.O_RDONLY)\n"
              "            fcntl.lockf(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)\n"
              "            fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)\n"
              "        except OSError:\n"
              "            pass\n"
              "with open('holder.pid', 'w') as out:\n"
              "    out.write(str(os.getpid()))\n"
              "time.sleep(31536704)\n");
    // The engine's folder is named in a file, not in the command, which
    // the gate reads as any other that runs confined.
    WriteFile(host.ws / "base.txt", (host.dir / "base").string());
    host.Enqueue({{"h1", "Bash", keeper_host::BashCall("python3 hold.py > /dev/null 2>&1 &")}});
    // The turn itself may fail: its own writes meet the held locks.
    keeper_host::ReturnsOrGiveUp("a turn under a held lock", [&] { library.Turn(session); });
    EXPECT_EQ(library.Approvals(), 0u);
    const std::vector<int> holder = host.WaitForPids("holder.pid", 1);
    ASSERT_EQ(holder.size(), 1u);
    keeper_host::ReturnsOrGiveUp("the session's end under a held lock", [&] { library.Destroy(session); });
    EXPECT_EQ(keeper_host::StillRunning(holder), std::vector<int>{});
    host.Free();
}

// Sessions made, given a text turn and a turn whose call leaves a process,
// and destroyed give back every descriptor they took (the model
// connection, the keeper's, the rules of their commands): the count comes
// back to what it was, whatever their number.
TYPED_TEST_P(KeeperHostTest, DestroyedSessionsGiveBackEveryDescriptor) {
    TypeParam library;
    library.AnswerApprovals(true);  // where commands cannot run confined
    keeper_host::Host host(library, this->dir_.path());
    ASSERT_TRUE(host.Open());
    const auto session_used_and_destroyed = [&](int n) {
        const std::string session = library.NewSession(host.ws);
        ASSERT_FALSE(session.empty());
        keeper_host::ReturnsOrGiveUp("a text turn", [&] { EXPECT_TRUE(library.Turn(session)); });
        const std::string pid_file = "left" + std::to_string(n) + ".pid";
        host.Enqueue({{"c" + std::to_string(n), "Bash", keeper_host::BashCall("sleep 1000 & echo $! > " + pid_file)}});
        keeper_host::ReturnsOrGiveUp("a turn with a call", [&] { EXPECT_TRUE(library.Turn(session)); });
        const std::vector<int> left = host.WaitForPids(pid_file, 1);
        ASSERT_EQ(left.size(), 1u);
        keeper_host::ReturnsOrGiveUp("destroying the session", [&] { EXPECT_TRUE(library.Destroy(session)); });
        EXPECT_EQ(keeper_host::Listed(keeper_host::StillRunning(left)), "") << "of the destroyed session's leftover";
    };
    // The first sets up what the process keeps for every session (the
    // keeper's image, the HTTP client's global state).
    session_used_and_destroyed(0);
    const std::map<std::string, int> before = keeper_host::OpenDescriptors();
    constexpr int kSessions = 12;
    for (int n = 1; n <= kSessions; ++n) session_used_and_destroyed(n);
    // The model server closes its side of a connection once it reads the
    // end of it, on a thread of its own.
    keeper_host::WaitUntil([&] { return keeper_host::DescriptorsAdded(before).empty(); });
    EXPECT_EQ(keeper_host::DescriptorsAdded(before), "") << "descriptors left by " << kSessions << " destroyed sessions";
    host.Free();
}

REGISTER_TYPED_TEST_SUITE_P(KeeperHostTest, DISABLED_Host, AHostThatIgnoresSigchldGetsItsCallsEndedAndSignalsNoStranger,
                            AKeeperStoppedDuringItsCallHoldsNoWaitOfTheHost,
                            AKeeperTracedDuringItsCallHoldsNoWaitOfTheHost,
                            AKeeperStoppedByItsLeftoverHoldsNoEndOfTheHost,
                            CallsThatLeaveProcessesDoNotUseUpTheHostsDescriptors,
                            AKilledHostThatForkedLeavesNothingOfItsCallsRunning,
                            ALaterCallOfTheSessionStopsWhatAnEarlierOneLeftRunning,
                            TheSessionsEndEndsALeftoverThatLocksTheStore, DestroyedSessionsGiveBackEveryDescriptor);

}  // namespace orvex::test
