#include "ChildRoles.hpp"

#include "EchoServer.hpp"
#include "EchoStreams.hpp"
#include "ReliabilitySupport.hpp"
#include "SocketTestSupport.hpp"

#include <orutransport/ComTransport.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <pthread.h>

namespace reltest {

using namespace orutransport;

// The environment is taken by value, so adding the role leaves the caller's list unchanged.
bool StartRole(testsupport::ChildProcess& child, const std::string& role, std::vector<std::string> env) {
    env.push_back("RELIABILITY_ROLE=" + role);
    return child.StartSelf("ReliabilityChild.DISABLED_Role", env);
}

namespace {

// An unset or empty variable gives the fallback, but text that does not start with a number gives
// 0, as strtoll does.
long long EnvNumber(const char* name, long long fallback) {
    const std::string v = testsupport::EnvValue(name);
    return v.empty() ? fallback : std::strtoll(v.c_str(), nullptr, 10);
}

// Blocks SIGTERM in this thread and so in every thread started from it afterwards: only
// WaitForStop receives it.
sigset_t BlockStop() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}

// True on SIGTERM; false after five minutes without one.
bool WaitForStop(const sigset_t& set) {
    timespec limit{300, 0};
    for (;;) {
        const int sig = sigtimedwait(&set, nullptr, &limit);
        if (sig == SIGTERM) return true;
        // An interrupted wait starts again with the full 300 seconds. A timeout sets EAGAIN and
        // falls through to false.
        if (sig < 0 && errno == EINTR) continue;
        return false;
    }
}

void LoadClientRole() {
    // A SIGTERM that arrives while the streams still run stays pending and is picked up by the
    // wait at the end.
    const sigset_t stop = BlockStop();
    EchoStreams::Options o;
    o.port = (uint16_t)EnvNumber("RELIABILITY_PORT", 0);
    o.seed = (uint64_t)EnvNumber("RELIABILITY_SEED", 1);
    o.sessions = (int)EnvNumber("RELIABILITY_SESSIONS", 1);
    o.messages = (int)EnvNumber("RELIABILITY_MESSAGES", 1);
    o.window = GetScale().window;
    o.threads = 2;
    EchoStreams streams(o);
    streams.Start();
    EXPECT_TRUE(streams.WaitSettled(std::chrono::minutes(4)));
    const EchoStreams::Totals t = streams.Result();
    std::printf("result sessions=%llu sent=%llu verified=%llu bytes_sent=%llu bytes_verified=%llu sessions_lost=%llu\n",
                (unsigned long long)t.sessions, (unsigned long long)t.sent, (unsigned long long)t.verified,
                (unsigned long long)t.bytesSent, (unsigned long long)t.bytesVerified,
                (unsigned long long)t.sessionsLost);
    if (!t.fault.empty()) std::printf("fault %s\n", t.fault.c_str());
    // Stdout is fully buffered when it is a pipe, so without the flush the line would stay here
    // while the process waits.
    std::fflush(stdout);
    EXPECT_EQ("", t.fault);
    // Held open until the parent has counted every session of every child at once.
    EXPECT_TRUE(WaitForStop(stop));
    streams.Close();
}

void EchoServerRole() {
    const sigset_t stop = BlockStop();
    EchoServer server((uint16_t)EnvNumber("RELIABILITY_PORT", 0));
    // On failure this returns from the role before a port line is printed.
    ASSERT_TRUE(server.Ok());
    std::printf("port %u\n", (unsigned)server.Port());
    std::fflush(stdout);
    WaitForStop(stop);
    // The counts are read before Stop, so closes that Stop causes are not in the summary.
    std::printf("summary opened=%llu closed=%llu messages=%llu\n", (unsigned long long)server.Count().opened.load(),
                (unsigned long long)server.Count().closed.load(), (unsigned long long)server.Count().messages.load());
    std::fflush(stdout);
    server.Stop();
}

void LargeSenderRole() {
    const sigset_t stop = BlockStop();
    boost::shared_ptr<SocketTransport> t = SocketTransport::Create(1);
    ASSERT_TRUE(t);
    boost::shared_ptr<Session> session = t->ClientStart("127.0.0.1", (uint16_t)EnvNumber("RELIABILITY_PORT", 0));
    ASSERT_TRUE(session);
    sockettest::Recorder events;
    events.Attach(*session);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(TransportError_Success, session->SendMessage(PatternMessage(i, 100)));
    // Three echoes must be back before "ready" is printed, so the parent knows that the session
    // carries data both ways.
    ASSERT_TRUE(events.WaitCount(TransportEvent_SessionRecvMessage, 3));
    std::printf("ready\n");
    std::fflush(stdout);
    // The default is 256 * 1048576 = 268435456 bytes.
    const size_t n = (size_t)EnvNumber("RELIABILITY_BYTES", 256LL << 20);
    ASSERT_EQ(TransportError_Success, session->SendMessage(PatternMessage(99, n)));
    // Printed only once SendMessage has accepted the large message.
    std::printf("sending\n");
    std::fflush(stdout);
    WaitForStop(stop);  // the parent kills this process long before
}

void FastSenderRole() {
    const sigset_t stop = BlockStop();
    const bool com = testsupport::EnvValue("RELIABILITY_TRANSPORT") == "com";
    boost::shared_ptr<Transporter> t;
    boost::shared_ptr<Session> session;
    if (com) {
        boost::shared_ptr<ComTransport> c = ComTransport::Create(1, 1);
        ASSERT_TRUE(c);
        session = c->ClientStart(Guid(testsupport::EnvValue("RELIABILITY_SERVICE").c_str()));
        t = c;
    } else {
        boost::shared_ptr<SocketTransport> s = SocketTransport::Create(1);
        ASSERT_TRUE(s);
        session = s->ClientStart("127.0.0.1", (uint16_t)EnvNumber("RELIABILITY_PORT", 0));
        t = s;
    }
    ASSERT_TRUE(session);
    const int messages = (int)EnvNumber("RELIABILITY_MESSAGES", 1);
    const size_t size = (size_t)EnvNumber("RELIABILITY_BYTES", 1 << 20);
    for (int i = 0; i < messages; ++i) ASSERT_EQ(TransportError_Success, session->SendMessage(PatternMessage(i, size)));
    std::printf("queued\n");
    std::fflush(stdout);
    WaitForStop(stop);
}

}  // namespace

// Not a test of its own: the child side of the multi-process tests (see ChildRoles.hpp).
TEST(ReliabilityChild, DISABLED_Role) {
    const std::string role = testsupport::EnvValue("RELIABILITY_ROLE");
    if (role == "load-client") {
        LoadClientRole();
    } else if (role == "echo-server") {
        EchoServerRole();
    } else if (role == "large-sender") {
        LargeSenderRole();
    } else if (role == "fast-sender") {
        FastSenderRole();
    } else {
        FAIL() << "unknown role \"" << role << "\"";
    }
}

}  // namespace reltest
