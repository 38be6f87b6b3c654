#include "WorkerPool.hpp"

#include "Log.hpp"

#include <orucom/Runtime.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace orucom {
namespace detail {

struct WorkerPool::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    // Threads waiting for a job and not yet promised one, and promises not yet taken up.
    int idle = 0;
    int wakeups = 0;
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
    bool spawn = false;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->jobs.push_back(std::move(job));
        if (state_->idle > 0) {
            --state_->idle;
            ++state_->wakeups;
        } else {
            spawn = true;
        }
    }
    if (spawn) {
        try {
            std::thread([this] { Run(); }).detach();
        } catch (const std::system_error&) {
            // The job stays queued for the next thread that comes free.
            Log("orucom: could not start a call thread; the job waits for a free one");
        }
    } else {
        state_->wake.notify_one();
    }
}

void WorkerPool::Run() {
    // The call threads belong to the apartment, as the platform's own do: a method called on
    // them may use the registry.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    std::unique_lock<std::mutex> lock(state_->mutex);
    for (;;) {
        // The job this thread was woken or made for may have gone to a thread that was free
        // sooner; then it waits again.
        while (state_->jobs.empty()) {
            ++state_->idle;
            state_->wake.wait(lock, [this] { return state_->wakeups > 0; });
            --state_->wakeups;
        }
        std::function<void()> job = std::move(state_->jobs.front());
        state_->jobs.pop_front();
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
    }
}

}  // namespace detail
}  // namespace orucom
