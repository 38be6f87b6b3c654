/*
 * Exercises a LoopbackTransport as a whole: a session started with ClientStart gets the messages
 * it sends back through its own listeners. Open listeners run inside ClientStart on the caller's
 * thread and messages arrive on executor threads. Close listeners run on the thread that ends the
 * session, which is the one closing or releasing the client handle, or a pool thread when a
 * message listener fails. Since delivery is asynchronous, tests wait for a number of events, a
 * signal or a log line before they compare, whereas open and close by the caller can be checked at
 * once.
 */
#include "CoreTestSupport.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <thread>

namespace coretest {
namespace {

// Gives each test a fresh transporter with a pool of two threads. Two threads matter for the
// ordering tests: with a single one, messages could not overtake each other in the first place.
class LoopbackTest : public TransporterFixture<LoopbackTransport> {
protected:
    void SetUp() override {
        TransporterFixture<LoopbackTransport>::SetUp();
        boost::shared_ptr<LoopbackTransport> created = LoopbackTransport::Create(2);
        // ASSERT_TRUE leaves SetUp on failure, so the dereference in the next line is not reached
        // with an empty pointer.
        ASSERT_TRUE(created);
        Adopt(created, testsupport::PoolOf(*created));
    }

    // Initialised while the fixture is constructed, on the thread that later runs the test body,
    // so listeners can compare their own thread name with it.
    const std::string testThread = ThreadName();
};

// Ids come from one sequence shared by all transporters: if a gets n, then b on the other
// transporter gets n+1 and c gets n+2. The session counts, in contrast, are kept per transporter.
TEST_F(LoopbackTest, IdsRiseByOneAcrossTransporters) {
    boost::shared_ptr<LoopbackTransport> other = LoopbackTransport::Create(1);
    boost::shared_ptr<Session> a = transport->ClientStart();
    boost::shared_ptr<Session> b = other->ClientStart();
    boost::shared_ptr<Session> c = transport->ClientStart();
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->GetID() + 1, b->GetID());
    EXPECT_EQ(a->GetID() + 2, c->GetID());
    EXPECT_EQ(2u, transport->GetSessionCount());
    EXPECT_EQ(1u, other->GetSessionCount());
    EXPECT_EQ(0u, transport->GetServerCount());
    EXPECT_TRUE(transport->GetCallbackExecutor());
}

// Registered as C, A, B with ids 3, 1, 2, so the expected A, B, C shows the order by id. The
// thread name in each tag shows where the listener ran.
TEST_F(LoopbackTest, OpenListenersRunOnceInsideClientStartOnTheCallersThreadInIdOrder) {
    Guid ids[] = {Guid("00000000-0000-0000-0000-000000000003"), Guid("00000000-0000-0000-0000-000000000001"),
                  Guid("00000000-0000-0000-0000-000000000002")};
    const char* tags[] = {"C", "A", "B"};
    for (int i = 0; i < 3; ++i) {
        const std::string tag = tags[i];
        transport->AddListener(TransportEvent_SessionOpen, boost::any(SessionListener([this, tag](boost::shared_ptr<Session>) {
                                   events.Add(tag + "@" + ThreadName());
                                   return TransportError_Success;
                               })),
                               &ids[i]);
    }
    boost::shared_ptr<Session> handle = transport->ClientStart();
    ASSERT_TRUE(handle);
    // No waiting: they ran before ClientStart returned.
    EXPECT_EQ((std::vector<std::string>{"A@" + testThread, "B@" + testThread, "C@" + testThread}), events.Events());

    // Added after the open event has passed: never sees it, also not with later messages.
    handle->AddListenerOpen(Record(events, "late"));
    handle->AddListenerMessage(RecordMessages(events, "msg"));
    EXPECT_EQ(TransportError_Success, handle->SendMessage(Message("m")));
    // Three open events plus one message make four. Waiting for the message gives the late open
    // listener its chance to run wrongly before its absence is checked.
    ASSERT_TRUE(events.WaitSize(4));
    EXPECT_EQ(0, events.Count("late:" + IdText(handle)));
}

// Five messages go through one session listener and one transporter listener. The exact sequence
// is compared, so message i must have passed both listeners before message i+1 starts, even though
// two pool threads are available.
TEST_F(LoopbackTest, MessagesComeBackOnTheExecutorSessionListenersFirstInOrderAsTheSameBuffers) {
    boost::shared_ptr<Session> handle = transport->ClientStart();
    ASSERT_TRUE(handle);
    std::vector<MessageBuffer> sent, seen;
    // seen is filled on pool threads and read by the test, so both sides take this lock.
    std::mutex seenLock;
    handle->AddListenerMessage([&](boost::shared_ptr<Session> s, MessageBuffer m) {
        {
            std::lock_guard<std::mutex> lock(seenLock);
            seen.push_back(m);
        }
        // The handle given to a listener is compared by value with the client's: they need not be
        // the same object, but must be equal as handles of one session. A mismatch would put
        // "@other" into the tag and fail the comparison below.
        events.Add("session:" + Text(m) + (ThreadName() == testThread ? "@test" : "@pool") +
                   (*s == *handle ? "" : "@other"));
        return TransportError_Success;
    });
    transport->AddListenerMessage(RecordMessages(events, "transporter"));
    for (int i = 0; i < 5; ++i) {
        sent.push_back(Message("m" + std::to_string(i)));
        ASSERT_EQ(TransportError_Success, handle->SendMessage(sent.back()));
    }
    ASSERT_TRUE(events.WaitSize(10));
    std::vector<std::string> expected;
    for (int i = 0; i < 5; ++i) {
        expected.push_back("session:m" + std::to_string(i) + "@pool");
        expected.push_back("transporter:m" + std::to_string(i));
    }
    EXPECT_EQ(expected, events.Events());
    std::lock_guard<std::mutex> lock(seenLock);
    ASSERT_EQ(5u, seen.size());
    // Equal pointers show that the buffers travel through the loop without being copied.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(sent[i].get(), seen[i].get());
    EXPECT_TRUE(TransportLog::Contains("LoopbackTransport::NotifyOutgoing finished id=" +
                                       IdText(handle) + ", numsent=1"));
}

// Counts are checked instead of a sequence, because nothing here orders deliveries of two
// different sessions against each other.
TEST_F(LoopbackTest, TwoSessionsNeverSeeEachOthersMessages) {
    boost::shared_ptr<Session> a = transport->ClientStart();
    boost::shared_ptr<Session> b = transport->ClientStart();
    a->AddListenerMessage(RecordMessages(events, "a"));
    b->AddListenerMessage(RecordMessages(events, "b"));
    a->SendMessage(Message("to-a"));
    b->SendMessage(Message("to-b"));
    ASSERT_TRUE(events.WaitSize(2));
    EXPECT_EQ(1, events.Count("a:to-a"));
    EXPECT_EQ(1, events.Count("b:to-b"));
}

// One way for an open listener to turn a session down.
struct RefusalCase {
    const char* name;
    std::function<TransportError(boost::shared_ptr<Session>)> listener;
};

class OpenRefusalTest : public LoopbackTest, public ::testing::WithParamInterface<RefusalCase> {};

// The caller gets an empty handle, yet the close listeners still run for the refused session, once
// and on the caller's thread. A listener that sets something up on open can therefore rely on the
// close event to undo it, even after a refusal.
TEST_P(OpenRefusalTest, RefusesTheSessionAndRunsItsCloseListenersOnce) {
    const Guid refusing = transport->AddListenerOpen(GetParam().listener);
    transport->AddListenerClose([this](boost::shared_ptr<Session>) {
        events.Add("close@" + ThreadName());
        return TransportError_Success;
    });
    EXPECT_FALSE(transport->ClientStart());
    EXPECT_EQ((std::vector<std::string>{"close@" + testThread}), events.Events());
    EXPECT_EQ(0u, transport->GetSessionCount());
    EXPECT_TRUE(TransportLog::Contains("aborted during open callback"));
    // The transporter goes on: the next session opens once the listener is gone.
    transport->RemoveListener(refusing);
    // The temporary handle is released at the end of this statement, which closes the new session.
    // The resulting extra close event does no harm, as the events were compared earlier.
    EXPECT_TRUE(transport->ClientStart());
}

INSTANTIATE_TEST_SUITE_P(
    Loopback, OpenRefusalTest,
    ::testing::Values(RefusalCase{"ListenerAnswersNonZero", [](boost::shared_ptr<Session>) { return (TransportError)7; }},
                      RefusalCase{"ListenerThrows",
                                  [](boost::shared_ptr<Session>) -> TransportError { throw std::runtime_error("no"); }},
                      RefusalCase{"ListenerClosesItsHandle",
                                  [](boost::shared_ptr<Session> s) {
                                      // Success does not rescue the session here: closing the
                                      // handle during the open callback counts as a refusal.
                                      s->Close();
                                      return TransportError_Success;
                                  }}),
    [](const ::testing::TestParamInfo<RefusalCase>& p) { return std::string(p.param.name); });

// onSecond is run for the message "m2" and is the one point at which the cases differ.
struct MessageFailureCase {
    const char* name;
    std::function<TransportError(boost::shared_ptr<Session>)> onSecond;
};

class MessageFailureTest : public LoopbackTest, public ::testing::WithParamInterface<MessageFailureCase> {};

// Three messages are queued and the second one fails. The transporter's listener still sees m2,
// then the close listeners run on the pool, and m3 is dropped though its send had succeeded.
TEST_P(MessageFailureTest, StopsDeliveryAndClosesTheSessionWithoutFlushing) {
    boost::shared_ptr<Session> handle = transport->ClientStart();
    ASSERT_TRUE(handle);
    std::function<TransportError(boost::shared_ptr<Session>)> onSecond = GetParam().onSecond;
    testsupport::Signal sentAll;
    handle->AddListenerMessage([&, onSecond](boost::shared_ptr<Session> s, MessageBuffer m) {
        events.Add("session:" + Text(m));
        // Without this wait the failure of m2 could close the session before m3 was sent, and the
        // assertion on that send would fail now and then.
        if (Text(m) == "m1") sentAll.Wait();  // all three are queued before m2 is delivered
        return Text(m) == "m2" ? onSecond(s) : TransportError_Success;
    });
    transport->AddListenerMessage(RecordMessages(events, "transporter"));
    handle->AddListenerClose([this](boost::shared_ptr<Session>) {
        events.Add(std::string("close@") + (ThreadName() == testThread ? "test" : "pool"));
        return TransportError_Success;
    });
    for (const char* text : {"m1", "m2", "m3"}) ASSERT_EQ(TransportError_Success, handle->SendMessage(Message(text)));
    sentAll.Notify();
    // m1 and m2 reach two listeners each, and the close adds one: 2 + 2 + 1 = 5. A flushed m3
    // would have to appear before the close entry and would upset the sequence.
    ASSERT_TRUE(events.WaitSize(5));
    EXPECT_EQ((std::vector<std::string>{"session:m1", "transporter:m1", "session:m2", "transporter:m2", "close@pool"}),
              events.Events());
    EXPECT_TRUE(handle->IsClosed());
    // The table entry goes right after the close listeners, on the executor.
    EXPECT_TRUE(testsupport::WaitFor([&] { return transport->GetSessionCount() == 0; }));
    // The client's handle outlives its session; sending on it is answered with an error code and
    // does not throw.
    EXPECT_EQ(TransportError_NoSession, handle->SendMessage(Message("m4")));
}

INSTANTIATE_TEST_SUITE_P(
    Loopback, MessageFailureTest,
    ::testing::Values(MessageFailureCase{"ListenerAnswersNonZero",
                                         [](boost::shared_ptr<Session>) { return (TransportError)9; }},
                      MessageFailureCase{"ListenerThrows",
                                         [](boost::shared_ptr<Session>) -> TransportError { throw 1; }},
                      MessageFailureCase{"ListenerClosesItsHandle",
                                         [](boost::shared_ptr<Session> s) {
                                             // This ends the session because it happens while the
                                             // listener is running. Closing the same kind of
                                             // handle after the listener has returned leaves the
                                             // session open, as a later test shows.
                                             s->Close();
                                             return TransportError_Success;
                                         }}),
    [](const ::testing::TestParamInfo<MessageFailureCase>& p) { return std::string(p.param.name); });

// Calls by id have to tolerate ids that name no session, since a session can end at any time
// between two calls. A session that has been closed answers just like one that did not exist.
TEST_F(LoopbackTest, UnknownIdsAndClosedSessionsAnswer2) {
    const uint64_t unknown = 0x7654321;
    unsigned char byte = 1;
    EXPECT_EQ(TransportError_NoSession, transport->SessionSendMessage(unknown, Message("x")));
    EXPECT_EQ(TransportError_NoSession, transport->SessionSendMessageCopy(unknown, &byte, 1));
    // A failed registration is reported by an empty Guid, not by an exception.
    EXPECT_EQ(Guid(), transport->SessionAddListener(unknown, TransportEvent_SessionOpen,
                                                    boost::any(Record(events, "never")), nullptr));
    transport->SessionRemoveListener(unknown, Guid::CreateUnique());
    transport->SessionClose(unknown);
    // Unknown counts as closed, so a caller can ask about an old id without knowing whether its
    // entry is already gone.
    EXPECT_TRUE(transport->SessionIsClosed(unknown));

    transport->AddListenerMessage(RecordMessages(events, "echo"));
    boost::shared_ptr<Session> handle = transport->ClientStart();
    const uint64_t id = handle->GetID();
    EXPECT_FALSE(transport->SessionIsClosed(id));
    handle->Close();
    EXPECT_EQ(TransportError_NoSession, handle->SendMessage(Message("x")));
    EXPECT_EQ(TransportError_NoSession, handle->SendMessageCopy(&byte, 1));
    EXPECT_EQ(TransportError_NoSession, transport->SessionSendMessage(id, Message("x")));
    EXPECT_TRUE(transport->SessionIsClosed(id));
    // The echo listener was registered before the session opened, so a message accepted by mistake
    // could show up here.
    EXPECT_TRUE(events.Events().empty());
}

// Separates three inputs that look alike: an empty buffer pointer and a null pointer with a length
// are refused, while a null pointer with length 0 is a valid empty message.
TEST_F(LoopbackTest, EmptyAndNullMessagesAreRefusedAndAnEmptyCopyIsSent) {
    boost::shared_ptr<Session> handle = transport->ClientStart();
    const std::string id = IdText(handle);
    MessageBuffer seen;
    testsupport::Signal arrived;
    handle->AddListenerMessage([&](boost::shared_ptr<Session>, MessageBuffer m) {
        seen = m;
        arrived.Notify();
        return TransportError_Success;
    });
    // Earlier lines are dropped so that the search for PostOutgoing below covers the refused send
    // alone.
    TransportLog::Clear();
    EXPECT_EQ(TransportError_NoSession, handle->SendMessage(MessageBuffer()));
    // dead=0 shows that the session was alive: NoSession is the answer to the missing buffer here,
    // not to a closed session.
    EXPECT_TRUE(TransportLog::Contains("GenericSession::SendMessage id=" + id + ", len=0, dead=0"));
    EXPECT_FALSE(TransportLog::Contains("PostOutgoing"));  // nothing was queued
    EXPECT_EQ(TransportError_NoSession, handle->SendMessageCopy(nullptr, 5));

    EXPECT_EQ(TransportError_Success, handle->SendMessageCopy(nullptr, 0));
    // The listener stores the buffer before it notifies, so once this wait succeeds seen can be
    // read without a lock. The count accumulates, which is why the next wait asks for 2.
    ASSERT_TRUE(arrived.WaitCount(1));
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->empty());

