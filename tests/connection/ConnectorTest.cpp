/*
 * Runs a connector against loopback ports that refuse or accept, and checks how long it waits
 * between attempts, when it gives up and what it tells the connect handler. The delay rule is
 * first checked alone by a table of RetryDelay calls; the other tests go through the fixture's
 * Connect, which makes ConnectScript the handler. Results come back on two paths: the script's
 * counters and signals, and the captured log, whose texts and times stand for the connector's
 * inner steps. The connector works while the test thread goes on, so a test waits for a signal or
 * line before it counts.
 */
#include "ConnTestSupport.hpp"

#include <limits>
#include <stdexcept>

using namespace conntest;

namespace {

// Cuts toward zero: a wait of 19.9 ms gives 19, which matters where the result is held against a
// lower bound.
long long Ms(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Records the connect handler's calls; answers by the scripted results in turn (1 after).
struct ConnectScript {
    // Guards the counters and the reading of results. A test fills results before it creates the
    // connector, so that write needs no lock.
    std::mutex mutex;
    // Indexed by the number of real connections so far: {0, 1} rejects the first and keeps the
    // second. A null call uses up no entry.
    std::vector<int> results;
    int conns = 0;
    int nulls = 0;
    // Raised for both kinds of call, while nullCalls is raised only for calls without a
    // connection, so a test can wait for the notice of a failure alone.
    testsupport::Signal calls;
    testsupport::Signal nullCalls;

    int Handle(ZelConnectionConnector*, ZelConnection* c) {
        int answer = 1;
        {
            // The lock ends before the signals are raised, so a test woken by them finds the
            // counters up to date and the mutex free.
            std::lock_guard<std::mutex> lock(mutex);
            if (c == nullptr) {
                ++nulls;
            } else {
                // With results {0, 1} the third connection finds conns at 2, which is not below
                // the size, and the answer stays 1.
                if ((std::size_t)conns < results.size()) answer = results[conns];
                ++conns;
            }
        }
        if (c == nullptr) nullCalls.Notify();
        calls.Notify();
        return answer;
    }
    int Conns() {
        std::lock_guard<std::mutex> lock(mutex);
        return conns;
    }
    int Nulls() {
        std::lock_guard<std::mutex> lock(mutex);
        return nulls;
    }
};

class ConnectorTest : public EnvTest {
protected:
    // Returns the connector's id, or 0 if none was created. The handler may run as soon as the
    // connector exists, so the script has to be filled before this call. created is taken first,
    // so a time measured from it covers the connector's whole life.
    uint64_t Connect(const std::string& host, uint16_t port, int32_t delayInitial, int32_t retryMin,
                     int32_t retryMax, int32_t timeoutInitial, int32_t timeoutReconnect) {
        created = Clock::now();
        return env.CreateConnector(host, port, &factory,
                                   [this](ZelConnectionConnector* k, ZelConnection* c) { return script.Handle(k, c); },
                                   delayInitial, retryMin, retryMax, timeoutInitial, timeoutReconnect);
    }

    ZelConnectionBlockFactory factory;
    ConnectScript script;
    Clock::time_point created;
};

}  // namespace

// One row of the rule: errors counts the errors in a row, starting at 1, and delay is the expected
// wait in milliseconds. A negative delay means that no further attempt follows.
struct DelayCase {
    int32_t errors;
    int32_t retryMin;
    int32_t retryMax;
    int32_t delay;
};

class ConnectorRetryDelay : public ::testing::TestWithParam<DelayCase> {};

// For minimum 500 and cap 4000 the third error gives 500 * 2 * 2 = 2000, the fourth reaches 4000,
// and later ones stay there.
TEST_P(ConnectorRetryDelay, FollowsTheDoublingRule) {
    const DelayCase c = GetParam();
    EXPECT_EQ(ZelConnectionConnector::RetryDelay(c.errors, c.retryMin, c.retryMax), c.delay);
}

// The last rows sit at the edge of 32 bits. With minimum 1, error 31 gives 2 to the power of 30 =
// 1073741824, while error 32 would give 2147483648, one more than int32_t holds, and has to end at
// the cap.
INSTANTIATE_TEST_SUITE_P(
    Table, ConnectorRetryDelay,
    ::testing::Values(
        // delayRetryMin 500, delayRetryMax 4000.
        DelayCase{1, 500, 4000, 500}, DelayCase{2, 500, 4000, 1000}, DelayCase{3, 500, 4000, 2000},
        DelayCase{4, 500, 4000, 4000}, DelayCase{5, 500, 4000, 4000}, DelayCase{1000, 500, 4000, 4000},
        // The socket client's values.
        DelayCase{1, 1000, 1000, 1000}, DelayCase{7, 1000, 1000, 1000},
        // 0 retries at once; negative never retries.
        DelayCase{5, 0, 4000, 0}, DelayCase{1, -1, 4000, -1}, DelayCase{3, -5, 4000, -5},
        // Cap below the minimum: the first error still waits the minimum.
        DelayCase{1, 1000, 500, 1000}, DelayCase{2, 1000, 500, 500},
        // Negative cap: the second error gives up.
        DelayCase{1, 100, -1, 100}, DelayCase{2, 100, -1, -1},
        // The doubling of the second error leaves the 32-bit range.
        DelayCase{2, 1073741824, 2147483647, 2147483647}, DelayCase{1, 1073741824, 2147483647, 1073741824},
        DelayCase{std::numeric_limits<int32_t>::max(), 1, 2147483647, 2147483647},
        DelayCase{32, 1, 2147483647, 2147483647}, DelayCase{31, 1, 2147483647, 1073741824}),
    [](const ::testing::TestParamInfo<DelayCase>& p) {
        // A gtest name may hold no minus sign, so it is spelled out: {3, -5, 4000, -5} becomes
        // error3_minminus5_max4000. The delay is not part of the name, so two rows with the same
        // three inputs would clash.
        auto n = [](long long v) { return v < 0 ? "minus" + std::to_string(-v) : std::to_string(v); };
        return "error" + n(p.param.errors) + "_min" + n(p.param.retryMin) + "_max" + n(p.param.retryMax);
    });

TEST_F(ConnectorTest, RetriesWaitTheDoublingDelays) {
    ASSERT_NE(Connect("127.0.0.1", UnusedPort(), 0, 20, 80, -1, -1), 0u);
    ASSERT_TRUE(Log().WaitCount("ZelConnectionConnector:ScheduleAttempt: schedule retry with reason=2", 6));
    const int want[] = {20, 40, 80, 80, 80, 80};
    // One line for each error count: a count that started over would give 2 for errorCount=1 and 0
    // for a later one.
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(Log().Count("schedule retry with reason=2, errorCount=" + std::to_string(i + 1) +
                              ", delay=" + std::to_string(want[i])),
                  1);
    }
    // Each wait against the clock: from the line that armed it to the resolve it started. The
    // line is written just after the timer was armed, so the measured wait may be short of the
    // delay by that moment: one millisecond of slack.
    const auto armed = Log().Times("schedule retry with reason=2");
    const auto resolves = Log().Times("ZelConnectionConnector:StartResolve: in progress");
    ASSERT_GE(resolves.size(), 6u);
    // resolves[0] belongs to the first attempt, which had no retry wait before it, so the wait
    // armed by error i + 1 ends at resolves[i + 1]. Six resolves therefore give five waits.
    for (int i = 0; i < 5; ++i) {
        const long long waited = Ms(resolves[i + 1] - armed[i]);
        EXPECT_GE(waited, want[i] - 1) << "wait " << i + 1;
        EXPECT_LT(waited, want[i] + 250) << "wait " << i + 1;
    }
    EXPECT_EQ(script.Conns() + script.Nulls(), 0);
}

