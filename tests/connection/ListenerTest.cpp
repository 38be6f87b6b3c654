/*
 * Runs listeners created through the environment against raw peers on real sockets and checks how
 * they accept, reject, go idle, retire and close. The factory handed to Listen decides whether a
 * connection can be built and started, and AcceptScript then decides whether it is kept and
 * records what happened. Tests first wait on a signal or a log line and only then compare counts,
 * because the handlers run apart from the test body. Log texts are part of what is checked, so
 * rewording one in the library breaks tests here.
 */
#include "ConnTestSupport.hpp"

#include <stdexcept>

using namespace conntest;

namespace {

// Answers empty after a number of connections.
class LimitedFactory : public ZelConnectionBlockFactory {
public:
    // n is the number of connections built before the factory starts to answer empty; with 0 the
    // very first accept gets none.
    explicit LimitedFactory(int n) : left(n) {}
    boost::shared_ptr<ZelConnection> BuildConnection(ZelConnectionEnv* e, ZelConnectionParent* p) override {
        // The test looks at the value before the decrement. With n = 1 the first call sees 1 and
        // builds, the second sees 0 and returns empty, and later calls see negative values and
        // stay empty.
        if (left-- <= 0) return boost::shared_ptr<ZelConnection>();
        return ZelConnectionBlockFactory::BuildConnection(e, p);
    }
    std::atomic<int> left;
};

// A block connection that refuses to start.
class NoStartBlock : public ZelConnectionBlock {
public:
    using ZelConnectionBlock::ZelConnectionBlock;

protected:
    bool Start() override { return false; }
};

// Passes its block through BuildConnectionComplete like a normal build, so the failure appears
// only when the connection is started, not when it is built.
class NoStartFactory : public ZelConnectionRawFactory {
public:
    boost::shared_ptr<ZelConnection> BuildConnection(ZelConnectionEnv* e, ZelConnectionParent* p) override {
        return BuildConnectionComplete(boost::shared_ptr<ZelConnectionRaw>(new NoStartBlock(e, p)));
    }
};

// Records each call of an accept handler; answers by the scripted results in turn (1 after
// they run out).
struct AcceptScript {
    // Guards events, which the handlers append to while the test body reads it. Tests fill results
    // before they call Listen.
    std::mutex mutex;
    std::vector<int> results;
    std::vector<std::string> events;  // "conn <id>", "idle", "closed <id>"
    testsupport::Signal calls;
    testsupport::Signal closes;

    // The index of the event just recorded picks the result, so idle and closed events use up a
    // slot too. With results {0, 1}, the first connection is event 0 and gets 0; if its close is
    // recorded as event 1, the next connection is event 2, past the end, and gets the default 1.
    int Handle(ZelConnectionListener*, ZelConnection* c) {
        int answer = 1;
        {
            std::lock_guard<std::mutex> lock(mutex);
            events.push_back(c ? "conn " + std::to_string(c->GetID()) : std::string("idle"));
            const std::size_t n = events.size() - 1;
            if (n < results.size()) answer = results[n];
        }
        if (c != nullptr) {
            const uint32_t cid = c->GetID();
            // Installed before the answer is returned, so the close of a rejected connection is
            // recorded too. The id is captured by value, so the handler need not touch the
            // connection. The cast is unchecked: the factory in use must build ZelConnectionRaw
            // objects.
            static_cast<ZelConnectionRaw*>(c)->closeHandler = [this, cid](ZelConnectionRaw*) {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    events.push_back("closed " + std::to_string(cid));
                }
                // Notified after the event is stored and the lock released, so a test woken by
                // closes finds the "closed" entry in Events().
                closes.Notify();
            };
        }
        calls.Notify();
        return answer;
    }
    // Returns a copy taken under the lock, so the caller can walk it while handlers go on
    // appending.
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    // Counts the events that start with prefix; rfind with position 0 can match only at the start
    // of the string.
    int Count(const std::string& prefix) {
        std::lock_guard<std::mutex> lock(mutex);
        int n = 0;
        for (const auto& e : events)
            if (e.rfind(prefix, 0) == 0) ++n;
        return n;
    }
};

class ListenerTest : public EnvTest {
protected:
    // Port 0 asks for a free port, and the tests read the one chosen back from the port member.
    // The lambda keeps the bare pointer s, so the script must outlive the listener. The result is
    // 0 when no listener could be created.
    uint64_t Listen(ZelConnectionFactory* f, AcceptScript* s, bool localOnly = true) {
        port = 0;
        const uint64_t id = env.CreateListener(localOnly, port, f, [s](ZelConnectionListener* l, ZelConnection* c) {
            return s->Handle(l, c);
        });
        listenerId = id;
        return id;
    }

