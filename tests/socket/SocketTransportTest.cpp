/*
 * Drives SocketTransport over real loopback connections and checks what both ends observe: message
 * order, session events, refusals, retries, flow control and teardown. The fixture pairs a
 * listening transporter with a connecting one; messages leave through a Session, are recorded at
 * the receiver and, with Echo on, come back to the client's recorder. Events arrive from other
 * threads, so tests wait for a count or poll a condition before reading what was recorded.
 * Captured log lines are the evidence for steps such as refused connects and paused reads. Two
 * tests outside the fixture build their own transporters, to kill a server process and to sit out
 * the retry limit.
 */
#include "SocketTestSupport.hpp"

#include "ChildProcess.hpp"

#include <orucore/AsyncExecutor.hpp>

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <thread>

using namespace sockettest;
using testsupport::TransportLog;
using testsupport::UnusedPort;
using testsupport::WaitFor;

namespace {

// The log is installed through the server transporter alone, yet several tests wait for connect
// lines that the client causes, so they rely on both transporters writing to one logger.
class SocketTransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        server = SocketTransport::Create(2);
        client = SocketTransport::Create(2);
        ASSERT_TRUE(server && client);
        // Watched as soon as they exist, so that TearDown can tell whether anything kept a
        // transporter alive past its test.
        serverWatch.Watch(server);
        clientWatch.Watch(client);
        // Also clears the capture, so the log counts in a test start from zero.
        InstallLog(*server);
        // Attached to the transporters before any session exists, so the recorders also see the
        // open event and a close that comes very early.
        serverEvents.Attach(*server);
        clientEvents.Attach(*client);
    }
    // A callback that holds a transporter when the test lets go of it finishes the destruction
    // on another thread; the next test, or the process exit, must not overlap it.
    void TearDown() override {
        // ReleasingTheTransporterClosesEverySessionOnce has already released the client when it
        // gets here, so Release must also succeed for a transporter that is gone.
        EXPECT_TRUE(clientWatch.Release(client)) << "the client transporter outlived its test";
        EXPECT_TRUE(serverWatch.Release(server)) << "the server transporter outlived its test";
    }

    // Port 0 lets the system pick a free port, which tests read back with GetPort. A failed start
    // is recorded as a failure and comes back as an empty pointer.
    boost::shared_ptr<SocketTransport::Server> Listen(bool localOnly = true) {
        boost::shared_ptr<SocketTransport::Server> s = server->ServerStart(0, localOnly);
        EXPECT_TRUE(s);
        if (s) {
            EXPECT_NE(0, s->GetPort());
        }
        return s;
    }

    // TearDown ends both transporters while the recorders attached to them still exist; relying on
    // member destruction would reverse that, because members declared later are destroyed first.
    boost::shared_ptr<SocketTransport> server;
    boost::shared_ptr<SocketTransport> client;
    // These two see the events of every session of their transporter. A test that must tell
    // sessions apart attaches a further Recorder to each session.
    Recorder serverEvents;
    Recorder clientEvents;
    testsupport::TransporterWatch serverWatch;
    testsupport::TransporterWatch clientWatch;
};

