#pragma once

#include <orucore/AsyncExecutor.hpp>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orucore {
namespace threads {

// The AsyncThreadedExecutor that CreateAsyncThreadedExecutor hands out: a fixed set of threads
// draining one unbounded FIFO queue.
//
// The queue, the hooks and the stop flag live in a block that every worker co-owns, so a worker
// whose job released the last reference to the executor still has everything it touches after
// the executor's destructor has returned.
class ThreadPoolExecutor : public AsyncThreadedExecutor {
public:
    // Starts every thread before returning. Throws std::system_error when a thread cannot be
    // started, after stopping and joining the ones already running.
    ThreadPoolExecutor(const std::string& name, int threads, const boost::function<void()>& init,
                       const boost::function<void()>& fini);
    // Stop, then Join. On a pool thread the calling thread is detached instead of joined; it
    // finishes its current job, runs fini and ends on its own.
    ~ThreadPoolExecutor() override;

    ThreadPoolExecutor(const ThreadPoolExecutor&) = delete;
    ThreadPoolExecutor& operator=(const ThreadPoolExecutor&) = delete;

    // Any thread. Takes the queue mutex briefly; never runs the job and never waits for a worker.
    // Wakes a worker only when more are asleep than jobs wait for them. An empty job is
    // ignored; a job posted after Stop is dropped.
    void Post(const Job& job, int32_t flags) override;
    // Any thread, also a job. Idempotent. Jobs still queued are destroyed on the calling thread,
    // outside every lock of the pool.
    void Stop() override;
    // Any thread. Before Stop it waits until somebody stops the pool. Two pool threads joining
    // each other wait forever.
    void Join() override;
    const std::string& GetName() const override;

private:
    struct Shared {
        std::string name;
        boost::function<void()> init;
        boost::function<void()> fini;
        std::mutex mutex;
        std::condition_variable wakeup;
        std::deque<Job> queue;
        std::size_t sleeping = 0;  // workers waiting on wakeup, under mutex
        bool stopped = false;
    };

    // The body of each pool thread; holds its own reference to the shared block.
    static void RunWorker(std::shared_ptr<Shared> shared);
    // Runs a job or hook, reporting whatever it throws through the exception hook.
    static void RunGuarded(const Shared& shared, const boost::function<void()>& fn);

    std::shared_ptr<Shared> shared_;
    std::mutex joinMutex_;  // serialises Join, guards threads_
    std::vector<std::thread> threads_;
};

}  // namespace threads
}  // namespace orucore
