// What one user's peers can make a registration hold: connections that are idle or stalled
// mid-frame hold no thread, call threads go back down once idle, frames that trickle in are read
// whole, and connections that end normally leave no false alarm. Peers that take none of their
// answers are read on without a thread per answer, cut off once too much waits for them, and
// never hold up a close.
#include "ComTestObjects.hpp"
#include "RawPeer.hpp"

#include <WaitFor.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace comtest;
namespace wire = orucom::wire;

namespace {

// This process's threads, as the kernel counts them.
size_t ThreadCount() {
    size_t n = 0;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++n;
    }
    closedir(dir);
    return n;
}

wire::Header WriteCall(uint64_t stream, uint32_t callId, uint32_t length) {
    return wire::Header{wire::kCall, wire::kStream, wire::kWrite, wire::kFlagOutGiven, callId, stream, 0, length};
}

// count one-byte Writes on stream, call ids from firstId on, as one burst of bytes.
std::vector<unsigned char> WriteBurst(uint64_t stream, uint32_t firstId, uint32_t count) {
    std::vector<unsigned char> burst;
    for (uint32_t i = 0; i < count; ++i) {
        const wire::Header call = WriteCall(stream, firstId + i, 1);
        burst.insert(burst.end(), reinterpret_cast<const unsigned char*>(&call),
                     reinterpret_cast<const unsigned char*>(&call) + sizeof call);
        burst.push_back('x');
    }
    return burst;
}

// A class request for clsid's factory as it travels, header and body.
std::vector<unsigned char> ClassRequestFrame(const GUID& clsid) {
    const wire::Header header{wire::kClassRequest, 0, 0, 0, 1, 0, 0, 2 * sizeof(GUID)};
    std::vector<unsigned char> frame(sizeof header + 2 * sizeof(GUID));
    std::memcpy(frame.data(), &header, sizeof header);
    std::memcpy(frame.data() + sizeof header, &clsid, sizeof clsid);
    std::memcpy(frame.data() + sizeof header + sizeof clsid, &orucom::IID_IClassFactory, sizeof(GUID));
    return frame;
}

// Whether a reply carries an object of the registration.
bool RepliedWithObject(RawPeer& peer) {
    wire::Header reply{};
    std::vector<unsigned char> out;
    if (!peer.ReadReply(reply, out) || reply.status != 0 || out.size() != sizeof(wire::ItfRef)) return false;
    wire::ItfRef ref;
    std::memcpy(&ref, out.data(), sizeof ref);
    return ref.tag == wire::kSenderObject && ref.id != 0;
}

// A job on a thread of its own, such as a peer's sending, which may block on its socket, or a
// close that must not. When the test ends before the job did, unblock runs first (it shuts the
// peers down, so that a job stuck on one returns), then the thread is joined.
class Job {
public:
    Job(std::function<void()> job, std::function<void()> unblock) : unblock_(std::move(unblock)) {
        thread_ = std::thread([this, job] {
            job();
            done_.Notify();
        });
    }
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;
    ~Job() {
        if (done_.Count() == 0) unblock_();
        thread_.join();
    }
    bool WaitDone(std::chrono::milliseconds deadline = testsupport::kDefaultDeadline) { return done_.Wait(deadline); }

private:
    std::function<void()> unblock_;
    testsupport::Signal done_;
    std::thread thread_;
};

// That no line of the log blames a peer for the answers it leaves unread.
::testing::AssertionResult NobodyBlamedForUnreadAnswers() {
    std::vector<std::string> lines = LogCapture::Instance().LinesWith("answers");
    const std::vector<std::string> closing = LogCapture::Instance().LinesWith("closing its connection");
    lines.insert(lines.end(), closing.begin(), closing.end());
    if (lines.empty()) return ::testing::AssertionSuccess();
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    for (const std::string& line : lines) failure << line << "\n";
    return failure;
}

// The most that the kernel holds of a connection's sending before the sender waits: the send
// buffer of a socket as the layer leaves it.
size_t KernelSendBuffer() {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int size = 0;
    socklen_t length = sizeof size;
    const bool known = fd >= 0 && getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &length) == 0;
    if (fd >= 0) close(fd);
    return known ? static_cast<size_t>(size) : 4u << 20;
}

// Whether the reply is a Write's that succeeded for length bytes.
bool WriteAnswered(const wire::Header& reply, const std::vector<unsigned char>& out, uint32_t length) {
    uint32_t written = 0;
    if (out.size() == sizeof written) std::memcpy(&written, out.data(), sizeof written);
    return reply.kind == wire::kReply && static_cast<HRESULT>(reply.status) == S_OK && out.size() == sizeof written &&
           written == length;
}