TEST_F(SocketTransportTest, RoundTripKeepsOrderAndEventsOnBothSides) {
    auto listening = Listen();
    EXPECT_EQ(std::to_string(listening->GetPort()), listening->GetPortSpec());
    // Switched on before the client connects, so that the first message is echoed too.
    serverEvents.Echo(true);

    boost::shared_ptr<Session> session = client->ClientStart("127.0.0.1", listening->GetPort());
    ASSERT_TRUE(session);
    // The client's open listeners ran inside ClientStart.
    EXPECT_EQ(1, clientEvents.Count(TransportEvent_SessionOpen));

    const int n = 50;
    // Sizes run from 1 byte (i = 0) to 48854 bytes (i = 49, 1 + 49 * 997), and the seed changes
    // with i, so a swapped, cut or merged echo fails the comparison below.
    for (int i = 0; i < n; ++i) ASSERT_EQ(TransportError_Success, session->SendMessage(Pattern(1 + i * 997, i)));
    ASSERT_TRUE(clientEvents.WaitCount(TransportEvent_SessionRecvMessage, n));
    std::vector<MessageBuffer> echoes = clientEvents.Messages();
    ASSERT_EQ(size_t(n), echoes.size());
    for (int i = 0; i < n; ++i) EXPECT_EQ(*Pattern(1 + i * 997, i), *echoes[i]) << "echo " << i;

    // On the server the open event comes before the first message.
    std::vector<Recorder::Event> events = serverEvents.Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(TransportEvent_SessionOpen, events.front().kind);
    EXPECT_EQ(1u, listening->GetSessionCount());

    session->Close();
    ASSERT_TRUE(serverEvents.WaitCount(TransportEvent_SessionClose, 1));
    // Polled, because the close event can be seen before the session has left the tables of the
    // listener and the transporter.
    EXPECT_TRUE(WaitFor([&] { return listening->GetSessionCount() == 0 && server->GetSessionCount() == 0; }));
    // The side that called Close gets the close event as well, and only once.
    EXPECT_EQ(1, clientEvents.Count(TransportEvent_SessionClose));
}

TEST_F(SocketTransportTest, EmptyMessageIsRefusedAndTheRestFlows) {
    auto listening = Listen();
    boost::shared_ptr<Session> session = client->ClientStart("127.0.0.1", listening->GetPort());
    ASSERT_TRUE(session);
    EXPECT_EQ(TransportError_Success, session->SendMessage(Bytes("a")));
    EXPECT_EQ(TransportError_NoSession, session->SendMessage(Bytes("")));
    // A valid pointer with length 0 is refused like a null buffer on the next line. The answer is
    // NoSession although the session is open, so a caller cannot take that code as proof of a
    // close.
    EXPECT_EQ(TransportError_NoSession, session->SendMessageCopy(reinterpret_cast<const unsigned char*>("x"), 0));
    EXPECT_EQ(TransportError_NoSession, session->SendMessage(MessageBuffer()));
    // Sent after the refusals to show that they left nothing in the stream: the server must
    // receive exactly "a" and "b", and the session must stay open.
    EXPECT_EQ(TransportError_Success, session->SendMessage(Bytes("b")));
    ASSERT_TRUE(serverEvents.WaitCount(TransportEvent_SessionRecvMessage, 2));
    std::vector<MessageBuffer> got = serverEvents.Messages();
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ("a", Text(got[0]));
    EXPECT_EQ("b", Text(got[1]));
    EXPECT_FALSE(session->IsClosed());
}

TEST_F(SocketTransportTest, StartFailuresAnswerEmpty) {
    EXPECT_FALSE(client->ClientStart("", 4000));
    // A transporter cannot be built on a null executor; Create answers an empty pointer instead of
    // throwing.
    EXPECT_FALSE(SocketTransport::Create(boost::shared_ptr<orucore::threads::AsyncExecutor>()));
    EXPECT_EQ(0u, client->GetSessionCount());

    // A port already bound elsewhere cannot be bound again.
    auto first = Listen();
    const uint64_t servers = server->GetServerCount();
    // Tried from the other transporter while first still holds the port, so the bind itself has to
    // fail.
    EXPECT_FALSE(client->ServerStart(first->GetPort(), true));
    EXPECT_EQ(servers, server->GetServerCount());
}

TEST_F(SocketTransportTest, UnusableHostGivesUpAtOnce) {
    int closes = 0;
    // The first is an IPv6 literal, the second lies under .invalid, a domain reserved never to
    // resolve. Neither can be cured by retrying.
    for (const char* host : {"::1", "no-such-host.invalid"}) {
        ++closes;
        Recorder events;
        boost::shared_ptr<Session> session = client->ClientStart(host, 4000);
        // A bad host is not a start failure: ClientStart still hands out a session, and the
        // failure shows later as its close.
        ASSERT_TRUE(session) << host;
        events.Attach(*session);
        // Far less than the three minutes of retries.
        EXPECT_TRUE(WaitFor([&] { return session->IsClosed(); }, std::chrono::seconds(15))) << host;
        // Counted on the fixture's recorder, which was attached before the start; one attached to
        // the session afterwards could miss a quick close. It keeps its events between rounds,
        // hence 1 and then 2.
        EXPECT_TRUE(clientEvents.WaitCount(TransportEvent_SessionClose, closes)) << host;
    }
}

