// What one user's peers can make a registration hold: connections that are idle or stalled
// mid-frame hold no thread, call threads go back down once idle, frames that trickle in are read
// whole, and connections that end normally leave no false alarm.
#include "ComTestObjects.hpp"
#include "RawPeer.hpp"

#include <WaitFor.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <thread>

#include <dirent.h>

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
        EXPECT_EQ(CoRevokeClassObject(cookie_), S_OK);
        factory_->DropAll();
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
    // A peer holding the registration's factory and a stream of a new endpoint.
    void ConnectWithStream(RawPeer& peer, uint64_t& stream) {
        ASSERT_TRUE(peer.Connect(clsid_));
        const uint64_t factory = peer.RequestClassObject(clsid_);
        ASSERT_NE(factory, 0u);
        stream = peer.CreateInstance(factory, orucom::IID_ISequentialStream);
        ASSERT_NE(stream, 0u);
    }

    Apartment apartment_;
    GUID clsid_ = UniqueClsid();
    TestFactory* factory_ = nullptr;
    DWORD cookie_ = 0;
    size_t threadsBefore_ = 0;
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
    factory_->OnMade([&](TestEndpoint& endpoint) {
        endpoint.OnWrite([&](TestEndpoint&, const unsigned char*, ULONG) {
            started.Notify();
            return gate.Wait() ? S_OK : E_FAIL;
        });
    });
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

// A peer that sends call after call and takes none of the answers: once a few answers wait to
// be sent, its connection is not read any more, instead of each further call holding a thread
// blocked in its answer's send. When it reads again, it gets every answer.
TEST_F(Reading, APeerThatTakesNoAnswersIsNotReadInsteadOfHoldingAThreadPerCall) {
    constexpr uint32_t kCalls = 3000;
    RawPeer peer;
    uint64_t stream = 0;
    ASSERT_NO_FATAL_FAILURE(ConnectWithStream(peer, stream));
    const std::vector<unsigned char> burst = WriteBurst(stream, 1000, kCalls);
    // Its sending blocks once nobody reads here; it goes on on a thread of its own.
    std::thread sender([&] { peer.Send(burst.data(), burst.size()); });
    ASSERT_TRUE(LogCapture::Instance().WaitFor("takes none of our answers"));
    EXPECT_LE(ThreadCount(), NearTheFloor() + 64);
    std::set<uint32_t> answered;
    for (uint32_t i = 0; i < kCalls; ++i) {
        wire::Header reply{};
        std::vector<unsigned char> out;
        ASSERT_TRUE(peer.ReadReply(reply, out)) << i;
        EXPECT_EQ(static_cast<HRESULT>(reply.status), S_OK);
        answered.insert(reply.callId);
    }
    sender.join();
    EXPECT_EQ(size_t(kCalls), answered.size());
    EXPECT_TRUE(ThreadsFallNearTheFloor(orucom::testing::IdleThreadLifetime() + std::chrono::seconds(10)));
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
    const wire::ItfRef sink{wire::kSenderObject, wire::kUnknown, 0, 0, 500};
    ASSERT_TRUE(peer.SendFrame(wire::Header{wire::kCall, wire::kPoint, wire::kAdvise, 0, 4, point, 0, sizeof sink},
                               &sink, sizeof sink));
    wire::Header query{};
    std::vector<unsigned char> riid;
    ASSERT_TRUE(peer.ReadReply(query, riid));
    ASSERT_EQ(query.kind, wire::kCall);
    ASSERT_EQ(query.object, 500u);
    const wire::ItfRef stream{wire::kSenderObject, wire::kStream, 0, 0, 501};
    ASSERT_TRUE(peer.SendFrame(wire::Header{wire::kReply, 0, 0, 0, query.callId, 0, 0, sizeof stream}, &stream,
                               sizeof stream));
    wire::Header advised{};
    std::vector<unsigned char> out;
    ASSERT_TRUE(peer.ReadReply(advised, out));
    ASSERT_EQ(static_cast<HRESULT>(advised.status), S_OK);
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
