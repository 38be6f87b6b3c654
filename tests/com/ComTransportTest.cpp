// Client and server in one process: the component-object layer calls the other side's objects
// directly, with the same reference counts as between processes.
#include "ComTestSupport.hpp"

#include "TransporterWatch.hpp"

#include <thread>

using namespace comtest;
using namespace orucom;
using testsupport::TransportLog;
using testsupport::WaitFor;

namespace {

class ComTransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        server = ComTransport::Create(2, 2);
        client = ComTransport::Create(2, 2);
        ASSERT_TRUE(server && client);
        serverWatch.Watch(server);
        clientWatch.Watch(client);
        InstallLog(*server);
        client->SetLogger(&TransportLog::Printf, &TransportLog::ZelLine);
        serverEvents.Attach(*server);
        clientEvents.Attach(*client);
    }
    void TearDown() override {
        EXPECT_TRUE(clientWatch.Release(client)) << "the client transporter outlived its test";
        EXPECT_TRUE(serverWatch.Release(server)) << "the server transporter outlived its test";
    }

    // A server on a fresh GUID, registered once this returns.
    boost::shared_ptr<ComTransport::Server> Serve(Guid service = Guid::CreateUnique()) {
        boost::shared_ptr<ComTransport::Server> s = server->ServerStart(service);
        EXPECT_TRUE(s);
        if (s) {
            EXPECT_TRUE(Registered(s->GetServiceID()));
        }
        return s;
    }

    // What a lookup of the class object of service answers.
    static HRESULT LookUp(const Guid& service) {
        Apartment apartment;
        IClassFactory* f = nullptr;
        const HRESULT hr = CoGetClassObject(service.GetGUID(), CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory,
                                            reinterpret_cast<void**>(&f));
        if (SUCCEEDED(hr) && f) f->Release();
        return hr;
    }
    static bool Registered(const Guid& service) {
        return WaitFor([&] { return SUCCEEDED(LookUp(service)); });
    }
    static bool Unregistered(const Guid& service) { return LookUp(service) == REGDB_E_CLASSNOTREG; }

    boost::shared_ptr<ComTransport> server;
    boost::shared_ptr<ComTransport> client;
    Recorder serverEvents;
    Recorder clientEvents;
    testsupport::TransporterWatch serverWatch;
    testsupport::TransporterWatch clientWatch;
};

TEST_F(ComTransportTest, RoundTripByGuidKeepsOrderAndOpensOnceBeforeMessages) {
    auto listening = Serve();
    serverEvents.Echo(true);
    boost::shared_ptr<Session> s = client->ClientStart(listening->GetServiceID());
    ASSERT_TRUE(s);
    // Sent before the handshake: queued, then written in order once it is done.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(TransportError_Success, s->SendMessage(Bytes("m" + std::to_string(i))));
    ASSERT_TRUE(clientEvents.WaitCount(TransportEvent_SessionRecvMessage, 3));
    std::vector<std::string> echoed;
    for (const MessageBuffer& m : clientEvents.Messages()) echoed.push_back(Text(m));
    EXPECT_EQ((std::vector<std::string>{"m0", "m1", "m2"}), echoed);
    for (const Recorder* r : {&serverEvents, &clientEvents}) {
        const auto events = r->Events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(TransportEvent_SessionOpen, events.front().kind);
        EXPECT_EQ(1, r->Count(TransportEvent_SessionOpen));
    }
    EXPECT_EQ(1u, listening->GetSessionCount());
    EXPECT_EQ(1u, server->GetSessionCount());
    EXPECT_EQ(1u, client->GetSessionCount());
}