TEST_F(SocketTransportTest, MessagesSentBeforeTheServerExistsArriveAfterTheRetry) {
    const uint16_t port = UnusedPort();
    boost::shared_ptr<Session> session = client->ClientStart("127.0.0.1", port);
    ASSERT_TRUE(session);
    // Success here means queued: nothing listens on the port yet.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(TransportError_Success, session->SendMessage(Bytes("early" + std::to_string(i))));

    // Wait for two refused attempts, then start the server on that port.
    ASSERT_TRUE(TransportLog::WaitCount(logtext::kConnectFailed, 2));
    // Started from the server transporter, so the fixture's recorder gets the five messages
    // although the listener did not exist when they were sent.
    boost::shared_ptr<SocketTransport::Server> late = server->ServerStart(port, true);
    ASSERT_TRUE(late);
    ASSERT_TRUE(serverEvents.WaitCount(TransportEvent_SessionRecvMessage, 5));
    std::vector<MessageBuffer> got = serverEvents.Messages();
    for (int i = 0; i < 5; ++i) EXPECT_EQ("early" + std::to_string(i), Text(got[i]));

    // The retries were a second apart.
    std::vector<std::chrono::steady_clock::time_point> attempts =
        TransportLog::Times(logtext::kConnectInProgress);
    // Two refused attempts plus the one that got through make at least three.
    ASSERT_GE(attempts.size(), 3u);
    for (size_t i = 1; i < attempts.size(); ++i) {
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(attempts[i] - attempts[i - 1]).count();
        // The lower bound leaves 50 ms for timer and timestamp jitter around the one-second pause;
        // the upper one leaves room for a loaded machine.
        EXPECT_GE(gap, 950) << "attempt " << i;
        EXPECT_LE(gap, 3000) << "attempt " << i;
    }
}

TEST_F(SocketTransportTest, CloseFlushesEveryQueuedMessageBeforeTheServerSeesTheClose) {
    auto listening = Listen();
    boost::shared_ptr<Session> session = client->ClientStart("127.0.0.1", listening->GetPort());
    ASSERT_TRUE(session);
    const int n = 200;
    // 200 messages of 64 KiB make 12.5 MiB, so that much of it should still be queued when Close
    // is called.
    for (int i = 0; i < n; ++i) ASSERT_EQ(TransportError_Success, session->SendMessage(Pattern(64 * 1024, i)));
    session->Close();
    // The handle goes too, so the flush has to finish without the host holding the session.
    session.reset();

    ASSERT_TRUE(serverEvents.WaitCount(TransportEvent_SessionClose, 1, std::chrono::seconds(60)));
    std::vector<Recorder::Event> events = serverEvents.Events();
    int messages = 0;
    for (const Recorder::Event& e : events) {
        // Stops at the close event, so a message recorded after it would be missing from the count
        // and fail the final check.
        if (e.kind == TransportEvent_SessionClose) break;
        if (e.kind == TransportEvent_SessionRecvMessage) {
            // The running count doubles as the expected seed, which checks the order along with
            // the content.
            EXPECT_EQ(*Pattern(64 * 1024, messages), *e.message) << "message " << messages;
            ++messages;
        }
    }
    EXPECT_EQ(n, messages);
}

