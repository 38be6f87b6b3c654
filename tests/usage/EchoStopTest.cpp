// The echo program's COM server: stopped while peers that take none of its answers are still
// connected, and refused a service that another process serves. The peers speak the layer's
// frames by hand: the server's class is its service id, which it prints once it listens.
#include "RawPeer.hpp"

#include <ChildProcess.hpp>
#include <WaitFor.hpp>

#include <orucore/Guid.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace wire = orucom::wire;
using comtest::RawPeer;

// count Reads of 16 bytes on stream, call ids from firstId on, as one burst of bytes. The server's
// endpoint answers each at once, with no byte read.
std::vector<unsigned char> ReadBurst(uint64_t stream, uint32_t firstId, uint32_t count) {
    std::vector<unsigned char> burst;
    const uint32_t wanted = 16;
    for (uint32_t i = 0; i < count; ++i) {
        const wire::Header call{wire::kCall, wire::kStream, wire::kRead, wire::kFlagOutGiven, firstId + i, stream, 0,
                                sizeof wanted};
        const auto* head = reinterpret_cast<const unsigned char*>(&call);
        const auto* body = reinterpret_cast<const unsigned char*>(&wanted);
        burst.insert(burst.end(), head, head + sizeof call);
        burst.insert(burst.end(), body, body + sizeof wanted);
    }
    return burst;
}

// Peers with a session each (the server holds a proxy of each one's sink), that then sent calls
// and read none of the answers: SIGTERM still ends the server at once, and cleanly.
TEST(EchoServer, StopsAtOnceOnSigtermWhilePeersTakeNoAnswers) {
    constexpr int kPeers = 5;
    constexpr uint32_t kCalls = 1000;  // their answers stay far below what a connection may hold
    testsupport::ChildProcess server;
    ASSERT_TRUE(server.Start(ORUTRANSPORT_ECHO_PROGRAM, {"server", "--service", "new"}));
    std::string service;
    ASSERT_TRUE(server.ReadUntil("listening ", service));
    const orucom::GUID clsid = orucore::utility::Guid(service.c_str()).GetGUID();

    std::vector<std::unique_ptr<RawPeer>> peers;
    for (int i = 0; i < kPeers; ++i) {
        peers.emplace_back(new RawPeer);
        RawPeer& peer = *peers.back();
        ASSERT_TRUE(peer.Connect(clsid)) << service;
        const uint64_t factory = peer.RequestClassObject(clsid);
        ASSERT_NE(factory, 0u);
        const uint64_t stream = peer.CreateInstance(factory, orucom::IID_ISequentialStream);
        ASSERT_NE(stream, 0u);
        const uint64_t point = peer.QueryInterface(stream, wire::kStream, orucom::IID_IConnectionPoint);
        ASSERT_NE(point, 0u);
        ASSERT_TRUE(peer.AdviseSink(point, 500, 501));
        // Small enough for the socket to take at once.
        const std::vector<unsigned char> burst = ReadBurst(stream, 100, kCalls);
        ASSERT_TRUE(peer.Send(burst.data(), burst.size()));
    }
    // The server reads every call, whatever waits to be sent.
    EXPECT_TRUE(testsupport::WaitFor([&] {
        for (const auto& peer : peers) {
            if (peer->Unread() != 0) return false;
        }
        return true;
    })) << peers[0]->Unread() << " bytes of the first peer's calls unread";

    server.Kill(SIGTERM);
    ASSERT_TRUE(server.WaitExit(testsupport::kDefaultDeadline)) << "the server still runs after SIGTERM";
    EXPECT_EQ(server.ExitCode(), 0);
}

// A service that another process serves already: the second server says so, not a guess, and
// exits with 1.
TEST(EchoServer, SaysWhyItCannotServeAServiceThatAnotherProcessServes) {
    testsupport::ChildProcess first;
    ASSERT_TRUE(first.Start(ORUTRANSPORT_ECHO_PROGRAM, {"server", "--service", "new"}));
    std::string service;
    ASSERT_TRUE(first.ReadUntil("listening ", service));
    testsupport::ChildProcess second;
    ASSERT_TRUE(second.Start("/bin/sh", {"-c", std::string("exec '") + ORUTRANSPORT_ECHO_PROGRAM +
                                                   "' server --service " + service + " 2>&1"}));
    std::string why;
    EXPECT_TRUE(second.ReadUntil("orutransport-echo: could not serve " + service + ": ", why));
    EXPECT_EQ(why, "another process serves it");
    ASSERT_TRUE(second.WaitExit(testsupport::kDefaultDeadline));
    EXPECT_EQ(second.ExitCode(), 1);
    first.Kill(SIGTERM);
    ASSERT_TRUE(first.WaitExit(testsupport::kDefaultDeadline));
    EXPECT_EQ(first.ExitCode(), 0);
}

}  // namespace
