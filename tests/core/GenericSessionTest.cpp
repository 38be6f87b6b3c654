/*
 * Exercises the two message queues of a session and the way a close interacts with them. On the
 * outgoing side a test plays the medium: a send notifies it, PullOutgoing takes messages until it
 * comes back empty, and PullOutgoingComplete reports the run as done. On the incoming side
 * PostIncoming queues messages and schedules a job that hands them to the listeners. A close drops
 * undelivered input but may first flush output, and the session stays in the transporter's table
 * until that flush is complete. The later tests use a pool executor, where listeners run while the
 * test thread waits on signals.
 */
#include "CoreTestSupport.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace coretest {
namespace {

// Gives a test two views of one session: the handle that client code would hold, and the
// underlying session found by its id, through which the test acts as the medium.
class SessionQueueTest : public ManualTransportTest {
protected:
    // A client session on the medium, with its close and message listeners recording.
    boost::shared_ptr<Session> Start(Medium medium, boost::shared_ptr<TestTransport::Session>* session) {
        boost::shared_ptr<Session> handle = transport->ClientStart(medium);
        // This has to be EXPECT: the fatal ASSERT macros can be used only in functions that return
        // void.
        EXPECT_TRUE(handle);
        *session = transport->Find(handle->GetID());
        handle->AddListenerClose(Record(events, "close"));
        handle->AddListenerMessage(RecordMessages(events, "msg"));
        return handle;
    }
};

TEST_F(SessionQueueTest, CloseWithNothingQueuedClosesAtOnce) {
    boost::shared_ptr<TestTransport::Session> session;
    boost::shared_ptr<Session> handle = Start(Medium::Manual, &session);
    // The result tells whether the close is still waiting for output. False means nothing was left
    // to flush, so the session has already gone from the table.
    EXPECT_FALSE(session->CloseInternal(true, true));
    EXPECT_EQ((std::vector<std::string>{"close:" + IdText(handle)}), events.Events());
    EXPECT_TRUE(session->IsClosed());
    EXPECT_FALSE(session->GetTransporter());
    EXPECT_EQ(0u, transport->GetSessionCount());
    EXPECT_FALSE(session->CloseInternal(true, true));  // a second close changes nothing
    EXPECT_EQ(1u, events.Events().size());
}

TEST_F(SessionQueueTest, CloseWithOutputInFlightFlushesAndFinishesAtTheLastCompletion) {
    boost::shared_ptr<TestTransport::Session> session;
    boost::shared_ptr<Session> handle = Start(Medium::Manual, &session);
    MessageBuffer m1 = Message("m1");
    ASSERT_EQ(TransportError_Success, handle->SendMessage(m1));
    EXPECT_EQ(1, session->NotifyCount());
    ASSERT_EQ(TransportError_Success, handle->SendMessage(Message("m2")));
    EXPECT_EQ(1, session->NotifyCount());  // the notification is still outstanding
    // Compares addresses, not text: the medium must receive the very buffer that was passed to
    // SendMessage.
    EXPECT_EQ(m1.get(), session->PullOutgoing().get());

    // With m1 in flight and m2 still queued the close has to wait, so the answer is true.
    EXPECT_TRUE(session->CloseInternal(true, true));
    EXPECT_EQ((std::vector<std::string>{"close:" + IdText(handle)}), events.Events());  // close listeners run now
    EXPECT_FALSE(session->IsClosed());
    // While flushing, the session is in a half-closed state: its id counts as closed and sends are
    // refused, but IsClosed stays false and the table entry remains so that the medium can fetch
    // m2.
    EXPECT_TRUE(session->IsOutgoingClosed());
    EXPECT_TRUE(transport->SessionIsClosed(handle->GetID()));
    EXPECT_EQ(1u, transport->GetSessionCount());
    EXPECT_EQ(TransportError_NoSession, handle->SendMessage(Message("m3")));

    EXPECT_EQ("m2", Text(session->PullOutgoing()));
    // The empty pull marks the end of the run. The completion that follows finds nothing queued
    // and nothing in flight, and so ends the session.
    EXPECT_FALSE(session->PullOutgoing());
    session->PullOutgoingComplete();
    EXPECT_TRUE(session->IsClosed());
    EXPECT_EQ(0u, transport->GetSessionCount());
    // Completing the flush goes through a second close step, logged with allowFlush=0 so that it
    // cannot start waiting again. The close listeners ran at the first step and must not run
    // twice.
    EXPECT_EQ(1u, events.Events().size());
    EXPECT_TRUE(TransportLog::Contains("localInitiated=1, allowFlush=0"));
}

TEST_F(SessionQueueTest, ARefusedSendCompletesAWaitingCloseAtOnce) {
    boost::shared_ptr<TestTransport::Session> session;
    boost::shared_ptr<Session> handle = Start(Medium::Manual, &session);
    handle->SendMessage(Message("m1"));
    handle->SendMessage(Message("m2"));
    session->PullOutgoing();  // the medium refuses m1 and stops; m2 stays queued
    EXPECT_TRUE(session->CloseInternal(true, true));
    // The completion arrives without an empty pull before it, which tells the session that the run
    // broke off. Nobody will fetch m2 any more, so waiting for it would keep the session in the
    // table for good.
    session->PullOutgoingComplete();
    EXPECT_EQ(0u, transport->GetSessionCount());
}

TEST_F(SessionQueueTest, OverlappingRunsFinishTheCloseOnlyAfterTheLastOneCompletes) {
    boost::shared_ptr<TestTransport::Session> session;
    boost::shared_ptr<Session> handle = Start(Medium::Manual, &session);
    handle->SendMessage(Message("m1"));
    EXPECT_EQ("m1", Text(session->PullOutgoing()));
    EXPECT_FALSE(session->PullOutgoing());  // run 1 ends: the flag clears before its completion
    handle->SendMessage(Message("m2"));
    // The empty pull cleared the notification flag, so this send starts a second run although the
    // first has not reported completion. From here on two completions are due.
    EXPECT_EQ(2, session->NotifyCount());  // run 2 starts
    EXPECT_EQ("m2", Text(session->PullOutgoing()));

    handle->Close();
    EXPECT_EQ(1u, transport->GetSessionCount());
    session->PullOutgoingComplete();  // run 1 completes while run 2 still holds m2
    EXPECT_EQ(1u, transport->GetSessionCount());
    EXPECT_FALSE(session->IsClosed());

    EXPECT_FALSE(session->PullOutgoing());
    // The second of the two completions. Only now is m2 known to be finished, and the close
    // listeners still have run just once.
    session->PullOutgoingComplete();
    EXPECT_EQ(0u, transport->GetSessionCount());
    EXPECT_EQ(1, events.Count("close:" + IdText(handle)));
}

TEST_F(SessionQueueTest, AnEndedRunsCompletionWaitsForMessagesALaterRunHasYetToPull) {
    boost::shared_ptr<TestTransport::Session> session;
    boost::shared_ptr<Session> handle = Start(Medium::Manual, &session);
    handle->SendMessage(Message("m1"));
    session->PullOutgoing();
    session->PullOutgoing();
    handle->SendMessage(Message("m2"));  // run 2 notified, nothing pulled yet
    handle->Close();
    // Run 1 is complete, but m2 is queued and run 2 has been notified to fetch it. Ending the
    // session here would lose m2. A broken-off run is different, because there no other run is
    // coming for the rest.
    session->PullOutgoingComplete();
    EXPECT_EQ(1u, transport->GetSessionCount());
    EXPECT_EQ("m2", Text(session->PullOutgoing()));
    EXPECT_FALSE(session->PullOutgoing());
    session->PullOutgoingComplete();
    EXPECT_EQ(0u, transport->GetSessionCount());
}

TEST_F(SessionQueueTest, ARemoteCloseRefusesSendsAtOnceAndForbidsFlushing) {
    boost::shared_ptr<TestTransport::Session> session;
    boost::shared_ptr<Session> handle = Start(Medium::Manual, &session);
    handle->SendMessage(Message("queued"));
    // An empty buffer with the flag set to true stands for the remote side closing. It adds no
    // message, but sends are refused from this moment on.
    session->PostIncoming(MessageBuffer(), true);
    EXPECT_TRUE(session->IsIncomingClosed());
    EXPECT_EQ(TransportError_NoSession, handle->SendMessage(Message("late")));  // before the job ran
    // The logged length belongs to the refused "late", which has 4 characters; "queued" has 6.
    EXPECT_TRUE(TransportLog::Contains("len=4, dead=1"));
    // The close itself is left to the job, so until RunAll the session still counts as open even
    // though it refuses sends.
    EXPECT_FALSE(transport->SessionIsClosed(handle->GetID()));
    EXPECT_FALSE(handle->IsClosed());

    handle->Close();  // output is queued, yet the remote side is gone: no flushing
    EXPECT_EQ(0u, transport->GetSessionCount());
    EXPECT_EQ(1, events.Count("close:" + IdText(handle)));
    // The job scheduled by the remote close is not withdrawn when the session goes away. It still
    // runs, logs its start, finds no session to work on and stops before the end line.
    EXPECT_EQ(1, executor->RunAll());
    EXPECT_TRUE(TransportLog::Contains("GenericTransporter::NotifyIncomingExecute for id=" + IdText(handle)));
    EXPECT_FALSE(TransportLog::Contains("NotifyIncomingExecute end id=" + IdText(handle)));
}

TEST_F(SessionQueueTest, ARemoteCloseBehindQueuedMessagesDeliversThemAllThenCloses) {
    boost::shared_ptr<TestTransport::Session> session;
    boost::shared_ptr<Session> handle = Start(Medium::Manual, &session);
    session->PostIncoming(Message("a"), false);
    session->PostIncoming(Message("b"), false);
    session->PostIncoming(MessageBuffer(), true);
    EXPECT_EQ(1, executor->Pending());
    EXPECT_EQ(1, executor->RunAll());
    // The remote close waits its turn behind "a" and "b". The job delivers both and then closes
    // the session itself, which the log shows as closed=1 and localInitiated=0.
    EXPECT_EQ((std::vector<std::string>{"msg:a", "msg:b", "close:" + IdText(handle)}), events.Events());
    EXPECT_TRUE(TransportLog::Contains("NotifyIncomingExecute end id=" + IdText(handle) + ", err=0, closed=1"));
    EXPECT_TRUE(TransportLog::Contains("localInitiated=0, allowFlush=1"));
    EXPECT_EQ(0u, transport->GetSessionCount());
}

TEST_F(SessionQueueTest, OneJobPerBurstOfIncomingMessages) {
    boost::shared_ptr<TestTransport::Session> session;
    boost::shared_ptr<Session> handle = Start(Medium::Manual, &session);
    // An empty buffer without the close flag delivers nothing but still schedules a job. The three
    // messages that follow find that job pending and add no further one.
    session->PostIncoming(MessageBuffer(), false);
    EXPECT_EQ(1, executor->Pending());
    for (const char* text : {"1", "2", "3"}) session->PostIncoming(Message(text), false);
    EXPECT_EQ(1, executor->Pending());
    EXPECT_EQ(1, executor->RunAll());
    EXPECT_EQ((std::vector<std::string>{"msg:1", "msg:2", "msg:3"}), events.Events());
    session->PostIncoming(Message("4"), false);  // the job's empty pull cleared the flag
    EXPECT_EQ(1, executor->RunAll());
    EXPECT_EQ(4u, events.Events().size());
}

TEST_F(SessionQueueTest, ABurstIsQueuedInOrderUnderOnePost) {
    boost::shared_ptr<TestTransport::Session> session;
    boost::shared_ptr<Session> handle = Start(Medium::Manual, &session);
    std::vector<MessageBuffer> burst{Message("1"), Message("2")};
    // The vector form answers whether the medium should stop reading; false lets it go on. It also
    // takes the messages out of the caller's vector, which is empty afterwards.
    EXPECT_FALSE(session->PostIncoming(burst));
    EXPECT_TRUE(burst.empty());
    std::vector<MessageBuffer> more{Message("3")};
    EXPECT_FALSE(session->PostIncoming(more));
    EXPECT_EQ(1, executor->Pending());
    EXPECT_EQ(1, executor->RunAll());
    EXPECT_EQ((std::vector<std::string>{"msg:1", "msg:2", "msg:3"}), events.Events());
    // The medium was never told to stop, so it must not be told to resume.
    EXPECT_EQ(0, session->ResumeCount());
}

TEST_F(SessionQueueTest, AFullIncomingQueueResumesTheMediumOnceTheJobTookIt) {
    boost::shared_ptr<TestTransport::Session> session;
    boost::shared_ptr<Session> handle = Start(Medium::Manual, &session);
    std::vector<MessageBuffer> small{Message("a")};
    EXPECT_FALSE(session->PostIncoming(small));
    // This message has 1100 * 1024 = 1126400 bytes, whereas the single byte of "a" left the queue
    // below its limit.
    std::vector<MessageBuffer> big{boost::make_shared<std::vector<unsigned char>>(1100 * 1024, 'b')};
    EXPECT_TRUE(session->PostIncoming(big));  // over the limit: the medium stops reading
    std::vector<MessageBuffer> late{Message("c")};
    // True does not mean that the message was refused: "c" is queued and delivered third. The
    // answer depends on what the queue holds in total, so even one byte gets it.
    EXPECT_TRUE(session->PostIncoming(late));  // still full until the job takes the queue
    EXPECT_EQ(0, session->ResumeCount());
    EXPECT_EQ(1, executor->RunAll());
    // Two posts were answered with true, yet the medium is resumed once, because both belong to
    // the same full period.
    EXPECT_EQ(1, session->ResumeCount());
    ASSERT_EQ(3u, events.Events().size());
    EXPECT_EQ("msg:a", events.Events()[0]);
    EXPECT_EQ("msg:c", events.Events()[2]);
    // The job has emptied the queue, so a small post is answered with false again and brings no
    // second resume.
    std::vector<MessageBuffer> after{Message("d")};
    EXPECT_FALSE(session->PostIncoming(after));
    EXPECT_EQ(1, executor->RunAll());
    EXPECT_EQ(1, session->ResumeCount());
}

TEST_F(SessionQueueTest, AListenerThatClosesMidBurstGetsNoMoreOfIt) {
    boost::shared_ptr<TestTransport::Session> session;
    boost::shared_ptr<Session> handle = Start(Medium::Manual, &session);
    // Registered after the recording listener from Start, so "msg:2" is logged before this one
    // closes the session.
    handle->AddListenerMessage([](boost::shared_ptr<Session> s, MessageBuffer m) {
        if (Text(m) == "2") s->Close();
        return TransportError_Success;
    });
    std::vector<MessageBuffer> burst{Message("1"), Message("2"), Message("3")};
    session->PostIncoming(burst);
    EXPECT_EQ(1, executor->RunAll());
    // "3" was posted in the same burst as "2". The session must be checked again between messages,
    // or "3" would be delivered after the close event.
    EXPECT_EQ((std::vector<std::string>{"msg:1", "msg:2", "close:" + IdText(handle)}), events.Events());
    EXPECT_EQ(0u, transport->GetSessionCount());
}

TEST_F(SessionQueueTest, TheListenerHandleIsNewWheneverAListenerKeptTheLastOne) {
    boost::shared_ptr<TestTransport::Session> session;
    boost::shared_ptr<Session> handle = Start(Medium::Manual, &session);
    std::vector<boost::shared_ptr<Session>> kept;
    handle->AddListenerMessage([&kept](boost::shared_ptr<Session> s, MessageBuffer m) {
        // Storing the pointer keeps the handle object in use. For "free" nothing is stored, so
        // that handle may serve again for the next message.
        if (Text(m) != "free") kept.push_back(s);
        return TransportError_Success;
    });
    std::vector<MessageBuffer> burst{Message("keep"), Message("keep"), Message("free"), Message("keep")};
    session->PostIncoming(burst);
    EXPECT_EQ(1, executor->RunAll());
    ASSERT_EQ(3u, kept.size());
    // A handle a listener holds on to is never handed out again for a later message.
    EXPECT_NE(kept[0].get(), kept[1].get());
    // The "free" message lies between these two. Comparing addresses is meaningful because the
    // vector keeps all three objects alive, so no address can have been given to a new one.
    EXPECT_NE(kept[1].get(), kept[2].get());
    for (const auto& s : kept) EXPECT_EQ(handle->GetID(), s->GetID());
}

// What the peer still sends while a closed session flushes is dropped; the flush goes on and
// ends the session when the output is complete.
TEST_F(SessionQueueTest, AMessageArrivingWhileFlushingIsDroppedAndTheFlushGoesOn) {
    boost::shared_ptr<TestTransport::Session> session;
    boost::shared_ptr<Session> handle = Start(Medium::Manual, &session);
    handle->SendMessage(Message("out"));
    // Puts "out" in flight, so the close on the next line starts a flush and leaves the session in
    // the table.
    session->PullOutgoing();
    handle->Close();
    ASSERT_EQ(1u, transport->GetSessionCount());
    session->PostIncoming(Message("in"), false);
    executor->RunAll();
    EXPECT_EQ(0, events.Count("msg:in"));
    // The job ran to its end without an error and without closing the session: closed=0, while a
    // job that handles a remote close logs closed=1.
    EXPECT_TRUE(TransportLog::Contains("NotifyIncomingExecute end id=" + IdText(handle) + ", err=0, closed=0"));
    EXPECT_EQ(1u, transport->GetSessionCount()) << "the flush was cut short";
    EXPECT_FALSE(session->PullOutgoing());
    session->PullOutgoingComplete();
    EXPECT_EQ(0u, transport->GetSessionCount());
    EXPECT_EQ(1, events.Count("close:" + IdText(handle)));
}

TEST_F(SessionQueueTest, ACloseDropsIncomingMessagesNotYetDelivered) {
    boost::shared_ptr<TestTransport::Session> session;
    boost::shared_ptr<Session> handle = Start(Medium::Manual, &session);
    session->PostIncoming(Message("undelivered"), false);
    // The message is queued and its job is pending at this point. The close comes first, so the
    // job later finds nothing it may deliver.
    handle->Close();
    executor->RunAll();
    EXPECT_EQ((std::vector<std::string>{"close:" + IdText(handle)}), events.Events());
}

TEST_F(SessionQueueTest, AnEmptyOutgoingPostOnlyRestartsOutput) {
    boost::shared_ptr<TestTransport::Session> session;
    boost::shared_ptr<Session> handle = Start(Medium::Manual, &session);
    // An empty buffer queues no message but still notifies the medium, which then finds nothing to
    // pull.
    EXPECT_TRUE(session->PostOutgoing(MessageBuffer()));
    EXPECT_EQ(1, session->NotifyCount());
    EXPECT_FALSE(session->PullOutgoing());
    EXPECT_FALSE(session->CloseInternal(true, true));  // nothing was in flight
}

TEST_F(SessionQueueTest, AThrowingSendHookClosesTheSessionAndLaterSessionsWork) {
    boost::shared_ptr<TestTransport::Session> session;
    boost::shared_ptr<Session> handle = Start(Medium::Throw, &session);
    // The exception from the medium does not reach the caller. It is turned into an error code,
    // and the session is closed before SendMessage returns.
    EXPECT_EQ(TransportError_NoSession, handle->SendMessage(Message("m")));
    EXPECT_TRUE(TransportLog::Contains("exception in NotifyOutgoing, closing"));
    EXPECT_TRUE(session->IsClosed());
    EXPECT_EQ(0u, transport->GetSessionCount());
    EXPECT_EQ(1, events.Count("close:" + IdText(handle)));

    boost::shared_ptr<TestTransport::Session> next;
    // A second session on the same transporter shows that the exception left no lock or state
    // behind that would block others.
    boost::shared_ptr<Session> other = Start(Medium::Echo, &next);
    EXPECT_EQ(TransportError_Success, other->SendMessage(Message("fine")));
    executor->RunAll();
    EXPECT_EQ(1, events.Count("msg:fine"));
}

using SessionPoolTest = PoolTransportTest;

TEST_F(SessionPoolTest, MessagesPostedWhileTheJobRunsJoinItsLoop) {
    boost::shared_ptr<Session> handle = transport->ClientStart(Medium::Manual);
    boost::shared_ptr<TestTransport::Session> session = transport->Find(handle->GetID());
    // The signals are shared pointers captured by value, so they outlive the test body if an
    // assertion ends it while the listener is still waiting.
    auto entered = std::make_shared<testsupport::Signal>();
    auto gate = std::make_shared<testsupport::Signal>();
    // The log is captured as a copy that writes to the same record, as the waits on events below
    // rely on.
    handle->AddListenerMessage([log = events, entered, gate](boost::shared_ptr<Session>, MessageBuffer m) {
        log.Add(Text(m));
        if (Text(m) == "0") {
            entered->Notify();
            gate->Wait();
        }
        return TransportError_Success;
    });
    // Posts are counted from here, so anything scheduled while the session started does not
    // matter.
    const int before = executor->posts.load();
    session->PostIncoming(Message("0"), false);
    ASSERT_TRUE(entered->Wait());
    // The listener is blocked inside the job while these arrive. The job has not yet made the
    // empty pull that ends it, so all three join its loop and the post count rises by one in
    // total.
    for (const char* text : {"1", "2", "3"}) session->PostIncoming(Message(text), false);
    EXPECT_EQ(before + 1, executor->posts.load());
    gate->Notify();
    ASSERT_TRUE(events.WaitSize(4));
    EXPECT_EQ((std::vector<std::string>{"0", "1", "2", "3"}), events.Events());
    EXPECT_EQ(before + 1, executor->posts.load());
}

TEST_F(SessionPoolTest, AThrowingSendHookInsideAMessageListenerClosesOnlyThatSession) {
    boost::shared_ptr<Session> handle = transport->ClientStart(Medium::Echo);
    boost::shared_ptr<TestTransport::Session> session = transport->Find(handle->GetID());
    handle->AddListenerMessage([&](boost::shared_ptr<Session> s, MessageBuffer) {
        // Switches to the throwing medium from within a listener, so the send hook fails while
        // this thread is still in the session's message job.
        session->SetMedium(Medium::Throw);
        events.Add(std::string("send:") + TransportErrorName(s->SendMessage(Message("boom"))));
        return TransportError_Success;
    });
    handle->AddListenerClose(Record(events, "close"));
    session->PostIncoming(Message("go"), false);  // no send of this thread is still running
    ASSERT_TRUE(events.WaitSize(2));
    // The close event comes before the send result because the session is closed inside
    // SendMessage, before the listener gets its return value.
    EXPECT_EQ((std::vector<std::string>{"close:" + IdText(handle), "send:TransportError_NoSession"}), events.Events());
    // The handler lock is free again: a close from this thread does not wait.
    EXPECT_FALSE(session->CloseInternal(true, true));
    EXPECT_TRUE(handle->IsClosed());

    boost::shared_ptr<Session> other = transport->ClientStart(Medium::Echo);
    other->AddListenerMessage(RecordMessages(events, "other"));
    other->SendMessage(Message("works"));
    ASSERT_TRUE(events.WaitSize(3));
    EXPECT_EQ(1, events.Count("other:works"));
}

TEST_F(SessionPoolTest, AJobThatThrowsClosesItsSessionWithoutLeavingItsLockOrFlagBehind) {
    boost::shared_ptr<Session> handle = transport->ClientStart(Medium::Echo);
    boost::shared_ptr<TestTransport::Session> session = transport->Find(handle->GetID());
    handle->AddListenerMessage(RecordMessages(events, "msg"));
    handle->AddListenerClose(Record(events, "close"));
    // Uses the logger to raise the error: writing this line, which the job does as it begins,
    // throws once. The job thus fails before it delivers anything.
    TransportLog::ThrowOnceAt("GenericTransporter::NotifyIncomingExecute for id=" + IdText(handle));
    // The echo medium returns the message as input, and that schedules the job that is going to
    // throw.
    handle->SendMessage(Message("lost"));
    ASSERT_TRUE(events.WaitSize(1));
    EXPECT_EQ((std::vector<std::string>{"close:" + IdText(handle)}), events.Events());
    EXPECT_TRUE(TransportLog::Contains("exception, closing session"));
    EXPECT_TRUE(handle->IsClosed());
    // The table entry goes right after the close listeners, on the executor.
    EXPECT_TRUE(testsupport::WaitFor([&] { return transport->GetSessionCount() == 0; }));
    EXPECT_FALSE(session->CloseInternal(true, true));  // the handler lock is free

    // A fresh session must still open, send and receive on the same executor after one of its jobs
    // has thrown.
    boost::shared_ptr<Session> other = transport->ClientStart(Medium::Echo);
    other->AddListenerMessage(RecordMessages(events, "other"));
    other->SendMessage(Message("works"));
    ASSERT_TRUE(events.WaitSize(2));
    EXPECT_EQ(1, events.Count("other:works"));
    // "lost" was queued when its job failed, and the close drops it instead of leaving it to a
    // later job.
    EXPECT_EQ(0, events.Count("msg:lost"));
}

}  // namespace
}  // namespace coretest
