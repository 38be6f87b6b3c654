#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace testsupport {

// Generous: a loaded sanitizer build on a small machine must never trip it.
constexpr std::chrono::milliseconds kDefaultDeadline{20000};

// Polls pred until it holds or the deadline passes; answers the last value of pred.
// For state that has no condition variable of its own (counters read through an API).
inline bool WaitFor(const std::function<bool()>& pred,
                    std::chrono::milliseconds deadline = kDefaultDeadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return pred();
        std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // poll interval, not a wait for an event
    }
    return true;
}

// A notification that test code waits on: Notify from any thread, WaitUntil with a deadline.
class Signal {
public:
    void Notify() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++count_;
        cv_.notify_all();
    }
    // Waits until at least n notifications have arrived.
    bool WaitCount(int n, std::chrono::milliseconds deadline = kDefaultDeadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, deadline, [&] { return count_ >= n; });
    }
    bool Wait(std::chrono::milliseconds deadline = kDefaultDeadline) { return WaitCount(1, deadline); }
    int Count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int count_ = 0;
};

}  // namespace testsupport
