#pragma once

#include "TestTransport.hpp"
#include "TransportLog.hpp"
#include "TransporterWatch.hpp"
#include "WaitFor.hpp"

#include <orutransport/orutransport.hpp>

#include <orucore/AsyncExecutor.hpp>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace coretest {

using namespace orutransport;
using testsupport::TransportLog;

// Events recorded by listeners on any thread, in the order they happened. Copies share one log:
// a listener captures its copy by value, so a listener that runs after the test body has
// returned (the transporter finishing on one of its own threads) still records into live memory.
class EventLog {
public:
    void Add(const std::string& event) const {
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            state_->events.push_back(event);
        }
        state_->signal.Notify();
    }
    std::vector<std::string> Events() const {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->events;
    }
    int Count(const std::string& event) const {
        int n = 0;
        for (const std::string& e : Events()) n += e == event ? 1 : 0;
        return n;
    }
    // Waits until at least n events were recorded.
    bool WaitSize(int n) const { return state_->signal.WaitCount(n); }

private:
    struct State {
        std::mutex mutex;
        std::vector<std::string> events;
        testsupport::Signal signal;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

inline MessageBuffer Message(const std::string& text) {
    return boost::make_shared<std::vector<unsigned char>>(text.begin(), text.end());
}

inline std::string Text(const MessageBuffer& message) {
    return message ? std::string(message->begin(), message->end()) : std::string("<null>");
}

// A session id as the log lines and the recorded events spell it.
inline std::string IdText(uint64_t id) {
    return std::to_string((long long)id);
}
inline std::string IdText(const boost::shared_ptr<Session>& handle) {
    return IdText(handle->GetID());
}

inline std::string ThreadName() {
    std::ostringstream out;
    out << std::this_thread::get_id();
    return out.str();
}

// Runs a and b on two threads that start together, and returns once both have finished.
inline void RunOnTwoThreadsAtOnce(const std::function<void()>& a, const std::function<void()>& b) {
    testsupport::Signal go;
    std::thread first([&] {
        go.Wait();
        a();
    });
    std::thread second([&] {
        go.Wait();
        b();
    });
    go.Notify();
    first.join();
    second.join();
}

inline boost::shared_ptr<orucore::threads::AsyncThreadedExecutor> MakeExecutor(int threads = 2) {
    return orucore::threads::CreateAsyncThreadedExecutor("core test pool", threads, orucore::threads::ThreadPriority(3),
                                                         boost::function<void()>(), boost::function<void()>());
}

// Forwards to a real pool and counts the jobs posted.
class CountingExecutor : public orucore::threads::AsyncExecutor {
public:
    explicit CountingExecutor(boost::shared_ptr<orucore::threads::AsyncThreadedExecutor> inner)
        : inner_(std::move(inner)) {}
    void Post(const Job& job, int32_t flags) override {
        ++posts;
        inner_->Post(job, flags);
    }
    std::atomic<int> posts{0};

private:
    boost::shared_ptr<orucore::threads::AsyncThreadedExecutor> inner_;
};

// Keeps posted jobs until the test runs them, on the test's own thread: queue states can be
// looked at between a post and its job.
class ManualExecutor : public orucore::threads::AsyncExecutor {
public:
    void Post(const Job& job, int32_t) override {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(job);
    }
    int Pending() {
        std::lock_guard<std::mutex> lock(mutex_);
        return (int)jobs_.size();
    }
    // Runs jobs until none is left, also those posted meanwhile; answers how many ran.
    int RunAll() {
        int ran = 0;
        for (;;) {
            Job job;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (jobs_.empty()) return ran;
                job = jobs_.front();
                jobs_.pop_front();
            }
            job();
            ++ran;
        }
    }

private:
    std::mutex mutex_;
    std::deque<Job> jobs_;
};

// Listeners that record "<tag>:<id>" (open, close) or "<tag>:<text>" (messages) and answer result.
inline SessionListener Record(const EventLog& log, const std::string& tag,
                              TransportError result = TransportError_Success) {
    return [log, tag, result](boost::shared_ptr<Session> s) {
        log.Add(tag + ":" + IdText(s));
        return result;
    };
}

inline MessageListener RecordMessages(const EventLog& log, const std::string& tag,
                                      TransportError result = TransportError_Success) {
    return [log, tag, result](boost::shared_ptr<Session>, MessageBuffer m) {
        log.Add(tag + ":" + Text(m));
        return result;
    };
}

// One transporter per test, logging into TransportLog from an empty start. TearDown releases it
// and returns only once its destruction has ended, wherever it ran, and the pool its jobs run on
// is joined: nothing the fixture owns is touched after the fixture has gone.
template <class T>
class TransporterFixture : public ::testing::Test {
protected:
    void SetUp() override { TransportLog::Clear(); }
    void TearDown() override {
        EXPECT_TRUE(watch_.Release(transport)) << "the transporter outlived its test";
    }

    // For the derived SetUp: keeps the new transporter; pool is the pool its jobs run on, if any.
    void Adopt(const boost::shared_ptr<T>& transporter,
               const boost::shared_ptr<orucore::threads::AsyncThreadedExecutor>& pool) {
        ASSERT_TRUE(transporter);
        transport = transporter;
        transport->SetLogger(&TransportLog::Printf, nullptr);
        watch_.Watch(transport, pool);
    }

    EventLog events;
    boost::shared_ptr<T> transport;

private:
    testsupport::TransporterWatch watch_;
};

// A TestTransport on the executor the derived fixture hands over; pool is the pool behind that
// executor, when there is one.
template <class Executor>
class TestTransportFixture : public TransporterFixture<TestTransport> {
protected:
    explicit TestTransportFixture(boost::shared_ptr<Executor> e,
                                  boost::shared_ptr<orucore::threads::AsyncThreadedExecutor> pool =
                                      boost::shared_ptr<orucore::threads::AsyncThreadedExecutor>())
        : executor(std::move(e)), pool_(std::move(pool)) {}
    void SetUp() override {
        TransporterFixture<TestTransport>::SetUp();
        Adopt(TestTransport::Create(executor), pool_);
    }

    boost::shared_ptr<Executor> executor;

private:
    boost::shared_ptr<orucore::threads::AsyncThreadedExecutor> pool_;
};

// Jobs run only when the test says so, on the test thread.
class ManualTransportTest : public TestTransportFixture<ManualExecutor> {
protected:
    ManualTransportTest() : TestTransportFixture<ManualExecutor>(boost::make_shared<ManualExecutor>()) {}
};

// Jobs run on a real pool of two threads, counted as they are posted.
class PoolTransportTest : public TestTransportFixture<CountingExecutor> {
protected:
    PoolTransportTest() : PoolTransportTest(MakeExecutor(2)) {}

private:
    explicit PoolTransportTest(const boost::shared_ptr<orucore::threads::AsyncThreadedExecutor>& pool)
        : TestTransportFixture<CountingExecutor>(boost::make_shared<CountingExecutor>(pool), pool) {}
};

}  // namespace coretest
