// The auto server: which sub-servers each start makes, its port spec, its close, and a server
// reached from other processes over both transports at once.

#include "AutoTestSupport.hpp"

#include "ChildProcess.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

using namespace autotest;
using testsupport::ChildProcess;
using testsupport::EnvValue;
using testsupport::TransportLog;
using testsupport::WaitFor;

using AutoServerTest = AutoFixture;

// An address as the log lines print it ("%x").
std::string Hex(const void* p) {
    char text[32];
    std::snprintf(text, sizeof text, "%x", (unsigned)(uintptr_t)p);
    return text;
}

bool IsPortText(const std::string& text) {
    if (text.empty() || text.size() > 5) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    const int port = std::stoi(text);
    return port > 0 && port <= 65535;
}

bool IsServiceText(const std::string& text) {
    try {
        const Guid service(text.c_str());
        return service != AutoTransport::ServiceInvalid && service != AutoTransport::ServiceRandom;
    } catch (...) {
        return false;
    }
}

TEST_F(AutoServerTest, EachStartFormMakesTheSubServersItAsksFor) {
    // TCP only, on a port the system picks.
    boost::shared_ptr<AutoTransport::Server> tcp = t->ServerStart(uint16_t(0), true);
    ASSERT_TRUE(tcp);
    SpecHalves halves = Split(tcp->GetPortSpec());
    EXPECT_EQ(halves.internalHalf, "invalid-internal");
    EXPECT_TRUE(IsPortText(halves.externalHalf)) << halves.externalHalf;
    EXPECT_EQ(tcp->GetExternalPortSpec(), halves.externalHalf);

    // COM only: the nil service asks for a fresh one.
    boost::shared_ptr<AutoTransport::Server> com = t->ServerStart(AutoTransport::ServiceRandom);
    ASSERT_TRUE(com);
    halves = Split(com->GetPortSpec());
    EXPECT_TRUE(IsServiceText(halves.internalHalf)) << halves.internalHalf;
    EXPECT_EQ(halves.externalHalf, "invalid-external");

    // A service and a port with localOnly: COM only, the port is not used.
    boost::shared_ptr<AutoTransport::Server> local = t->ServerStart(0, AutoTransport::ServiceRandom, true);
    ASSERT_TRUE(local);
    EXPECT_EQ(Split(local->GetPortSpec()).externalHalf, "invalid-external");

    // Both.
    boost::shared_ptr<AutoTransport::Server> both = t->ServerStart(0, AutoTransport::ServiceRandom, false);
    ASSERT_TRUE(both);
    halves = Split(both->GetPortSpec());
    EXPECT_TRUE(IsServiceText(halves.internalHalf)) << both->GetPortSpec();
    EXPECT_TRUE(IsPortText(halves.externalHalf)) << both->GetPortSpec();
    EXPECT_NE(halves.internalHalf, Split(com->GetPortSpec()).internalHalf);

    // By port spec: a service text gives COM, a port text TCP.
    boost::shared_ptr<AutoTransport::Server> bySpec = t->ServerStart(std::string("0"), true);
    ASSERT_TRUE(bySpec);
    EXPECT_EQ(Split(bySpec->GetPortSpec()).internalHalf, "invalid-internal");
    const std::string freshService = ServiceText(Guid::CreateUnique());
    boost::shared_ptr<AutoTransport::Server> byService = t->ServerStart(freshService, false);
    ASSERT_TRUE(byService);
    EXPECT_EQ(byService->GetPortSpec(), freshService + "::invalid-external");

    // Registration: a TCP-only server has nothing to wait for; a COM one registers soon.
    EXPECT_TRUE(tcp->WaitRegistered(0));
    EXPECT_TRUE(both->WaitRegistered(20000));
    EXPECT_EQ(t->GetServerCount(), 6u);
    EXPECT_TRUE(TransportLog::Contains("AutoTransport::ServerStart portspec=\"" + freshService + "\", localOnly=0"));
}

TEST_F(AutoServerTest, StartsThatAskForNothingOrForNoNumberGiveNoServer) {
    const uint64_t before = t->GetServerCount();
    EXPECT_FALSE(t->ServerStart(AutoTransport::PortInvalid, AutoTransport::ServiceInvalid, false));
    EXPECT_TRUE(TransportLog::Contains("finished with fullport=\"invalid-internal::invalid-external\""));
    EXPECT_FALSE(t->ServerStart(std::string("abc"), false));
    EXPECT_FALSE(t->ServerStart(std::string(""), true));
    EXPECT_TRUE(TransportLog::Contains("AutoTransport::ServerStart portspec=\"\", localOnly=1"));
    EXPECT_FALSE(t->ServerStart(std::string("FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF"), false));
    EXPECT_EQ(t->GetServerCount(), before);
}