class ComMessageSizeTest : public ComTransportTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(ComMessageSizeTest, ArrivesByteExactBothWays) {
    auto listening = Serve();
    serverEvents.Echo(true);
    boost::shared_ptr<Session> s = client->ClientStart(listening->GetServiceID());
    ASSERT_TRUE(s);
    const MessageBuffer sent = Pattern(GetParam(), 3);
    ASSERT_EQ(TransportError_Success, s->SendMessage(sent));
    ASSERT_TRUE(clientEvents.WaitCount(TransportEvent_SessionRecvMessage, 1));
    ASSERT_EQ(1u, serverEvents.Messages().size());
    EXPECT_TRUE(*sent == *serverEvents.Messages()[0]);
    EXPECT_TRUE(*sent == *clientEvents.Messages()[0]);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ComMessageSizeTest,
                         ::testing::Values(size_t(0), size_t(1), size_t(1000), size_t(65536), size_t(1) << 20,
                                           size_t(64) << 20));

// The server greets each client from its open listener: the greeting always arrives, however the
// listener's send meets the handshake that is still finishing on the client's side.
TEST_F(ComTransportTest, GreetingFromTheServersOpenListenerAlwaysArrives) {
    auto listening = Serve();
    listening->AddListenerOpen([](boost::shared_ptr<Session> s) {
        s->SendMessage(Bytes("welcome"));
        return TransportError_Success;
    });
    const int kRuns = 50;
    std::vector<boost::shared_ptr<Session>> sessions;
    for (int i = 0; i < kRuns; ++i) {
        sessions.push_back(client->ClientStart(listening->GetServiceID()));
        ASSERT_TRUE(sessions.back());
    }
    ASSERT_TRUE(clientEvents.WaitCount(TransportEvent_SessionRecvMessage, kRuns)) << TransportLog::Dump();
    for (const MessageBuffer& m : clientEvents.Messages()) EXPECT_EQ("welcome", Text(m));
    // Each session still sends afterwards: nothing was left stuck.
    serverEvents.Echo(true);
    for (auto& s : sessions) ASSERT_EQ(TransportError_Success, s->SendMessage(Bytes("again")));
    EXPECT_TRUE(clientEvents.WaitCount(TransportEvent_SessionRecvMessage, 2 * kRuns));
}

// A client's connect turn runs only once the session is in the table: every client started
// connects, also when the open listener itself sends.
TEST_F(ComTransportTest, EveryClientStartedConnectsAlsoWhenItsOpenListenerSends) {
    auto listening = Serve();
    client->AddListenerOpen([](boost::shared_ptr<Session> s) {
        s->SendMessage(Bytes("first"));
        return TransportError_Success;
    });
    const int kRuns = 40;
    std::vector<boost::shared_ptr<Session>> sessions;
    for (int i = 0; i < kRuns; ++i) sessions.push_back(client->ClientStart(listening->GetServiceID()));
    ASSERT_TRUE(serverEvents.WaitCount(TransportEvent_SessionRecvMessage, kRuns));
    EXPECT_EQ(0, TransportLog::Count("NotifyOutgoingExecute could not find session"));
    EXPECT_EQ((uint64_t)kRuns, listening->GetSessionCount());
}

TEST_F(ComTransportTest, ClientCloseFlushesQueuedOutputBeforeTheServerSeesTheClose) {
    auto listening = Serve();
    boost::shared_ptr<Session> s = client->ClientStart(listening->GetServiceID());
    ASSERT_TRUE(s);
    const int kMessages = 200;
    for (int i = 0; i < kMessages; ++i) ASSERT_EQ(TransportError_Success, s->SendMessage(Pattern(4096, i)));
    s->Close();
    s.reset();
    ASSERT_TRUE(serverEvents.WaitCount(TransportEvent_SessionClose, 1)) << TransportLog::Dump();
    const auto events = serverEvents.Events();
    ASSERT_EQ((size_t)kMessages + 2, events.size());
    EXPECT_EQ(TransportEvent_SessionClose, events.back().kind);
    for (int i = 0; i < kMessages; ++i) EXPECT_TRUE(*Pattern(4096, i) == *events[i + 1].message) << i;
    EXPECT_TRUE(WaitFor([&] { return client->GetSessionCount() == 0 && server->GetSessionCount() == 0; }));
}

