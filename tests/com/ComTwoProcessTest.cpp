// Client and server in two processes: the test binary runs itself as the other side
// (ComTwoProcessChild.Role, chosen by COM_TEST_CHILD) and talks to it over the component-object
// layer's connections.
#include "ComTestSupport.hpp"

#include "ChildProcess.hpp"
#include "TransporterWatch.hpp"

#include <orucore/Strings.hpp>

#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <unistd.h>

using namespace comtest;
using testsupport::ChildProcess;
using testsupport::EnvValue;
using testsupport::TransportLog;
using testsupport::WaitFor;

namespace {

void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void PipelineWrites(const Guid& service, int count, size_t size) {
    Apartment apartment;
    static FakeStream sink;  // kept by the server until the process ends
    orucom::ISequentialStream* stream = AdviseSinkByHand(service, &sink);
    ASSERT_TRUE(stream);
    std::atomic<int> ok{0}, refused{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 8; ++w) {
        writers.emplace_back([&, w] {
            Apartment inThread;
            const MessageBuffer message = Pattern(size, (unsigned)w);
            for (int i = 0; i < count; ++i) {
                orucom::ULONG written = 0;
                if (stream->Write(message->data(), (orucom::ULONG)size, &written) == orucom::S_OK) {
                    ++ok;
                } else {
                    ++refused;
                }
            }
        });
    }
    for (std::thread& writer : writers) writer.join();
    Say("writes ok=" + std::to_string(ok.load()) + " refused=" + std::to_string(refused.load()));
}

// server: serves COM_SERVICE (a fresh GUID when unset) and echoes; COM_GREET=1 greets every
// session from the server's open listener. Prints "service <guid>" once registered (or
// "refused" when another process serves the GUID), "closed <messages>" for each session that
// closes, the count of messages it had received. Runs until killed.
// client: opens a session to COM_SERVICE, prints "open <id>" once its "hello" came back.
// flood: opens a session to COM_SERVICE and queues COM_COUNT messages of COM_SIZE bytes at once
// (Pattern(COM_SIZE, i)); prints "queued".
// instances: asks the class object of COM_SERVICE for COM_COUNT instances, all on the one
// connection its lookup opened, and keeps them; prints "created <count>".
// self-sink: advises a server endpoint of COM_SERVICE on itself as its own sink, as a hostile
// peer would; prints "advise <result in hex>".
// pipeline: opens a session to COM_SERVICE by hand, with a sink of its own, then writes
// COM_COUNT messages of COM_SIZE bytes from each of 8 threads at once, as no sender that waits
// for each answer would; prints "writes ok=<n> refused=<n>".
// Each runs until killed.
TEST(ComTwoProcessChild, DISABLED_Role) {
    const std::string role = EnvValue("COM_TEST_CHILD");
    if (role.empty()) GTEST_SKIP() << "only run as a child";
    boost::shared_ptr<ComTransport> t = ComTransport::Create(2, 2);
    ASSERT_TRUE(t);
    const std::string service = EnvValue("COM_SERVICE");
    // Kept until the process is killed.
    boost::shared_ptr<ComTransport::Server> server;
    boost::shared_ptr<Session> s;
    if (role == "server") {
        auto received = std::make_shared<std::map<uint64_t, int>>();
        auto lock = std::make_shared<std::mutex>();
        t->AddListenerMessage([received, lock](boost::shared_ptr<Session> session, MessageBuffer m) {
            {
                std::lock_guard<std::mutex> hold(*lock);
                ++(*received)[session->GetID()];
            }
            // Refused once the client has closed; a non-zero answer here would close the
            // session and drop what is still queued for it.
            session->SendMessage(m);
            return TransportError_Success;
        });
        t->AddListenerClose([received, lock](boost::shared_ptr<Session> session) {
            std::lock_guard<std::mutex> hold(*lock);
            Say("closed " + std::to_string((*received)[session->GetID()]));
            return TransportError_Success;
        });
        if (EnvValue("COM_GREET") == "1") {
            t->AddListenerOpen([](boost::shared_ptr<Session> session) {
                session->SendMessage(Bytes("welcome"));
                return TransportError_Success;
            });
        }
        server = t->ServerStart(service.empty() ? Guid() : Guid(service.c_str()));
        ASSERT_TRUE(server);
        Say(server->WaitRegistered(20000) ? "service " + server->GetPortSpec() : std::string("refused"));
    } else if (role == "self-sink") {
        char text[16];
        std::snprintf(text, sizeof text, "%08x", (unsigned)AdviseAServerEndPointAsSink(Guid(service.c_str()), false));
        Say(std::string("advise ") + text);
    } else if (role == "pipeline") {
        PipelineWrites(Guid(service.c_str()), std::stoi(EnvValue("COM_COUNT")), std::stoul(EnvValue("COM_SIZE")));
    } else if (role == "instances") {
        Apartment apartment;
        orucom::IClassFactory* factory = nullptr;
        ASSERT_EQ(orucom::S_OK, orucom::CoGetClassObject(Guid(service.c_str()).GetGUID(), orucom::CLSCTX_LOCAL_SERVER,
                                                         nullptr, orucom::IID_IClassFactory,
                                                         reinterpret_cast<void**>(&factory)));
        const int count = std::stoi(EnvValue("COM_COUNT"));
        int created = 0;
        for (int i = 0; i < count; ++i) {
            void* instance = nullptr;
            if (factory->CreateInstance(nullptr, orucom::IID_IUnknown, &instance) == orucom::S_OK) ++created;
        }
        Say("created " + std::to_string(created));
    } else if (role == "flood") {
        s = t->ClientStart(Guid(service.c_str()));
        ASSERT_TRUE(s);
        const int count = std::stoi(EnvValue("COM_COUNT"));
        const size_t size = std::stoul(EnvValue("COM_SIZE"));
        for (int i = 0; i < count; ++i) ASSERT_EQ(TransportError_Success, s->SendMessage(Pattern(size, i)));
        Say("queued");
    } else {
        auto said = std::make_shared<std::atomic<bool>>(false);
        t->AddListenerMessage([said](boost::shared_ptr<Session> session, MessageBuffer m) {
            if (Text(m) == "hello" && !said->exchange(true)) Say("open " + std::to_string(session->GetID()));
            return TransportError_Success;
        });
        s = t->ClientStart(Guid(service.c_str()));
        ASSERT_TRUE(s);
        s->SendMessage(Bytes("hello"));
    }
    for (;;) pause();  // killed by the parent
}

// Lets go of a host pointer from inside the library: the logger below, armed with the pointer
// (LetGoAt), drops it in the call that logs the first line starting with the armed prefix, once
// the test allowed it (AllowLetGo: by then the test's own pointers are gone). Every line also
// goes to the capture.
struct LetGo {
    std::mutex lock;
    std::condition_variable changed;
    boost::shared_ptr<ComTransport> host;
    std::string prefix;
    bool allowed = false;
    bool done = false;
    bool wasLast = false;  // whether the pointer dropped was the host's last
};

LetGo& TheLetGo() {
    static LetGo* letGo = new LetGo;  // never destroyed: the library may log until the process ends
    return *letGo;
}

void LetGoLogger(const char* format, ...) ORUTRANSPORT_PRINTF(1, 2);
void LetGoLogger(const char* format, ...) {
    char line[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    TransportLog::ZelLine(line);
    LetGo& letGo = TheLetGo();
    boost::shared_ptr<ComTransport> host;
    {
        std::unique_lock<std::mutex> hold(letGo.lock);
        if (!letGo.host || std::strncmp(line, letGo.prefix.c_str(), letGo.prefix.size()) != 0) return;
        host.swap(letGo.host);
        letGo.changed.wait_for(hold, testsupport::kDefaultDeadline, [&] { return letGo.allowed; });
    }
    const bool wasLast = host.use_count() == 1;
    TransportLog::ZelLine("test: the host lets go of its pointer");
    host.reset();
    std::lock_guard<std::mutex> hold(letGo.lock);
    letGo.wasLast = wasLast;
    letGo.done = true;
    letGo.changed.notify_all();
}

// Hands the host's pointer t over to the logger; t is empty after.
void LetGoAt(boost::shared_ptr<ComTransport>& t, const std::string& prefix) {
    t->SetLogger(&LetGoLogger, &TransportLog::ZelLine);
    LetGo& letGo = TheLetGo();
    std::lock_guard<std::mutex> hold(letGo.lock);
    letGo.host.swap(t);
    t.reset();
    letGo.prefix = prefix;
    letGo.allowed = false;
    letGo.done = false;
}

void AllowLetGo() {
    LetGo& letGo = TheLetGo();
    std::lock_guard<std::mutex> hold(letGo.lock);
    letGo.allowed = true;
    letGo.changed.notify_all();
}

// Until the logger let go of the pointer; answers whether it was the host's last one.
bool WaitLetGo(bool& wasLast) {
    LetGo& letGo = TheLetGo();
    std::unique_lock<std::mutex> hold(letGo.lock);
    if (!letGo.changed.wait_for(hold, testsupport::kDefaultDeadline, [&] { return letGo.done; })) return false;
    wasLast = letGo.wasLast;
    return true;
}

class ComTwoProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        t = ComTransport::Create(2, 2);
        ASSERT_TRUE(t);
        watch.Watch(t);
        InstallLog(*t);
        events.Attach(*t);
    }
    void TearDown() override { EXPECT_TRUE(watch.Release(t)); }