// Port values outside 0..65535 used to reach the socket side cut to 16 bits: 70000 listened on
// 4464 and 65536 on a random port.
TEST_F(AutoServerTest, PortOutsideRangeIsNoPortNotAWrappedOne) {
    const uint64_t before = t->GetServerCount();
    EXPECT_FALSE(t->ServerStart(70000, AutoTransport::ServiceInvalid, false));
    EXPECT_FALSE(t->ServerStart(65536, AutoTransport::ServiceInvalid, true));
    EXPECT_FALSE(t->ServerStart(-2, AutoTransport::ServiceInvalid, true));
    EXPECT_FALSE(t->ServerStart(std::string("70000"), false));
    EXPECT_FALSE(t->ServerStart(std::string("65536"), true));
    EXPECT_EQ(t->GetServerCount(), before);
    EXPECT_EQ(TransportLog::Count("SocketServer::ctor"), 0);

    // With a service the out-of-range port is simply left out.
    boost::shared_ptr<AutoTransport::Server> com = t->ServerStart(65536, AutoTransport::ServiceRandom, false);
    ASSERT_TRUE(com);
    EXPECT_EQ(Split(com->GetPortSpec()).externalHalf, "invalid-external");
}

TEST_F(AutoServerTest, SocketFailureAfterComStartLeavesNoServerAndClosesTheComSide) {
    boost::shared_ptr<AutoTransport::Server> holder = t->ServerStart(uint16_t(0), false);
    ASSERT_TRUE(holder);
    const int32_t taken = std::stoi(Split(holder->GetPortSpec()).externalHalf);
    const uint64_t before = t->GetServerCount();
    TransportLog::Clear();
    EXPECT_FALSE(t->ServerStart(taken, AutoTransport::ServiceRandom, false));
    EXPECT_TRUE(TransportLog::Contains("could not start port \"" + std::to_string(taken) + "\" in sock transport"))
        << TransportLog::Dump();
    // The COM sub-server may finish on its pool, where its registration job held it.
    EXPECT_TRUE(TransportLog::WaitCount("ComServer::Close"));
    EXPECT_EQ(t->GetServerCount(), before);
}

TEST_F(AutoServerTest, ServerListenersHearTheSessionsOfBothSubServers) {
    boost::shared_ptr<AutoTransport::Server> server = t->ServerStart(0, AutoTransport::ServiceRandom, false);
    ASSERT_TRUE(server);
    ASSERT_TRUE(server->WaitRegistered(20000));
    Recorder serverSide;
    serverSide.Attach(*server);
    const SpecHalves halves = Split(server->GetPortSpec());
    boost::shared_ptr<Session> com = t->ClientStart("", halves.internalHalf);
    boost::shared_ptr<Session> tcp = t->ClientStart("127.0.0.1", halves.externalHalf);
    ASSERT_EQ(CarrierOf(com), Carrier::Com);
    ASSERT_EQ(CarrierOf(tcp), Carrier::Tcp);
    ASSERT_TRUE(serverSide.WaitCount(TransportEvent_SessionOpen, 2)) << TransportLog::Dump();
    EXPECT_EQ(server->GetSessionCount(), 2u);

    // Closing the auto server closes both sub-servers and their sessions.
    server->Close();
    EXPECT_TRUE(server->IsClosed());
    EXPECT_EQ(server->GetSessionCount(), 0u);
    EXPECT_EQ(server->GetPortSpec(), "invalid-internal::invalid-external");
    EXPECT_EQ(t->GetServerCount(), 0u);
    EXPECT_FALSE(server->WaitRegistered(0));
    ASSERT_TRUE(serverSide.WaitCount(TransportEvent_SessionClose, 2));
    server->Close();  // idempotent
}