TEST_F(ConnectorTest, PeerThatAppearsLaterIsReached) {
    const uint16_t port = UnusedPort();
    ASSERT_NE(Connect("127.0.0.1", port, 0, 30, 30, -1, -1), 0u);
    // Three failures first, so that the success below comes out of running retries and not out of
    // the first attempt.
    ASSERT_TRUE(Log().WaitCount("ZelConnectionConnector:FinishConnect: connect failed with err=", 3));
    RawAcceptor acceptor(port);
    ASSERT_TRUE(acceptor.Ok());
    RawPeer peer;
    ASSERT_TRUE(acceptor.Accept(peer));
    ASSERT_TRUE(script.calls.Wait());
    ASSERT_TRUE(Log().WaitCount(logtext::kConnected));
    EXPECT_EQ(script.Conns(), 1);
    EXPECT_EQ(script.Nulls(), 0);
}

TEST_F(ConnectorTest, NegativeInitialDelayGoesIdleAtOnceWithoutNotice) {
    const uint64_t id = Connect("127.0.0.1", UnusedPort(), -1, 10, 10, -1, -1);
    ASSERT_TRUE(Log().WaitCount(logtext::kConnectorStarted + std::to_string(id)));
    EXPECT_EQ(Log().Count("ZelConnectionConnector:ScheduleAttempt: nothing scheduled, now going idle"), 1);
    // That no call comes can only be shown by waiting for one; calls covers both kinds.
    EXPECT_FALSE(script.calls.Wait(std::chrono::milliseconds(100)));
    EXPECT_EQ(Log().Count("StartResolve"), 0);
}

