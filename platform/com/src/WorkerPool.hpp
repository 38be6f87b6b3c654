#pragma once

#include <chrono>
#include <functional>

namespace orucom {
namespace detail {

// The layer's call threads: every job runs at once, on an idle thread or on a new one, so that
// calls which block or call back into the other process never keep another job waiting. The
// thread that came free last takes the next job; one that stays idle for kIdleLifetime ends,
// unless only kIdleFloor are idle, so that the threads follow the load back down. Never
// destroyed: its threads may still be waiting while the process exits.
class WorkerPool {
public:
    static constexpr int kIdleFloor = 4;
    static constexpr std::chrono::seconds kIdleLifetime{5};

    static WorkerPool& Instance();

    // Any thread. The job must not throw.
    void Post(std::function<void()> job);

private:
    WorkerPool() = default;
    void Run();
    struct State;
    State* state_ = nullptr;
};

}  // namespace detail
}  // namespace orucom
