#include "ChildRoles.hpp"
#include "EchoServer.hpp"
#include "EchoStreams.hpp"
#include "ReliabilitySupport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

namespace reltest {
namespace {

using testsupport::WaitFor;

// What the heap may hold more after a scenario than before: thread caches, table capacity.
const uint64_t kHeapSlack = 2 << 20;

// Several client processes hold their sessions on one in-process server at once; each session
// sends its messages (1 B to 256 KiB) and checks every echo byte for byte and in order. Once
// the children have let go, the server holds no session and its memory is back near where it
// started.
TEST(LoadTest, SessionsOfSeveralProcessesGetEveryEchoInOrder) {
    const Scale& scale = GetScale();
    RaiseDescriptorLimit();
    EchoServer server(0, false, 4);
    ASSERT_TRUE(server.Ok());
    // The server's threads and first buffers exist before the baseline is read.
    ASSERT_TRUE(ClientIsServed(server.Port(), 64));
    ASSERT_TRUE(server.WaitNoSessions());
    const uint64_t messagesBefore = server.Count().messages.load();
    ReleaseFreeMemory();
    ResetPeakMemory();
    const Memory start = ReadMemory();
    const uint64_t heapStart = HeapInUseBytes();
    const auto began = std::chrono::steady_clock::now();

    std::vector<std::unique_ptr<testsupport::ChildProcess>> children;
    for (int c = 0; c < scale.loadChildren; ++c) {
        children.push_back(std::make_unique<testsupport::ChildProcess>());
        ASSERT_TRUE(StartRole(*children.back(), "load-client",
                              {"RELIABILITY_PORT=" + std::to_string(server.Port()),
                               "RELIABILITY_SEED=" + std::to_string(c + 1),
                               "RELIABILITY_SESSIONS=" + std::to_string(scale.sessionsPerChild),
                               "RELIABILITY_MESSAGES=" + std::to_string(scale.messagesPerSession)}));
    }

    Outcome o;
    o.scenario = "load";
    const uint64_t perChild = (uint64_t)scale.sessionsPerChild * (uint64_t)scale.messagesPerSession;
    for (int c = 0; c < scale.loadChildren; ++c) {
        std::string result;
        ASSERT_TRUE(children[c]->ReadUntil("result ", result, std::chrono::minutes(4))) << "child " << c;
        const long long verified = FieldValue(result, "verified");
        o.sessions += (uint64_t)FieldValue(result, "sessions");
        o.sent += (uint64_t)FieldValue(result, "sent");
        o.verified += (uint64_t)verified;
        o.sessionsLost += (uint64_t)FieldValue(result, "sessions_lost");
        o.bytesLost += (uint64_t)(FieldValue(result, "bytes_sent") - FieldValue(result, "bytes_verified"));
        std::string fault;
        if ((uint64_t)verified != perChild) children[c]->ReadUntil("fault ", fault, std::chrono::seconds(5));
        EXPECT_EQ(perChild, (uint64_t)verified) << "child " << c << ": " << result << "; " << fault;
    }
    // Every child holds its sessions until told to stop: all of them are on the server now.
    EXPECT_EQ(o.sessions, server.Sessions());
    for (auto& child : children) child->Kill(SIGTERM);
    for (size_t c = 0; c < children.size(); ++c) EXPECT_EQ(0, children[c]->ExitCode()) << "child " << c;
    EXPECT_TRUE(server.WaitNoSessions(std::chrono::seconds(60))) << server.Sessions() << " sessions left";
    EXPECT_EQ(o.sent, server.Count().messages.load() - messagesBefore);
    EXPECT_EQ((uint64_t)scale.loadChildren * (uint64_t)scale.sessionsPerChild, o.sessions);
    EXPECT_EQ(0u, o.sessionsLost);
    EXPECT_EQ(0u, o.bytesLost);

    // Connections go once the completions their close cancelled have run, after the sessions.
    uint64_t heapEnd = 0;
    EXPECT_TRUE(WaitFor([&] { return (heapEnd = HeapInUseBytes()) <= heapStart + kHeapSlack; }))
        << "heap in use " << heapStart << " bytes before, " << heapEnd << " after";
    ReleaseFreeMemory();
    const Memory end = ReadMemory();
    o.peakKiB = end.peakKiB;
    o.finalKiB = end.residentKiB;
    if (kResidentMemoryIsExact) {
        EXPECT_LE(end.residentKiB, start.residentKiB + kResidentSlackKiB)
            << "resident memory " << start.residentKiB << " KiB before, " << end.residentKiB << " KiB after, peak "
            << end.peakKiB << " KiB";
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::printf("load: %llu sessions, %llu messages echoed in %.1f s; heap in use %llu KiB before, %llu KiB after; "
                "resident %llu KiB before, %llu KiB after, peak %llu KiB\n",
                (unsigned long long)o.sessions, (unsigned long long)o.verified, seconds,
                (unsigned long long)(heapStart >> 10), (unsigned long long)(heapEnd >> 10),
                (unsigned long long)start.residentKiB, (unsigned long long)end.residentKiB,
                (unsigned long long)end.peakKiB);
    Report(o);
}

}  // namespace
}  // namespace reltest
