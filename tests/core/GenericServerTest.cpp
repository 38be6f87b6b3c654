/*
 * Checks how a server shares its sessions with the transporter that started it. An accepted
 * session is counted by both, and its events reach the session's listeners first, then the
 * server's, then the transporter's. Queued work runs when a test drains the manual executor with
 * RunAll, so the state can be examined before and after a job. Closing or releasing the server, or
 * releasing the transporter, must leave neither of them holding the server's sessions, and the
 * recorded events show the order in which the close listeners ran.
 */
#include "CoreTestSupport.hpp"

#include <gtest/gtest.h>

namespace coretest {
namespace {

class ServerTest : public ManualTransportTest {
protected:
    void SetUp() override {
        ManualTransportTest::SetUp();
        // A fatal assertion in the base SetUp returns from that function alone, so without this
        // check the next line would run on a fixture that was not fully set up.
        if (HasFatalFailure()) return;
        server = transport->ServerStart();
        ASSERT_TRUE(server);
    }

    boost::shared_ptr<TestTransport::Server> server;
};

TEST_F(ServerTest, AnAcceptedSessionOpensInItsFirstJobAndEventsGoSessionThenServerThenTransporter) {
    transport->AddListenerOpen(Record(events, "transporter-open"));
    server->AddListenerOpen(Record(events, "server-open"));
    transport->AddListenerMessage(RecordMessages(events, "transporter"));
    server->AddListenerMessage(RecordMessages(events, "server"));
    boost::shared_ptr<TestTransport::Session> session = server->Accept(Medium::Manual);
    ASSERT_TRUE(session);
    session->AddListenerOpen(Record(events, "session-open"));
    session->AddListenerMessage(RecordMessages(events, "session"));
    EXPECT_TRUE(events.Events().empty());  // nothing runs on the accepting thread
    EXPECT_EQ(1u, server->GetSessionCount());
    EXPECT_EQ(1u, transport->GetSessionCount());
    session->PostIncoming(Message("m"), false);
    // Accept has already scheduled a job for the open step, and the posted message joins it. One
    // job therefore runs the three open listeners and then delivers "m".
    EXPECT_EQ(1, executor->RunAll());
    const std::string id = IdText(session->GetID());
    EXPECT_EQ((std::vector<std::string>{"session-open:" + id, "server-open:" + id, "transporter-open:" + id,
                                        "session:m", "server:m", "transporter:m"}),
              events.Events());
}

TEST_F(ServerTest, ClosingTheServerClosesItsSessionsInAscendingIdOrder) {
    server->AddListenerClose(Record(events, "close"));
    std::vector<uint64_t> ids;
    // The returned handle is a temporary that dies at the end of the statement. The three sessions
    // must stay open without it, or the close below would not find size=3.
    for (int i = 0; i < 3; ++i) ids.push_back(server->Accept(Medium::Manual)->GetID());
    boost::shared_ptr<Session> unrelated = transport->ClientStart(Medium::Manual);
    executor->RunAll();
    ASSERT_EQ(1u, transport->GetServerCount());

    server->Close();
    EXPECT_TRUE(TransportLog::Contains(", size=3"));
    EXPECT_EQ((std::vector<std::string>{"close:" + IdText(ids[0]), "close:" + IdText(ids[1]),
                                        "close:" + IdText(ids[2])}),
              events.Events());
    EXPECT_EQ(0u, server->GetSessionCount());
    EXPECT_TRUE(server->IsClosed());
    EXPECT_EQ(0u, transport->GetServerCount());
    EXPECT_EQ(1u, transport->GetSessionCount());  // only the unrelated client session is left
    EXPECT_FALSE(unrelated->IsClosed());
}

TEST_F(ServerTest, AClosedServerAnswers1AndDrawsNoIds) {
    server->Close();
    TransportError result = TransportError_Success;
    EXPECT_FALSE(server->Accept(Medium::Manual, &result));
    EXPECT_EQ(TransportError_ParentGone, result);
    // Accept on a closed server yields no session, so one is built by hand to reach Add directly.
    // Its id comes from the transporter because the closed server answers 0.
    boost::shared_ptr<TestTransport::Session> made(
        new TestTransport::Session(transport->GetNextSessionID(), transport, Medium::Manual, server.get(),
                                   server->GetListenerManager()));
    EXPECT_EQ(TransportError_ParentGone, server->Add(made));
    EXPECT_EQ(0u, server->GetNextSessionID());
    EXPECT_FALSE(server->GetParentTransporter());
    EXPECT_EQ(0u, transport->GetSessionCount());

    // Drops the lines of the first close, so that the missing ServerTable_Remove line below speaks
    // for the second call alone.
    TransportLog::Clear();
    server->Close();  // only logs
    EXPECT_TRUE(TransportLog::Contains("parent=0, closed=1"));
    EXPECT_FALSE(TransportLog::Contains("ServerTable_Remove"));
}

TEST_F(ServerTest, ReleasingTheServerClosesItAndItsSessions) {
    server->AddListenerClose(Record(events, "close"));
    boost::shared_ptr<TestTransport::Session> session = server->Accept(Medium::Manual);
    executor->RunAll();
    // This releases the test's handle to the server. Its sessions can close here only if the
    // transporter's server table does not keep the server alive.
    server.reset();
    EXPECT_EQ((std::vector<std::string>{"close:" + IdText(session->GetID())}), events.Events());
    EXPECT_TRUE(session->IsClosed());
    EXPECT_EQ(0u, transport->GetServerCount());
    EXPECT_EQ(0u, transport->GetSessionCount());
}

TEST_F(ServerTest, AFlushingSessionLeavesTheServerLaterAndItsRemovalFindsNothing) {
    boost::shared_ptr<TestTransport::Session> session = server->Accept(Medium::Manual);
    executor->RunAll();
    ASSERT_EQ(TransportError_Success, transport->SessionSendMessage(session->GetID(), Message("out")));
    // Takes "out" from the queue and leaves it in flight, which forces the close below to wait
    // instead of ending the session at once.
    session->PullOutgoing();
    server->Close();
    EXPECT_EQ(1u, transport->GetSessionCount());  // still flushing
    // This pull finds the queue empty and ends the run, and the completion after it finishes the
    // close. The server has let go of the session by then, so its removal logs result=0 and
    // size=0.
    session->PullOutgoing();
    session->PullOutgoingComplete();
    EXPECT_EQ(0u, transport->GetSessionCount());
    EXPECT_TRUE(TransportLog::Contains("GenericServer::SessionTable_Remove: removing sess=" + IdText(session->GetID()) +
                                       ", result=0, size=0"));
}

TEST_F(ServerTest, AnOpenRefusalTakesTheSessionOutOfTheServer) {
    // The refusal takes effect in the session's first job. Accept has returned by then, which is
    // why the server still counts one session before RunAll.
    server->AddListenerOpen([](boost::shared_ptr<Session>) { return (TransportError)6; });
    server->AddListenerClose(Record(events, "close"));
    boost::shared_ptr<TestTransport::Session> session = server->Accept(Medium::Manual);
    EXPECT_EQ(1u, server->GetSessionCount());
    session->PostIncoming(Message("never"), false);
    executor->RunAll();
    EXPECT_TRUE(TransportLog::Contains("NotifyIncomingExecute id=" + IdText(session->GetID()) +
                                       ", could not add table, so skipping"));
    // The close listener runs although the open was refused, so a close event does not imply that
    // an open succeeded.
    EXPECT_EQ((std::vector<std::string>{"close:" + IdText(session->GetID())}), events.Events());
    EXPECT_EQ(0u, server->GetSessionCount());
    EXPECT_EQ(0u, transport->GetSessionCount());
}

TEST_F(ServerTest, ARecurringIdIsRefusedWithoutTouchingTheFirstHoldersServerEntry) {
    boost::shared_ptr<TestTransport::Session> first = server->Accept(Medium::Echo);
    executor->RunAll();
    server->AddListenerMessage(RecordMessages(events, "server"));
    // Sets the counter one below the id in use, so the next draw repeats it: with id 5 the counter
    // becomes 4 and Accept draws 5 again.
    TestTransport::SetIdCounter((int32_t)(first->GetID() - 1));
    TransportError result = TransportError_Success;
    EXPECT_FALSE(server->Accept(Medium::Echo, &result));  // refused and released at once
    EXPECT_EQ(TransportError_NoSession, result);
    // The refused duplicate is destroyed under the same id as the first session. Its cleanup must
    // not remove an entry by id alone, or both counts would drop to 0.
    EXPECT_EQ(1u, server->GetSessionCount());
    EXPECT_EQ(1u, transport->GetSessionCount());
    // Sending by id shows that the table entry still leads to the first session, and the echo
    // shows that its server listeners are still attached.
    EXPECT_EQ(TransportError_Success, transport->SessionSendMessage(first->GetID(), Message("alive")));
    executor->RunAll();
    EXPECT_EQ((std::vector<std::string>{"server:alive"}), events.Events());
}

TEST_F(ServerTest, ReleasingTheTransporterClosesTheServerFirst) {
    server->AddListenerClose(Record(events, "server-close"));
    transport->AddListenerClose(Record(events, "close"));
    boost::shared_ptr<Session> client = transport->ClientStart(Medium::Manual);  // the smaller id
    boost::shared_ptr<TestTransport::Session> accepted = server->Accept(Medium::Manual);
    executor->RunAll();
    transport.reset();
    const std::string a = IdText(accepted->GetID()), c = IdText(client->GetID());
    // Ascending id order alone would put the client first, since its id is smaller. The accepted
    // session comes first because servers are closed before the remaining sessions.
    EXPECT_EQ((std::vector<std::string>{"server-close:" + a, "close:" + a, "close:" + c}), events.Events());
    EXPECT_TRUE(server->IsClosed());
    EXPECT_EQ(0u, server->GetSessionCount());
    // The transporter is gone by now, so a repeated close has to cope without a parent.
    server->Close();
}

}  // namespace
}  // namespace coretest
