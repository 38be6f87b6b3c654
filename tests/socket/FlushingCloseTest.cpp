// A close that waits for queued output must end even when the peer stops reading: a connection
// that writes no byte for the flush stall period is closed without flushing. A peer that reads,
// however slowly, still gets every byte.
#include "SocketTestSupport.hpp"

#include <thread>

using namespace sockettest;
using testsupport::RawAcceptor;
using testsupport::RawPeer;
using testsupport::TransportLog;
using testsupport::WaitFor;

namespace {

const int32_t kShortStallPeriod = 300;  // ms
// For the slow reader: well above its pauses and a loaded machine's scheduling gaps, and well
// below the time the whole transfer takes, so that the watch sees progress several times.
const int32_t kSlowReaderStallPeriod = 1000;  // ms
const size_t kMiB = 1024 * 1024;

// How the host ends a session that still has output queued.
enum class CloseBy { ServerClose, SessionClose, ClientRelease };

const char* NameOf(CloseBy by) {
    switch (by) {
    case CloseBy::ServerClose: return "ServerClose";
    case CloseBy::SessionClose: return "SessionClose";
    case CloseBy::ClientRelease: return "ClientRelease";
    }
    return "Unknown";
}
void PrintTo(CloseBy by, std::ostream* os) { *os << NameOf(by); }
std::string Name(const ::testing::TestParamInfo<CloseBy>& info) { return NameOf(info.param); }

class FlushingCloseTest : public ::testing::TestWithParam<CloseBy> {
protected:
    void SetUp() override {
        transport = SocketTransport::Create(2);
        ASSERT_TRUE(transport);
        watch.Watch(transport);
        InstallLog(*transport);
        events.Attach(*transport);
        transport->SetFlushStallPeriod(kShortStallPeriod);
    }
    void TearDown() override { EXPECT_TRUE(watch.Release(transport)) << "the transporter outlived its test"; }

    // Opens one session of the transporter with a raw peer on the other end: a server session
    // for a raw client, or a client session to a raw acceptor. Answers the session's id.
    uint64_t OpenSession(RawPeer& peer) {
        if (GetParam() == CloseBy::ClientRelease) {
            clientHandle = transport->ClientStart("127.0.0.1", acceptor.Port());
            EXPECT_TRUE(clientHandle);
            EXPECT_TRUE(acceptor.Accept(peer));
            EXPECT_TRUE(events.WaitCount(TransportEvent_SessionOpen, 1));
            return clientHandle ? clientHandle->GetID() : 0;
        }
        server = transport->ServerStart(0, true);
        EXPECT_TRUE(server);
        if (!server) return 0;
        EXPECT_TRUE(peer.Connect(server->GetPort()));
        EXPECT_TRUE(events.WaitCount(TransportEvent_SessionOpen, 1));
        return events.LastOpenedId();
    }

    void CloseWithOutputQueued(uint64_t id) {
        switch (GetParam()) {
        case CloseBy::ServerClose:
            server->Close();
            server.reset();
            break;
        case CloseBy::SessionClose:
            transport->SessionClose(id);
            break;
        case CloseBy::ClientRelease:
            clientHandle.reset();
            break;
        }
    }

