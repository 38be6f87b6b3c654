#include "ServerFixture.hpp"

#include "ConnTestSupport.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace reltest {
namespace {

using conntest::Frame;
using conntest::Header;
using conntest::RawPeer;
using Bytes = std::vector<unsigned char>;

const uint32_t kMagic = 0x5A656C21;

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes Cut(Bytes a, size_t n) {
    a.resize(n);
    return a;
}

// What a peer sends, and what the server must make of it.
struct BadInput {
    std::string name;
    Bytes bytes;
    int validBefore;  // frames at the front that the server must deliver (each is "first")
    bool peerCloses;  // the stream is cut short: the peer closes its end after the bytes
};

std::ostream& operator<<(std::ostream& os, const BadInput& b) { return os << b.name; }

std::vector<BadInput> BadInputs() {
    const Bytes hello = Text("hello");
    const Bytes first = Frame(Text("first"));
    Bytes noise(64);
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = (unsigned char)(Mix(i) >> 24);
    return {
        {"HttpRequest", Text("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), 0, false},
        {"RandomBytes", noise, 0, false},
        {"WrongMagic", Cat(Header(kMagic ^ 1, 20, 1, 5), hello), 0, false},
        {"MagicByteSwapped", Cat(Header(0x216C655A, 20, 1, 5), hello), 0, false},
        {"HeaderLength0", Cat(Header(kMagic, 0, 1, 5), hello), 0, false},
        {"HeaderLength19", Cat(Header(kMagic, 19, 1, 5), hello), 0, false},
        {"HeaderLength21", Cat(Header(kMagic, 21, 1, 5), hello), 0, false},
        {"HeaderLengthMax", Cat(Header(kMagic, 0xFFFFFFFF, 1, 5), hello), 0, false},
        {"UnknownId0WithBody", Cat(Header(kMagic, 20, 0, 5), hello), 0, false},
        {"UnknownId2WithBody", Cat(Header(kMagic, 20, 2, 5), hello), 0, false},
        {"UnknownIdMaxWithBody", Cat(Header(kMagic, 20, 0xFFFFFFFF, 5), hello), 0, false},
        {"EmptyDataPush", Header(kMagic, 20, 1, 0), 0, false},
        {"EmptyUnknownId", Header(kMagic, 20, 2, 0), 0, false},
        {"ValidThenWrongMagic", Cat(first, Cat(Header(kMagic ^ 0x100, 20, 1, 5), hello)), 1, false},
        {"ValidThenEmptyDataPush", Cat(first, Header(kMagic, 20, 1, 0)), 1, false},
        {"ValidThenUnknownId", Cat(Cat(first, first), Cat(Header(kMagic, 20, 3, 5), hello)), 2, false},
        {"OneByteThenClose", Text("Z"), 0, true},
        {"HeaderCutShortThenClose", Cut(Header(kMagic, 20, 1, 5), 10), 0, true},
        {"HeaderCutAtLastByteThenClose", Cut(Header(kMagic, 20, 1, 5), 19), 0, true},
        {"BodyCutShortThenClose", Cat(Header(kMagic, 20, 1, 100), Bytes(50, 0xAB)), 0, true},
        {"ValidThenHeaderCutShortThenClose", Cat(first, Cut(first, 7)), 1, true},
        {"ValidThenBodyCutShortThenClose", Cat(first, Cut(first, 22)), 1, true},
    };
}

class BadInputTest : public ServerFixture, public ::testing::WithParamInterface<BadInput> {};

// Each peer of a case sends its bytes at the same time. The server delivers the valid frames
// in front of the fault, no more, closes every one of those connections, and serves on.
TEST_P(BadInputTest, ServerClosesThePeerAndServesOthers) {
    const BadInput& c = GetParam();
    const int repeats = GetScale().badInputRepeats;
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (int i = 0; i < repeats; ++i) {
        peers.push_back(std::make_unique<RawPeer>());
        ASSERT_TRUE(peers.back()->Connect(server->Port()));
    }
    for (auto& p : peers) {
        ASSERT_TRUE(p->Send(c.bytes));
        if (c.peerCloses) p->ShutdownSend();
    }
    for (size_t i = 0; i < peers.size(); ++i) EXPECT_TRUE(peers[i]->WaitClosed()) << "peer " << i;
    EXPECT_TRUE(server->WaitNoSessions());
    EXPECT_EQ((uint64_t)repeats, server->Count().opened.load());

    const std::vector<MessageBuffer> kept = server->Kept();
    EXPECT_EQ((size_t)(c.validBefore * repeats), kept.size());
    for (const MessageBuffer& m : kept) EXPECT_EQ("first", std::string(m->begin(), m->end()));
    peers.clear();
    Finish("bad-input", (uint64_t)repeats);
}

INSTANTIATE_TEST_SUITE_P(Hostile, BadInputTest, ::testing::ValuesIn(BadInputs()),
                         [](const ::testing::TestParamInfo<BadInput>& param) { return param.param.name; });

class HostilePeerTest : public ServerFixture {};

// The peers send a whole frame one byte every 100 ms, while a well-behaved client runs its
// echoes at full speed; it finishes long before they do, and then their frames are echoed too.
TEST_F(HostilePeerTest, OneBytePer100MsPeersDoNotHoldUpOthers) {
    const int n = GetScale().slowPeers;
    const Bytes frame = Frame(Text("slow but whole"));
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (int i = 0; i < n; ++i) {
        peers.push_back(std::make_unique<RawPeer>());
        ASSERT_TRUE(peers.back()->Connect(server->Port()));
    }
    std::atomic<size_t> bytesSent{0};
    std::atomic<bool> sendFailed{false};
    std::thread trickle([&] {
        for (size_t at = 0; at < frame.size(); ++at) {
            for (auto& p : peers)
                if (!p->Send(&frame[at], 1)) sendFailed = true;
            bytesSent = at + 1;
            // This scenario is about time passing: the pace is the point, not a wait for an event.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    ASSERT_TRUE(testsupport::WaitFor([&] { return bytesSent.load() >= 1; }));
    const int fast = kThreadSanitizer ? 64 : 300;
    const EchoStreams::Totals t = RunWellBehavedClient(server->Port(), fast);
    const size_t sentWhenDone = bytesSent.load();
    EXPECT_TRUE(AllEchoed(t, (uint64_t)fast));
    EXPECT_LT(sentWhenDone, frame.size()) << "the well-behaved client was no faster than one byte per 100 ms";
    trickle.join();
    EXPECT_FALSE(sendFailed.load());

    for (size_t i = 0; i < peers.size(); ++i) {
        std::vector<unsigned char> echo;
        ASSERT_TRUE(peers[i]->Receive(frame.size(), echo)) << "peer " << i;
        EXPECT_EQ(frame, echo) << "peer " << i;
    }
    peers.clear();
    Finish("slow-peer", (uint64_t)n);
}

// Connections opened and then dropped all at once, half with an orderly close and half with a
// reset, none with data: every session the server made of them closes, and no descriptor stays.
TEST_F(HostilePeerTest, ThousandConnectionsOpenedAndDroppedAtOnce) {
    const int n = GetScale().dropConnections;
    ASSERT_GE(RaiseDescriptorLimit(), (uint64_t)(2 * n + 256)) << "too few descriptors for " << n << " connections";
    const int before = OpenDescriptors();
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (int i = 0; i < n; ++i) {
        peers.push_back(std::make_unique<RawPeer>());
        ASSERT_TRUE(peers.back()->Connect(server->Port())) << "connection " << i;
    }
    for (int i = 0; i < n; ++i) {
        if (i % 2 == 1) {
            linger reset{1, 0};
            setsockopt(peers[i]->Fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
        peers[i]->Close();
    }
    EXPECT_TRUE(server->WaitNoSessions(std::chrono::seconds(60)));
    EXPECT_LE(server->Count().opened.load(), (uint64_t)n);
    EXPECT_EQ(0u, server->Count().messages.load());
    EXPECT_TRUE(testsupport::WaitFor([&] { return OpenDescriptors() <= before; }))
        << OpenDescriptors() - before << " descriptors more than before";
    Finish("dropped-connections", (uint64_t)n);
}

// Peers that connect and never send hold their sessions, and nobody else waits for them.
TEST_F(HostilePeerTest, SilentPeersDoNotHoldUpOthers) {
    const int n = GetScale().silentPeers;
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (int i = 0; i < n; ++i) {
        peers.push_back(std::make_unique<RawPeer>());
        ASSERT_TRUE(peers.back()->Connect(server->Port()));
    }
    ASSERT_TRUE(testsupport::WaitFor([&] { return server->Sessions() == (uint64_t)n; }));
    const int fast = kThreadSanitizer ? 64 : 300;
    EXPECT_TRUE(ClientIsServed(server->Port(), fast));
    // Nothing closes a quiet connection: the silent sessions are all still there.
    EXPECT_TRUE(testsupport::WaitFor([&] { return server->Sessions() == (uint64_t)n; }));
    for (size_t i = 0; i < peers.size(); ++i) EXPECT_FALSE(SocketSeesClose(peers[i]->Fd())) << "peer " << i;
    peers.clear();
    Finish("silent-peer", (uint64_t)n);
}

}  // namespace
}  // namespace reltest