    unsigned char bytes[] = {1, 2, 3};
    EXPECT_EQ(TransportError_Success, handle->SendMessageCopy(bytes, 3));
    bytes[0] = 9;  // the copy was taken at the send
    ASSERT_TRUE(arrived.WaitCount(2));
    EXPECT_EQ((std::vector<unsigned char>{1, 2, 3}), *seen);
    // Four sends were tried and two arrived; the refused ones left nothing behind in the queue.
    EXPECT_EQ(2, arrived.Count());
}

// The order is the session's own close listeners first, then the transporter's. All of it has
// happened when Close returns, so no wait is needed.
TEST_F(LoopbackTest, ClosingTheClientHandleRunsCloseListenersOnTheCallersThreadBeforeCloseReturns) {
    boost::shared_ptr<Session> handle = transport->ClientStart();
    const std::string id = IdText(handle);
    handle->AddListenerClose([this](boost::shared_ptr<Session>) {
        events.Add("session@" + ThreadName());
        return TransportError_Success;
    });
    transport->AddListenerClose(Record(events, "transporter"));
    handle->Close();
    EXPECT_EQ((std::vector<std::string>{"session@" + testThread, "transporter:" + id}), events.Events());
    EXPECT_TRUE(handle->IsClosed());
    EXPECT_EQ(0u, transport->GetSessionCount());
    // Closing again and then releasing the handle must not repeat the close event, so the total
    // stays at 2.
    handle->Close();
    handle.reset();
    EXPECT_EQ(2u, events.Events().size());
}