    boost::shared_ptr<SocketTransport> transport;
    boost::shared_ptr<SocketTransport::Server> server;
    boost::shared_ptr<Session> clientHandle;
    RawAcceptor acceptor;
    Recorder events;
    testsupport::TransporterWatch watch;
};

// The probe that found the fault: 200 x 1 MiB queued to a peer that never reads, then closed.
TEST_P(FlushingCloseTest, PeerThatNeverReadsCannotHoldTheCloseOpen) {
    RawPeer peer;
    const uint64_t id = OpenSession(peer);
    ASSERT_NE(0u, id);
    const MessageBuffer block = Pattern(kMiB, 9);  // shared: 200 MiB queued, 1 MiB held
    for (int i = 0; i < 200; ++i) ASSERT_EQ(TransportError_Success, transport->SessionSendMessage(id, block));

    CloseWithOutputQueued(id);
    ASSERT_TRUE(TransportLog::WaitCount(logtext::kFlushStalled, 1)) << "the stalled close never gave up";
    EXPECT_TRUE(WaitFor([&] { return transport->GetSessionCount() == 0; }));
    EXPECT_TRUE(events.WaitCount(TransportEvent_SessionClose, 1));
    EXPECT_TRUE(peer.WaitClosed()) << "the peer's connection stayed open";
    EXPECT_EQ(1, events.Count(TransportEvent_SessionClose));
}

// Reads in small pieces with a pause after each, always well inside the stall period.
bool ReadSlowly(RawPeer& peer, size_t n, std::vector<unsigned char>& out) {
    out.clear();
    std::vector<unsigned char> piece;
    while (out.size() < n) {
        const size_t want = std::min<size_t>(64 * 1024, n - out.size());
        if (!peer.Receive(want, piece)) return false;
        out.insert(out.end(), piece.begin(), piece.end());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the peer's pace, not a wait
    }
    return true;
}

TEST_P(FlushingCloseTest, SlowButReadingPeerGetsEveryByteBeforeTheClose) {
    transport->SetFlushStallPeriod(kSlowReaderStallPeriod);
    RawPeer peer;
    const uint64_t id = OpenSession(peer);
    ASSERT_NE(0u, id);
    const int count = 8;
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(TransportError_Success, transport->SessionSendMessage(id, Pattern(kMiB + i, i)));
    }
    CloseWithOutputQueued(id);

    for (int i = 0; i < count; ++i) {
        std::vector<unsigned char> header, body;
        ASSERT_TRUE(peer.Receive(20, header)) << "frame " << i;
        uint64_t length = 0;
        for (int b = 12; b < 20; ++b) length = (length << 8) | header[b];
        ASSERT_EQ(kMiB + i, length) << "frame " << i;
        ASSERT_TRUE(ReadSlowly(peer, length, body)) << "frame " << i;
        ASSERT_EQ(*Pattern(kMiB + i, i), body) << "frame " << i;
    }
    EXPECT_TRUE(peer.WaitClosed());
    EXPECT_TRUE(WaitFor([&] { return transport->GetSessionCount() == 0; }));
    EXPECT_EQ(0, TransportLog::Count(logtext::kFlushStalled));
}

// The client handle released while the connector still waits for a server: the connection
// made later flushes, and is watched like one that existed at the close.
TEST(FlushingCloseBeforeConnect, StallsOnTheLaterConnectionEndTheClose) {
    boost::shared_ptr<SocketTransport> transport = SocketTransport::Create(2);
    ASSERT_TRUE(transport);
    testsupport::TransporterWatch watch;
    watch.Watch(transport);
    InstallLog(*transport);
    transport->SetFlushStallPeriod(kShortStallPeriod);
    const uint16_t port = testsupport::UnusedPort();
    boost::shared_ptr<Session> session = transport->ClientStart("127.0.0.1", port);
    ASSERT_TRUE(session);
    const MessageBuffer block = Pattern(kMiB, 3);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(TransportError_Success, session->SendMessage(block));
    session.reset();
    EXPECT_EQ(1u, transport->GetSessionCount());  // waits to flush

    RawAcceptor lateServer(port);  // the connector's next retry, within a second, reaches it
    ASSERT_TRUE(lateServer.Ok());
    RawPeer peer;
    ASSERT_TRUE(lateServer.Accept(peer));
    ASSERT_TRUE(TransportLog::WaitCount(logtext::kFlushStalled, 1)) << "the stalled close never gave up";
    EXPECT_TRUE(WaitFor([&] { return transport->GetSessionCount() == 0; }));
    EXPECT_TRUE(peer.WaitClosed());
    EXPECT_TRUE(watch.Release(transport));
}

INSTANTIATE_TEST_SUITE_P(Socket, FlushingCloseTest,
                         ::testing::Values(CloseBy::ServerClose, CloseBy::SessionClose, CloseBy::ClientRelease), Name);

}  // namespace