TEST_F(ComTransportTest, ServerClosesOneSessionThenItselfAndANewServerServesAgain) {
    const Guid service = Guid::CreateUnique();
    auto listening = Serve(service);
    boost::shared_ptr<Session> a = client->ClientStart(service);
    boost::shared_ptr<Session> b = client->ClientStart(service);
    ASSERT_TRUE(serverEvents.WaitCount(TransportEvent_SessionOpen, 2));
    server->SessionClose(serverEvents.LastOpenedId());
    ASSERT_TRUE(clientEvents.WaitCount(TransportEvent_SessionClose, 1));
    listening->Close();
    ASSERT_TRUE(clientEvents.WaitCount(TransportEvent_SessionClose, 2));
    EXPECT_TRUE(a->IsClosed() || WaitFor([&] { return a->IsClosed(); }));
    EXPECT_TRUE(WaitFor([&] { return b->IsClosed(); }));
    EXPECT_TRUE(Unregistered(service));

    auto again = Serve(service);
    boost::shared_ptr<Session> c = client->ClientStart(service);
    ASSERT_TRUE(serverEvents.WaitCount(TransportEvent_SessionOpen, 3));
    c->Close();
    EXPECT_TRUE(serverEvents.WaitCount(TransportEvent_SessionClose, 3));
}

TEST_F(ComTransportTest, GuidNobodyServesOpensThenCloses) {
    boost::shared_ptr<Session> s = client->ClientStart(Guid::CreateUnique());
    ASSERT_TRUE(s);
    EXPECT_EQ(1, clientEvents.Count(TransportEvent_SessionOpen));
    ASSERT_TRUE(clientEvents.WaitCount(TransportEvent_SessionClose, 1));
    EXPECT_TRUE(TransportLog::Contains("ComClientSession::PerformIO: failed to connect to server"));
    EXPECT_TRUE(WaitFor([&] { return client->GetSessionCount() == 0; }));
    EXPECT_EQ(TransportError_NoSession, s->SendMessage(Bytes("x")));
}

TEST_F(ComTransportTest, TwoClientsAreKeptApart) {
    auto listening = Serve();
    serverEvents.Echo(true);
    Recorder aEvents;
    Recorder bEvents;
    boost::shared_ptr<Session> a = client->ClientStart(listening->GetServiceID());
    boost::shared_ptr<Session> b = client->ClientStart(listening->GetServiceID());
    aEvents.Attach(*a);
    bEvents.Attach(*b);
    for (int i = 0; i < 20; ++i) {
        a->SendMessage(Bytes("a" + std::to_string(i)));
        b->SendMessage(Bytes("b" + std::to_string(i)));
    }
    ASSERT_TRUE(aEvents.WaitCount(TransportEvent_SessionRecvMessage, 20));
    ASSERT_TRUE(bEvents.WaitCount(TransportEvent_SessionRecvMessage, 20));
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ("a" + std::to_string(i), Text(aEvents.Messages()[i]));
        EXPECT_EQ("b" + std::to_string(i), Text(bEvents.Messages()[i]));
    }
    EXPECT_NE(a->GetID(), b->GetID());
}

TEST_F(ComTransportTest, SecondServerOnTheSameGuidIsRefusedAndKeepsItsPortSpec) {
    auto first = Serve();
    auto second = server->ServerStart(first->GetServiceID());
    ASSERT_TRUE(second);
    EXPECT_TRUE(WaitFor([&] { return second->IsClosed(); }));
    EXPECT_TRUE(TransportLog::Contains("failed to register!"));
    EXPECT_EQ(first->GetPortSpec(), second->GetPortSpec());
    EXPECT_FALSE(first->IsClosed());
    // The first one still serves.
    boost::shared_ptr<Session> s = client->ClientStart(first->GetServiceID());
    EXPECT_TRUE(serverEvents.WaitCount(TransportEvent_SessionOpen, 1));
}

