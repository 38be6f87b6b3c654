#include "ThreadPoolExecutor.hpp"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <exception>

namespace orucore {
namespace threads {

namespace {

std::atomic<JobExceptionHook> g_jobExceptionHook{nullptr};

void ReportJobException(const std::string& executorName, const char* what) {
    JobExceptionHook hook = g_jobExceptionHook.load();
    if (hook == nullptr) {
        std::fprintf(stderr, "orucore: a job of executor \"%s\" threw: %s\n", executorName.c_str(), what);
        return;
    }
    // A throwing hook must not take the worker down with it.
    try {
        hook(executorName, what);
    } catch (...) {
    }
}

// The kernel keeps 15 characters and the terminator; a longer name makes the call fail.
void SetCurrentThreadName(const std::string& name) {
    const std::string cut = name.substr(0, 15);
    pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace

void SetJobExceptionHook(JobExceptionHook hook) { g_jobExceptionHook.store(hook); }

ThreadPoolExecutor::ThreadPoolExecutor(const std::string& name, int threads,
                                       const boost::function<void()>& init,
                                       const boost::function<void()>& fini)
    : shared_(std::make_shared<Shared>()) {
    shared_->name = name;
    shared_->init = init;
    shared_->fini = fini;
    threads_.reserve(static_cast<std::size_t>(threads));
    try {
        for (int i = 0; i < threads; ++i) threads_.emplace_back(&ThreadPoolExecutor::RunWorker, shared_);
    } catch (...) {
        Stop();
        Join();
        throw;
    }
}

ThreadPoolExecutor::~ThreadPoolExecutor() {
    Stop();
    Join();
}

void ThreadPoolExecutor::Post(const Job& job, int32_t /*flags*/) {
    if (job.empty()) return;
    bool wake;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        if (shared_->stopped) return;
        // Every queued job has a sleeper woken for it or a worker that will find it before it
        // sleeps; only a sleeper beyond those needs waking for this one.
        wake = shared_->sleeping > shared_->queue.size();
        shared_->queue.push_back(job);
    }
    if (wake) shared_->wakeup.notify_one();
}

void ThreadPoolExecutor::Stop() {
    std::deque<Job> dropped;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        if (shared_->stopped) return;
        shared_->stopped = true;
        dropped.swap(shared_->queue);
    }
    shared_->wakeup.notify_all();
    // dropped dies here, unlocked: a dropped job's destructor may post to this pool or release
    // the object that owns it.
}

void ThreadPoolExecutor::Join() {
    std::lock_guard<std::mutex> lock(joinMutex_);
    const std::thread::id self = std::this_thread::get_id();
    for (std::thread& thread : threads_) {
        if (!thread.joinable()) continue;
        // A thread cannot join itself; the worker needs nothing of this object any more.
        if (thread.get_id() == self) {
            thread.detach();
        } else {
            thread.join();
        }
    }
}

const std::string& ThreadPoolExecutor::GetName() const { return shared_->name; }

void ThreadPoolExecutor::RunWorker(std::shared_ptr<Shared> shared) {
    SetCurrentThreadName(shared->name);
    if (!shared->init.empty()) RunGuarded(*shared, shared->init);
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(shared->mutex);
            while (!shared->stopped && shared->queue.empty()) {
                ++shared->sleeping;
                shared->wakeup.wait(lock);
                --shared->sleeping;
            }
            if (shared->stopped) break;
            job.swap(shared->queue.front());
            shared->queue.pop_front();
        }
        RunGuarded(*shared, job);
        // The job is destroyed at the end of this iteration with no lock held: it may hold the
        // last reference to the executor, whose destructor stops the pool and detaches us.
    }
    if (!shared->fini.empty()) RunGuarded(*shared, shared->fini);
}

void ThreadPoolExecutor::RunGuarded(const Shared& shared, const boost::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        ReportJobException(shared.name, e.what());
    } catch (...) {
        ReportJobException(shared.name, "unknown exception");
    }
}

}  // namespace threads
}  // namespace orucore
