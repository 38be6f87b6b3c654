/*
 * Holds every transport to the same session, message and close behaviour by running one set of
 * typed tests over whatever harness class it supplies. The fixture builds the harness and attaches
 * a recorder to the client transporter. The tests open sessions through the harness, act on them,
 * then read that recorder, or a second one on the receiving side, to see what the listeners saw.
 * Events may arrive after the call that caused them, so tests wait for a count before they
 * compare, except where the event must already have happened.
 */
#pragma once

// Behaviours every transport shares, written once and run over each transport's harness
// (Harness.hpp). Include this header and instantiate:
//   INSTANTIATE_TYPED_TEST_SUITE_P(Name, TransportConformance, NameHarness);

#include "Bytes.hpp"
#include "EventRecorder.hpp"
#include "TransportLog.hpp"
#include "WaitFor.hpp"

#include <orutransport/Interfaces.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace conformance {

using namespace orutransport;
using testsupport::EventRecorder;
using testsupport::Pattern;
using testsupport::WaitFor;

// Test bodies reach these members through this-> because the base class depends on the harness
// type, which they see as TypeParam.
template <class Harness>
class TransportConformance : public ::testing::Test {
protected:
    // The recorder is attached after the harness is set up, since Client() needs a transporter,
    // and before any Start, so that no open event is missed. If the assertion fails, googletest
    // skips the test body but still calls TearDown, so a harness must be able to tear down a
    // half-made setup.
    void SetUp() override {
        testsupport::TransportLog::Clear();
        ASSERT_TRUE(harness.SetUp());
        clientEvents.Attach(harness.Client());
    }
    // The test body has returned by now, so its local session handles are already released when
    // the harness waits for its transporters to end.
    void TearDown() override { EXPECT_TRUE(harness.TearDown()) << "the transport outlived its test"; }

    // The kinds of the client transporter's open and close events, in order.
    std::vector<int> OpenCloseKinds() const {
        std::vector<int> kinds;
        // Filters out only received messages, so any other event kind stays in the result and
        // breaks an exact comparison.
        for (const EventRecorder::Event& e : clientEvents.Events())
            if (e.kind != TransportEvent_SessionRecvMessage) kinds.push_back(e.kind);
        return kinds;
    }
    // n is the total since SetUp, not the number of further closes. Reaching it does not rule out
    // extra closes, so tests that need exactly n check Count as well.
    bool WaitClosed(int n) { return clientEvents.WaitCount(TransportEvent_SessionClose, n); }

    Harness harness;
    // Stays readable after ReleaseClient has destroyed the transporter it was attached to.
    EventRecorder clientEvents;
};

TYPED_TEST_SUITE_P(TransportConformance);

TYPED_TEST_P(TransportConformance, OpenAndCloseListenersRunOnceEachAndInOrder) {
    boost::shared_ptr<Session> session = this->harness.Start();
    ASSERT_TRUE(session);
    // No wait is needed: Start returns only after the open listeners have run.
    EXPECT_EQ(1, this->clientEvents.Count(TransportEvent_SessionOpen));
    session->Close();
    ASSERT_TRUE(this->WaitClosed(1));
    // Neither this second Close nor the release of the handle below may add another close event;
    // the exact list at the end would show it.
    session->Close();  // idempotent
    session.reset();
    EXPECT_TRUE(WaitFor([&] { return this->harness.Client().GetSessionCount() == 0; }));
    EXPECT_EQ((std::vector<int>{TransportEvent_SessionOpen, TransportEvent_SessionClose}), this->OpenCloseKinds());
}

TYPED_TEST_P(TransportConformance, MessagesArriveWholeAndInOrder) {
    EventRecorder received;
    received.Attach(this->harness.Receiving());
    boost::shared_ptr<Session> session = this->harness.Start();
    ASSERT_TRUE(session);
    const int n = 40;
    // Lengths run from 1 byte (i = 0) through 4100 (i = 1) to 159862 (i = 39). No two are equal,
    // so a swapped, split or joined message fails the comparison.
    for (int i = 0; i < n; ++i) ASSERT_EQ(TransportError_Success, session->SendMessage(Pattern(1 + i * 4099, i)));
    ASSERT_TRUE(received.WaitCount(TransportEvent_SessionRecvMessage, n));
    const std::vector<MessageBuffer> messages = received.Messages();
    ASSERT_EQ((size_t)n, messages.size());
    for (int i = 0; i < n; ++i) EXPECT_EQ(*Pattern(1 + i * 4099, i), *messages[i]) << "message " << i;
}

