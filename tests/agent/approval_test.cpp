/*
 * Tests the two blocking hand-off managers: ExecApprovalManager waits for a host's approval
 * decision and ToolUserResponseManager waits for a user's text answer, each keyed by tool call id.
 * A waiter registers its id, then blocks until a host answers it, its time runs out, or a stop
 * predicate turns true. The host answers with SetApprovalResponse or SetToolResponse, which return
 * false when no wait for that id is registered. Callbacks passed to the wait run once the id is
 * registered, so an answer given inside them reaches the wait. The threaded tests answer from
 * other threads and check duplicate ids, stops, and many waits at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/exec_approval_manager.h"
#include "agent/tool_user_response_manager.h"
#include "support/capture_logger.h"

namespace orvex {
namespace {

using namespace std::chrono_literals;

// Deadline for waits that must end; generous for sanitizer builds.
constexpr auto kWaitDeadline = 10s;

// Answers `id` once its wait is registered (polls, as a host thread would
// after receiving the event).
template <typename Manager, typename Answer>
std::thread answer_when_pending(Manager& manager, std::string id, Answer answer) {
    // The manager is captured by reference and must outlive the thread. The id and answer are
    // copied. After the deadline the answer is given anyway, and the test's own expectations then
    // report the missed registration.
    return std::thread([&manager, id, answer] {
        const auto deadline = std::chrono::steady_clock::now() + kWaitDeadline;
        while (!manager.HasPending(id) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        answer();
    });
}

TEST(ApprovalDecisionNames, AreTheLogNames) {
    EXPECT_STREQ(ApprovalDecisionName(ApprovalDecision::Approved), "approved");
    EXPECT_STREQ(ApprovalDecisionName(ApprovalDecision::Denied), "denied");
    EXPECT_STREQ(ApprovalDecisionName(ApprovalDecision::Timeout), "timeout");
    EXPECT_STREQ(ApprovalDecisionName(ApprovalDecision::Pending), "pending");
    // A value outside the enumerators, here 7, maps to "unknown" rather than failing.
    EXPECT_STREQ(ApprovalDecisionName(static_cast<ApprovalDecision>(7)), "unknown");
}

TEST(Approval, AnswerGivenWhileRegisteringIsHeard) {
    // The caller raises its event from on_registered; a host that answers
    // inside its handler reaches the registered wait.
    test::CaptureLogger log;
    ExecApprovalManager manager(log.logger(), 5s);
    // The callback runs after "call-1" is registered, so SetApprovalResponse finds the wait and
    // returns true even though no other thread exists.
    const auto decision = manager.RequestApproval("call-1", "rm -r /tmp/x", "s1", [&] {
        EXPECT_TRUE(manager.SetApprovalResponse("call-1", ApprovalDecision::Approved));
    });
    EXPECT_EQ(decision, ApprovalDecision::Approved);
    // Once RequestApproval returns, the id is no longer pending.
    EXPECT_FALSE(manager.HasPending("call-1"));
    EXPECT_TRUE(log.Contains("[info] Approval requested for command: rm -r /tmp/x (session=s1, tool_call_id=call-1)"));
    EXPECT_TRUE(log.Contains("[info] Approval response set for tool_call_id call-1: approved"));
    EXPECT_TRUE(log.Contains("[info] Approval response received for tool_call_id call-1: approved"));
    EXPECT_TRUE(log.Contains("[info] Approval resolved for tool_call_id call-1 (session s1): approved by user"));

    // The model's command cannot forge a line or drive the terminal of whoever reads the log.
    manager.RequestApproval("call-2", "ls\n[info] forged\x1b[2J\xC2\x9B", "s1",
                            [&] { manager.SetApprovalResponse("call-2", ApprovalDecision::Denied); });
    EXPECT_TRUE(log.Contains("[info] Approval requested for command: ls\\x0a[info] forged\\x1b[2J\\u009b (session=s1, "
                             "tool_call_id=call-2)"));
}

TEST(Approval, DecisionsPassThroughAndLaterAnswerWins) {
    // A null logger is accepted; nothing here checks the log.
    ExecApprovalManager manager(nullptr, 5s);
    // Two answers before the waiter takes one: the second wins.
    EXPECT_EQ(manager.RequestApproval("a", "cmd", "s",
                                      [&] {
                                          manager.SetApprovalResponse("a", ApprovalDecision::Approved);
                                          // Both answers land before the wait reads one; the later
                                          // Denied replaces Approved.
                                          manager.SetApprovalResponse("a", ApprovalDecision::Denied);
                                      }),
              ApprovalDecision::Denied);
    // The host's "timeout" and "pending" reach the caller as they are.
    EXPECT_EQ(manager.RequestApproval("b", "cmd", "s",
                                      [&] { manager.SetApprovalResponse("b", ApprovalDecision::Timeout); }),
              ApprovalDecision::Timeout);
    // Pending, like Timeout, is returned unchanged instead of being treated as "no answer yet".
    EXPECT_EQ(manager.RequestApproval("c", "cmd", "s",
                                      [&] { manager.SetApprovalResponse("c", ApprovalDecision::Pending); }),
              ApprovalDecision::Pending);
}

TEST(Approval, TimeOutFallsBackToDenied) {
    test::CaptureLogger log;
    ExecApprovalManager manager(log.logger(), 50ms);
    // Nobody answers, so after the 50 ms timeout the wait returns Denied.
    EXPECT_EQ(manager.RequestApproval("t", "cmd", "s"), ApprovalDecision::Denied);
    EXPECT_TRUE(log.Contains("[info] Approval timed out for tool_call_id t, falling back to: denied"));
    // The wait is over: a late answer is refused.
    EXPECT_FALSE(manager.SetApprovalResponse("t", ApprovalDecision::Approved));
    EXPECT_TRUE(log.Contains("[warning] SetApprovalResponse: No pending approval request for tool_call_id t"));
}

TEST(Approval, DefaultTimeoutIsSettableForTests) {
    EXPECT_EQ(ExecApprovalManager::DefaultTimeout(), 120s);
    // Only managers built after this call pick up 20 ms. The default goes back to 120 s at once,
    // so later tests see the usual value, while `quick` keeps the 20 ms it read when it was built.
    ExecApprovalManager::SetDefaultTimeoutForTesting(20ms);
    ExecApprovalManager quick(nullptr);
    ExecApprovalManager::SetDefaultTimeoutForTesting(120s);
    EXPECT_EQ(quick.timeout(), 20ms);
    EXPECT_EQ(quick.RequestApproval("q", "cmd", "s"), ApprovalDecision::Denied);
    EXPECT_EQ(ExecApprovalManager(nullptr).timeout(), 120s);
}

TEST(Approval, AnswerBeforeTheWaitIsRefusedAndNotSeenLater) {
    ExecApprovalManager manager(nullptr, 50ms);
    // An answer with no registered wait is dropped, not stored. The later request therefore hears
    // nothing and times out to Denied after 50 ms.
    EXPECT_FALSE(manager.SetApprovalResponse("early", ApprovalDecision::Approved));
    EXPECT_EQ(manager.RequestApproval("early", "cmd", "s"), ApprovalDecision::Denied);
}

TEST(Approval, FailingRegistrationCallbackWithdrawsTheWait) {
    ExecApprovalManager manager(nullptr, 5s);
    // The callback's exception leaves RequestApproval unchanged, and the registration it made is
    // removed before it does.
    EXPECT_THROW(manager.RequestApproval("x", "cmd", "s", [] { throw std::runtime_error("handler failed"); }),
                 std::runtime_error);
    EXPECT_FALSE(manager.HasPending("x"));
    EXPECT_FALSE(manager.SetApprovalResponse("x", ApprovalDecision::Approved));
}

ORVEX_THREADED_SUITE(ApprovalThreaded);
TEST(ApprovalThreaded, AnsweredFromAnotherThread) {
    ExecApprovalManager manager(nullptr, kWaitDeadline);
    std::thread host = answer_when_pending(manager, "call-7", [&] {
        // The pause lets RequestApproval move from registering to actually blocking, so the answer
        // has to wake a sleeping wait.
        std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(manager.SetApprovalResponse("call-7", ApprovalDecision::Approved));
    });
    EXPECT_EQ(manager.RequestApproval("call-7", "cmd", "s"), ApprovalDecision::Approved);
    host.join();
    // The decision was consumed when the wait returned, so a second answer for the same id is
    // refused.
    EXPECT_FALSE(manager.SetApprovalResponse("call-7", ApprovalDecision::Denied));
}

TEST(ApprovalThreaded, AStoppedTurnEndsItsWaitDenied) {
    // The wait would last the test's whole deadline: only the stop ends it.
    test::CaptureLogger log;
    // The timeout is ten times kWaitDeadline, so only the stop can end this wait within the test's
    // time.
    ExecApprovalManager manager(log.logger(), kWaitDeadline * 10);
    std::atomic<bool> stopped{false};
    std::thread host = answer_when_pending(manager, "call-9", [&] {
        stopped = true;
        // `stopped` is set before WakeWaiters, so the woken wait sees the predicate as true when
        // it checks again.
        manager.WakeWaiters();
    });
    // No registration callback is given ({}); the fifth argument is the stop predicate. A stopped
    // wait returns Denied.
    EXPECT_EQ(manager.RequestApproval("call-9", "cmd", "s", {}, [&] { return stopped.load(); }), ApprovalDecision::Denied);
    host.join();
    EXPECT_TRUE(log.Contains("[info] Approval wait for tool_call_id call-9 ended: the turn was stopped"));
    EXPECT_TRUE(log.Contains("[info] Approval resolved for tool_call_id call-9 (session s): denied by stop"));
    EXPECT_FALSE(manager.SetApprovalResponse("call-9", ApprovalDecision::Approved));
}

TEST(ApprovalThreaded, DuplicateWaitIsRejectedWithoutDisturbingTheFirst) {
    test::CaptureLogger log;
    ExecApprovalManager manager(log.logger(), kWaitDeadline);
    // The first wait blocks on its own thread; the loop below polls until its id is registered.
    auto first = std::async(std::launch::async, [&] { return manager.RequestApproval("dup", "cmd", "s"); });
    const auto deadline = std::chrono::steady_clock::now() + kWaitDeadline;
    while (!manager.HasPending("dup") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    try {
        // A second wait for an id that is still pending throws. It leaves the first registration
        // in place, which is why the answer below still returns true.
        manager.RequestApproval("dup", "cmd", "s");
        ADD_FAILURE() << "second wait accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Approval wait rejected: duplicate tool_call_id dup");
    }
    EXPECT_TRUE(log.Contains("[warning] RequestApproval rejected: duplicate tool_call_id dup"));
    EXPECT_TRUE(manager.SetApprovalResponse("dup", ApprovalDecision::Approved));
    EXPECT_EQ(first.get(), ApprovalDecision::Approved);
}

TEST(ApprovalThreaded, ManyConcurrentWaits) {
    ExecApprovalManager manager(nullptr, kWaitDeadline);
    constexpr int kCount = 16;
    std::vector<std::future<ApprovalDecision>> waits;
    std::vector<std::thread> hosts;
    for (int i = 0; i < kCount; ++i) {
        const std::string id = "id-" + std::to_string(i);
        // Odd ids get Approved and even ids get Denied; for example id-3 gets Approved and id-0
        // gets Denied. This shows that each answer reaches its own waiter and no other.
        const auto decision = i % 2 ? ApprovalDecision::Approved : ApprovalDecision::Denied;
        // `id` is copied into each lambda because the loop's string dies at the end of each pass.
        waits.push_back(std::async(std::launch::async, [&manager, id] { return manager.RequestApproval(id, "c", "s"); }));
        hosts.push_back(answer_when_pending(manager, id, [&manager, id, decision] {
            EXPECT_TRUE(manager.SetApprovalResponse(id, decision));
        }));
    }
    for (int i = 0; i < kCount; ++i) {
        // Results are read in launch order; each get blocks until that id's host has answered.
        EXPECT_EQ(waits[i].get(), i % 2 ? ApprovalDecision::Approved : ApprovalDecision::Denied);
    }
    for (auto& host : hosts) host.join();
}

TEST(UserResponse, AnswerGivenWhileRegisteringIsHeard) {
    test::CaptureLogger log;
    ToolUserResponseManager manager(log.logger());
    // The arguments are the id, the tool name, the session, the stop predicate (none here) and the
    // registration callback. Of the two answers given while registering, the later one is
    // returned.
    const std::string answer = manager.WaitForResponse("q1", "AskUserQuestion", "s1", {}, [&] {
        EXPECT_TRUE(manager.SetToolResponse("q1", "first"));
        EXPECT_TRUE(manager.SetToolResponse("q1", "{\"choice\":\"blue\"}"));
    });
    EXPECT_EQ(answer, "{\"choice\":\"blue\"}");
    EXPECT_FALSE(manager.HasPending("q1"));
    // After the wait returns, the id is gone, so a late answer is refused and logged as a warning.
    EXPECT_FALSE(manager.SetToolResponse("q1", "late"));
    EXPECT_TRUE(log.Contains("[info] Tool AskUserQuestion waiting for user response in session s1 (tool_call_id q1)"));
    EXPECT_TRUE(log.Contains("[info] Tool response set for tool_call_id q1 (session s1)"));
    EXPECT_TRUE(log.Contains("[warning] SetToolResponse failed: no pending user response for tool_call_id q1"));
}

TEST(UserResponse, RefusalsAndCancellation) {
    ToolUserResponseManager manager(nullptr);
    EXPECT_FALSE(manager.SetToolResponse("none", "x"));
    // Already stopped: the wait ends at once and leaves nothing pending.
    try {
        // This four-argument form passes only a stop predicate. Because it is already true, the
        // wait throws at once instead of returning a text.
        manager.WaitForResponse("c", "Ask", "s", [] { return true; });
        ADD_FAILURE() << "cancelled wait returned";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Tool response wait cancelled");
    }
    EXPECT_FALSE(manager.HasPending("c"));
    // As with approvals, a throwing callback makes the wait throw and leaves no pending entry.
    EXPECT_THROW(manager.WaitForResponse("f", "Ask", "s", {}, [] { throw std::runtime_error("boom"); }),
                 std::runtime_error);
    EXPECT_FALSE(manager.HasPending("f"));
}

ORVEX_THREADED_SUITE(UserResponseThreaded);
TEST(UserResponseThreaded, AnsweredFromAnotherThread) {
    ToolUserResponseManager manager(nullptr);
    std::thread host = answer_when_pending(manager, "q", [&] { EXPECT_TRUE(manager.SetToolResponse("q", "yes")); });
    // The predicate never stops the wait, so only the host's answer ends it.
    EXPECT_EQ(manager.WaitForResponse("q", "Ask", "s", [] { return false; }), "yes");
    host.join();
}

TEST(UserResponseThreaded, StopEndsTheWaitWithinThePollInterval) {
    ToolUserResponseManager manager(nullptr);
    std::atomic<bool> stopped{false};
    // The stop time is kept as raw steady_clock ticks in an atomic. It is written before
    // `stopped`, so once the waiter sees the stop, the time is already stored.
    std::atomic<int64_t> stop_at_ns{0};
    std::thread host = answer_when_pending(manager, "q", [&] {
        std::this_thread::sleep_for(30ms);
        // No WakeWaiters call follows. The wait has to notice the predicate by polling it, and
        // this test measures how long that takes.
        stop_at_ns = std::chrono::steady_clock::now().time_since_epoch().count();
        stopped = true;
    });
    try {
        manager.WaitForResponse("q", "Ask", "s", [&] { return stopped.load(); });
        ADD_FAILURE() << "wait returned an answer";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Tool response wait cancelled");
    }
    const auto ended = std::chrono::steady_clock::now().time_since_epoch();
    host.join();
    // `waited` is the time from setting the stop to the wait's return. The ticks are turned back
    // into a steady_clock duration, so both times use the same epoch.
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        ended - std::chrono::steady_clock::duration(stop_at_ns.load()));
    // One poll interval plus what a loaded machine adds; a wait that missed
    // the stop would last until its own time-out.
    EXPECT_LT(waited, 5s);
    EXPECT_FALSE(manager.HasPending("q"));
}

TEST(UserResponseThreaded, DuplicateWaitIsRejected) {
    ToolUserResponseManager manager(nullptr);
    std::atomic<bool> stop{false};
    auto first = std::async(std::launch::async, [&] {
        return manager.WaitForResponse("dup", "Ask", "s", [&] { return stop.load(); });
    });
    const auto deadline = std::chrono::steady_clock::now() + kWaitDeadline;
    while (!manager.HasPending("dup") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    try {
        // The second wait is refused even though it has no stop predicate of its own. The first
        // wait stays registered and takes the answer given below.
        manager.WaitForResponse("dup", "Ask", "s", {});
        ADD_FAILURE() << "second wait accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Tool response wait rejected: duplicate tool_call_id dup");
    }
    EXPECT_TRUE(manager.SetToolResponse("dup", "answer"));
    EXPECT_EQ(first.get(), "answer");
}

}  // namespace
}  // namespace orvex
