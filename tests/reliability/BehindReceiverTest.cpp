// A host slower than its peer: its message listener takes 2 ms a message while a sender in another
// process queues 1 MiB messages as fast as it can. Whatever the transport, the receiver holds
// about what one session may queue, not what the sender sent: the rest waits in the sender.
#include "ChildRoles.hpp"
#include "ReliabilitySupport.hpp"

#include <orutransport/ComTransport.hpp>
#include <orutransport/SocketTransport.hpp>

#include <orucore/Strings.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

namespace reltest {
namespace {

using namespace orutransport;
using testsupport::ChildProcess;
using testsupport::WaitFor;

const size_t kMessageBytes = 1 << 20;
// What the receiver may grow by: the session's queue, the message in the listener and the
// pieces in flight, with room for allocator and thread overhead. The sender's whole output is
// far more.
const uint64_t kBehindSlackKiB = 48 * 1024;

enum class Medium { Socket, Com };

std::string Name(Medium medium) { return medium == Medium::Socket ? "socket" : "com"; }

class BehindReceiverTest : public ::testing::TestWithParam<Medium> {};

TEST_P(BehindReceiverTest, HoldsAboutOneQueueOfWhatItsSenderSent) {
    const int n = GetScale().behindMessages;
    std::atomic<int> received{0};
    std::atomic<int> wrong{0};
    const auto slowHost = [&](boost::shared_ptr<Session>, MessageBuffer m) {
        const int i = received.load();
        if (!m || !MatchesPattern(*m, (uint64_t)i, kMessageBytes)) ++wrong;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the host's own work
        received.store(i + 1);
        return TransportError_Success;
    };

    ReleaseFreeMemory();
    ResetPeakMemory();
    const Memory before = ReadMemory();
    boost::shared_ptr<Transporter> keep;
    boost::shared_ptr<Server> server;
    std::vector<std::string> env{"RELIABILITY_TRANSPORT=" + Name(GetParam()),
                                 "RELIABILITY_MESSAGES=" + std::to_string(n),
                                 "RELIABILITY_BYTES=" + std::to_string(kMessageBytes)};
    if (GetParam() == Medium::Socket) {
        boost::shared_ptr<SocketTransport> t = SocketTransport::Create(1);
        ASSERT_TRUE(t);
        boost::shared_ptr<SocketTransport::Server> s = t->ServerStart(0, true);
        ASSERT_TRUE(s);
        env.push_back("RELIABILITY_PORT=" + std::to_string(s->GetPort()));
        keep = t;
        server = s;
    } else {
        boost::shared_ptr<ComTransport> t = ComTransport::Create(1, 1);
        ASSERT_TRUE(t);
        boost::shared_ptr<ComTransport::Server> s = t->ServerStart(Guid());
        ASSERT_TRUE(s && s->WaitRegistered(20000));
        env.push_back("RELIABILITY_SERVICE=" + s->GetPortSpec());
        keep = t;
        server = s;
    }
    server->AddListenerMessage(slowHost);

    ChildProcess sender;
    ASSERT_TRUE(StartRole(sender, "fast-sender", env));
    EXPECT_TRUE(WaitFor([&] { return received.load() == n; }, std::chrono::minutes(4))) << received.load();
    EXPECT_EQ(0, wrong.load());
    const Memory after = ReadMemory();
    sender.Kill(SIGTERM);
    sender.Wait();
    server.reset();
    keep.reset();

    Outcome o;
    o.scenario = "behind-" + Name(GetParam());
    o.sessions = 1;
    o.sent = (uint64_t)n;
    o.verified = (uint64_t)(received.load() - wrong.load());
    o.bytesLost = (uint64_t)(n - o.verified) * kMessageBytes;
    o.peakKiB = after.peakKiB;
    o.finalKiB = after.residentKiB;
    Report(o);
    // Freed memory stays resident under the sanitizers; there only the delivery is checked.
    if (kResidentMemoryIsExact) {
        EXPECT_LT(after.peakKiB, before.residentKiB + kBehindSlackKiB)
            << "sent " << n << " MiB; peak " << after.peakKiB / 1024 << " MiB from " << before.residentKiB / 1024;
    }
}

INSTANTIATE_TEST_SUITE_P(Media, BehindReceiverTest, ::testing::Values(Medium::Socket, Medium::Com),
                         [](const ::testing::TestParamInfo<Medium>& param) { return Name(param.param); });

}  // namespace
}  // namespace reltest
