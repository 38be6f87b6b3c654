#include "ConnTestSupport.hpp"

#include <boost/weak_ptr.hpp>

#include <sys/stat.h>

#include <stdexcept>
#include <thread>

using namespace conntest;

namespace {

// A raw connection whose protected I/O the tests drive; everything on the network thread.
class ProbeRaw : public ZelConnectionRaw {
public:
    ProbeRaw(ZelConnectionEnv* e, ZelConnectionParent* p) : ZelConnectionRaw(e, p) {}

    bool DoRead(MessageBuffer b) { return ReadStart(b); }
    bool DoWrite(MessageBuffer b) { return WriteStart(b); }
    int Fd() { return socket.native_handle(); }
    bool SetSendBuffer(int bytes) {
        boost::system::error_code ec;
        socket.set_option(boost::asio::socket_base::send_buffer_size(bytes), ec);
        return !ec;
    }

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
        ASSERT_TRUE(peer.Connect(port, PeerReceiveBuffer()));
        ASSERT_TRUE(accepted.Wait());
    }
    virtual int PeerReceiveBuffer() const { return 0; }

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

namespace {

// One open socket of this process, told apart from a later one that reuses its number.
struct SocketIdentity {
    int fd = -1;
    ino_t inode = 0;

    // Network thread, while the connection still holds the socket.
    static SocketIdentity Of(ProbeRaw* connection) {
        SocketIdentity id;
        struct stat st {};
        id.fd = connection->Fd();
        if (::fstat(id.fd, &st) == 0) id.inode = st.st_ino;
        return id;
    }
    // On the thread that closes it, or after that thread has been joined or heard from.
    bool Gone() const {
        struct stat st {};
        return ::fstat(fd, &st) != 0 || st.st_ino != inode;
    }
    // Waits until the network thread, which closes it, finds it gone.
    bool WaitGone(ZelConnectionEnv& env) const {
        return testsupport::WaitFor([&] {
            bool gone = false;
            RunOnNet(env, [&] { gone = Gone(); });
            return gone;
        });
    }
};

// Sends to the other end without pause from a thread of its own until a send fails or Stop.
class Chatter {
public:
    explicit Chatter(int fd) : fd_(fd), thread_([this] { Run(); }) {}
    ~Chatter() { Stop(); }

