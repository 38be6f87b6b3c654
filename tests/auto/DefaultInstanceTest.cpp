// The process-wide default instance. It lives until the process ends, so this binary has one
// test: every check runs against the one instance, in order.

#include "AutoTestSupport.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace autotest;
using testsupport::TransportLog;

TEST(AutoDefault, EightThreadsAtOnceMakeOneInstanceAndAllGetItsPointer) {
    // The connection layer's line logger is process-wide: each socket transporter that starts
    // says so on the creating thread.
    TransportLog::Install();

    // A creation that fails leaves no instance; the next call tries again.
    EXPECT_FALSE(AutoTransport::GetDefault(0, 1));
    EXPECT_FALSE(AutoTransport::GetDefault(boost::shared_ptr<orucore::threads::AsyncThreadedExecutor>(), 1));

    const int kThreads = 8;
    std::vector<boost::shared_ptr<AutoTransport>> got(kThreads);
    std::mutex mutex;
    std::condition_variable cv;
    int ready = 0;
    bool go = false;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            {
                std::unique_lock<std::mutex> lock(mutex);
                ++ready;
                cv.notify_all();
                cv.wait(lock, [&] { return go; });
            }
            // Half of them ask with other arguments: the first creation wins either way.
            got[i] = i % 2 ? AutoTransport::GetDefault(2, 2) : AutoTransport::GetDefault(3, 1);
        });
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return ready == kThreads; });
        go = true;
        cv.notify_all();
    }
    for (std::thread& th : threads) th.join();

    ASSERT_TRUE(got[0]);
    for (int i = 1; i < kThreads; ++i) EXPECT_EQ(got[i].get(), got[0].get()) << "thread " << i;
    EXPECT_EQ(TransportLog::Count("ZelConnectionEnv: Start: success=1"), 1) << TransportLog::Dump();
    EXPECT_EQ(AutoTransport::GetDefault(5, 5).get(), got[0].get());

    // The instance works: a server on it, and a client of it over each transport.
    boost::shared_ptr<AutoTransport> t = got[0];
    got.clear();
    InstallLog(*t);
    boost::shared_ptr<AutoTransport::Server> server = t->ServerStart(0, AutoTransport::ServiceRandom, false);
    ASSERT_TRUE(server);
    // The class registration runs on a COM thread after ServerStart; a client may connect first.
    ASSERT_TRUE(server->WaitRegistered(20000));
    server->AddListenerMessage([](boost::shared_ptr<Session> s, MessageBuffer m) { return s->SendMessage(m); });
    const SpecHalves halves = Split(server->GetPortSpec());
    for (const std::string& spec : {halves.internalHalf, halves.externalHalf}) {
        boost::shared_ptr<Session> client = t->ClientStart("localhost", spec);
        ASSERT_TRUE(client) << spec;
        Recorder heard;
        heard.Attach(*client);
        ASSERT_EQ(client->SendMessage(Bytes("default")), TransportError_Success);
        ASSERT_TRUE(heard.WaitCount(TransportEvent_SessionRecvMessage, 1)) << spec << "\n" << TransportLog::Dump();
        EXPECT_EQ(Text(heard.Messages()[0]), "default");
    }
    server.reset();
    // The instance itself stays until the library unloads.
}

}  // namespace