TEST_F(SocketTransportTest, AHostThatFallsBehindStopsTheReadsAndStillGetsEverythingInOrder) {
    auto listening = Listen();
    testsupport::Signal gate;
    listening->AddListenerMessage([&gate](boost::shared_ptr<Session>, MessageBuffer) {
        // Each message calls Wait, not just the first, so the signal has to stay set after Notify;
        // otherwise the remaining 4095 calls would each block. The limit keeps a failed test from
        // hanging.
        gate.Wait(std::chrono::seconds(60));  // the first message holds the listeners up
        return TransportError_Success;
    });
    boost::shared_ptr<Session> session = client->ClientStart("127.0.0.1", listening->GetPort());
    ASSERT_TRUE(session);
    const int n = 4096;  // 4 MiB, well past what a session queues before it stops reading
    for (int i = 0; i < n; ++i) ASSERT_EQ(TransportError_Success, session->SendMessage(Pattern(1024, i)));
    // The gate opens only once the pause is in the log. Opened earlier, the backlog could drain
    // without reads ever stopping, and the test would prove nothing.
    ASSERT_TRUE(testsupport::TransportLog::WaitCount("ZelConnectionMessage::PauseReading: conn=", 1,
                                                     std::chrono::seconds(60)));
    gate.Notify();
    ASSERT_TRUE(serverEvents.WaitCount(TransportEvent_SessionRecvMessage, n, std::chrono::seconds(60)));
    std::vector<MessageBuffer> got = serverEvents.Messages();
    ASSERT_EQ(size_t(n), got.size());
    // ASSERT rather than EXPECT, so that one shift in the order does not print thousands of
    // failures.
    for (int i = 0; i < n; ++i) ASSERT_EQ(*Pattern(1024, i), *got[i]) << "message " << i;
    EXPECT_TRUE(testsupport::TransportLog::Contains("ZelConnectionMessage::ResumeReading: conn="));
    session->Close();
    ASSERT_TRUE(serverEvents.WaitCount(TransportEvent_SessionClose, 1));
}

TEST_F(SocketTransportTest, ServerCloseClosesItsSessionsAndRefusesNewClients) {
    auto listening = Listen();
    boost::shared_ptr<Session> first = client->ClientStart("127.0.0.1", listening->GetPort());
    ASSERT_TRUE(first);
    ASSERT_TRUE(serverEvents.WaitCount(TransportEvent_SessionOpen, 1));
    // Kept from before the close, to aim the second client at the same port.
    const uint16_t port = listening->GetPort();

    listening->Close();
    // Checked without waiting: the closed state and the empty session table must hold as soon as
    // Close returns. Only the events and the peer's view may lag behind.
    EXPECT_TRUE(listening->IsClosed());
    EXPECT_EQ(0u, listening->GetSessionCount());
    ASSERT_TRUE(serverEvents.WaitCount(TransportEvent_SessionClose, 1));
    // The peer learns of the close.
    EXPECT_TRUE(WaitFor([&] { return first->IsClosed(); }));

    Recorder later;
    boost::shared_ptr<Session> second = client->ClientStart("127.0.0.1", port);
    ASSERT_TRUE(second);
    // ClientStart hands out a session even with nobody listening, so the refusal is read from the
    // log, and the server's open count must stay at 1.
    ASSERT_TRUE(TransportLog::WaitCount(logtext::kConnectFailed, 1));
    EXPECT_EQ(1, serverEvents.Count(TransportEvent_SessionOpen));
}

// An accept that completed just before the server closed still fills its connection's socket
// when its handler runs: the connection must outlive the close until then.
TEST_F(SocketTransportTest, ServerClosedWhileClientsKeepConnectingLeavesNothingBehind) {
    // The window between an accept completing and its handler running is narrow and depends on
    // timing, hence many rounds.
    for (int round = 0; round < 30; ++round) {
        boost::shared_ptr<SocketTransport::Server> listening = Listen();
        ASSERT_TRUE(listening);
        const uint16_t port = listening->GetPort();
        std::atomic<bool> stop(false);
        // Captures the round's locals by reference, so it must be joined before the round ends.
        std::thread connecting([&] {
            std::vector<std::unique_ptr<testsupport::RawPeer>> peers;
            // Ends on the flag, on the first failed connect once the listener is gone, or at 64
            // peers, which bounds the descriptors in use. The peers stay connected until the
            // thread ends.
            while (!stop && peers.size() < 64) {
                peers.emplace_back(new testsupport::RawPeer());
                if (!peers.back()->Connect(port)) break;
            }
        });
        // No pause before it, so the close runs against connects that are starting, under way or
        // just accepted.
        listening->Close();
        stop = true;
        connecting.join();
        EXPECT_TRUE(WaitFor([&] { return server->GetSessionCount() == 0; })) << "round " << round;
    }
}