// The initial delay of 0 still allows one attempt. Its failure meets the timeout of 0, so the
// retry delay of 10 is not used and the handler gets its null call.
TEST_F(ConnectorTest, ZeroInitialTimeoutGivesUpAtTheFirstErrorWithNotice) {
    ASSERT_NE(Connect("127.0.0.1", UnusedPort(), 0, 10, 10, 0, -1), 0u);
    ASSERT_TRUE(script.nullCalls.Wait());
    EXPECT_EQ(Log().Count("ZelConnectionConnector:ScheduleAttempt: timeout set to 0, so failing"), 1);
    EXPECT_EQ(Log().Count(logtext::kConnectInProgress), 1);
    EXPECT_EQ(script.Nulls(), 1);
}

TEST_F(ConnectorTest, TimeLimitEndsTheRetriesWithOneNotice) {
    ASSERT_NE(Connect("127.0.0.1", UnusedPort(), 0, 40, 40, 150, -1), 0u);
    ASSERT_TRUE(script.nullCalls.Wait());
    const long long elapsed = Ms(Clock::now() - created);
    EXPECT_GE(elapsed, 150);
    // The limit is checked when an attempt has failed, so the notice may come a whole retry delay
    // after the 150 ms. That is the 40; the 400 is for a busy machine.
    EXPECT_LT(elapsed, 150 + 40 + 400);
    EXPECT_EQ(Log().Count("ZelConnectionConnector:ScheduleAttempt: went over the timeout limit (150), so failing"), 1);
    EXPECT_FALSE(script.nullCalls.WaitCount(2, std::chrono::milliseconds(100)));
    EXPECT_EQ(script.Conns(), 0);
}

class ConnectorBadHost : public ConnectorTest, public ::testing::WithParamInterface<std::string> {};

// A host that cannot be resolved to a usable address is not retried, although both timeouts are -1
// and a retry delay is set. Port 4000 is not contacted, since no connect starts.
TEST_P(ConnectorBadHost, GivesUpAtOnceWithNotice) {
    ASSERT_NE(Connect(GetParam(), 4000, 0, 10, 10, -1, -1), 0u);
    ASSERT_TRUE(script.nullCalls.Wait());
    EXPECT_EQ(Log().Count("ZelConnectionConnector:ScheduleAttempt: grave error, so failing"), 1);
    EXPECT_EQ(Log().Count("ZelConnectionConnector:StartResolve: in progress"), 1);
    EXPECT_EQ(Log().Count("ZelConnectionConnector:StartConnect"), 0);
    // The text stops before the cause, so it matches both a resolver error and a result without
    // usable addresses.
    EXPECT_EQ(Log().Count("ZelConnectionConnector:FinishResolve: resolve failed"), 1);
}

// A label longer than 63 characters fails inside the resolver without asking any server.
INSTANTIATE_TEST_SUITE_P(Hosts, ConnectorBadHost,
                         ::testing::Values(std::string(70, 'a') + ".invalid", std::string("::1")),
                         [](const ::testing::TestParamInfo<std::string>& p) {
                             // The values cannot serve as names themselves, because gtest allows
                             // neither colons nor dots there.
                             return std::string(p.param == "::1" ? "ipv6Only" : "unresolvable");
                         });

