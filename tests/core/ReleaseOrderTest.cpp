// Whatever the host releases first, on whichever thread, nothing touches freed memory. These
// tests mean most under AddressSanitizer, where a dangling pointer fails them.
#include "CoreTestSupport.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace coretest {
namespace {

// TransportLog is reached through static calls, so SetUp clears it; otherwise a line left by an
// earlier test could satisfy a Contains check in this one. The events member needs no clearing,
// since gtest builds a new fixture object for each test.
class ReleaseOrderTest : public ::testing::Test {
protected:
    void SetUp() override { TransportLog::Clear(); }
    EventLog events;
};

TEST_F(ReleaseOrderTest, AClientHandleOutlivesItsTransporter) {
    boost::shared_ptr<LoopbackTransport> transport = LoopbackTransport::Create(1);
    boost::shared_ptr<Session> handle = transport->ClientStart();
    // No listener kept a handle here, so nothing else is expected to hold the transporter. It must
    // end at this line although the client handle is still held, and the handle has to answer from
    // then on without it.
    transport.reset();
    EXPECT_TRUE(handle->IsClosed());
    EXPECT_EQ(TransportError_NoSession, handle->SendMessage(Message("late")));
    handle->Close();
    handle.reset();
}

TEST_F(ReleaseOrderTest, AKeptListenerHandleKeepsTheTransporterUntilItIsReleased) {
    boost::shared_ptr<LoopbackTransport> transport = LoopbackTransport::Create(1);
    boost::shared_ptr<Session> kept;
    transport->AddListenerOpen([&](boost::shared_ptr<Session> s) {
        kept = s;
        return TransportError_Success;
    });
    transport->AddListenerClose([this](boost::shared_ptr<Session>) {
        events.Add("close@" + ThreadName());
        return TransportError_Success;
    });
    boost::shared_ptr<Session> handle = transport->ClientStart();
    // A weak pointer adds no reference, so expired() shows whether kept alone holds the
    // transporter after the reset below. The client handle does not count, as the first test
    // shows.
    boost::weak_ptr<LoopbackTransport> watch = transport;
    transport.reset();
    ASSERT_TRUE(kept);
    EXPECT_FALSE(watch.expired());
    EXPECT_TRUE(kept->GetTransporter());
    EXPECT_FALSE(handle->IsClosed());

    std::string releasingThread;
    std::thread releaser([&] {
        // Taken before the reset, since the expected event is built from this thread's name. The
        // test reads the string after join(), which makes the write visible without a lock.
        releasingThread = ThreadName();
        kept.reset();  // the last reference: the transporter closes on this thread
    });
    releaser.join();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ((std::vector<std::string>{"close@" + releasingThread}), events.Events());
    EXPECT_TRUE(handle->IsClosed());
}

TEST_F(ReleaseOrderTest, TheLastTransporterReferenceReleasedInsideAListenerOnTheExecutor) {
    // The test and the message listener share one inner pointer through holder, so the listener's
    // reset() drops the reference for both.
    auto holder = boost::make_shared<boost::shared_ptr<LoopbackTransport>>(LoopbackTransport::Create(2));
    // No pool kept: its last reference goes with the transporter, on the pool's own thread.
    testsupport::TransporterWatch end;
    end.Watch(*holder, nullptr);
    const std::string testThread = ThreadName();
    boost::shared_ptr<Session> handle = (*holder)->ClientStart();
    (*holder)->AddListenerClose([log = events, testThread](boost::shared_ptr<Session>) {
        log.Add(ThreadName() == testThread ? "close@test" : "close@pool");
        return TransportError_Success;
    });
    auto sendReturned = boost::make_shared<testsupport::Signal>();
    handle->AddListenerMessage([holder, sendReturned](boost::shared_ptr<Session>, MessageBuffer) {
        // If the reset came while SendMessage was still running, the sending thread could hold the
        // last reference and the close would run there, giving close@test.
        sendReturned->Wait();  // the sending thread holds the transporter until then
        holder->reset();       // the running job still holds it
        return TransportError_Success;
    });
    ASSERT_EQ(TransportError_Success, handle->SendMessage(Message("release")));
    sendReturned->Notify();
    ASSERT_TRUE(events.WaitSize(1));
    EXPECT_EQ((std::vector<std::string>{"close@pool"}), events.Events());
    // The close listener may record its event before the handle reports itself closed, so this
    // polls instead of checking once.
    EXPECT_TRUE(testsupport::WaitFor([&] { return handle->IsClosed(); }));
    EXPECT_FALSE(handle->GetTransporter());
    EXPECT_TRUE(end.WaitEnd());
}

TEST_F(ReleaseOrderTest, AKeptCloseListenerHandleOutlivesItsTransporter) {
    boost::shared_ptr<LoopbackTransport> transport = LoopbackTransport::Create(1);
    std::vector<boost::shared_ptr<Session>> kept;
    transport->AddListenerClose([&](boost::shared_ptr<Session> s) {
        kept.push_back(s);
        return TransportError_Success;
    });
    boost::shared_ptr<Session> closedEarly = transport->ClientStart();
    boost::shared_ptr<Session> closedByTransporter = transport->ClientStart();
    closedEarly->Close();
    transport.reset();
    // One handle comes from the explicit Close and one from the transporter's end. A third would
    // mean that a session was reported twice.
    ASSERT_EQ(2u, kept.size());
    for (const auto& handle : kept) {
        EXPECT_EQ(TransportError_NoSession, handle->SendMessage(Message("x")));
        EXPECT_FALSE(handle->GetTransporter());
        handle->Close();
    }
    kept.clear();
}

TEST_F(ReleaseOrderTest, ASessionKeptPastItsTransporterTouchesNothingOfIt) {
    boost::shared_ptr<TestTransport> transport = TestTransport::Create(MakeExecutor(1));
    boost::shared_ptr<Session> handle = transport->ClientStart(Medium::Echo);
    // This is the session object itself, not the handle ClientStart returned, so the calls below
    // reach its own code after the transporter is gone.
    boost::shared_ptr<TestTransport::Session> session = transport->Find(handle->GetID());
    transport.reset();
    EXPECT_TRUE(session->IsClosed());
    EXPECT_EQ(TransportError_NoSession, session->SendMessage(Message("x")));
    session->PostIncoming(Message("stored"), true);
    EXPECT_FALSE(session->CloseInternal(true, true));
    session.reset();
}

TEST_F(ReleaseOrderTest, AServerReleasedBeforeOrAfterItsTransporter) {
    for (const bool serverFirst : {true, false}) {
        // Jobs run on this thread: none of them holds the transporter while the test releases it.
        auto executor = boost::make_shared<ManualExecutor>();
        boost::shared_ptr<TestTransport> transport = TestTransport::Create(executor);
        boost::shared_ptr<TestTransport::Server> server = transport->ServerStart();
        boost::shared_ptr<TestTransport::Session> a = server->Accept(Medium::Echo);
        boost::shared_ptr<TestTransport::Session> b = server->Accept(Medium::Echo);
        EXPECT_EQ(2, executor->RunAll());  // both open
        // Dropping these leaves no session pointer in the test, so the release order of server and
        // transporter alone decides when the sessions go.
        a.reset();
        b.reset();
        if (serverFirst) {
            server.reset();
            EXPECT_EQ(0u, transport->GetSessionCount());
            transport.reset();
        } else {
            transport.reset();
            EXPECT_TRUE(server->IsClosed());
            EXPECT_EQ(0u, server->GetSessionCount());
            server->Close();
            server.reset();
        }
    }
}

TEST_F(ReleaseOrderTest, AServerAndItsTransporterReleasedOnTwoThreadsAtOnce) {
    for (int round = 0; round < 50; ++round) {
        auto executor = boost::make_shared<ManualExecutor>();
        boost::shared_ptr<TestTransport> transport = TestTransport::Create(executor);
        boost::shared_ptr<TestTransport::Server> server = transport->ServerStart();
        server->AddListenerClose(Record(events, "close"));
        server->Accept(Medium::Echo);
        server->Accept(Medium::Echo);
        // This session is not accepted by the server, so it adds no event to the server's close
        // listener.
        boost::shared_ptr<Session> client = transport->ClientStart(Medium::Echo);
        executor->RunAll();  // the accepted sessions open, so their closes dispatch through the server
        RunOnTwoThreadsAtOnce([&] { server.reset(); }, [&] { transport.reset(); });
        EXPECT_TRUE(client->IsClosed());
        // The log is not cleared between rounds, so the expected count grows: 2 after round 0, 4
        // after round 1 and 100 after round 49.
        EXPECT_EQ(2u * (round + 1), events.Events().size()) << "each accepted session closes once";
    }
}

TEST_F(ReleaseOrderTest, AFlushingSessionOutlivesTheServerThatAcceptedIt) {
    boost::shared_ptr<TestTransport> transport = TestTransport::Create(MakeExecutor(1));
    // The accepting job may still hold the transporter when the test lets go of it.
    testsupport::TransporterWatch end;
    end.Watch(transport);
    transport->SetLogger(&TransportLog::Printf, nullptr);
    boost::shared_ptr<TestTransport::Server> server = transport->ServerStart();
    boost::shared_ptr<TestTransport::Session> session = server->Accept(Medium::Manual);
    // Wait until the job posted by Accept has logged its end, so that the open does not overlap
    // the manual pulls below.
    ASSERT_TRUE(testsupport::WaitFor([&] {
        return TransportLog::Contains("NotifyIncomingExecute end id=" + IdText(session->GetID()));
    }));
    ASSERT_EQ(TransportError_Success, transport->SessionSendMessage(session->GetID(), Message("out")));
    // The Manual medium sends nothing by itself. Pulling the message without completing leaves the
    // session in the middle of a send when the server goes.
    session->PullOutgoing();
    server.reset();  // closes the server; the session stays to flush
    ASSERT_EQ(1u, transport->GetSessionCount());
    // The one message is already out, so this pull finds the queue empty, as the Echo loop does
    // before it calls PullOutgoingComplete.
    session->PullOutgoing();
    session->PullOutgoingComplete();  // the final removal must not reach the destroyed server
    EXPECT_EQ(0u, transport->GetSessionCount());
    EXPECT_TRUE(session->IsClosed());
    EXPECT_TRUE(end.Release(transport));
}

TEST_F(ReleaseOrderTest, HandlesAndTheirTransporterReleasedOnTwoThreadsAtOnce) {
    for (int round = 0; round < 50; ++round) {
        boost::shared_ptr<LoopbackTransport> transport = LoopbackTransport::Create(1);
        std::vector<boost::shared_ptr<Session>> handles;
        for (int i = 0; i < 5; ++i) handles.push_back(transport->ClientStart());
        // There is nothing to assert: a round passes when neither thread touches freed memory.
        // Repeating it 50 times with five handles gives the two releases many chances to
        // interleave.
        RunOnTwoThreadsAtOnce([&] { handles.clear(); }, [&] { transport.reset(); });
    }
}

TEST_F(ReleaseOrderTest, AKeptListenerHandleAndTheClientHandleReleasedOnTwoThreadsAtOnce) {
    for (int round = 0; round < 50; ++round) {
        boost::shared_ptr<LoopbackTransport> transport = LoopbackTransport::Create(1);
        boost::shared_ptr<Session> kept;
        transport->AddListenerOpen([&kept](boost::shared_ptr<Session> s) {
            kept = s;
            return TransportError_Success;
        });
        boost::shared_ptr<Session> handle = transport->ClientStart();
        // From here kept holds the transporter, so its reset below ends the transporter while the
        // other thread is letting go of the client handle.
        transport.reset();
        RunOnTwoThreadsAtOnce([&] { kept.reset(); }, [&] { handle.reset(); });
    }
}

}  // namespace
}  // namespace coretest
