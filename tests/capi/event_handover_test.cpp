// The hand-over of events to the host's handler: sequence numbers, wrapping,
// returning events, clearing the handler while handlers run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capi/context.h"

using nlohmann::json;

namespace {

// Handler state: the raw event pointers are kept so the test can return them later, and the parsed
// copies are taken while each event is still valid; the mutex guards the handler being called from
// several threads.
struct Collected {
    std::mutex mu;
    std::vector<const orvex_event_t*> events;
    std::vector<std::pair<std::string, json>> copies;
};

// Records the event but never returns it, so every delivered event stays pending until the test
// calls orvex_free_event or clears the handler.
void Collect(const orvex_event_t* e, void* user) {
    auto* c = static_cast<Collected*>(user);
    std::lock_guard<std::mutex> lock(c->mu);
    c->events.push_back(e);
    c->copies.emplace_back(e->type, json::parse(e->data));
}

ORVEX_THREADED_SUITE(EventHandoverThreaded);
// Four threads each raise 500 events, 2000 in all, and the handler returns each one. The checks
// below then require the sequence numbers to be exactly 1..2000 with no repeats, and increasing
// within each thread.
TEST(EventHandoverThreaded, SequenceNumbersAreUniqueAndIncreasePerThread) {
    orvex_context ctx;
    struct Seen {
        orvex_context* ctx;
        std::mutex mu;
        std::vector<std::pair<int, int64_t>> seq;  // (emitting thread, sequence)
    } seen{&ctx, {}, {}};
    ASSERT_EQ(orvex_set_event_handler(
                  &ctx,
                  [](const orvex_event_t* e, void* user) {
                      auto* s = static_cast<Seen*>(user);
                      json d = json::parse(e->data);
                      {
                          std::lock_guard<std::mutex> lock(s->mu);
                          s->seq.emplace_back(d["thread"].get<int>(), d["sequence"].get<int64_t>());
                      }
                      // Returning each event from inside the handler is why nothing is pending at
                      // the end.
                      EXPECT_EQ(orvex_free_event(s->ctx, e), ORVEX_OK);
                  },
                  &seen),
              ORVEX_OK);

    constexpr int kThreads = 4, kPerThread = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&ctx, t] {
            for (int i = 0; i < kPerThread; ++i)
                orvex::EmitSequencedEvent(&ctx, "agent.text_delta", json{{"thread", t}});
        });
    }
    for (auto& th : threads) th.join();

    ASSERT_EQ(seen.seq.size(), size_t(kThreads * kPerThread));
    std::set<int64_t> all;
    // Starts at 0 because sequences begin at 1, so the first event of each thread passes the
    // greater-than check.
    std::vector<int64_t> last(kThreads, 0);
    for (auto [t, s] : seen.seq) {
        all.insert(s);
        EXPECT_GT(s, last[t]) << "thread " << t;  // one thread's events arrive in order
        last[t] = s;
    }
    // A set of 2000 distinct values with minimum 1 and maximum 2000 can only be 1..2000 with no
    // gaps.
    EXPECT_EQ(all.size(), size_t(kThreads * kPerThread));
    EXPECT_EQ(*all.begin(), 1);
    EXPECT_EQ(*all.rbegin(), kThreads * kPerThread);
    EXPECT_TRUE(ctx.events.PendingCount() == 0);
}

