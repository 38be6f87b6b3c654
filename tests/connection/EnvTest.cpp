/*
 * Tests the environment itself: its log function, its id counter, its job queue, and starting and
 * stopping it from the host's thread as well as from the network thread. Timers set to 100000 ms
 * serve as objects that stay in their table without firing during a test. Creating and removing
 * return before the network thread has done its share, so the tests wait for a log line before
 * they rely on it, and compare line positions to learn the order of closing. The log is shared by
 * the tests, and each begins with Install, which also empties it.
 */
#include "ConnTestSupport.hpp"

#include <memory>
#include <thread>

using namespace conntest;

namespace {

// Reaches the counter to test its wrap without drawing four billion ids.
class CounterEnv : public ZelConnectionEnv {
public:
    // Sets the id drawn last, not the next one: after 0xFFFFFFFE the next object gets 0xFFFFFFFF.
    void SetCounter(uint32_t v) { connIdCounter = v; }
};

int Noop(ZelTimer*) {
    return 0;
}

}  // namespace

// A line keeps at most 4095 characters, so 905 of the 5000 are lost. The short line after it has
// to come out whole, with nothing left over from the long one.
TEST(ConnectionLog, CutsLongLinesAndStaysSilentWithoutLogger) {
    Log().Install();
    const std::string longText(5000, 'x');
    ZelConnectionLog("%s", longText.c_str());
    ZelConnectionLog("value=%d", 7);
    auto lines = Log().Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, std::string(4095, 'x'));
    EXPECT_EQ(lines[1].text, "value=7");

    // A null logger turns logging off: the next call has to return without a logger to write to.
    // The Install after it starts again from an empty list.
    ZelConnectionEnv::SetLogger(nullptr);
    ZelConnectionLog("dropped %d", 1);
    Log().Install();
    EXPECT_EQ(Log().Lines().size(), 0u);
}

// An environment that was not started refuses by its return values, false and 0, and gives the
// same reason as one that is stopping. Stop may be called on it too and reports running=0.
TEST(ConnectionEnv, OperationsBeforeStartAreRefused) {
    Log().Install();
    ZelConnectionEnv env;
    bool ran = false;
    EXPECT_FALSE(env.Dispatch([&ran] { ran = true; }));
    EXPECT_EQ(env.CreateTimer(0, -1, &Noop), 0u);
    EXPECT_EQ(Log().Count("ZelConnectionEnv::CreateTimer: could not create: env stopping"), 1);
    env.Stop();
    EXPECT_EQ(Log().Count("ZelConnectionEnv:Stop: running=0"), 1);
    // Checked after Stop, so that a job which was kept and run late would be noticed as well.
    EXPECT_FALSE(ran);
}

// The kinds share one counter: the timer gets 1, the listener 2, the connection it prepares 3 and
// the connector 4.
TEST(ConnectionEnv, IdsStartAtOneAndFollowCreationAcrossKinds) {
    Log().Install();
    ZelConnectionBlockFactory factory;  // outlives the environment
    ZelConnectionEnv env;
    ASSERT_TRUE(env.Start());
    uint16_t port = 0;
    EXPECT_EQ(env.CreateTimer(100000, -1, &Noop), 1u);
    EXPECT_EQ(env.CreateListener(true, port, &factory, ZelAcceptHandler()), 2u);
    // The listener's first connection is built by its Init.
    ASSERT_TRUE(Log().WaitCount("ZelConnection:ctor: id=3,"));
    // The wait above has to come first. The listener's connection draws its id on the network
    // thread, and without the wait this call could take 3 before it.
    EXPECT_EQ(env.CreateConnector("127.0.0.1", 1, &factory, ZelConnectHandler(), 100000, 0, 0, -1, -1), 4u);
    env.Stop();
}

