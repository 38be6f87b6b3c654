#include "ChildRoles.hpp"
#include "EchoServer.hpp"
#include "EchoStreams.hpp"
#include "ReliabilitySupport.hpp"
#include "SocketTestSupport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>

#include <sys/wait.h>

namespace reltest {
namespace {

using namespace orutransport;
using testsupport::ChildProcess;
using testsupport::TransportLog;
using testsupport::WaitFor;

// A peer process that dies closes its sessions here within this time.
const std::chrono::milliseconds kCloseLimit{kAddressSanitizer || kThreadSanitizer ? 10000 : 5000};

uint16_t ReadPort(ChildProcess& child) {
    std::string port;
    if (!child.ReadUntil("port ", port)) return 0;
    return (uint16_t)std::stoi(port);
}

bool KilledBy(ChildProcess& child, int signal) {
    const int status = child.Wait();
    return WIFSIGNALED(status) && WTERMSIG(status) == signal;
}

// The client dies while the server is reading the body of its large message: the server drops
// the part it has, closes that session, frees the memory and serves on.
TEST(KilledProcessTest, ClientKilledInTheMiddleOfALargeMessage) {
    LayerLogCapture log;
    EchoServer server(0, true);
    ASSERT_TRUE(server.Ok());
    ASSERT_TRUE(ClientIsServed(server.Port(), 16));
    ASSERT_TRUE(server.WaitNoSessions());
    const uint64_t messagesBefore = server.Count().messages.load();
    ReleaseFreeMemory();
    ResetPeakMemory();
    const Memory before = ReadMemory();
    const uint64_t heapBefore = HeapInUseBytes();

    const size_t big = 512u << 20;
    ChildProcess child;
    ASSERT_TRUE(StartRole(child, "large-sender",
                          {"RELIABILITY_PORT=" + std::to_string(server.Port()),
                           "RELIABILITY_BYTES=" + std::to_string(big)}));
    std::string rest;
    ASSERT_TRUE(child.ReadUntil("sending", rest, std::chrono::seconds(60)));
    // 4 MiB of the body have arrived, the rest is on its way.
    ASSERT_TRUE(TransportLog::Instance().WaitCount("state=3, len=" + std::to_string(4 << 20)));
    child.Kill(SIGKILL);
    EXPECT_TRUE(KilledBy(child, SIGKILL));

    EXPECT_TRUE(server.WaitNoSessions(kCloseLimit));
    EXPECT_EQ(3u, server.Count().messages.load() - messagesBefore) << "the large message must not have arrived whole";
    for (const MessageBuffer& m : server.Kept()) EXPECT_LT(m->size(), big);
    // The connection goes once the completions its close cancelled have run, after the session.
    uint64_t heapAfter = 0;
    EXPECT_TRUE(WaitFor([&] { return (heapAfter = HeapInUseBytes()) <= heapBefore + (1u << 20); }))
        << "heap in use " << heapBefore << " bytes before, " << heapAfter
        << " after: the body that was being read is still held";
    ReleaseFreeMemory();
    const Memory after = ReadMemory();
    if (kResidentMemoryIsExact) {
        // The heap check above is exact; resident memory also keeps what the allocator's arenas
        // did not hand back, which grows with the bytes that arrived before the kill (more on a
        // busy machine). It still shows a 512 MiB body that was kept.
        EXPECT_LE(after.residentKiB, before.residentKiB + 4 * kResidentSlackKiB)
            << "the part of the body that had arrived is still held: " << before.residentKiB << " KiB before, "
            << after.residentKiB << " KiB after";
    }

    const EchoStreams::Totals t = RunWellBehavedClient(server.Port(), 64);
    EXPECT_TRUE(AllEchoed(t, 64));
    EXPECT_TRUE(server.WaitNoSessions());
    const Memory end = ReadMemory();
    Outcome o;
    o.scenario = "client-killed";
    o.sessions = t.sessions;
    o.sent = t.sent;
    o.verified = t.verified;
    o.badInputs = 1;
    o.sessionsLost = t.sessionsLost;
    o.bytesLost = t.bytesSent - t.bytesVerified;
    o.peakKiB = end.peakKiB;
    o.finalKiB = end.residentKiB;
    Report(o);
}

// The server process dies with messages in flight both ways: every client session closes
// within seconds, later sends are refused, and writing to the dead peer raises no SIGPIPE
// (this process would die of it).
TEST(KilledProcessTest, ServerKilledClosesEveryClientSessionWithinSeconds) {
    struct sigaction pipe {};
    sigaction(SIGPIPE, nullptr, &pipe);
    ASSERT_EQ(SIG_DFL, pipe.sa_handler) << "SIGPIPE must keep its default action here";
    ChildProcess child;
    ASSERT_TRUE(StartRole(child, "echo-server", {"RELIABILITY_PORT=0"}));
    const uint16_t port = ReadPort(child);
    ASSERT_NE(0, port);

    EchoStreams::Options options;
    options.port = port;
    options.sessions = GetScale().killedSessions;
    options.messages = 1 << 30;  // never done: messages are in flight when the server dies
    options.window = 8;
    EchoStreams clients(options);
    ASSERT_TRUE(clients.Start());
    ASSERT_TRUE(WaitFor([&] { return clients.MinVerified() >= 4; })) << clients.Result().fault;

    const Memory server = ReadMemory(child.Pid());
    child.Kill(SIGKILL);
    EXPECT_TRUE(KilledBy(child, SIGKILL));
    const auto killed = std::chrono::steady_clock::now();
    // More output for the dead peer, before the sessions learn of it: writes that meet a reset.
    for (const boost::shared_ptr<Session>& s : clients.Sessions()) {
        for (int i = 0; i < 4; ++i) s->SendMessage(PatternMessage(7, 256 * 1024));
    }
    EXPECT_TRUE(WaitFor([&] { return clients.Closed() == (uint64_t)options.sessions; }, kCloseLimit))
        << clients.Closed() << " of " << options.sessions << " sessions closed";
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
    for (const boost::shared_ptr<Session>& s : clients.Sessions()) {
        EXPECT_TRUE(WaitFor([&] { return s->IsClosed(); }));
        EXPECT_NE(TransportError_Success, s->SendMessage(PatternMessage(1, 1000)));
    }
    const EchoStreams::Totals t = clients.Result();
    clients.Close();
    std::printf("server killed: %d sessions closed in %.3f s\n", options.sessions, seconds);

    Outcome o;
    o.scenario = "server-killed";
    o.sessions = t.sessions;
    o.sent = t.sent;
    o.verified = t.verified;
    o.sessionsLost = (uint64_t)options.sessions - clients.Closed();
    o.badInputs = 1;
    o.peakKiB = server.peakKiB;
    o.finalKiB = 0;  // killed
    Report(o);
}

// A server killed and started again on its port serves new clients; the sessions the old one
// had stay closed and are not made again.
TEST(KilledProcessTest, ServerRestartedOnTheSamePortServesNewClientsOnly) {
    LayerLogCapture log;
    const int n = GetScale().killedSessions;
    ChildProcess first;
    ASSERT_TRUE(StartRole(first, "echo-server", {"RELIABILITY_PORT=0"}));
    const uint16_t port = ReadPort(first);
    ASSERT_NE(0, port);

    EchoStreams::Options options;
    options.port = port;
    options.sessions = n;
    options.messages = 16;
    EchoStreams old(options);
    ASSERT_TRUE(old.Start());
    ASSERT_TRUE(old.WaitSettled(testsupport::kDefaultDeadline));
    ASSERT_TRUE(AllEchoed(old.Result(), (uint64_t)(n * 16)));

    first.Kill(SIGKILL);
    EXPECT_TRUE(KilledBy(first, SIGKILL));
    ASSERT_TRUE(WaitFor([&] { return old.Closed() == (uint64_t)n; }, kCloseLimit));

    ChildProcess second;
    ASSERT_TRUE(StartRole(second, "echo-server", {"RELIABILITY_PORT=" + std::to_string(port)}));
    ASSERT_EQ(port, ReadPort(second)) << "the port could not be bound again";
    options.seed = 2;
    EchoStreams fresh(options);
    ASSERT_TRUE(fresh.Start());
    ASSERT_TRUE(fresh.WaitSettled(testsupport::kDefaultDeadline));
    const EchoStreams::Totals t = fresh.Result();
    EXPECT_TRUE(AllEchoed(t, (uint64_t)(n * 16)));

    for (const boost::shared_ptr<Session>& s : old.Sessions()) {
        EXPECT_TRUE(s->IsClosed());
        EXPECT_NE(TransportError_Success, s->SendMessage(PatternMessage(2, 10)));
    }
    // One connect for each session, old and new: no old session tried again.
    EXPECT_EQ(2 * n, TransportLog::Instance().Count(logtext::kConnectInProgress));
    fresh.Close();
    old.Close();
    const Memory server = ReadMemory(second.Pid());
    second.Kill(SIGTERM);
    std::string summary;
    ASSERT_TRUE(second.ReadUntil("summary ", summary));
    EXPECT_EQ(n, FieldValue(summary, "opened")) << summary;
    EXPECT_EQ(0, second.ExitCode());

    Outcome o;
    o.scenario = "server-restarted";
    o.sessions = t.sessions;
    o.sent = t.sent;
    o.verified = t.verified;
    o.sessionsLost = t.sessionsLost;
    o.bytesLost = t.bytesSent - t.bytesVerified;
    o.badInputs = 1;
    o.peakKiB = server.peakKiB;
    o.finalKiB = server.residentKiB;
    Report(o);
}

}  // namespace
}  // namespace reltest
