/*
 * Runs timers of an environment against the real clock and checks when their handlers are called,
 * how often, and what ends them. Handlers run on the network thread and leave their results in
 * counters, signals or a shared list of times, which the test thread reads after waiting. Outcomes
 * that no handler can show, such as a removal or a failed start, are read from the log. Lower time
 * bounds are exact, while upper ones leave slack for a busy machine.
 */
#include "ConnTestSupport.hpp"

#include <memory>
#include <stdexcept>
#include <thread>

using namespace conntest;

namespace {

// Expiry times as the handler saw them. Shared with the handler: a periodic timer may expire
// once more between the end of a test and the stop of its environment.
struct Expiries {
    std::mutex mutex;
    std::vector<Clock::time_point> times;
    testsupport::Signal fired;

    // Stores the time before notifying, so a test woken by the nth notification finds at least n
    // entries.
    void Add() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            times.push_back(Clock::now());
        }
        fired.Notify();
    }
    // Returns a copy, since a periodic timer may still be adding entries while the test reads.
    std::vector<Clock::time_point> Get() {
        std::lock_guard<std::mutex> lock(mutex);
        return times;
    }
};

// Rounds down to whole milliseconds, so 59.9 ms counts as 59 and fails a lower bound of 60.
long long Ms(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Keeps the network thread busy without waiting for anything.
void BusyFor(std::chrono::milliseconds d) {
    const auto end = Clock::now() + d;
    while (Clock::now() < end) {
    }
}

class TimerTest : public EnvTest {};

}  // namespace

// A negative value means none. The first expiry follows the initial delay if there is one, else
// the interval: {-1, 60} expires first after 60 ms, {50, 1000} after 50 ms.
struct OneShotCase {
    int32_t initial;
    int32_t interval;
    int32_t firstAtLeastMs;
};

class TimerFirstExpiry : public TimerTest, public ::testing::WithParamInterface<OneShotCase> {};

TEST_P(TimerFirstExpiry, ComesNoEarlierThanItsDelay) {
    const OneShotCase c = GetParam();
    auto e = std::make_shared<Expiries>();
    // Taken before the timer exists, so the measured delay can come out longer than the real one
    // but not shorter.
    const auto created = Clock::now();
    ASSERT_NE(env.CreateTimer(c.initial, c.interval, [e](ZelTimer*) {
        e->Add();
        return 0;
    }), 0u);
    ASSERT_TRUE(e->fired.Wait());
    const auto times = e->Get();
    EXPECT_GE(Ms(times[0] - created), c.firstAtLeastMs);
    EXPECT_LT(Ms(times[0] - created), c.firstAtLeastMs + 1000);
}

INSTANTIATE_TEST_SUITE_P(Schedules, TimerFirstExpiry,
                         ::testing::Values(OneShotCase{0, -1, 0}, OneShotCase{60, -1, 60}, OneShotCase{-1, 60, 60},
                                           OneShotCase{50, 1000, 50}),
                         [](const ::testing::TestParamInfo<OneShotCase>& p) {
                             // Test names may not contain a minus sign, so {-1, 60} becomes
                             // initial_none_interval_60.
                             auto n = [](int32_t v) { return v < 0 ? "none" : std::to_string(v); };
                             return "initial_" + n(p.param.initial) + "_interval_" + n(p.param.interval);
                         });

TEST_F(TimerTest, OneShotRunsOnceAndStaysInItsTable) {
    auto e = std::make_shared<Expiries>();
    const uint64_t id = env.CreateTimer(0, -1, [e](ZelTimer*) {
        e->Add();
        return 0;
    });
    ASSERT_TRUE(e->fired.Wait());
    // Nothing more for a while: a one-shot timer expires once.
    EXPECT_FALSE(e->fired.WaitCount(2, std::chrono::milliseconds(150)));
    // The expired timer is removed by hand: removed=1 in the log shows that it was still in the
    // table.
    env.RemoveTimer(id);
    EXPECT_TRUE(Log().WaitCount(logtext::kTimerRemoved + std::to_string(id) +
                                ", closed=1, removed=1"));
}