class ReadingBase {
protected:
    void Register() {
        LogCapture::Install();
        LogCapture::Instance().Clear();
        factory_ = new TestFactory;
        ASSERT_EQ(CoRegisterClassObject(clsid_, factory_, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie_), S_OK);
        threadsBefore_ = ThreadCount();
    }
    void Revoke() {
        if (!closed_) {
            EXPECT_EQ(CoRevokeClassObject(cookie_), S_OK);
            factory_->DropAll();
        }
        // The last peer has just closed; its references go on a thread of the layer.
        EXPECT_TRUE(testsupport::WaitFor([&] { return factory_->Count() == 1u; }));
        factory_->Release();
    }
    // What the layer keeps with nothing to do: the watch thread and the pool's idle floor.
    size_t NearTheFloor() const { return threadsBefore_ + 1 + orucom::testing::IdleThreadFloor(); }
    ::testing::AssertionResult ThreadsFallNearTheFloor(std::chrono::milliseconds deadline = testsupport::kDefaultDeadline) {
        if (testsupport::WaitFor([&] { return ThreadCount() <= NearTheFloor(); }, deadline))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << ThreadCount() << " threads, the floor " << NearTheFloor();
    }
    // A peer holding the registration's factory (its id in *factory, when asked) and a stream
    // of a new endpoint.
    void ConnectWithStream(RawPeer& peer, uint64_t& stream, uint64_t* factory = nullptr) {
        ASSERT_TRUE(peer.Connect(clsid_));
        const uint64_t factoryId = peer.RequestClassObject(clsid_);
        ASSERT_NE(factoryId, 0u);
        if (factory) *factory = factoryId;
        stream = peer.CreateInstance(factoryId, orucom::IID_ISequentialStream);
        ASSERT_NE(stream, 0u);
    }
    // Every Write on the endpoints made from now on says it started, then waits for the gate.
    void BlockWrites(testsupport::Signal& started, testsupport::Signal& gate) {
        factory_->OnMade([&](TestEndpoint& endpoint) {
            endpoint.OnWrite([&](TestEndpoint&, const unsigned char*, ULONG) {
                started.Notify();
                return gate.Wait() ? S_OK : E_FAIL;
            });
        });
    }
    // The registration serves a client that makes a call and reads its answer.
    void ServesAClient() {
        RawPeer client;
        uint64_t stream = 0;
        ASSERT_NO_FATAL_FAILURE(ConnectWithStream(client, stream));
        const std::vector<unsigned char> call = WriteBurst(stream, 7, 1);
        ASSERT_TRUE(client.Send(call.data(), call.size()));
        wire::Header reply{};
        std::vector<unsigned char> out;
        ASSERT_TRUE(client.ReadReply(reply, out));
        EXPECT_EQ(reply.callId, 7u);
        EXPECT_TRUE(WriteAnswered(reply, out, 1));
    }

    Apartment apartment_;
    GUID clsid_ = UniqueClsid();
    TestFactory* factory_ = nullptr;
    DWORD cookie_ = 0;
    size_t threadsBefore_ = 0;
    bool closed_ = false;  // the test revoked the registration and let go of the objects itself
};

class Reading : public ReadingBase, public ::testing::Test {
protected:
    void SetUp() override { Register(); }
    void TearDown() override { Revoke(); }
};

constexpr int kManyPeers = 200;

TEST_F(Reading, IdleConnectionsThatEachMadeACallHoldNoThread) {
    std::vector<std::unique_ptr<RawPeer>> peers;
    std::vector<uint64_t> factories;
    for (int i = 0; i < kManyPeers; ++i) {
        peers.emplace_back(new RawPeer);
        ASSERT_TRUE(peers.back()->Connect(clsid_));
        factories.push_back(peers.back()->RequestClassObject(clsid_));
        ASSERT_NE(factories.back(), 0u);
    }
    EXPECT_TRUE(ThreadsFallNearTheFloor());
    // Each is served still: its next call is read when it arrives.
    for (int i = 0; i < kManyPeers; ++i)
        ASSERT_NE(peers[i]->CreateInstance(factories[i], orucom::IID_ISequentialStream), 0u) << i;
}

