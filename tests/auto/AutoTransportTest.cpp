// The auto transporter: which transport a client start picks, routing by session id, listener
// fan-out, and the release of its last reference.

#include "AutoTestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

namespace {

using namespace autotest;
using testsupport::Signal;
using testsupport::TransportLog;
using testsupport::WaitFor;

// A transporter with one auto server on a fresh service and a free port.
class AutoTest : public AutoFixture {
protected:
    // TearDown runs after the test body, so the body's own session handles are gone by then. The
    // server handle lives in the fixture and needs dropping by hand. It goes while the transporter
    // is still there, and the base then waits for the transporter's destruction.
    void TearDown() override {
        server.reset();
        AutoFixture::TearDown();
    }

    // Both halves, the TCP one on every address: an auto server with a COM side listens on
    // 127.0.0.1 only by leaving TCP out.
    void StartServer() {
        server = t->ServerStart(AutoTransport::PortRandom, AutoTransport::ServiceRandom, false);
        ASSERT_TRUE(server);
        // The class registration runs on a COM thread after ServerStart; a client may connect first.
        ASSERT_TRUE(server->WaitRegistered(20000));
        const SpecHalves halves = Split(server->GetPortSpec());
        serviceText = halves.internalHalf;
        portText = halves.externalHalf;
        service = Guid(serviceText.c_str());
        port = static_cast<uint16_t>(std::stoi(portText));
        ASSERT_NE(port, 0);
    }

    // Echoes every message on the session it came from.
    void EchoOnServer() {
        server->AddListenerMessage([](boost::shared_ptr<Session> s, MessageBuffer m) { return s->SendMessage(m); });
    }

    // Null until StartServer has run, as are the empty texts and the zero port below it. Tests
    // that use any of them call StartServer first.
    boost::shared_ptr<AutoTransport::Server> server;
    std::string serviceText, portText;
    Guid service;
    uint16_t port = 0;
};

// Client form selection.

enum class Form { HostPort16, ServiceOnly, HostPortService, HostSpec };
// These three enums name values instead of holding them, because the table is built before any
// server runs and the served port and service are only known inside the test body.
enum class PortArg { Served, None, OutOfRange };
enum class ServiceArg { Served, Invalid };
enum class SpecArg { ServiceText, PortText, NoNumber, OutOfRange };

// One row of the table. A form reads only the fields it needs and the rest are filler: HostPort16
// takes the fixture's port and ignores port, service and spec, while HostSpec reads only host and
// spec.
struct FormCase {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char* name;
    Form form;
    const char* host;
    PortArg port;
    ServiceArg service;
    SpecArg spec;
    // None stands for a start that returns a null session, which CarrierOf reports as None.
    Carrier expected;
};

// GoogleTest finds this by argument lookup and prints the row's name in failures. Without it the
// struct would be shown as raw bytes.
void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }

class AutoClientForm : public AutoTest, public ::testing::WithParamInterface<FormCase> {};