// Ids go on after a restart, so an old id kept by the host cannot hit an object created later.
TEST(ConnectionEnv, StartStopStartContinuesIdsWithEmptyTables) {
    Log().Install();
    ZelConnectionEnv env;
    ASSERT_TRUE(env.Start());
    ASSERT_TRUE(env.Start());  // already running: true, nothing logged
    EXPECT_EQ(Log().Count("ZelConnectionEnv: Start: success=1"), 1);
    const uint64_t first = env.CreateTimer(100000, -1, &Noop);
    ASSERT_NE(first, 0u);
    env.Stop();
    EXPECT_EQ(Log().Count("ZelConnectionEnv: joined and stopped"), 1);
    EXPECT_FALSE(env.Dispatch([] {}));

    ASSERT_TRUE(env.Start());
    const uint64_t second = env.CreateTimer(100000, -1, &Noop);
    EXPECT_EQ(second, first + 1);
    env.RemoveTimer(first);  // cleared by the first Stop
    ASSERT_TRUE(Log().WaitCount(logtext::kTimerRemoved + std::to_string(first) +
                                ", closed=0, removed=0"))
        << Log().Dump();
    env.RemoveTimer(second);
    // The first removal finds the timer and reports closed=1, removed=1; the second finds nothing
    // and reports zeros. Removing twice is allowed and changes nothing.
    env.RemoveTimer(second);
    ASSERT_TRUE(Log().WaitCount(logtext::kTimerRemoved + std::to_string(second) +
                                ", closed=1, removed=1"));
    ASSERT_TRUE(Log().WaitCount(logtext::kTimerRemoved + std::to_string(second) +
                                ", closed=0, removed=0"));
    env.Stop();
}

// The outer job queues 1 and 2. Job 1 then queues 3 behind 2 and goes on itself, which gives 1, 2,
// 3; a Dispatch that ran its job in place would put 3 before 1.
TEST(ConnectionEnv, DispatchRunsJobsInOrderAfterTheCurrentHandler) {
    Log().Install();
    ZelConnectionEnv env;
    ASSERT_TRUE(env.Start());
    // Needs no lock: only jobs on the network thread write it, and the test reads it after job 3,
    // the last of them, has signalled.
    std::vector<int> order;
    testsupport::Signal done;
    // Jobs 1 and 2 are queued together from the network thread, so that job 1 cannot run, and
    // queue job 3, before job 2 is queued.
    ASSERT_TRUE(env.Dispatch([&] {
        EXPECT_TRUE(env.IsNetworkThread());
        EXPECT_TRUE(env.Dispatch([&] {
            EXPECT_TRUE(env.Dispatch([&] {
                order.push_back(3);
                done.Notify();
            }));
            order.push_back(1);
        }));
        EXPECT_TRUE(env.Dispatch([&] { order.push_back(2); }));
    }));
    ASSERT_TRUE(done.Wait());
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(env.IsNetworkThread());
    env.Stop();
    bool ran = false;
    EXPECT_FALSE(env.Dispatch([&ran] { ran = true; }));
    EXPECT_FALSE(ran);
}

// The exception leaves the loop, not the thread. The loop is entered again, so a job queued behind
// the failed one still runs.
TEST(ConnectionEnv, ThrowingJobIsLoggedAndTheLoopRunsOn) {
    Log().Install();
    ZelConnectionEnv env;
    ASSERT_TRUE(env.Start());
    ASSERT_TRUE(env.Dispatch([] { throw std::runtime_error("job failed"); }));
    testsupport::Signal after;
    ASSERT_TRUE(env.Dispatch([&after] { after.Notify(); }));
    ASSERT_TRUE(after.Wait());
    // Counted before Stop, so that the end of the loop at the stop is not mixed in.
    EXPECT_EQ(Log().Count("ZelConnectionEnv: left asio loop with exception"), 1);
    EXPECT_EQ(Log().Count("ZelConnectionEnv: left asio loop with result=0"), 1);
    env.Stop();
}

