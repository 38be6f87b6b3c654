// A sender whose Writes wait for their receiver: one whose host is behind holds each Write back,
// one stopped with SIGSTOP never answers. Releasing the sending transporter, or closing a session
// without flushing, must not wait for that receiver. The receiver is another process
// (ComWaitingWriteChild.Receiver), the sender this one; or the receiver is a host sink in the
// sender's own process (ComWaitingWriteChild.SinkWithoutRtti).
#include "ComTestSupport.hpp"

#include "ChildProcess.hpp"
#include "NoRttiSink.hpp"
#include "TransporterWatch.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

using namespace comtest;
using testsupport::ChildProcess;
using testsupport::EnvValue;
using testsupport::TransportLog;
using testsupport::WaitFor;

namespace {

const int kMessages = 40;
const size_t kMessageSize = 64 * 1024;  // 40 of them: 2.5 MiB, past the receiver's bound

void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

long long MillisecondsSince(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end) {
    return (long long)std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
}

// The receiver: a server whose host is behind, its one callback thread kept in the first
// message's listener for good (COM_GREET=1: each session is greeted first), and beside it a
// healthy server on a transporter of its own that prints "got <text>" for each message. Prints
// "services <behind> <healthy>", then "held" once COM_HOLDS Writes are held for good, and
// "released" once those returned (their caller went: the host stays behind). Runs until killed.
TEST(ComWaitingWriteChild, DISABLED_Receiver) {
    if (EnvValue("COM_TEST_CHILD") != "receiver") GTEST_SKIP() << "only run as a child";
    static Gate never;      // keeps the host behind
    static Gate listening;  // the callback thread is in the listener
    boost::shared_ptr<ComTransport> behind = ComTransport::Create(1, 1);
    ASSERT_TRUE(behind);
    InstallLog(*behind);
    if (EnvValue("COM_GREET") == "1") {
        behind->AddListenerOpen([](boost::shared_ptr<Session> s) {
            s->SendMessage(Bytes("welcome"));
            return TransportError_Success;
        });
    }
    behind->AddListenerMessage([](boost::shared_ptr<Session>, MessageBuffer) {
        listening.Open();
        never.Wait(std::chrono::hours(1));
        return TransportError_Success;
    });
    boost::shared_ptr<ComTransport> healthy = ComTransport::Create(1, 1);
    ASSERT_TRUE(healthy);
    healthy->AddListenerMessage([](boost::shared_ptr<Session>, MessageBuffer m) {
        Say("got " + Text(m));
        return TransportError_Success;
    });
    boost::shared_ptr<ComTransport::Server> slow = behind->ServerStart(Guid());
    boost::shared_ptr<ComTransport::Server> fine = healthy->ServerStart(Guid());
    ASSERT_TRUE(slow && fine && slow->WaitRegistered(20000) && fine->WaitRegistered(20000));
    Say("services " + slow->GetPortSpec() + " " + fine->GetPortSpec());
    const int holds = std::stoi(EnvValue("COM_HOLDS"));
    // A hold that began before the callback thread took its message from the queue ends when it
    // does; one that begins after stays until its caller goes.
    int began = 0;
    const auto standing = [&] {
        began = TransportLog::Count("queued=");
        return began - TransportLog::Count(", released") >= holds;
    };
    const bool held = listening.Wait(std::chrono::seconds(60)) && WaitFor(standing, std::chrono::seconds(60));
    Say(held ? "held" : "not held");
    Say(TransportLog::WaitCount(", released", began, std::chrono::minutes(10)) ? "released" : "not released");
    for (;;) pause();  // killed by the parent
}

class ComWaitingWriteTest : public ::testing::Test {
protected:
    void TearDown() override {
        // A failed test may leave Writes waiting: the receiver's end lets them go.
        if (HasFailure()) receiver.Kill(SIGKILL);
    }

