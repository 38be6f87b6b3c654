/*
 * Covers the transporter itself: how it issues session ids, registers sessions, shuts down, passes
 * on its logger and routes listeners by session id. Several tests set the id counter by hand to
 * reach wraparound or a repeated id without starting billions of sessions. Refused registrations
 * and repeated closes are checked through the recorded events and the log, because such calls have
 * to leave existing sessions and listeners alone.
 */
#include "CoreTestSupport.hpp"

#include <gtest/gtest.h>

#include <climits>

namespace coretest {
namespace {

using TransporterTest = ManualTransportTest;

TEST(TransportErrorNameTest, NamesEveryCodeAndNumbersTheRest) {
    EXPECT_STREQ("TransportError_Success", TransportErrorName(TransportError_Success));
    EXPECT_STREQ("TransportError_ParentGone", TransportErrorName(TransportError_ParentGone));
    EXPECT_STREQ("TransportError_NoSession", TransportErrorName(TransportError_NoSession));
    EXPECT_STREQ("TransportError_ListenerException", TransportErrorName(TransportError_ListenerException));
    EXPECT_STREQ("TransportError_SessionClosed", TransportErrorName(TransportError_SessionClosed));
    EXPECT_STREQ("TransportError_9", TransportErrorName(9));
}

TEST_F(TransporterTest, SessionIdsWrapAsA32BitCounterSignExtended) {
    TestTransport::SetIdCounter(INT32_MAX - 1);
    EXPECT_EQ(0x7FFFFFFFull, transport->GetNextSessionID());
    // The counter steps from 0x7FFFFFFF to the lowest 32-bit value, -2147483648. Widening it to 64
    // bits copies the sign, which fills the upper half with ones.
    EXPECT_EQ(0xFFFFFFFF80000000ull, transport->GetNextSessionID());
    TestTransport::SetIdCounter(INT32_MIN);
    boost::shared_ptr<Session> handle = transport->ClientStart();
    ASSERT_TRUE(handle);
    // The counter was set to -2147483648 and is raised before use, so the session gets
    // -2147483647. The log prints that signed form, while GetID returns the same bits as unsigned.
    EXPECT_EQ(0xFFFFFFFF80000001ull, handle->GetID());
    EXPECT_TRUE(TransportLog::Contains("GenericTransporter::SessionTable_Add: complete for session -2147483647"));
    // From -2 the draws are -1, which is all ones in 64 bits, then 0, then 1. The transporter's
    // counter does not skip 0.
    TestTransport::SetIdCounter(-2);
    EXPECT_EQ(0xFFFFFFFFFFFFFFFFull, transport->GetNextSessionID());
    EXPECT_EQ(0ull, transport->GetNextSessionID());
    EXPECT_EQ(1ull, transport->GetNextSessionID());
}

TEST_F(TransporterTest, ARecurringIdIsRefusedAndItsCloseLeavesTheFirstHolderRegistered) {
    boost::shared_ptr<Session> first = transport->ClientStart(Medium::Echo);
    ASSERT_TRUE(first);
    first->AddListenerMessage(RecordMessages(events, "first"));
    first->AddListenerClose(Record(events, "close"));
    transport->AddListenerOpen(Record(events, "open"));
    TestTransport::SetIdCounter((int32_t)(first->GetID() - 1));  // as after 2^32 more ids

    EXPECT_FALSE(transport->ClientStart(Medium::Echo));  // refused, released, closed
    EXPECT_TRUE(TransportLog::Contains("could not add session " + IdText(first) + ", it already exists"));
    EXPECT_TRUE(events.Events().empty());  // no listener ran for the duplicate
    // The duplicate was closed under the same id as the first session, and the first one must
    // still be registered afterwards.
    EXPECT_EQ(1u, transport->GetSessionCount());
    EXPECT_FALSE(first->IsClosed());
    EXPECT_EQ(TransportError_Success, first->SendMessage(Message("still here")));
    executor->RunAll();
    EXPECT_EQ((std::vector<std::string>{"first:still here"}), events.Events());
}

TEST_F(TransporterTest, AddingAnIdTwiceOrOpeningTwiceRunsNoListener) {
    transport->AddListenerOpen(Record(events, "open"));
    boost::shared_ptr<Session> handle = transport->ClientStart(Medium::Manual);
    boost::shared_ptr<TestTransport::Session> session = transport->Find(handle->GetID());
    // The open listener has run without RunAll: a client session opens on the calling thread,
    // unlike an accepted one, which waits for its first job.
    ASSERT_EQ(1u, events.Events().size());
    // With the first flag set the call tries to insert the session and is refused, as the id is
    // taken. With it cleared only the open step is asked for; that was done at the start, so the
    // call succeeds and runs no listener.
    EXPECT_EQ(TransportError_NoSession, transport->SessionTable_Add(session, true, true));
    EXPECT_EQ(TransportError_Success, transport->SessionTable_Add(session, false, true));
    EXPECT_EQ(1u, events.Events().size());
    EXPECT_EQ(1u, transport->GetSessionCount());
}

TEST_F(TransporterTest, AfterCloseNothingNewStartsAndASecondCloseOnlyLogs) {
    boost::shared_ptr<Session> handle = transport->ClientStart();
    transport->AddListenerClose(Record(events, "close"));
    transport->CloseTransporter();
    EXPECT_EQ(1u, events.Events().size());
    EXPECT_TRUE(handle->IsClosed());
    // After the close the getters answer empty, and the calls that would create something give
    // back an empty pointer instead of an error code.
    EXPECT_FALSE(transport->GetCallbackExecutor());
    EXPECT_FALSE(transport->GetGenericTransporterPtr());
    EXPECT_FALSE(transport->CreateSessionFacade(1, true, false, false));
    EXPECT_FALSE(transport->ClientStart());
    EXPECT_EQ(0u, transport->GetSessionCount());

    TransportLog::Clear();
    transport->CloseTransporter();
    const std::vector<std::string> lines = TransportLog::Texts();
    // A repeated close still goes through its steps, but both tables are empty. It writes exactly
    // three lines, and the first must begin with the given text while the other two need only
    // contain theirs.
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ(0u, lines[0].find("GenericTransporter::Close: "));
    EXPECT_NE(std::string::npos, lines[1].find("GenericTransporter::ServerTable_Clear: "));
    EXPECT_NE(std::string::npos, lines[1].find(", size=0"));
    EXPECT_NE(std::string::npos, lines[2].find("GenericTransporter::FacadeTable_Clear: "));
    EXPECT_NE(std::string::npos, lines[2].find(", size=0"));
}

TEST_F(TransporterTest, ANullLoggerInstallsTheNullLogger) {
    transport->SetLogger(nullptr, nullptr);
    TransportLog::Clear();
    boost::shared_ptr<Session> handle = transport->ClientStart();
    ASSERT_TRUE(handle);
    handle->Close();
    EXPECT_TRUE(TransportLog::Texts().empty());
}

TEST_F(TransporterTest, SessionsAndServersKeepTheLoggerTheyCopied) {
    boost::shared_ptr<Session> before = transport->ClientStart(Medium::Manual);
    boost::shared_ptr<TestTransport::Server> server = transport->ServerStart();
    // The first session and the server exist already and keep the logger they copied. The session
    // started below takes over the null logger.
    transport->SetLogger(nullptr, nullptr);
    TransportLog::Clear();
    boost::shared_ptr<Session> after = transport->ClientStart(Medium::Manual);  // logs nothing
    after->SendMessage(Message("m"));
    EXPECT_TRUE(TransportLog::Texts().empty());
    before->SendMessage(Message("m"));
    EXPECT_TRUE(TransportLog::Contains("GenericSession::SendMessage id=" + IdText(before)));
    server->Close();
    EXPECT_TRUE(TransportLog::Contains("GenericServer::Close: "));
    // The server logs its own close through its copy, but removing it from the table is logged by
    // the transporter, which is silent by now.
    EXPECT_FALSE(TransportLog::Contains("GenericTransporter::ServerTable_Remove"));
}

TEST_F(TransporterTest, CreateAnswersEmptyWithoutAnExecutor) {
    EXPECT_FALSE(TestTransport::Create(boost::shared_ptr<orucore::threads::AsyncExecutor>()));
}

TEST_F(TransporterTest, ListenersRegisteredOnTheSessionByIdSeeOnlyThatSession) {
    boost::shared_ptr<Session> a = transport->ClientStart(Medium::Echo);
    boost::shared_ptr<Session> b = transport->ClientStart(Medium::Echo);
    Guid id = Guid::CreateUnique();
    // The caller supplies the id, and the call returns the same one. That id is what removes the
    // listener later.
    EXPECT_EQ(id, transport->SessionAddListener(a->GetID(), TransportEvent_SessionRecvMessage,
                                                boost::any(RecordMessages(events, "a")), &id));
    a->SendMessage(Message("1"));
    b->SendMessage(Message("2"));
    executor->RunAll();
    transport->SessionRemoveListener(a->GetID(), id);
    a->SendMessage(Message("3"));
    executor->RunAll();
    // "2" belongs to the other session, and "3" is echoed after the listener was removed, so "1"
    // alone is recorded.
    EXPECT_EQ((std::vector<std::string>{"a:1"}), events.Events());
}

}  // namespace
}  // namespace coretest