TEST_P(AutoClientForm, PicksComForALocalServiceAndTcpOtherwise) {
    const FormCase& c = GetParam();
    StartServer();
    // The int32_t type keeps values that no uint16_t could hold. None gives -1. OutOfRange with a
    // served port of 5000 gives 75000, and because at least 70000 is added, the result is above
    // 65535 for every served port.
    const int32_t portValue = c.port == PortArg::Served ? port : c.port == PortArg::None ? -1 : 70000 + port;
    const Guid serviceValue = c.service == ServiceArg::Served ? service : AutoTransport::ServiceInvalid;
    const std::string specValue = c.spec == SpecArg::ServiceText ? serviceText
                                  : c.spec == SpecArg::PortText  ? portText
                                  : c.spec == SpecArg::NoNumber  ? std::string("abc")
                                                                 : std::to_string(70000 + port);
    // Stays null when the start gives nothing, and otherwise keeps the session's handle until the
    // checks below are done.
    boost::shared_ptr<Session> session;
    switch (c.form) {
        // The fixture's uint16_t port selects the port overload. The int32_t value with a service
        // and the string spec go to the other overloads, so each case exercises a different entry
        // point.
        case Form::HostPort16: session = t->ClientStart(c.host, port); break;
        case Form::ServiceOnly: session = t->ClientStart(serviceValue); break;
        case Form::HostPortService: session = t->ClientStart(c.host, portValue, serviceValue); break;
        case Form::HostSpec: session = t->ClientStart(c.host, specValue); break;
    }
    // One side is a std::string so that the texts are compared. With two char pointers EXPECT_EQ
    // would compare addresses.
    EXPECT_EQ(CarrierName(CarrierOf(session)), std::string(CarrierName(c.expected)));
    if (session) {
        // Known here as soon as the start returns, under the transport that carries it. (A COM
        // session to a service nobody serves may already be closed again, so this asks the log.)
        const int type = c.expected == Carrier::Com ? AutoTransport::TypeCom : AutoTransport::TypeSocket;
        // The comma after the type ends the number, so a search for type=1 cannot be satisfied by
        // type=12. The log was cleared in SetUp, so a match comes from this test.
        EXPECT_TRUE(TransportLog::Contains("AutoServer::SessionAdd sessid=" + std::to_string((long long)session->GetID()) +
                                           ", type=" + std::to_string(type) + ","))
            << TransportLog::Dump();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AutoClientForm,
    ::testing::Values(
        FormCase{"PortFormIsTcpEvenForLocalhost", Form::HostPort16, "localhost", PortArg::Served, ServiceArg::Served,
                 SpecArg::PortText, Carrier::Tcp},
        FormCase{"ServiceFormIsComEvenForTheInvalidService", Form::ServiceOnly, "", PortArg::None,
                 ServiceArg::Invalid, SpecArg::ServiceText, Carrier::Com},
        FormCase{"LocalhostWithServiceIsCom", Form::HostPortService, "localhost", PortArg::Served, ServiceArg::Served,
                 SpecArg::ServiceText, Carrier::Com},
        FormCase{"LoopbackAddressWithServiceIsCom", Form::HostPortService, "127.0.0.1", PortArg::Served,
                 ServiceArg::Served, SpecArg::ServiceText, Carrier::Com},
        FormCase{"EmptyHostWithServiceIsCom", Form::HostPortService, "", PortArg::None, ServiceArg::Served,
                 SpecArg::ServiceText, Carrier::Com},
        FormCase{"CapitalLocalhostIsTcp", Form::HostPortService, "LOCALHOST", PortArg::Served, ServiceArg::Served,
                 SpecArg::ServiceText, Carrier::Tcp},
        FormCase{"OtherLoopbackAddressIsTcp", Form::HostPortService, "127.0.0.2", PortArg::Served,
                 ServiceArg::Served, SpecArg::ServiceText, Carrier::Tcp},
        FormCase{"LocalhostWithoutServiceIsTcp", Form::HostPortService, "localhost", PortArg::Served,
                 ServiceArg::Invalid, SpecArg::PortText, Carrier::Tcp},
        FormCase{"RemoteHostWithoutPortIsNothing", Form::HostPortService, "example.invalid", PortArg::None,
                 ServiceArg::Served, SpecArg::ServiceText, Carrier::None},
        FormCase{"NeitherPortNorServiceIsNothing", Form::HostPortService, "localhost", PortArg::None,
                 ServiceArg::Invalid, SpecArg::NoNumber, Carrier::None},
        FormCase{"PortOutOfRangeIsNoPort", Form::HostPortService, "127.0.0.1", PortArg::OutOfRange,
                 ServiceArg::Invalid, SpecArg::OutOfRange, Carrier::None},
        FormCase{"ServiceSpecToLocalhostIsCom", Form::HostSpec, "localhost", PortArg::None, ServiceArg::Invalid,
                 SpecArg::ServiceText, Carrier::Com},
        FormCase{"ServiceSpecToRemoteHostIsNothing", Form::HostSpec, "example.invalid", PortArg::None,
                 ServiceArg::Invalid, SpecArg::ServiceText, Carrier::None},
        FormCase{"PortSpecToLocalhostIsTcp", Form::HostSpec, "localhost", PortArg::None, ServiceArg::Invalid,
                 SpecArg::PortText, Carrier::Tcp},
        FormCase{"NoNumberSpecIsNothing", Form::HostSpec, "localhost", PortArg::None, ServiceArg::Invalid,
                 SpecArg::NoNumber, Carrier::None},
        FormCase{"OutOfRangeSpecIsNothing", Form::HostSpec, "127.0.0.1", PortArg::None, ServiceArg::Invalid,
                 SpecArg::OutOfRange, Carrier::None}),
    [](const ::testing::TestParamInfo<FormCase>& param) { return std::string(param.param.name); });

TEST_F(AutoTest, ComStartToAServiceNobodyServesGivesAComSessionThatClosesWithoutTryingTcp) {
    StartServer();
    const Guid nobody = Guid::CreateUnique();
    // On the transporter, before the start: the failed connect may close the session at once.
    Recorder client;
    client.Attach(*t);
    // The port passed here is really served, so a fallback to TCP would succeed and show up as a
    // session on the server. With an unserved port the count of zero below would prove nothing.
    boost::shared_ptr<Session> session = t->ClientStart("localhost", port, nobody);
    ASSERT_EQ(CarrierOf(session), Carrier::Com);
    ASSERT_TRUE(client.WaitCount(TransportEvent_SessionClose, 1));
    // No other session exists on this transporter, so the last recorded event can be compared
    // directly with the id of the failed one.
    EXPECT_EQ(client.Events().back().id, session->GetID());
    EXPECT_EQ(server->GetSessionCount(), 0u) << "TCP was tried after all";
    EXPECT_EQ(t->SessionSendMessage(session->GetID(), Bytes("late")), TransportError_NoSession);
}

// Routing by id.

TEST_F(AutoTest, RoutesEveryByIdOperationToTheTransportThatOwnsTheSession) {
    StartServer();
    // The server answers through the auto transporter, by id only.
    const boost::weak_ptr<AutoTransport> weak = t;
    std::atomic<int> unknownInOpen{0};
    // The listeners hold only a weak reference to the transporter. A strong one would let a
    // listener keep it alive, while TearDown expects it to be destroyed.
    server->AddListenerOpen([weak, &unknownInOpen](boost::shared_ptr<Session> s) {
        // Server-level open listeners run before the auto transporter learns the id.
        if (const boost::shared_ptr<AutoTransport> a = weak.lock()) {
            // The probe carries no payload, since only the answer of the id lookup matters. Its
            // result is counted and not returned, so the open itself still reports success.
            if (a->SessionSendMessageCopy(s->GetID(), nullptr, 0) == TransportError_NoSession) ++unknownInOpen;
        }
        return TransportError_Success;
    });
    server->AddListenerMessage([weak](boost::shared_ptr<Session> s, MessageBuffer m) {
        const boost::shared_ptr<AutoTransport> a = weak.lock();
        // The locked pointer keeps the transporter alive for the length of this call. If it has
        // already gone, the sender learns that from the error.
        return a ? a->SessionSendMessage(s->GetID(), m) : TransportError_ParentGone;
    });

    boost::shared_ptr<Session> com = t->ClientStart("localhost", serviceText);
    boost::shared_ptr<Session> tcp = t->ClientStart("127.0.0.1", portText);
    ASSERT_EQ(CarrierOf(com), Carrier::Com);
    ASSERT_EQ(CarrierOf(tcp), Carrier::Tcp);
    Recorder comSide, tcpSide;
    comSide.Attach(*com);
    tcpSide.Attach(*tcp);

    // Each echo needs two lookups to work: the client's id here, and the id of the accepting
    // session in the server's listener. A text arriving on the wrong recorder would show a mix-up
    // between the transports.
    EXPECT_EQ(t->SessionSendMessage(com->GetID(), Bytes("over com")), TransportError_Success);
    EXPECT_EQ(t->SessionSendMessage(tcp->GetID(), Bytes("over tcp")), TransportError_Success);
    ASSERT_TRUE(comSide.WaitCount(TransportEvent_SessionRecvMessage, 1)) << TransportLog::Dump();
    ASSERT_TRUE(tcpSide.WaitCount(TransportEvent_SessionRecvMessage, 1)) << TransportLog::Dump();
    EXPECT_EQ(Text(comSide.Messages()[0]), "over com");
    EXPECT_EQ(Text(tcpSide.Messages()[0]), "over tcp");
    // One probe for the COM session and one for the TCP session, both made before their ids were
    // known.
    EXPECT_EQ(unknownInOpen.load(), 2);
    // Client and server run in this one transporter, so each of the two connections counts twice.
    EXPECT_EQ(t->GetSessionCount(), 4u);

    // A listener added by id sits on the owning session, and goes again by id.
    std::atomic<int> heardByAdded{0};
    const Guid addedId = t->SessionAddListener(com->GetID(), TransportEvent_SessionRecvMessage,
                                               MessageListener([&heardByAdded](boost::shared_ptr<Session>, MessageBuffer) {
                                                   ++heardByAdded;
                                                   return TransportError_Success;
                                               }),
                                               nullptr);
    EXPECT_NE(addedId, Guid());
    EXPECT_EQ(t->SessionSendMessage(com->GetID(), Bytes("again")), TransportError_Success);
    ASSERT_TRUE(comSide.WaitCount(TransportEvent_SessionRecvMessage, 2));
    // The recorder and the added listener are separate listeners of the same message, so the
    // recorder's count may reach 2 before the other has run. Hence a wait and not a direct check.
    EXPECT_TRUE(WaitFor([&] { return heardByAdded.load() == 1; }));
    t->SessionRemoveListener(com->GetID(), addedId);
    // The length is given as 5, which leaves out the terminating zero of the literal.
    EXPECT_EQ(t->SessionSendMessageCopy(com->GetID(), reinterpret_cast<const unsigned char*>("third"), 5),
              TransportError_Success);
    // One session's messages are delivered one after the other: once the fourth has arrived,
    // every listener call for the third is over.
    EXPECT_EQ(t->SessionSendMessage(com->GetID(), Bytes("fourth")), TransportError_Success);
    // The four are "over com", "again", "third" and "fourth". Had the removal missed the owning
    // session, the count checked next would be 3 and not 1.
    ASSERT_TRUE(comSide.WaitCount(TransportEvent_SessionRecvMessage, 4));
    EXPECT_EQ(heardByAdded.load(), 1);

    // Ids that no open session holds here.
    const uint64_t unknown = 0x7EEDBEEF12345ULL;
    EXPECT_EQ(t->SessionSendMessage(unknown, Bytes("x")), TransportError_NoSession);
    EXPECT_EQ(t->SessionSendMessageCopy(unknown, reinterpret_cast<const unsigned char*>("x"), 1), TransportError_NoSession);
    EXPECT_EQ(t->SessionAddListener(unknown, TransportEvent_SessionOpen,
                                    SessionListener([](boost::shared_ptr<Session>) { return TransportError_Success; }),
                                    nullptr),
              Guid());
    // These two calls return nothing to compare. They must come back and leave the open sessions
    // alone, which the sends and recorder checks further down rely on.
    t->SessionRemoveListener(unknown, addedId);
    t->SessionClose(unknown);

    // A close by id reaches the owner; from its close notification on, the id routes nowhere.
    const uint64_t tcpId = tcp->GetID();
    t->SessionClose(tcpId);
    ASSERT_TRUE(tcpSide.WaitCount(TransportEvent_SessionClose, 1));
    EXPECT_TRUE(tcp->IsClosed());
    EXPECT_EQ(t->SessionSendMessage(tcpId, Bytes("late")), TransportError_NoSession);
    // The close went to one owner only: the COM session heard no close and still accepts a
    // message.
    EXPECT_EQ(comSide.Count(TransportEvent_SessionClose), 0);
    EXPECT_EQ(t->SessionSendMessage(com->GetID(), Bytes("still")), TransportError_Success);
}

TEST_F(AutoTest, ListenerRegisteredOnceHearsBothTransportsAndGoesFromBothByOneId) {
    StartServer();
    EchoOnServer();
    // Held through shared pointers because the listeners stay registered after the test body has
    // ended and keep their own share until the transporter lets them go.
    struct Heard {
        std::mutex mutex;
        int count = 0;
        std::set<int> carriers;
    };
    auto removed = std::make_shared<Heard>();
    auto kept = std::make_shared<Heard>();
    auto serverRemoved = std::make_shared<Heard>();
    auto listen = [](std::shared_ptr<Heard> heard) {
        return [heard](boost::shared_ptr<Session> s, MessageBuffer) {
            // The carrier is worked out before the lock is taken, so the mutex covers only the
            // counter and the set and is not held during calls into the session.
            const int carrier = static_cast<int>(CarrierOf(s));
            std::lock_guard<std::mutex> lock(heard->mutex);
            ++heard->count;
            heard->carriers.insert(carrier);
            return TransportError_Success;
        };
    };
    auto count = [](const std::shared_ptr<Heard>& heard) {
        std::lock_guard<std::mutex> lock(heard->mutex);
        return heard->count;
    };
    // Listeners of one event run in ascending id order: the one to be removed runs first.
    Guid removedId("00000000-0000-0000-0000-000000000001");
    Guid keptId("7fffffff-ffff-ffff-ffff-ffffffffffff");
    // A pointer to an id makes the registration use that id, and the same id comes back. One id
    // then stands for the listener on both transports.
    EXPECT_EQ(t->AddListener(TransportEvent_SessionRecvMessage, MessageListener(listen(removed)), &removedId), removedId);
    EXPECT_EQ(t->AddListener(TransportEvent_SessionRecvMessage, MessageListener(listen(kept)), &keptId), keptId);
    const Guid serverId = server->AddListenerMessage(listen(serverRemoved));

    boost::shared_ptr<Session> com = t->ClientStart(service);
    boost::shared_ptr<Session> tcp = t->ClientStart("127.0.0.1", port);
    // Each message is heard twice by the transporter's listeners: on the server session, and
    // as the echo on the client session.
    ASSERT_EQ(com->SendMessage(Bytes("a")), TransportError_Success);
    ASSERT_EQ(tcp->SendMessage(Bytes("b")), TransportError_Success);
    ASSERT_TRUE(WaitFor([&] { return count(kept) == 4; })) << TransportLog::Dump();
    EXPECT_EQ(count(removed), 4);
    // The server's listener hears "a" and "b" on its own sessions but not the echoes, which arrive
    // on the client sessions.
    EXPECT_EQ(count(serverRemoved), 2);
    {
        std::lock_guard<std::mutex> lock(removed->mutex);
        EXPECT_EQ(removed->carriers, (std::set<int>{static_cast<int>(Carrier::Com), static_cast<int>(Carrier::Tcp)}));
    }
    {
        std::lock_guard<std::mutex> lock(serverRemoved->mutex);
        EXPECT_EQ(serverRemoved->carriers,
                  (std::set<int>{static_cast<int>(Carrier::Com), static_cast<int>(Carrier::Tcp)}));
    }

    t->RemoveListener(removedId);
    server->RemoveListener(serverId);
    ASSERT_EQ(com->SendMessage(Bytes("c")), TransportError_Success);
    ASSERT_EQ(tcp->SendMessage(Bytes("d")), TransportError_Success);
    // Two more messages, heard twice each, take kept from 4 to 8. If the removal had reached only
    // one transport, removed would stand at 6 and serverRemoved at 3.
    ASSERT_TRUE(WaitFor([&] { return count(kept) == 8; }));
    EXPECT_EQ(count(removed), 4);
    EXPECT_EQ(count(serverRemoved), 2);
}

TEST_F(AutoTest, NullLoggerSilencesTheTransporterAndReachesBothSubTransporters) {
    t->SetLogger(nullptr, nullptr);
    // Cleared after the logger is taken away, so that lines written up to that moment do not count
    // against the checks below.
    TransportLog::Clear();
    boost::shared_ptr<AutoTransport::Server> tcpOnly = t->ServerStart(AutoTransport::PortRandom, true);
    ASSERT_TRUE(tcpOnly);
    // Dropped before the counts are read, so that lines from closing and destroying the server
    // would be caught as well.
    tcpOnly.reset();
    EXPECT_EQ(TransportLog::Count("AutoServer::"), 0);
    // The socket server logs on its own, so silence here shows that the null logger was handed
    // down and not just kept at the top.
    EXPECT_EQ(TransportLog::Count("SocketServer::"), 0);
    EXPECT_EQ(TransportLog::Count("AutoTransport::"), 0);
}

// After the id counter wraps, the COM and the socket transporter can each hold a session with
// the same id. Whichever leaves first must not take the other's routing with it.

struct CounterSeam : GenericTransporter {
    // Deriving from GenericTransporter gives access to the counter's setter. It is static, so no
    // instance is needed and the value is not tied to one transporter.
    static void Set(int32_t value) { SetSessionIdCounter(value); }
};

// The parameter is the transport whose client closes first.
class AutoWrappedId : public AutoTest, public ::testing::WithParamInterface<Carrier> {};

TEST_P(AutoWrappedId, IdHeldByBothTransportsKeepsRoutingWhenOneOwnerCloses) {
    StartServer();
    // What the server received, with the transport that carried it.
    struct Received {
        std::mutex mutex;
        std::vector<std::pair<Carrier, std::string>> messages;
    };
    auto received = std::make_shared<Received>();
    server->AddListenerMessage([received](boost::shared_ptr<Session> s, MessageBuffer m) {
        std::lock_guard<std::mutex> lock(received->mutex);
        received->messages.emplace_back(CarrierOf(s), Text(m));
        return TransportError_Success;
    });
    // Waits until at least n messages have come, then hands out the n-th, counted from 1. On a
    // timeout it returns false and leaves carrier and text as they were. The second lock is needed
    // because the wait gave its own up, and the index stays valid since the list only grows.
    auto last = [received](size_t n, Carrier& carrier, std::string& text) {
        if (!WaitFor([&] {
                std::lock_guard<std::mutex> lock(received->mutex);
                return received->messages.size() >= n;
            }))
            return false;
        std::lock_guard<std::mutex> lock(received->mutex);
        carrier = received->messages[n - 1].first;
        text = received->messages[n - 1].second;
        return true;
    };
    Recorder serverSide;
    serverSide.Attach(*server);

    // Both clients draw the same id. The socket server session is accepted before the counter
    // goes back, so that it cannot draw the id its own client holds.
    const int32_t before = 0x40000000;
    CounterSeam::Set(before);
    boost::shared_ptr<Session> tcp = t->ClientStart("127.0.0.1", port);
    ASSERT_TRUE(tcp);
    ASSERT_TRUE(serverSide.WaitCount(TransportEvent_SessionOpen, 1)) << TransportLog::Dump();
    CounterSeam::Set(before);
    boost::shared_ptr<Session> com = t->ClientStart(service);
    ASSERT_TRUE(com);
    const uint64_t id = tcp->GetID();
    ASSERT_EQ(com->GetID(), id);
    ASSERT_EQ(com->SendMessage(Bytes("hello com")), TransportError_Success);
    // Once the server has this message, the COM connection is known to work, and "hello com" is
    // surely message 1. The next one sent by id is then message 2.
    ASSERT_TRUE(serverSide.WaitCount(TransportEvent_SessionRecvMessage, 1)) << TransportLog::Dump();

    // The first owner routes while both are open.
    Carrier carrier = Carrier::None;
    std::string text;
    ASSERT_EQ(t->SessionSendMessage(id, Bytes("to the first")), TransportError_Success);
    // The TCP client was started first and so holds the id's routing, although the COM session
    // answers to the same number.
    ASSERT_TRUE(last(2, carrier, text));
    EXPECT_EQ(CarrierName(carrier), std::string("TCP"));

    const Carrier closing = GetParam();
    const Carrier stays = closing == Carrier::Tcp ? Carrier::Com : Carrier::Tcp;
    (closing == Carrier::Tcp ? tcp : com).reset();  // the client handle closes its session here
    // The removal may happen after the handle is gone, so the test waits for its log line. Sending
    // earlier could still find the closing session and say nothing about the one that is left.
    ASSERT_TRUE(TransportLog::WaitCount("AutoServer::SessionRemove sessid=" + std::to_string((long long)id)));

    ASSERT_EQ(t->SessionSendMessage(id, Bytes("to the one left")), TransportError_Success)
        << "the id lost its routing with the other owner";
    // With TCP closing first, message 3 must arrive over COM, and the other way round in the
    // second case.
    ASSERT_TRUE(last(3, carrier, text));
    EXPECT_EQ(text, "to the one left");
    EXPECT_EQ(CarrierName(carrier), std::string(CarrierName(stays)));

    (closing == Carrier::Tcp ? com : tcp).reset();
    // The log is not cleared in between, so the first owner's line is still there and the second
    // removal makes the count 2.
    ASSERT_TRUE(TransportLog::WaitCount("AutoServer::SessionRemove sessid=" + std::to_string((long long)id), 2));
    EXPECT_EQ(t->SessionSendMessage(id, Bytes("nobody")), TransportError_NoSession);
}

INSTANTIATE_TEST_SUITE_P(Table, AutoWrappedId, ::testing::Values(Carrier::Tcp, Carrier::Com),
                         [](const ::testing::TestParamInfo<Carrier>& param) {
                             return std::string(param.param == Carrier::Tcp ? "SocketOwnerClosesFirst"
                                                                           : "ComOwnerClosesFirst");
                         });

// The last reference released by a job on the transporter's own callback executor: its close
// must not run there, where it would tear down the sub-transporters from inside their dispatch.
TEST(AutoRelease, LastReferenceReleasedOnItsOwnCallbackThreadIsDestroyedElsewhere) {
    boost::shared_ptr<AutoTransport> t = AutoTransport::Create(2, 1);
    ASSERT_TRUE(t);
    InstallLog(*t);
    // Under the mutex: the job's thread while the job releases the transporter, and the closes.
    std::mutex mutex;
    std::thread::id releasing;
    int closes = 0;
    int closesInTheRelease = 0;
    t->AddListenerClose([&](boost::shared_ptr<Session>) {
        std::lock_guard<std::mutex> lock(mutex);
        ++closes;
        if (std::this_thread::get_id() == releasing) ++closesInTheRelease;
        return TransportError_Success;
    });
    boost::shared_ptr<AutoTransport::Server> server = t->ServerStart(AutoTransport::PortRandom, true);
    ASSERT_TRUE(server);
    Recorder serverSide;
    serverSide.Attach(*server);
    boost::shared_ptr<Session> client = t->ClientStart("127.0.0.1", Split(server->GetPortSpec()).externalHalf);
    ASSERT_TRUE(client);
    ASSERT_TRUE(serverSide.WaitCount(TransportEvent_SessionOpen, 1));
    EXPECT_FALSE(t->IsOwnThread());

    testsupport::TransporterWatch watch;
    watch.Watch(t);
    const boost::shared_ptr<orucore::threads::AsyncExecutor> executor = t->GetCallbackExecutor();
    ASSERT_TRUE(executor);
    auto box = std::make_shared<boost::shared_ptr<AutoTransport>>();
    box->swap(t);
    std::atomic<int> ownThreadInJob{-1};
    Signal released;
    executor->Post(
        [box, &ownThreadInJob, &mutex, &releasing, &released] {
            ownThreadInJob = (*box)->IsOwnThread() ? 1 : 0;
            {
                std::lock_guard<std::mutex> lock(mutex);
                releasing = std::this_thread::get_id();
            }
            box->reset();
            {
                std::lock_guard<std::mutex> lock(mutex);
                releasing = std::thread::id();
            }
            released.Notify();
        },
        0);
    box.reset();
    ASSERT_TRUE(released.Wait());
    ASSERT_TRUE(watch.WaitEnd()) << TransportLog::Dump();
    EXPECT_EQ(ownThreadInJob.load(), 1);
    std::lock_guard<std::mutex> lock(mutex);
    // Each session closes once, elsewhere: by the destruction, or the client on hearing that the
    // destruction closed its server session (then on a callback thread, perhaps the job's, but
    // after the job).
    EXPECT_EQ(closes, 2);
    EXPECT_EQ(closesInTheRelease, 0) << "a session closed inside the release, on the callback thread that released it";
    EXPECT_TRUE(server->IsClosed());
}

}  // namespace