TEST_F(AutoServerTest, ReleasingTheTransporterClosesAServerTheHostStillHolds) {
    boost::shared_ptr<AutoTransport::Server> server = t->ServerStart(0, AutoTransport::ServiceRandom, false);
    ASSERT_TRUE(server);
    ASSERT_TRUE(server->WaitRegistered(20000));
    Recorder serverSide;
    serverSide.Attach(*server);
    boost::shared_ptr<Session> tcp = t->ClientStart("127.0.0.1", Split(server->GetPortSpec()).externalHalf);
    boost::shared_ptr<Session> com = t->ClientStart("localhost", Split(server->GetPortSpec()).internalHalf);
    ASSERT_TRUE(serverSide.WaitCount(TransportEvent_SessionOpen, 2)) << TransportLog::Dump();

    ASSERT_TRUE(watch.Release(t)) << TransportLog::Dump();
    EXPECT_TRUE(server->IsClosed());
    EXPECT_EQ(server->GetSessionCount(), 0u);
    EXPECT_EQ(server->GetPortSpec(), "invalid-internal::invalid-external");
    EXPECT_TRUE(serverSide.WaitCount(TransportEvent_SessionClose, 2));
    EXPECT_TRUE(tcp->IsClosed());
    EXPECT_TRUE(com->IsClosed());
    // Later closes and the destruction only log.
    TransportLog::Clear();
    server->Close();
    server.reset();
    EXPECT_EQ(TransportLog::Count("AutoServer::dtor"), 1);
    EXPECT_EQ(TransportLog::Count("ServerTable_Remove"), 0);
}

// The transporter's close closes each server it still holds with the lines of a server leaving a
// live parent, in order: the server names its parent and leaves the (already cleared) table.
TEST_F(AutoServerTest, ReleasingTheTransporterLogsEachServersCloseWithItsParentInOrder) {
    boost::shared_ptr<AutoTransport::Server> first = t->ServerStart(uint16_t(0), true);
    boost::shared_ptr<AutoTransport::Server> second = t->ServerStart(uint16_t(0), true);
    ASSERT_TRUE(first && second);
    const std::string parent = Hex(t.get());
    std::vector<AutoTransport::Server*> servers{first.get(), second.get()};
    std::sort(servers.begin(), servers.end());
    TransportLog::Clear();
    ASSERT_TRUE(watch.Release(t));
    int at = TransportLog::IndexOf("AutoTransport::ServerTable_Clear: " + parent + ", size=2");
    ASSERT_GE(at, 0) << TransportLog::Dump();
    for (AutoTransport::Server* server : servers) {
        const std::string self = Hex(server);
        for (const std::string& line :
             {"AutoServer::Close: " + self + ", start parent=" + parent,
              "AutoTransport::ServerTable_Remove: removed server " + self + ", success=0, size=0",
              "AutoServer::Close " + self + " end"}) {
            at = TransportLog::IndexOf(line, at + 1);
            ASSERT_GE(at, 0) << line << "\n" << TransportLog::Dump();
        }
    }
    // Closed by then: a later close names no parent and leaves no table.
    TransportLog::Clear();
    first->Close();
    EXPECT_TRUE(TransportLog::Contains("AutoServer::Close: " + Hex(first.get()) + ", start parent=0"));
    EXPECT_FALSE(TransportLog::Contains("ServerTable_Remove"));
}

// The transporter's close used to reach its servers through plain pointers after letting go of
// the table's lock; a server that a host destroyed at that moment was used after it was freed.
// A logger steps the two threads: the close stops right after taking the table, the host then
// destroys its server completely, and only then does the close go on.
struct ClearStep {
    static std::mutex mutex;
    static std::condition_variable cv;
    static bool cleared;    // the close has taken the table out
    static bool destroyed;  // the host's server is gone
    static void Logger(const char* format, ...) ORUTRANSPORT_PRINTF(1, 2);
};
std::mutex ClearStep::mutex;
std::condition_variable ClearStep::cv;
bool ClearStep::cleared = false;
bool ClearStep::destroyed = false;

void ClearStep::Logger(const char* format, ...) {
    if (std::strncmp(format, "AutoTransport::ServerTable_Clear", 32) != 0) return;
    std::unique_lock<std::mutex> lock(mutex);
    cleared = true;
    cv.notify_all();
    cv.wait_for(lock, testsupport::kDefaultDeadline, [] { return destroyed; });
}