// Dropping the last reference to the client handle works like Close. The listeners run on
// whichever thread drops it, so code that passes handles between threads must expect them there.
TEST_F(LoopbackTest, ReleasingTheClientHandleClosesItsSessionOnTheReleasingThread) {
    boost::shared_ptr<Session> handle = transport->ClientStart();
    transport->AddListenerClose([this](boost::shared_ptr<Session>) {
        events.Add("close@" + ThreadName());
        return TransportError_Success;
    });
    std::thread releaser([&] { handle.reset(); });
    releaser.join();
    ASSERT_EQ(1u, events.Events().size());
    EXPECT_NE("close@" + testThread, events.Events()[0]);
    EXPECT_EQ(0u, transport->GetSessionCount());
}

// A message listener may keep its handle. Once the listener's job is over, that handle no longer
// decides over the session: closing or releasing it affects the handle alone.
TEST_F(LoopbackTest, AListenerHandleClosedLaterOrReleasedLeavesTheSessionOpen) {
    boost::shared_ptr<Session> handle = transport->ClientStart();
    boost::shared_ptr<Session> kept;
    std::mutex keptLock;
    handle->AddListenerMessage([&](boost::shared_ptr<Session> s, MessageBuffer m) {
        {
            std::lock_guard<std::mutex> lock(keptLock);
            // Just one handle is kept, because assigning a new one would release the old one in
            // the middle of the test.
            if (!kept) kept = s;
        }
        events.Add(Text(m));
        return TransportError_Success;
    });
    handle->SendMessage(Message("first"));
    // Closed later: only once the listener has returned and its job has ended.
    ASSERT_TRUE(testsupport::WaitFor([&] {
        // The handle must not be closed before this line is logged. While the listener's job is
        // still running, a close through its handle would end the session and turn this into a
        // different test.
        return TransportLog::Contains("NotifyIncomingExecute end id=" + IdText(handle) + ", err=0");
    }));
    boost::shared_ptr<Session> listenerHandle;
    {
        std::lock_guard<std::mutex> lock(keptLock);
        // Swapping moves the handle out while the lock is held, and the later release takes place
        // outside it. kept is empty afterwards and takes the handle of the second message.
        listenerHandle.swap(kept);
    }
    ASSERT_TRUE(listenerHandle);
    EXPECT_TRUE(*listenerHandle == *handle);
    listenerHandle->Close();
    EXPECT_TRUE(listenerHandle->IsClosed());
    EXPECT_TRUE(*listenerHandle == *handle);  // still equal once closed
    EXPECT_FALSE(handle->IsClosed());
    EXPECT_TRUE(listenerHandle->GetTransporter());  // keeps its references
    listenerHandle.reset();
    EXPECT_EQ(TransportError_Success, handle->SendMessage(Message("second")));
    ASSERT_TRUE(events.WaitSize(2));
    EXPECT_EQ(1u, transport->GetSessionCount());
}