TEST_F(ConnectorTest, IPv6OnlyHostSkipsItsAddresses) {
    ASSERT_NE(Connect("::1", 4000, 0, 10, 10, -1, -1), 0u);
    ASSERT_TRUE(script.nullCalls.Wait());
    // With no usable IPv6 configuration the resolver itself may refuse the name.
    if (Log().Count("resolve failed due to no usable addresses") == 1) {
        EXPECT_EQ(Log().Count("skipping unused resolved address=\"::1:4000\""), 1);
    } else {
        EXPECT_EQ(Log().Count("ZelConnectionConnector:FinishResolve: resolve failed with err="), 1);
    }
}

// Once a connection was kept, its loss is judged by the reconnect timeout of 0 and no longer by
// the initial 180000, so no second attempt follows.
TEST_F(ConnectorTest, KeptConnectionThatIsLostIsNotMadeAgain) {
    RawAcceptor acceptor;
    ASSERT_NE(Connect("127.0.0.1", acceptor.Port(), 0, 1000, 1000, 180000, 0), 0u);
    RawPeer peer;
    ASSERT_TRUE(acceptor.Accept(peer));
    ASSERT_TRUE(Log().WaitCount(logtext::kConnected));
    peer.Close();
    ASSERT_TRUE(Log().WaitCount("ZelConnectionConnector:ScheduleAttempt: timeout set to 0, so failing"));
    ASSERT_TRUE(Log().WaitCount("ZelConnectionConnector:ScheduleAttempt: nothing scheduled, now going idle"));
    // The empty job runs after the handler in progress has ended, so the counts below are not
    // taken in its middle.
    ASSERT_TRUE(RunOnNet(env, [] {}));
    EXPECT_EQ(script.Conns(), 1);
    EXPECT_EQ(script.Nulls(), 0);  // the handler has seen this connection: nothing owed
    EXPECT_EQ(Log().Count(logtext::kConnectInProgress), 1);
}

// The script's 0 closes the first connection and counts as error 1, which arms the usual wait of
// 30; the 1 keeps the second.
TEST_F(ConnectorTest, RejectedConnectionCountsAsAnErrorAndIsRetried) {
    RawAcceptor acceptor;
    script.results = {0, 1};
    ASSERT_NE(Connect("127.0.0.1", acceptor.Port(), 0, 30, 30, -1, -1), 0u);
    RawPeer first;
    RawPeer second;
    ASSERT_TRUE(acceptor.Accept(first));
    EXPECT_TRUE(first.WaitClosed());
    ASSERT_TRUE(acceptor.Accept(second));
    ASSERT_TRUE(Log().WaitCount(logtext::kConnected));
    EXPECT_EQ(Log().Count(logtext::kConnectRejected), 1);
    EXPECT_EQ(Log().Count("schedule retry with reason=2, errorCount=1, delay=30"), 1);
    EXPECT_EQ(script.Conns(), 2);
}

TEST_F(ConnectorTest, RemovedWhileWaitingNeverCallsTheHandler) {
    const uint64_t id = Connect("127.0.0.1", UnusedPort(), 100000, 10, 10, -1, -1);
    ASSERT_TRUE(Log().WaitCount(logtext::kConnectorStarted + std::to_string(id)));
    env.RemoveConnector(id);
    ASSERT_TRUE(Log().WaitCount("ZelConnectionEnv::RemoveConnectorExecute: end id=" + std::to_string(id) +
                                ", closed=1, removed=1"));
    // The connector's own handler still runs after the removal. Waiting for its line, and then for
    // an empty job, gives a wrong call to the script the time to show up in the counts.
    ASSERT_TRUE(Log().WaitCount("ZelConnectionConnector:StaticConnectHandler: called for env="));
    ASSERT_TRUE(RunOnNet(env, [] {}));
    EXPECT_EQ(script.Conns() + script.Nulls(), 0);
}

// The id is handed out before Init has run, so a non-zero answer does not mean that the connector
// works. The failure shows only in the removal line; the handler is not told.
TEST_F(ConnectorTest, EmptyHostFailsInitAndIsRemoved) {
    const uint64_t id = Connect("", 4000, 0, 10, 10, -1, -1);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(Log().WaitCount("ZelConnectionEnv::RemoveConnectorExecute: end id=" + std::to_string(id) +
                                ", closed=1, removed=1"));
    EXPECT_EQ(script.Conns() + script.Nulls(), 0);
}
