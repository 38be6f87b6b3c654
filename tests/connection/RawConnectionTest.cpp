#include "ConnTestSupport.hpp"

#include <boost/weak_ptr.hpp>

#include <stdexcept>

using namespace conntest;

namespace {

// A raw connection whose protected I/O the tests drive; everything on the network thread.
class ProbeRaw : public ZelConnectionRaw {
public:
    ProbeRaw(ZelConnectionEnv* e, ZelConnectionParent* p) : ZelConnectionRaw(e, p) {}

    bool DoRead(MessageBuffer b) { return ReadStart(b); }
    bool DoWrite(MessageBuffer b) { return WriteStart(b); }

    std::vector<MessageBuffer> reads;  // network thread
    std::atomic<int> drains{0};
    bool drainResult = true;
    testsupport::Signal readDone;

protected:
    bool ReadHandler(MessageBuffer b) override {
        reads.push_back(b);
        readDone.Notify();
        return true;
    }
    bool WriteHandler() override {
        ++drains;
        return drainResult;
    }
};

class ProbeFactory : public ZelConnectionRawFactory {
public:
    boost::shared_ptr<ZelConnection> BuildConnection(ZelConnectionEnv* e, ZelConnectionParent* p) override {
        return BuildConnectionComplete(boost::shared_ptr<ZelConnectionRaw>(new ProbeRaw(e, p)));
    }
};

void ThrowingCloseHandler(ZelConnectionRaw*) {
    throw std::runtime_error("close handler failed");
}

class RawConnectionTest : public EnvTest {
protected:
    void SetUp() override {
        EnvTest::SetUp();
        uint16_t port = 0;
        ASSERT_NE(env.CreateListener(true, port, &factory,
                                     [this](ZelConnectionListener*, ZelConnection* c) {
                                         if (c == nullptr) return 0;
                                         conn = static_cast<ProbeRaw*>(c);
                                         conn->closeHandler = [this](ZelConnectionRaw*) { closes.Notify(); };
                                         accepted.Notify();
                                         return 1;
                                     }),
                  0u);
        ASSERT_TRUE(peer.Connect(port));
        ASSERT_TRUE(accepted.Wait());
    }

    ProbeFactory factory;
    ProbeRaw* conn = nullptr;  // owned by the listener; touched on the network thread
    testsupport::Signal accepted;
    testsupport::Signal closes;
    RawPeer peer;
};

}  // namespace

TEST_F(RawConnectionTest, QueuedWritesReachTheWireInOrderAndDrainOnce) {
    MessageBuffer a = Pattern(100000, 1);
    MessageBuffer b = Pattern(3, 2);
    MessageBuffer c = Pattern(70000, 3);
    ASSERT_TRUE(RunOnNet(env, [&] {
        EXPECT_TRUE(conn->DoWrite(a));
        EXPECT_TRUE(conn->DoWrite(b));
        EXPECT_TRUE(conn->DoWrite(c));
    }));
    // a is on the wire; b and c wait gathered into one write.
    EXPECT_EQ(Log().Count("pausing due to exisiting write, queuelen=1"), 2);
    EXPECT_EQ(Log().Count("pausing due to exisiting write, queuelen=2"), 0);
    std::vector<unsigned char> got;
    ASSERT_TRUE(peer.Receive(a->size() + b->size() + c->size(), got));
    std::vector<unsigned char> want(*a);
    want.insert(want.end(), b->begin(), b->end());
    want.insert(want.end(), c->begin(), c->end());
    EXPECT_TRUE(got == want);
    ASSERT_TRUE(Log().WaitCount("pausing due to empty queue"));
    ASSERT_TRUE(RunOnNet(env, [] {}));
    EXPECT_EQ(conn->drains.load(), 1);
}

TEST_F(RawConnectionTest, WriteHandlerRefusalClosesTheConnection) {
    ASSERT_TRUE(RunOnNet(env, [&] {
        conn->drainResult = false;
        conn->DoWrite(Pattern(10));
    }));
    EXPECT_TRUE(closes.Wait());
    EXPECT_TRUE(peer.WaitClosed());
}

TEST_F(RawConnectionTest, SecondReadIsRefusedAndTheFirstCompletes) {
    ASSERT_TRUE(RunOnNet(env, [&] {
        EXPECT_TRUE(conn->DoRead(Pattern(4)));
        EXPECT_FALSE(conn->DoRead(Pattern(4)));
    }));
    EXPECT_EQ(Log().Count("ZelConnectionRaw::ReadStart: conn="), 2);
    EXPECT_EQ(Log().Count(", illegal second read"), 1);
    ASSERT_TRUE(peer.Send({9, 8, 7, 6}));
    ASSERT_TRUE(conn->readDone.Wait());
    ASSERT_TRUE(RunOnNet(env, [&] {
        ASSERT_EQ(conn->reads.size(), 1u);
        EXPECT_EQ(*conn->reads[0], (std::vector<unsigned char>{9, 8, 7, 6}));
    }));
}

TEST_F(RawConnectionTest, EmptyReadCompletesAtOnceWithTheEmptyBuffer) {
    MessageBuffer empty(new std::vector<unsigned char>());
    ASSERT_TRUE(RunOnNet(env, [&] { EXPECT_TRUE(conn->DoRead(empty)); }));
    ASSERT_TRUE(conn->readDone.Wait());
    ASSERT_TRUE(RunOnNet(env, [&] { EXPECT_EQ(conn->reads.at(0), empty); }));
}