// By the time close listeners run, the session can no longer be used. Their handle still knows its
// id, but sending and adding listeners fail and it yields no transporter.
TEST_F(LoopbackTest, TheCloseListenerHandleReachesNoTransporter) {
    boost::shared_ptr<Session> handle = transport->ClientStart();
    const uint64_t id = handle->GetID();
    boost::shared_ptr<Session> kept;
    // Close runs this listener on the test's own thread, so kept needs no lock.
    transport->AddListenerClose([&](boost::shared_ptr<Session> s) {
        kept = s;
        return TransportError_Success;
    });
    handle->Close();
    ASSERT_TRUE(kept);
    unsigned char byte = 0;
    EXPECT_EQ(id, kept->GetID());
    EXPECT_EQ(TransportError_NoSession, kept->SendMessage(Message("x")));
    EXPECT_EQ(TransportError_NoSession, kept->SendMessageCopy(&byte, 1));
    EXPECT_FALSE(kept->GetTransporter());
    EXPECT_EQ(Guid(), kept->AddListenerMessage(RecordMessages(events, "never")));
    // The session is gone, but this handle has not been closed itself, and its answer changes only
    // with its own Close.
    EXPECT_FALSE(kept->IsClosed());
    kept->Close();
    EXPECT_TRUE(kept->IsClosed());
}