    // Starts a child in role; for a server answers its service text (empty on failure).
    std::string StartChild(ChildProcess& child, const std::string& role, std::vector<std::string> env = {}) {
        env.push_back("COM_TEST_CHILD=" + role);
        EXPECT_TRUE(child.StartSelf("ComTwoProcessChild.DISABLED_Role", env));
        std::string rest;
        if (role == "server") {
            EXPECT_TRUE(child.ReadUntil("service ", rest));
        }
        return rest;
    }

    boost::shared_ptr<ComTransport> t;
    testsupport::TransporterWatch watch;
    Recorder events;
};

// Messages both ways, byte-exact and in order, from 1 byte to 64 MiB, the first ones sent
// before the handshake, behind the greeting of the server's open listener.
TEST_F(ComTwoProcessTest, MessagesBothWaysFromOneByteTo64MiBBehindTheGreeting) {
    ChildProcess child;
    const std::string service = StartChild(child, "server", {"COM_GREET=1"});
    ASSERT_FALSE(service.empty());
    boost::shared_ptr<Session> s = t->ClientStart(Guid(service.c_str()));
    ASSERT_TRUE(s);
    const std::vector<size_t> sizes = {1, 2, 1000, 65536, 1 << 20, 64 << 20, 3};
    for (size_t i = 0; i < sizes.size(); ++i) ASSERT_EQ(TransportError_Success, s->SendMessage(Pattern(sizes[i], i)));
    ASSERT_TRUE(events.WaitCount(TransportEvent_SessionRecvMessage, (int)sizes.size() + 1, std::chrono::seconds(60)))
        << TransportLog::Dump().substr(0, 20000);
    const auto messages = events.Messages();
    EXPECT_EQ("welcome", Text(messages[0]));
    for (size_t i = 0; i < sizes.size(); ++i) EXPECT_TRUE(*Pattern(sizes[i], i) == *messages[i + 1]) << i;
    EXPECT_EQ(1, events.Count(TransportEvent_SessionOpen));
    EXPECT_EQ(TransportEvent_SessionOpen, events.Events().front().kind);
    // At rest the client endpoint holds its session's reference and the one the server's peer
    // proxy forwards.
    EXPECT_EQ(2, LastEndPointRef(s->GetID()));
}