TEST_F(ComTransportTest, NilGuidGivesAFreshServiceReachedThroughThePortSpec) {
    auto listening = server->ServerStart(Guid("00000000-0000-0000-0000-000000000000"));
    ASSERT_TRUE(listening);
    const std::string spec = listening->GetPortSpec();
    EXPECT_NE("00000000-0000-0000-0000-000000000000", spec);
    EXPECT_EQ(36u, spec.size());
    EXPECT_TRUE(Guid(spec.c_str()) == listening->GetServiceID());
    ASSERT_TRUE(Registered(listening->GetServiceID()));
    boost::shared_ptr<Session> s = client->ClientStart(Guid(spec.c_str()));
    EXPECT_TRUE(serverEvents.WaitCount(TransportEvent_SessionOpen, 1));
}

TEST_F(ComTransportTest, ReleasingTheTransporterWithSessionsOpenClosesEachOnce) {
    auto listening = Serve();
    boost::shared_ptr<Session> a = client->ClientStart(listening->GetServiceID());
    boost::shared_ptr<Session> b = client->ClientStart(listening->GetServiceID());
    ASSERT_TRUE(serverEvents.WaitCount(TransportEvent_SessionOpen, 2));
    EXPECT_TRUE(clientWatch.Release(client));
    EXPECT_EQ(2, clientEvents.Count(TransportEvent_SessionClose));
    EXPECT_TRUE(a->IsClosed());
    EXPECT_EQ(TransportError_NoSession, a->SendMessage(Bytes("x")));
    EXPECT_TRUE(serverEvents.WaitCount(TransportEvent_SessionClose, 2));
    // The server transporter goes with a session still flushing nothing: all closed.
    listening.reset();
    EXPECT_TRUE(serverWatch.Release(server));
    EXPECT_EQ(2, serverEvents.Count(TransportEvent_SessionClose));
}

// A close from the other side and the end of a flush meet on one session, many times: neither
// side may wait for the other's lock.
TEST_F(ComTransportTest, RemoteCloseMeetingTheEndOfAFlushDoesNotDeadlock) {
    auto listening = Serve();
    const int kRuns = 30;
    for (int i = 0; i < kRuns; ++i) {
        boost::shared_ptr<Session> s = client->ClientStart(listening->GetServiceID());
        ASSERT_TRUE(serverEvents.WaitCount(TransportEvent_SessionOpen, i + 1));
        const uint64_t serverId = serverEvents.LastOpenedId();
        for (int m = 0; m < 20; ++m) server->SessionSendMessage(serverId, Pattern(512, m));
        std::thread remote([&] { s->Close(); });
        server->SessionClose(serverId);
        remote.join();
        ASSERT_TRUE(serverEvents.WaitCount(TransportEvent_SessionClose, i + 1));
        ASSERT_TRUE(clientEvents.WaitCount(TransportEvent_SessionClose, i + 1));
    }
    EXPECT_TRUE(WaitFor([&] { return client->GetSessionCount() == 0 && server->GetSessionCount() == 0; }));
}

// The registration job and Close race: a registration the job made is always revoked, and a
// server closed or released before its job ran registers nothing.
TEST_F(ComTransportTest, ServerClosedOrReleasedBeforeItsRegistrationLeavesNothingRegistered) {
    std::vector<Guid> services;
    for (int i = 0; i < 40; ++i) {
        const Guid service = Guid::CreateUnique();
        services.push_back(service);
        boost::shared_ptr<ComTransport::Server> s = server->ServerStart(service);
        ASSERT_TRUE(s);
        if (i % 2 == 0) {
            s->Close();
        }
        s.reset();
        // A job running right now holds the server until it is done, and its close then
        // revokes; a registration that outlived the server would stay.
        EXPECT_TRUE(WaitFor([&] { return Unregistered(service); })) << i;
    }
    // Nor did a job that ran late leave one behind.
    for (const Guid& service : services) EXPECT_TRUE(WaitFor([&] { return Unregistered(service); }));
}