// The client handles do not keep the transporter alive. Releasing it closes what is still open,
// and because ids rise with each start, the order of the handles is also the ascending order
// expected here.
TEST_F(LoopbackTest, ReleasingTheTransporterClosesItsSessionsInAscendingIdOrder) {
    std::vector<boost::shared_ptr<Session>> handles;
    for (int i = 0; i < 3; ++i) handles.push_back(transport->ClientStart());
    transport->AddListenerClose(Record(events, "close"));
    transport.reset();
    std::vector<std::string> expected;
    for (const auto& h : handles) expected.push_back("close:" + IdText(h));
    EXPECT_EQ(expected, events.Events());
    // The surviving handles must remain usable as objects: they report closed, yield no
    // transporter and refuse to send.
    for (const auto& h : handles) {
        EXPECT_TRUE(h->IsClosed());
        EXPECT_FALSE(h->GetTransporter());
        EXPECT_EQ(TransportError_NoSession, h->SendMessage(Message("late")));
    }
    // Their sessions have already had their close event, so releasing the handles adds none and
    // the count stays 3.
    handles.clear();
    EXPECT_EQ(3u, events.Events().size());
}

// Closes a session while another thread sends on it and the pool delivers. The outcome depends on
// timing, so 20 rounds give an unwanted late message more chances to show.
TEST_F(LoopbackTest, NoMessageListenerRunsAfterTheCloseListenersOfItsSession) {
    for (int round = 0; round < 20; ++round) {
        boost::shared_ptr<Session> handle = transport->ClientStart();
        // Each round has its own log, held by shared pointers inside the listeners, so a listener
        // running late would still write to valid memory.
        auto log = boost::make_shared<EventLog>();
        handle->AddListenerMessage([log](boost::shared_ptr<Session>, MessageBuffer) {
            log->Add("msg");
            return TransportError_Success;
        });
        handle->AddListenerClose([log](boost::shared_ptr<Session> s) {
            log->Add("close:" + IdText(s));
            return TransportError_Success;
        });
        // The thread holds a copy of the handle, so the close below comes from the explicit call
        // and not from a release. Sends after that point may fail, and their results are ignored
        // on purpose.
        std::thread sender([handle] {
            for (int i = 0; i < 100; ++i) handle->SendMessage(Message("m"));
        });
        // Waiting for one delivery puts the close in the middle of the traffic instead of before
        // it.
        EXPECT_TRUE(log->WaitSize(1));
        handle->Close();
        sender.join();
        std::vector<std::string> seen = log->Events();
        // This has to stop the test, because back() on an empty vector is undefined.
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(1, log->Count("close:" + IdText(handle)));
        EXPECT_EQ("close:" + IdText(handle), seen.back());
        // Nothing may follow once the job has seen the close.
        handle.reset();
        EXPECT_EQ(seen.size(), log->Events().size());
    }
}