// A non-object payload is wrapped as {"data": ...} with a sequence added. In an object payload the
// sequence overwrites any given one: 99 becomes 3, the third number handed out. EmitEvent adds no
// sequence and leaves the object as it is.
TEST(EventHandover, DataIsWrappedAndStamped) {
    orvex_context ctx;
    Collected c;
    orvex_set_event_handler(&ctx, Collect, &c);
    orvex::EmitSequencedEvent(&ctx, "a", json("text"));
    orvex::EmitSequencedEvent(&ctx, "b", json::array({1, 2}));
    orvex::EmitSequencedEvent(&ctx, "c", json{{"sequence", 99}, {"z", "é"}});
    orvex::EmitEvent(&ctx, "agent.tool.text_delta", json{{"tool_call_id", "t1"}, {"delta", "x"}});

    ASSERT_EQ(c.copies.size(), 4u);
    EXPECT_EQ(c.copies[0].second, (json{{"data", "text"}, {"sequence", 1}}));
    EXPECT_EQ(c.copies[1].second, (json{{"data", {1, 2}}, {"sequence", 2}}));
    EXPECT_EQ(c.copies[2].second, (json{{"sequence", 3}, {"z", "é"}}));
    EXPECT_EQ(c.copies[3].second, (json{{"delta", "x"}, {"tool_call_id", "t1"}}));
    // Compact, sorted, UTF-8 unescaped.
    EXPECT_STREQ(c.events[2]->data, "{\"sequence\":3,\"z\":\"é\"}");
    // Both checks read through the kept pointers, which are still valid because nothing has been
    // returned yet.
    EXPECT_STREQ(c.events[0]->type, "a");
    // Returns every event, so the context is left with none pending.
    for (auto* e : c.events) EXPECT_EQ(orvex_free_event(&ctx, e), ORVEX_OK);
}

// The bytes are not valid UTF-8, so serialising the payload throws before any event exists; the
// handler is never called and nothing stays pending.
TEST(EventHandover, InvalidUtf8IsRefusedAndNothingIsDelivered) {
    orvex_context ctx;
    Collected c;
    orvex_set_event_handler(&ctx, Collect, &c);
    EXPECT_THROW(orvex::EmitSequencedEvent(&ctx, "a", json{{"t", std::string("\xff\xfe")}}),
                 nlohmann::json::type_error);
    EXPECT_TRUE(c.events.empty());
    EXPECT_TRUE(ctx.events.PendingCount() == 0);
}

// The first emission has no handler, yet it still takes sequence 1, which is why the first
// delivered event carries 2.
TEST(EventHandover, ReturningEvents) {
    orvex_context ctx;
    Collected c;
    // Without a handler nothing is delivered, but sequence numbers are used up.
    orvex::EmitSequencedEvent(&ctx, "lost", json::object());
    orvex_set_event_handler(&ctx, Collect, &c);
    for (int i = 0; i < 3; ++i) orvex::EmitSequencedEvent(&ctx, "e", json::object());
    ASSERT_EQ(c.events.size(), 3u);
    EXPECT_EQ(c.copies[0].second["sequence"], 2);

    // Out of order, then twice.
    EXPECT_EQ(orvex_free_event(&ctx, c.events[2]), ORVEX_OK);
    EXPECT_EQ(orvex_free_event(&ctx, c.events[0]), ORVEX_OK);
    EXPECT_EQ(orvex_free_event(&ctx, c.events[1]), ORVEX_OK);
    // The same event returned a second time is refused rather than freed again.
    EXPECT_EQ(orvex_free_event(&ctx, c.events[1]), ORVEX_ERR_INVALID_ARGUMENT);

    // Clearing the handler frees what is still pending.
    c.events.clear();
    orvex::EmitSequencedEvent(&ctx, "e", json::object());
    orvex::EmitSequencedEvent(&ctx, "e", json::object());
    EXPECT_EQ(ctx.events.PendingCount(), 2u);
    // Clearing the handler frees the two pending events, so the old pointer is refused below. The
    // test only passes it back and never reads it.
    orvex_set_event_handler(&ctx, nullptr, nullptr);
    EXPECT_TRUE(ctx.events.PendingCount() == 0);
    EXPECT_EQ(orvex_free_event(&ctx, c.events[0]), ORVEX_ERR_INVALID_ARGUMENT);

    // Events left pending are freed with the context (ASan checks the leak).
    orvex_set_event_handler(&ctx, Collect, &c);
    // This event is never returned; it is freed when ctx is destroyed at the end of the test.
    orvex::EmitSequencedEvent(&ctx, "e", json::object());
}