// A read that exactly filled the read buffer, on a frame boundary, then silence: the idle
// connection waits holding no read buffer.
TEST_F(SocketTransportTest, AnIdleConnectionAfterAFullReadHoldsNoReadBuffer) {
    auto listening = Listen();
    testsupport::RawPeer peer;
    ASSERT_TRUE(peer.Connect(listening->GetPort()));
    ASSERT_TRUE(serverEvents.WaitCount(TransportEvent_SessionOpen, 1));
    std::vector<unsigned char> frames;
    for (int i = 0; i < 1024; ++i) {  // 1024 frames of 64 bytes: 65536 bytes
        // Bytes 12 to 19 hold the body length, highest byte first: 44 here. With the 20-byte
        // header that gives 64 bytes a frame, so 1024 frames end exactly at 65536.
        const unsigned char header[20] = {'Z', 'e', 'l', '!', 0, 0, 0, 20, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 44};
        frames.insert(frames.end(), header, header + sizeof header);
        frames.insert(frames.end(), 44, static_cast<unsigned char>(i));
    }
    // A raw peer sends all frames as one block, which gives the server the chance to fill its
    // buffer in a single read.
    ASSERT_TRUE(peer.Send(frames));
    ASSERT_TRUE(serverEvents.WaitCount(TransportEvent_SessionRecvMessage, 1024));
    // Keeps the last matching line of the log. Only one connection exists in this test, so that
    // line describes its most recent read.
    const auto lastReadStart = [] {
        std::string last;
        for (const std::string& t : TransportLog::Texts())
            if (t.find("ZelConnectionRaw::ReadSomeStart:") != std::string::npos) last = t;
        return last;
    };
    // Polled, because the read that waits for more data may start after the last message was
    // delivered. The length of 0 in its log line shows that no buffer was handed to it.
    EXPECT_TRUE(WaitFor([&] { return lastReadStart().find("len=0") != std::string::npos; })) << lastReadStart();
}

TEST_F(SocketTransportTest, SessionCloseOnTheServerClosesTheClientSession) {
    auto listening = Listen();
    boost::shared_ptr<Session> session = client->ClientStart("127.0.0.1", listening->GetPort());
    ASSERT_TRUE(session);
    ASSERT_TRUE(serverEvents.WaitCount(TransportEvent_SessionOpen, 1));
    // Only the open event gives the test the server's id for the session, so the wait above has to
    // come first.
    const uint64_t serverSide = serverEvents.LastOpenedId();

    server->SessionClose(serverSide);
    EXPECT_TRUE(WaitFor([&] { return session->IsClosed(); }));
    EXPECT_TRUE(clientEvents.WaitCount(TransportEvent_SessionClose, 1));
    // The handle outlives the connection, and sending through it fails cleanly rather than
    // queueing for a reconnect.
    EXPECT_EQ(TransportError_NoSession, session->SendMessage(Bytes("late")));
}

TEST_F(SocketTransportTest, TwoClientsAreKeptApart) {
    auto listening = Listen();
    serverEvents.Echo(true);
    Recorder aEvents, bEvents;
    boost::shared_ptr<Session> a = client->ClientStart("127.0.0.1", listening->GetPort());
    boost::shared_ptr<Session> b = client->ClientStart("127.0.0.1", listening->GetPort());
    ASSERT_TRUE(a && b);
    // Attaching after the start loses no echo, since nothing has been sent yet.
    aEvents.Attach(*a);
    bEvents.Attach(*b);
    // The sends alternate between two sessions of one transporter to one listener, so a mix-up
    // would show as a wrong prefix or number.
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(TransportError_Success, a->SendMessage(Bytes("a" + std::to_string(i))));
        ASSERT_EQ(TransportError_Success, b->SendMessage(Bytes("b" + std::to_string(i))));
    }
    ASSERT_TRUE(aEvents.WaitCount(TransportEvent_SessionRecvMessage, 20));
    ASSERT_TRUE(bEvents.WaitCount(TransportEvent_SessionRecvMessage, 20));
    std::vector<MessageBuffer> fromA = aEvents.Messages(), fromB = bEvents.Messages();
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ("a" + std::to_string(i), Text(fromA[i]));
        EXPECT_EQ("b" + std::to_string(i), Text(fromB[i]));
    }
    EXPECT_EQ(2u, listening->GetSessionCount());
}

