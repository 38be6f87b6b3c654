#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace orucom {
namespace detail {

// The layer's call threads: every job runs at once, on an idle thread or on a new one, so that
// calls which block or call back into the other process never keep another job waiting. The
// thread that came free last takes the next job; one that stays idle for kIdleLifetime ends,
// unless only kIdleFloor are idle, so that the threads follow the load back down. A job whose
// thread could not start waits in a queue: the next thread that comes free takes it, and the
// pool tries again to start threads for what waits, from kRetryFirst on and twice as long each
// time up to kRetryLast, on the watch's thread, until one starts. Never destroyed: its threads
// may still be waiting while the process exits.
class WorkerPool {
public:
    static constexpr int kIdleFloor = 4;
    static constexpr std::chrono::seconds kIdleLifetime{5};
    static constexpr std::chrono::milliseconds kRetryFirst{5};
    static constexpr std::chrono::milliseconds kRetryLast{200};

    static WorkerPool& Instance();

    // Any thread. The job must not throw.
    void Post(std::function<void()> job);
    // Any thread: the threads that run now, or only the idle ones.
    size_t Threads(bool idleOnly);

private:
    WorkerPool() = default;
    void Run();
    // Starts one thread; false when the process has none to give.
    bool StartThread();
    // Starts threads for the jobs that wait and have none on its way; when one cannot start,
    // asks the watch to call RetryExecute later.
    void StartForWaiting();
    static void RetryExecute();
    struct State;
    State* state_ = nullptr;
};

}  // namespace detail
}  // namespace orucom