    // Members, so that they outlive the listeners that the environment's stop closes.
    ZelConnectionBlockFactory factory;
    LimitedFactory none{0};
    LimitedFactory one{1};
    NoStartFactory noStart;
    AcceptScript script;
    uint16_t port = 0;
    uint64_t listenerId = 0;
};

}  // namespace

// Pairs the localOnly flag with the address expected in the listener's name.
class ListenerNames : public ListenerTest, public ::testing::WithParamInterface<std::pair<bool, const char*>> {};

TEST_P(ListenerNames, BindsThePortAndNamesTheAddress) {
    ASSERT_NE(Listen(&factory, &script, GetParam().first), 0u);
    ASSERT_NE(port, 0);
    const std::string name = std::string(GetParam().second) + ":" + std::to_string(port);
    EXPECT_EQ(Log().Count("ZelConnectionListener:ctor: id=" + std::to_string(listenerId) + ", listen=\"" + name + "\""), 1);
    ASSERT_TRUE(Log().WaitCount("ZelConnectionListener:StartAccept: in progress to \"" + name + "\""));
    RawPeer peer;
    ASSERT_TRUE(peer.Connect(port));
    EXPECT_TRUE(script.calls.Wait());
}

INSTANTIATE_TEST_SUITE_P(LocalOnly, ListenerNames,
                         ::testing::Values(std::make_pair(true, "127.0.0.1"), std::make_pair(false, "0.0.0.0")),
                         [](const ::testing::TestParamInfo<std::pair<bool, const char*>>& p) {
                             return std::string(p.param.first ? "loopback" : "anyAddress");
                         });

TEST_F(ListenerTest, PortInUseFailsAndLeavesThePortArgument) {
    ASSERT_NE(Listen(&factory, &script), 0u);
    // A copy, so that the port passed in can be compared with the original after the failed call.
    uint16_t again = port;
    EXPECT_EQ(env.CreateListener(true, again, &factory, ZelAcceptHandler()), 0u);
    EXPECT_EQ(again, port);
    EXPECT_EQ(Log().Count("ZelConnectionEnv::CreateListener: exception creating listener (could not bind?)"), 1);
}

TEST_F(ListenerTest, RejectedConnectionIsClosedAtTheNextAcceptAndListeningGoesOn) {
    script.results = {0, 1};
    ASSERT_NE(Listen(&factory, &script), 0u);
    RawPeer first;
    ASSERT_TRUE(first.Connect(port));
    ASSERT_TRUE(script.calls.Wait());
    // Closed as the next accept starts, with the close handler the accept handler installed.
    ASSERT_TRUE(script.closes.Wait());
    EXPECT_TRUE(first.WaitClosed());
    EXPECT_EQ(Log().Count(logtext::kAcceptRejected), 1);
    RawPeer second;
    ASSERT_TRUE(second.Connect(port));
    ASSERT_TRUE(script.calls.WaitCount(2));
    ASSERT_TRUE(Log().WaitCount(logtext::kAccepted));
    // Still one close: the second connection was kept.
    EXPECT_EQ(script.closes.Count(), 1);
}

// An empty handler counts as a reject. Each peer waits for its own close before the next connects,
// so both rejects are logged by the final count.
TEST_F(ListenerTest, WithoutHandlerEveryConnectionIsRejected) {
    port = 0;
    ASSERT_NE(env.CreateListener(true, port, &factory, ZelAcceptHandler()), 0u);
    for (int i = 0; i < 2; ++i) {
        RawPeer peer;
        ASSERT_TRUE(peer.Connect(port));
        EXPECT_TRUE(peer.WaitClosed());
    }
    EXPECT_EQ(Log().Count(logtext::kAcceptRejected), 2);
}

TEST_F(ListenerTest, FactoryFailureOnTheFirstAcceptGoesIdleAndIsRemoved) {
    const uint64_t id = Listen(&none, &script);
    ASSERT_NE(id, 0u);
    // Removal comes last, after the idle notice, so waiting for it makes the event list below
    // final.
    ASSERT_TRUE(Log().WaitCount("ZelConnectionEnv::RemoveListenerExecute: end id=" + std::to_string(id) +
                                ", closed=1, removed=1"));
    EXPECT_EQ(script.Events(), (std::vector<std::string>{"idle"}));
    EXPECT_EQ(Log().Count("ZelConnectionListener:StartAccept: could not alloc new connection"), 1);
}

TEST_F(ListenerTest, IdleNoticeComesOnceAndTheChildrenStay) {
    ASSERT_NE(Listen(&one, &script), 0u);
    RawPeer peer;
    ASSERT_TRUE(peer.Connect(port));
    // The first call offers the connection; the second is the idle notice, sent when the factory
    // has nothing for the next accept.
    ASSERT_TRUE(script.calls.WaitCount(2));
    RawPeer waiting;  // sits in the backlog of the idle listener
    ASSERT_TRUE(waiting.Connect(port));
    // The empty task serves as a barrier: a wrong second notice or accept gets its chance to run
    // before the counts are checked.
    ASSERT_TRUE(RunOnNet(env, [] {}));
    EXPECT_EQ(script.Count("idle"), 1);
    EXPECT_EQ(script.Count("conn "), 1);
    EXPECT_EQ(script.closes.Count(), 0);  // the kept child lives on
}

