#pragma once

#include "Bytes.hpp"
#include "LogTexts.hpp"
#include "RawSocket.hpp"
#include "TransportLog.hpp"
#include "WaitFor.hpp"

#include <orutransport/connection/ZelConnectionBlock.hpp>
#include <orutransport/connection/ZelConnectionEnv.hpp>
#include <orutransport/connection/ZelConnectionFactory.hpp>
#include <orutransport/connection/ZelConnectionLog.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace conntest {

namespace logtext = testsupport::logtext;

using Clock = std::chrono::steady_clock;
using orutransport::MessageBuffer;

// Every line of the layer, with the time it arrived: the capture all suites share. The layer's
// logger is process-wide, so the capture is too; each test starts it afresh with Install.
using LogCapture = testsupport::TransportLog;

inline LogCapture& Log() {
    return LogCapture::Instance();
}

// Runs fn on the network thread and waits for it to finish.
template <class Fn>
bool RunOnNet(ZelConnectionEnv& env, Fn fn) {
    auto done = std::make_shared<testsupport::Signal>();
    if (!env.Dispatch([fn, done]() mutable {
            fn();
            done->Notify();
        }))
        return false;
    return done->Wait();
}

using testsupport::Pattern;

inline std::vector<unsigned char> Header(uint32_t magic, uint32_t headerLength, uint32_t msgid, uint64_t bodyLength) {
    std::vector<unsigned char> h;
    auto put32 = [&h](uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) h.push_back((unsigned char)(v >> s));
    };
    put32(magic);
    put32(headerLength);
    put32(msgid);
    put32((uint32_t)(bodyLength >> 32));
    put32((uint32_t)bodyLength);
    return h;
}

inline std::vector<unsigned char> Frame(const std::vector<unsigned char>& body, uint32_t msgid = 1) {
    std::vector<unsigned char> f = Header(0x5A656C21, 20, msgid, body.size());
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

using testsupport::RawAcceptor;
using testsupport::RawPeer;
using testsupport::UnusedPort;

// Resident memory of this process in bytes.
inline uint64_t ResidentBytes() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    unsigned long size = 0;
    unsigned long resident = 0;
    if (std::fscanf(f, "%lu %lu", &size, &resident) != 2) resident = 0;
    std::fclose(f);
    return (uint64_t)resident * (uint64_t)sysconf(_SC_PAGESIZE);
}

// A started environment with the log captured; stopped before the test's objects go.
class EnvTest : public ::testing::Test {
protected:
    void SetUp() override {
        Log().Install();
        ASSERT_TRUE(env.Start());
    }
    void TearDown() override { env.Stop(); }

    ZelConnectionEnv env;
};

// What a block connection accepted by a listener has seen; filled on the network thread.
struct BlockRecord {
    std::mutex mutex;
    std::vector<MessageBuffer> messages;
    ZelConnectionBlock* connection = nullptr;
    testsupport::Signal accepted;
    testsupport::Signal received;
    testsupport::Signal closed;
    testsupport::Signal flushed;
    std::atomic<int> dataResult{1};  // what the data handler answers
    uint64_t maxBodyLength = UINT64_MAX;
    bool burst = false;          // payloads through the burst handler instead
    bool pauseOnBurst = false;   // each burst pauses the connection's reads
    std::vector<std::size_t> bursts;  // the payload count of each burst, under mutex

    std::vector<MessageBuffer> Messages() {
        std::lock_guard<std::mutex> lock(mutex);
        return messages;
    }
};

// Installs the record's handlers on an accepted block connection and keeps it.
inline int AcceptInto(BlockRecord* rec, ZelConnectionListener*, ZelConnection* c) {
    if (c == nullptr) return 0;
    auto* block = dynamic_cast<ZelConnectionBlock*>(c);
    if (block == nullptr) return 0;
    block->SetMaxBodyLength(rec->maxBodyLength);
    block->dataHandler = [rec](ZelConnectionBlock*, ZelConnectionBlock::DataPushMessage& m) {
        {
            std::lock_guard<std::mutex> lock(rec->mutex);
            rec->messages.push_back(m.data);
        }
        rec->received.Notify();
        return rec->dataResult.load();
    };
    if (rec->burst) {
        block->burstHandler = [rec](ZelConnectionBlock* b, std::vector<MessageBuffer>& payloads) {
            {
                std::lock_guard<std::mutex> lock(rec->mutex);
                rec->messages.insert(rec->messages.end(), payloads.begin(), payloads.end());
                rec->bursts.push_back(payloads.size());
            }
            if (rec->pauseOnBurst) b->PauseReading();
            for (std::size_t i = 0; i < payloads.size(); ++i) rec->received.Notify();
            return rec->dataResult.load();
        };
    }
    block->closeHandler = [rec](ZelConnectionRaw*) {
        {
            std::lock_guard<std::mutex> lock(rec->mutex);
            rec->connection = nullptr;
        }
        rec->closed.Notify();
    };
    block->flushHandler = [rec](ZelConnectionMessage*) {
        rec->flushed.Notify();
        return 1;
    };
    {
        std::lock_guard<std::mutex> lock(rec->mutex);
        rec->connection = block;
    }
    rec->accepted.Notify();
    return 1;
}

// An environment with a block listener on 127.0.0.1 whose connections report into rec.
class BlockServerTest : public EnvTest {
protected:
    void SetUp() override {
        EnvTest::SetUp();
        port = 0;
        listenerId = env.CreateListener(true, port, &factory, [this](ZelConnectionListener* l, ZelConnection* c) {
            return AcceptInto(&rec, l, c);
        });
        ASSERT_NE(listenerId, 0u);
        ASSERT_NE(port, 0);
    }
    // Connects a raw peer and waits until the layer has kept the connection.
    void ConnectPeer() {
        ASSERT_TRUE(peer.Connect(port));
        ASSERT_TRUE(rec.accepted.Wait());
    }
    // Sends through the accepted connection on the network thread.
    bool SendOnNet(MessageBuffer payload) {
        bool ok = false;
        EXPECT_TRUE(RunOnNet(env, [&] {
            std::lock_guard<std::mutex> lock(rec.mutex);
            if (rec.connection == nullptr) return;
            ZelConnectionBlock::DataPushMessage m(payload);
            ok = rec.connection->Send(m);
        }));
        return ok;
    }

    ZelConnectionBlockFactory factory;
    BlockRecord rec;
    uint16_t port = 0;
    uint64_t listenerId = 0;
    RawPeer peer;
};

}  // namespace conntest
