#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

namespace orubench {

// The one outcome of a run: listener threads, the child's reaper and the main thread report
// it, the main thread waits for it. The first report wins; later ones are ignored, so a session
// that closes after its run has succeeded does not turn the run into a failure.
class Completion {
public:
    // Any thread; never blocks beyond the completion's own lock and calls nothing back.
    void Succeed();
    void Fail(const std::string& why);
    // Any thread. True once a report has arrived.
    bool IsDone();
    // Blocks until a report arrives or the deadline passes. Answers true for success; false with
    // the reason in why for a failure or the deadline.
    bool Wait(std::chrono::steady_clock::duration deadline, std::string& why);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    bool ok_ = false;
    std::string why_;
};

}  // namespace orubench