// The client closes with output queued: everything arrives, then the server's close listeners;
// the echoes that reach the closing client meanwhile do not cut its flush short.
TEST_F(ComTwoProcessTest, ClientCloseWithOutputQueuedDeliversEverythingFirst) {
    ChildProcess child;
    const std::string service = StartChild(child, "server");
    boost::shared_ptr<Session> s = t->ClientStart(Guid(service.c_str()));
    ASSERT_TRUE(s);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(TransportError_Success, s->SendMessage(Pattern(8192, i)));
    s.reset();  // the client handle closes the session, flushing allowed
    std::string count;
    ASSERT_TRUE(child.ReadUntil("closed ", count));
    EXPECT_EQ("300", count);
    EXPECT_TRUE(WaitFor([&] { return t->GetSessionCount() == 0; }));
}

// The server process dies: the client's session closes, and the client transporter goes on.
TEST_F(ComTwoProcessTest, ServerProcessKilledClosesTheClientSession) {
    ChildProcess child;
    const std::string service = StartChild(child, "server");
    boost::shared_ptr<Session> s = t->ClientStart(Guid(service.c_str()));
    ASSERT_TRUE(s);
    ASSERT_EQ(TransportError_Success, s->SendMessage(Bytes("ping")));
    ASSERT_TRUE(events.WaitCount(TransportEvent_SessionRecvMessage, 1)) << TransportLog::Dump().substr(0, 20000);
    child.Kill(SIGKILL);
    child.Wait();
    ASSERT_TRUE(events.WaitCount(TransportEvent_SessionClose, 1)) << TransportLog::Dump().substr(0, 20000);
    EXPECT_TRUE(WaitFor([&] { return s->IsClosed(); }));
    // What the dead server held was released at once, and the close gave up the rest.
    EXPECT_TRUE(WaitFor([&] { return LastEndPointRef(s->GetID()) == 0; }));
    // Nobody serves the GUID now: a new client opens and closes.
    boost::shared_ptr<Session> again = t->ClientStart(Guid(service.c_str()));
    ASSERT_TRUE(again);
    EXPECT_TRUE(events.WaitCount(TransportEvent_SessionClose, 2));
}