// Blocked calls hold a thread each while the reading goes on; once they end, the threads go
// back to the floor within the idle lifetime.
TEST_F(Reading, CallThreadsFollowTheLoadBackDown) {
    constexpr int kBlocked = 40;
    testsupport::Signal started, gate;
    BlockWrites(started, gate);
    RawPeer peer;
    uint64_t stream = 0;
    ASSERT_NO_FATAL_FAILURE(ConnectWithStream(peer, stream));
    const std::vector<unsigned char> burst = WriteBurst(stream, 100, kBlocked);
    ASSERT_TRUE(peer.Send(burst.data(), burst.size()));
    ASSERT_TRUE(started.WaitCount(kBlocked));
    // Each blocked call on a thread of its own, beside this one and the watch; idle threads
    // counted before may be among them.
    EXPECT_GE(ThreadCount(), size_t(kBlocked + 2));
    gate.Notify();
    for (int i = 0; i < kBlocked; ++i) {
        wire::Header reply{};
        std::vector<unsigned char> out;
        ASSERT_TRUE(peer.ReadReply(reply, out));
        EXPECT_EQ(static_cast<HRESULT>(reply.status), S_OK);
    }
    EXPECT_TRUE(ThreadsFallNearTheFloor(orucom::testing::IdleThreadLifetime() + std::chrono::seconds(10)));
}

// The line that cuts a peer off: its process, the answers it left and their bytes in our queue.
struct CutOffLine {
    int pid = 0;
    unsigned long long unanswered = 0, bytes = 0;
};

::testing::AssertionResult ParseCutOff(const std::string& line, CutOffLine& cut) {
    if (std::sscanf(line.c_str(),
                    "orucom: process %d leaves %llu of our answers unread (%llu bytes of them queued), closing its "
                    "connection",
                    &cut.pid, &cut.unanswered, &cut.bytes) == 3)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << line;
}

// A peer that leaves every answer unread: its connection is read on all the same, and once too
// many answers wait for it it is cut off with a line that names it, and what it held goes. The
// registration serves the next peer.
TEST_F(Reading, APeerThatLeavesTooManyAnswersUnreadIsCutOffAndWhatItHeldGoes) {
    // Each call is answered with a header and the count written: enough of them for the limit,
    // beyond what the kernel holds of the layer's sending.
    const size_t answer = sizeof(wire::Header) + 4;
    const size_t calls = orucom::testing::UnansweredCallsLimit() + (KernelSendBuffer() + (256u << 10)) / answer;
    factory_->OnMade([](TestEndpoint& endpoint) { endpoint.KeepNoWrites(); });
    RawPeer peer;
    uint64_t stream = 0;
    ASSERT_NO_FATAL_FAILURE(ConnectWithStream(peer, stream));
    TestEndpoint* endpoint = factory_->First();
    ASSERT_NE(endpoint, nullptr);
    const std::vector<unsigned char> burst = WriteBurst(stream, 1, static_cast<uint32_t>(calls));
    // Its sending blocks only on its own socket, and fails once it is cut off.
    Job sender([&] { peer.Send(burst.data(), burst.size()); }, [&] { peer.Shutdown(); });
    // Some 300 000 calls run first, slowly in a sanitizer build: the wait goes on while they do.
    bool cut = false;
    for (size_t before = 0, run = 0; !cut; before = run) {
        cut = LogCapture::Instance().WaitFor("leaves");
        run = endpoint->WriteCount();
        if (run == before) break;
    }
    ASSERT_TRUE(cut) << endpoint->WriteCount() << " of " << calls << " calls run, and nobody is cut off";
    const std::vector<std::string> lines = LogCapture::Instance().LinesWith("leaves");
    ASSERT_EQ(lines.size(), 1u);
    CutOffLine line;
    ASSERT_TRUE(ParseCutOff(lines[0], line));
    EXPECT_EQ(line.pid, static_cast<int>(getpid()));
    // Cut off as the limit is reached, not after: what it made us hold stays small.
    EXPECT_EQ(line.unanswered, orucom::testing::UnansweredCallsLimit());
    EXPECT_LT(line.bytes, orucom::testing::UnsentAnswersLimit() / 4);
    EXPECT_LT(endpoint->WriteCount(), calls);
    EXPECT_TRUE(peer.WaitClosed());
    EXPECT_TRUE(sender.WaitDone());
    // Its references on the stream and the factory go, and so do its connection and its bodies.
    EXPECT_TRUE(endpoint->WaitCount(1)) << endpoint->Count();
    EXPECT_TRUE(testsupport::WaitFor([&] { return factory_->Count() == 2u; })) << factory_->Count();
    EXPECT_TRUE(testsupport::WaitFor([] { return orucom::testing::LiveConnections() == 0; }));
    EXPECT_TRUE(testsupport::WaitFor([] { return orucom::testing::BodyBytesInUse() == 0; }))
        << orucom::testing::BodyBytesInUse();
    ASSERT_NO_FATAL_FAILURE(ServesAClient());
    EXPECT_EQ(LogCapture::Instance().LinesWith("leaves").size(), 1u);
}