    // Starts the receiver and reads its two services; it reports "held" once it holds
    // `holds` Writes (WaitHeld).
    void StartReceiver(bool greet) {
        ASSERT_TRUE(receiver.StartSelf("ComWaitingWriteChild.DISABLED_Receiver",
                                       {"COM_TEST_CHILD=receiver", std::string("COM_GREET=") + (greet ? "1" : "0"),
                                        "COM_HOLDS=" + std::to_string(holds)}));
        std::string services;
        ASSERT_TRUE(receiver.ReadUntil("services ", services));
        std::istringstream in(services);
        std::string behind, healthy;
        in >> behind >> healthy;
        behindService = Guid(behind.c_str());
        healthyService = Guid(healthy.c_str());
    }

    void WaitHeld() {
        std::string rest;
        ASSERT_TRUE(receiver.ReadUntil("held", rest, std::chrono::seconds(60))) << TransportLog::Dump().substr(0, 20000);
    }

    // Queues the messages that fill the receiver's queue on session.
    static void Flood(Session& session) {
        for (int i = 0; i < kMessages; ++i) ASSERT_EQ(TransportError_Success, session.SendMessage(Pattern(kMessageSize, i)));
    }

    // Sends "probe" to the healthy server from a transporter of its own and answers the texts
    // that the healthy server got up to it; a message sent earlier to that server was delivered
    // before it (one callback thread there).
    std::vector<std::string> ReceivedBeforeAProbe() {
        std::vector<std::string> got;
        boost::shared_ptr<ComTransport> probe = ComTransport::Create(1, 1);
        EXPECT_TRUE(probe);
        if (!probe) return got;
        testsupport::TransporterWatch watch;
        watch.Watch(probe);
        boost::shared_ptr<Session> s = probe->ClientStart(healthyService);
        EXPECT_TRUE(s && s->SendMessage(Bytes("probe")) == TransportError_Success);
        std::string line;
        while (receiver.ReadLine(line)) {
            if (line.compare(0, 4, "got ") != 0) continue;
            if (line == "got probe") break;
            got.push_back(line.substr(4));
        }
        EXPECT_EQ("got probe", line);
        s.reset();
        EXPECT_TRUE(watch.Release(probe));
        return got;
    }

    // The sending transporter, logging, with senderWatch on it.
    boost::shared_ptr<ComTransport> StartSender(int threads, int comThreads) {
        boost::shared_ptr<ComTransport> t = ComTransport::Create(threads, comThreads);
        if (t) {
            senderWatch.Watch(t);
            InstallLog(*t);
        }
        return t;
    }

