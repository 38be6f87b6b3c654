#include <orutransport/DeferredRelease.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace orutransport {

namespace {

void RunSwallowing(const DeferredRelease::Job& job) {
    try {
        job();
    } catch (...) {
    }
}

// Set once the release thread's object has gone at exit; trivially destructible, so it can be
// read by whatever still releases something afterwards.
std::atomic<bool> releaseThreadGone(false);

// One per process, made at the first use; its destructor runs at exit and joins the thread
// once the queue is empty.
class ReleaseThread {
public:
    ~ReleaseThread() {
        std::unique_lock<std::mutex> lock(mutex_);
        ending_ = true;
        wake_.notify_all();
        if (thread_.joinable()) {
            lock.unlock();
            thread_.join();
        }
        releaseThreadGone = true;
    }

    void Post(DeferredRelease::Job job) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!ending_ && !thread_.joinable()) {
            try {
                thread_ = std::thread([this] { Run(); });
            } catch (const std::system_error&) {
            }
        }
        if (ending_ || !thread_.joinable()) {
            lock.unlock();
            RunSwallowing(job);
            return;
        }
        jobs_.push_back(std::move(job));
        ++posted_;
        wake_.notify_all();
    }

    void Drain() {
        std::unique_lock<std::mutex> lock(mutex_);
        const unsigned long long target = posted_;
        done_.wait(lock, [&] { return finished_ >= target || !thread_.joinable(); });
    }

private:
    void Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return ending_ || !jobs_.empty(); });
            if (jobs_.empty()) return;  // ending, and nothing is left to release
            DeferredRelease::Job job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            RunSwallowing(job);
            job = DeferredRelease::Job();  // whatever the job holds goes before the count moves
            lock.lock();
            ++finished_;
            done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<DeferredRelease::Job> jobs_;
    unsigned long long posted_ = 0;
    unsigned long long finished_ = 0;
    bool ending_ = false;
    std::thread thread_;
};

ReleaseThread& TheReleaseThread() {
    static ReleaseThread instance;
    return instance;
}

}  // namespace

void DeferredRelease::Post(Job job) {
    if (job.empty()) return;
    if (releaseThreadGone) {
        RunSwallowing(job);  // at exit, after the release thread has ended: on the caller's thread
        return;
    }
    TheReleaseThread().Post(std::move(job));
}

void DeferredRelease::Drain() {
    if (!releaseThreadGone) TheReleaseThread().Drain();
}

}  // namespace orutransport