TEST_F(TimerTest, PeriodDoesNotDriftWithTheHandlersRunTime) {
    const int interval = 40;
    const int n = 8;
    auto e = std::make_shared<Expiries>();
    const auto created = Clock::now();
    const uint64_t id = env.CreateTimer(-1, interval, [e](ZelTimer*) {
        e->Add();
        BusyFor(std::chrono::milliseconds(25));
        return 0;
    });
    ASSERT_TRUE(e->fired.WaitCount(n));
    env.RemoveTimer(id);
    const auto times = e->Get();
    for (int i = 0; i < n; ++i) EXPECT_GE(Ms(times[i] - created), (i + 1) * interval) << "expiry " << i + 1;
    // Scheduled from the previous expiry: 8 x 40 ms, not 8 x (40 + 25) ms.
    EXPECT_LT(Ms(times[n - 1] - created), n * interval + 150);
}

TEST_F(TimerTest, HandlerLongerThanTheIntervalSkipsNoExpiry) {
    auto e = std::make_shared<Expiries>();
    const uint64_t id = env.CreateTimer(0, 20, [e](ZelTimer*) {
        e->Add();
        BusyFor(std::chrono::milliseconds(50));
        return 0;
    });
    ASSERT_TRUE(e->fired.WaitCount(4));
    env.RemoveTimer(id);
    const auto times = e->Get();
    // Each late expiry follows at once, right after the handler.
    for (int i = 1; i < 4; ++i) EXPECT_LT(Ms(times[i] - times[i - 1]), 50 + 100);
}

TEST_F(TimerTest, ZeroIntervalRepeatsUntilTheHandlerClosesIt) {
    std::atomic<int> calls{0};
    testsupport::Signal done;
    env.CreateTimer(0, 0, [&](ZelTimer* t) {
        if (++calls == 5) {
            t->Close();
            done.Notify();
        }
        return 0;
    });
    ASSERT_TRUE(done.Wait());
    // An empty job on the same thread gets its turn only after the fifth handler has returned.
    ASSERT_TRUE(RunOnNet(env, [] {}));
    EXPECT_EQ(calls.load(), 5);
}

TEST_F(TimerTest, PeriodicHandlerThatClosesItsTimerRunsOnce) {
    testsupport::Signal calls;
    env.CreateTimer(0, 10, [&](ZelTimer* t) {
        calls.Notify();
        t->Close();
        return 0;
    });
    ASSERT_TRUE(calls.Wait());
    // Nothing more for several intervals.
    EXPECT_FALSE(calls.WaitCount(2, std::chrono::milliseconds(60)));
}

TEST_F(TimerTest, RemovedWhileWaitingNeverCallsItsHandler) {
    std::atomic<int> calls{0};
    // The delay is 100 seconds, so within the test only the removal can end the wait.
    const uint64_t id = env.CreateTimer(100000, -1, [&](ZelTimer*) {
        ++calls;
        return 0;
    });
    // Without this wait the removal could overtake the start and meet a timer that is not waiting
    // yet.
    ASSERT_TRUE(Log().WaitCount(logtext::kTimerStarted + std::to_string(id)));
    env.RemoveTimer(id);
    // The cancelled wait completes, logs its first line and does nothing else.
    ASSERT_TRUE(Log().WaitCount("ZelTimer:StaticTimerHandler: called for env="));
    // The log line comes from inside the completion; this job runs after it, which makes the count
    // final.
    ASSERT_TRUE(RunOnNet(env, [] {}));
    EXPECT_EQ(calls.load(), 0);
}

TEST_F(TimerTest, BothValuesNegativeFailsInitAndIsRemoved) {
    // The caller still gets an id, as the failure shows only later, in the log.
    const uint64_t id = env.CreateTimer(-1, -1, [](ZelTimer*) { return 0; });
    ASSERT_NE(id, 0u);
    EXPECT_TRUE(Log().WaitCount(logtext::kTimerRemoved + std::to_string(id) +
                                ", closed=1, removed=1"));
    EXPECT_EQ(Log().Count(logtext::kTimerStarted), 0);
}

TEST_F(TimerTest, ThrowingHandlerKeepsItsSchedule) {
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto third = std::make_shared<testsupport::Signal>();
    // The return type is spelled out because a body that only throws would be deduced as void.
    const uint64_t id = env.CreateTimer(0, 10, [calls, third](ZelTimer*) -> int {
        if (++*calls == 3) third->Notify();
        throw std::runtime_error("handler failed");
    });
    ASSERT_TRUE(third->Wait());
    EXPECT_TRUE(Log().WaitCount("ZelTimer:StaticTimerHandler: exception in timer handler", 3));
    env.RemoveTimer(id);
}