// The objects are created as timer, connector, listeners, so t1 is the lowest id and l2 the
// highest. Closing by id alone would therefore start with the timer and fail here; id order holds
// only within a kind.
TEST(ConnectionEnv, StopClosesListenersThenConnectorsThenTimersInIdOrder) {
    Log().Install();
    ZelConnectionBlockFactory factory;  // outlives the environment
    ZelConnectionEnv env;
    ASSERT_TRUE(env.Start());
    uint16_t p1 = 0;
    uint16_t p2 = 0;
    const uint64_t t1 = env.CreateTimer(100000, -1, &Noop);
    const uint64_t c1 = env.CreateConnector("127.0.0.1", 1, &factory, ZelConnectHandler(), 100000, 0, 0, -1, -1);
    const uint64_t l1 = env.CreateListener(true, p1, &factory, ZelAcceptHandler());
    const uint64_t l2 = env.CreateListener(true, p2, &factory, ZelAcceptHandler());
    ASSERT_TRUE(Log().WaitCount("ZelConnectionEnv::InitListenerExecute: end id=" + std::to_string(l2)));
    ASSERT_TRUE(Log().WaitCount(logtext::kConnectorStarted + std::to_string(c1)));
    env.Stop();
    EXPECT_EQ(Log().Count("ZelConnectionEnv:CloseAllExecute: closing out 2 listeners, 1 connectors, 1 timers"), 1);
    // The comma after the id keeps a short id from matching a longer one that begins with the same
    // digits.
    const int a = Log().IndexOf(logtext::kListenerClosed + std::to_string(l1) + ",");
    const int b = Log().IndexOf(logtext::kListenerClosed + std::to_string(l2) + ",");
    const int c = Log().IndexOf(logtext::kConnectorClosed + std::to_string(c1) + ",");
    const int d = Log().IndexOf(logtext::kTimerClosed + std::to_string(t1) + ",");
    // A missing line gives a negative index, which would pass as lower than b. Checking a is
    // enough, as the comparisons below then force the others above it.
    ASSERT_GE(a, 0);
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_LT(c, d);
    EXPECT_EQ(Log().Count(logtext::kListenerClosed), 2);
    EXPECT_EQ(Log().Count(logtext::kConnectorClosed), 1);
    EXPECT_EQ(Log().Count("ZelConnectionEnv: exiting main loop"), 1);
}

// A thread cannot join itself, so a Stop called from a job closes the objects, lets the loop end
// and leaves the join for later.
TEST(ConnectionEnv, StopOnTheNetworkThreadFinishesWithoutJoiningItself) {
    Log().Install();
    ZelConnectionEnv env;
    ASSERT_TRUE(env.Start());
    const uint64_t timer = env.CreateTimer(100000, -1, &Noop);
    ASSERT_TRUE(Log().WaitCount(logtext::kTimerStarted + std::to_string(timer)));
    ASSERT_TRUE(env.Dispatch([&env] { env.Stop(); }));
    ASSERT_TRUE(Log().WaitCount("ZelConnectionEnv: exiting main loop"));
    EXPECT_EQ(Log().Count(logtext::kTimerClosed + std::to_string(timer)), 1);
    // Refused already, although the thread has not been joined yet.
    EXPECT_FALSE(env.Dispatch([] {}));
    // The host's next Start joins the thread that stopped itself, and runs a new one.
    ASSERT_TRUE(env.Start());
    testsupport::Signal ran;
    ASSERT_TRUE(env.Dispatch([&ran] { ran.Notify(); }));
    EXPECT_TRUE(ran.Wait());
    env.Stop();
}