// Peers that advised a sink of theirs (a proxy here) and then send call after call, reading no
// answer: the Release of one's proxy returns at once, and so does the close of the registration
// and of every object of the process. Each peer gets its answers and the release once it reads.
TEST_F(Reading, ClosingWhilePeersTakeNoAnswersEndsAtOnce) {
    constexpr int kPeers = 5;
    constexpr uint32_t kCalls = 1000;  // their answers stay far below the limit
    std::vector<std::unique_ptr<RawPeer>> peers;
    std::vector<uint64_t> streams;
    for (int i = 0; i < kPeers; ++i) {
        peers.emplace_back(new RawPeer);
        RawPeer& peer = *peers.back();
        ASSERT_TRUE(peer.Connect(clsid_));
        const uint64_t factory = peer.RequestClassObject(clsid_);
        ASSERT_NE(factory, 0u);
        const uint64_t point = peer.CreateInstance(factory, orucom::IID_IConnectionPoint);
        ASSERT_NE(point, 0u);
        ASSERT_TRUE(peer.AdviseSink(point, 500, 501));
        streams.push_back(peer.QueryInterface(point, wire::kPoint, orucom::IID_ISequentialStream));
        ASSERT_NE(streams.back(), 0u);
    }
    const std::vector<TestEndpoint*> endpoints = factory_->Made(kPeers);
    ASSERT_EQ(endpoints.size(), size_t(kPeers));
    for (TestEndpoint* endpoint : endpoints) ASSERT_TRUE(endpoint->HasPeer());
    const auto unblock = [&] {
        for (auto& peer : peers) peer->Shutdown();
    };
    Job sender(
        [&] {
            for (int i = 0; i < kPeers; ++i) {
                const std::vector<unsigned char> burst = WriteBurst(streams[i], 1000, kCalls);
                if (!peers[i]->Send(burst.data(), burst.size())) return;
            }
        },
        unblock);
    // Every call has run and its answer waits.
    EXPECT_TRUE(testsupport::WaitFor([&] {
        return std::all_of(endpoints.begin(), endpoints.end(), [](TestEndpoint* e) { return e->WriteCount() == kCalls; });
    })) << "the first peer's calls run: " << endpoints[0]->WriteCount() << " of " << kCalls;
    ASSERT_TRUE(sender.WaitDone());

    // The first endpoint lets its peer's sink go: the release waits to be sent, not its thread.
    Job unadvise([&] { EXPECT_EQ(endpoints[0]->Unadvise(kCookie), S_OK); }, unblock);
    ASSERT_TRUE(unadvise.WaitDone()) << "the Release of a proxy of a peer that takes no answers blocks";
    // Then the registration, and every object of the process with the proxies it holds.
    closed_ = true;
    Job close(
        [&] {
            Apartment apartment;
            EXPECT_EQ(CoRevokeClassObject(cookie_), S_OK);
            factory_->DropAll();
        },
        unblock);
    ASSERT_TRUE(close.WaitDone()) << "closing with peers that take no answers blocks";

    for (int i = 0; i < kPeers; ++i) {
        uint32_t answers = 0, releases = 0;
        while (answers + releases < kCalls + 1) {
            wire::Header frame{};
            std::vector<unsigned char> out;
            ASSERT_TRUE(peers[i]->ReadReply(frame, out)) << "peer " << i << ": " << answers << " answers, " << releases
                                                          << " releases";
            if (frame.kind == wire::kRelease) {
                EXPECT_EQ(frame.object, 501u);
                EXPECT_EQ(frame.status, 1u);
                ++releases;
            } else {
                EXPECT_TRUE(WriteAnswered(frame, out, 1)) << "peer " << i << ", call " << frame.callId;
                ++answers;
            }
        }
        EXPECT_EQ(answers, kCalls);
        EXPECT_EQ(releases, 1u);
    }
    EXPECT_TRUE(NobodyBlamedForUnreadAnswers());
}