    int holds = 1;
    ChildProcess receiver;
    testsupport::TransporterWatch senderWatch;
    Guid behindService;
    Guid healthyService;
};

// What keeps the receiver from answering the sender's Writes.
enum class Receiver { Behind, Stopped };

std::ostream& operator<<(std::ostream& out, Receiver receiver) {
    return out << (receiver == Receiver::Behind ? "Behind" : "Stopped");
}

class ComReleaseWhileWritesWaitTest : public ComWaitingWriteTest, public ::testing::WithParamInterface<Receiver> {};

// Both COM threads wait in a Write of a session each, a third session's connect and its "ping"
// are queued behind them, and the host lets go of everything: the transporter closes at once
// with its usual lines, its COM threads come free, and nothing more of it is sent.
TEST_P(ComReleaseWhileWritesWaitTest, TheTransporterClosesAtOnceAndSendsNothingMore) {
    holds = 2;
    StartReceiver(false);
    boost::shared_ptr<ComTransport> t = StartSender(2, 2);
    ASSERT_TRUE(t);
    boost::shared_ptr<Session> first = t->ClientStart(behindService);
    boost::shared_ptr<Session> second = t->ClientStart(behindService);
    ASSERT_TRUE(first && second);
    Flood(*first);
    Flood(*second);
    WaitHeld();
    if (GetParam() == Receiver::Stopped) {
        ASSERT_TRUE(receiver.Stop());
    }
    boost::shared_ptr<Session> third = t->ClientStart(healthyService);
    ASSERT_TRUE(third);
    ASSERT_EQ(TransportError_Success, third->SendMessage(Bytes("ping")));
    const char kConnect[] = "ComClientSession::PerformIO: starting connection...";
    EXPECT_EQ(2, TransportLog::Count(kConnect)) << "both COM threads wait: the third connect is queued";

    first.reset();
    second.reset();
    third.reset();
    const auto released = std::chrono::steady_clock::now();
    EXPECT_TRUE(senderWatch.Release(t)) << TransportLog::Dump().substr(0, 20000);
    const std::vector<std::chrono::steady_clock::time_point> dtor = TransportLog::Times("ComTransport::dtor");
    ASSERT_EQ(1u, dtor.size()) << TransportLog::Dump().substr(0, 20000);
    const long long took = MillisecondsSince(released, dtor.front());
    RecordProperty("ReleaseToDtorMs", std::to_string(took));
    EXPECT_LT(took, 10000);
    // The close as ever: the pool's threads end before servers, handles and sessions close.
    const int closing = TransportLog::IndexOf("ComTransport::Close");
    EXPECT_LT(TransportLog::IndexOf("ComTransport::dtor"), closing);
    EXPECT_LT(closing, TransportLog::IndexOf("GenericTransporter::Close:", closing));
    EXPECT_EQ(2, TransportLog::Count("ComTransport: ComThreadpoolFini"));
    EXPECT_EQ(2, TransportLog::Count("ReleasedByHost: ending the connection of a write in flight"));
    EXPECT_EQ(2, TransportLog::Count(kConnect));
    for (const TransportLog::Line& line : TransportLog::Lines()) {
        if (line.when < released) continue;
        EXPECT_EQ(std::string::npos, line.text.find("sent with success=1")) << line.text;
    }

    // The receiver learns that its caller went: its held Writes return.
    if (GetParam() == Receiver::Stopped) receiver.Kill(SIGCONT);
    std::string rest;
    EXPECT_TRUE(receiver.ReadUntil("released", rest));
    const std::vector<std::string> got = ReceivedBeforeAProbe();
    EXPECT_EQ(std::vector<std::string>(), got);
}

INSTANTIATE_TEST_SUITE_P(Receivers, ComReleaseWhileWritesWaitTest, ::testing::Values(Receiver::Behind, Receiver::Stopped),
                         [](const ::testing::TestParamInfo<Receiver>& param) {
                             std::ostringstream name;
                             name << param.param;
                             return name.str();
                         });

// A listener ends its session (it answers a failure) while the session's Write waits for a
// receiver that holds it: the close, which does not flush, ends that Write, and the transporter's
// one COM thread serves the next session at once.
TEST_F(ComWaitingWriteTest, ASessionClosedWithoutFlushingFreesTheComThreadItsWriteHeld) {
    StartReceiver(true);
    Gate mayClose;
    boost::shared_ptr<ComTransport> t = StartSender(2, 1);
    ASSERT_TRUE(t);
    Recorder events;
    events.Attach(*t);
    t->AddListenerMessage([&mayClose](boost::shared_ptr<Session>, MessageBuffer m) {
        if (Text(m) != "welcome") return TransportError_Success;
        mayClose.Wait();
        return TransportError_SessionClosed;
    });
    boost::shared_ptr<Session> first = t->ClientStart(behindService);
    ASSERT_TRUE(first);
    Flood(*first);
    WaitHeld();
    const auto closing = std::chrono::steady_clock::now();
    mayClose.Open();
    ASSERT_TRUE(events.WaitCount(TransportEvent_SessionClose, 1)) << TransportLog::Dump().substr(0, 20000);
    boost::shared_ptr<Session> second = t->ClientStart(healthyService);
    ASSERT_TRUE(second);
    ASSERT_EQ(TransportError_Success, second->SendMessage(Bytes("ping")));
    std::string got;
    ASSERT_TRUE(receiver.ReadUntil("got ", got)) << TransportLog::Dump().substr(0, 20000);
    EXPECT_EQ("ping", got);
    const long long took = MillisecondsSince(closing, std::chrono::steady_clock::now());
    RecordProperty("CloseToNextSessionServedMs", std::to_string(took));
    EXPECT_LT(took, 10000);
    EXPECT_EQ(1, TransportLog::Count("ending the connection of the write in flight"));
    EXPECT_TRUE(first->IsClosed());
    first.reset();
    second.reset();
    EXPECT_TRUE(senderWatch.Release(t));
}

// How the host ends client sessions that are connected and idle: it lets go of the transporter
// (all its sessions close in one go) or closes one session.
struct IdleCase {
    const char* name;
    bool release;
    int sessions;
};

void PrintTo(const IdleCase& c, std::ostream* os) { *os << c.name; }

const IdleCase kIdleCases[] = {
    // More sessions than the default deadline has seconds for waits of two each.
    {"Release", true, 12},
    {"Close", false, 1},
};

class ComIdleSessionToAStoppedServerTest : public ComWaitingWriteTest, public ::testing::WithParamInterface<IdleCase> {};

// The server of idle client sessions is stopped, and the host closes one or lets go of the
// transporter: a close asks the server to unadvise, gets no answer, and ends the session's
// connection after a short wait (two seconds for a whole transporter's close) instead of waiting
// for as long as the server stays stopped.
TEST_P(ComIdleSessionToAStoppedServerTest, TheCloseEndsWithoutTheServer) {
    const IdleCase& c = GetParam();
    StartReceiver(false);
    boost::shared_ptr<ComTransport> t = StartSender(2, 2);
    ASSERT_TRUE(t);
    std::vector<boost::shared_ptr<Session>> sessions;
    for (int i = 0; i < c.sessions; ++i) {
        sessions.push_back(t->ClientStart(healthyService));
        ASSERT_TRUE(sessions.back());
        ASSERT_EQ(TransportError_Success, sessions.back()->SendMessage(Bytes("hello")));
        std::string got;
        ASSERT_TRUE(receiver.ReadUntil("got ", got));
        ASSERT_EQ("hello", got);
    }
    // The receiver prints a greeting before its answer is back here: wait until every greeting's
    // Write has returned, so that no Write is in flight when the server stops (the transporter's
    // release would end that Write's connection, and its session's close would not unadvise).
    ASSERT_TRUE(TransportLog::WaitCount("ComClientSession::PerformIO: sent with success=1", c.sessions));
    ASSERT_TRUE(receiver.Stop());

    testsupport::Signal ended;
    const auto closing = std::chrono::steady_clock::now();
    std::thread host([&] {
        if (c.release) {
            t.reset();
            sessions.clear();
        } else {
            sessions.front()->Close();
        }
        ended.Notify();
    });
    // A release ends the transporter where its last reference goes: a turn of its pool that
    // still runs may hold that one, and the closes then run there, after the host's release.
    const bool prompt = ended.Wait() && (!c.release || senderWatch.WaitEnd());
    const long long took = MillisecondsSince(closing, std::chrono::steady_clock::now());
    receiver.Kill(SIGCONT);  // lets a close that waits for it go on
    host.join();
    EXPECT_TRUE(prompt) << "the close waits for the stopped server";
    RecordProperty("CloseMs", std::to_string(took));
    EXPECT_EQ(c.sessions, TransportLog::Count("no answer to the unadvise, connection ended"))
        << TransportLog::DumpTail(40000);
    if (c.release) {
        EXPECT_TRUE(senderWatch.WaitEnd());
    } else {
        EXPECT_TRUE(sessions.front()->IsClosed());
        sessions.clear();
        EXPECT_TRUE(senderWatch.Release(t));
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, ComIdleSessionToAStoppedServerTest, ::testing::ValuesIn(kIdleCases),
                         [](const ::testing::TestParamInfo<IdleCase>& param) { return std::string(param.param.name); });

// How the host ends a server session's Write that waits in flight.
enum class WriteEnd { Release, CloseWithoutFlush };

std::ostream& operator<<(std::ostream& out, WriteEnd end) {
    return out << (end == WriteEnd::Release ? "Release" : "CloseWithoutFlush");
}

// A server of this process greets each session, and the greeting's Write goes into a host sink
// of this process whose class has no RTTI (NoRttiSink, advised on a session opened by hand),
// which holds it. Prints "writing" once it waits there. Then the host ends it: COM_END=Release
// lets go of the transporter, COM_END=CloseWithoutFlush has the message listener end the
// session. Prints "write ended" once that end gave back the reference it took on the sink
// ("write not ended" at the deadline), and exits at once.
TEST(ComWaitingWriteChild, DISABLED_SinkWithoutRtti) {
    if (EnvValue("COM_TEST_CHILD") != "sink-without-rtti") GTEST_SKIP() << "only run as a child";
    static NoRttiSink sink;  // outlives whatever may still write into it
    sink.HoldWrites();
    Apartment apartment;  // the hand-made peer's
    boost::shared_ptr<ComTransport> t = ComTransport::Create(1, 1);
    ASSERT_TRUE(t);
    InstallLog(*t);
    t->AddListenerOpen([](boost::shared_ptr<Session> s) {
        s->SendMessage(Bytes("welcome"));
        return TransportError_Success;
    });
    t->AddListenerMessage([](boost::shared_ptr<Session>, MessageBuffer m) {
        return Text(m) == "end" ? TransportError_SessionClosed : TransportError_Success;
    });
    boost::shared_ptr<ComTransport::Server> server = t->ServerStart(Guid());
    ASSERT_TRUE(server && server->WaitRegistered(20000));
    orucom::ISequentialStream* stream = AdviseSinkByHand(server->GetServiceID(), &sink);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(sink.WaitWriteHeld(std::chrono::seconds(20)));
    const int releases = sink.releases.load();
    Say("writing");
    if (EnvValue("COM_END") == "Release") {
        server.reset();  // closes its session with flushing: it stays for its output
        t.reset();       // the host's last pointer
    } else {
        orucom::ULONG written = 0;
        stream->Write("end", 3, &written);
    }
    const bool ended = TransportLog::WaitCount("ending the connection of", 1) &&
                       WaitFor([&] { return sink.releases.load() > releases; });
    Say(ended ? "write ended" : "write not ended");
    sink.LetWritesGo();
    stream->Release();
    std::_Exit(0);
}

class ComWriteIntoASinkWithoutRttiTest : public ::testing::TestWithParam<WriteEnd> {};

// Ending the Write in flight must not ask the host's sink for its type: the sink's class has
// none, and the child would crash.
TEST_P(ComWriteIntoASinkWithoutRttiTest, EndingItInFlightDoesNotCrash) {
    std::ostringstream end;
    end << GetParam();
    ChildProcess child;
    ASSERT_TRUE(child.StartSelf("ComWaitingWriteChild.DISABLED_SinkWithoutRtti",
                                {"COM_TEST_CHILD=sink-without-rtti", "COM_END=" + end.str()}));
    std::string rest;
    ASSERT_TRUE(child.ReadUntil("writing", rest));
    EXPECT_TRUE(child.ReadUntil("write ", rest));
    EXPECT_EQ("ended", rest);
    const bool exited = child.WaitExit(testsupport::kDefaultDeadline);
    EXPECT_TRUE(exited) << "the child hangs";
    if (!exited) child.Kill(SIGKILL);
    const int status = child.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "child status " << status << (WIFSIGNALED(status) ? ", signal " + std::to_string(WTERMSIG(status)) : "");
}

INSTANTIATE_TEST_SUITE_P(Ends, ComWriteIntoASinkWithoutRttiTest,
                         ::testing::Values(WriteEnd::Release, WriteEnd::CloseWithoutFlush),
                         [](const ::testing::TestParamInfo<WriteEnd>& param) {
                             std::ostringstream name;
                             name << param.param;
                             return name.str();
                         });

}  // namespace