TYPED_TEST_P(TransportConformance, EmptyMessagesCrossOrAreRefusedAsTheHarnessSays) {
    EventRecorder received;
    received.Attach(this->harness.Receiving());
    boost::shared_ptr<Session> session = this->harness.Start();
    ASSERT_TRUE(session);
    // A valid pointer to an empty vector, not a null buffer. The result is only kept here, because
    // the expected value depends on the harness.
    const TransportError empty = session->SendMessage(MessageBuffer(new std::vector<unsigned char>()));
    // Shows that the session still works after the empty message. Where that one is refused,
    // "after" must also be the first message to arrive.
    ASSERT_EQ(TransportError_Success, session->SendMessage(testsupport::Bytes("after")));
    if (TypeParam::kEmptyMessagesCross) {
        EXPECT_EQ(TransportError_Success, empty);
        ASSERT_TRUE(received.WaitCount(TransportEvent_SessionRecvMessage, 2));
        const std::vector<MessageBuffer> messages = received.Messages();
        ASSERT_TRUE(messages[0]);
        EXPECT_TRUE(messages[0]->empty());
        EXPECT_EQ("after", testsupport::Text(messages[1]));
    } else {
        EXPECT_EQ(TransportError_NoSession, empty);
        ASSERT_TRUE(received.WaitCount(TransportEvent_SessionRecvMessage, 1));
        EXPECT_EQ("after", testsupport::Text(received.Messages().front()));
    }
    EXPECT_FALSE(session->IsClosed());
}

TYPED_TEST_P(TransportConformance, SendAfterCloseIsRefused) {
    boost::shared_ptr<Session> session = this->harness.Start();
    ASSERT_TRUE(session);
    const uint64_t id = session->GetID();
    session->Close();
    // Checked without waiting for the close event: sends must be refused as soon as Close has
    // returned.
    EXPECT_EQ(TransportError_NoSession, session->SendMessage(testsupport::Bytes("late")));
    EXPECT_EQ(TransportError_NoSession, session->SendMessageCopy((const unsigned char*)"x", 1));
    ASSERT_TRUE(this->WaitClosed(1));
    // The same refusal by way of the transporter, which has to look the session up by its id.
    EXPECT_EQ(TransportError_NoSession, this->harness.Client().SessionSendMessage(id, testsupport::Bytes("late")));
}

TYPED_TEST_P(TransportConformance, ReleasingTheClientHandleClosesTheSessionOnce) {
    boost::shared_ptr<Session> session = this->harness.Start();
    ASSERT_TRUE(session);
    session.reset();
    ASSERT_TRUE(this->WaitClosed(1));
    EXPECT_TRUE(WaitFor([&] { return this->harness.Client().GetSessionCount() == 0; }));
    EXPECT_EQ(1, this->clientEvents.Count(TransportEvent_SessionClose));
}

TYPED_TEST_P(TransportConformance, ReleasingTheTransporterClosesEverySessionOnce) {
    std::vector<boost::shared_ptr<Session>> sessions;
    for (int i = 0; i < 3; ++i) {
        sessions.push_back(this->harness.Start());
        ASSERT_TRUE(sessions.back());
    }
    // The three handles are still held here, so this also shows that a session handle does not
    // keep its transporter alive.
    ASSERT_TRUE(this->harness.ReleaseClient());
    EXPECT_EQ(3, this->clientEvents.Count(TransportEvent_SessionClose));
    std::vector<uint64_t> closed;
    for (const EventRecorder::Event& e : this->clientEvents.Events())
        if (e.kind == TransportEvent_SessionClose) closed.push_back(e.id);
    for (const boost::shared_ptr<Session>& s : sessions) {
        // With the total of three checked above, one match per id means that no session was closed
        // twice or left out.
        EXPECT_EQ(1, std::count(closed.begin(), closed.end(), s->GetID())) << "session " << s->GetID();
        EXPECT_TRUE(s->IsClosed());
        EXPECT_EQ(TransportError_NoSession, s->SendMessage(testsupport::Bytes("late")));
    }
}

TYPED_TEST_P(TransportConformance, OpenListenerResultRefusesTheSession) {
    const Guid refusing = this->harness.Client().AddListenerOpen(
        [](boost::shared_ptr<Session>) { return TransportError_ParentGone; });
    // A listener result other than success makes Start return an empty pointer. The close event is
    // then expected at once, without a wait.
    EXPECT_FALSE(this->harness.Start());
    EXPECT_EQ(1, this->clientEvents.Count(TransportEvent_SessionClose));
    EXPECT_TRUE(WaitFor([&] { return this->harness.Client().GetSessionCount() == 0; }));
    this->harness.Client().RemoveListener(refusing);
    // Starting succeeds once the listener is gone, so it was the listener's answer that refused
    // the session before.
    EXPECT_TRUE(this->harness.Start());
}