// How much of a class request each of many peers sends before it stalls.
struct StallCase {
    const char* name;
    size_t sent;
};

void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

const StallCase kStalls[] = {
    {"OneByteOfAHeader", 1},
    {"AllOfAHeaderButOneByte", sizeof(wire::Header) - 1},
    {"AWholeHeader", sizeof(wire::Header)},
    {"AHeaderAndPartOfItsBody", sizeof(wire::Header) + 10},
};

class StalledPeers : public ReadingBase, public ::testing::TestWithParam<StallCase> {
protected:
    void SetUp() override { Register(); }
    void TearDown() override { Revoke(); }
};

TEST_P(StalledPeers, HoldNoThreadAndAreReadWholeWhenTheRestComes) {
    const std::vector<unsigned char> frame = ClassRequestFrame(clsid_);
    const size_t sent = GetParam().sent;
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (int i = 0; i < kManyPeers; ++i) {
        peers.emplace_back(new RawPeer);
        ASSERT_TRUE(peers.back()->Connect(clsid_));
        ASSERT_TRUE(peers.back()->Send(frame.data(), sent));
    }
    EXPECT_TRUE(ThreadsFallNearTheFloor());
    for (int i = 0; i < kManyPeers; ++i) {
        ASSERT_TRUE(peers[i]->Send(frame.data() + sent, frame.size() - sent));
        EXPECT_TRUE(RepliedWithObject(*peers[i])) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Frames, StalledPeers, ::testing::ValuesIn(kStalls),
                         [](const ::testing::TestParamInfo<StallCase>& param) { return std::string(param.param.name); });

// Peers that send call after call and take none of the answers.
struct PipelineCase {
    const char* name;
    int peers;
    uint32_t calls;  // each; their answers stay far below the limit
};

void PrintTo(const PipelineCase& c, std::ostream* os) { *os << c.name; }

const PipelineCase kPipelines[] = {
    {"OnePeer", 1, 3000},
    {"FiftyPeers", 50, 1000},
};

class PipeliningPeers : public ReadingBase, public ::testing::TestWithParam<PipelineCase> {
protected:
    void SetUp() override { Register(); }
    void TearDown() override { Revoke(); }
};

// Their connections are read on while the answers wait, and a waiting answer holds no thread:
// the threads stay near the floor, a client of the registration is served meanwhile, each peer
// gets every answer once it reads, and no line blames any of them.
TEST_P(PipeliningPeers, AreReadOnHoldingNoThreadAndGetEveryAnswerOnceTheyRead) {
    const PipelineCase& c = GetParam();
    constexpr uint32_t kFirstId = 1000;
    std::vector<std::unique_ptr<RawPeer>> peers;
    std::vector<uint64_t> streams(c.peers);
    for (int i = 0; i < c.peers; ++i) {
        peers.emplace_back(new RawPeer);
        ASSERT_NO_FATAL_FAILURE(ConnectWithStream(*peers.back(), streams[i]));
    }
    const std::vector<TestEndpoint*> endpoints = factory_->Made(c.peers);
    ASSERT_EQ(endpoints.size(), size_t(c.peers));
    // Their sending may block on their own sockets only; it goes on on a thread of its own.
    Job sender(
        [&] {
            for (int i = 0; i < c.peers; ++i) {
                const std::vector<unsigned char> burst = WriteBurst(streams[i], kFirstId, c.calls);
                if (!peers[i]->Send(burst.data(), burst.size())) return;
            }
        },
        [&] {
            for (auto& peer : peers) peer->Shutdown();
        });
    size_t mostThreads = 0, mostWaiting = 0;
    const bool allRun = testsupport::WaitFor([&] {
        mostThreads = std::max(mostThreads, ThreadCount());
        mostWaiting = std::max(mostWaiting, orucom::testing::UnsentAnswerBytes());
        return std::all_of(endpoints.begin(), endpoints.end(), [&](TestEndpoint* e) { return e->WriteCount() == c.calls; });
    });
    size_t run = 0;
    for (TestEndpoint* endpoint : endpoints) run += endpoint->WriteCount();
    ASSERT_TRUE(allRun) << run << " of " << c.peers * c.calls << " calls run, " << ThreadCount() << " threads";
    ASSERT_TRUE(sender.WaitDone());
    std::printf("[ pipeline ] %d peers x %d calls: at most %d threads (%d before), %d KiB of answers waiting\n",
                c.peers, (int)c.calls, (int)mostThreads, (int)threadsBefore_, (int)(mostWaiting >> 10));
    // While every answer waits for its peer, the threads that ran the calls go back to the floor.
    EXPECT_TRUE(ThreadsFallNearTheFloor(orucom::testing::IdleThreadLifetime() + std::chrono::seconds(10)));
    ASSERT_NO_FATAL_FAILURE(ServesAClient());

    for (int i = 0; i < c.peers; ++i) {
        std::set<uint32_t> answered;
        for (uint32_t k = 0; k < c.calls; ++k) {
            wire::Header reply{};
            std::vector<unsigned char> out;
            ASSERT_TRUE(peers[i]->ReadReply(reply, out)) << "peer " << i << ", answer " << k;
            EXPECT_TRUE(WriteAnswered(reply, out, 1)) << "peer " << i << ", call " << reply.callId;
            answered.insert(reply.callId);
        }
        EXPECT_EQ(answered.size(), size_t(c.calls)) << "peer " << i;
        EXPECT_EQ(*answered.begin(), kFirstId) << "peer " << i;
        EXPECT_EQ(*answered.rbegin(), kFirstId + c.calls - 1) << "peer " << i;
    }
    EXPECT_TRUE(NobodyBlamedForUnreadAnswers());
    EXPECT_TRUE(ThreadsFallNearTheFloor(orucom::testing::IdleThreadLifetime() + std::chrono::seconds(10)));
}

INSTANTIATE_TEST_SUITE_P(Answers, PipeliningPeers, ::testing::ValuesIn(kPipelines),
                         [](const ::testing::TestParamInfo<PipelineCase>& param) { return std::string(param.param.name); });

// Reads of nearly 1 MiB that a peer sends before it takes any answer. One that waits in each of
// many Reads (a peer with a thread a Read, stopped meanwhile) is never cut off: only what the
// limit allows of their answers is made while it reads none, the rest of the Reads wait, and
// every answer arrives once it reads. One that keeps sending Reads is cut off.
struct ReadsCase {
    const char* name;
    size_t reads;  // beyond the limit of calls left unanswered
    bool cut;
};

void PrintTo(const ReadsCase& c, std::ostream* os) { *os << c.name; }

const ReadsCase kReads[] = {
    {"APeerWaitingInManyLargeReads", 256, false},
    {"APeerPipeliningLargeReads", 100, true},
};

class LargeReads : public ReadingBase, public ::testing::TestWithParam<ReadsCase> {
protected:
    void SetUp() override { Register(); }
    void TearDown() override { Revoke(); }
};

TEST_P(LargeReads, WaitForRoomAmongTheAnswersOrAreCutOffByHowManyWait) {
    const ReadsCase& c = GetParam();
    const size_t reads = c.reads + (c.cut ? orucom::testing::UnansweredCallsLimit() : 0);
    RawPeer peer;
    uint64_t stream = 0;
    ASSERT_NO_FATAL_FAILURE(ConnectWithStream(peer, stream));
    TestEndpoint* endpoint = factory_->First();
    ASSERT_NE(endpoint, nullptr);
    endpoint->AnswerReadsWhole();
    // As much as one answer may carry.
    const uint32_t wanted = (1u << 20) - 4;
    // What the answers may hold while the peer reads none: the limit, and one answer at most
    // that was made while less than that waited.
    const size_t mostHeld = orucom::testing::UnsentAnswersLimit() + wanted + 4096;
    std::vector<unsigned char> burst;
    for (uint32_t i = 0; i < reads; ++i) {
        const wire::Header call{wire::kCall, wire::kStream, wire::kRead, wire::kFlagOutGiven, 100 + i, stream, 0, 4};
        burst.insert(burst.end(), reinterpret_cast<const unsigned char*>(&call),
                     reinterpret_cast<const unsigned char*>(&call) + sizeof call);
        burst.insert(burst.end(), reinterpret_cast<const unsigned char*>(&wanted),
                     reinterpret_cast<const unsigned char*>(&wanted) + sizeof wanted);
    }
    ASSERT_TRUE(peer.Send(burst.data(), burst.size()));
    if (c.cut) {
        ASSERT_TRUE(LogCapture::Instance().WaitFor("leaves"));
        CutOffLine line;
        ASSERT_TRUE(ParseCutOff(LogCapture::Instance().LinesWith("leaves").at(0), line));
        EXPECT_EQ(line.unanswered, orucom::testing::UnansweredCallsLimit());
        EXPECT_LE(line.bytes, mostHeld);
        EXPECT_LT(endpoint->ReadCount() * size_t(wanted), mostHeld + KernelSendBuffer());
        EXPECT_TRUE(peer.WaitClosed());
        EXPECT_TRUE(endpoint->WaitCount(1));
        EXPECT_TRUE(testsupport::WaitFor([] { return orucom::testing::UnsentAnswerBytes() == 0; }));
        return;
    }
    // The Reads that fit ran, and their answers wait until no other fits; the others wait to run.
    ASSERT_TRUE(testsupport::WaitFor([&] {
        return orucom::testing::UnsentAnswerBytes() + wanted + 4096 > orucom::testing::UnsentAnswersLimit();
    })) << endpoint->ReadCount() << " Reads ran, " << orucom::testing::UnsentAnswerBytes() << " bytes wait";
    EXPECT_LE(orucom::testing::UnsentAnswerBytes(), mostHeld);
    EXPECT_LT(endpoint->ReadCount(), reads / 4);
    EXPECT_TRUE(NobodyBlamedForUnreadAnswers());
    // Each answer taken makes room for the Reads that wait: every one comes, whole.
    std::set<uint32_t> answered;
    for (uint32_t i = 0; i < reads; ++i) {
        wire::Header reply{};
        std::vector<unsigned char> out;
        ASSERT_TRUE(peer.ReadReply(reply, out)) << i;
        EXPECT_TRUE(answered.insert(reply.callId).second) << reply.callId;
        EXPECT_GE(reply.callId, 100u);
        EXPECT_LT(reply.callId, 100 + reads);
        ASSERT_EQ(out.size(), 4 + size_t(wanted));
        uint32_t got = 0;
        std::memcpy(&got, out.data(), sizeof got);
        EXPECT_EQ(got, wanted);
        EXPECT_TRUE(TestEndpoint::IsStampedRead(out.data() + 4, wanted)) << reply.callId;
        EXPECT_LE(orucom::testing::UnsentAnswerBytes(), mostHeld);
    }
    EXPECT_EQ(endpoint->ReadCount(), reads);
    EXPECT_TRUE(NobodyBlamedForUnreadAnswers());
}

INSTANTIATE_TEST_SUITE_P(Answers, LargeReads, ::testing::ValuesIn(kReads),
                         [](const ::testing::TestParamInfo<ReadsCase>& param) { return std::string(param.param.name); });

// A Write whose bytes from..to come in pieces, one pause after each.
struct TrickleCase {
    const char* name;
    uint32_t bodyLength;
    size_t from, to, piece;
};

void PrintTo(const TrickleCase& c, std::ostream* os) { *os << c.name; }

const TrickleCase kTrickles[] = {
    {"HeaderAByteAtATime", 16, 0, sizeof(wire::Header), 1},
    {"BodyAByteAtATime", 16, sizeof(wire::Header), sizeof(wire::Header) + 16, 1},
    {"LargeBodyInSmallPieces", 100000, sizeof(wire::Header), sizeof(wire::Header) + 100000, 4000},
};

class TricklingPeer : public ReadingBase, public ::testing::TestWithParam<TrickleCase> {
protected:
    void SetUp() override { Register(); }
    void TearDown() override { Revoke(); }
};

TEST_P(TricklingPeer, FrameIsReadWhole) {
    const TrickleCase& c = GetParam();
    RawPeer peer;
    uint64_t stream = 0;
    ASSERT_NO_FATAL_FAILURE(ConnectWithStream(peer, stream));
    TestEndpoint* endpoint = factory_->First();
    ASSERT_NE(endpoint, nullptr);
    const std::vector<unsigned char> body = Pattern(7, c.bodyLength);
    const wire::Header header = WriteCall(stream, 40, c.bodyLength);
    std::vector<unsigned char> frame(reinterpret_cast<const unsigned char*>(&header),
                                     reinterpret_cast<const unsigned char*>(&header) + sizeof header);
    frame.insert(frame.end(), body.begin(), body.end());

    ASSERT_TRUE(peer.Send(frame.data(), c.from));
    for (size_t at = c.from; at < c.to; at += c.piece) {
        ASSERT_TRUE(peer.Send(frame.data() + at, std::min(c.piece, c.to - at)));
        // The peer is paced: each piece finds the layer with nothing more to read.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(peer.Send(frame.data() + c.to, frame.size() - c.to));

    wire::Header reply{};
    std::vector<unsigned char> out;
    ASSERT_TRUE(peer.ReadReply(reply, out));
    EXPECT_EQ(reply.callId, 40u);
    EXPECT_EQ(static_cast<HRESULT>(reply.status), S_OK);
    ASSERT_EQ(out.size(), 4u);
    uint32_t written = 0;
    std::memcpy(&written, out.data(), sizeof written);
    EXPECT_EQ(written, c.bodyLength);
    std::vector<unsigned char> received;
    ASSERT_TRUE(endpoint->NextWrite(received));
    EXPECT_TRUE(received == body);
}

INSTANTIATE_TEST_SUITE_P(Frames, TricklingPeer, ::testing::ValuesIn(kTrickles),
                         [](const ::testing::TestParamInfo<TrickleCase>& param) { return std::string(param.param.name); });

// A peer that let go of everything and closed while its last call still runs has ended as it
// should: the end leaves no line, and the call returns to a connection that is gone.
TEST_F(Reading, APeerClosingAfterItsLastReleaseWhileItsCallRunsIsNoAlarm) {
    testsupport::Signal started, gate;
    BlockWrites(started, gate);
    RawPeer peer;
    uint64_t stream = 0, factoryId = 0;
    ASSERT_NO_FATAL_FAILURE(ConnectWithStream(peer, stream, &factoryId));
    const std::vector<unsigned char> call = WriteBurst(stream, 9, 1);
    ASSERT_TRUE(peer.Send(call.data(), call.size()));
    ASSERT_TRUE(started.Wait());
    const wire::Header releases[] = {{wire::kRelease, 0, 0, 0, 0, stream, 1, 0},
                                     {wire::kRelease, 0, 0, 0, 0, factoryId, 1, 0}};
    ASSERT_TRUE(peer.Send(releases, sizeof releases));
    peer.Shutdown();
    EXPECT_TRUE(testsupport::WaitFor([] { return orucom::testing::LiveConnections() == 0; }));
    gate.Notify();
    TestEndpoint* endpoint = factory_->First();
    ASSERT_NE(endpoint, nullptr);
    EXPECT_TRUE(endpoint->WaitCount(1)) << endpoint->Count();
    EXPECT_TRUE(LogCapture::Instance().LinesWith("connection to process").empty())
        << LogCapture::Instance().LinesWith("connection to process").front();
}

// The peer's last releases are still in the buffer when the registration's own send to it fails
// and ends the connection: they are dropped, not judged against the emptied tables.
TEST_F(Reading, ReleasesBufferedWhenTheConnectionEndsAreDroppedUnjudged) {
    constexpr uint32_t kExtraRefs = 150;  // the releases fit in one read of the layer
    RawPeer peer;
    ASSERT_TRUE(peer.Connect(clsid_));
    const uint64_t factoryId = peer.RequestClassObject(clsid_);
    ASSERT_NE(factoryId, 0u);
    const uint64_t point = peer.CreateInstance(factoryId, orucom::IID_IConnectionPoint);
    ASSERT_NE(point, 0u);
    TestEndpoint* endpoint = factory_->First();
    ASSERT_NE(endpoint, nullptr);

    // Advise with a sink of the peer's: the endpoint asks it for its stream and keeps that as its
    // peer, a proxy whose release the registration will send.
    ASSERT_TRUE(peer.AdviseSink(point, 500, 501));
    ASSERT_TRUE(endpoint->HasPeer());

    for (uint32_t i = 0; i < kExtraRefs; ++i)
        ASSERT_EQ(peer.QueryInterface(point, wire::kPoint, orucom::IID_IConnectionPoint), point);
    // Ours, the session's and the peer's.
    EXPECT_EQ(endpoint->Count(), 2u + 1u + kExtraRefs);

    // As a session ends when its peer lets go: the first release makes the endpoint drop its
    // proxy, whose release frame then meets a peer that reads no more.
    endpoint->OnRelease([](TestEndpoint& self, ULONG) { self.Unadvise(kCookie); });
    peer.ShutdownRead();
    const wire::Header release{wire::kRelease, 0, 0, 0, 0, point, 1, 0};
    std::vector<wire::Header> releases(kExtraRefs + 1, release);
    ASSERT_TRUE(peer.Send(releases.data(), releases.size() * sizeof release));

    EXPECT_TRUE(endpoint->WaitCount(2));
    EXPECT_FALSE(LogCapture::Instance().WaitFor("bad frame", std::chrono::milliseconds(500)));
}

}  // namespace