// A reply sent from a listener is queued, not delivered on the spot, so listeners are not
// re-entered for one session. Direct delivery would record "pong:inside" ahead of "sent".
TEST_F(LoopbackTest, ASendFromInsideAMessageListenerComesBackAfterTheListenerReturned) {
    boost::shared_ptr<Session> handle = transport->ClientStart();
    std::atomic<bool> inside{false};
    handle->AddListenerMessage([&](boost::shared_ptr<Session> s, MessageBuffer m) {
        if (Text(m) == "ping") {
            inside = true;
            EXPECT_EQ(TransportError_Success, s->SendMessage(Message("pong")));
            events.Add("sent");
            inside = false;
        } else {
            // The flag also exposes a second pool thread that delivers pong while the ping
            // listener is still busy, which is why it is atomic.
            events.Add(std::string("pong:") + (inside ? "inside" : "after"));
        }
        return TransportError_Success;
    });
    handle->SendMessage(Message("ping"));
    ASSERT_TRUE(events.WaitSize(2));
    EXPECT_EQ((std::vector<std::string>{"sent", "pong:after"}), events.Events());
}

// Two kinds of bad input are reported differently: an empty executor gives an empty pointer, while
// a thread count of 0 lets the pool's exception through to the caller.
TEST_F(LoopbackTest, CreateAnswersEmptyForAnEmptyExecutorAndPassesPoolErrorsOn) {
    EXPECT_FALSE(LoopbackTransport::Create(boost::shared_ptr<orucore::threads::AsyncThreadedExecutor>()));
    EXPECT_THROW(LoopbackTransport::Create(0), std::invalid_argument);
    boost::shared_ptr<orucore::threads::AsyncThreadedExecutor> pool = MakeExecutor(1);
    boost::shared_ptr<LoopbackTransport> shared = LoopbackTransport::Create(pool);
    ASSERT_TRUE(shared);
    // A pool passed in is used itself and not replaced by a new one, so several transporters can
    // share it.
    EXPECT_EQ(pool, shared->GetCallbackExecutor());
}

TEST_F(LoopbackTest, LoggerChangesWhileMessagesAreDelivered) {
    boost::shared_ptr<Session> handle = transport->ClientStart();
    std::atomic<int> delivered{0};
    transport->AddListenerMessage([&](boost::shared_ptr<Session>, MessageBuffer) {
        ++delivered;
        return TransportError_Success;
    });
    std::thread switcher([&] {
        // The logger alternates between null and Printf while deliveries are logging, so each use
        // must cope with a logger that has just been removed.
        for (int i = 0; i < 500; ++i) transport->SetLogger(i % 2 ? &TransportLog::Printf : nullptr, nullptr);
    });
    for (int i = 0; i < 200; ++i) handle->SendMessage(Message("m"));
    switcher.join();
    // Sending finishes before delivery does, so the test polls until all 200 messages have
    // arrived.
    EXPECT_TRUE(testsupport::WaitFor([&] { return delivered.load() == 200; }));
}

}  // namespace
}  // namespace coretest
