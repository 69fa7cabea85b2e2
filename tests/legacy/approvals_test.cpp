// The older library's approval and user-input managers: one request per
// session loop, answered by session from host threads, recorded before the
// event that announces it, ended at once by a stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "legacy/approvals.h"
#include "support/capture_logger.h"

namespace orvex::legacy {
namespace {

using namespace std::chrono_literals;

// Every request in this file uses this session key, and the exact log lines checked below embed it
// word for word.
constexpr const char* kKey = "agent:main:s1";

// Runs `wait` on its own thread once `ready` says the request is pending.
template <typename Wait, typename Ready>
auto OnOtherThread(Wait wait, Ready ready) {
    // std::launch::async forces a real thread, so `wait` can block there while the test thread
    // goes on to answer it; the returned future's get() later blocks until that thread finishes.
    auto result = std::async(std::launch::async, wait);
    // Polling is bounded: if `ready` never turns true, the future is returned after 10 s anyway
    // and the expectations that follow fail instead of the test hanging.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!ready() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    // The waiter may still be blocked at this point; the caller answers it and then collects the
    // decision with get().
    return result;
}

ORVEX_THREADED_SUITE(OlderApprovalTest);
// Each case gets a fresh logger and manager, so the log counts below hold per case and do not add
// up across iterations.
TEST(OlderApprovalTest, AnswersReachTheWaiterAsGiven) {
    struct Case {
        const char* name;
        bool at_once;  // answered from inside the announcement
        ApprovalDecision decision;
    };
    // Timeout is passed in as an ordinary answer here, and must come back unchanged rather than be
    // turned into the fallback.
    for (const Case& c : {Case{"approved at once", true, ApprovalDecision::Approved},
                          Case{"denied later", false, ApprovalDecision::Denied},
                          Case{"timeout stays timeout", false, ApprovalDecision::Timeout}}) {
        SCOPED_TRACE(c.name);
        test::CaptureLogger log;
        ExecApprovalManager manager(log.logger());
        bool answered_at_once = false;
        // In the at-once case the announcement answers its own request, so HasPending may never be
        // seen true from this thread; `ready` short-circuits on c.at_once instead of waiting the
        // full 10 s.
        auto waiter = OnOtherThread(
            [&] {
                // The callback calls SetApprovalResponse on the same manager while RequestApproval
                // is still running on this thread. Its returning true proves the pending record
                // already exists when the announcement fires.
                return manager.RequestApproval("rm -rf /x", "main", kKey, [&] {
                    if (c.at_once) answered_at_once = manager.SetApprovalResponse(c.decision);
                });
            },
            [&] { return c.at_once || manager.HasPending(); });
        // Only the later cases answer from the test thread; in the at-once case the request is
        // already resolved and a second answer here would be refused.
        if (!c.at_once) {
            EXPECT_TRUE(manager.SetApprovalResponse(c.decision));
        }
        EXPECT_EQ(waiter.get(), c.decision);
        EXPECT_EQ(answered_at_once, c.at_once);
        // Once the waiter returns, the pending slot is empty, and the extra answer on the next
        // line is refused; that refusal is the single warning counted below.
        EXPECT_FALSE(manager.HasPending());
        EXPECT_FALSE(manager.SetApprovalResponse(ApprovalDecision::Approved));
        const std::string name = ApprovalDecisionName(c.decision);
        EXPECT_EQ(log.Count("[info] Approval requested for command: rm -rf /x (session=agent:main:s1)"), 1u);
        EXPECT_EQ(log.Count("[info] Approval response set for session agent:main:s1: " + name), 1u);
        EXPECT_EQ(log.Count("[info] Approval response received for session agent:main:s1: " + name), 1u);
        // "by user" is logged even for Timeout, because here Timeout arrived as an answer and not
        // from the manager's own clock.
        EXPECT_EQ(log.Count("[info] Approval resolved for session agent:main:s1: " + name + " by user"), 1u);
        EXPECT_EQ(log.Count("[warning] SetApprovalResponse: No pending approval request"), 1u);
    }
}

// One logger is shared by the three scopes; only the first scope counts lines, and it runs before
// the others write anything.
TEST(OlderApprovalTest, TimeOutStopAndDisabledManager) {
    test::CaptureLogger log;
    {
        SCOPED_TRACE("no time at all: the fallback");
        // A wait of 0 ends at once with no answer. The fallback is Denied, and it is still logged
        // as resolved "by user" after the timeout line.
        ExecApprovalManager manager(log.logger(), true, 0);
        EXPECT_EQ(manager.RequestApproval("cmd", "main", kKey), ApprovalDecision::Denied);
        EXPECT_EQ(log.Count("[info] Approval timed out for session agent:main:s1, falling back to: denied"), 1u);
        EXPECT_EQ(log.Count("[info] Approval resolved for session agent:main:s1: denied by user"), 1u);
    }
    {
        SCOPED_TRACE("a stop ends the wait with the fallback");
        ExecApprovalManager manager(log.logger());
        std::atomic<bool> stopped{false};
        auto waiter = OnOtherThread(
            [&] { return manager.RequestApproval("cmd", "main", kKey, {}, [&] { return stopped.load(); }); },
            [&] { return manager.HasPending(); });
        stopped = true;
        // Setting the flag alone is not relied on: Wake rouses the waiter so it re-checks the stop
        // predicate now.
        manager.Wake();
        // Bounding the wait makes a missed wake-up fail the test instead of hanging it in get().
        EXPECT_EQ(waiter.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(waiter.get(), ApprovalDecision::Denied);
        // A stopped request leaves nothing pending, so a late answer is refused.
        EXPECT_FALSE(manager.SetApprovalResponse(ApprovalDecision::Approved));
    }
    {
        SCOPED_TRACE("disabled: approved without a request");
        // With the second argument false, the request is approved outright and the announcement
        // callback is never called.
        ExecApprovalManager manager(log.logger(), false);
        bool announced = false;
        EXPECT_EQ(manager.RequestApproval("cmd", "main", kKey, [&] { announced = true; }), ApprovalDecision::Approved);
        EXPECT_FALSE(announced);
    }
}

TEST(OlderApprovalTest, ANewRequestReplacesThePendingOne) {
    test::CaptureLogger log;
    ExecApprovalManager manager(log.logger());
    // The first request must be pending before the second starts, so that the second is the one
    // that replaces it.
    auto first = OnOtherThread([&] { return manager.RequestApproval("first", "main", kKey); },
                               [&] { return manager.HasPending(); });
    std::atomic<bool> second_announced{false};
    // This one runs on a plain std::async; its readiness is tracked through `second_announced`
    // rather than HasPending, which was already true for the first request.
    auto second = std::async(std::launch::async, [&] {
        return manager.RequestApproval("second", "main", kKey, [&] { second_announced = true; });
    });
    // The first waiter gets the fallback; the answer goes to the second.
    EXPECT_EQ(first.get(), ApprovalDecision::Denied);
    while (!second_announced) std::this_thread::sleep_for(1ms);
    // The answer is given only after the second announcement, so it can only reach the replacing
    // request.
    EXPECT_TRUE(manager.SetApprovalResponse(ApprovalDecision::Approved));
    EXPECT_EQ(second.get(), ApprovalDecision::Approved);
}

// Announce records a pending request before any wait exists, so answers given now are stored
// rather than refused.
TEST(OlderUserInputTest, AnAnnouncedRequestKeepsAnAnswerGivenBeforeTheWait) {
    test::CaptureLogger log;
    ToolUserInputManager manager(log.logger());
    manager.Announce("AskUserQuestion", "main", kKey);
    EXPECT_TRUE(manager.SetToolResponse("first"));
    EXPECT_TRUE(manager.SetToolResponse("second"));  // the later text wins
    // The stored answer is returned at once, without blocking; of the two accepted texts only the
    // later one survives.
    EXPECT_EQ(manager.WaitForResponse("AskUserQuestion", "main", kKey, {}), "second");
    EXPECT_FALSE(manager.HasPending());
    // The wait consumed the request, so a further answer finds nothing pending and logs the one
    // warning counted below.
    EXPECT_FALSE(manager.SetToolResponse("late"));
    EXPECT_EQ(log.Count("[info] Tool AskUserQuestion waiting for user input in session agent:main:s1"), 1u);
    EXPECT_EQ(log.Count("[info] Tool response set for session agent:main:s1"), 2u);
    EXPECT_EQ(log.Count("[warning] SetToolResponse failed: no pending user input request"), 1u);

    // An announced request whose wait never began takes no answer.
    manager.Announce("AskUserQuestion", "main", kKey);
    // Withdraw drops a request that was announced but never waited on, so the next answer has
    // nothing to land in.
    manager.Withdraw();
    EXPECT_FALSE(manager.SetToolResponse("nobody asks"));
}

ORVEX_THREADED_TEST(OlderUserInputTest, ASecondWaitIsRefusedAndTheFirstStaysPending);
TEST(OlderUserInputTest, ASecondWaitIsRefusedAndTheFirstStaysPending) {
    test::CaptureLogger log;
    ToolUserInputManager manager(log.logger());
    // The empty last argument gives this wait no stop predicate; only an answer can end it.
    auto first = OnOtherThread([&] { return manager.WaitForResponse("Ask", "main", kKey, {}); },
                               [&] { return manager.HasPending(); });
    try {
        // Unlike the approval manager, where a new request replaces the pending one, a second wait
        // for the same session is rejected with an exception.
        manager.WaitForResponse("Ask", "main", kKey, {});
        ADD_FAILURE() << "second wait accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Tool input wait rejected: pending request already exists");
    }
    EXPECT_EQ(log.Count("[warning] WaitForResponse rejected: pending request already exists for session "
                        "agent:main:s1"),
              1u);
    // The rejected second wait left the first request intact, so it still takes this answer.
    EXPECT_TRUE(manager.SetToolResponse("answer"));
    EXPECT_EQ(first.get(), "answer");
}

ORVEX_THREADED_TEST(OlderUserInputTest, AStopEndsTheWait);
TEST(OlderUserInputTest, AStopEndsTheWait) {
    test::CaptureLogger log;
    // A long poll: only the wake-up can end the wait in time.
    ToolUserInputManager manager(log.logger(), std::chrono::milliseconds(60000));
    std::atomic<bool> stopped{false};
    auto waiter = OnOtherThread(
        [&] { return manager.WaitForResponse("Ask", "main", kKey, [&] { return stopped.load(); }); },
        [&] { return manager.HasPending(); });
    // Without this pause, the stop flag could be seen on the waiter's first check, and the test
    // would not show that Wake ends a wait already asleep in its 60 s poll.
    std::this_thread::sleep_for(20ms);  // the waiter is asleep by now
    stopped = true;
    // Only the wake-up can end the wait in time: the poll interval is 60 s and the outer deadline
    // is 10 s.
    manager.Wake();
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    try {
        // A cancelled wait ends in a runtime_error, which reaches this thread through the future's
        // get().
        waiter.get();
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Tool input wait cancelled");
    }
    // After cancellation no request is pending, so the late answer is refused.
    EXPECT_FALSE(manager.SetToolResponse("too late"));
}

}  // namespace
}  // namespace orvex::legacy