TEST(AutoServerRace, ServerDestroyedOnAnotherThreadWhileTheTransporterClosesIsNeverTouched) {
    boost::shared_ptr<AutoTransport> t = AutoTransport::Create(1, 1);
    ASSERT_TRUE(t);
    t->SetLogger(&ClearStep::Logger, nullptr);
    boost::shared_ptr<AutoTransport::Server> server = t->ServerStart(0, AutoTransport::ServiceRandom, false);
    ASSERT_TRUE(server);
    boost::shared_ptr<AutoTransport::Server> kept = t->ServerStart(uint16_t(0), true);
    ASSERT_TRUE(kept);
    testsupport::TransporterWatch watch;
    watch.Watch(t);

    std::thread host([&server] {
        std::unique_lock<std::mutex> lock(ClearStep::mutex);
        ClearStep::cv.wait_for(lock, testsupport::kDefaultDeadline, [] { return ClearStep::cleared; });
        lock.unlock();
        server.reset();  // the transporter is closing: the server cannot reach its table any more
        lock.lock();
        ClearStep::destroyed = true;
        ClearStep::cv.notify_all();
    });
    ASSERT_TRUE(watch.Release(t));
    host.join();
    EXPECT_TRUE(ClearStep::cleared);
    // The server the host still holds was closed by the transporter's close.
    EXPECT_TRUE(kept->IsClosed());
}

// One auto server on a fresh service and a free port; a COM client in one child process and a
// TCP client in another reach it at the same time, each checking every echo.
TEST_F(AutoServerTest, ServerOnPortAndServiceIsReachedByAComClientInAnotherProcessAndATcpClientAtOnce) {
    boost::shared_ptr<AutoTransport::Server> server = t->ServerStart(0, AutoTransport::ServiceRandom, false);
    ASSERT_TRUE(server);
    Recorder serverSide;
    serverSide.Attach(*server);
    std::atomic<int> overCom{0}, overTcp{0};
    server->AddListenerMessage([&overCom, &overTcp](boost::shared_ptr<Session> s, MessageBuffer m) {
        ++(CarrierOf(s) == Carrier::Com ? overCom : overTcp);
        return s->SendMessage(m);
    });
    ASSERT_TRUE(server->WaitRegistered(20000)) << "clients of other processes could not find the service";
    const SpecHalves halves = Split(server->GetPortSpec());

    ChildProcess comChild, tcpChild;
    const std::string child = "AutoChild.DISABLED_EchoClient";
    ASSERT_TRUE(comChild.StartSelf(child, {"AUTO_CHILD_SPEC=" + halves.internalHalf, "AUTO_CHILD_CARRIER=COM"}));
    ASSERT_TRUE(tcpChild.StartSelf(child, {"AUTO_CHILD_SPEC=" + halves.externalHalf, "AUTO_CHILD_CARRIER=TCP"}));
    std::string rest;
    EXPECT_TRUE(comChild.ReadUntil("child: echoed ", rest)) << TransportLog::Dump();
    EXPECT_TRUE(tcpChild.ReadUntil("child: echoed ", rest));
    EXPECT_EQ(comChild.ExitCode(), 0);
    EXPECT_EQ(tcpChild.ExitCode(), 0);
    EXPECT_EQ(overCom.load(), 40);
    EXPECT_EQ(overTcp.load(), 40);
    EXPECT_TRUE(serverSide.WaitCount(TransportEvent_SessionClose, 2));
}

// The child side: connects by the port spec it is given and checks 40 echoes in order.
TEST(AutoChild, DISABLED_EchoClient) {
    const std::string spec = EnvValue("AUTO_CHILD_SPEC");
    const std::string carrier = EnvValue("AUTO_CHILD_CARRIER");
    ASSERT_FALSE(spec.empty());
    boost::shared_ptr<AutoTransport> t = AutoTransport::Create(1, 1);
    ASSERT_TRUE(t);
    {
        boost::shared_ptr<Session> session = t->ClientStart("localhost", spec);
        ASSERT_EQ(CarrierName(CarrierOf(session)), carrier);
        Recorder client;
        client.Attach(*session);
        const int count = 40;
        for (int n = 0; n < count; ++n) {
            ASSERT_EQ(session->SendMessage(Pattern(100 + n * 37, n)), TransportError_Success);
        }
        ASSERT_TRUE(client.WaitCount(TransportEvent_SessionRecvMessage, count));
        const std::vector<MessageBuffer> echoes = client.Messages();
        for (int n = 0; n < count; ++n) {
            ASSERT_TRUE(*echoes[n] == *Pattern(100 + n * 37, n)) << "echo " << n;
        }
        std::printf("child: echoed %d over %s\n", count, carrier.c_str());
        std::fflush(stdout);
    }
    testsupport::TransporterWatch watch;
    watch.Watch(t);
    ASSERT_TRUE(watch.Release(t));
}

}  // namespace