TEST_F(ListenerTest, CloseClosesChildrenInAcceptanceOrder) {
    ASSERT_NE(Listen(&factory, &script), 0u);
    RawPeer peers[3];
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(peers[i].Connect(port));
        // Waiting for each handler call before the next connect fixes the acceptance order that
        // the close order is compared with.
        ASSERT_TRUE(script.calls.WaitCount(i + 1));
    }
    ASSERT_TRUE(Log().WaitCount(logtext::kAccepted, 3));
    env.RemoveListener(listenerId);
    ASSERT_TRUE(script.closes.WaitCount(3));
    auto ev = script.Events();
    ASSERT_EQ(ev.size(), 6u);
    // Events 0 to 2 are the accepts and 3 to 5 the closes. substr(5) drops "conn ", so "conn 7" at
    // index 0 requires "closed 7" at index 3.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ev[3 + i], "closed " + ev[i].substr(5));
    for (auto& p : peers) EXPECT_TRUE(p.WaitClosed());
    EXPECT_EQ(Log().Count(logtext::kListenerClosed), 1);
    EXPECT_EQ(Log().Count("children=3"), 1);
}

TEST_F(ListenerTest, ChildThatHangsUpLeavesTheListener) {
    ASSERT_NE(Listen(&factory, &script), 0u);
    {
        RawPeer peer;
        ASSERT_TRUE(peer.Connect(port));
        ASSERT_TRUE(Log().WaitCount(logtext::kAccepted));
    }
    // The peer hung up when it went out of scope above, so this close starts from the remote end
    // and not from the listener.
    ASSERT_TRUE(script.closes.Wait());
    EXPECT_TRUE(Log().WaitCount(logtext::kListenerChildGone));
    env.RemoveListener(listenerId);
    ASSERT_TRUE(Log().WaitCount("children=0"));
    EXPECT_EQ(Log().Count(logtext::kListenerClosed + std::to_string(listenerId) + ", count=1, name="), 1);
}

TEST_F(ListenerTest, ConnectionWhoseStartFailsIsRejected) {
    ASSERT_NE(Listen(&noStart, &script), 0u);
    RawPeer peer;
    ASSERT_TRUE(peer.Connect(port));
    // This signal comes from the close handler that Handle installs, so it also shows that the
    // accept handler was called for the connection before its start failed.
    ASSERT_TRUE(script.closes.Wait());
    EXPECT_TRUE(peer.WaitClosed());
    EXPECT_EQ(Log().Count(logtext::kAcceptRejected), 1);
}

TEST_F(ListenerTest, RetiredListenerKeepsItsChildrenAndGoesAfterThem) {
    ASSERT_NE(Listen(&factory, &script), 0u);
    RawPeer child;
    ASSERT_TRUE(child.Connect(port));
    ASSERT_TRUE(Log().WaitCount(logtext::kAccepted));
    env.RetireListener(listenerId);
    ASSERT_TRUE(Log().WaitCount("ZelConnectionListener:Retire: id=" + std::to_string(listenerId)));
    ASSERT_TRUE(RunOnNet(env, [] {}));
    // The port is released at once; the child stays open.
    RawPeer late;
    EXPECT_FALSE(late.Connect(port));
    EXPECT_EQ(script.closes.Count(), 0);
    // With a child still open, the retired listener must not be removed yet.
    EXPECT_EQ(Log().Count("ZelConnectionEnv::RemoveListenerExecute"), 0);
    EXPECT_EQ(script.Count("idle"), 0);
    // The last child's close removes the listener.
    child.Close();
    ASSERT_TRUE(script.closes.Wait());
    EXPECT_TRUE(Log().WaitCount("ZelConnectionEnv::RemoveListenerExecute: end id=" + std::to_string(listenerId) +
                                ", closed=1, removed=1"));
}

TEST_F(ListenerTest, StopStillClosesTheChildrenOfARetiredListener) {
    ASSERT_NE(Listen(&factory, &script), 0u);
    RawPeer child;
    ASSERT_TRUE(child.Connect(port));
    ASSERT_TRUE(Log().WaitCount(logtext::kAccepted));
    env.RetireListener(listenerId);
    ASSERT_TRUE(Log().WaitCount("ZelConnectionListener:Retire: id="));
    env.Stop();
    // Checked without a wait, so Stop must have closed the child by the time it returns.
    EXPECT_EQ(script.closes.Count(), 1);
    EXPECT_TRUE(child.WaitClosed());
}