// A handler may return the very event it is handling before the emit call comes back, and this
// leaves nothing pending.
TEST(EventHandover, HandlerMayReturnItsOwnEvent) {
    orvex_context ctx;
    struct State {
        orvex_context* ctx;
        int result = 1;
    } state{&ctx};
    orvex_set_event_handler(
        &ctx,
        [](const orvex_event_t* e, void* user) {
            auto* s = static_cast<State*>(user);
            s->result = orvex_free_event(s->ctx, e);
        },
        &state);
    orvex::EmitSequencedEvent(&ctx, "e", json::object());
    EXPECT_EQ(state.result, ORVEX_OK);
    EXPECT_TRUE(ctx.events.PendingCount() == 0);
}

// Two hand-overs, the handler of one raising an event of the other.
struct NestedHandOvers {
    // Two independent hand-overs, so each can report separately whether the current thread is
    // inside its handler.
    orvex::EventHandOver outer, inner;
    std::vector<std::string> seen;

    // Notes where the calling thread is.
    void Note(const char* where) {
        // Appends " outer" and/or " inner" for each hand-over whose handler is running on this
        // thread. Each Note records where the calling thread is, and the expected list below
        // depends on that.
        seen.push_back(std::string(where) + (outer.InHandlerOnThisThread() ? " outer" : "") +
                       (inner.InHandlerOnThisThread() ? " inner" : ""));
    }
};

// The library refuses some calls from inside the handler; it tells the
// handler of one hand-over from that of another, nested in it.
ORVEX_THREADED_TEST(EventHandover, KnowsWhoseHandlerTheThreadIsIn);
TEST(EventHandover, KnowsWhoseHandlerTheThreadIsIn) {
    NestedHandOvers pair;
    pair.inner.SetHandler(
        [](const orvex_event_t* e, void* user) {
            auto& p = *static_cast<NestedHandOvers*>(user);
            p.Note("inner handler");
            p.inner.Release(e);
        },
        &pair);
    pair.outer.SetHandler(
        [](const orvex_event_t* e, void* user) {
            auto& p = *static_cast<NestedHandOvers*>(user);
            p.Note("outer handler");
            // Emitting on the inner hand-over from the outer handler runs the inner handler on
            // this same thread, nested, which is why that note shows both.
            p.inner.Emit("e", json::object());
            p.outer.Release(e);
        },
        &pair);
    pair.Note("before");
    pair.outer.Emit("e", json::object());
    pair.Note("after");
    // Another thread is in neither handler, even if one were running elsewhere; the flag belongs
    // to the thread.
    std::thread other([&] { pair.Note("other thread"); });
    other.join();
    EXPECT_EQ(pair.seen, (std::vector<std::string>{"before", "outer handler outer", "inner handler outer inner",
                                                   "after", "other thread"}));
}

// The handler blocks until the main thread has cleared the handler, then reads the event. The
// expected string proves the event stayed readable after the clear.
TEST(EventHandoverThreaded, ClearingTheHandlerDoesNotFreeAnEventStillBeingRead) {
    orvex_context ctx;
    struct Gate {
        std::mutex mu;
        std::condition_variable cv;
        bool entered = false, cleared = false;
        std::string read_back;
    } gate;
    orvex_set_event_handler(
        &ctx,
        [](const orvex_event_t* e, void* user) {
            auto* g = static_cast<Gate*>(user);
            std::unique_lock<std::mutex> lock(g->mu);
            g->entered = true;
            g->cv.notify_all();
            g->cv.wait(lock, [g] { return g->cleared; });
            g->read_back = std::string(e->type) + e->data;  // still valid here
        },
        &gate);
    std::thread emitter([&] { orvex::EmitSequencedEvent(&ctx, "slow", json{{"k", 1}}); });
    {
        std::unique_lock<std::mutex> lock(gate.mu);
        // Waits until the handler is running, so the clear below happens while the event is being
        // read.
        gate.cv.wait(lock, [&] { return gate.entered; });
    }
    orvex_set_event_handler(&ctx, nullptr, nullptr);  // does not wait for the handler
    {
        std::lock_guard<std::mutex> lock(gate.mu);
        gate.cleared = true;
    }
    gate.cv.notify_all();
    // Returns only after the handler has read the event and the emit call has finished.
    emitter.join();
    EXPECT_EQ(gate.read_back, "slow{\"k\":1,\"sequence\":1}");
}

}  // namespace
