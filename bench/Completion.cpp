/*
 * Passes a run's single outcome from whichever thread reports first to the thread that waits:
 * done_ latches under the lock, and later reports return without touching ok_ or why_.
 */
#include "Completion.hpp"

namespace orubench {

void Completion::Succeed() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (done_) return;
    done_ = true;
    ok_ = true;
    changed_.notify_all();
}

void Completion::Fail(const std::string& why) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (done_) return;
    done_ = true;
    why_ = why;
    changed_.notify_all();
}

bool Completion::IsDone() {
    std::lock_guard<std::mutex> lock(mutex_);
    return done_;
}

bool Completion::Wait(std::chrono::steady_clock::duration deadline, std::string& why) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate also covers a report that came before the wait began.
    if (!changed_.wait_for(lock, deadline, [this] { return done_; })) {
        why = "the run did not complete within its deadline";
        return false;
    }
    why = why_;
    return ok_;
}

}  // namespace orubench
