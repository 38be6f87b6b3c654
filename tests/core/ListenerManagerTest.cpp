/*
 * Checks how a TransportListenerManager dispatches open, message and close events: in which order
 * listeners run, whose result is answered, what a failing listener causes and when the parent
 * manager gets its turn. The fixture chains registry to parent; a test registers listeners on one
 * or both, calls a Process_ method directly and compares recorded tags, the returned code and log
 * text. Dispatch runs on the calling thread, so the events can be read as soon as the call
 * returns. The log is static state shared between tests, which is why SetUp clears it before text
 * is searched or counted.
 */
#include "CoreTestSupport.hpp"

#include <gtest/gtest.h>

#include <boost/any.hpp>
#include <boost/make_shared.hpp>

#include <functional>
#include <stdexcept>
#include <thread>

namespace coretest {
namespace {

// The ids differ in their last digit alone, so they sort as kId1, kId2, kId3. A test that passes
// one of them fixes where its listener runs, whatever the order of registration.
const Guid kId1("00000000-0000-0000-0000-000000000001");
const Guid kId2("00000000-0000-0000-0000-000000000002");
const Guid kId3("00000000-0000-0000-0000-000000000003");

// A handle that reaches no transporter, as the registry sees the handles it is given.
boost::shared_ptr<SessionFacade> Handle(uint64_t id = 42) {
    // The cast makes the forwarded argument a GenericTransporter pointer instead of a bare
    // nullptr_t. The default id 42 turns up again in the log text that tests look for.
    return boost::make_shared<SessionFacade>(id, static_cast<GenericTransporter*>(nullptr), false, true);
}

// Passing no id lets the registry draw one and return it. The drawn id sorts anywhere, so a test
// that depends on order among several own listeners calls AddListener with a fixed id instead.
Guid AddOpen(TransportListenerManager& registry, const SessionListener& listener) {
    return registry.AddListener(TransportEvent_SessionOpen, boost::any(listener), nullptr);
}

Guid AddClose(TransportListenerManager& registry, const SessionListener& listener) {
    return registry.AddListener(TransportEvent_SessionClose, boost::any(listener), nullptr);
}

Guid AddMessage(TransportListenerManager& registry, const MessageListener& listener) {
    return registry.AddListener(TransportEvent_SessionRecvMessage, boost::any(listener), nullptr);
}

class ListenerManagerTest : public ::testing::Test {
protected:
    void SetUp() override { TransportLog::Clear(); }