TEST_F(SocketTransportTest, LocalOnlyRefusesOtherLocalAddresses) {
    for (bool localOnly : {true, false}) {
        auto listening = Listen(localOnly);
        boost::shared_ptr<Session> session = client->ClientStart("127.0.0.2", listening->GetPort());
        ASSERT_TRUE(session);
        if (localOnly) {
            // Bound to 127.0.0.1 only: every attempt to 127.0.0.2 is refused.
            ASSERT_TRUE(TransportLog::WaitCount(logtext::kConnectFailed, 1));
            EXPECT_EQ(0u, listening->GetSessionCount());
        } else {
            EXPECT_TRUE(WaitFor([&] { return listening->GetSessionCount() == 1; }));
        }
        // In the local-only round the client has not connected and would go on retrying, so its
        // session is closed before the next round starts.
        session->Close();
        listening->Close();
    }
}

// The last reference to a transporter released inside its own listener (a callback-executor
// thread) and inside a connection callback (the network thread): neither may deadlock.
TEST_F(SocketTransportTest, LastReferenceReleasedOnItsOwnThreads) {
    auto listening = Listen();
    // Shared with the listener, so the flag stays valid for as long as either side needs it.
    auto released = std::make_shared<std::atomic<bool>>(false);
    // No pool kept: its last reference goes with the transporter, on one of these threads.
    testsupport::TransporterWatch end;
    {
        boost::shared_ptr<SocketTransport> own = SocketTransport::Create(1);
        ASSERT_TRUE(own);
        end.Watch(own, nullptr);
        // The listener belongs to the transporter and holds a reference back to it through holder.
        // Until holder is reset, that cycle keeps the transporter alive after own is gone.
        auto holder = std::make_shared<boost::shared_ptr<SocketTransport>>(own);
        own->AddListenerMessage([holder, released](boost::shared_ptr<Session>, MessageBuffer) {
            holder->reset();  // the host has let go already: this is the last reference
            *released = true;
            return TransportError_Success;
        });
        boost::shared_ptr<Session> s = own->ClientStart("127.0.0.1", listening->GetPort());
        ASSERT_TRUE(s);
        // The echo of "ping" is what makes the listener run, so it has to be on before the send.
        serverEvents.Echo(true);
        ASSERT_EQ(TransportError_Success, s->SendMessage(Bytes("ping")));
        own.reset();
        // Waits while s is still in scope, so a session handle exists when the listener lets go of
        // the transporter.
        EXPECT_TRUE(WaitFor([&] { return released->load(); }));
    }
    EXPECT_TRUE(serverEvents.WaitCount(TransportEvent_SessionClose, 1));
    // WaitEnd instead of Release, because the test has no pointer left to give up.
    EXPECT_TRUE(end.WaitEnd());
}

TEST_F(SocketTransportTest, ReleasingTheTransporterClosesEverySessionOnce) {
    auto listening = Listen();
    boost::shared_ptr<Session> a = client->ClientStart("127.0.0.1", listening->GetPort());
    boost::shared_ptr<Session> b = client->ClientStart("127.0.0.1", listening->GetPort());
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(serverEvents.WaitCount(TransportEvent_SessionOpen, 2));
    // A connection callback may hold the transporter for its call: the last reference, and
    // with it the close, can then be that callback's rather than this one.
    EXPECT_TRUE(clientWatch.Release(client));
    // Read without waiting: once Release has succeeded the transporter is gone, so the count is
    // final, one close for each session.
    EXPECT_EQ(2, clientEvents.Count(TransportEvent_SessionClose));
    // Session handles may outlive their transporter; they must answer as closed and refuse sends.
    EXPECT_TRUE(a->IsClosed());
    EXPECT_EQ(TransportError_NoSession, a->SendMessage(Bytes("x")));
    EXPECT_TRUE(serverEvents.WaitCount(TransportEvent_SessionClose, 2));
}