TEST(ConnectionEnv, DestroyedOnTheNetworkThreadClosesEverythingAndExits) {
    Log().Install();
    // On the heap, because a job deletes it while the test is still running.
    auto* env = new ZelConnectionEnv();
    ASSERT_TRUE(env->Start());
    ZelConnectionBlockFactory factory;
    uint16_t port = 0;
    const uint64_t listener = env->CreateListener(true, port, &factory, ZelAcceptHandler());
    const uint64_t timer = env->CreateTimer(0, 5, &Noop);
    ASSERT_TRUE(Log().WaitCount("ZelConnectionEnv::InitListenerExecute: end id=" + std::to_string(listener)));
    ASSERT_TRUE(Log().WaitCount(logtext::kTimerStarted + std::to_string(timer)));
    ASSERT_TRUE(env->Dispatch([env] { delete env; }));
    // The thread leaves the loop after the job and frees it; the last line tells it is done.
    ASSERT_TRUE(Log().WaitCount("ZelConnectionEnv: exiting main loop"));
    // Closed by the stop, before the thread left its loop; destroyed when it freed the loop.
    const int exited = Log().IndexOf("ZelConnectionEnv: exiting main loop");
    EXPECT_LT(Log().IndexOf(logtext::kListenerClosed + std::to_string(listener)), exited);
    EXPECT_LT(Log().IndexOf(logtext::kTimerClosed + std::to_string(timer)), exited);
    // Waited for at the end because factory is a local of this test: the listener was given its
    // address and has to be gone before the test returns.
    ASSERT_TRUE(Log().WaitCount("ZelConnectionListener:dtor: id=" + std::to_string(listener)));
    ASSERT_TRUE(Log().WaitCount("ZelTimer:dtor: id=" + std::to_string(timer)));
}

// One thread creates timers without pause while this one stops the environment. An id that was
// handed out must belong to a timer the stop has closed; none may enter the table after it was
// emptied.
TEST(ConnectionEnv, CreateRacingStopLeavesNoObjectInATable) {
    Log().Install();
    ZelConnectionEnv env;
    for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(env.Start());
        std::atomic<bool> go{true};
        std::vector<uint64_t> ids;
        std::thread creator([&] {
            while (go.load()) {
                const uint64_t id = env.CreateTimer(100000, -1, &Noop);
                if (id != 0) ids.push_back(id);
            }
        });
        ASSERT_TRUE(testsupport::WaitFor([&] { return Log().Count("ZelTimer:ctor") > 5; }));
        env.Stop();
        // Cleared only after Stop has returned, so creations fall before, during and after it. ids
        // belongs to the creator until the join.
        go = false;
        creator.join();
        // Whatever was created and answered with an id is gone with the stop.
        ASSERT_TRUE(env.Start());
        // Leaves only the removals below to be counted, and lets the next round's wait for
        // constructor lines start from zero.
        Log().Clear();
        for (uint64_t id : ids) env.RemoveTimer(id);
        ASSERT_TRUE(RunOnNet(env, [] {}));
        // A removal that finds its timer reports closed=1, removed=1, so a single such line would
        // mean a timer that outlived the stop.
        EXPECT_EQ(Log().Count(", closed=1, removed=1"), 0) << "round " << round;
        env.Stop();
    }
}

// 0 means failure to the caller and cannot be an id, so 0xFFFFFFFF is followed by 1.
TEST(ConnectionEnv, IdCounterSkipsZeroAndNeverReusesALiveId) {
    Log().Install();
    CounterEnv env;
    ASSERT_TRUE(env.Start());
    env.SetCounter(0xFFFFFFFEu);
    EXPECT_EQ(env.CreateTimer(100000, -1, &Noop), 0xFFFFFFFFull);
    EXPECT_EQ(env.CreateTimer(100000, -1, &Noop), 1u);
    // Set back while both timers still exist: the next draw is 0xFFFFFFFF again, and the creation
    // fails with 0 instead of going on to a free id.
    env.SetCounter(0xFFFFFFFEu);
    EXPECT_EQ(env.CreateTimer(100000, -1, &Noop), 0u);
    EXPECT_EQ(Log().Count("ZelConnectionEnv::CreateTimer: could not create: id=4294967295 still in use"), 1);
    env.Stop();
}