// The counts the handshake leaves, and the ends: the client endpoint holds its session's and the
// server's peer reference, the server endpoint its session's and the client's stream and
// connection point; both go when the client closes.
TEST_F(ComTransportTest, ClientAndServerEndPointCountsAtRestAndAfterTheEnds) {
    auto listening = Serve();
    boost::shared_ptr<Session> s = client->ClientStart(listening->GetServiceID());
    ASSERT_TRUE(serverEvents.WaitCount(TransportEvent_SessionOpen, 1));
    ASSERT_TRUE(TransportLog::WaitCount("ComTransportEndPoint::PushInterfaceToPeer: success"));
    const uint64_t serverId = serverEvents.LastOpenedId();
    EXPECT_EQ(2, LastEndPointRef(s->GetID()));
    EXPECT_EQ(3, LastEndPointRef(serverId));
    s->Close();
    ASSERT_TRUE(serverEvents.WaitCount(TransportEvent_SessionClose, 1));
    EXPECT_TRUE(TransportLog::WaitCount("ComTransportEndPoint::dtor", 2));
    EXPECT_EQ(0, LastEndPointRef(s->GetID()));
    EXPECT_EQ(0, LastEndPointRef(serverId));
}

// SessionEnd and SessionData reach a session only through the endpoint it carries: after the id
// counter wrapped, another endpoint with the same id must not end or feed a newer session.
TEST_F(ComTransportTest, EndAndDataFromAnotherEndPointWithTheSameIdAreIgnored) {
    auto listening = Serve();
    boost::shared_ptr<Session> s = client->ClientStart(listening->GetServiceID());
    ASSERT_TRUE(serverEvents.WaitCount(TransportEvent_SessionOpen, 1));
    auto other = boost::make_shared<FakeContainer>();
    ComTransportEndPointFactory* f = new ComTransportEndPointFactory(other);
    ComTransportEndPoint* stranger = f->CreateEndPoint(s->GetID(), false);
    EXPECT_FALSE(client->SessionData(stranger, reinterpret_cast<const unsigned char*>("x"), 1));
    client->SessionEnd(stranger);
    stranger->Release();
    f->ContainerRelease();
    serverEvents.Echo(true);
    ASSERT_EQ(TransportError_Success, s->SendMessage(Bytes("still open")));
    ASSERT_TRUE(clientEvents.WaitCount(TransportEvent_SessionRecvMessage, 1));
    EXPECT_EQ(0, clientEvents.Count(TransportEvent_SessionClose));
}

// A server endpoint offered as the sink of an advise, its own or a sibling's, would make the
// server's writes come back into the server for ever: refused, and no session is made. A client
// of this process is still served.
TEST_F(ComTransportTest, AnAdviseWhoseSinkIsAServerEndPointIsRefused) {
    boost::shared_ptr<ComTransport::Server> s = Serve();
    for (bool sibling : {false, true}) {
        EXPECT_EQ(CONNECT_E_ADVISELIMIT, AdviseAServerEndPointAsSink(s->GetServiceID(), sibling)) << sibling;
    }
    EXPECT_EQ(2, TransportLog::Count("is an endpoint of this process"));
    EXPECT_EQ(0u, s->GetSessionCount());
    EXPECT_EQ(0, serverEvents.Count(TransportEvent_SessionOpen));
    boost::shared_ptr<Session> c = client->ClientStart(s->GetServiceID());
    ASSERT_TRUE(c);
    ASSERT_EQ(TransportError_Success, c->SendMessage(Bytes("still served")));
    ASSERT_TRUE(serverEvents.WaitCount(TransportEvent_SessionRecvMessage, 1)) << TransportLog::Dump();
    EXPECT_EQ(1u, s->GetSessionCount());
}

}  // namespace