// Two processes: the server side runs in a child that is killed; the client's session closes
// and is not made again.
TEST(SocketTwoProcessTest, LostConnectionIsNotRemade) {
    // The same test body runs in both processes, and the environment variable picks the role. The
    // child takes this branch and never reaches the client part.
    if (testsupport::EnvValue("SOCKET_TEST_CHILD") == "server") {
        boost::shared_ptr<SocketTransport> t = SocketTransport::Create(1);
        Recorder events;
        events.Echo(true);
        events.Attach(*t);
        boost::shared_ptr<SocketTransport::Server> s = t->ServerStart(0, true);
        std::printf("port %u\n", (unsigned)s->GetPort());
        // Standard output to a pipe is fully buffered, so without the flush the parent would keep
        // waiting for the port.
        std::fflush(stdout);
        pause();  // killed by the parent
        return;
    }
    testsupport::ChildProcess child;
    // The name has to match this test's suite and name, or the child would not run the server
    // branch.
    ASSERT_TRUE(child.StartSelf("SocketTwoProcessTest.LostConnectionIsNotRemade", {"SOCKET_TEST_CHILD=server"}));
    std::string port;
    ASSERT_TRUE(child.ReadUntil("port ", port));

    boost::shared_ptr<SocketTransport> t = SocketTransport::Create(1);
    testsupport::TransporterWatch end;
    end.Watch(t);
    InstallLog(*t);
    Recorder events;
    boost::shared_ptr<Session> session = t->ClientStart("127.0.0.1", static_cast<uint16_t>(std::stoi(port)));
    ASSERT_TRUE(session);
    events.Attach(*session);
    ASSERT_EQ(TransportError_Success, session->SendMessage(Bytes("hello")));
    // The echo proves that the connection was up, so the kill below breaks an established session
    // rather than a pending connect.
    ASSERT_TRUE(events.WaitCount(TransportEvent_SessionRecvMessage, 1));

    // SIGKILL cannot be handled, so the child runs no closing code; the client learns of the loss
    // only from the connection itself.
    child.Kill(SIGKILL);
    child.Wait();
    ASSERT_TRUE(events.WaitCount(TransportEvent_SessionClose, 1));
    // The close listeners run before the session leaves the table.
    EXPECT_TRUE(WaitFor([&] { return session->IsClosed(); }));
    // One connect line in the whole log: the first connection was made and no second was tried.
    EXPECT_EQ(1, TransportLog::Count(logtext::kConnectInProgress));
    EXPECT_TRUE(end.Release(t));
}

// The full three minutes of retries against a port nobody listens on.
TEST(SocketLongTest, DISABLED_ClientGivesUpAfterThreeMinutes) {
    // GoogleTest skips names that begin with DISABLED_ unless told to run them too, which keeps
    // three minutes out of a normal run.
    boost::shared_ptr<SocketTransport> t = SocketTransport::Create(1);
    testsupport::TransporterWatch end;
    end.Watch(t);
    InstallLog(*t);
    Recorder events;
    events.Attach(*t);
    const auto start = std::chrono::steady_clock::now();
    boost::shared_ptr<Session> session = t->ClientStart("127.0.0.1", UnusedPort());
    ASSERT_TRUE(session);
    // The wait exceeds the 200 seconds allowed below, so a late close fails with its measured time
    // rather than as a bare timeout.
    ASSERT_TRUE(events.WaitCount(TransportEvent_SessionClose, 1, std::chrono::seconds(240)));
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    // The limit is 180 seconds. The cast drops fractions, so 179 tolerates a close measured just
    // short of it, and 200 leaves room for a last attempt and a busy machine.
    EXPECT_GE(elapsed, 179);
    EXPECT_LE(elapsed, 200);
    EXPECT_EQ(1, events.Count(TransportEvent_SessionClose));
    // Ties the close to the retry limit, 180000 ms, and not to some other failure that happened to
    // take as long.
    EXPECT_EQ(1, TransportLog::Count("went over the timeout limit (180000)"));
    EXPECT_TRUE(end.Release(t));
}

}  // namespace
