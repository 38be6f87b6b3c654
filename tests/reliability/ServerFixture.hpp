#pragma once

#include "EchoServer.hpp"
#include "EchoStreams.hpp"
#include "ReliabilitySupport.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace reltest {

// An in-process echo server for hostile peers. Every scenario ends in Finish: a well-behaved
// client still gets all its echoes, the server is left holding no session, and the scenario's
// line goes to the report.
class ServerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        RaiseDescriptorLimit();
        ReleaseFreeMemory();
        ResetPeakMemory();
        server = std::make_unique<EchoServer>(0, true);
        ASSERT_TRUE(server->Ok());
    }
    void TearDown() override { server.reset(); }

    void Finish(const std::string& scenario, uint64_t badInputs, int messages = 64) {
        const EchoStreams::Totals t = RunWellBehavedClient(server->Port(), messages);
        EXPECT_TRUE(AllEchoed(t, (uint64_t)messages)) << "after " << scenario;
        EXPECT_TRUE(server->WaitNoSessions()) << server->Sessions() << " sessions left after " << scenario;
        ReleaseFreeMemory();
        const Memory m = ReadMemory();
        Outcome o;
        o.scenario = scenario;
        o.sessions = t.sessions;
        o.sent = t.sent;
        o.verified = t.verified;
        o.badInputs = badInputs;
        o.sessionsLost = t.sessionsLost;
        o.bytesLost = t.bytesSent - t.bytesVerified;
        o.peakKiB = m.peakKiB;
        o.finalKiB = m.residentKiB;
        Report(o);
    }

    std::unique_ptr<EchoServer> server;
};

}  // namespace reltest
