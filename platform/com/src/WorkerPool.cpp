#include "WorkerPool.hpp"

#include "Log.hpp"
#include "TestHooks.hpp"

#include <orucom/Runtime.hpp>

#include <algorithm>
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
    // Jobs that found no idle thread and whose new thread could not start.
    std::deque<std::function<void()>> jobs;
    // The most recently idle last.
    std::vector<Idler*> idle;
};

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
    }
    try {
        std::thread([this] { Run(); }).detach();
    } catch (const std::system_error&) {
        // The job stays queued for the next thread that comes free.
        Log("orucom: could not start a call thread; the job waits for a free one");
    }
}

void WorkerPool::Run() {
    // The call threads belong to the apartment, as the platform's own do: a method called on
    // them may use the registry.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    Idler self;
    std::unique_lock<std::mutex> lock(state_->mutex);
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
}  // namespace testing

}  // namespace orucom