    // Ends the peer's side, which also ends a send blocked on it, and joins.
    void Stop() {
        if (!thread_.joinable()) return;
        stop_.store(true);
        ::shutdown(fd_, SHUT_WR);
        thread_.join();
    }
    uint64_t Sent() const { return sent_.load(); }
    bool Ended() const { return ended_.load(); }

private:
    void Run() {
        const std::vector<unsigned char> chunk(4096, 0x5A);
        while (!stop_.load()) {
            const ssize_t k = ::send(fd_, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (k <= 0) break;
            sent_ += (uint64_t)k;
        }
        ended_.store(true);
    }

    const int fd_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ended_{false};
    std::atomic<uint64_t> sent_{0};
    std::thread thread_;
};

}  // namespace

// A peer that takes in little at a time, so that most of what our side writes still waits in
// our send buffer when the write queue has drained.
class SlowReaderTest : public RawConnectionTest {
protected:
    int PeerReceiveBuffer() const override { return 4096; }
};

// Our side writes, drains its queue and closes while the peer's input lies unread in our
// receive buffer. A plain close answers that with a reset, which throws away what our send
// buffer still holds; the peer gets part of it and then the reset.
TEST_F(SlowReaderTest, AFlushedCloseReachesAPeerThatKeepsSendingWholeAndThenEnds) {
    Chatter chatter(peer.Fd());
    ASSERT_TRUE(testsupport::WaitFor([&] { return chatter.Sent() >= 16384; }));
    MessageBuffer a = Pattern(128 * 1024, 1);
    MessageBuffer b = Pattern(128 * 1024, 2);
    SocketIdentity ours;
    ASSERT_TRUE(RunOnNet(env, [&] {
        ours = SocketIdentity::Of(conn);
        ASSERT_TRUE(conn->SetSendBuffer(1024 * 1024));
        EXPECT_TRUE(conn->DoWrite(a));
        EXPECT_TRUE(conn->DoWrite(b));
    }));
    ASSERT_TRUE(testsupport::WaitFor([&] { return conn->drains.load() == 1; }));
    ASSERT_TRUE(RunOnNet(env, [&] { conn->Close(); }));
    EXPECT_EQ(closes.Count(), 1);

    std::vector<unsigned char> got;
    EXPECT_EQ(peer.ReceiveToEnd(got), 0) << "the peer saw no orderly end of our side";
    std::vector<unsigned char> want(*a);
    want.insert(want.end(), b->begin(), b->end());
    EXPECT_TRUE(got == want) << got.size() << " of " << want.size() << " bytes arrived";

    // The peer's end releases our socket.
    chatter.Stop();
    EXPECT_TRUE(ours.WaitGone(env));
    EXPECT_TRUE(Log().WaitCount("ZelConnectionLinger::StaticReadHandler: id="));
}

struct PeerThatNeverEnds {
    const char* name;
    bool keepsSending;
};

class LingerPeriodTest : public RawConnectionTest, public ::testing::WithParamInterface<PeerThatNeverEnds> {};

// A peer that never ends its side, silent or sending without pause, holds our socket no
// longer than the linger period.
TEST_P(LingerPeriodTest, APeerThatNeverEndsItsSideHoldsTheSocketNoLongerThanThePeriod) {
    const std::chrono::milliseconds period(300);
    env.SetLingerPeriod((int32_t)period.count());
    std::unique_ptr<Chatter> chatter;
    if (GetParam().keepsSending) {
        chatter.reset(new Chatter(peer.Fd()));
        ASSERT_TRUE(testsupport::WaitFor([&] { return chatter->Sent() >= 16384; }));
    }
    SocketIdentity ours;
    const Clock::time_point closed = Clock::now();
    ASSERT_TRUE(RunOnNet(env, [&] {
        ours = SocketIdentity::Of(conn);
        conn->Close();
    }));
    ASSERT_TRUE(ours.WaitGone(env));
    EXPECT_GE(Clock::now() - closed, period);
    EXPECT_EQ(Log().Count("ZelConnectionLinger::StaticTimeout: id="), 1);
    if (chatter) {
        // Its sends now meet a closed socket.
        EXPECT_TRUE(testsupport::WaitFor([&] { return chatter->Ended(); }));
    } else {
        std::vector<unsigned char> got;
        EXPECT_EQ(peer.ReceiveToEnd(got), 0);
        EXPECT_TRUE(got.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Peers, LingerPeriodTest,
                         ::testing::Values(PeerThatNeverEnds{"Silent", false}, PeerThatNeverEnds{"Sending", true}),
                         [](const ::testing::TestParamInfo<PeerThatNeverEnds>& param_info) { return param_info.param.name; });

// Nothing that lingers outlives a stop, and the environment starts again after it.
TEST_F(RawConnectionTest, StopClosesALingeringSocketAtOnce) {
    env.SetLingerPeriod(600000);
    SocketIdentity ours;
    ASSERT_TRUE(RunOnNet(env, [&] {
        ours = SocketIdentity::Of(conn);
        conn->Close();
    }));
    EXPECT_EQ(Log().Count("ZelConnectionLinger::Begin: id="), 1);
    EXPECT_FALSE(ours.Gone());
    env.Stop();
    EXPECT_TRUE(ours.Gone());
    EXPECT_EQ(Log().Count("closing 1 lingering sockets"), 1);
    EXPECT_TRUE(env.Start());
}

struct PeerEnd {
    const char* name;
    bool reset;
};

class PeerEndTest : public RawConnectionTest, public ::testing::WithParamInterface<PeerEnd> {};

// After the peer's end or reset there is nothing to wait for: the close releases the socket.
TEST_P(PeerEndTest, AClosePromptedByThePeersEndReleasesTheSocketAtOnce) {
    SocketIdentity ours;
    ASSERT_TRUE(RunOnNet(env, [&] {
        ours = SocketIdentity::Of(conn);
        EXPECT_TRUE(conn->DoRead(Pattern(8)));
    }));
    if (GetParam().reset) {
        linger abort{1, 0};
        ASSERT_EQ(::setsockopt(peer.Fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
        peer.Close();
    } else {
        peer.ShutdownSend();  // the peer's socket itself stays open
    }
    ASSERT_TRUE(closes.Wait());
    ASSERT_TRUE(RunOnNet(env, [] {}));  // the rest of the close, in the same job
    EXPECT_TRUE(ours.Gone());
    EXPECT_EQ(Log().Count("ZelConnectionLinger::Begin: id="), 0);
}

INSTANTIATE_TEST_SUITE_P(Ends, PeerEndTest,
                         ::testing::Values(PeerEnd{"Orderly", false}, PeerEnd{"Reset", true}),
                         [](const ::testing::TestParamInfo<PeerEnd>& param_info) { return param_info.param.name; });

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