// A client process dies: its server session closes and the server keeps serving others.
TEST_F(ComTwoProcessTest, ClientProcessKilledClosesItsSessionAndTheServerServesOn) {
    boost::shared_ptr<ComTransport::Server> server = t->ServerStart(Guid());
    ASSERT_TRUE(server && server->WaitRegistered(20000));
    server->AddListenerMessage([](boost::shared_ptr<Session> s, MessageBuffer m) { return s->SendMessage(m); });
    const std::string env = "COM_SERVICE=" + server->GetPortSpec();
    ChildProcess doomed;
    StartChild(doomed, "client", {env});
    std::string id;
    ASSERT_TRUE(doomed.ReadUntil("open ", id));
    ChildProcess survivor;
    StartChild(survivor, "client", {env});
    ASSERT_TRUE(survivor.ReadUntil("open ", id));
    doomed.Kill(SIGKILL);
    doomed.Wait();
    ASSERT_TRUE(events.WaitCount(TransportEvent_SessionClose, 1)) << TransportLog::Dump().substr(0, 20000);
    // The close listeners run before the session leaves the server.
    EXPECT_TRUE(WaitFor([&] { return server->GetSessionCount() == 1; }));
    ChildProcess late;
    StartChild(late, "client", {env});
    EXPECT_TRUE(late.ReadUntil("open ", id));
    EXPECT_TRUE(WaitFor([&] { return server->GetSessionCount() == 2; }));
}

// A peer passes a server endpoint's own stream back as the sink of its advise (it comes home as
// the endpoint itself): refused, no session, and the peer's end leaves nothing behind.
TEST_F(ComTwoProcessTest, AnAdviseFromAnotherProcessWithTheServersOwnEndPointAsSinkIsRefused) {
    boost::shared_ptr<ComTransport::Server> server = t->ServerStart(Guid());
    ASSERT_TRUE(server && server->WaitRegistered(20000));
    ChildProcess peer;
    StartChild(peer, "self-sink", {"COM_SERVICE=" + server->GetPortSpec()});
    std::string result;
    ASSERT_TRUE(peer.ReadUntil("advise ", result));
    EXPECT_EQ("80040201", result);  // CONNECT_E_ADVISELIMIT
    EXPECT_TRUE(TransportLog::Contains("is an endpoint of this process"));
    EXPECT_EQ(0u, server->GetSessionCount());
    EXPECT_EQ(0, events.Count(TransportEvent_SessionOpen));
    peer.Kill(SIGKILL);
    peer.Wait();
    EXPECT_TRUE(TransportLog::WaitCount("ComTransportEndPoint::dtor", 1)) << TransportLog::Dump().substr(0, 20000);
}

