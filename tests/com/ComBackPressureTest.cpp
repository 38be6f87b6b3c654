// A receiver behind its sender: an incoming Write whose bytes fill the session's queue is held
// until the notification job took the queue, so the sender's output waits in the sender. The
// sender is another process (ComTwoProcessChild.Role as "flood"); the receiver's one callback
// thread is kept busy by the test, which is what "behind" means here.
#include "ComTestSupport.hpp"

#include "ChildProcess.hpp"
#include "TransporterWatch.hpp"

#include <csignal>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

using namespace comtest;
using testsupport::ChildProcess;
using testsupport::TransportLog;
using testsupport::WaitFor;

namespace {

const char kHeld[] = "ComSession::HoldIncoming ";

// A number that a held Write's log line gives after name ("queued=", "id=").
long long Field(const std::string& line, const std::string& name) {
    const size_t at = line.find(name);
    return at == std::string::npos ? -1 : std::atoll(line.c_str() + at + name.size());
}

class ComBackPressureTest : public ::testing::Test {
protected:
    void SetUp() override {
        callbacks = orucore::threads::CreateAsyncThreadedExecutor("held callbacks", 1,
                                                                  orucore::threads::ThreadPriority_Normal,
                                                                  boost::function<void()>(), boost::function<void()>());
        t = ComTransport::Create(callbacks, 2);
        ASSERT_TRUE(t);
        watch.Watch(t, boost::shared_ptr<orucore::threads::AsyncThreadedExecutor>());
        InstallLog(*t);
        events.Attach(*t);
        server = t->ServerStart(Guid());
        ASSERT_TRUE(server && server->WaitRegistered(20000));
    }
    void TearDown() override {
        busy.Open();
        server.reset();
        EXPECT_TRUE(watch.Release(t));
        callbacks->Stop();
        callbacks->Join();
    }

    // The one callback thread waits for busy: nothing queued for the host is taken meanwhile.
    void FallBehind() {
        callbacks->Post([this] { busy.Wait(std::chrono::seconds(120)); }, 0);
    }

    void StartSender(ChildProcess& child, int count, size_t size) {
        ASSERT_TRUE(child.StartSelf("ComTwoProcessChild.DISABLED_Role",
                                    {"COM_TEST_CHILD=flood", "COM_SERVICE=" + server->GetPortSpec(),
                                     "COM_COUNT=" + std::to_string(count), "COM_SIZE=" + std::to_string(size)}));
    }