TYPED_TEST_P(TransportConformance, MessageListenerResultClosesTheSession) {
    this->harness.Receiving().AddListenerMessage([](boost::shared_ptr<Session>, MessageBuffer m) {
        // "go" answers success and leaves the session open; "stop" answers an error, which closes
        // the receiving session and with it the client's.
        return testsupport::Text(m) == "stop" ? TransportError_ParentGone : TransportError_Success;
    });
    boost::shared_ptr<Session> session = this->harness.Start();
    ASSERT_TRUE(session);
    ASSERT_EQ(TransportError_Success, session->SendMessage(testsupport::Bytes("go")));
    ASSERT_EQ(TransportError_Success, session->SendMessage(testsupport::Bytes("stop")));
    ASSERT_TRUE(this->WaitClosed(1));
    EXPECT_TRUE(WaitFor([&] { return session->IsClosed(); }));
    EXPECT_EQ(TransportError_NoSession, session->SendMessage(testsupport::Bytes("late")));
    EXPECT_EQ(1, this->clientEvents.Count(TransportEvent_SessionClose));
}

// Every way a host ends a session runs its close listeners exactly once.
TYPED_TEST_P(TransportConformance, CloseListenersRunOnEveryClosePath) {
    boost::shared_ptr<Session> byClose = this->harness.Start();
    boost::shared_ptr<Session> byRelease = this->harness.Start();
    boost::shared_ptr<Session> byId = this->harness.Start();
    boost::shared_ptr<Session> byTransporter = this->harness.Start();
    ASSERT_TRUE(byClose && byRelease && byId && byTransporter);
    // Ids are read up front because byRelease is empty after its reset.
    std::vector<uint64_t> ids = {byClose->GetID(), byRelease->GetID(), byId->GetID(), byTransporter->GetID()};

    byClose->Close();
    // Waiting after each step fixes the order of the close events, so the final comparison with
    // ids checks order as well as count. Releasing the transporter has to come last, as it ends
    // whatever is left.
    ASSERT_TRUE(this->WaitClosed(1));
    byRelease.reset();
    ASSERT_TRUE(this->WaitClosed(2));
    this->harness.Client().SessionClose(byId->GetID());
    ASSERT_TRUE(this->WaitClosed(3));
    ASSERT_TRUE(this->harness.ReleaseClient());
    ASSERT_TRUE(this->WaitClosed(4));

    std::vector<uint64_t> closed;
    for (const EventRecorder::Event& e : this->clientEvents.Events())
        if (e.kind == TransportEvent_SessionClose) closed.push_back(e.id);
    EXPECT_EQ(ids, closed);
}

// A session closed with output queued sends all of it, although its peer keeps answering while
// the output drains: what arrives for a closing session is dropped, it does not end the flush.
TYPED_TEST_P(TransportConformance, ClosingWithOutputQueuedSendsItAllWhileThePeerAnswers) {
    // On loopback the echo below would arrive at the same listener and be echoed again.
    if (!TypeParam::kReceivingIsAPeer) GTEST_SKIP() << "the session is its own peer";
    EventRecorder received;
    received.Attach(this->harness.Receiving());
    this->harness.Receiving().AddListenerMessage([](boost::shared_ptr<Session> s, MessageBuffer m) {
        s->SendMessage(m);  // refused once the client is gone; the answer does not matter here
        // Passing on the result of SendMessage instead would close the receiving session once the
        // client is gone, while messages are still arriving.
        return TransportError_Success;
    });
    boost::shared_ptr<Session> session = this->harness.Start();
    ASSERT_TRUE(session);
    const int n = 200;
    // 200 messages of 16384 bytes make 3276800 bytes, meant to leave output still queued when
    // Close is called.
    for (int i = 0; i < n; ++i) ASSERT_EQ(TransportError_Success, session->SendMessage(Pattern(16 * 1024, i)));
    session->Close();
    ASSERT_TRUE(received.WaitCount(TransportEvent_SessionRecvMessage, n))
        << received.Count(TransportEvent_SessionRecvMessage) << " of " << n << " arrived";
    const std::vector<MessageBuffer> messages = received.Messages();
    for (int i = 0; i < n; ++i) ASSERT_EQ(*Pattern(16 * 1024, i), *messages[i]) << "message " << i;
    ASSERT_TRUE(this->WaitClosed(1));
    EXPECT_EQ(1, this->clientEvents.Count(TransportEvent_SessionClose));
}

// A new TYPED_TEST_P must also be named in this list, or googletest rejects the suite.
REGISTER_TYPED_TEST_SUITE_P(TransportConformance, OpenAndCloseListenersRunOnceEachAndInOrder,
                            MessagesArriveWholeAndInOrder, EmptyMessagesCrossOrAreRefusedAsTheHarnessSays,
                            SendAfterCloseIsRefused, ReleasingTheClientHandleClosesTheSessionOnce,
                            ReleasingTheTransporterClosesEverySessionOnce, OpenListenerResultRefusesTheSession,
                            MessageListenerResultClosesTheSession, CloseListenersRunOnEveryClosePath,
                            ClosingWithOutputQueuedSendsItAllWhileThePeerAnswers);

}  // namespace conformance
