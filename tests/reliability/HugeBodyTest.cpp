#include "ServerFixture.hpp"

#include "ConnTestSupport.hpp"

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace reltest {
namespace {

using conntest::Header;
using conntest::RawPeer;

// The machine's memory and swap in bytes, from /proc/meminfo.
uint64_t MemoryAndSwapBytes() {
    std::ifstream in("/proc/meminfo");
    std::string line;
    uint64_t kib = 0;
    while (std::getline(in, line)) {
        unsigned long long v = 0;
        if (std::sscanf(line.c_str(), "MemTotal: %llu kB", &v) == 1) kib += v;
        if (std::sscanf(line.c_str(), "SwapTotal: %llu kB", &v) == 1) kib += v;
    }
    return kib * 1024;
}

struct Announced {
    std::string name;
    uint64_t length;
};

std::ostream& operator<<(std::ostream& os, const Announced& a) { return os << a.name; }

// Lengths a single header may announce: one that fits the address space, one more than the
// machine's memory and swap, and ones no allocator can give.
std::vector<Announced> AnnouncedLengths() {
    return {
        {"EightGiB", 8ULL << 30},
        {"TwiceMemoryAndSwap", ((MemoryAndSwapBytes() * 2) | ((1ULL << 30) - 1)) + 1},
        {"OneTiB", 1ULL << 40},
        {"TwoPow62", 1ULL << 62},
        {"TwoPow63", 1ULL << 63},
        {"Max", ~0ULL},
    };
}

class HugeBodyTest : public ServerFixture, public ::testing::WithParamInterface<Announced> {};

const size_t kTrickle = 1 << 20;  // body bytes each peer sends after its header
const size_t kPiece = 4096;

// Each peer's header announces the length; then 1 MiB of its body trickles in, in 4 KiB
// pieces. Whether the server takes the length on or refuses it at once, its resident memory
// grows by no more than what the peers actually sent and a few MiB, the process lives on, and
// a well-behaved client is served afterwards.
TEST_P(HugeBodyTest, ServerMemoryStaysFlatWhileTheBodyTrickles) {
    const Announced& a = GetParam();
    const int n = GetScale().stress ? 20 : 2;
    LayerLogCapture log;
    ReleaseFreeMemory();
    const Memory before = ReadMemory();

    std::vector<std::unique_ptr<RawPeer>> peers;
    for (int i = 0; i < n; ++i) {
        peers.push_back(std::make_unique<RawPeer>());
        ASSERT_TRUE(peers.back()->Connect(server->Port()));
        ASSERT_TRUE(peers.back()->Send(Header(0x5A656C21, 20, 1, a.length)));
    }
    const std::vector<unsigned char> piece(kPiece, 0x5A);
    std::vector<bool> refused(peers.size(), false);
    for (size_t sent = 0; sent < kTrickle; sent += kPiece) {
        for (size_t i = 0; i < peers.size(); ++i) {
            // A refused length closes the connection: the sends after that may fail.
            if (!refused[i] && !peers[i]->Send(piece)) refused[i] = true;
        }
    }
    // Each connection either has its megabyte in the body being read, or was closed at once.
    const std::string whole = "state=3, len=" + std::to_string(kTrickle);
    int closed = 0;
    int reading = 0;
    ASSERT_TRUE(testsupport::WaitFor([&] {
        closed = 0;
        for (auto& p : peers)
            if (SocketSeesClose(p->Fd())) ++closed;
        reading = testsupport::TransportLog::Instance().Count(whole);
        return closed + reading >= n;
    }));
    std::printf("%s: %d connections reading the body, %d closed at once\n", a.name.c_str(), reading, closed);
    const Memory during = ReadMemory();
    const uint64_t allowedKiB = (uint64_t)n * kTrickle / 1024 + (kAddressSanitizer || kThreadSanitizer ? 16 : 4) * 1024;
    EXPECT_LE(during.residentKiB, before.residentKiB + allowedKiB)
        << "resident memory grew from " << before.residentKiB << " KiB to " << during.residentKiB << " KiB";

    peers.clear();
    EXPECT_TRUE(server->WaitNoSessions());
    EXPECT_EQ(0u, server->Count().messages.load());
    Finish("huge-header", (uint64_t)n);
}

INSTANTIATE_TEST_SUITE_P(Hostile, HugeBodyTest, ::testing::ValuesIn(AnnouncedLengths()),
                         [](const ::testing::TestParamInfo<Announced>& param) { return param.param.name; });

}  // namespace
}  // namespace reltest