    boost::shared_ptr<orucore::threads::AsyncThreadedExecutor> callbacks;
    boost::shared_ptr<ComTransport> t;
    boost::shared_ptr<ComTransport::Server> server;
    testsupport::TransporterWatch watch;
    Recorder events;
    Gate busy;
};

// 200 messages of 64 KiB against a host that takes none of them for a while: the receiving
// queue never holds more than its bound and the message that crossed it, and once the host
// catches up every message arrives whole and in order.
TEST_F(ComBackPressureTest, AReceiverBehindItsSenderHoldsItsWritesAndStillGetsEverythingInOrder) {
    const int n = 200;
    const size_t size = 64 * 1024;
    FallBehind();
    ChildProcess sender;
    StartSender(sender, n, size);
    ASSERT_TRUE(TransportLog::WaitCount(kHeld, 1, std::chrono::seconds(60))) << TransportLog::Dump().substr(0, 20000);
    busy.Open();
    ASSERT_TRUE(events.WaitCount(TransportEvent_SessionRecvMessage, n, std::chrono::seconds(120)))
        << TransportLog::Dump().substr(0, 20000);
    const std::vector<MessageBuffer> got = events.Messages();
    ASSERT_EQ(size_t(n), got.size());
    for (int i = 0; i < n; ++i) ASSERT_TRUE(*Pattern(size, i) == *got[i]) << "message " << i;
    // Each hold began with the queue just over its bound: one message more than it may hold.
    int holds = 0;
    for (const std::string& line : TransportLog::Matching(kHeld)) {
        if (line.find("queued=") == std::string::npos) continue;
        ++holds;
        const long long bound = Field(line, "bound=");
        ASSERT_GT(bound, 0) << line;
        EXPECT_LE(Field(line, "queued="), bound + (long long)size + 4096) << line;
    }
    EXPECT_GT(holds, 0);
    // A hold ends on its Write's own thread once the queue was taken: when the last message is
    // the one held, its delivery may come before that thread logs the release.
    const auto released = [&] { return TransportLog::Count(std::string(kHeld)) - holds; };
    EXPECT_TRUE(WaitFor([&] { return released() == holds; }))
        << "every hold is released: " << released() << " of " << holds;
}

// A peer that writes on before its last Write was answered, from many threads at once: while a
// Write of the session is held, the others are refused before anything of them is queued, so
// that the peer holds one thread and about one queue here, not one of each per Write.
TEST_F(ComBackPressureTest, WritesThatDoNotWaitForTheHeldOneAreRefused) {
    FallBehind();
    ChildProcess peer;
    ASSERT_TRUE(peer.StartSelf("ComTwoProcessChild.DISABLED_Role",
                               {"COM_TEST_CHILD=pipeline", "COM_SERVICE=" + server->GetPortSpec(), "COM_COUNT=50",
                                "COM_SIZE=" + std::to_string(64 * 1024)}));
    ASSERT_TRUE(TransportLog::WaitCount("refused: a write of the session is held", 1, std::chrono::seconds(60)))
        << TransportLog::Dump().substr(0, 20000);
    ASSERT_TRUE(TransportLog::WaitCount("queued=", 1));
    EXPECT_EQ(1, TransportLog::Count("queued=") - TransportLog::Count(", released"));  // one held at a time
    busy.Open();
    std::string counts;
    ASSERT_TRUE(peer.ReadUntil("writes ", counts, std::chrono::seconds(60)));
    const long long ok = Field(counts, "ok=");
    EXPECT_GT(Field(counts, "refused="), 0) << counts;
    EXPECT_EQ(400, ok + Field(counts, "refused=")) << counts;
    EXPECT_TRUE(events.WaitCount(TransportEvent_SessionRecvMessage, (int)ok, std::chrono::seconds(60)));
}

// Sender and receiver in one process: the bytes cost this process the same in either queue, so
// nothing is held; the sending pool turn goes on, and the host gets everything once it caught up.
TEST_F(ComBackPressureTest, AReceiverBehindASenderOfItsOwnProcessHoldsNothing) {
    const int n = 40;
    const size_t size = 64 * 1024;
    FallBehind();
    boost::shared_ptr<Session> client = t->ClientStart(server->GetServiceID());
    ASSERT_TRUE(client);
    for (int i = 0; i < n; ++i) ASSERT_EQ(TransportError_Success, client->SendMessage(Pattern(size, i)));
    ASSERT_TRUE(TransportLog::WaitCount("ComClientSession::PerformIO: sent with success=1", n, std::chrono::seconds(60)))
        << TransportLog::Dump().substr(0, 20000);
    EXPECT_EQ(0, TransportLog::Count(kHeld));
    busy.Open();
    ASSERT_TRUE(events.WaitCount(TransportEvent_SessionRecvMessage, n, std::chrono::seconds(60)));
    const std::vector<MessageBuffer> got = events.Messages();
    for (int i = 0; i < n; ++i) ASSERT_TRUE(*Pattern(size, i) == *got[i]) << "message " << i;
}

// What ends a held Write at once, while the host is still behind.
enum class End { ReceiverClosesTheSession, SenderKilled, ReceiverTransporterReleased };

std::ostream& operator<<(std::ostream& out, End end) {
    switch (end) {
        case End::ReceiverClosesTheSession: return out << "ReceiverClosesTheSession";
        case End::SenderKilled: return out << "SenderKilled";
        case End::ReceiverTransporterReleased: return out << "ReceiverTransporterReleased";
    }
    return out;
}

class ComHeldWriteTest : public ComBackPressureTest, public ::testing::WithParamInterface<End> {};

TEST_P(ComHeldWriteTest, EndsAtOnceWhileTheHostIsStillBehind) {
    FallBehind();
    ChildProcess sender;
    StartSender(sender, 40, 64 * 1024);  // 2.5 MiB: past the bound
    ASSERT_TRUE(TransportLog::WaitCount(kHeld, 1, std::chrono::seconds(60))) << TransportLog::Dump().substr(0, 20000);
    const std::string held = TransportLog::Matching(kHeld).front();
    const uint64_t id = (uint64_t)Field(held, "id=");
    const std::string released = held.substr(0, held.find(", queued=")) + ", released";
    switch (GetParam()) {
        case End::ReceiverClosesTheSession:
            t->SessionClose(id);
            break;
        case End::SenderKilled:
            sender.Kill(SIGKILL);
            sender.Wait();
            break;
        case End::ReceiverTransporterReleased:
            server.reset();
            ASSERT_TRUE(watch.Release(t));
            break;
    }
    EXPECT_TRUE(TransportLog::WaitCount(released, 1)) << released << "\n" << TransportLog::Dump().substr(0, 20000);
    if (GetParam() == End::SenderKilled) {
        // What the dead sender held went with its connection: the session hears its end.
        EXPECT_TRUE(TransportLog::WaitCount("ComTransport::SessionEnd ep=", 1)) << TransportLog::Dump().substr(0, 20000);
    }
    busy.Open();
    if (t) {
        EXPECT_TRUE(WaitFor([&] { return t->GetSessionCount() == 0; }));
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, ComHeldWriteTest,
                         ::testing::Values(End::ReceiverClosesTheSession, End::SenderKilled,
                                           End::ReceiverTransporterReleased),
                         [](const ::testing::TestParamInfo<End>& param) {
                             std::ostringstream name;
                             name << param.param;
                             return name.str();
                         });

}  // namespace