    // parent is declared before registry because registry is built with its address; members are
    // destroyed in reverse order, so the pointer stays valid for as long as registry exists.
    TransportListenerManager parent{&TransportLog::Printf, nullptr};
    TransportListenerManager registry{&TransportLog::Printf, &parent};
    EventLog events;
};

// Builds a listener that records its tag and answers a fixed number. The log is captured by value,
// so the tests depend on copies of an EventLog writing to the same record. The cast allows values
// such as 7 that the tests use purely as distinguishable answers.
SessionListener Answer(const EventLog& log, const std::string& tag, int result) {
    return [log, tag, result](boost::shared_ptr<Session>) {
        log.Add(tag);
        return (TransportError)result;
    };
}

// Registration goes B, C, A with ids 2, 3, 1. Running in registration order would record B, C, A,
// so the expected A, B, C can come from the ids alone.
TEST_F(ListenerManagerTest, ListenersRunInAscendingIdOrderNotRegistrationOrder) {
    Guid b = kId2, c = kId3, a = kId1;
    registry.AddListener(TransportEvent_SessionOpen, boost::any(Answer(events, "B", 0)), &b);
    registry.AddListener(TransportEvent_SessionOpen, boost::any(Answer(events, "C", 0)), &c);
    registry.AddListener(TransportEvent_SessionOpen, boost::any(Answer(events, "A", 0)), &a);

    EXPECT_EQ(TransportError_Success, registry.Process_SessionOpen(Handle()));
    EXPECT_EQ((std::vector<std::string>{"A", "B", "C"}), events.Events());
}

// Three different failures compete: 7 from the first listener, an exception from the second and 2
// from the parent. The 7 must survive both later ones, and the recorded tags show that neither the
// non-zero answer nor the exception cut the dispatch short.
TEST_F(ListenerManagerTest, FirstNonZeroWinsWhileLaterListenersStillRun) {
    Guid a = kId1, b = kId2;
    registry.AddListener(TransportEvent_SessionOpen, boost::any(Answer(events, "first", 7)), &a);
    // The lambda is wrapped in SessionListener before it goes into the any, because an any
    // remembers the exact type it was given. A bare lambda would be stored under its own closure
    // type and would not be found as a SessionListener.
    registry.AddListener(TransportEvent_SessionOpen, boost::any(SessionListener([this](boost::shared_ptr<Session>) -> TransportError {
                             events.Add("second");
                             throw std::runtime_error("listener failure");
                         })),
                         &b);
    AddOpen(parent, Answer(events, "parent", 2));

    EXPECT_EQ((TransportError)7, registry.Process_SessionOpen(Handle()));
    EXPECT_EQ((std::vector<std::string>{"first", "second", "parent"}), events.Events());
    EXPECT_EQ(1, TransportLog::Count("bad exception for handler"));
    // The count of 2 covers the registry's own listeners; the parent's listener is not part of it.
    EXPECT_TRUE(TransportLog::Contains("processed 2 listeners for session 42, err=7"));
}

// In the first dispatch the own listener answers zero, so the parent's NoSession comes through. In
// the second an own listener answers 9 and hides the parent's result, yet the parent has still
// run, which makes its tag appear twice.
TEST_F(ListenerManagerTest, ParentResultCountsOnlyWhenOwnListenersAnswerZero) {
    AddMessage(registry, [this](boost::shared_ptr<Session>, MessageBuffer) {
        events.Add("own");
        return TransportError_Success;
    });
    AddMessage(parent, [this](boost::shared_ptr<Session>, MessageBuffer) {
        events.Add("parent");
        return TransportError_NoSession;
    });
    EXPECT_EQ(TransportError_NoSession, registry.Process_SessionRecvMessage(Handle(), Message("m")));

    Guid first = kId1;  // runs before the listener above whatever id that one drew
    registry.AddListener(TransportEvent_SessionRecvMessage,
                         boost::any(MessageListener([](boost::shared_ptr<Session>, MessageBuffer) {
                             return (TransportError)9;
                         })),
                         &first);
    EXPECT_EQ((TransportError)9, registry.Process_SessionRecvMessage(Handle(), Message("m")));
    EXPECT_EQ(2, events.Count("parent"));
}

// An event nobody registered for is still a full dispatch: both log lines appear with a count of
// 0, and the parent is called as usual.
TEST_F(ListenerManagerTest, EventWithoutListenersAnswersZeroAndStillReachesParent) {
    AddOpen(parent, Answer(events, "parent", 0));
    EXPECT_EQ(TransportError_Success, registry.Process_SessionOpen(Handle(7)));
    EXPECT_EQ(1, events.Count("parent"));
    EXPECT_TRUE(TransportLog::Contains("processing 0 listeners for session 7"));
    EXPECT_TRUE(TransportLog::Contains("processed 0 listeners for session 7, err=0"));
}

TEST_F(ListenerManagerTest, MessageListenersReceiveTheSameBuffer) {
    MessageBuffer sent = Message("payload");
    MessageBuffer seen;
    AddMessage(registry, [&](boost::shared_ptr<Session>, MessageBuffer m) {
        seen = m;
        return TransportError_Success;
    });
    EXPECT_EQ(TransportError_Success, registry.Process_SessionRecvMessage(Handle(), sent));
    // Comparing the raw pointers proves that the listener got the very buffer that was passed in,
    // not a copy with equal contents.
    EXPECT_EQ(sent.get(), seen.get());
}

// One way for a registration to go wrong. make builds the any inside the test body, since a
// listener that records needs the log of the running fixture, which does not exist when the
// parameters are listed.
struct BadListenerCase {
    const char* name;
    TransportEvent event;
    std::function<boost::any(const EventLog&)> make;
};

class BadListenerTest : public ListenerManagerTest, public ::testing::WithParamInterface<BadListenerCase> {};

// The bad listener takes the lowest id and so comes first; if its failure ended the dispatch,
// neither good nor parent would be recorded. The second dispatch shows that a failing listener
// stays registered and fails again, giving two logged exceptions in total.
TEST_P(BadListenerTest, Answers3AndTheOthersAndTheParentStillRun) {
    Guid bad = kId1, good = kId2;
    const TransportEvent event = GetParam().event;
    registry.AddListener(event, GetParam().make(events), &bad);
    if (event == TransportEvent_SessionOpen) {
        registry.AddListener(event, boost::any(Answer(events, "good", 0)), &good);
        AddOpen(parent, Answer(events, "parent", 0));
        EXPECT_EQ(TransportError_ListenerException, registry.Process_SessionOpen(Handle()));
        EXPECT_EQ(TransportError_ListenerException, registry.Process_SessionOpen(Handle()));  // each time
    } else {
        registry.AddListener(event, boost::any(RecordMessages(events, "good")), &good);
        AddMessage(parent, RecordMessages(events, "parent"));
        EXPECT_EQ(TransportError_ListenerException, registry.Process_SessionRecvMessage(Handle(), Message("x")));
        EXPECT_EQ(TransportError_ListenerException, registry.Process_SessionRecvMessage(Handle(), Message("x")));
    }
    EXPECT_EQ(2, TransportLog::Count("bad exception for handler"));
    // Two dispatches each record good and parent, which makes 4. A throwing case adds two "threw"
    // entries, so 6 - 2 = 4; the other cases have 4 - 0. A listener of the wrong type that was
    // called after all would add "wrong" and break the sum.
    EXPECT_EQ(4, (int)events.Events().size() - events.Count("threw"));
}

// Both events are tried with a listener that throws, an any holding the wrong type, and an empty
// function, which has the right type but nothing to call. The last argument turns name into the
// test name, so names must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Registry, BadListenerTest,
    ::testing::Values(
        BadListenerCase{"OpenListenerThrows", TransportEvent_SessionOpen,
                        [](const EventLog& log) {
                            return boost::any(SessionListener([log](boost::shared_ptr<Session>) -> TransportError {
                                log.Add("threw");
                                // An int is thrown because it does not derive from std::exception;
                                // catching that base class alone would let it escape from the
                                // dispatch.
                                throw 17;
                            }));
                        }},
        BadListenerCase{"OpenAnyHoldsAnInt", TransportEvent_SessionOpen, [](const EventLog&) { return boost::any(5); }},
        BadListenerCase{"OpenAnyHoldsAMessageListener", TransportEvent_SessionOpen,
                        [](const EventLog& log) { return boost::any(RecordMessages(log, "wrong")); }},
        BadListenerCase{"OpenEmptyFunction", TransportEvent_SessionOpen,
                        [](const EventLog&) { return boost::any(SessionListener()); }},
        BadListenerCase{"MessageListenerThrows", TransportEvent_SessionRecvMessage,
                        [](const EventLog& log) {
                            return boost::any(
                                MessageListener([log](boost::shared_ptr<Session>, MessageBuffer) -> TransportError {
                                    log.Add("threw");
                                    throw std::logic_error("listener failure");
                                }));
                        }},
        BadListenerCase{"MessageAnyHoldsASessionListener", TransportEvent_SessionRecvMessage,
                        [](const EventLog& log) { return boost::any(Record(log, "wrong")); }},
        BadListenerCase{"MessageEmptyFunction", TransportEvent_SessionRecvMessage,
                        [](const EventLog&) { return boost::any(MessageListener()); }}),
    [](const ::testing::TestParamInfo<BadListenerCase>& p) { return std::string(p.param.name); });

// A listener that closes its handle and answers Success is reported as SessionClosed. The second
// half shows the limits of that rule: an explicit 4 is kept, and the next listener runs although
// the handle is already closed.
TEST_F(ListenerManagerTest, ZeroFromAListenerThatClosedItsHandleBecomes5) {
    AddOpen(registry, [](boost::shared_ptr<Session> s) {
        s->Close();
        return TransportError_Success;
    });
    EXPECT_EQ(TransportError_SessionClosed, registry.Process_SessionOpen(Handle()));

    // A separate manager without a parent keeps the open listener above and any parent result out
    // of this part.
    TransportListenerManager messages(&TransportLog::Printf, nullptr);
    Guid first = kId1, second = kId2;
    messages.AddListener(TransportEvent_SessionRecvMessage,
                         boost::any(MessageListener([](boost::shared_ptr<Session> s, MessageBuffer) {
                             s->Close();
                             return (TransportError)4;  // a listener's own value wins over 5
                         })),
                         &first);
    messages.AddListener(TransportEvent_SessionRecvMessage, boost::any(RecordMessages(events, "after")), &second);
    EXPECT_EQ((TransportError)4, messages.Process_SessionRecvMessage(Handle(), Message("m")));
    EXPECT_EQ(1, events.Count("after:m"));
}

// Three kinds of failure are mixed: a answers 9, b closes the handle and throws, and the third
// registration holds an int. None of them keeps the later listeners or the parent from running.
TEST_F(ListenerManagerTest, CloseDispatchIgnoresResultsAndThrowsAndRunsEveryListenerAndTheParent) {
    Guid a = kId1, b = kId2, c = kId3;
    registry.AddListener(TransportEvent_SessionClose, boost::any(Answer(events, "a", 9)), &a);
    registry.AddListener(TransportEvent_SessionClose,
                         boost::any(SessionListener([this](boost::shared_ptr<Session> s) -> TransportError {
                             events.Add("b");
                             s->Close();
                             throw std::runtime_error("close listener failure");
                         })),
                         &b);
    // There is nothing callable in this any, so it leaves no tag. It still counts as one of the 3
    // processed listeners and accounts for the second logged exception, the first being the throw
    // from b.
    registry.AddListener(TransportEvent_SessionClose, boost::any(7), &c);
    AddClose(parent, Answer(events, "parent", 2));

    registry.Process_SessionClose(Handle(5));
    EXPECT_EQ((std::vector<std::string>{"a", "b", "parent"}), events.Events());
    EXPECT_EQ(2, TransportLog::Count("bad exception for handler"));
    EXPECT_TRUE(TransportLog::Contains("processed 3 listeners for session 5"));
    // Results of a close dispatch are dropped, and its log line accordingly carries no err field,
    // unlike the one for open.
    EXPECT_FALSE(TransportLog::Contains("err="));
}

// Both listeners change the registry from inside a dispatch. The set of listeners to run must
// therefore be fixed when the dispatch begins, and the calls back into the registry must not
// block.
TEST_F(ListenerManagerTest, ListenerRemovingItselfRunsInThisDispatchNotTheNext) {
    Guid self;
    // self is captured by reference because the id is known only once AddOpen has returned; the
    // listener runs later and then reads the assigned value.
    self = AddOpen(registry, [&](boost::shared_ptr<Session>) {
        events.Add("self");
        registry.RemoveListener(self);
        return TransportError_Success;
    });
    AddOpen(registry, [&](boost::shared_ptr<Session>) {
        events.Add("other");
        // Registered now, runs from the next dispatch on.
        Guid late = kId1;
        // The second dispatch registers kId1 again. A duplicate id leaves the first listener in
        // place, so late runs once in that dispatch and its count stays 1.
        registry.AddListener(TransportEvent_SessionOpen, boost::any(Answer(events, "late", 0)), &late);
        return TransportError_Success;
    });
    registry.Process_SessionOpen(Handle());
    registry.Process_SessionOpen(Handle());
    EXPECT_EQ(1, events.Count("self"));
    EXPECT_EQ(2, events.Count("other"));
    EXPECT_EQ(1, events.Count("late"));
}

// An id may stand under several events at once. RemoveListener takes no event, so one call drops
// the id from open and close together, and the second pair of dispatches records nothing.
TEST_F(ListenerManagerTest, OneIdForTwoEventsIsRemovedByOneCall) {
    Guid id = kId2;
    EXPECT_EQ(id, registry.AddListener(TransportEvent_SessionOpen, boost::any(Answer(events, "open", 0)), &id));
    EXPECT_EQ(id, registry.AddListener(TransportEvent_SessionClose, boost::any(Answer(events, "close", 0)), &id));
    registry.Process_SessionOpen(Handle());
    registry.Process_SessionClose(Handle());
    registry.RemoveListener(id);
    registry.RemoveListener(kId3);  // unknown: nothing happens
    registry.Process_SessionOpen(Handle());
    registry.Process_SessionClose(Handle());
    EXPECT_EQ((std::vector<std::string>{"open", "close"}), events.Events());
}

// A duplicate registration answers the same id as a successful one, so the caller cannot tell from
// the result that its listener was discarded.
TEST_F(ListenerManagerTest, RegisteringAnIdTwiceKeepsTheFirstListener) {
    Guid id = kId1;
    registry.AddListener(TransportEvent_SessionOpen, boost::any(Answer(events, "first", 0)), &id);
    EXPECT_EQ(id, registry.AddListener(TransportEvent_SessionOpen, boost::any(Answer(events, "second", 0)), &id));
    registry.Process_SessionOpen(Handle());
    EXPECT_EQ((std::vector<std::string>{"first"}), events.Events());
    EXPECT_NE(AddOpen(registry, Answer(events, "x", 0)), AddOpen(registry, Answer(events, "y", 0)));
}

// Three threads dispatch and change the listener table while a fourth swaps the logger. The
// counter is atomic because the one message listener can run on all three at once; 3 threads times
// 200 rounds must give 600 calls.
TEST_F(ListenerManagerTest, DispatchesAndRegistrationsRunConcurrentlyWithLoggerChanges) {
    std::atomic<int> calls{0};
    AddMessage(registry, [&](boost::shared_ptr<Session>, MessageBuffer) {
        ++calls;
        return TransportError_Success;
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                registry.Process_SessionRecvMessage(Handle(), Message("m"));
                // These close listeners exist just to alter the table during other threads'
                // dispatches; no close event is dispatched here, so they do not run.
                Guid g = AddClose(registry, Answer(events, "never", 0));
                registry.RemoveListener(g);
            }
        });
    }
    threads.emplace_back([&] {
        // Even rounds install a null logger, so a dispatch may find no logger at all and has to
        // cope with that.
        for (int i = 0; i < 200; ++i) registry.SetLogger(i % 2 ? &TransportLog::Printf : nullptr);
    });
    // The threads hold references to calls and the fixture, so they must end before the count is
    // read and the locals go away.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(600, calls.load());
}

}  // namespace
}  // namespace coretest
