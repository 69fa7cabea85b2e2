// Runs one child program for the shell tools: argv, working directory, the
// SDK's environment, standard input from /dev/null, standard output and error
// collected from pipes, with an optional time-out and a stop callback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "confinement/confined_command.h"
#include "platform/call_keeper.h"

namespace orvex {

struct ProcessRunResult {
    // What the child wrote to standard output and standard error, in arrival
    // order (see run_process_with_timeout for the size bound).
    std::string output;
    // What it wrote to standard error alone, bounded the same way.
    std::string standard_error;
    // The child's exit status; 128 + signal when a signal ended it; -1 when
    // it could not be started or its output could not be read; -3 when the
    // run was stopped or timed out.
    int32_t exit_code = -1;
    // Set only when the child did not start because the kernel refused its
    // arguments and environment as too long: why, naming the limit.
    std::string too_long_error;
    // Why the run failed (exit code -1) where more than "could not run" is
    // known: the keeper could not be prepared (memfd_noexec, descriptors
    // run out), or the call's keeper was lost while the command ran.
    std::string failure;
    // The call's keeper was lost while the command ran: the command ran,
    // and these processes of it (pids) may run on. Lost before it told
    // that the shell started: the command may have run (it is not run
    // again).
    bool keeper_lost = false;
    bool keeper_lost_before_start = false;
    std::vector<int> lost_processes;
    // Losses of the session's keeper or its scoped process found since the
    // session's last call (SessionKeeper::TakeLosses): each is told once.
    std::vector<KeeperLoss> losses;
    // What the child started and left running, held by the call's keeper
    // (see CallKeeper): null when nothing is left, or nothing was started.
    std::unique_ptr<CallLeftovers> leftovers;
};

// Bytes kept per stream: the first half and the last half of this many; what
// lies between is read and dropped, and a marker says how much.
constexpr size_t kMaxRetainedOutputPerStream = 8u * 1024 * 1024;

// The number at which the child gets a passed descriptor.
constexpr int kPassedFdNumber = 3;

// Starts args[0] (a path, or a name looked up on PATH) with args under a
// keeper of its own (CallKeeper), in a process group of its own, and waits
// for it. The stop callback is asked at least every
// 50 ms; a stop or a time-out (timeout_ms > 0) terminates the group (SIGTERM,
// up to 300 ms, SIGKILL) and gives -3, with timed_out telling which. Once the
// child itself has exited the call returns with what the pipes hold at that
// moment, so background jobs that keep the pipes open do not hold it. With
// `confined` the child runs under its ruleset and environment; without, in
// the SDK's environment, unconfined. `passed_fd`, when not -1, is the one
// descriptor the child gets beside its standard streams, at
// kPassedFdNumber (a way to hand it what its arguments cannot hold).
// `session`, when set, is the keeper of the call's session, which then
// holds what the call leaves running (`leftovers` stays null); without, the
// call runs under a keeper of its own.
ProcessRunResult run_process_with_timeout(const std::vector<std::string>& args,
                                          const std::function<bool()>& is_cancelled, int32_t timeout_ms,
                                          bool& timed_out, const std::string& working_dir,
                                          size_t max_retained_per_stream = kMaxRetainedOutputPerStream,
                                          const ConfinedCommand* confined = nullptr, int passed_fd = -1,
                                          const std::shared_ptr<SessionKeeper>& session = nullptr);

}  // namespace orvex
