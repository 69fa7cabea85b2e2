/*
 * Exercises PendingReplies, where a caller registers an id (optionally with a piece of metadata)
 * and then blocks in Wait. The wait ends when another thread delivers a value, a deadline passes,
 * a cancel predicate turns true, or the id is withdrawn. After a delivery or a timeout the id is
 * no longer pending, so later deliveries are refused and a failed callback frees the id for reuse.
 * The tests also fix how the outcomes rank against each other and what the listing helpers
 * Unanswered and PendingKeys return.
 */
#include "core/pending_replies.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace orvex {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

ORVEX_THREADED_TEST(PendingRepliesTest, DeliveryFromAnotherThreadEndsTheWaitAndLateRepliesAreRefused);
TEST(PendingRepliesTest, DeliveryFromAnotherThreadEndsTheWaitAndLateRepliesAreRefused) {
    // Replies carry an int and each registration a std::string of metadata, which Deliver hands
    // back through its out-parameter.
    PendingReplies<int, std::string> replies(10ms);
    // The metadata given here is what the answering thread reads back; registering the same id
    // again without metadata still counts as a duplicate.
    ASSERT_TRUE(replies.Register("a", "session-1"));
    EXPECT_FALSE(replies.Register("a")) << "a duplicate id must be refused";

    // The 20 ms sleep lets the main thread block in Wait first, so the test covers a wake-up from
    // another thread rather than a reply found before waiting.
    std::thread answer([&] {
        std::this_thread::sleep_for(20ms);
        std::string meta;
        EXPECT_TRUE(replies.Deliver("a", 7, &meta));
        EXPECT_EQ(meta, "session-1");
    });
    // The 60 s deadline only bounds a hang; the expected end is Delivered long before it.
    auto outcome = replies.Wait("a", Clock::now() + 60s);
    answer.join();
    EXPECT_EQ(outcome.end, WaitEnd::Delivered);
    EXPECT_EQ(outcome.value.value_or(0), 7);
    EXPECT_FALSE(replies.IsPending("a"));
    EXPECT_FALSE(replies.Deliver("a", 8)) << "the wait is over";
}

TEST(PendingRepliesTest, AnswerGivenInsideTheRegisteredCallbackIsKept) {
    PendingReplies<int> replies;
    ASSERT_TRUE(replies.Register("x"));
    // RunRegistered runs the callback for an id already registered; a delivery made inside it must
    // be stored, so that Wait finds it at once.
    replies.RunRegistered("x", [&] { EXPECT_TRUE(replies.Deliver("x", 1)); });
    auto outcome = replies.Wait("x", Clock::now());  // deadline already due
    EXPECT_EQ(outcome.end, WaitEnd::Delivered) << "a reply present at the deadline counts";
}

TEST(PendingRepliesTest, ThrowingCallbackWithdrawsTheRegistration) {
    PendingReplies<int> replies;
    ASSERT_TRUE(replies.Register("x"));
    // A throwing callback must undo the registration before the exception leaves RunRegistered, so
    // the id is neither left pending nor blocked for reuse.
    EXPECT_THROW(replies.RunRegistered("x", [] { throw std::runtime_error("no handler"); }), std::runtime_error);
    EXPECT_FALSE(replies.IsPending("x"));
    EXPECT_TRUE(replies.Register("x")) << "the id is free again";
}

ORVEX_THREADED_TEST(PendingRepliesTest, TimeOutCancelAndWithdrawEndTheWait);
TEST(PendingRepliesTest, TimeOutCancelAndWithdrawEndTheWait) {
    PendingReplies<int> replies(5ms);

    ASSERT_TRUE(replies.Register("t"));
    // No one answers, so the 20 ms deadline ends the wait, and the registration is gone
    // afterwards.
    EXPECT_EQ(replies.Wait("t", Clock::now() + 20ms).end, WaitEnd::TimedOut);
    EXPECT_FALSE(replies.IsPending("t"));

    std::atomic<bool> stop{false};
    ASSERT_TRUE(replies.Register("c"));
    std::thread stopper([&] {
        std::this_thread::sleep_for(20ms);
        stop = true;
    });
    // With no deadline, only the predicate can end this wait; it turns true once the other thread
    // sets the flag after 20 ms.
    EXPECT_EQ(replies.Wait("c", std::nullopt, [&] { return stop.load(); }).end, WaitEnd::Cancelled);
    stopper.join();

    ASSERT_TRUE(replies.Register("w"));
    std::thread withdrawer([&] {
        std::this_thread::sleep_for(20ms);
        // Withdraw from another thread must wake the waiter with Withdrawn instead of leaving it
        // blocked with no deadline.
        replies.Withdraw("w");
    });
    EXPECT_EQ(replies.Wait("w", std::nullopt).end, WaitEnd::Withdrawn);
    withdrawer.join();
}

TEST(PendingRepliesTest, CancelWinsOverAnAnswerThatArrivedTooLate) {
    PendingReplies<int> replies;
    ASSERT_TRUE(replies.Register("k"));
    ASSERT_TRUE(replies.Deliver("k", 3));
    // The value is stored before Wait starts, yet the predicate is already true, so Cancelled wins
    // and no value is handed out.
    auto outcome = replies.Wait("k", std::nullopt, [] { return true; });
    EXPECT_EQ(outcome.end, WaitEnd::Cancelled);
    EXPECT_FALSE(outcome.value.has_value());
}

TEST(PendingRepliesTest, DeliverOnceKeepsTheFirstAnswerAndUnansweredListsTheRest) {
    PendingReplies<int, std::string> replies;
    ASSERT_TRUE(replies.Register("1", "one"));
    ASSERT_TRUE(replies.Register("2", "two"));
    // DeliverOnce keeps the registration with its answer stored: IsAnswered reports it, Unanswered
    // skips it, and a later Wait still collects 10.
    EXPECT_TRUE(replies.DeliverOnce("1", 10));
    EXPECT_FALSE(replies.DeliverOnce("1", 11)) << "the first answer wins";
    EXPECT_FALSE(replies.DeliverOnce("3", 1)) << "nothing registered";
    EXPECT_TRUE(replies.IsAnswered("1"));
    EXPECT_FALSE(replies.IsAnswered("2"));
    // Unanswered pairs each id that has no answer yet with its registration metadata.
    EXPECT_EQ(replies.Unanswered(), (std::vector<std::pair<std::string, std::string>>{{"2", "two"}}));
    EXPECT_EQ(replies.Wait("1", Clock::now()).value.value_or(0), 10);
}

TEST(PendingRepliesTest, PendingKeysListsEveryRegistration) {
    // The third template argument makes the key an int; PendingKeys returns the keys in ascending
    // order, not in registration order.
    PendingReplies<int, std::monostate, int> replies;
    ASSERT_TRUE(replies.Register(2));
    ASSERT_TRUE(replies.Register(1));
    EXPECT_EQ(replies.PendingKeys(), (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace orvex