TEST_F(RawConnectionTest, CloseTwiceClosesOnce) {
    ASSERT_TRUE(RunOnNet(env, [&] {
        // A pending read keeps the object alive past its first close.
        ASSERT_TRUE(conn->DoRead(Pattern(4)));
        Log().Clear();
        conn->Close();
        conn->Close();
        // Counted here, before the aborted read's completion runs.
        EXPECT_EQ(Log().Count("ZelConnectionRaw::Close: closing with conn="), 2);
        EXPECT_EQ(Log().Count("ZelConnection:Close: conn="), 1);
        EXPECT_EQ(Log().Count(logtext::kListenerChildGone), 1);
    }));
    EXPECT_EQ(closes.Count(), 1);
    EXPECT_TRUE(peer.WaitClosed());
}

TEST_F(RawConnectionTest, ReadAndWriteAfterCloseAreRefused) {
    // A pending read keeps the object alive past its close.
    ASSERT_TRUE(RunOnNet(env, [&] {
        ASSERT_TRUE(conn->DoRead(Pattern(4)));
        conn->Close();
        EXPECT_FALSE(conn->DoRead(Pattern(4)));
        EXPECT_FALSE(conn->DoWrite(Pattern(4)));
    }));
    EXPECT_EQ(Log().Count("ZelConnectionRaw::ReadStart: conn="), 2);
    EXPECT_EQ(Log().Count(", refused on a closed connection"), 2);
    // The aborted read completes on the closed connection and changes nothing.
    ASSERT_TRUE(Log().WaitCount(logtext::kReadFailed));
    EXPECT_EQ(closes.Count(), 1);
}

TEST_F(RawConnectionTest, PeerHangupEndsTheReadWithEndOfStream) {
    ASSERT_TRUE(RunOnNet(env, [&] { conn->DoRead(Pattern(8)); }));
    peer.Close();
    ASSERT_TRUE(closes.Wait());
    // asio::error::eof is 2 in its own category.
    EXPECT_EQ(Log().Count(logtext::kReadFailed), 1);
    EXPECT_EQ(Log().Count(", err=2, closed=0"), 1);
    // The parent hears of it after the close handler.
    EXPECT_TRUE(Log().WaitCount(logtext::kListenerChildGone));
}

TEST_F(RawConnectionTest, ThrowingCloseHandlerStillFinishesTheClose) {
    ASSERT_TRUE(RunOnNet(env, [&] {
        conn->closeHandler = &ThrowingCloseHandler;
        conn->Close();
    }));
    EXPECT_EQ(Log().Count("ZelConnectionRaw::Close: exception in close handler"), 1);
    EXPECT_EQ(Log().Count(logtext::kListenerChildGone), 1);  // same job
    EXPECT_TRUE(peer.WaitClosed());
}

TEST_F(RawConnectionTest, WeakReferenceExpiresWhenTheConnectionHasGone) {
    boost::weak_ptr<ZelConnectionRaw> weak;
    ASSERT_TRUE(RunOnNet(env, [&] {
        weak = conn->GetWeakPtr();
        EXPECT_FALSE(weak.expired());
        conn->Close();
    }));
    ASSERT_TRUE(closes.Wait());
    EXPECT_TRUE(testsupport::WaitFor([&] {
        bool gone = false;
        RunOnNet(env, [&] { gone = weak.expired(); });
        return gone;
    }));
}

TEST_F(RawConnectionTest, NamesArePortsAndAddressesOfBothEnds) {
    ASSERT_TRUE(RunOnNet(env, [&] {
        EXPECT_EQ(std::string(conn->GetLocalName()).rfind("127.0.0.1:", 0), 0u);
        EXPECT_EQ(std::string(conn->GetRemoteName()), "127.0.0.1:" + std::to_string(conn->GetRemotePort()));
        EXPECT_NE(conn->GetLocalPort(), 0);
    }));
}

TEST(ConnectionFactory, BuiltConnectionOwnsItselfUntilClosed) {
    Log().Install();
    ZelConnectionBlockFactory factory;  // outlives the environment
    ZelConnectionEnv env;
    ASSERT_TRUE(env.Start());
    boost::weak_ptr<ZelConnection> weak;
    ASSERT_TRUE(RunOnNet(env, [&] {
        boost::shared_ptr<ZelConnection> c = factory.BuildConnection(&env, nullptr);
        ASSERT_TRUE(c);
        EXPECT_NE(dynamic_cast<ZelConnectionBlock*>(c.get()), nullptr);
        // Not connected, not probed.
        EXPECT_STREQ(c->GetLocalName(), "unknown");
        EXPECT_STREQ(c->GetRemoteName(), "unconnected");
        EXPECT_EQ(c->GetLocalPort(), 0);
        EXPECT_EQ(c->GetRemotePort(), 0);
        weak = c;
    }));
    ASSERT_TRUE(RunOnNet(env, [&] {
        boost::shared_ptr<ZelConnection> c = weak.lock();
        ASSERT_TRUE(c);  // its own reference
        c->Close();
    }));
    EXPECT_TRUE(weak.expired());
    env.Stop();
}
