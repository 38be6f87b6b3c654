#include "WorkerPool.hpp"

#include "Log.hpp"
#include "ReadWatch.hpp"
#include "TestHooks.hpp"

#include <orucom/Runtime.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace orucom {
namespace detail {

namespace {

// An idle thread, waiting for the job that Post hands it.
struct Idler {
    std::condition_variable wake;
    std::function<void()> job;
    bool handed = false;
};

}  // namespace

struct WorkerPool::State {
    std::mutex mutex;
    // Jobs that found no idle thread, the oldest first: each has a thread on its way, or waits
    // for one that could not start.
    std::deque<std::function<void()>> jobs;
    // The most recently idle last.
    std::vector<Idler*> idle;
    size_t threads = 0;     // that run
    size_t starting = 0;    // threads started that have not looked for a job yet
    bool retryDue = false;  // the watch calls RetryExecute: until then nobody else starts threads
    bool failing = false;   // a start failed and none has started since
    std::chrono::milliseconds retryDelay = kRetryFirst;
};

namespace {

// A test may make the next thread starts fail, as they do when the process may have no more.
std::atomic<size_t> g_failStarts{0};

}  // namespace

WorkerPool& WorkerPool::Instance() {
    static WorkerPool* pool = [] {
        auto* p = new WorkerPool;
        p->state_ = new State;
        return p;
    }();
    return *pool;
}

void WorkerPool::Post(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (!state_->idle.empty()) {
            Idler* idler = state_->idle.back();
            state_->idle.pop_back();
            idler->job = std::move(job);
            idler->handed = true;
            // Under the lock: the idler lives on its thread's stack, and that thread may end once
            // it is free again.
            idler->wake.notify_one();
            return;
        }
        state_->jobs.push_back(std::move(job));
        if (state_->retryDue) return;
    }
    StartForWaiting();
}

size_t WorkerPool::Threads(bool idleOnly) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return idleOnly ? state_->idle.size() : state_->threads;
}

bool WorkerPool::StartThread() {
    for (size_t fail = g_failStarts.load(); fail > 0;) {
        if (g_failStarts.compare_exchange_weak(fail, fail - 1)) return false;
    }
    try {
        std::thread([this] { Run(); }).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

void WorkerPool::StartForWaiting() {
    bool started = false;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            if (state_->jobs.size() <= state_->starting) {
                // A thread that came free may have taken what waited: starts still fail then.
                if (!state_->failing || !started) return;
                state_->failing = false;
                state_->retryDelay = kRetryFirst;
                break;
            }
            ++state_->starting;
        }
        if (StartThread()) {
            started = true;
            continue;
        }
        std::chrono::milliseconds delay;
        bool first;
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            --state_->starting;
            first = !state_->failing;
            state_->failing = true;
            state_->retryDue = true;
            delay = state_->retryDelay;
            state_->retryDelay = std::min(delay * 2, kRetryLast);
        }
        if (first) Log("orucom: could not start a call thread; the jobs that wait for one run once one starts");
        // Nothing else might ever post again (a reader's event from the watch is spent), so the
        // watch's thread tries again; without one, the next job's Post does.
        if (!ReadWatch::Instance().CallAfter(delay, &WorkerPool::RetryExecute)) {
            std::lock_guard<std::mutex> lock(state_->mutex);
            state_->retryDue = false;
        }
        return;
    }
    Log("orucom: call threads start again");
}

void WorkerPool::RetryExecute() {
    WorkerPool& pool = Instance();
    {
        std::lock_guard<std::mutex> lock(pool.state_->mutex);
        pool.state_->retryDue = false;
    }
    pool.StartForWaiting();
}

void WorkerPool::Run() {
    // The call threads belong to the apartment, as the platform's own do: a method called on
    // them may use the registry.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    Idler self;
    std::unique_lock<std::mutex> lock(state_->mutex);
    --state_->starting;
    ++state_->threads;
    for (;;) {
        std::function<void()> job;
        if (!state_->jobs.empty()) {
            job = std::move(state_->jobs.front());
            state_->jobs.pop_front();
        } else {
            state_->idle.push_back(&self);
            while (!self.wake.wait_for(lock, kIdleLifetime, [&] { return self.handed; })) {
                if (state_->idle.size() > static_cast<size_t>(kIdleFloor)) {
                    state_->idle.erase(std::find(state_->idle.begin(), state_->idle.end(), &self));
                    --state_->threads;
                    lock.unlock();
                    CoUninitialize();
                    return;
                }
            }
            job = std::move(self.job);
            self.job = nullptr;
            self.handed = false;
        }
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
    }
}

}  // namespace detail

namespace testing {
size_t IdleThreadFloor() { return static_cast<size_t>(detail::WorkerPool::kIdleFloor); }
std::chrono::milliseconds IdleThreadLifetime() { return detail::WorkerPool::kIdleLifetime; }
size_t CallThreads() { return detail::WorkerPool::Instance().Threads(false); }
size_t IdleCallThreads() { return detail::WorkerPool::Instance().Threads(true); }
void FailCallThreadStarts(size_t count) { detail::g_failStarts = count; }
void PostToCallThreads(std::function<void()> job) { detail::WorkerPool::Instance().Post(std::move(job)); }
}  // namespace testing

}  // namespace orucom