// A peer that made many endpoints on one connection goes away: the server's factory lets every
// one of them go, each release costing the same however many are left.
TEST(ComFactoryTwoProcessTest, AConnectionHoldingManyEndpointsReleasesThemAllWhenItEnds) {
    const int n = 20000;
    auto container = boost::make_shared<FakeContainer>();
    auto* factory = new ComTransportEndPointFactory(container);
    factory->SetLogger(nullptr);  // its endpoints log nothing either
    const Guid service = Guid::CreateUnique();
    Apartment apartment;
    orucom::DWORD cookie = 0;
    ASSERT_EQ(orucom::S_OK, orucom::CoRegisterClassObject(service.GetGUID(), factory, orucom::CLSCTX_LOCAL_SERVER,
                                                          orucom::REGCLS_MULTIPLEUSE, &cookie));
    ChildProcess child;
    ASSERT_TRUE(child.StartSelf("ComTwoProcessChild.DISABLED_Role",
                                {"COM_TEST_CHILD=instances", "COM_SERVICE=" + orucore::utility::UTF16to8(service.AsString()),
                                 "COM_COUNT=" + std::to_string(n)}));
    std::string created;
    ASSERT_TRUE(child.ReadUntil("created ", created, std::chrono::seconds(240)));
    EXPECT_EQ(std::to_string(n), created);
    EXPECT_EQ(size_t(n), factory->GetEndPointCount());
    child.Kill(SIGKILL);
    child.Wait();
    EXPECT_TRUE(WaitFor([&] { return factory->GetEndPointCount() == 0; }, std::chrono::seconds(240)));
    EXPECT_EQ(n, container->ends.load());  // each endpoint's end, from its destruction
    orucom::CoRevokeClassObject(cookie);
    factory->ContainerRelease();
}

// Another process serves the GUID already: this server is refused and closes, and its port
// spec still answers.
TEST_F(ComTwoProcessTest, SecondServerOnAGuidServedByAnotherProcessIsRefused) {
    ChildProcess child;
    const std::string service = StartChild(child, "server");
    boost::shared_ptr<ComTransport::Server> second = t->ServerStart(Guid(service.c_str()));
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->WaitRegistered(20000));
    EXPECT_TRUE(WaitFor([&] { return second->IsClosed(); }));
    EXPECT_EQ(service, second->GetPortSpec());
    // The other process still serves it.
    boost::shared_ptr<Session> s = t->ClientStart(Guid(service.c_str()));
    ASSERT_EQ(TransportError_Success, s->SendMessage(Bytes("x")));
    EXPECT_TRUE(events.WaitCount(TransportEvent_SessionRecvMessage, 1));
}

// The host's last pointer goes inside a client's connect turn, after the turn has begun and
// before its connect: the released transporter starts no connect, and the server, another
// process, gets no session from it.
TEST_F(ComTwoProcessTest, HostLettingGoInAConnectTurnBeforeItsConnectStartsNoConnection) {
    ChildProcess child;
    const std::string service = StartChild(child, "server");
    ASSERT_FALSE(service.empty());
    boost::shared_ptr<ComTransport> host = t;
    LetGoAt(t, "ComClientSession::PerformIO ");  // the turn's first line
    boost::shared_ptr<Session> s = host->ClientStart(Guid(service.c_str()));
    ASSERT_TRUE(s);
    ASSERT_EQ(TransportError_Success, s->SendMessage(Bytes("hello")));
    s.reset();  // closes with flushing: it stays for its output
    host.reset();
    AllowLetGo();
    bool wasLast = true;
    ASSERT_TRUE(WaitLetGo(wasLast)) << TransportLog::Dump().substr(0, 20000);
    // The turn's own look at the host's pointer outlives the logger's: the host's last pointer
    // goes at the end of that look, inside the turn.
    EXPECT_FALSE(wasLast);
    EXPECT_TRUE(watch.WaitEnd()) << TransportLog::Dump().substr(0, 20000);
    EXPECT_EQ(1, TransportLog::Count("ComClientSession::PerformIO: the host let go, no connection started"))
        << TransportLog::Dump().substr(0, 20000);
    EXPECT_EQ(0, TransportLog::Count("ComClientSession::PerformIO: starting connection..."));

    // A probe of two messages from a transporter of its own: the first session that the server
    // reports closed is the probe's.
    boost::shared_ptr<ComTransport> probe = ComTransport::Create(1, 1);
    ASSERT_TRUE(probe);
    testsupport::TransporterWatch probeWatch;
    probeWatch.Watch(probe);
    boost::shared_ptr<Session> p = probe->ClientStart(Guid(service.c_str()));
    ASSERT_TRUE(p);
    ASSERT_EQ(TransportError_Success, p->SendMessage(Bytes("probe")));
    ASSERT_EQ(TransportError_Success, p->SendMessage(Bytes("probe")));
    p.reset();
    std::string count;
    ASSERT_TRUE(child.ReadUntil("closed ", count));
    EXPECT_EQ("2", count) << "the server had a session of the released transporter";
    EXPECT_TRUE(probeWatch.Release(probe));
}

}  // namespace
